# The converters against objects of the posterior and coda packages made the
# way a sampler's output is: Stan-style names `mu[j,c]`, `sigma[j]`, several
# chains.  Every format must give the object gau_draws() makes of the arrays.

expected_object <- function(d, n_chains, ...) {
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first", n_chains = n_chains, ...)
  g$origin <- NULL
  g
}
without_origin <- function(g) {
  g$origin <- NULL
  g
}

test_that("every draws format gives the object of the arrays, chains in order", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("coda")
  d <- sampler_draws(n_draws = 12)
  df <- posterior::as_draws_df(draws_data_frame(d, n_chains = 3))
  want <- expected_object(d, 3L)
  formats <- list(
    draws_df = df,
    draws_array = posterior::as_draws_array(df),
    draws_matrix = posterior::as_draws_matrix(df),
    draws_list = posterior::as_draws_list(df),
    draws_rvars = posterior::as_draws_rvars(df),
    mcmc.list = coda::mcmc.list(lapply(1:3, function(k) {
      coda::mcmc(as.matrix(draws_data_frame(d, n_chains = 3)[df$.chain == k, 1:8]))
    })),
    # a sampler's as.array(): iterations x chains x variables
    array = unclass(posterior::as_draws_array(df)),
    # rows shuffled: .chain and .iteration put them back in order
    data.frame = as.data.frame(df)[c(12:1), ]
  )
  for (name in names(formats)) {
    g <- as_gau_draws(formats[[name]])
    expect_identical(without_origin(g), want, label = name)
  }
  expect_identical(as_gau_draws(df)$origin,
                   "posterior draws_df, mu[j,c] and sigma[j]")
  # Two calls from the sampler's draws to the probabilities of pred_gau().
  x <- matrix(c(0.5, 3, 5, 1.5, 4, 6), 3)
  expect_identical(
    predict(as_gau_draws(df), x),
    pred_gau(x, aperm(d$mu, c(2, 3, 1)), t(d$sigma),
             c(`1` = -log(3), `2` = -log(3), `3` = -log(3)))
  )

  # One chain: coda's mcmc; a plain matrix of draws, its chains stated.
  plain <- as.matrix(draws_data_frame(d)[1:8])
  expect_identical(without_origin(as_gau_draws(coda::mcmc(plain))),
                   expected_object(d, 1L))
  expect_identical(without_origin(as_gau_draws(plain)), expected_object(d, NA))
  expect_identical(as_gau_draws(plain, n_chains = 4)$n_chains, 4L)
  expect_error(as_gau_draws(plain, n_chains = 5),
               "`n_chains` must divide the 12 draws of `x` into equal chains, not 5",
               class = "tarvik_error_input")
  expect_error(as_gau_draws(df, n_chains = 2),
               "`n_chains` is for draws that do not record their chains",
               class = "tarvik_error_input")
})

test_that("thin and ndraws keep draws per chain, in order", {
  d <- sampler_draws(n_draws = 12)
  df <- draws_data_frame(d, n_chains = 2)
  thinned <- as_gau_draws(df, thin = 3)
  keep <- c(1, 4, 7, 10)  # every 3rd draw of chains 1:6 and 7:12
  expect_identical(unname(thinned$mu), aperm(d$mu[keep, , ], c(2, 3, 1)))
  expect_identical(thinned$n_chains, 2L)
  expect_match(thinned$origin, "every 3rd draw")

  few <- as_gau_draws(df, ndraws = 4)
  expect_identical(unname(few$sigma), t(d$sigma[c(1, 5, 8, 12), ]))
  expect_identical(unname(as_gau_draws(df, thin = 2, ndraws = 2)$sigma),
                   t(d$sigma[c(1, 11), ]))
  expect_identical(as_gau_draws(df, ndraws = 1)$n_chains, 1L)
  expect_error(as_gau_draws(df, ndraws = 13),
               "`ndraws` must be at most the 12 draws of `x`, not 13",
               class = "tarvik_error_input")
  expect_error(as_gau_draws(df, thin = 0.5),
               "`thin` must be NA or a whole number from 1 up, not 0.5",
               class = "tarvik_error_input")
})

test_that("the index order is mu[j,c] unless stated, and a wrong order stops", {
  d <- sampler_draws(n_draws = 6, n_features = 2, n_classes = 3)
  swapped <- draws_data_frame(d, order = "class_feature")
  expect_identical(without_origin(as_gau_draws(swapped, index = "class_feature")),
                   expected_object(d, 1L))
  expect_match(as_gau_draws(swapped, index = "class_feature")$origin, "mu[c,j]",
               fixed = TRUE)
  # Read feature first, mu[c,j] claims 3 features but sigma[j] has 2.
  expect_error(as_gau_draws(swapped),
               paste0("`x` has standard deviations `sigma[j]` of 2 features but means ",
                      "`mu[j,c]` of 3 features; if the first index of the means is ",
                      'the class, say `index = "class_feature"`'),
               fixed = TRUE, class = "tarvik_error_input")
  # With one sd shared by all features, the class names tell.
  shared <- draws_data_frame(d, order = "class_feature")[c(1:6, 8)]
  names(shared)[7] <- "sigma"
  expect_error(as_gau_draws(shared, classes = c("a", "b", "c")),
               paste0("`classes` names 3 but the class index of `mu` (the second) ",
                      'runs to 2; if the indices of the means are the other way ',
                      'round, say `index = "class_feature"`'),
               fixed = TRUE, class = "tarvik_error_input")
  g <- as_gau_draws(shared, classes = c("a", "b", "c"), index = "class_feature")
  expect_identical(unname(g$sigma), t(cbind(d$sigma[, 2], d$sigma[, 2])))
  expect_true(endsWith(g$origin, "mu[c,j] and sigma"))
})

test_that("missing, duplicated and misnamed variables stop with what to do", {
  d <- sampler_draws(n_draws = 4)
  df <- draws_data_frame(d)
  cases <- list(
    list(df[-3], "`x` has no variable `mu[1,2]`; every mean mu[j,c], feature j = 1..2 and class c = 1..3 must be present"),
    list(df[-(1:2)], "`x` has no variable `mu[1,1]` (nor 1 more)"),
    list(df[-7], "`x` has no variable `sigma[1]`; every standard deviation sigma[j], j = 1..2 must be present"),
    list(cbind(df, `mu.1.2` = 1), "`x` has mu[1,2] more than once: `mu[1,2]` and `mu.1.2`; keep one of them"),
    list(cbind(df, `mu[3]` = 1), "variable `mu[3]` of `x` must have two whole-number indices, `mu[j,c]`"),
    list(cbind(df, `mu[0,1]` = 1), "variable `mu[0,1]` of `x` must have two whole-number indices"),
    list(cbind(df, `sigma[1,1]` = 1), "variable `sigma[1,1]` of `x` must have one whole-number index, `sigma[j]`"),
    list(cbind(df, `sigma[3]` = 1), "`x` has standard deviations `sigma[j]` of 3 features but means `mu[j,c]` of 2 features"),
    list(setNames(df, sub("mu", "m", names(df))),
         "`x` has no variables `mu[j,c]` of class means; its variables are m, sigma; give the base name of the means with `mu`"),
    list(unname(as.matrix(df)), "`x` must name its variables"),
    list(replace(df, "sigma[2]", replace(df[["sigma[2]"]], 3, -1)),
         "every draw of `sigma` must be a positive finite number; variable `sigma[2]` of `x` in draw 3 is -1"),
    list(replace(df, "mu[2,3]", replace(df[["mu[2,3]"]], 4, NA)),
         "every draw of `mu` must be a finite number; variable `mu[2,3]` of `x` in draw 4 is NA"),
    list(replace(df, "mu[1,1]", "a"),
         "variable `mu[1,1]` of `x` must be numeric, not a character vector"),
    list(list(1), "`x` must hold posterior draws: a posterior draws object"),
    list("mu[1,1]", "not a character vector")
  )
  for (case in cases) {
    expect_error(as_gau_draws(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tarvik_error_input")
  }
  # Other base names on request, CSV-style dotted indices.
  renamed <- draws_data_frame(d, mu = "theta", sigma = "tau")
  names(renamed) <- gsub("\\[|,", ".", sub("\\]", "", names(renamed)))
  expect_identical(without_origin(as_gau_draws(renamed, mu = "theta", sigma = "tau", sigma_is = "sd")),
                   expected_object(d, 1L))
  expect_error(as_gau_draws(df, thinning = 2),
               "`thinning` is not an argument of as_gau_draws(); it takes `mu`, `sigma`, `index`",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(as_gau_draws(df, mu = c("a", "b")),
               "`mu` must be the base name of a variable, one string, not a character vector",
               class = "tarvik_error_input")
})

test_that("comp_adjfactor() takes rate draws of one variable as an object", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("coda")
  set.seed(3)
  rate <- rgamma(40, 5, 2)
  weight <- pmin(0:30, 3)
  want <- comp_adjfactor(weight, rate)
  df <- posterior::as_draws_df(data.frame(lambda = rate, .chain = rep(1:2, each = 20),
                                          .iteration = rep(1:20, 2)))
  for (draws in list(df, posterior::as_draws_matrix(df), posterior::as_draws_array(df),
                     posterior::as_draws_rvars(df),
                     coda::mcmc.list(coda::mcmc(rate[1:20]), coda::mcmc(rate[21:40])),
                     coda::mcmc(rate), matrix(rate, ncol = 1))) {
    expect_identical(comp_adjfactor(weight, draws), want)
  }
  two <- posterior::as_draws_df(data.frame(lambda = rate, mu = rate))
  expect_error(comp_adjfactor(weight, two),
               "`rate` must hold the draws of one variable, not 2 (lambda, mu)",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(comp_adjfactor(weight, cbind(rate, rate)),
               "`rate` must be a numeric vector, not a numeric matrix of 2 columns",
               fixed = TRUE, class = "tarvik_error_input")
})
