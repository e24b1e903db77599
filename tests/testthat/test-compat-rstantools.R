# The per-draw predictive verbs: shapes and names, agreement with
# predict(type = "draws"), labels drawn with the draws' frequencies.

test_that(paste("posterior_epred(), posterior_predict() and",
                "predictive_interval() share the per-draw probabilities"), {
  skip_if_not_installed("rstantools")
  d <- sampler_draws(n_draws = 400, n_features = 2, n_classes = 3)
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first", classes = c("a", "b", "c"))
  x <- matrix(c(3, 3.5, 5, 6, 6.5, 9), 3, dimnames = list(c("p", "q", "r"), NULL))
  p <- predict(g, x, type = "draws")
  ep <- rstantools::posterior_epred(g, x)
  expect_identical(ep, p)
  expect_identical(dim(ep), c(400L, 3L, 3L))
  expect_identical(rstantools::predictive_interval(g, x, prob = 0.8),
                   predict(g, x, type = "interval", level = 0.8))
  # rstantools' default mass, 0.9, and predict()'s.
  expect_identical(rstantools::predictive_interval(g, x),
                   predict(g, x, type = "interval", level = 0.9))
  expect_identical(predict(g, x, type = "interval"),
                   predict(g, x, type = "interval", level = 0.9))

  pp <- rstantools::posterior_predict(g, x, seed = 9)
  expect_identical(pp, rstantools::posterior_predict(g, x, seed = 9))
  expect_identical(dim(pp), c(400L, 3L))
  expect_identical(colnames(pp), c("p", "q", "r"))
  expect_identical(attr(pp, "levels"), c("a", "b", "c"))
  expect_true(all(pp %in% 1:3))
  # Frequencies of the drawn labels against the mean probabilities: 400
  # draws, so a binomial sd of at most 0.025.
  freq <- t(vapply(1:3, function(i) tabulate(pp[, i], 3) / 400, numeric(3)))
  expect_lt(max(abs(freq - apply(p, c(2, 3), mean))), 0.1)
  expect_error(rstantools::posterior_epred(g), "`newdata` is needed",
               class = "tarvik_error_input")
  expect_error(rstantools::posterior_predict(g, x, seed = "a"), "`seed`",
               class = "tarvik_error_input")
  expect_error(rstantools::predictive_interval(g, x, prob = 2), "`prob`",
               class = "tarvik_error_input")
})

test_that("a fit without newdata predicts its training cases", {
  skip_if_not_installed("rstantools")
  set.seed(7)
  fit <- gau_fit(Species ~ ., data = iris, draws = 20)
  expect_identical(rstantools::posterior_epred(fit),
                   predict(fit, iris, type = "draws"))
})
