# predict() of a fit: the draws against the exact predictive, the
# predictive's missing values and density, the far-case tail, and its arguments.

test_that("the draw-based probabilities converge to the exact ones", {
  set.seed(11)
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(FALSE, TRUE), ]
  # The Monte Carlo standard error of each draw-based probability, a ratio
  # of two means over the draws, from the draws' log weights
  # log_w[s, c] = log prior_c + log f_cs(x) themselves (delta method):
  # se = sd_s(w[s, c] - p[c] sum_c w[s, c]) / (sqrt(S) mean_s sum_c w).
  mc_se <- function(log_w) {
    w <- exp(log_w - max(log_w))
    total <- rowSums(w)
    apply(w, 2, function(wc) {
      sd(wc - mean(wc) / mean(total) * total) /
        (sqrt(nrow(w)) * mean(total))
    })
  }
  # 75 cases x 3 classes: 5 standard errors are exceeded with probability
  # about 1e-4 at all; the floor covers probabilities indistinguishable
  # from 0 or 1, where both are exact to rounding.
  within_mc <- function(drawn, exact, se, label) {
    expect_true(all(abs(drawn - exact) <= 5 * se + 1e-12), label = label)
    expect_gt(max(abs(drawn - exact)), 0)
  }
  for (decorrelate in c(FALSE, TRUE)) {
    fit <- gau_fit(Species ~ ., train, draws = 20000, decorrelate = decorrelate)
    # Without its full-covariance posterior a decorrelated fit is the model
    # given its rotation, whose draws are the plug-in ones in `mu` and
    # `sigma` and whose exact predictive is the product of Student-t's.
    if (decorrelate) fit$niw <- NULL
    exact <- predict(fit, test)
    drawn <- predict(fit, test, method = "draws")
    x <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
    if (!decorrelate) x <- as.matrix(test[fit$features])
    S <- dim(fit$mu)[3]
    se <- t(vapply(seq_len(nrow(x)), function(i) {
      mc_se(vapply(seq_along(fit$classes), function(c) {
        colSums(dnorm(x[i, ], fit$mu[, c, ], fit$sigma, log = TRUE)) +
          fit$log_prior[c]
      }, numeric(S)))
    }, numeric(3)))
    within_mc(drawn, exact, se, sprintf("plug-in, decorrelate = %s",
                                        decorrelate))
  }

  # A decorrelated fit as it is: its draws are those of the NIW posterior,
  # Sigma_s ~ IW(nu + n, Psi) and mu_cs | Sigma_s ~ N(m_c, Sigma_s / k_c),
  # and the class density of draw s is N(x; mu_cs, Sigma_s).
  S <- 3000
  fit <- gau_fit(Species ~ ., train, draws = S, spread = "shared")
  exact <- predict(fit, test)
  seed <- .Random.seed
  drawn <- predict(fit, test, method = "draws")
  expect_identical(.Random.seed, seed)          # the caller's RNG untouched
  expect_identical(predict(fit, test, method = "draws"), drawn)
  nd <- tarvik:::niw_draws(fit$niw, S)
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  log_w <- array(0, c(S, nrow(z), 3))
  for (s in seq_len(S)) {
    sigma <- chol2inv(nd$R[, , nd$idx[1L, s]])
    u <- chol(sigma)
    for (c in 1:3) {
      d <- backsolve(u, t(z) - nd$mu[, c, s], transpose = TRUE)
      log_w[s, , c] <- -colSums(d^2) / 2 - sum(log(diag(u))) -
        2 * log(2 * pi) + fit$log_prior[c]
    }
  }
  se <- t(vapply(seq_len(nrow(z)), function(i) mc_se(log_w[, i, ]),
                 numeric(3)))
  # A class far from a case gets its density from a few draws of a wide
  # Sigma (the t's heavy tail): there the weights' effective sample size
  # (sum w)^2 / sum w^2 is small and their sample sd no error bar.  Such a
  # class's probability is known to its order of magnitude only, so it and
  # its case's other classes get that much more room.
  ess <- apply(log_w, 2:3, function(l) {
    w <- exp(l - max(l))
    sum(w)^2 / sum(w^2)
  })
  loose <- apply(ifelse(ess < 100, exact, 0), 1, max)
  expect_gt(mean(loose < 1e-6), 0.75)      # the room only where p is tiny
  within_mc(drawn, exact, se + 2 * loose, "NIW draws")
  # The per-draw types are these draws' own probabilities.
  keep <- c(1, 1500, 3000)
  per <- predict(fit, test, type = "draws", ndraws = 3)
  by_hand <- exp(log_w[keep, , ])
  by_hand <- by_hand / as.vector(apply(by_hand, 1:2, sum))
  expect_equal(unclass(per), by_hand, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(dimnames(per)[[3]], fit$classes)
  iv <- predict(fit, test[1:5, ], type = "interval", level = 0.8)
  p_all <- exp(log_w[, 1:5, ])
  p_all <- p_all / as.vector(apply(p_all, 1:2, sum))
  expect_equal(iv[, , 1], apply(p_all, 2:3, quantile, 0.1), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(iv[, , 2], apply(p_all, 2:3, quantile, 0.9), tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("the decorrelated exact predictive is the mean of the normal over the NIW posterior", {
  # Draws of Sigma ~ IW(nu + n, Psi) and mu_c | Sigma ~ N(m_c, Sigma / k_c)
  # in the rotated units, the normal density averaged over them, against
  # the closed-form multivariate t.
  set.seed(17)
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(2, 52, 71, 84, 107, 134), ]
  fit <- gau_fit(Species ~ ., train, draws = 10, spread = "shared")
  niw <- fit$niw
  p <- nrow(niw$m)
  S <- 20000
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  prec <- stats::rWishart(S, niw$df + p - 1, solve(niw$psi))
  dens <- array(0, c(nrow(z), 3, S))
  for (s in seq_len(S)) {
    L <- chol(prec[, , s])                     # Sigma^-1 = L'L
    for (c in 1:3) {
      mu <- niw$m[, c] + backsolve(L, rnorm(p)) / sqrt(niw$k[c])
      r <- (z - rep(mu, each = nrow(z))) %*% t(L)
      dens[, c, s] <- exp(sum(log(diag(L))) - p / 2 * log(2 * pi) -
                            rowSums(r^2) / 2)
    }
  }
  mc <- apply(dens, c(1, 2), mean)
  se <- apply(dens, c(1, 2), sd) / sqrt(S)
  exact <- exp(predict(fit, test, type = "density")$log_density)
  # The class densities times the class probabilities sum to the case's
  # predictive density; per class, the multivariate t in the rotated units.
  w <- exp(fit$log_prior)
  lf <- log(predict(fit, test)) + log(exact) - fit$map$log_det -
    rep(log(w), each = nrow(z))
  ok <- mc > 50 * se                            # classes the draws resolve
  expect_true(sum(ok) >= 6)
  expect_true(all(abs(exp(lf[ok]) - mc[ok]) <= 5 * se[ok]))
  # The mixture density: the same draws, weighted by the class probabilities.
  mix <- as.vector(mc %*% w) * exp(fit$map$log_det)
  mix_se <- sqrt(as.vector(se^2 %*% w^2)) * exp(fit$map$log_det)
  expect_true(all(abs(exact - mix) <= 5 * mix_se))
  # p_far: Q_c / P is F(P, df) under class c; the largest tail over
  # classes, calibrated against the training cases' (R/fit-far.R).
  Q <- vapply(1:3, function(c) {
    d <- sweep(z, 2L, niw$m[, c])
    rowSums((d %*% solve(niw$psi)) * d) * niw$df / (1 + 1 / niw$k[c])
  }, numeric(nrow(z)))
  tail <- unname(apply(pf(Q / p, p, niw$df, lower.tail = FALSE), 1, max))
  expect_equal(predict(fit, test, type = "density")$p_far,
               exp(far_calibrate(fit$far_reference, log(tail))),
               tolerance = 1e-10)
})

test_that("a decorrelated fit's exact predictive integrates a missing value away", {
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 10,
                 spread = "shared")
  nd <- iris[c(2, 52, 104, 104), 1:4]
  nd$Petal.Width[1:2] <- NA
  nd$Sepal.Length[3] <- NA
  nd[4, ] <- NA
  prob <- predict(fit, nd)
  dens <- predict(fit, nd, type = "density")
  # Against the complete case's density integrated over the missing value,
  # per class (the class probability times the mixture density).
  for (i in 1:3) {
    miss <- which(is.na(nd[i, ]))
    at <- function(v, c) vapply(v, function(u) {
      r <- nd[i, ]
      r[miss] <- u
      d <- predict(fit, r, type = "density")$log_density
      exp(d) * if (c == 0) 1 else suppressWarnings(predict(fit, r))[c]
    }, numeric(1))
    total <- integrate(at, -10, 20, c = 0, subdivisions = 1000L,
                       rel.tol = 1e-9)$value
    expect_equal(dens$log_density[i], log(total), tolerance = 1e-6)
    by_class <- vapply(1:3, function(c) {
      integrate(at, -10, 20, c = c, subdivisions = 1000L,
                rel.tol = 1e-9)$value
    }, numeric(1))
    big <- by_class > 1e-6 * total
    expect_equal(unname(prob[i, big]), by_class[big] / total, tolerance = 1e-6)
  }
  # With every value missing: the class prior, density 1 on nothing.
  expect_equal(unname(prob[4, ]), unname(exp(fit$log_prior)))
  expect_identical(dens$log_density[4], 0)
})

test_that("predict() of a fit: far cases, missing values, bad arguments", {
  set.seed(2)
  fit <- gau_fit(Species ~ ., iris, draws = 200, decorrelate = FALSE)
  mm <- iris[c(1, 51), ]
  mm[1, 1:4] <- mm[1, 1:4] * 10
  expect_warning(prob <- predict(fit, mm, method = "exact"),
                 "1 case of `newdata` lies far from every class (row 1)",
                 fixed = TRUE, class = "tarvik_warning_far")
  expect_true(all(is.finite(prob)))
  dens <- predict(fit, mm, type = "density")
  expect_identical(dens$far, c(TRUE, FALSE))
  expect_lt(dens$log_density[1], -500)
  # The training cases themselves are not far.
  expect_false(any(predict(fit, iris, type = "density")$far))
  # Far cases are named by position in `newdata`, with their row name.
  three <- iris[c(80, 2, 3), ]
  three[c(1, 3), 1:4] <- three[c(1, 3), 1:4] * 10
  rownames(three)[3] <- "3"
  expect_warning(predict(fit, three, method = "exact"),
                 "2 cases of `newdata` lie far from every class (rows 1 \"80\", 3)",
                 fixed = TRUE, class = "tarvik_warning_far")

  # A missing value is left out of the exact predictive; with every feature
  # missing a case gets the class prior.
  na <- iris[c(1, 1), ]
  na$Petal.Width[2] <- NA
  reduced <- gau_fit(Species ~ Sepal.Length + Sepal.Width + Petal.Length,
                     iris, draws = 10, decorrelate = FALSE)
  expect_equal(predict(fit, na, method = "exact")[2, ],
               predict(reduced, iris[1, ], method = "exact")[1, ])
  na[2, 1:4] <- NA
  expect_equal(predict(fit, na, method = "exact")[2, ], exp(fit$log_prior))
  # A decorrelated fit leaves a value out in its exact predictive and in
  # its draws (see test-fit-spread.R); the draw-by-draw verbs refuse.
  dc <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = TRUE)
  expect_equal(unname(predict(dc, na, method = "draws")[2, ]),
               unname(exp(dc$log_prior)))

  expect_error(predict(fit, iris[1:2, 1:3]),
               "`newdata` has no column `Petal.Width`, a variable of the model's formula",
               class = "tarvik_error_input")
  expect_error(predict(fit, iris[1, ], prior = c(0.5, 0.5, 0.5)),
               "`prior` must hold class probabilities, which sum to 1, not to 1.5",
               class = "tarvik_error_input")
  expect_error(predict(fit, iris[1, ], method = "exakt"),
               "`method` must be one of \"exact\", \"draws\", not \"exakt\"",
               fixed = TRUE, class = "tarvik_error_input")
  expect_equal(predict(fit, iris[71, ], method = "exact",
                       prior = c(setosa = 0, virginica = 0.5, versicolor = 0.5)),
               predict(fit, iris[71, ], method = "exact"), tolerance = 1e-12)
  expect_true(predict(fit, iris[71, ], method = "exact",
                      prior = c(0, 0.01, 0.99))[, "virginica"] >
                predict(fit, iris[71, ], method = "exact")[, "virginica"])
})

test_that("decorrelating keeps the map in the fit and applies it to newdata", {
  set.seed(4)
  fit <- gau_fit(Species ~ ., iris, draws = 500, shrink = 0)
  expect_identical(fit$features, paste0("z", 1:4))
  z <- sweep(as.matrix(iris[1:4]), 2, fit$map$center) %*% fit$map$rotation
  g <- iris$Species
  within <- z - (rowsum(z, g) / 50)[g, ]
  expect_equal(crossprod(within) / 147, diag(4), tolerance = 1e-10,
               ignore_attr = TRUE)
  # Feature order does not matter.
  set.seed(4)
  rev <- gau_fit(Species ~ Petal.Width + Petal.Length + Sepal.Width +
                   Sepal.Length, iris, draws = 500, shrink = 0)
  expect_equal(predict(rev, iris[c(71, 120), ], method = "exact"),
               predict(fit, iris[c(71, 120), ], method = "exact"),
               tolerance = 1e-10)
  expect_equal(predict(fit, iris[c(71, 120), ], method = "draws"),
               predict(fit, iris[c(71, 120), ], method = "exact"),
               tolerance = 0.05)
})

test_that("predict() of a fit refuses arguments it has no use for, and passes the prior to the draws", {
  set.seed(6)
  fit <- gau_fit(Species ~ ., iris, draws = 300, spread = "shared")
  expect_error(predict(fit, iris[1, ], methd = "exact"),
               "`methd` is not an argument of predict() for gau_fit objects",
               fixed = TRUE, class = "tarvik_error_input")
  # The message lists every argument each method takes.
  g <- gau_draws(fit$mu, fit$sigma)
  for (object in list(fit, g)) {
    msg <- tryCatch(predict(object, iris[1, 1:4], methd = "exact"),
                    tarvik_error_input = conditionMessage)
    takes <- strsplit(sub(".*; it takes ", "", msg), ", ")[[1]]
    method <- if (inherits(object, "gau_fit")) tarvik:::predict.gau_fit else
      tarvik:::predict.gau_draws
    expect_setequal(takes, paste0("`", c(setdiff(names(formals(method)), c("object", "...")),
                                         "missing_values", "ndraws", "level", "progress"),
                                  "`"))
  }
  prior <- c(0.1, 0.1, 0.8)
  # Without the map the draws are the classifier object's, and the prior
  # goes to pred_gau(); with it the NIW draws' class densities are
  # reweighted by it.
  flat <- gau_fit(Species ~ ., iris, draws = 300, decorrelate = FALSE)
  x <- as.matrix(iris[71, 1:4])
  expect_equal(predict(flat, iris[71, ], prior = prior, method = "draws"),
               pred_gau(x, flat$mu, flat$sigma, log(prior)), tolerance = 1e-12)
  p0 <- predict(fit, iris[70:71, ], method = "draws")
  w <- p0 * rep(prior / exp(fit$log_prior), each = 2)
  expect_equal(predict(fit, iris[70:71, ], prior = prior, method = "draws"),
               w / rowSums(w), tolerance = 1e-12)
  # A single feature given as a vector is named as the user named it.
  len <- iris$Petal.Length
  one <- gau_fit(len, iris$Species, draws = 10)
  expect_identical(one$inputs, "len")
  expect_identical(dim(predict(one, data.frame(len = c(1.4, 5)))), c(2L, 3L))
})

test_that("the far-case tail probability is chi-square over the observed features", {
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  post <- fit$posterior
  case <- data.frame(Sepal.Length = 7, Sepal.Width = 2, Petal.Length = 3,
                     Petal.Width = 1.9)
  hand <- function(case, keep) {
    x <- unlist(case[keep])
    tails <- vapply(fit$classes, function(c) {
      s <- sqrt(post$b[keep] / post$a[keep] * (1 + 1 / post$k[keep, c]))
      q <- qnorm(pt((x - post$m[keep, c]) / s, df = 2 * post$a[keep]))
      pchisq(sum(q^2), df = length(keep), lower.tail = FALSE)
    }, numeric(1))
    max(tails)
  }
  all4 <- names(case)
  # (p_far is that tail calibrated against the training cases')
  calibrated <- function(p) exp(far_calibrate(fit$far_reference, log(p)))
  expect_equal(predict(fit, case, type = "density")$p_far,
               calibrated(hand(case, all4)), tolerance = 1e-10)
  # A missing feature drops out of the sum and of the degrees of freedom.
  na <- case
  na$Petal.Length <- NA
  expect_equal(predict(fit, na, type = "density")$p_far,
               calibrated(hand(case, all4[-3])), tolerance = 1e-10)
})

test_that("the decorrelated predictive density integrates to 1 in the original units", {
  fit <- gau_fit(Species ~ Sepal.Length + Sepal.Width, iris, draws = 10)
  # A grid over the training range and well beyond (10 within-class sds).
  u <- seq(2, 10, length.out = 321)
  v <- seq(0, 6.5, length.out = 261)
  grid <- expand.grid(Sepal.Length = u, Sepal.Width = v)
  dens <- predict(fit, grid, type = "density")$log_density
  mass <- sum(exp(dens)) * diff(u[1:2]) * diff(v[1:2])
  # The trapezoid error of a grid of 0.025 on densities of width ~0.3.
  expect_equal(mass, 1, tolerance = 2e-3)
})

test_that("draw-based per-draw types get ndraws and level through predict()", {
  set.seed(8)
  fit <- gau_fit(Species ~ ., iris, draws = 40, decorrelate = FALSE)
  cases <- iris[c(60, 130), ]
  per <- predict(fit, cases, type = "draws", method = "draws", ndraws = 5)
  expect_identical(dim(per), c(5L, 2L, 3L))
  all <- predict(fit, cases, type = "draws", method = "draws")
  iv <- predict(fit, cases, type = "interval", method = "draws", level = 0.5)
  expect_equal(iv[, , 1], apply(all, c(2, 3), quantile, 0.25, type = 7),
               ignore_attr = TRUE)
  expect_equal(iv[, , 2], apply(all, c(2, 3), quantile, 0.75, type = 7),
               ignore_attr = TRUE)
})

test_that("predict() of a fit checks `cl` and `...` with either method", {
  fit <- gau_fit(Species ~ ., iris, draws = 10)
  for (m in c("exact", "draws")) {
    expect_error(predict(fit, iris[1, ], method = m, cl = "nope"),
                 "`cl` must be NULL", class = "tarvik_error_input")
  }
  expect_error(predict(fit, iris[1, ], ndraws = 3),
               "predict() of a fit with `method = \"exact\"` has no use for the argument `ndraws`",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(summary(fit, level = 2), class = "tarvik_error_input")
  err <- tryCatch(summary(fit, level = 2), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(summary))
  # Chunked, with workers: the same numbers.
  big <- iris[rep(1:150, 20), ]
  skip_on_os("windows")
  expect_equal(predict(fit, big, cl = 2), predict(fit, big), tolerance = 0)
})

test_that("the far warning names exactly the cases the exact tail calls far", {
  for (decorrelate in c(FALSE, TRUE)) {
    fit <- gau_fit(Species ~ ., iris, draws = 50, decorrelate = decorrelate)
    set.seed(16)
    cases <- iris[sample(150, 40), 1:4] *
      rep(c(1, 1.3, 1.6, 2, 3), each = 8)
    rownames(cases) <- NULL
    dens <- predict(fit, cases, type = "density")
    expect_true(any(dens$far) && !all(dens$far))
    for (m in c("exact", "draws")) {
      w <- tryCatch(predict(fit, cases, method = m),
                    tarvik_warning_far = identity)
      expect_s3_class(w, "tarvik_warning")
      msg <- sub(", ...)", ")", conditionMessage(w), fixed = TRUE)
      shown <- as.integer(strsplit(sub(".*\\(rows? ([0-9, ]+)\\).*", "\\1",
                                       msg), ", ")[[1]])
      expect_identical(shown, head(which(dens$far), 5))
      expect_match(conditionMessage(w), sprintf("^%d cases", sum(dens$far)))
    }
    per <- predict(fit, cases[1:3, ], type = "draws", ndraws = 4)
    expect_identical(dim(per), c(4L, 3L, 3L))
  }
})

test_that("the far tail with many degrees of freedom is finite, right, and warns of nothing else", {
  # The F tail against its density integrated numerically, in the bulk
  # and where R's pbeta() underflows or loses digits (df2 large, small
  # tails: pf(27.5, 50, 1e9) is -285 for -586).
  by_integral <- function(x, d1, d2) {
    at <- stats::df(x, d1, d2, log = TRUE)
    rest <- stats::integrate(function(t) exp(stats::df(t, d1, d2, log = TRUE) - at),
                             x, Inf, rel.tol = 1e-12)$value
    at + log(rest)
  }
  cases <- rbind(c(3, 50, 1e5), c(10, 50, 1e5), c(40, 50, 1e5),
                 c(56.23413, 50, 1e4), c(31.62278, 50, 1e6),
                 c(177.8279, 10, 1e6), c(27.54229, 50, 1e9),
                 c(1000, 5, 100), c(5, 3, 10))
  got <- log_f_upper(cases[, 1], cases[, 2], cases[, 3])
  want <- apply(cases, 1L, function(r) by_integral(r[1], r[2], r[3]))
  expect_equal(got, want, tolerance = 1e-9)
  expect_identical(log_f_upper(c(Inf, 1), 3, 1e5)[1], -Inf)
  # Where R's pf() underflows with its own warning, the continued fraction
  # is taken without calling it: no warning is raised at all (none to
  # muffle, in whatever language R speaks).
  expect_warning(stats::pf(100, 50, 1e4, lower.tail = FALSE, log.p = TRUE),
                 "underflow")
  expect_no_condition(tail <- log_f_upper(c(100, 30, 1000), 50, 1e5))
  expect_equal(tail[1], by_integral(100, 50, 1e5), tolerance = 1e-9)
  # Class-specific spreads near the shared one have df_c = w_c + n_c + 2,
  # about 200 n_c at lambda = 0.995: far cases of 50 features gave R's
  # underflow warning from predict().
  set.seed(3)
  p <- 50
  n <- 1000
  y <- factor(rep(c("a", "b"), each = n / 2))
  x <- matrix(rnorm(n * p), n, p) + (y == "b")
  colnames(x) <- paste0("f", seq_len(p))
  fit <- gau_fit(x, y, spread = 0.995, draws = 10)
  far <- x[rep(1, 29), ] + outer(seq(2, 30), rep(1, p))
  expect_no_warning(dens <- predict(fit, far, type = "density"))
  expect_true(all(dens$far[-1]))
  expect_warning(predict(fit, far), class = "tarvik_warning_far")
  w <- character()
  withCallingHandlers(predict(fit, far), warning = function(e) {
    w <<- c(w, class(e)[1])
    invokeRestart("muffleWarning")
  })
  expect_identical(w, "tarvik_warning_far")
})

test_that("the chi-square screen of the F tail decides as pchisq() does, at its quantile too", {
  for (k in c(1, 2, 5, 16, 50, 200)) {
    cut <- stats::qchisq(-30, k, lower.tail = FALSE, log.p = TRUE)
    t <- c(cut * (1 + c(-1e-5, -1e-9, -1e-14, 0, 1e-14, 1e-9, 1e-5)),
           stats::rexp(2000, 1 / cut), 0, Inf, NaN, NA)
    expect_identical(chisq_tail_below(t, rep(k, length(t)), -30),
                     stats::pchisq(t, k, lower.tail = FALSE, log.p = TRUE) < -30)
  }
  set.seed(5)
  t <- stats::rexp(500, 1 / 60)
  k <- sample(c(3, 16, 40), 500, replace = TRUE)
  expect_identical(chisq_tail_below(t, k, -30),
                   stats::pchisq(t, k, lower.tail = FALSE, log.p = TRUE) < -30)
})

test_that("a stack's far tails at a level are the full ones wherever they are below it", {
  # The parts rule cases out in turn, the heaviest first, and the dummy
  # columns' marginal is taken for the cases left: at a level the tails
  # are those without one where below it (0 elsewhere), for a stack of
  # three parts with dummy columns, one weighing less than the level.
  set.seed(2)
  d <- iris
  d$g <- factor(sample(c("u", "v", "w"), 150, TRUE))
  fit <- gau_fit(Species ~ ., d, draws = 10)
  extra <- fit$niw$parts[[2L]]
  extra$psi_class <- extra$psi_class * 1.5
  extra$df_class <- extra$df_class + 20
  fit$niw$parts <- c(fit$niw$parts, list(extra))
  for (k in 1:3) fit$niw$parts[[k]]$weight <- c(0.6, 0.4 - 1e-7, 1e-7)[k]
  cases <- d[sample(150, 60), ]
  cases[, 1:4] <- cases[, 1:4] * rep(c(1, 1.2, 1.4, 1.7, 2, 3), each = 10)
  z <- model_units(fit, fit_cases(fit, cases, NULL, TRUE))
  full <- exact_predictive(fit, z, fit$log_prior, NULL, FALSE, NULL)
  for (level in c(1e-2, 1e-6, 1e-10)) {
    at <- exact_predictive(fit, z, fit$log_prior, NULL, FALSE, NULL, level)
    below <- full$log_far < log(level)
    expect_true(any(below) && !all(below))
    expect_equal(at$log_far, ifelse(below, full$log_far, 0), tolerance = 1e-12)
    expect_identical(at$prob, full$prob)
  }
})

test_that("the far flag fires at about its nominal rate on cases drawn from the model", {
  # Held-out cases of the model each fit assumes (correlated features for
  # the decorrelated fits, independent ones for decorrelate = FALSE): the
  # tail under the case's own class is about uniform, and p_far, the
  # largest over classes, fires at most at about its level.  At level
  # 1e-3 and 1e5 cases about 100 fire (sd 10): bounds at 40 and 160; at
  # the default 1e-6 about 0.1 (Poisson: 4 or more has probability 4e-6).
  set.seed(7)
  p <- 6
  n_classes <- 3
  mu <- matrix(rnorm(p * n_classes, sd = 1.5), n_classes, p)
  L <- chol(crossprod(matrix(rnorm(p * p), p)) / p + diag(0.2, p))
  draw <- function(n, correlated) {
    y <- sample(n_classes, n, TRUE)
    e <- matrix(rnorm(n * p), n, p)
    x <- (if (correlated) e %*% L else e) + mu[y, ]
    colnames(x) <- paste0("f", seq_len(p))
    list(x = x, y = factor(letters[y]))
  }
  for (args in list(list(), list(spread = "shared"),
                    list(decorrelate = FALSE))) {
    correlated <- !identical(args$decorrelate, FALSE)
    train <- draw(300, correlated)
    test <- draw(1e5, correlated)
    fit <- do.call(gau_fit, c(list(train$x, train$y, draws = 10), args))
    p_far <- predict(fit, test$x, type = "density")$p_far
    expect_gt(sum(p_far < 1e-3), 40)
    expect_lt(sum(p_far < 1e-3), 160)
    expect_lt(sum(p_far < 1e-6), 4)
  }
})

test_that("one case is predicted as it is among others, whatever form the scale matrix takes", {
  # A calibrated shared scale matrix is no longer the map's a I + low rank,
  # so the distances take the full whitening: one case gave a vector there,
  # and predict() stopped (as it did on a default fit of modeldata's cells).
  fit <- gau_fit(Species ~ ., iris, draws = 10, spread = "shared",
                 calibrate = 2)
  expect_null(shared_low_rank(fit$niw$psi, fit$map$A + fit$map$m,
                              ncol(fit$niw$m), fit$niw$m))
  cases <- iris[c(1, 60, 120), ]
  for (type in c("prob", "density")) {
    expect_equal(predict(fit, cases[2, ], type = type),
                 predict(fit, cases, type = type)[2, , drop = FALSE],
                 ignore_attr = TRUE)
  }
})
