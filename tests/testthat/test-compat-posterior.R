# The draws handed to posterior: the names as_gau_draws() reads back, chains
# kept, and the round trip to the same predictions bit for bit.

test_that("as_draws_df() round-trips to the same predictions, chains kept", {
  skip_if_not_installed("posterior")
  d <- sampler_draws(n_draws = 12, n_features = 2, n_classes = 3)
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first", n_chains = 3,
                 prior = c(0.2, 0.3, 0.5))
  x <- matrix(c(0.5, 3, -1, 2, 4, 7), 3)
  for (draws in list(posterior::as_draws_df(g), posterior::as_draws_array(g),
                     posterior::as_draws(g), posterior::as_draws_matrix(g))) {
    expect_identical(posterior::nchains(draws), 3L)
    expect_identical(posterior::variables(draws),
                     c("mu[1,1]", "mu[2,1]", "mu[1,2]", "mu[2,2]", "mu[1,3]",
                       "mu[2,3]", "sigma[1]", "sigma[2]", "prior[1]",
                       "prior[2]", "prior[3]"))
    back <- as_gau_draws(draws, prior = exp(g$log_prior))
    expect_identical(back$n_chains, 3L)
    expect_identical(unname(predict(back, x)), unname(predict(g, x)))
    expect_identical(unname(predict(back, x, type = "draws")),
                     unname(predict(g, x, type = "draws")))
  }
  expect_s3_class(posterior::as_draws(g), "draws_array")
  # Chains that do not split the draws evenly cannot be kept: one chain,
  # every draw there, and a warning.
  odd <- gau_draws(d$mu[1:11, , ], d$sigma[1:11, ], layout = "draws_first",
                   n_chains = 3)
  expect_warning(one <- posterior::as_draws_df(odd), "one chain",
                 class = "tarvik_warning_input")
  expect_identical(posterior::ndraws(one), 11L)
  # A draw is the draw of g: mu[2,3] of draw 5 is mu[2, 3, 5].
  expect_identical(posterior::as_draws_df(g)[["mu[2,3]"]][5], unname(g$mu[2, 3, 5]))
})

test_that("a fit's draws are those of its predictions", {
  skip_if_not_installed("posterior")
  set.seed(2)
  # (iris's even rows: their spread is a stack of two parts)
  fit <- gau_fit(Species ~ ., data = iris[c(FALSE, TRUE), ], draws = 50)
  back <- as_gau_draws(posterior::as_draws_df(fit), classes = fit$classes,
                       prior = exp(fit$log_prior))
  # The fit decorrelates: its draws (of its NIW posterior, a full covariance
  # each) leave it in the original units, where a case needs no map.
  x <- as.matrix(iris[c(1, 60, 120), 1:4])
  expect_equal(unname(predict(back, unname(x))),
               unname(predict(fit, iris[c(1, 60, 120), ], method = "draws")),
               tolerance = 1e-12)
  flat <- gau_fit(Species ~ ., data = iris, draws = 50, decorrelate = FALSE)
  back <- as_gau_draws(posterior::as_draws_df(flat), classes = flat$classes,
                       prior = exp(flat$log_prior))
  expect_equal(unname(predict(back, unname(x))),
               unname(predict(flat, iris[c(1, 60, 120), ], method = "draws")),
               tolerance = 1e-12)
  # 12 means, 48 covariances (one per class), 3 prior entries, the parts
  s <- suppressWarnings(posterior::summarise_draws(posterior::as_draws_df(fit)))
  expect_equal(nrow(s), 12L + 48L + 3L + 2L)
})
