# The covariance factor the spread's cross-validation chooses (`calibrate`).

# The pooled calibration slope: the b for which probabilities proportional
# to p^b score the labels best (1 calibrated, below 1 too confident).
calibration_slope <- function(p, y) {
  lp <- log(pmax(p, 1e-300))
  truth <- cbind(seq_along(y), as.integer(y))
  stats::optimize(function(b) {
    z <- b * lp
    top <- apply(z, 1L, max)
    sum(top + log(rowSums(exp(z - top))) - z[truth])
  }, c(0.05, 5))$minimum
}

# Three classes whose features are multivariate t with 2.5 degrees of
# freedom: tails much heavier than the model's.  The outliers inflate the
# within-class covariance, so that the bulk of the cases, near the class
# centres, gets probabilities too timid.
heavy_tailed <- function(n, seed) {
  set.seed(seed)
  y <- factor(rep(c("a", "b", "c"), length.out = n))
  z <- matrix(rnorm(3 * n), n) / sqrt(rchisq(n, 2.5) / 2.5)
  x <- z %*% chol(matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3)) +
    cbind(1.5 * as.integer(y), 0, -as.integer(y))
  colnames(x) <- c("u", "v", "w")
  list(x = x, y = y)
}

# Stratified 2/3 : 1/3 splits of forensic glass (MASS fgl: 6 types, 9 to
# 76 fragments a type), on which the uncalibrated fit is too confident
# (pooled held-out slope about 0.56 over 20 splits).
glass_splits <- function(k) {
  set.seed(8)
  replicate(k, unlist(lapply(split(seq_len(nrow(MASS::fgl)), MASS::fgl$type),
                             function(i) i[sample.int(length(i),
                                                      round(2 * length(i) / 3))])),
            simplify = FALSE)
}

test_that("too confident a model gets a covariance factor above 1 and calibrated probabilities", {
  skip_if_not_installed("MASS")
  held <- lapply(glass_splits(6), function(rows) {
    train <- MASS::fgl[rows, ]
    test <- MASS::fgl[-rows, ]
    fit <- gau_fit(type ~ ., train, draws = 10)
    off <- gau_fit(type ~ ., train, draws = 10, calibrate = FALSE)
    expect_identical(fit$calibration$by, "cv")
    expect_identical(off$calibration, list(factor = 1, by = "off"))
    list(t = fit$calibration$factor, y = test$type,
         p = suppressWarnings(predict(fit, test)),
         p_off = suppressWarnings(predict(off, test)), fit = fit, off = off)
  })
  t <- vapply(held, `[[`, numeric(1), "t")
  expect_true(all(t > 1))
  expect_gt(mean(t), 2)
  y <- unlist(lapply(held, function(h) as.integer(h$y)))
  p <- do.call(rbind, lapply(held, `[[`, "p"))
  p_off <- do.call(rbind, lapply(held, `[[`, "p_off"))
  slope <- calibration_slope(p, y)
  slope_off <- calibration_slope(p_off, y)
  # (430 held-out cases: the slope to about a tenth)
  expect_lt(slope_off, 0.7)
  expect_lt(abs(slope - 1), abs(slope_off - 1) - 0.2)
  loss <- function(p) -mean(log(p[cbind(seq_along(y), y)]))
  expect_lt(loss(p), loss(p_off))
  expect_match(capture.output(print(held[[1]]$fit)),
               paste0("^within-class covariance scaled by .* ",
                      "\\(calibration chosen by cross-validation\\)$"),
               all = FALSE)
  expect_false(any(grepl("covariance scaled",
                         capture.output(print(held[[1]]$off)))))
})

test_that("a timid model is not sharpened by the cross-validation", {
  # Multivariate-t classes: the uncalibrated fit is too timid here, and
  # sharpening is what the folds' log score cannot judge safely.
  d <- heavy_tailed(300, 1)
  fit <- gau_fit(d$x, d$y, draws = 10)
  expect_identical(fit$calibration$by, "cv")
  expect_gte(fit$calibration$factor, 1)
  expect_lt(fit$calibration$factor, 1.01)
  # A factor below 1 can be given.
  given <- gau_fit(d$x, d$y, draws = 10, calibrate = 0.7)
  expect_identical(given$calibration, list(factor = 0.7, by = "given"))
})

test_that("a fit given the factor it chose is the same fit", {
  skip_if_not_installed("MASS")
  train <- MASS::fgl[glass_splits(1)[[1]], ]
  set.seed(4)
  fit <- gau_fit(type ~ ., train, draws = 200)
  expect_gt(fit$calibration$factor, 1.5)
  set.seed(4)
  given <- gau_fit(type ~ ., train, draws = 200,
                   calibrate = fit$calibration$factor)
  expect_identical(given$calibration$by, "given")
  expect_identical(given$spread$weights, fit$spread$weights)
  near <- train[1:60, ]
  expect_identical(predict(given, near), predict(fit, near))
  expect_identical(predict(given, near[1:5, ], method = "draws"),
                   predict(fit, near[1:5, ], method = "draws"))
  expect_identical(coef(given), coef(fit))
  expect_match(capture.output(print(given)),
               "^within-class covariance scaled by .* \\(given\\)$", all = FALSE)
  # calibrate = FALSE and a factor of 1 are the uncalibrated fit (a given
  # factor leaves the label noise to the folds, FALSE leaves it out).
  set.seed(4)
  off <- gau_fit(type ~ ., train, draws = 200, calibrate = FALSE)
  set.seed(4)
  one <- gau_fit(type ~ ., train, draws = 200, calibrate = 1, noise = FALSE)
  expect_identical(predict(one, near), predict(off, near))
  expect_identical(one$spread$weights, off$spread$weights)
  # The evidence is the conjugate model's, whatever the factor.
  expect_identical(logLik(fit), logLik(off))
})

test_that("the factor scales the within-class covariance in every verb", {
  d <- heavy_tailed(120, 5)
  t <- 2.5
  for (case in list(list(spread = "shared", decorrelate = TRUE),
                    list(spread = 0.5, decorrelate = TRUE),
                    list(spread = "auto", decorrelate = TRUE),
                    list(spread = "shared", decorrelate = FALSE))) {
    set.seed(6)
    base <- gau_fit(d$x, d$y, draws = 4000, decorrelate = case$decorrelate,
                    spread = case$spread, calibrate = FALSE)
    set.seed(6)
    fit <- gau_fit(d$x, d$y, draws = 4000, decorrelate = case$decorrelate,
                   spread = case$spread, calibrate = t)
    if (identical(case$spread, "auto")) {
      # (the stacking weights are chosen again given the factor)
      expect_false(is.null(fit$niw$parts))
    }
    # The stored draws: sigma^2 from the scaled posterior, the same means.
    expect_equal(fit$posterior$b, base$posterior$b * t, tolerance = 1e-14)
    expect_equal(fit$std$m, base$std$m)
    if (!case$decorrelate) {
      expect_equal(fit$sigma, base$sigma * sqrt(t), tolerance = 1e-14)
      # Student-t per feature with its squared scale times t.
      post <- base$std
      z <- t(tarvik:::model_units(base, d$x[1:6, ]))
      lf <- vapply(1:3, function(c) {
        s <- sqrt(t * post$b / post$a * (1 + 1 / post$k[, c]))
        colSums(dt((z - post$m[, c]) / s, 2 * post$a, log = TRUE) - log(s))
      }, numeric(6))
      pr <- exp(lf + rep(base$log_prior, each = 6))
      expect_equal(unname(predict(fit, d$x[1:6, ])), pr / rowSums(pr),
                   tolerance = 1e-12)
      next
    }
    parts <- tarvik:::niw_parts(fit$niw)
    base_parts <- tarvik:::niw_parts(base$niw)
    if (!identical(case$spread, "auto")) {
      for (k in seq_along(parts)) {
        for (c in 1:3) {
          expect_equal(tarvik:::niw_class(parts[[k]]$niw, c)$psi,
                       t * tarvik:::niw_class(base_parts[[k]]$niw, c)$psi,
                       tolerance = 1e-14)
        }
      }
      # The exact predictive: the multivariate t with the distances / t.
      z <- unclass(tarvik:::model_units(base, d$x[1:6, ]))
      terms <- tarvik:::niw_log_terms(base$niw, z)
      lf <- rep(terms$const, each = 6) -
        rep(terms$e, each = 6) * log1p(terms$q / t)
      pr <- exp(lf + rep(base$log_prior, each = 6))
      expect_equal(unname(predict(fit, d$x[1:6, ])), pr / rowSums(pr),
                   tolerance = 1e-12)
    }
    # The draws of the scaled posterior converge to the scaled exact
    # predictive (4000 draws: a few hundredths at most).
    new <- d$x[c(1, 40, 80), ]
    expect_equal(predict(fit, new, method = "draws"), predict(fit, new),
                 tolerance = 0.03)
  }
})

test_that("a class missing from a fold's training no longer stops the spread's cross-validation", {
  # Class "c" has two cases: a fold holding one out has one left, and with
  # one case in all, the fold that holds it out has none.
  set.seed(7)
  n <- c(a = 60, b = 60, c = 1)
  y <- factor(rep(names(n), n))
  x <- matrix(rnorm(3 * sum(n)), ncol = 3) +
    cbind(c(a = 0, b = 2, c = 4)[as.character(y)], 0, 0)
  cv <- tarvik:::spread_cases(x, as.integer(y))
  cvr <- tarvik:::spread_cv(cv, levels(y), gau_prior(), NULL,
                            tarvik:::spread_grid)
  expect_false(is.null(cvr))
  # The case of "c" has no class in its fold's training: left out.
  expect_equal(nrow(cvr$loss), sum(n) - 1)
  expect_identical(cvr$y, as.integer(y)[-sum(n)])
  expect_true(all(is.finite(cvr$loss)))
  fit <- expect_silent(gau_fit(x, y, draws = 10))
  expect_false(is.null(fit$spread$cv))
  expect_identical(fit$calibration$by, "cv")
  # Two cases of "c": every fold keeps its held-out cases.
  x2 <- rbind(x, x[sum(n), ] + 0.1)
  y2 <- factor(c(as.character(y), "c"))
  cv2 <- tarvik:::spread_cases(x2, as.integer(y2))
  cvr2 <- tarvik:::spread_cv(cv2, levels(y2), gau_prior(), NULL,
                             tarvik:::spread_grid)
  expect_equal(nrow(cvr2$loss), length(y2))
})

test_that("bad `calibrate` values stop, naming the argument", {
  for (bad in list(-1, 0, Inf, NA, c(1, 2), "yes", NULL, list(1))) {
    expect_error(gau_fit(Species ~ ., iris, draws = 10, calibrate = bad),
                 "`calibrate` must be TRUE, FALSE or one positive number",
                 class = "tarvik_error_input")
  }
})

test_that("the parsnip engine passes `calibrate` on", {
  skip_if_not_installed("parsnip")
  f <- parsnip::fit(
    parsnip::set_engine(parsnip::discrim_linear(), "tarvik", draws = 20,
                        spread = "auto", calibrate = 3),
    Species ~ ., data = iris
  )
  expect_identical(f$fit$calibration, list(factor = 3, by = "given"))
  own <- gau_fit(Species ~ ., iris, draws = 20, spread = "auto",
                 calibrate = 3)
  expect_equal(as.matrix(predict(f, iris[c(1, 51, 101), ], type = "prob")),
               unname(predict(own, iris[c(1, 51, 101), ])),
               ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("the chosen factor maximises the stack's cross-validated log score", {
  skip_if_not_installed("MASS")
  g <- MASS::fgl
  cv <- tarvik:::spread_cases(as.matrix(g[1:9]), as.integer(g$type))
  cvr <- tarvik:::spread_cv(cv, levels(g$type), gau_prior(), NULL,
                            tarvik:::spread_grid)
  # At t = 1 the stored terms give the held-out losses themselves.
  expect_identical(tarvik:::cv_loss(cvr, 1), cvr$loss)
  for (w in list(c(1, rep(0, 9)), c(0.3, 0, 0.5, rep(0, 6), 0.2))) {
    score <- function(t) {
      l <- rep(log(w[w > 0]), each = length(cvr$y)) -
        tarvik:::cv_loss(cvr, t, which(w > 0))
      sum(log(rowSums(exp(l))))
    }
    t <- tarvik:::choose_calibration(cvr, w)
    ref <- stats::optimize(score, c(1, 20), maximum = TRUE, tol = 1e-10)
    expect_gt(t, 1.2)
    expect_equal(t, ref$maximum, tolerance = 1e-6)
    expect_gte(score(t), ref$objective - 1e-9)
  }
})

# Two classes seven sds apart in the first of three correlated features,
# each label flipped with probability `flip`: that share of the cases lie
# deep inside the other class.
flipped_labels <- function(n, flip, seed) {
  set.seed(seed)
  g <- rep(1:2, length.out = n)
  x <- matrix(rnorm(3 * n), n) %*% chol(matrix(c(1, 0.4, 0, 0.4, 1, 0.3, 0, 0.3, 1), 3))
  x[, 1] <- x[, 1] + 7 * g
  colnames(x) <- c("u", "v", "w")
  g <- ifelse(runif(n) < flip, 3L - g, g)
  list(x = x, y = factor(c("a", "b")[g]))
}

test_that("the folds choose label noise where labels are flipped, and it mends the held-out loss", {
  d <- flipped_labels(400, 0.1, 1)
  held <- flipped_labels(2000, 0.1, 2)
  set.seed(4)
  fit <- gau_fit(d$x, d$y, draws = 200)
  set.seed(4)
  off <- gau_fit(d$x, d$y, draws = 200, noise = FALSE)
  e <- fit$niw$noise
  expect_identical(fit$spread$noise, e)
  expect_null(off$niw$noise)
  # A label flipped with probability 0.1 is one drawn from the prior
  # (1/2, 1/2) with probability 0.2.  The covariance factor, chosen first,
  # takes most of the flips (1.8: the t's tails reach the other class), and
  # the folds give the noise the rest (0.02 to 0.06 on four such training
  # sets); on the same classes with clean labels, none.
  expect_gt(fit$calibration$factor, 1.4)
  expect_gt(e, 0.01)
  expect_lt(e, 0.3)
  clean <- flipped_labels(400, 0, 1)
  expect_lt(gau_fit(clean$x, clean$y, draws = 5)$spread$noise, 0.005)
  y <- as.integer(held$y)
  li <- function(p) -log(p[cbind(seq_along(y), y)])
  p <- predict(fit, held$x)
  gain <- li(p) - li(predict(off, held$x))
  # (2000 held-out cases: the gain 0.004 against a standard error of 0.001)
  expect_lt(mean(gain), -2 * stats::sd(gain) / sqrt(length(gain)))
  expect_lt(abs(calibration_slope(p, held$y) - 1), 0.15)
  expect_match(capture.output(print(fit)),
               "^label noise .* chosen by cross-validation\\)$", all = FALSE)
  expect_false(any(grepl("label noise", capture.output(print(off)))))
  # `calibrate = FALSE` leaves the noise out unless it is asked for, so
  # that it still gives the fit without either calibration.
  set.seed(4)
  raw <- gau_fit(d$x, d$y, draws = 200, calibrate = FALSE)
  set.seed(4)
  expect_identical(predict(raw, held$x),
                   predict(gau_fit(d$x, d$y, draws = 200, calibrate = FALSE,
                                   noise = FALSE), held$x))
  expect_null(raw$niw$noise)
  expect_gt(gau_fit(d$x, d$y, draws = 5, calibrate = FALSE,
                    noise = TRUE)$niw$noise, 0.01)
})

test_that("the label noise mixes every class probability of the fit with its prior", {
  d <- flipped_labels(200, 0.1, 3)
  new <- flipped_labels(7, 0.1, 4)
  for (case in list(list(noise = TRUE, spread = "auto"),
                    list(noise = 0.3, spread = "shared"))) {
    set.seed(5)
    fit <- gau_fit(d$x, d$y, draws = 300, noise = case$noise,
                   spread = case$spread)
    set.seed(5)
    off <- gau_fit(d$x, d$y, draws = 300, noise = FALSE, spread = case$spread)
    e <- fit$niw$noise
    expect_gt(e, 0)
    if (is.numeric(case$noise)) expect_identical(e, case$noise)
    mix <- function(p, pi = exp(fit$log_prior)) {
      (1 - e) * p + e * rep(pi, each = NROW(p))
    }
    expect_equal(predict(fit, new$x), mix(predict(off, new$x)), tolerance = 1e-13)
    expect_equal(predict(fit, new$x, method = "draws"),
                 mix(predict(off, new$x, method = "draws")), tolerance = 1e-13)
    prior <- c(a = 0.9, b = 0.1)
    expect_equal(predict(fit, new$x, prior = prior),
                 mix(predict(off, new$x, prior = prior), prior), tolerance = 1e-13)
    expect_identical(predict(fit, new$x, type = "class"),
                     factor(c("a", "b")[max.col(predict(fit, new$x))],
                            levels = c("a", "b")))
    per <- predict(fit, new$x, type = "draws")
    per_off <- predict(off, new$x, type = "draws")
    expect_equal(per, (1 - e) * per_off +
                   e * rep(exp(fit$log_prior), each = prod(dim(per)[1:2])),
                 tolerance = 1e-13)
    iv <- predict(fit, new$x, type = "interval")
    expect_equal(iv, (1 - e) * predict(off, new$x, type = "interval") +
                   e * rep(rep(exp(fit$log_prior), each = 7), 2), tolerance = 1e-13)
    # log_lik() is the log of the true class's per-draw probability.
    skip_if_not_installed("rstantools")
    ll <- rstantools::log_lik(fit, new$x, new$y)
    y <- as.integer(new$y)
    expect_equal(unname(exp(ll)), vapply(seq_along(y), function(i) per[, i, y[i]],
                                 numeric(300)), tolerance = 1e-12)
    # The features' density, its far flag and the evidence do not change.
    expect_identical(predict(fit, new$x, type = "density"),
                     predict(off, new$x, type = "density"))
    expect_identical(logLik(fit), logLik(off))
    # The exported draws carry the share and predict what the fit's draws do.
    skip_if_not_installed("posterior")
    back <- as_gau_draws(posterior::as_draws_df(fit))
    expect_equal(predict(back, new$x), predict(fit, new$x, method = "draws"),
                 tolerance = 1e-10)
    expect_equal(rstantools::log_lik(back, new$x, new$y), ll, tolerance = 1e-9)
    # The noise mixes in one class prior: one that varies by draw, in the
    # table or given to predict(), is refused, not mixed in as its mean.
    tab <- posterior::as_draws_df(fit)
    n <- posterior::ndraws(tab)
    per_draw <- cbind(a = seq(0.2, 0.8, length.out = n))
    per_draw <- cbind(per_draw, b = 1 - per_draw[, "a"])
    expect_error(predict(back, new$x, prior = per_draw), "`prior` must be the same",
                 class = "tarvik_error_input")
    tab$`pi[a]` <- per_draw[, "a"]
    tab$`pi[b]` <- per_draw[, "b"]
    expect_error(as_gau_draws(tab), "`pi\\[c\\]` must be the same",
                 class = "tarvik_error_input")
  }
})

test_that("bad `noise` values stop, naming the argument", {
  d <- flipped_labels(60, 0.1, 6)
  for (bad in list(-0.1, 1, NA, c(0.1, 0.2), "0.1", Inf)) {
    expect_error(gau_spread(noise = bad), "`noise`", class = "tarvik_error_input")
    expect_error(gau_fit(d$x, d$y, noise = bad), "`noise`",
                 class = "tarvik_error_input")
  }
  expect_error(gau_fit(d$x, d$y, decorrelate = FALSE, noise = 0.1),
               "`noise` above 0 needs `decorrelate = TRUE`",
               class = "tarvik_error_input")
  # None is none, with or without the decorrelating map.
  expect_null(gau_fit(d$x, d$y, decorrelate = FALSE, noise = 0, draws = 5)$niw)
  expect_null(gau_fit(d$x, d$y, noise = 0, draws = 5)$niw$noise)
})
