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
  w <- exp(fit$log_prior)
  by_hand <- t(apply(f, 2, colMeans)) * rep(w, each = nrow(z))
  by_hand <- by_hand / rowSums(by_hand)
  expect_equal(unname(drawn), by_hand, tolerance = 1e-8)
  # Delta-method error of p_c = w_c fbar_c / sum_k w_k fbar_k.
  se <- t(vapply(seq_len(nrow(z)), function(i) {
    fi <- f[, i, ] * rep(w, each = S)
    tot <- rowSums(fi)
    p <- colMeans(fi) / mean(tot)
    vapply(1:3, function(c) {
      sd(fi[, c] - p[c] * tot) / sqrt(S) / mean(tot)
    }, numeric(1))
  }, numeric(3)))
  # (A class of probability near 1e-17 gets its density from a few draws
  # of a wide Sigma, whose sample sd is no error bar: an absolute 1e-9.)
  expect_true(all(abs(unname(drawn) - unname(exact)) <= 5 * se + 1e-9))
  expect_gt(sum(se > 1e-4), 3)                     # a test with some error
  # Per-draw types: the draws' own probabilities.
  per <- predict(fit, test, type = "draws", ndraws = 3)
  keep <- c(1, 2000, 4000)
  ph <- f[keep, , ] * rep(w, each = 3 * nrow(z))
  ph <- ph / as.vector(apply(ph, 1:2, sum))
  expect_equal(unclass(per), ph, tolerance = 1e-8, ignore_attr = TRUE)
  iv <- predict(fit, test, type = "interval", level = 0.8)
  expect_true(all(iv[, , 1] <= iv[, , 2]))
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
    predict(gau_fit(x2, y, draws = 10, spread = diff$spread$lambda[i]),
            x2[c(1, 200, 400), ])
  })
  mix <- Reduce(`+`, Map(`*`, parts, diff$spread$weight))
  expect_equal(predict(diff, x2[c(1, 200, 400), ]), mix, tolerance = 1e-12)
  # spread = "shared" is the fit without class spreads.
  expect_null(shared$spread)
  expect_null(shared$niw$psi_class)
  expect_null(shared$niw$parts)
})

test_that("a stacked fit's draws converge to its exact predictive", {
  set.seed(3)
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 6000)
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
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 10)
  out <- capture.output(print(fit))
  expect_match(out, "^spread: stacked, ", all = FALSE)
  one <- gau_fit(Species ~ ., iris, draws = 10, spread = 0.5)
  expect_match(capture.output(print(one)), "^spread: class lambda 0.5$",
               all = FALSE)
  shared <- gau_fit(Species ~ ., iris, draws = 10, spread = "shared")
  expect_false(any(grepl("^spread", capture.output(print(shared)))))
})
