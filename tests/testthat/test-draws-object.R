test_that("both layouts give one object, as.array() gives the draws back", {
  d <- sampler_draws()
  first <- gau_draws(d$mu, d$sigma, layout = "draws_first",
                     classes = c("a", "b", "c"), features = c("f", "g"))
  last <- gau_draws(aperm(d$mu, c(2, 3, 1)), t(d$sigma),
                    classes = c("a", "b", "c"), features = c("f", "g"))
  expect_s3_class(first, "gau_draws")
  expect_identical(first, last)
  expect_identical(unname(first$mu), aperm(d$mu, c(2, 3, 1)))
  expect_identical(dimnames(first$mu), list(c("f", "g"), c("a", "b", "c"), NULL))
  expect_identical(dim(first), c(features = 2L, classes = 3L, draws = 12L))
  expect_identical(first$log_prior, log(c(a = 1, b = 1, c = 1) / 3))

  # as.array() names the draw dimension, which the constructor reads back.
  mu <- as.array(first)
  expect_identical(names(dimnames(mu)), c("draw", "feature", "class"))
  expect_identical(unname(mu), d$mu)
  expect_identical(unname(as.array(first, "sigma")), d$sigma)
  expect_identical(gau_draws(mu, as.array(first, "sigma")), first)
  expect_identical(as.array(first, "mu", layout = "draws_last")[, , 3],
                   `dimnames<-`(first$mu[, , 3], list(feature = c("f", "g"),
                                                      class = c("a", "b", "c"))))
})

test_that("a layout the sizes cannot tell is never guessed", {
  # C = S = 3: features x classes x draws and draws x features x classes both
  # fit a 2 x 3 sigma.
  mu <- array(rnorm(18), c(2, 3, 3))
  sigma <- matrix(1, 2, 3)
  expect_error(gau_draws(mu, sigma),
               'fit both layouts.*say which with `layout = "draws_last"`',
               class = "tarvik_error_input")
  expect_identical(gau_draws(mu, sigma, layout = "draws_last")$mu,
                   `dimnames<-`(mu, list(NULL, c("1", "2", "3"), NULL)))
  expect_identical(unname(gau_draws(mu, sigma, layout = "draws_first")$mu),
                   aperm(mu, c(2, 3, 1)))
  expect_error(gau_draws(mu, matrix(1, 2, 4)),
               "`sigma` must be 2 x 3 \\(features x draws\\).*or 2 x 3 \\(draws x features\\).*not 2 x 4",
               class = "tarvik_error_input")
  expect_error(gau_draws(mu, matrix(1, 3, 2), layout = "draws_first"),
               '`sigma` must hold 3 features and 2 draws, as `mu` does with `layout = "draws_first"`, not 2 features and 3 draws',
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(gau_draws(mu, sigma, layout = "PCS"),
               '`layout` must be one of "draws_last", "draws_first", not "PCS"',
               class = "tarvik_error_input")
})

test_that("bad draws are refused by name and position", {
  d <- sampler_draws(n_draws = 5)
  cases <- list(
    list(sigma = replace(d$sigma, 7, 0), msg = "`sigma` must be a positive finite number; element [2, 2] of the features x draws matrix (feature `g`, draw 2) is 0"),
    list(sigma = replace(d$sigma, 3, -1), msg = "(feature `f`, draw 3) is -1"),
    list(sigma = replace(d$sigma, 3, Inf), msg = "draw 3) is Inf"),
    list(sigma = replace(d$sigma, 3, NA), msg = "draw 3) is NA"),
    list(mu = replace(d$mu, 5 + 2 * 5, NaN), msg = "every draw of `mu` must be a finite number; element [1, 2, 5] of the features x classes x draws array (feature `f`, class `b`, draw 5) is NaN"),
    list(mu = replace(d$mu, 2, Inf), msg = "(feature `f`, class `a`, draw 2) is Inf"),
    list(mu = replace(d$mu, 30, -Inf), msg = "(feature `g`, class `c`, draw 5) is -Inf")
  )
  for (case in cases) {
    mu <- if (is.null(case$mu)) d$mu else case$mu
    sigma <- if (is.null(case$sigma)) d$sigma else case$sigma
    expect_error(gau_draws(mu, sigma, layout = "draws_first",
                           features = c("f", "g"), classes = c("a", "b", "c")),
                 case$msg, fixed = TRUE, class = "tarvik_error_input")
  }
  expect_error(gau_draws(d$mu[, , 1], d$sigma), "`mu` must be a numeric 3-dimensional array",
               class = "tarvik_error_input")
  expect_error(gau_draws(d$mu, as.vector(d$sigma)), "`sigma` must be a numeric matrix",
               class = "tarvik_error_input")
})

test_that("the prior is class probabilities, matched by name; log weights are refused", {
  d <- sampler_draws()
  make <- function(prior) {
    gau_draws(d$mu, d$sigma, prior = prior, layout = "draws_first",
              classes = c("a", "b", "c"))
  }
  expect_identical(make(c(0.2, 0.3, 0.5))$log_prior,
                   c(a = log(0.2), b = log(0.3), c = log(0.5)))
  expect_identical(make(c(c = 0.5, a = 0.2, b = 0.3))$log_prior,
                   make(c(0.2, 0.3, 0.5))$log_prior)
  refused <- list(
    list(log(c(0.2, 0.3, 0.5)), "`prior` must hold class probabilities, not log weights"),
    list(c(1, 2, 7), "`prior` must hold class probabilities, which sum to 1, not to 10; pass `w / sum(w)`"),
    list(c(0, 0, 0), "sum to 1, not to 0"),
    list(c(0.5, 0.5), "`prior` must have 3 probabilities, one per class, not 2"),
    list(c(0.2, NA, 0.8), "`prior` must not have missing values"),
    list("a", "`prior` must be a numeric vector of class probabilities or NULL, not a character vector"),
    list(c(a = 0.2, b = 0.3, d = 0.5), "the names of `prior` must be the class names (`a`, `b`, `c`), not `a`, `b`, `d`")
  )
  for (case in refused) {
    expect_error(make(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tarvik_error_input")
  }
})

test_that("class and feature names come from dimnames or arguments and are checked", {
  d <- sampler_draws()
  mu <- aperm(d$mu, c(2, 3, 1))
  dimnames(mu) <- list(c("f", "g"), c("a", "b", "c"), NULL)
  sigma <- t(d$sigma)
  g <- gau_draws(mu, sigma)
  expect_identical(g$classes, c("a", "b", "c"))
  expect_identical(g$features, c("f", "g"))
  expect_identical(gau_draws(mu, sigma, classes = c("x", "y", "z"))$classes,
                   c("x", "y", "z"))
  expect_null(gau_draws(unname(mu), sigma)$features)
  expect_error(gau_draws(mu, `rownames<-`(sigma, c("g", "f"))),
               "the feature names of `mu` and `sigma` differ", class = "tarvik_error_input")
  expect_error(gau_draws(mu, sigma, classes = c("x", "y")),
               "`classes` must name 3 classes, one per class of the draws, not 2",
               class = "tarvik_error_input")
  expect_error(gau_draws(mu, sigma, classes = c("x", "y", "x")),
               "`classes` must hold distinct names; `x` appears twice",
               class = "tarvik_error_input")
  for (bad in list(list(features = c("f", NA)), list(features = c("", "g")),
                   list(classes = c("a", "", "c")))) {
    expect_error(do.call(gau_draws, c(list(mu, sigma), bad)),
                 sprintf("`%s` must not hold empty or missing names", names(bad)),
                 class = "tarvik_error_input")
  }
  # A class named "" in the dimnames is refused as given by argument.
  expect_error(gau_draws(`dimnames<-`(mu, list(c("f", "g"), c("a", "", "c"), NULL)), sigma),
               "`classes` must not hold empty or missing names",
               class = "tarvik_error_input")
  expect_error(gau_draws(mu, sigma, n_chains = 0),
               "`n_chains` must be NA or a whole number from 1 to 12, not 0",
               class = "tarvik_error_input")
  # nobs() is an integer: a count beyond one is refused, not turned into NA.
  expect_error(gau_draws(mu, sigma, n_obs = 1e10),
               "`n_obs` must be NA or a whole number from 1 to 2,147,483,647, not 1e+10",
               fixed = TRUE, class = "tarvik_error_input")
})

test_that("print, summary and nobs describe the object, a subclass too", {
  d <- sampler_draws(n_draws = 200)
  g <- gau_draws(d$mu, d$sigma, prior = c(0.25, 0.25, 0.5), layout = "draws_first",
                 classes = c("a", "b", "c"), features = c("f", "g"),
                 n_chains = 4, n_obs = 30)
  out <- capture.output(res <- withVisible(print(g)))
  expect_false(res$visible)
  expect_identical(res$value, g)
  expect_identical(out, c(
    "<gau_draws> Gaussian classifier: 3 classes, 2 features, 200 draws (4 chains)",
    "classes:  a, b, c",
    "features: f, g",
    "prior:    a 0.25, b 0.25, c 0.50",
    "origin:   draws given as arrays"
  ))
  expect_identical(nobs(g), 30L)
  expect_identical(nobs(gau_draws(d$mu, d$sigma, layout = "draws_first")), NA_integer_)

  s <- summary(g, prob = 0.8)
  expect_s3_class(s, "data.frame")
  expect_identical(nrow(s), 2L * 3L + 2L)
  # The row of mu[g, b] and of sigma[g].
  row <- s[s$parameter == "mu" & s$feature == "g" & s$class == "b", ]
  expect_equal(row$mean, mean(d$mu[, 2, 2]))
  expect_equal(c(row$lower, row$upper),
               unname(quantile(d$mu[, 2, 2], c(0.1, 0.9))))
  row <- s[s$parameter == "sigma" & s$feature == "g", ]
  expect_equal(c(row$mean, row$sd), c(mean(d$sigma[, 2]), sd(d$sigma[, 2])))
  expect_true(is.na(row$class))
  printed <- capture.output(print(s))
  expect_identical(printed[1:5], out)
  expect_match(printed[7], "central 80% intervals", fixed = TRUE)
  expect_error(summary(g, prob = 1), "`prob` must be one number between 0 and 1, not 1",
               class = "tarvik_error_input")
  # `level` is the mass's name as in predict(); `prob` stays, one or the other.
  expect_identical(summary(g, level = 0.8), s)
  expect_identical(summary(g, 0.8), s)
  expect_identical(attr(s, "level"), 0.8)
  expect_error(summary(g, level = 1), "`level` must be one number between 0 and 1, not 1",
               class = "tarvik_error_input")
  expect_error(summary(g, level = 0.8, prob = 0.8), "give `level` or `prob`, not both",
               class = "tarvik_error_input")

  # A subclass without methods of its own: the methods of gau_draws apply.
  fit <- new_gau_draws(g$mu, g$sigma, g$log_prior, g$classes, g$features,
                       origin = "a fit", class = "my_draws")
  expect_match(capture.output(print(fit))[1], "^<my_draws> Gaussian classifier")
  expect_identical(summary(fit)$mean, summary(g)$mean)
})

test_that("a prior per draw is classes x draws or draws x classes, never guessed", {
  d <- sampler_draws(n_draws = 4)
  mu <- aperm(d$mu, c(2, 3, 1))
  sigma <- t(d$sigma)
  theta <- matrix(c(0.2, 0.3, 0.5, 0.1, 0.1, 0.8, 0.6, 0.2, 0.2, 0.3, 0.3, 0.4), 3)
  make <- function(prior, weights = NULL, mu_ = mu, sigma_ = sigma) {
    gau_draws(mu_, sigma_, prior = prior, weights = weights,
              layout = "draws_last", classes = c("a", "b", "c"))
  }
  g <- make(theta)
  expect_identical(g$prior_draws, `dimnames<-`(theta, list(c("a", "b", "c"), NULL)))
  expect_equal(g$log_prior, log(c(a = 0.3, b = 0.225, c = 0.475)), tolerance = 1e-15)
  same <- list(t(theta), `rownames<-`(theta[3:1, ], c("c", "b", "a")),
               `colnames<-`(t(theta)[, c(2, 1, 3)], c("b", "a", "c")))
  for (prior in same) expect_identical(make(prior)$prior_draws, g$prior_draws)
  # The mean prior is weighted by the draws' weights.
  gw <- make(theta, weights = c(1, 0, 2, 1))
  expect_equal(exp(gw$log_prior), c(a = 0.2 + 1.2 + 0.3, b = 0.3 + 0.4 + 0.3,
                                    c = 0.5 + 0.4 + 0.4) / 4)
  expect_identical(gw$weights, c(1, 0, 2, 1))
  # One prior in every column is that prior; equal weights are no weights.
  plain <- make(c(0.2, 0.3, 0.5))
  expect_identical(make(matrix(c(0.2, 0.3, 0.5), 3, 4), weights = rep(2, 4)), plain)
  expect_null(plain$prior_draws)
  expect_null(plain$weights)

  # Three classes and three draws: the sizes fit both sides.
  sq <- theta[, 1:3]
  mu3 <- mu[, , 1:3]
  sigma3 <- sigma[, 1:3]
  expect_error(make(sq, mu_ = mu3, sigma_ = sigma3),
               "`prior` is 3 x 3 with as many classes as draws, so its sizes do not tell which side holds the classes",
               fixed = TRUE, class = "tarvik_error_input")
  by_rows <- make(`rownames<-`(sq, c("a", "b", "c")), mu_ = mu3, sigma_ = sigma3)
  expect_identical(unname(by_rows$prior_draws), sq)
  by_cols <- make(`colnames<-`(t(sq), c("a", "b", "c")), mu_ = mu3, sigma_ = sigma3)
  expect_identical(by_cols$prior_draws, by_rows$prior_draws)
  tagged <- t(sq)
  dimnames(tagged) <- list(draw = NULL, class = NULL)
  expect_identical(unname(make(tagged, mu_ = mu3, sigma_ = sigma3)$prior_draws), sq)

  refused <- list(
    list(theta[, 1:3], NULL, "`prior` of one simplex per draw must be 3 x 4 (classes x draws) or 4 x 3 (draws x classes), not 3 x 3"),
    list(replace(theta, 4, 0.3), NULL, "`prior` must hold one simplex per draw, class probabilities that sum to 1; those of draw 2 sum to 1.2"),
    list(replace(theta, 2, NA), NULL, "`prior` must not have missing values"),
    list(log(theta), NULL, "`prior` must hold class probabilities, not log weights"),
    list(`rownames<-`(theta, c("a", "b", "z")), NULL, "the class names of `prior` must be the class names (`a`, `b`, `c`), not `a`, `b`, `z`"),
    list(array(theta, c(3, 4, 1)), NULL, "`prior` must be a numeric vector of class probabilities, a numeric matrix of one simplex per draw, or NULL, not a numeric 3-dimensional array"),
    list(NULL, c(1, 2, 3), "`weights` must have 4 values, one per draw, not 3"),
    list(NULL, c(1, -1, 2, 1), "`weights` must be non-negative finite numbers (weights, not log weights); that of draw 2 is -1"),
    list(NULL, c(1, 1, Inf, 1), "that of draw 3 is Inf"),
    list(NULL, c(1, NA, 1, 1), "that of draw 2 is NA"),
    list(NULL, rep(0, 4), "`weights` must not all be 0"),
    list(NULL, "1", "`weights` must be a numeric vector of draw weights or NULL, not a character vector")
  )
  for (case in refused) {
    expect_error(make(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                 class = "tarvik_error_input")
  }

  # print says the prior varies and the draws are weighted; summary weighs.
  out <- capture.output(print(gw))
  expect_identical(out[3:4], c(
    "prior:    varies by draw; mean a 0.425, b 0.250, c 0.325",
    "weights:  unequal; effective number of draws 2.667 of 4"
  ))
  s <- summary(gw, prob = 0.5)
  row <- s[s$parameter == "prior" & s$class == "c", ]
  expect_equal(row$mean, sum(theta[3, ] * c(1, 0, 2, 1)) / 4)
  expect_equal(row$sd, sqrt(sum(c(1, 0, 2, 1) * (theta[3, ] - row$mean)^2) / 4))
  # Weighted ends: the cumulative weights of c's sorted values 0.2, 0.4,
  # 0.5, 0.8 (draws 3, 4, 1, 2) are 2, 3, 4, 4 out of 4; the 25% end is the
  # first to reach 1, the 75% end the first to reach 3.
  expect_identical(c(row$lower, row$upper), c(0.2, 0.4))
  expect_identical(nrow(s), 2L * 3L + 2L + 3L)
  expect_identical(capture.output(print(s))[1:5], out)
})

test_that("central intervals are quantile()'s, column by column, to the bit", {
  per_column <- function(draws, mass) {
    probs <- c((1 - mass) / 2, (1 + mass) / 2)
    vapply(seq_len(ncol(draws)), function(k) {
      p <- draws[, k]
      if (anyNA(p)) return(c(NA_real_, NA_real_))
      quantile(p, probs, names = FALSE)
    }, numeric(2))
  }
  set.seed(8)
  odd <- matrix(runif(7 * 6), 7, 6)
  odd[, 2] <- 0.25                       # all tied
  odd[1:3, 3] <- odd[4, 3]               # ties at the order statistics
  odd[, 4] <- c(-Inf, Inf, 0, 1, 0.5, Inf, -Inf)
  odd[2, 5] <- NA
  odd[6, 6] <- NaN
  cases <- list(
    list(odd, 0.9), list(odd, 0.5), list(odd, 1e-9), list(odd, 1),
    list(round(matrix(runif(50 * 40), 50) * 3) / 3, 0.8),  # many ties
    list(matrix(runif(5), 1), 0.9),                       # one draw
    list(matrix(numeric(0), 0, 3), 0.9),                  # no draws
    list(matrix(numeric(0), 4, 0), 0.9)                   # no columns
  )
  for (case in cases) {
    expect_identical(central_interval(case[[1]], case[[2]]),
                     per_column(case[[1]], case[[2]]),
                     info = paste(dim(case[[1]]), collapse = " x "))
  }
})

test_that("cases beyond where double precision tells the classes apart are flagged", {
  # Two classes 3 apart, sds about 1: out at 1e100 the means are lost in
  # the rounding of x - mu and both classes get the same score, 0.5/0.5
  # where the answer is about 0/1; at 1e155 the squares overflow (NaN).
  mu <- array(c(0, 3, 0.2, 2.8), c(1, 2, 2))
  g <- gau_draws(mu, matrix(c(1, 1.1), 1), layout = "draws_last")
  x <- matrix(c(1e100, -1, 1e155, 1.5, 1e10, 40, -1e200))
  flagged <- NULL
  p <- withCallingHandlers(predict(g, x), tarvik_warning_unresolved = function(w) {
    flagged <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }, tarvik_warning_far = function(w) invokeRestart("muffleWarning"))
  expect_identical(unname(p[1, ]), c(0.5, 0.5))
  expect_true(all(is.nan(p[c(3, 7), ])))
  # A tie by symmetry (x = 1.5) and a case 1e10 out whose answer is 0/1
  # are resolved; so is one 40 sds out (far, but its ratios hold).
  expect_match(flagged, "3 cases of `newdata` lie so far out (rows 1, 3, 7) that double precision no longer tells the classes apart",
               fixed = TRUE)
  classes <- character()
  withCallingHandlers(predict(g, x[1, , drop = FALSE], type = "class"),
                      warning = function(w) {
                        classes <<- c(classes, class(w)[1])
                        invokeRestart("muffleWarning")
                      })
  expect_identical(classes, c("tarvik_warning_far", "tarvik_warning_unresolved"))
  expect_no_warning(predict(g, x, far = 0))
  expect_no_warning(predict(g, x[c(2, 4), , drop = FALSE]))
})
