predict_fixture <- function() {
  d <- sampler_draws(n_draws = 30, n_features = 3, n_classes = 3, seed = 4)
  g <- gau_draws(d$mu, d$sigma, prior = c(0.5, 0.3, 0.2), layout = "draws_first",
                 classes = c("a", "b", "c"), features = c("f", "g", "h"))
  set.seed(5)
  x <- matrix(rnorm(24, 3.5, 1.2), 8, 3,
              dimnames = list(paste0("case", 1:8), c("f", "g", "h")))
  list(g = g, x = x)
}

test_that("prob and class are pred_gau()'s to the bit", {
  m <- predict_fixture()
  g <- m$g
  want <- pred_gau(m$x, g$mu, g$sigma, g$log_prior)
  expect_identical(predict(g, m$x), want)
  expect_identical(dimnames(want), list(rownames(m$x), c("a", "b", "c")))
  # Columns matched by name: order free, extra columns ignored.
  df <- as.data.frame(m$x)[c("h", "f", "g")]
  df$species <- factor(rep(c("u", "v"), 4))
  expect_identical(predict(g, df), want)
  # Unnamed columns are taken in feature order.
  expect_identical(predict(g, unname(m$x)), `rownames<-`(want, NULL))
  labels <- predict(g, m$x, type = "class")
  expect_identical(labels, factor(c("a", "b", "c")[max.col(want, "first")],
                                  levels = c("a", "b", "c")))
  # The prior of this call only.
  expect_identical(predict(g, m$x, prior = c(c = 0.6, a = 0.2, b = 0.2)),
                   pred_gau(m$x, g$mu, g$sigma, log(c(a = 0.2, b = 0.2, c = 0.6))))
  # `cl` reaches pred_gau(): local workers give the same bits.
  if (.Platform$OS.type != "windows") {
    expect_identical(predict(g, m$x, cl = 2), want)
  }
  # A model without feature names: unnamed newdata by count.
  h <- gau_draws(unname(g$mu), unname(g$sigma), classes = g$classes)
  expect_identical(predict(h, unname(m$x)),
                   pred_gau(unname(m$x), h$mu, h$sigma))
  # An equal prior is no prior: the bits of pred_gau() without one, by
  # default, given as probabilities, or as one simplex per draw.
  e <- gau_draws(g$mu, g$sigma)
  want <- pred_gau(m$x, g$mu, g$sigma)
  expect_false(identical(want, pred_gau(m$x, g$mu, g$sigma, e$log_prior)))
  for (prior in list(NULL, rep(1 / 3, 3), matrix(1 / 3, 3, 30))) {
    expect_identical(predict(e, m$x, prior = prior), want)
  }
  expect_identical(predict(e, m$x, type = "draws")[4, , ],
                   pred_gau(m$x, g$mu[, , 4], g$sigma[, 4]))
})

test_that("structural mistakes in newdata and the arguments stop by name", {
  m <- predict_fixture()
  df <- as.data.frame(m$x)
  cases <- list(
    list(quote(predict(g, transform(df, g = as.character(g)))),
         "column `g` of `newdata` must be numeric, not a character vector"),
    list(quote(predict(g, transform(df, h = factor(h)))),
         "column `h` of `newdata` must be numeric, not a factor"),
    list(quote(predict(g, transform(df, h = h > 0))),
         "column `h` of `newdata` must be numeric, not a logical vector"),
    list(quote(predict(g, df[c("f", "h")])),
         "`newdata` has no column `g`, a feature of the model"),
    list(quote(predict(g, unname(x[, 1:2]))),
         "`newdata` must have 3 columns, one per feature, not 2"),
    list(quote(predict(g, replace(x, 10, Inf))),
         "`newdata` must hold finite values or NA; row 2, column `g`, is Inf"),
    list(quote(predict(g, letters)), "`newdata` must be a data frame or a numeric matrix of cases, not a character vector"),
    list(quote(predict(g, letters, type = "interval")), "`newdata` must be a data frame or a numeric matrix of cases, not a character vector"),
    list(quote(predict(g)), "`newdata` is needed"),
    list(quote(predict(g, x, type = "response")),
         '`type` must be one of "prob", "class", "density", "draws", "interval", not "response"'),
    # Names on one side only are never matched by position.
    list(quote(predict(h, x)),
         "`newdata` has column names, but the model has no feature names to match them to; build the object with `features =`, or pass an unnamed matrix whose columns are in feature order"),
    list(quote(predict(h, df)), "`newdata` has column names, but the model has no feature names"),
    list(quote(predict(g, cbind(x, g = 0))),
         "`newdata` has more than one column named `g`; keep one"),
    # Sizes from the dimensions, before any copy: these columns are compact
    # sequences, which a copy would make 51 GB.
    list(quote(predict(g, big)),
         "`newdata` holds 6,442,450,941 values in the columns the model reads (2,147,483,647 cases x 3 columns), more than the 2,147,483,647 a native call can take"),
    list(quote(predict(g, big[1:2], type = "draws")),
         "the per-draw probabilities would have 193,273,528,230 elements"),
    list(quote(predict(g, x, far = 1)), "`far` must be one probability in [0, 1), not 1"),
    list(quote(predict(g, x, prior = matrix(0.5, 2, 30))),
         "`prior` of one simplex per draw must be 3 x 30 (classes x draws) or 30 x 3 (draws x classes), not 2 x 30"),
    list(quote(predict(g, x, prior = log(c(0.5, 0.3, 0.2)))),
         "`prior` must hold class probabilities, not log weights"),
    list(quote(predict(g, x, prior = c(a = 0.5, b = 0.3, z = 0.2))),
         "the names of `prior` must be the class names"),
    list(quote(predict(g, x, cl = -1)), "`cl` must be NULL, \"future\", a cluster"),
    list(quote(predict(g, x, drop = TRUE)),
         "`drop` is not an argument of predict() for gau_draws objects nor of pred_gau()"),
    list(quote(predict(g, x, missing_values = "drop")),
         '`missing_values` must be one of "integrate", "na", not "drop"'),
    list(quote(predict(g, x, type = "draws", ndraws = 31)),
         "`ndraws` must be NA or a whole number from 1 to 30, not 31"),
    list(quote(predict(g, x, type = "interval", level = 95)),
         "`level` must be one number between 0 and 1, not 95")
  )
  h <- gau_draws(unname(m$g$mu), unname(m$g$sigma))
  n <- .Machine$integer.max
  big <- structure(list(f = seq_len(n), g = seq_len(n), h = seq_len(n)),
                   class = "data.frame", row.names = c(NA, -n))
  env <- list2env(list(g = m$g, h = h, x = m$x, df = df, big = big))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]], env), error = identity)
    expect_s3_class(err, "tarvik_error_input")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(predict))
  }
})

test_that("missing features are integrated out, one pred_gau() call per pattern", {
  m <- predict_fixture()
  g <- m$g
  x <- m$x
  x[2, "g"] <- NA
  x[3, "f"] <- NA
  x[5, c("f", "h")] <- NA
  x[6, "g"] <- NaN
  x[7, ] <- NA
  got <- predict(g, x)
  complete <- c(1, 4, 8)
  expect_identical(got[complete, ],
                   pred_gau(x[complete, ], g$mu, g$sigma, g$log_prior))
  # Cases 2 and 6 miss g: the model on f and h.  Case 3 misses as many
  # features, but another one: the model on g and h.
  expect_identical(got[c(2, 6), ],
                   pred_gau(x[c(2, 6), c("f", "h")], g$mu[c("f", "h"), , ],
                            g$sigma[c("f", "h"), ], g$log_prior))
  expect_identical(got[3, , drop = FALSE],
                   pred_gau(x[3, c("g", "h"), drop = FALSE], g$mu[c("g", "h"), , ],
                            g$sigma[c("g", "h"), ], g$log_prior))
  expect_identical(got[5, , drop = FALSE],
                   pred_gau(x[5, "g", drop = FALSE], g$mu["g", , , drop = FALSE],
                            g$sigma["g", , drop = FALSE], g$log_prior))
  # Nothing observed: the prior.
  expect_equal(got[7, ], exp(g$log_prior))
  # Leaving a feature out is integrating it: the reference with the term
  # dropped agrees.
  expect_equal(unname(got[2, ]),
               reference_pred_gau(x[2, c(1, 3), drop = FALSE], g$mu[c(1, 3), , ],
                                  g$sigma[c(1, 3), ], g$log_prior)[1, ])

  na_rows <- predict(g, x, missing_values = "na")
  expect_true(all(is.na(na_rows[c(2, 3, 5, 6, 7), ])))
  expect_identical(na_rows[complete, ], got[complete, ])
  # A column of NA alone (logical in R) is a missing feature.
  df <- as.data.frame(m$x[1:2, ])
  df$g <- NA
  expect_identical(predict(g, df), predict(g, replace(m$x[1:2, ], 3:4, NA)))
  labels <- predict(g, x, type = "class", missing_values = "na")
  expect_identical(which(is.na(labels)), c(2L, 3L, 5L, 6L, 7L))
})

test_that("per-draw probabilities are pred_gau() of each draw, with intervals", {
  m <- predict_fixture()
  g <- m$g
  x <- m$x
  x[3, "h"] <- NA
  draws <- predict(g, x, type = "draws")
  expect_identical(dim(draws), c(30L, 8L, 3L))
  expect_identical(dimnames(draws), list(NULL, rownames(x), c("a", "b", "c")))
  for (s in c(1, 17)) {
    one <- gau_draws(g$mu[, , s, drop = FALSE], g$sigma[, s, drop = FALSE],
                     prior = exp(g$log_prior))
    expect_identical(draws[s, , ], predict(one, x))
  }
  few <- predict(g, x, type = "draws", ndraws = 4)
  expect_identical(few, draws[c(1, 11, 20, 30), , ])

  iv <- predict(g, x, type = "interval", level = 0.8)
  expect_identical(dim(iv), c(8L, 3L, 2L))
  expect_identical(dimnames(iv)[[3]], c("10%", "90%"))
  expect_equal(unname(iv[3, "b", ]), quantile(draws[, 3, "b"], c(0.1, 0.9), names = FALSE))
  expect_true(all(iv[, , 1] <= iv[, , 2]))
  # Intervals are reduced a chunk of cases at a time: chunks of 3 cases (the
  # last one short) give the same intervals.
  ns <- asNamespace("tarvik")
  chunk <- ns$interval_chunk_cases
  unlockBinding("interval_chunk_cases", ns)
  on.exit({
    assign("interval_chunk_cases", chunk, envir = ns)
    lockBinding("interval_chunk_cases", ns)
  })
  assign("interval_chunk_cases", function(n_draws, n_classes) 3, envir = ns)
  expect_identical(predict(g, x, type = "interval", level = 0.8), iv)
  assign("interval_chunk_cases", chunk, envir = ns)
  # No cases: empty results of the same shapes.
  expect_identical(dim(predict(g, x[0, ], type = "draws")), c(30L, 0L, 3L))
  expect_identical(dim(predict(g, x[0, ], type = "interval")), c(0L, 3L, 2L))
})

test_that("the predictive probability is not the mean of per-draw probabilities", {
  # Draw 1 puts class a at the case with a small sd, draw 2 puts class b
  # there with a large one.  Averaging the densities lets draw 1's sharp
  # density dominate; averaging the per-draw probabilities weighs the draws
  # equally.
  mu <- array(c(0, 3, 3, 0), c(1, 2, 2), dimnames = list("f", c("a", "b"), NULL))
  sigma <- matrix(c(0.5, 3), 1, dimnames = list("f", NULL))
  g <- gau_draws(mu, sigma, layout = "draws_last")
  x <- matrix(0, dimnames = list(NULL, "f"))
  dens <- rbind(dnorm(0, c(0, 3), 0.5), dnorm(0, c(3, 0), 3))
  predictive <- colMeans(dens) / sum(colMeans(dens))
  per_draw <- colMeans(dens / rowSums(dens))
  expect_equal(predict(g, x)[1, ], c(a = predictive[1], b = predictive[2]))
  expect_equal(colMeans(predict(g, x, type = "draws")[, 1, ]),
               c(a = per_draw[1], b = per_draw[2]))
  expect_gt(predictive[1] - per_draw[1], 0.15)
})

# Per-draw class priors and draw weights on the log scale, from the
# definition: p(c | x) proportional to sum_s w_s pi(c, s) prod_j N(x_j), the
# missing features of a case left out.
reference_weighted <- function(x, mu, sigma, theta, w) {
  t(apply(x, 1, function(xi) {
    obs <- !is.na(xi)
    score <- vapply(seq_len(dim(mu)[2]), function(c) {
      l <- log(w) + log(theta[c, ]) + vapply(seq_len(dim(mu)[3]), function(s) {
        sum(dnorm(xi[obs], mu[obs, c, s], sigma[obs, s], log = TRUE))
      }, numeric(1))
      top <- max(l)
      if (top == -Inf) -Inf else top + log(sum(exp(l - top)))
    }, numeric(1))
    top <- max(score)
    exp(score - top - log(sum(exp(score - top))))
  }))
}

weighted_fixture <- function() {
  set.seed(11)
  mu <- array(rnorm(2 * 3 * 5, rep(c(0, 2, 4), each = 2)), c(2, 3, 5))
  sigma <- matrix(exp(rnorm(10, sd = 0.2)), 2, 5)
  theta <- matrix(runif(15), 3, 5)
  theta[2, c(1, 4)] <- 0  # class b impossible in draws 1 and 4
  theta <- t(t(theta) / colSums(theta))
  x <- matrix(c(0.3, 2.2, 1.1, 3.9, NA, 1.8, -0.4, 4.1), 4)
  list(mu = mu, sigma = sigma, theta = theta, x = x,
       w = c(0.5, 0, 2, 1, 0.25))
}

test_that("per-draw priors and weights give the exact predictive in one call", {
  f <- weighted_fixture()
  make <- function(prior = f$theta, weights = f$w) {
    gau_draws(f$mu, f$sigma, prior = prior, weights = weights,
              layout = "draws_last", classes = c("a", "b", "c"))
  }
  g <- make()
  cases <- list(
    list(theta = f$theta, w = f$w),
    # One draw of weight 1, the rest 0: that draw alone.
    list(theta = f$theta, w = c(0, 0, 1, 0, 0)),
    # A class of prior 0 in every draw of positive weight gets exactly 0.
    list(theta = replace(f$theta, cbind(2, c(2, 3, 5)), 0) /
           rep(1 - f$theta[2, ] * (seq_len(5) %in% c(2, 3, 5)), each = 3),
         w = c(0, 1, 3, 0, 2)),
    list(theta = matrix(c(0.2, 0.3, 0.5), 3, 5), w = f$w),
    list(theta = f$theta, w = rep(1, 5))
  )
  for (case in cases) {
    got <- predict(make(case$theta, case$w), f$x)
    expect_equal(unname(got), reference_weighted(f$x, f$mu, f$sigma, case$theta, case$w),
                 tolerance = 1e-13)
    expect_equal(rowSums(got), rep(1, 4), tolerance = 1e-14)
  }
  zero_b <- predict(make(cases[[3]]$theta, cases[[3]]$w), f$x)
  expect_identical(unname(zero_b[, "b"]), rep(0, 4))
  alone <- gau_draws(f$mu[, , 3, drop = FALSE], f$sigma[, 3, drop = FALSE],
                     prior = f$theta[, 3], layout = "draws_last",
                     classes = c("a", "b", "c"))
  expect_equal(predict(make(weights = c(0, 0, 1, 0, 0)), f$x), predict(alone, f$x),
               tolerance = 1e-14)
  # The prior of one call, per draw, drawn by classes in either orientation.
  expect_identical(predict(make(prior = NULL), f$x, prior = t(f$theta)),
                   predict(g, f$x))

  # Per-draw types: each draw with its own prior; weights travel with the
  # draws and weigh the interval ends.
  draws <- predict(g, f$x, type = "draws")
  for (s in c(1, 3)) {
    one <- gau_draws(f$mu[, , s, drop = FALSE], f$sigma[, s, drop = FALSE],
                     prior = f$theta[, s], layout = "draws_last",
                     classes = c("a", "b", "c"))
    expect_identical(draws[s, , ], predict(one, f$x))
  }
  expect_identical(attr(draws, "weights"), f$w)
  expect_identical(attr(predict(g, f$x, type = "draws", ndraws = 3), "weights"),
                   f$w[c(1, 3, 5)])
  iv <- predict(g, f$x, type = "interval", level = 0.5)
  # The inverse of the weighted distribution function, written out: the
  # draw of weight 0 is never an end.
  weighted_quantile <- function(v, w, p) {
    o <- order(v)
    v[o][which(cumsum(w[o]) >= p * sum(w))[1]]
  }
  for (i in 1:4) for (k in c("a", "b")) {
    expect_identical(iv[i, k, ], c(`25%` = weighted_quantile(draws[, i, k], f$w, 0.25),
                                   `75%` = weighted_quantile(draws[, i, k], f$w, 0.75)))
  }
  expect_error(predict(make(weights = c(0, 0, 1, 0, 0)), f$x, type = "interval",
                       ndraws = 2),
               "the 2 draws kept by `ndraws` all have weight 0", class = "tarvik_error_input")
})

test_that("the folded prior and weight term is the log weight to a few ulps", {
  # The native routine evaluates the folded feature as R's dnorm() does:
  # x = 0, sigma = 1, mean sqrt(-2 L).  The log density plus log(sqrt(2 pi))
  # must give back L.
  L <- -c(0, 1e-300, 2^-40, 1e-8, 0.5, 1, 3.7, 700, 745.2, 1e5, 1e10, 1e300)
  folded <- dnorm(0, sqrt(-2 * L), 1, log = TRUE) + log(sqrt(2 * pi))
  expect_true(all(abs(folded - L) <= 4 * .Machine$double.eps * pmax(abs(L), 1)))
  expect_identical(dnorm(0, sqrt(-2 * -Inf), 1, log = TRUE), -Inf)
})

test_that("cases far from every class warn, and type = \"density\" gives the density", {
  # One class, two features: the far-case statistic is a chi-square with as
  # many degrees of freedom as observed features, from the moments of the
  # draws (mean of the means; mean of sigma^2 plus the spread of the means).
  set.seed(3)
  mu <- array(rnorm(2 * 1 * 40, c(0, 10), 0.3), c(2, 1, 40))
  sigma <- matrix(exp(rnorm(80, sd = 0.1)), 2, 40)
  g <- gau_draws(mu, sigma, layout = "draws_last", features = c("f", "g"))
  x <- rbind(near = c(0.5, 9), far = c(9, 10), missing = c(NA, 16))
  colnames(x) <- c("f", "g")
  centre <- apply(mu[, 1, ], 1, mean)
  spread <- rowMeans(sigma^2) + apply(mu[, 1, ], 1, function(m) mean((m - mean(m))^2))
  r2 <- colSums((t(x) - centre)^2 / spread, na.rm = TRUE)
  want_far <- pchisq(r2, df = c(2, 2, 1), lower.tail = FALSE)
  dens <- predict(g, x, type = "density")
  expect_identical(names(dens), c("log_density", "p_far", "far"))
  expect_identical(rownames(dens), rownames(x))
  expect_equal(dens$p_far, unname(want_far), tolerance = 1e-12)
  expect_identical(dens$far, unname(want_far < 1e-6))
  expect_identical(dens$far, c(FALSE, TRUE, TRUE))
  # The log of the mean over draws of the density; a missing feature
  # integrated out.
  want_dens <- vapply(1:3, function(i) {
    obs <- !is.na(x[i, ])
    log(mean(vapply(1:40, function(s) {
      prod(dnorm(x[i, obs], mu[obs, 1, s], sigma[obs, s]))
    }, numeric(1))))
  }, numeric(1))
  expect_equal(dens$log_density, want_dens, tolerance = 1e-12)
  expect_identical(predict(g, x, type = "density", missing_values = "na")$log_density,
                   c(dens$log_density[1:2], NA))

  w <- tryCatch(predict(g, x), warning = identity)
  expect_s3_class(w, "tarvik_warning_far")
  expect_s3_class(w, "tarvik_warning")
  expect_identical(conditionCall(w)[[1]], quote(predict))
  expect_identical(conditionMessage(w), paste0(
    "2 cases of `newdata` lie far from every class (rows 2 \"far\", 3 \"missing\"); ",
    "their class probabilities say little, and their ratios are accurate ",
    "only to about |score| x 2^-52: see `type = \"density\"`"))
  expect_warning(predict(g, x[2, , drop = FALSE], type = "class"),
                 "1 case of `newdata` lies far from every class (row 1 \"far\"); its",
                 fixed = TRUE, class = "tarvik_warning_far")
  expect_warning(predict(g, x, type = "interval"), class = "tarvik_warning_far")
  expect_no_warning(predict(g, x[1, , drop = FALSE]))
  expect_no_warning(predict(g, x, far = 0))
  expect_no_warning(predict(g, x[2:3, ], missing_values = "na", far = 1e-30))

  # A class of prior 0 holds no case: one centred on the far case leaves
  # every case's p_far as it was, and the far case flagged.
  mu2 <- array(c(rbind(mu[, 1, ], mu[, 1, ] - c(0, 10) + c(9, 10))), c(2, 2, 40))
  g0 <- gau_draws(mu2, sigma, prior = c(1, 0), layout = "draws_last",
                  features = c("f", "g"))
  expect_identical(predict(g0, x, type = "density")$p_far, dens$p_far)
  expect_warning(predict(g0, x), "rows 2 \"far\", 3", fixed = TRUE,
                 class = "tarvik_warning_far")
})

test_that("the density of several classes weighs the classes and draws", {
  f <- weighted_fixture()
  g <- gau_draws(f$mu, f$sigma, prior = f$theta, weights = f$w,
                 layout = "draws_last")
  want <- vapply(1:4, function(i) {
    obs <- !is.na(f$x[i, ])
    mix <- vapply(1:5, function(s) {
      sum(f$theta[, s] * vapply(1:3, function(c) {
        prod(dnorm(f$x[i, obs], f$mu[obs, c, s], f$sigma[obs, s]))
      }, numeric(1)))
    }, numeric(1))
    log(sum(f$w * mix) / sum(f$w))
  }, numeric(1))
  expect_equal(predict(g, f$x, type = "density")$log_density, want,
               tolerance = 1e-12)
})

test_that("the size checks count what the call makes: the kept draws, every class", {
  # The largest vector a native call takes, made small, so the checks show
  # on small objects.
  local_tarvik_mock(max_c_length = 50)
  d <- sampler_draws(n_draws = 30, n_features = 2, n_classes = 3)
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first")
  x <- matrix(c(1, 4, 2, 5), 2)
  # 2 cases x 3 classes x 30 draws = 180, over the limit; 8 draws make 48.
  expect_error(predict(g, x, type = "draws"),
               "would have 180 elements (30 x 2 x 3)", fixed = TRUE,
               class = "tarvik_error_input")
  expect_identical(dim(predict(g, x, type = "draws", ndraws = 8)), c(8L, 2L, 3L))
  expect_error(predict(g, x, type = "draws", ndraws = 9),
               "would have 54 elements (9 x 2 x 3)", fixed = TRUE,
               class = "tarvik_error_input")
  # A fit's draws: 2 features x 3 classes x 9 draws = 54 means, over it,
  # though features x draws and classes x draws are not.
  train <- data.frame(u = c(1, 2, 5, 6, 9, 10), v = c(1, 3, 2, 4, 3, 5),
                      y = factor(rep(c("a", "b", "c"), each = 2)))
  expect_error(gau_fit(y ~ ., train, draws = 9, decorrelate = FALSE),
               "`draws` is too large: 9 draws of 6 means", fixed = TRUE,
               class = "tarvik_error_input")
  expect_s3_class(gau_fit(y ~ ., train, draws = 8, decorrelate = FALSE), "gau_fit")
})

test_that("a case is far by default only below a tail probability of 1e-6", {
  # Two classes at 0 with sd 1 in one draw: p_far is the normal's two tails,
  # about 1e-4 at 3.9 and 4e-8 at 5.5.
  g <- gau_draws(array(0, c(1, 2, 1)), matrix(1, 1, 1), layout = "draws_last")
  x <- matrix(c(3.9, 5.5))
  expect_equal(predict(g, x, type = "density")$p_far, 2 * pnorm(-c(3.9, 5.5)),
               tolerance = 1e-12)
  expect_warning(predict(g, x), "1 case of `newdata` lies far from every class (row 2);",
                 fixed = TRUE, class = "tarvik_warning_far")
  expect_warning(predict(g, x, far = 1e-3), "2 cases", class = "tarvik_warning_far")
})
