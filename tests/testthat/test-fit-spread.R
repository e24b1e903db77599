# Class-specific spreads of a decorrelated fit (`spread`).

# The class-spread posterior built from the training data directly, in the
# fit's rotated units: Sigma_c ~ IW(w_c + P + 1, w_c Sbar), Sbar the shared
# posterior mean, w_c = lambda / (1 - lambda) n_c.
dense_class_t <- function(fit, lambda, newx) {
  z <- unclass(tarvik:::model_units(fit, fit$training$x))
  y <- as.integer(fit$training$y)
  zn <- unclass(tarvik:::model_units(fit, newx))
  p <- ncol(z)
  k0 <- fit$prior$k0[[1]]
  m0 <- fit$prior$m0
  sbar <- fit$niw$psi / (fit$niw$df - 2)
  vapply(seq_along(fit$classes), function(c) {
    zc <- z[y == c, , drop = FALSE]
    n <- nrow(zc)
    zbar <- colMeans(zc)
    w <- lambda / (1 - lambda) * n
    psi <- w * sbar + crossprod(sweep(zc, 2L, zbar)) +
      k0 * n / (k0 + n) * tcrossprod(zbar - m0)
    m <- (k0 * m0 + n * zbar) / (k0 + n)
    df <- w + n + 2
    V <- psi * (1 + 1 / (k0 + n)) / df
    d <- sweep(zn, 2L, m)
    Q <- rowSums((d %*% solve(V)) * d)
    lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) -
      as.numeric(determinant(V)$modulus) / 2 - (df + p) / 2 * log1p(Q / df)
  }, numeric(nrow(zn)))
}

# The draws route of a fit held against per-draw class densities worked by
# hand, f[s, i, c] (S x N x 3): "draws" is their prior-weighted ratio of
# means; the exact predictive lies within five delta-method errors of
# p_c = w_c fbar_c / sum_k w_k fbar_k (a class of probability near 1e-17
# gets its density from a few draws of a wide Sigma, whose sample sd is no
# error bar: an absolute 1e-9 besides); the per-draw type gives draws `keep`
# normalised; the intervals are ordered.
expect_draws_from_densities <- function(fit, test, f, drawn, exact, keep) {
  S <- dim(f)[1L]
  n <- dim(f)[2L]
  w <- exp(fit$log_prior)
  by_hand <- t(apply(f, 2, colMeans)) * rep(w, each = n)
  by_hand <- by_hand / rowSums(by_hand)
  expect_equal(unname(drawn), by_hand, tolerance = 1e-8)
  se <- t(vapply(seq_len(n), function(i) {
    fi <- f[, i, ] * rep(w, each = S)
    tot <- rowSums(fi)
    p <- colMeans(fi) / mean(tot)
    vapply(1:3, function(c) sd(fi[, c] - p[c] * tot) / sqrt(S) / mean(tot),
           numeric(1))
  }, numeric(3)))
  expect_true(all(abs(unname(drawn) - unname(exact)) <= 5 * se + 1e-9))
  expect_gt(sum(se > 1e-4), 3)                     # a test with some error
  per <- predict(fit, test, type = "draws", ndraws = 3)
  ph <- f[keep, , ] * rep(w, each = 3 * n)
  ph <- ph / as.vector(apply(ph, 1:2, sum))
  expect_equal(unclass(per), ph, tolerance = 1e-8, ignore_attr = TRUE)
  iv <- predict(fit, test, type = "interval", level = 0.8)
  expect_true(all(iv[, , 1] <= iv[, , 2]))
}

test_that("a class-spread fit's exact predictive is the dense multivariate t of each class", {
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(2, 52, 71, 84, 107, 134), ]
  x <- as.matrix(test[1:4])
  for (lambda in c(0.2, 0.9)) {
    fit <- gau_fit(Species ~ ., train, draws = 10, spread = lambda)
    expect_equal(fit$spread$lambda, lambda)
    lf <- dense_class_t(fit, lambda, x)
    joint <- lf + rep(fit$log_prior, each = nrow(x))
    prob <- exp(joint - apply(joint, 1, max))
    prob <- prob / rowSums(prob)
    expect_equal(unname(predict(fit, test)), unname(prob), tolerance = 1e-10)
    dens <- predict(fit, test, type = "density")
    lse <- log(rowSums(exp(joint)))
    expect_equal(dens$log_density, unname(lse) + fit$map$log_det,
                 tolerance = 1e-10)
    # p_far: class c's Q_c / P is F(P, df_c); the largest tail over classes.
    expect_true(all(dens$p_far > 0 & dens$p_far <= 1))
  }
  # A missing value is integrated away: the observed features' marginal,
  # against the density integrated over the missing one numerically.
  fit <- gau_fit(Species ~ ., train, draws = 10, spread = 0.5)
  nd <- iris[c(52, 134), 1:4]
  nd$Petal.Width[1] <- NA
  d_na <- predict(fit, nd, type = "density")$log_density[1]
  at <- function(v) vapply(v, function(u) {
    r <- nd[1, ]
    r$Petal.Width <- u
    exp(predict(fit, r, type = "density")$log_density)
  }, numeric(1))
  total <- integrate(at, -5, 10, subdivisions = 1000L, rel.tol = 1e-10)$value
  expect_equal(d_na, log(total), tolerance = 1e-6)
  expect_equal(unname(predict(fit, nd[2, ])),
               unname(predict(fit, iris[134, 1:4])), tolerance = 1e-12)
})

test_that("a class-spread fit's draws converge to its exact predictive", {
  set.seed(5)
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(2, 52, 71, 84, 107, 120, 134), ]
  S <- 4000
  fit <- gau_fit(Species ~ ., train, draws = S, spread = 0.5)
  exact <- predict(fit, test)
  drawn <- predict(fit, test, method = "draws")
  # The per-draw class densities, by hand from the fit's NIW draws, give
  # the Monte Carlo error of the ratio of means that "draws" computes.
  nd <- tarvik:::niw_draws(fit$niw, S)
  expect_equal(dim(nd$R)[3], 3 * S)                # one factor per class
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  f <- array(0, c(S, nrow(z), 3))
  for (s in seq_len(S)) for (c in 1:3) {
    R <- nd$R[, , nd$idx[c, s]]
    r <- (z - rep(nd$mu[, c, s], each = nrow(z))) %*% t(R)
    f[s, , c] <- exp(sum(log(diag(R))) - 2 * log(2 * pi) - rowSums(r^2) / 2)
  }
  expect_draws_from_densities(fit, test, f, drawn, exact, keep = c(1, 2000, 4000))
})

test_that("spread = \"auto\" keeps to the shared covariance where the classes share it", {
  set.seed(11)
  n <- 150
  S <- matrix(c(1, 0.6, 0.3, 0.6, 1, 0.2, 0.3, 0.2, 1), 3)
  y <- factor(rep(c("a", "b", "c"), each = n))
  x <- matrix(rnorm(3 * n * 3), ncol = 3) %*% chol(S) +
    cbind(as.integer(y), 0, -as.integer(y)) * 0.8
  colnames(x) <- c("u", "v", "w")
  same <- gau_fit(x, y, draws = 10)
  shared <- gau_fit(x, y, draws = 10, spread = "shared")
  # The candidates' cross-validated losses are alike; little weight goes to
  # the weakly pooled class covariances, and the probabilities are the
  # shared model's.
  w <- same$spread$weights
  expect_lt(sum(w[c("0.100", "0.300")]), 0.1)
  expect_lt(diff(range(same$spread$cv)), 0.01)
  expect_equal(predict(same, x[1:30, ]), predict(shared, x[1:30, ]),
               tolerance = 0.02)
  # Classes with very different spreads: the class-specific ones win.
  x2 <- x * c(0.3, 1, 3)[as.integer(y)]
  diff <- gau_fit(x2, y, draws = 10)
  expect_identical(diff$spread$choice, "stacked")
  expect_gt(sum(diff$spread$weights[c("0.100", "0.300", "0.500")]), 0.5)
  expect_named(diff$spread$cv, c("shared", format(tarvik:::spread_grid)))
  expect_lt(min(diff$spread$cv[-1]), diff$spread$cv[["shared"]])
  expect_equal(sum(diff$spread$weight), 1)
  # The stacked class probabilities are the parts' mixed by their weights.
  parts <- lapply(seq_along(diff$spread$lambda), function(i) {
    l <- diff$spread$lambda[i]
    predict(gau_fit(x2, y, draws = 10, spread = if (l == 1) "shared" else l,
                    shrink = diff$spread$shrink,
                    calibrate = diff$calibration$factor),
            x2[c(1, 200, 400), ])
  })
  mix <- Reduce(`+`, Map(`*`, parts, diff$spread$weight))
  expect_equal(predict(diff, x2[c(1, 200, 400), ]), mix, tolerance = 1e-12)
  # spread = "shared" is the fit without class spreads.
  expect_null(shared$spread)
  expect_null(shared$niw$psi_class)
  expect_null(shared$niw$parts)
})

test_that("the spread's candidates share one whitening and match their own factorisations", {
  # niw_spread_terms() gives every candidate of the cross-validation from
  # one eigenbasis per class; each must be niw_log_terms() of its own
  # posterior, also for a class without training cases (it keeps the
  # shared posterior), a class of a few cases and cases far from all.
  skip_if_not_installed("MASS")
  X <- as.matrix(MASS::fgl[1:9])
  g <- as.integer(MASS::fgl$type)
  classes <- levels(MASS::fgl$type)
  train <- g != 4L                                   # "Con" left out
  for (shrink in list(NULL, 0)) {
    part <- tarvik:::spread_fold(X[train, ], g[train], classes,
                                 gau_prior(), shrink)
    new <- rbind(X[c(1, 80, 150, 200), ], X[5, ] * 3)
    z <- tarvik:::model_units(part, new)
    grid <- tarvik:::spread_grid
    got <- tarvik:::niw_spread_terms(part$niw, part$stats, part$prior, z,
                                     grid)
    expect_length(got, length(grid) + 1L)
    for (i in seq_along(got)) {
      niw <- if (i == 1L) part$niw else
        tarvik:::niw_class_spread(part$niw, part$stats, part$prior,
                                  grid[i - 1L])
      want <- tarvik:::niw_log_terms(niw, z)
      expect_equal(got[[i]]$e, want$e, tolerance = 1e-12)
      expect_lt(max(abs(got[[i]]$const - want$const)), 1e-10)
      expect_lt(max(abs(got[[i]]$q / want$q - 1)), 1e-10)
    }
  }
})

test_that("with shrink = NULL the shrunk and the unshrunk map compete by cross-validation", {
  # Two features correlated 0.97 whose difference carries the classes, and
  # three of noise: the stacked scores of the two maps are close, so one
  # seed lets the unshrunk map win and the other the evidence's.
  make <- function(seed) {
    set.seed(seed)
    n <- 200
    y <- factor(rep(c("a", "b"), each = n))
    x <- matrix(rnorm(4 * n), ncol = 2) %*%
      chol(matrix(c(1, 0.97, 0.97, 1), 2))
    x <- cbind(x + outer(as.integer(y) - 1, c(0.25, -0.25)),
               matrix(rnorm(6 * n), ncol = 3))
    list(x = x, y = y)
  }
  for (case in list(list(seed = 1, by = "cv", shrink = 0),
                    list(seed = 2, by = "evidence", shrink = NULL))) {
    d <- make(case$seed)
    fit <- gau_fit(d$x, d$y, draws = 10)
    sc <- fit$spread$shrink_cv
    expect_named(sc, c("evidence", "none"))
    expect_identical(fit$map$shrink_by, case$by)
    expect_identical(names(which.min(sc)),
                     if (case$by == "cv") "none" else "evidence")
    # The fit is the one made with the winner's shrinkage, and its
    # printout says which.
    same <- gau_fit(d$x, d$y, draws = 10, shrink = case$shrink)
    expect_identical(fit$map$shrink, same$map$shrink)
    expect_identical(fit$spread$weights, same$spread$weights)
    expect_equal(predict(fit, d$x[1:20, ]), predict(same, d$x[1:20, ]),
                 tolerance = 1e-14)
    expect_match(capture.output(print(fit)),
                 if (case$by == "cv") "correlations not shrunk" else
                   "shrunk by .* \\(the evidence's amount\\)", all = FALSE)
  }
  expect_gt(fit$map$shrink, 0)
  # A given shrinkage, or spread = "shared", leaves the evidence alone.
  expect_null(gau_fit(d$x, d$y, draws = 10, shrink = 0.1)$spread$shrink_cv)
  expect_identical(gau_fit(d$x, d$y, draws = 10,
                           spread = "shared")$map$shrink_by, "evidence")
  # Folds too small to decorrelate unshrunk: the evidence's map alone.
  set.seed(3)
  x <- matrix(rnorm(24 * 20), 24)
  y <- factor(rep(c("a", "b"), each = 12))
  x[, 1] <- x[, 1] + as.integer(y)
  small <- expect_silent(gau_fit(x, y, draws = 10))
  expect_identical(small$map$shrink_by, "evidence")
  expect_true(is.na(small$spread$shrink_cv[["none"]]))
})

test_that("a stacked fit's draws converge to its exact predictive", {
  set.seed(3)
  fit <- gau_fit(Species ~ ., iris[c(FALSE, TRUE), ], draws = 6000)
  expect_gt(length(fit$spread$weight), 1L)
  new <- as.matrix(iris[c(52, 71, 84, 107, 120, 134), 1:4])
  exact <- predict(fit, new)
  drawn <- predict(fit, new, method = "draws")
  # Each part's draws against that part's exact predictive, by hand, and
  # the Monte Carlo error of the mixture from the parts' errors.
  nd <- tarvik:::niw_draws(fit$niw, 6000)
  n_k <- tabulate(nd$part, length(fit$spread$weight))
  expect_true(all(abs(n_k - 6000 * fit$spread$weight) <= 1))
  z <- unclass(tarvik:::model_units(fit, new))
  se <- matrix(0, nrow(z), 3)
  for (k in seq_along(n_k)) {
    f <- array(0, c(n_k[k], nrow(z), 3))
    for (j in seq_len(n_k[k])) {
      s <- which(nd$part == k)[j]
      for (c in 1:3) {
        R <- nd$R[, , nd$idx[c, s]]
        r <- (z - rep(nd$mu[, c, s], each = nrow(z))) %*% t(R)
        f[j, , c] <- exp(sum(log(diag(R))) - 2 * log(2 * pi) - rowSums(r^2) / 2) *
          exp(fit$log_prior[c])
      }
    }
    tot <- apply(f, 1:2, sum)
    se_k <- t(vapply(seq_len(nrow(z)), function(i) {
      p <- colMeans(f[, i, ]) / mean(tot[, i])
      vapply(1:3, function(c) sd(f[, i, c] - p[c] * tot[, i]), numeric(1)) /
        sqrt(n_k[k]) / mean(tot[, i])
    }, numeric(3)))
    se <- se + (fit$spread$weight[k] * se_k)^2
  }
  se <- sqrt(se)
  expect_true(all(abs(drawn - exact) <= 5 * se + 1e-9))
  expect_gt(max(se), 1e-4)
})

test_that("a stack's exact predictive mixes its parts' t, in one basis per class or not", {
  # The stack's class-specific parts share one basis per class
  # (joint_class_basis()); a third part moved off their pencil keeps its
  # own whitening (any two parts are one pencil).  Both against the parts'
  # dense densities mixed by weight.  (spread = "class": class-specific
  # parts alone, without the shared model's floor.)
  fit <- gau_fit(Species ~ ., iris[c(FALSE, TRUE), ], draws = 10,
                 spread = "class")
  expect_gt(length(fit$spread$weight), 1L)
  expect_true(all(fit$spread$lambda < 1))
  test <- iris[c(1, 52, 71, 84, 107, 120, 134), ]
  x <- as.matrix(test[1:4])
  by_hand <- function(fit) {
    z <- unclass(tarvik:::model_units(fit, x))
    p <- ncol(z)
    parts <- tarvik:::niw_parts(fit$niw)
    prob <- 0
    dens <- 0
    for (part in parts) {
      niw <- part$niw
      lf <- vapply(seq_along(fit$classes), function(c) {
        df <- niw$df_class[c]
        V <- niw$psi_class[, , c] * (1 + 1 / niw$k[c]) / df
        d <- sweep(z, 2L, niw$m[, c])
        Q <- rowSums((d %*% solve(V)) * d)
        lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) -
          as.numeric(determinant(V)$modulus) / 2 - (df + p) / 2 * log1p(Q / df)
      }, numeric(nrow(z))) + rep(fit$log_prior, each = nrow(z))
      prob <- prob + part$weight * exp(lf) / rowSums(exp(lf))
      dens <- dens + part$weight * rowSums(exp(lf))
    }
    list(prob = prob, log_density = log(dens) + fit$map$log_det)
  }
  parts_of <- function(fit) lapply(tarvik:::niw_parts(fit$niw), `[[`, "niw")
  off <- fit
  extra <- off$niw$parts[[2L]]
  extra$psi_class[, , 1L] <- extra$psi_class[, , 1L] + tcrossprod(c(1, -2, 0.5, 1))
  off$niw$parts <- c(off$niw$parts, list(extra))
  for (k in 1:3) off$niw$parts[[k]]$weight <- c(0.5, 0.3, 0.2)[k]
  expect_setequal(tarvik:::joint_class_basis(parts_of(fit))$parts, 1:2)
  expect_setequal(tarvik:::joint_class_basis(parts_of(off))$parts, 1:2)
  for (f in list(fit, off)) {
    want <- by_hand(f)
    expect_equal(unname(predict(f, test)), unname(want$prob), tolerance = 1e-10)
    expect_equal(predict(f, test, type = "density")$log_density,
                 unname(want$log_density), tolerance = 1e-10)
  }
})

test_that("bad `spread` values stop, naming the argument", {
  cases <- list(
    list(spread = "each", msg = "`spread` must be"),
    list(spread = 1, msg = "`spread` must be"),
    list(spread = c(0.2, 0.3), msg = "`spread` must be"),
    list(spread = NA, msg = "`spread` must be")
  )
  for (case in cases) {
    expect_error(gau_fit(Species ~ ., iris, draws = 10, spread = case$spread),
                 case$msg, class = "tarvik_error_input")
  }
  expect_error(gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE,
                       spread = "class"),
               "needs `decorrelate = TRUE`", class = "tarvik_error_input")
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE,
                 spread = "auto")
  expect_null(fit$niw)
})

test_that("print() of a fit says how its classes share their spread", {
  fit <- gau_fit(Species ~ ., iris[c(FALSE, TRUE), ], draws = 10)
  out <- capture.output(print(fit))
  expect_match(out, "^spread: stacked, ", all = FALSE)
  one <- gau_fit(Species ~ ., iris, draws = 10, spread = 0.5)
  expect_match(capture.output(print(one)), "^spread: class lambda 0.5$",
               all = FALSE)
  shared <- gau_fit(Species ~ ., iris, draws = 10, spread = "shared")
  expect_false(any(grepl("^spread", capture.output(print(shared)))))
})

test_that("a decorrelated fit's draws leave missing values out, converging to the exact", {
  set.seed(8)
  S <- 2000
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = S, spread = 0.5)
  test <- as.matrix(iris[c(2, 52, 71, 84, 107, 120, 134, 60), 1:4])
  test[1:2, "Petal.Width"] <- NA
  test[3, c("Sepal.Length", "Petal.Length")] <- NA
  test[4, -2] <- NA                                # one feature observed
  test[5, ] <- NA                                  # nothing observed
  test[6, "Sepal.Width"] <- NA
  exact <- predict(fit, test)
  drawn <- predict(fit, test, method = "draws")
  # Per draw, the normal of the original features (x / unit - center =
  # z B), N(B' mu, B' Sigma B), over each case's observed features, by
  # hand with solve() and determinant().
  nd <- tarvik:::niw_draws(fit$niw, S)
  map <- fit$map
  B <- solve(map$unit_rotation)
  xs <- sweep(sweep(test, 2, map$unit, "/"), 2, map$unit_center)
  f <- array(1, c(S, nrow(test), 3))
  for (s in seq_len(S)) for (c in 1:3) {
    R <- nd$R[, , nd$idx[c, s]]
    V <- t(B) %*% solve(crossprod(R)) %*% B
    m <- drop(nd$mu[, c, s] %*% B)
    for (i in seq_len(nrow(test))) {
      O <- which(!is.na(test[i, ]))
      if (length(O) == 0L) next
      d <- xs[i, O] - m[O]
      f[s, i, c] <- exp(-length(O) / 2 * log(2 * pi) -
        determinant(V[O, O, drop = FALSE])$modulus / 2 -
        sum(d * solve(V[O, O, drop = FALSE], d)) / 2) / prod(map$unit[O])
    }
  }
  expect_draws_from_densities(fit, test, f, drawn, exact, keep = c(1, 1000, 2000))
  w <- exp(fit$log_prior)
  expect_equal(unname(drawn[5, ]), unname(w))      # the class prior
  iv <- predict(fit, test, type = "interval", level = 0.8)
  expect_equal(unname(iv[5, , 1]), unname(w))

  # A draw's density of a case missing one feature is its complete-case
  # density (the rotated route) integrated over that feature.
  cases <- tarvik:::niw_cases(map, test[6, , drop = FALSE])
  marg <- tarvik:::niw_block_density(nd, cases, c(1, 17))
  for (j in 1:2) {
    s <- c(1, 17)[j]
    full <- function(v) vapply(v, function(u) {
      r <- test[6, , drop = FALSE]
      r[, "Sepal.Width"] <- u
      l <- tarvik:::niw_block_density(nd, tarvik:::niw_cases(map, r), s)
      exp(l[1, , 1] + map$log_det)
    }, numeric(3))
    for (c in 1:3) {
      got <- integrate(function(v) full(v)[c, ], 0, 7, subdivisions = 1000L,
                       rel.tol = 1e-10)$value
      expect_equal(marg[1, c, j], log(got), tolerance = 1e-7)
    }
  }
})

test_that("a decorrelated fit's draws give the same results with and without `cl`", {
  skip_on_os("windows")
  set.seed(4)
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 400)
  test <- as.matrix(iris[c(FALSE, TRUE), 1:4])
  test[3, 2] <- NA
  test[9, ] <- NA
  want <- list(prob = predict(fit, test, method = "draws"),
               class = predict(fit, test, method = "draws", type = "class"),
               draws = predict(fit, test, type = "draws"),
               interval = predict(fit, test, type = "interval"))
  seed <- .Random.seed
  cl <- test_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (workers in list(2, cl)) {
    for (type in names(want)) {
      expect_identical(predict(fit, test, method = "draws", type = type,
                               cl = workers), want[[type]],
                       info = paste(type, class(workers)[1]))
    }
  }
  expect_identical(.Random.seed, seed)
  # Intervals in several chunks of cases (tasks of the pool), as many cases
  # would give.
  local_tarvik_mock(interval_chunk_cases = function(...) 7L)
  iv <- predict(fit, test, type = "interval")
  expect_identical(iv, want$interval)
  for (workers in list(2, cl)) {
    expect_identical(predict(fit, test, type = "interval", cl = workers), iv)
  }
})

test_that("the shared predictive's distances by the low-rank form are those of the whitening", {
  # Psi = a I + a rank-C term: the distances from one product for all
  # classes, checked against the Cholesky route case by case, where a class
  # mean lies far from the centre (the expansion's digits lost there, so
  # those entries taken directly) and for cases far out.
  set.seed(11)
  p <- 8
  y <- factor(rep(c("a", "b", "c"), c(40, 40, 10)))
  x <- matrix(rnorm(90 * p), 90, p)
  x[y == "c", 1:2] <- x[y == "c", 1:2] + 400
  fit <- gau_fit(x, y, draws = 10, spread = "shared")
  post <- fit$niw
  post$white <- backsolve(chol(post$psi), diag(p))
  post$low <- shared_low_rank(post$psi, fit$map$A + fit$map$m, 3L, post$m)
  expect_false(is.null(post$low))
  new <- rbind(x[c(1, 45, 85, 86), ], x[85, ] * 3, x[2, ] + 1e4)
  z <- model_units(fit, new)
  scale <- c(1, 2, 3)
  got <- niw_shared_distances(post, z, scale)
  want <- vapply(1:3, function(c) {
    u <- backsolve(chol(post$psi), t(z) - post$m[, c], transpose = TRUE)
    colSums(u^2) * scale[c]
  }, numeric(nrow(z)))
  expect_equal(got, want, tolerance = 1e-12)
  direct <- post
  direct$low <- NULL
  expect_equal(niw_shared_distances(direct, z, scale), want, tolerance = 1e-12)
  # The fit's own exact predictive is the multivariate t of
  # niw_log_terms().
  lt <- niw_log_terms(fit$niw, z)
  lf <- rep(lt$const, each = nrow(z)) - rep(lt$e, each = nrow(z)) * log1p(lt$q)
  joint <- lf + rep(fit$log_prior, each = nrow(z))
  top <- apply(joint, 1, max)
  expect_equal(predict(fit, new, type = "density")$log_density,
               top + log(rowSums(exp(joint - top))) + fit$map$log_det,
               tolerance = 1e-12)
})

test_that("a decorrelated fit's prior mean is the overall training mean, classes unequal", {
  # A prior weight of a million cases ties every class mean to m0: the mean
  # of all 60 cases (40 of one class), not the mean of the three class means.
  d <- iris[c(1:40, 51:60, 101:110), ]
  fit <- gau_fit(Species ~ ., d, k0 = 1e6, draws = 10, spread = "shared")
  mu <- matrix(coef(fit)[1:12], 4)
  expect_equal(mu, matrix(colMeans(d[1:4]), 4, 3), tolerance = 1e-4)
})

test_that("a shared-spread fit's exact predictive is the multivariate t of nu + n - P + 1 df", {
  # Sigma ~ IW(nu + n) a posteriori: a new case of class c is t with
  # nu + n - P + 1 degrees of freedom, location m_c and scale
  # psi (1 + 1 / k_c) / df, in the fit's rotated units.
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(2, 52, 71, 84, 107, 134), ]
  fit <- gau_fit(Species ~ ., train, draws = 10, spread = "shared")
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[1:4])))
  p <- ncol(z)
  df <- fit$map$nu + nrow(train) - p + 1
  lf <- vapply(seq_along(fit$classes), function(c) {
    V <- fit$niw$psi * (1 + 1 / fit$niw$k[c]) / df
    d <- sweep(z, 2L, fit$niw$m[, c])
    Q <- rowSums((d %*% solve(V)) * d)
    lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) -
      as.numeric(determinant(V)$modulus) / 2 - (df + p) / 2 * log1p(Q / df)
  }, numeric(nrow(z)))
  joint <- lf + rep(fit$log_prior, each = nrow(z))
  expect_equal(predict(fit, test, type = "density")$log_density,
               unname(log(rowSums(exp(joint)))) + fit$map$log_det, tolerance = 1e-12)
})

test_that("the spread's cross-validated losses are those of fits to each fold's training part", {
  # Classes of 40, 15 and 10: each fold's class prior must meet the right
  # class of the right held-out case.  Each candidate's loss is the mean
  # held-out log loss of the fit given that spread on the fold's training
  # part (the map the stack chose, uncalibrated).
  d <- iris[c(1:40, 51:65, 101:110), ]
  fit <- gau_fit(Species ~ ., d, draws = 10, calibrate = FALSE)
  fold <- tarvik:::spread_cases(as.matrix(d[1:4]), as.integer(d$Species))$fold
  held_out <- function(spread) {
    loss <- numeric(nrow(d))
    for (k in 1:5) {
      test <- fold == k
      f <- gau_fit(Species ~ ., d[!test, ], draws = 10, spread = spread,
                   shrink = fit$spread$shrink, calibrate = FALSE)
      p <- predict(f, d[test, ])
      loss[test] <- -log(p[cbind(seq_len(sum(test)), as.integer(d$Species[test]))])
    }
    mean(loss)
  }
  expect_equal(fit$spread$cv[c("shared", "0.500")],
               c(shared = held_out("shared"), "0.500" = held_out(0.5)),
               tolerance = 1e-8)
})

test_that("the spread's cross-validation of many cases fits on all, scores a stratified subset", {
  # 6001 cases: every fold trains on all its training cases; the held-out
  # cases scored are every second block of five of each class (a case of
  # each fold per block), from its first, so that a class of a single case
  # still takes part and every fold scores as many of each class.
  g <- c(rep(1:2, 3000), 3L)
  X <- matrix(as.double(seq_along(g)))
  cv <- tarvik:::spread_cases(X, g)
  expect_identical(cv$X, X)
  expect_identical(cv$g, g)
  pos <- ave(seq_along(g), g, FUN = seq_along)
  expect_identical(cv$fold, as.integer((pos - 1L) %% 5L + 1L))
  expect_identical(cv$score, (pos - 1L) %/% 5L %% 2L == 0L)
  expect_true(cv$score[6001L])
  expect_identical(as.vector(table(cv$fold[cv$score], g[cv$score])),
                   c(rep(300L, 10L), 1L, rep(0L, 4L)))
  # At most spread_cv_cases cases: every one scored, as before.
  small <- tarvik:::spread_cases(X[1:5000, , drop = FALSE], g[1:5000])
  expect_true(all(small$score))
  expect_identical(small$fold, cv$fold[1:5000])
})

test_that("the scored subset's held-out losses are those of scoring every held-out case", {
  # The folds are fitted on the same cases either way, so each scored
  # case's losses are its row of the full cross-validation, and their mean
  # estimates the full one within the subset's sampling error.
  set.seed(11)
  n <- 6500
  y <- sample(1:3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
  X <- matrix(rnorm(2 * n), n) + cbind(y, y^2 / 3) +
    matrix(rnorm(2 * n), n) * y / 2
  classes <- c("a", "b", "c")
  cv <- tarvik:::spread_cases(X, y)
  expect_lt(sum(cv$score), n)
  sub <- tarvik:::spread_cv(cv, classes, gau_prior(), NULL,
                            tarvik:::spread_grid)
  cv$score[] <- TRUE
  full <- tarvik:::spread_cv(cv, classes, gau_prior(), NULL,
                             tarvik:::spread_grid)
  rows <- which(tarvik:::spread_cases(X, y)$score)
  expect_equal(sub$loss, full$loss[rows, ], tolerance = 1e-12)
  expect_identical(sub$y, y[rows])
  # (the standard error of the mean of m of the n cases against theirs)
  se <- apply(full$loss, 2L, stats::sd) * sqrt(1 / length(rows) - 1 / n)
  expect_true(all(abs(colMeans(sub$loss) - colMeans(full$loss)) < 4 * se))
})
