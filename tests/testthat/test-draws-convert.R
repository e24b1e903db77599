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
    pred_gau(x, `dimnames<-`(aperm(d$mu, c(2, 3, 1)), list(NULL, c("1", "2", "3"), NULL)),
             t(d$sigma))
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
  # A classed matrix no reader claims (AsIs) is read as the matrix it is.
  expect_identical(comp_adjfactor(weight, I(matrix(rate, ncol = 1))), want)
})

test_that("every format refuses an option out of place, naming it and its place", {
  d <- sampler_draws(n_draws = 4)
  df <- draws_data_frame(d)
  m <- as.matrix(df[1:8])
  formats <- list(df, m, array(m, c(4, 1, 8), list(NULL, NULL, colnames(m))))
  if (requireNamespace("coda", quietly = TRUE)) {
    formats <- c(formats, list(coda::mcmc(m), coda::mcmc.list(coda::mcmc(m))))
  }
  if (requireNamespace("posterior", quietly = TRUE)) {
    formats <- c(formats, list(posterior::as_draws_df(df),
                               posterior::as_draws_matrix(df),
                               posterior::as_draws_list(df)))
  }
  by_name <- "as_gau_draws() takes its options by name, as in `mu = \"m\"`; "
  # The place counts every argument after `x`, the options R bound by name
  # included; a wrapper's `...` is looked through.
  wrapped <- function(...) as_gau_draws(...)
  cases <- list(
    list(function(x) as_gau_draws(x, "mu"), paste0(by_name, "argument 1 after `x` (a character vector) has no name")),
    list(function(x) as_gau_draws(x, mu = "mu", sigma = "sigma", 2), paste0(by_name, "argument 3 after `x` (a numeric vector) has no name")),
    list(function(x) wrapped(x, thin = 1, "sigma"), paste0(by_name, "argument 2 after `x` (a character vector) has no name")),
    # Options match their full name only: no partial matching.
    list(function(x) as_gau_draws(x, th = 2), "`th` is not an argument of as_gau_draws(); it takes `mu`, `sigma`, `index`"),
    list(function(x) as_gau_draws(x, Mu = "mu"), "`Mu` is not an argument of as_gau_draws()"),
    list(function(x) as_gau_draws(x, mu = "mu", thin = 1, mu = "m"), "`mu` is given more than once"),
    list(function(x) wrapped(x, origin = "a", origin = "b"), "`origin` is given more than once")
  )
  for (x in formats) for (case in cases) {
    expect_error(case[[1]](x), case[[2]], fixed = TRUE, class = "tarvik_error_input")
  }
  # The defaults are those of a call without options; one given as its
  # default is the same object.
  for (x in formats) {
    expect_identical(as_gau_draws(x, mu = "mu", thin = 1, n_obs = NA), as_gau_draws(x))
  }
})

test_that("sampler-output traps stop with what to do", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("coda")
  d <- sampler_draws(n_draws = 4)
  df <- draws_data_frame(d, n_chains = 2)
  square <- draws_data_frame(sampler_draws(n_draws = 4, n_classes = 2))
  dl <- posterior::as_draws_list(posterior::as_draws_df(df))
  lp_for_mu <- dl
  lp_for_mu[[2]][["lp__"]] <- lp_for_mu[[2]][["mu[2,1]"]]
  lp_for_mu[[2]][["mu[2,1]"]] <- NULL
  short <- dl
  short[[2]][["mu[2,1]"]] <- short[[2]][["mu[2,1]"]][-1]
  extra <- dl
  extra[[1]][["lp__"]] <- c(-1, -2)
  longer <- dl
  longer[[2]] <- lapply(longer[[2]], function(v) c(v, v))
  mu <- array(1, c(4, 2, 2), list(NULL, c("a", "b"), c("a", "b")))
  same_names <- posterior::draws_rvars(
    mu = posterior::rvar(mu),
    sigma = posterior::rvar(matrix(1, 4, 2, dimnames = list(NULL, c("a", "b")))))
  mcmc <- lapply(1:2, function(k) as.matrix(df[df$.chain == k, 1:8]))
  mcmc[[2]] <- mcmc[[2]][, -3]
  with_column <- function(name, value) {
    out <- df
    out[[name]] <- value
    out
  }
  cases <- list(
    list(df, list(sigma = "tau"), "`sigma = \"tau\"` names variables that usually hold precisions or variances"),
    list(df, list(sigma = "prec"), "say which with `sigma_is = \"precision\"`, `\"variance\"` or `\"sd\"`"),
    list(df, list(sigma = "sigma2"), "usually hold precisions or variances"),
    list(df, list(sigma = "Tau_y"), "`sigma = \"Tau_y\"` names variables that usually hold"),
    list(same_names, list(), "both indices of the means `mu` run to 2"),
    list(longer, list(), "chain 2 of `x` has 4 draws, chain 1 2; a draws_list holds chains of equal length"),
    list(df, list(sigma_is = "precisions"), "`sigma_is` must be one of \"sd\", \"variance\", \"precision\", not \"precisions\""),
    list(square, list(), "both indices of the means `mu` run to 2, so the sizes cannot tell which is the feature; say `index = \"feature_class\"`"),
    list(lp_for_mu, list(), "chain 2 of `x` has no variable `mu[2,1]`, which chain 1 has"),
    list(extra, list(), "chain 2 of `x` has no variable `lp__`, which chain 1 has"),
    list(short, list(), "variable `mu[2,1]` of chain 2 of `x` has 1 draw, variable `mu[1,1]` 2"),
    # coda::mcmc.list() refuses such chains; a list made by hand does not
    list(structure(lapply(mcmc, coda::mcmc), class = "mcmc.list"), list(), "chain 2 of `x` has no variable `mu[1,2]`, which chain 1 has"),
    list(with_column(".chain", c(1, NA, 2, 2)), list(), "column `.chain` of `x` must hold whole numbers; row 2 is NA"),
    list(with_column(".iteration", c(1, 2.5, 1, 2)), list(), "column `.iteration` of `x` must hold whole numbers; row 2 is 2.5"),
    list(with_column(".iteration", c("1", "2", "one", "2")), list(), "column `.iteration` of `x` must hold whole numbers; row 3 is \"one\""),
    list(with_column(".draw", rep(TRUE, 4)), list(), "column `.draw` of `x` must hold whole numbers, not a logical vector"),
    list(with_column(".iteration", c(1, 1, 1, 2)), list(), "`x` has two rows of chain 1 at .iteration 1"),
    list(with_column("mu[1,1]", cbind(1:4, 5:8)), list(), "column `mu[1,1]` of `x` must be one variable, not a matrix of 2 columns"),
    list(df[0, ], list(), "`x` has no draws"),
    list(data.frame(`mu[1000000000,1]` = 1, sigma = 1, check.names = FALSE), list(),
         "`mu[1000000000,1]` has an index beyond the 1 variable of its base name"),
    list(data.frame(`mu[100000,100000]` = 1, sigma = 1, check.names = FALSE), list(),
         "`x` has no variable `mu[1,1]` (nor 9,999,999,998 more); every mean mu[i,k], i = 1..100000 and k = 1..100000 must be present; `mu[100000,100000]` has an index beyond"),
    list(df, list("mu"), "as_gau_draws() takes its options by name, as in `mu = \"m\"`; argument 1 after `x` (a character vector) has no name"),
    list(df, list(thin = 2, thin = 3), "`thin` is given more than once"),
    list(as_gau_draws(df), list(thin = 2), "`x` is a gau_draws object already, which as_gau_draws() returns as it is; it takes no options (1 argument given)")
  )
  for (case in cases) {
    expect_error(do.call(as_gau_draws, c(list(case[[1]]), case[[2]])), case[[3]],
                 fixed = TRUE, class = "tarvik_error_input")
  }
  g <- as_gau_draws(df)
  expect_identical(as_gau_draws(g), g)
})

test_that("sampler-output traps read right once the draws say how", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("coda")
  d <- sampler_draws(n_draws = 12)
  df <- draws_data_frame(d, n_chains = 3)
  want <- expected_object(d, 3L)
  set.seed(7)
  # Rows in any order, chains interleaved: .chain and .iteration put them
  # back chain after chain; a .draw alone orders them too.
  shuffled <- df[sample(nrow(df)), ]
  by_draw <- shuffled[names(shuffled) != ".chain"]
  # Character iterations of one chain of 12 read as numbers: "10" after "9".
  text <- draws_data_frame(d)
  text$.iteration <- as.character(text$.iteration)
  text <- text[order(text$.iteration), ]
  # Variables in no canonical order, and sampler bookkeeping among them.
  columns <- cbind(lp__ = -seq_len(12), df[c(8, 5, 2, 7, 1, 6, 3, 4, 9:11)])
  dl <- posterior::as_draws_list(posterior::as_draws_df(df))
  dl[[2]] <- rev(dl[[2]])
  for (k in 1:3) dl[[k]][["lp__"]] <- -(1:4)
  chains <- lapply(1:3, function(k) as.matrix(df[df$.chain == k, 1:8]))
  chains[[3]] <- chains[[3]][, 8:1]
  expect_identical(without_origin(as_gau_draws(text)), expected_object(d, 1L))
  cases <- list(shuffled = shuffled, columns = columns,
                draws_list = dl,
                mcmc.list = structure(lapply(chains, coda::mcmc),
                                      class = "mcmc.list"))
  for (name in names(cases)) {
    expect_identical(without_origin(as_gau_draws(cases[[name]])), want,
                     label = name)
  }
  expect_identical(without_origin(as_gau_draws(by_draw)),
                   expected_object(d, NA))
  # One feature and one class: either order is the same.
  one <- sampler_draws(n_draws = 4, n_features = 1, n_classes = 1)
  expect_identical(without_origin(as_gau_draws(draws_data_frame(one))),
                   expected_object(one, 1L))

  # An rvar's dimnames name the features and classes; with P = C the names
  # of a per-feature sd settle which index is the feature.
  sq <- sampler_draws(n_draws = 6, n_classes = 2)
  mu <- sq$mu
  dimnames(mu) <- list(NULL, c("f1", "f2"), c("A", "B"))
  sigma <- sq$sigma
  dimnames(sigma) <- list(NULL, c("f1", "f2"))
  rv <- posterior::draws_rvars(mu = posterior::rvar(mu, nchains = 2),
                               sigma = posterior::rvar(sigma, nchains = 2))
  named <- expected_object(sq, 2L, classes = c("A", "B"),
                           features = c("f1", "f2"))
  expect_identical(without_origin(as_gau_draws(rv)), named)
  rv_t <- posterior::draws_rvars(
    mu = posterior::rvar(aperm(mu, c(1, 3, 2)), nchains = 2),
    sigma = posterior::rvar(sigma, nchains = 2))
  expect_identical(without_origin(as_gau_draws(rv_t)), named)
  # Names on the sds alone name the features.
  rv_sd <- posterior::draws_rvars(
    mu = posterior::rvar(unname(mu), nchains = 2),
    sigma = posterior::rvar(sigma, nchains = 2))
  expect_identical(without_origin(as_gau_draws(rv_sd, index = "feature_class")),
                   expected_object(sq, 2L, features = c("f1", "f2")))
  expect_error(as_gau_draws(rv, classes = c("a", "b")),
               "`classes` (a, b) differs from the names `x` gives its classes (A, B)",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(as_gau_draws(rv_t, index = "feature_class"),
               "the feature names of `mu` (A, B) and `sigma` (f1, f2) in `x` differ",
               fixed = TRUE, class = "tarvik_error_input")
})

test_that("thin and n_chains keep draws per chain for draws without chains", {
  d <- sampler_draws(n_draws = 12)
  plain <- as.matrix(draws_data_frame(d)[1:8])
  # One run of 12 draws: every 4th is 1, 5, 9.
  expect_identical(unname(as_gau_draws(plain, thin = 4)$sigma),
                   t(d$sigma[c(1, 5, 9), ]))
  # Two chains of 6: every 4th of each is 1, 5 and 7, 11.
  two <- as_gau_draws(plain, thin = 4, n_chains = 2)
  expect_identical(unname(two$sigma), t(d$sigma[c(1, 5, 7, 11), ]))
  expect_identical(two$n_chains, 2L)
})

test_that("precisions and variances become standard deviations exactly", {
  d <- sampler_draws(n_draws = 6)
  want <- expected_object(d, 1L)
  df <- draws_data_frame(d)
  as_precision <- df
  as_precision[7:8] <- 1 / d$sigma^2
  names(as_precision)[7:8] <- c("tau[1]", "tau[2]")
  g <- as_gau_draws(as_precision, sigma = "tau", sigma_is = "precision")
  expect_identical(unname(g$sigma), t(1 / sqrt(1 / d$sigma^2)))
  expect_equal(without_origin(g), want, tolerance = 4 * .Machine$double.eps)
  expect_match(g$origin, "tau[j] (precisions)", fixed = TRUE)
  as_variance <- df
  as_variance[7:8] <- d$sigma^2
  g <- as_gau_draws(as_variance, sigma_is = "variance")
  expect_identical(unname(g$sigma), t(sqrt(d$sigma^2)))
  # A bad value is named as given, before any conversion.
  as_precision[3, "tau[2]"] <- 0
  expect_error(as_gau_draws(as_precision, sigma = "tau", sigma_is = "precision"),
               "variable `tau[2]` of `x` in draw 3 is 0", fixed = TRUE,
               class = "tarvik_error_input")
})

# Draws as a JAGS model writes them, by hand: means m[c,j] class first,
# precisions tau[j] (dnorm takes a precision), a Dirichlet class prior
# theta[c], the deviance alongside; two chains of three draws.  Class 1 sits
# at (0, 0), class 2 at (6, 0): read feature first, class 2 would sit at
# (0, 0).
jags_draws <- function() {
  data.frame(
    `m[1,1]` = c(0.1, -0.2, 0.0, 0.2, -0.1, 0.0),
    `m[2,1]` = c(6.1, 5.8, 6.0, 6.2, 5.9, 6.0),
    `m[1,2]` = c(0.0, 0.1, -0.1, 0.2, 0.0, -0.2),
    `m[2,2]` = c(-0.1, 0.2, 0.0, 0.1, -0.2, 0.1),
    `tau[1]` = c(1.0, 1.2, 0.9, 1.1, 1.0, 0.8),
    `tau[2]` = c(0.25, 0.3, 0.2, 0.25, 0.28, 0.22),
    `theta[1]` = c(0.3, 0.25, 0.35, 0.3, 0.2, 0.4),
    `theta[2]` = c(0.7, 0.75, 0.65, 0.7, 0.8, 0.6),
    deviance = c(210.4, 212.9, 209.1, 211.7, 213.0, 210.2),
    .chain = rep(1:2, each = 3), .iteration = rep(1:3, 2),
    check.names = FALSE
  )
}

test_that("JAGS-style draws go through to labels once the arguments are stated", {
  jags <- jags_draws()
  cases <- matrix(c(0, 0, 6, 0, 0, 6, 5, 1), ncol = 2, byrow = TRUE)
  expect_error(as_gau_draws(jags, mu = "m", sigma = "tau"),
               "`sigma = \"tau\"` names variables that usually hold precisions",
               class = "tarvik_error_input")
  expect_error(as_gau_draws(jags, mu = "m", sigma = "tau", sigma_is = "precision"),
               "both indices of the means `m` run to 2",
               class = "tarvik_error_input")
  # Read without `prior`, the sampled theta[c] would be left aside: said.
  expect_warning(
    g <- as_gau_draws(jags, mu = "m", sigma = "tau", sigma_is = "precision",
                      index = "class_feature"),
    "`x` holds `theta[c]`, 2 entries per draw that look like a class prior, which this call does not read (it takes the classes as equally likely); read them with `prior = \"theta\"`",
    fixed = TRUE, class = "tarvik_warning_input")
  expect_identical(g$mu[, 2, 4], c(jags[["m[2,1]"]][4], jags[["m[2,2]"]][4]))
  expect_identical(unname(g$sigma[2, ]), 1 / sqrt(jags[["tau[2]"]]))
  expect_identical(g$n_chains, 2L)
  expect_identical(as.character(predict(g, cases, type = "class")),
                   c("1", "2", "1", "2"))

  # With the class prior of each draw: the exact predictive, summed by hand.
  skip_if(!"weights" %in% names(formals(gau_draws)), "needs per-draw priors")
  gp <- as_gau_draws(jags, mu = "m", sigma = "tau", sigma_is = "precision",
                     index = "class_feature", prior = "theta")
  theta <- t(as.matrix(jags[c("theta[1]", "theta[2]")]))
  expect_identical(gp, gau_draws(g$mu, g$sigma, prior = unname(theta),
                                 layout = "draws_last", n_chains = 2,
                                 origin = gp$origin))
  expect_match(gp$origin, "class prior theta[c] per draw", fixed = TRUE)
  by_hand <- t(apply(cases, 1, function(x) {
    p <- sapply(1:2, function(c) sum(sapply(1:6, function(s) {
      theta[c, s] * prod(dnorm(x, g$mu[, c, s], g$sigma[, s]))
    })))
    p / sum(p)
  }))
  expect_equal(unname(predict(gp, cases)), by_hand, tolerance = 1e-12)
  expect_identical(as.character(predict(gp, cases, type = "class")),
                   c("1", "2", "1", "2"))
})

test_that("a class prior and weights per draw are read like the means", {
  jags <- jags_draws()
  args <- list(mu = "m", sigma = "tau", sigma_is = "precision",
               index = "class_feature")
  convert <- function(x, ...) do.call(as_gau_draws, c(list(x), args, list(...)))
  off <- replace(jags, "theta[2]", replace(jags[["theta[2]"]], 5, 0.7))
  negative <- replace(jags, "theta[1]", replace(jags[["theta[1]"]], 2, -0.25))
  negative[["theta[2]"]][2] <- 1.25
  errors <- list(
    list(off, list(prior = "theta"), "every draw of `prior` must be a simplex, class probabilities that sum to 1; the variables `theta[1]`, `theta[2]` of `x` in draw 5 sum to 0.9"),
    list(negative, list(prior = "theta"), "variable `theta[1]` of `x` in draw 2 is -0.25"),
    list(jags[names(jags) != "theta[2]"], list(prior = "theta"), "`x` has class probabilities `theta[c]` of 1 class but means `m` of 2 classes"),
    list(jags, list(prior = "pi"), "`x` has no variables `pi[c]` of class probabilities; its variables are m, tau, theta, deviance"),
    list(jags, list(prior = c("theta", "pi")), "`prior` must be class probabilities or the base name of a variable of them, one string"),
    list(jags, list(prior = matrix(0.5, 2, 5)), "`prior` as a matrix must be classes x draws of `x`, 2 x 6, not 2 x 5"),
    list(jags, list(weights = "w"), "`x` has no variable `w` of weights"),
    list(jags, list(weights = 1:5), "`weights` must be the name of a variable of `x` or a numeric vector of 6 weights, one per draw of `x`, not one of 5"),
    list(jags, list(weights = c(1, 1, -1, 1, 1, 1)), "every weight must be a non-negative finite number; element 3 of `weights` is -1"),
    list(cbind(jags, w = c(0, 1, 0, 0, 1, 0)), list(weights = "w", thin = 2), "variable `w` of `x` must not weigh every draw kept 0")
  )
  for (case in errors) {
    expect_error(do.call(convert, c(list(case[[1]]), case[[2]])), case[[3]],
                 fixed = TRUE, class = "tarvik_error_input")
  }
  # A vector prior stays one prior for all draws.
  expect_identical(exp(unname(convert(jags, prior = c(0.25, 0.75))$log_prior)),
                   c(0.25, 0.75))

  skip_if(!"weights" %in% names(formals(gau_draws)), "needs per-draw priors")
  g <- convert(jags, prior = NULL)
  w <- c(0.5, 1, 0, 2, 1, 1.5)
  # Six-digit output sums to 1 within 1e-6; each draw is divided by its sum.
  rounded <- replace(jags, "theta[1]", jags[["theta[1]"]] + 4e-7)
  theta <- t(as.matrix(rounded[c("theta[1]", "theta[2]")]))
  kept <- c(1, 3, 4, 6)  # every 2nd draw of each chain
  for (given in list(list(weights = w), list(weights = "w"))) {
    got <- do.call(convert, c(list(cbind(rounded, w = w)), given,
                              list(prior = "theta", thin = 2, origin = "o")))
    want <- gau_draws(g$mu[, , kept], g$sigma[, kept],
                      prior = unname(sweep(theta, 2, colSums(theta), "/"))[, kept],
                      weights = w[kept], layout = "draws_last", n_chains = 2,
                      origin = "o")
    expect_identical(got, want)
  }
  # A vector of weights and a matrix of priors follow the rows of `x`,
  # whatever their order.
  shuffled <- c(4, 1, 6, 2, 5, 3)
  expect_identical(convert(rounded[shuffled, ], weights = w[shuffled],
                           prior = "theta", thin = 2, origin = "o"),
                   got)
  exact <- sweep(theta, 2, colSums(theta), "/")
  expect_identical(convert(rounded[shuffled, ], weights = w[shuffled],
                           prior = unname(exact)[, shuffled], thin = 2,
                           origin = "o"),
                   got)
})

test_that("a sampled class prior or weights left unread are named, with the argument that reads them", {
  # JAGS draws with a sampled pi[c]: read without `prior`, every class
  # would be taken as equally likely.
  jags <- jags_draws()
  names(jags) <- sub("theta", "pi", names(jags))
  args <- list(mu = "m", sigma = "tau", sigma_is = "precision",
               index = "class_feature")
  convert <- function(x, ...) do.call(as_gau_draws, c(list(x), args, list(...)))
  expect_warning(g <- convert(jags),
                 "`x` holds `pi[c]`, 2 entries per draw that look like a class prior, which this call does not read (it takes the classes as equally likely); read them with `prior = \"pi\"`, or give `prior`",
                 fixed = TRUE, class = "tarvik_warning_input")
  read <- convert(jags, prior = "pi")
  cases <- matrix(c(3, 0, 3, 1), ncol = 2, byrow = TRUE)
  expect_gt(max(abs(predict(read, cases) - predict(g, cases))), 0.02)
  # Any name, when every draw is a simplex of C entries; not otherwise.
  odd <- jags
  names(odd) <- sub("pi", "lambda", names(odd))
  expect_warning(convert(odd), "read them with `prior = \"lambda\"`",
                 fixed = TRUE, class = "tarvik_warning_input")
  odd[["lambda[2]"]] <- odd[["lambda[2]"]] + 0.1
  expect_no_warning(convert(odd))
  # Stated, even as NULL (equal on purpose), nothing is said.
  expect_no_warning(convert(jags, prior = NULL))
  expect_no_warning(convert(jags, prior = c(0.5, 0.5)))
  # Weights under a usual name; both in one warning.
  w <- cbind(jags, w = c(1, 2, 1, 0.5, 1, 1))
  expect_warning(convert(w),
                 "read them with `prior = \"pi\"`, or give `prior`; and `x` holds `w`, which looks like draw weights, which this call does not read (it weighs the draws equally); read them with `weights = \"w\"`",
                 fixed = TRUE, class = "tarvik_warning_input")
  expect_no_warning(convert(w, prior = "pi", weights = "w"))
  expect_no_warning(convert(w, prior = "pi", weights = NULL))
})

test_that("variables prior[c] and posterior's .log_weight are read unasked", {
  d <- sampler_draws(n_draws = 6, n_features = 2, n_classes = 3)
  df <- draws_data_frame(d)
  theta <- matrix(c(0.2, 0.3, 0.5), 3, 6)
  theta[, 4] <- c(0.6, 0.4, 0)
  for (c in 1:3) df[[sprintf("prior[%d]", c)]] <- theta[c, ]
  w <- c(1, 2, 0.5, 1, 0.25, 3)
  df$.log_weight <- log(w)
  g <- as_gau_draws(df)
  expect_match(g$origin, "class prior prior[c] per draw, weights .log_weight",
               fixed = TRUE)
  expect_identical(g$prior_draws, `dimnames<-`(theta, list(c("1", "2", "3"), NULL)))
  # Log weights give their exp(), scaled to a largest weight of 1; with
  # a variable `weight` of which they are the log, its values.
  expect_equal(g$weights, w / 3, tolerance = 1e-15)
  df$weight <- w
  expect_identical(as_gau_draws(df)$weights, w)
  df$weight[2] <- 7
  expect_equal(as_gau_draws(df)$weights, w / 3, tolerance = 1e-15)
  # Stated otherwise, the call's arguments hold.
  plain <- as_gau_draws(df, prior = NULL, weights = NULL)
  expect_null(plain$prior_draws)
  expect_null(plain$weights)
})

test_that("the sampler boundary: index order, names and counts say what is wrong", {
  d <- sampler_draws(n_draws = 6, n_features = 3, n_classes = 2)
  # Class-first means beside one shared sigma: nothing counts the features.
  shared <- draws_data_frame(d, order = "class_feature")
  shared <- shared[!grepl("^sigma", names(shared))]
  shared$sigma <- d$sigma[, 1]
  expect_error(as_gau_draws(shared),
               "`x` has one standard deviation `sigma` shared by every feature, so nothing tells whether the means `mu` are mu[j,c] of 2 features and 3 classes or mu[c,j] of 2 classes and 3 features; say `index = \"feature_class\"` or `index = \"class_feature\"`",
               fixed = TRUE, class = "tarvik_error_input")
  g <- as_gau_draws(shared, index = "class_feature")
  expect_identical(dim(g), c(features = 3L, classes = 2L, draws = 6L))
  expect_identical(unname(g$mu), aperm(d$mu, c(2, 3, 1)))
  # Names of the wrong length: the cure a swap gives only where it would
  # give the count.
  df <- draws_data_frame(d)
  cases <- list(
    list(list(features = c("a", "b")), "`features` names 2 but the feature index of `mu` (the first) runs to 3; if the indices of the means are the other way round, say `index = \"class_feature\"`"),
    list(list(features = c("a", "b", "c", "d")), "`features` names 4 but the feature index of `mu` (the first) runs to 3; give one name per feature"),
    list(list(classes = c("a", "b", "c", "d")), "`classes` names 4 but the class index of `mu` (the second) runs to 2; give one name per class"),
    list(list(features = c("a", "b"), index = "feature_class"), "`features` names 2 but the feature index of `mu` (the first) runs to 3; give one name per feature")
  )
  for (case in cases) {
    expect_error(do.call(as_gau_draws, c(list(df), case[[1]])), case[[2]],
                 fixed = TRUE, class = "tarvik_error_input")
  }
})
