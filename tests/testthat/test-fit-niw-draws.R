# The draws of a decorrelated fit (its NIW posterior) as every verb sees
# them: converging to the exact predictive, reproducible whatever the
# caller's generators, the same draw whichever are kept, bounded.

crabs_fit <- function(draws = 4000, seed = 4) {
  skip_if_not_installed("MASS")
  set.seed(seed)
  train <- MASS::crabs[seq(1, 200, by = 2), ]
  list(fit = gau_fit(sex ~ FL + RW + CL + CW + BD, train, draws = draws),
       test = MASS::crabs[seq(2, 200, by = 2), ])
}

test_that("a default fit's draws on crabs converge to its exact predictive", {
  cf <- crabs_fit()
  fit <- cf$fit
  test <- cf$test
  expect_gt(length(fit$spread$weight), 1L)          # stacked class spreads
  S <- dim(fit$mu)[3]
  exact <- predict(fit, test)
  drawn <- predict(fit, test, method = "draws")
  per <- predict(fit, test, type = "draws")
  # The per-draw class densities by hand, from all the fit's draws at once
  # (upper Cholesky factors R of the precisions and the means).
  nd <- tarvik:::niw_draws(fit$niw, S)
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  p <- ncol(z)
  w <- exp(fit$log_prior)
  f <- array(0, c(S, nrow(z), 2))
  for (s in seq_len(S)) for (c in 1:2) {
    R <- nd$R[, , nd$idx[c, s]]
    r <- (z - rep(nd$mu[, c, s], each = nrow(z))) %*% t(R)
    f[s, , c] <- w[c] * exp(sum(log(diag(R))) - p / 2 * log(2 * pi) -
                              rowSums(r^2) / 2)
  }
  tot <- apply(f, 1:2, sum)
  expect_equal(unclass(per), f / as.vector(tot), tolerance = 1e-9,
               ignore_attr = TRUE)
  # Each part of the stack: the ratio of the means of its draws' densities,
  # and the delta method's standard error of it; the parts mixed by weight.
  mix <- 0
  se2 <- 0
  for (k in seq_along(fit$spread$weight)) {
    mine <- which(nd$part == k)
    fk <- f[mine, , , drop = FALSE]
    tk <- tot[mine, , drop = FALSE]
    pk <- apply(fk, 2:3, mean) / colMeans(tk)
    sek <- vapply(1:2, function(c) {
      apply(fk[, , c] - rep(pk[, c], each = length(mine)) * tk, 2, sd) /
        sqrt(length(mine)) / colMeans(tk)
    }, numeric(nrow(z)))
    mix <- mix + fit$spread$weight[k] * pk
    se2 <- se2 + (fit$spread$weight[k] * sek)^2
  }
  expect_equal(unname(drawn), mix, tolerance = 1e-9)
  se <- sqrt(se2)
  # A class probability far below 1 / S comes from a few draws of heavy
  # weight, and the sample sd understates its error: those are held to
  # their size only.
  small <- pmin(exact, 1 - exact) < 1e-4
  err <- abs(unname(drawn) - unname(exact))
  expect_true(all((err <= 5 * se + 1e-9)[!small]))
  expect_true(all(err[small] < 1e-4))
  expect_gt(max(se), 1e-4)
  expect_gt(sum(!small), 20)
  # The mean of the per-draw probabilities is another quantity (the mean
  # over the posterior of p(class | x, theta), not p(class | x, data)):
  # weighted by each draw's density of the case it is the predictive.
  expect_equal(apply(per * as.vector(tot), 2:3, sum) / colSums(tot),
               apply(f, 2:3, sum) / colSums(tot), ignore_attr = TRUE)
})

test_that("a fit's draws do not depend on RNGkind(), and leave it as it was", {
  cf <- crabs_fit(draws = 100)
  fit <- cf$fit
  test <- cf$test
  ref <- predict(fit, test, type = "draws")
  ll <- rstantools::log_lik(fit)
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  kinds <- list(c("L'Ecuyer-CMRG", "Inversion", "Rejection"),
                c("Wichmann-Hill", "Box-Muller", "Rejection"),
                c("Mersenne-Twister", "Kinderman-Ramage", "Rounding"))
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind[1], kind[2], kind[3]))
    set.seed(17)
    seed <- .Random.seed
    expect_identical(predict(fit, test, type = "draws"), ref)
    expect_identical(rstantools::log_lik(fit), ll)
    expect_identical(RNGkind(), kind)
    expect_identical(.Random.seed, seed)
  }
  # A session that has drawn no random number yet still has none after.
  RNGkind(old[1], old[2], old[3])
  rm(".Random.seed", envir = globalenv())
  expect_identical(predict(fit, test, type = "draws"), ref)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("`ndraws` keeps the same draws as the full set", {
  cf <- crabs_fit(draws = 300)
  fit <- cf$fit
  test <- cf$test[1:5, ]
  gap <- as.matrix(test[fit$inputs])
  gap[2, "CW"] <- NA                                # the missing-value route
  for (x in list(test, gap)) {
    full <- predict(fit, x, type = "draws")
    for (k in c(1, 7, 40)) {
      keep <- tarvik:::spread_draws(300, k)
      expect_identical(predict(fit, x, type = "draws", ndraws = k),
                       full[keep, , , drop = FALSE])
    }
  }
  # and the same draws as niw_draws() makes all at once
  nd <- tarvik:::niw_draws(fit$niw, 300)
  prep <- tarvik:::niw_prepare(fit$niw, 300)
  one <- tarvik:::niw_block_draws(prep, c(35L, 40L))
  expect_identical(one$A[, , one$idx[1, 2]], nd$A[, , nd$idx[1, 40]])
  expect_identical(one$e[, , 1], nd$e[, , 35])
})

test_that("a draws job too large for memory stops before it starts", {
  cf <- crabs_fit(draws = 200)
  old <- options(tarvik.max_memory = 5e4)
  on.exit(options(old))
  expect_error(predict(cf$fit, cf$test, type = "draws"),
               "per-draw probabilities would take 320 kB.*method = \"exact\"",
               class = "tarvik_error_memory")
  expect_error(rstantools::log_lik(cf$fit), "log-likelihood would take",
               class = "tarvik_error_memory")
  expect_error(tarvik:::niw_draws(cf$fit$niw, 200), "covariances would take",
               class = "tarvik_error_memory")
  skip_if_not_installed("posterior")
  expect_error(posterior::as_draws_df(cf$fit), "covariances would take",
               class = "tarvik_error_memory")
  # what needs less runs: the densities a block at a time
  expect_silent(predict(cf$fit, cf$test, method = "draws"))
  options(tarvik.max_memory = 2e4)
  expect_identical(dim(predict(cf$fit, cf$test, type = "draws", ndraws = 10)),
                   c(10L, 100L, 2L))
})

test_that("a decorrelated fit's draws leave it and come back predicting the same", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("MASS")
  set.seed(9)
  uneven <- iris[c(1:50, 51:70, 101:150), ]          # an unequal class prior
  crabs <- MASS::crabs[seq(1, 200, by = 2), ]
  fits <- list(
    list(fit = gau_fit(Species ~ ., uneven, draws = 60, spread = 0.5),
         new = iris[c(2, 60, 75, 120, 134), ], y = "Species"),
    list(fit = gau_fit(Species ~ ., uneven, draws = 60, spread = "shared"),
         new = iris[c(2, 60, 75, 120, 134), ], y = "Species"),
    list(fit = gau_fit(sp ~ FL + RW + CL + CW + BD, crabs, draws = 60),
         new = MASS::crabs[c(2, 40, 110, 150, 198), ], y = "sp"),
    # a stack of the shared covariance with class-specific ones
    list(fit = suppressWarnings(gau_fit(type ~ ., MASS::fgl, draws = 60)),
         new = MASS::fgl[c(1, 80, 150, 170, 200), ], y = "type")
  )
  expect_true(1 %in% fits[[4]]$fit$spread$lambda)
  formats <- list(posterior::as_draws_df, posterior::as_draws_array,
                  posterior::as_draws_matrix)
  for (case in fits) {
    fit <- case$fit
    new <- case$new
    gap <- as.matrix(new[fit$inputs])
    gap[2, 2] <- NA
    own <- list(draws = predict(fit, new, type = "draws"),
                prob = predict(fit, new, method = "draws"),
                gap = predict(fit, gap, type = "draws"),
                ll = rstantools::log_lik(fit, new))
    for (fmt in formats) {
      back <- as_gau_draws(fmt(fit))
      expect_s3_class(back, "gau_cov_draws")
      expect_identical(back$features, fit$inputs)
      expect_identical(back$classes, fit$classes)
      expect_equal(back$log_prior, fit$log_prior, tolerance = 1e-14)
      # Raw measurements, unnamed: the draws are in the features' units.
      expect_equal(predict(back, unname(as.matrix(new[fit$inputs])),
                           type = "draws"), own$draws,
                   tolerance = 1e-10, ignore_attr = TRUE)
      expect_equal(predict(back, new), own$prob, tolerance = 1e-10)
      expect_equal(predict(back, gap, type = "draws"), own$gap,
                   tolerance = 1e-10, ignore_attr = TRUE)
      expect_equal(rstantools::log_lik(back, new, new[[case$y]]), own$ll,
                   tolerance = 1e-10)
      again <- as_gau_draws(posterior::as_draws_df(back))
      expect_identical(predict(again, new, type = "draws"),
                       predict(back, new, type = "draws"))
    }
  }
  # Setosa's first flower, as raw numbers, is setosa.
  back <- as_gau_draws(posterior::as_draws_df(fits[[1]]$fit))
  expect_gt(predict(back, unname(as.matrix(iris[1, 1:4])))[1, "setosa"], 0.999)
  expect_error(as_gau_draws(posterior::as_draws_df(fits[[1]]$fit),
                            index = "feature_class"),
               "not `index`", class = "tarvik_error_input")
})

test_that("tidy() and coef() of a decorrelated fit read its own draws", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("generics")
  skip_if_not_installed("tibble")
  set.seed(6)
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 300, spread = 0.5)
  td <- generics::tidy(fit)
  df <- posterior::as_draws_df(fit)
  mu <- td[td$parameter == "mu", ]
  name <- sprintf("mu[%s,%s]", mu$feature, mu$class)
  expect_equal(mu$std.error, vapply(name, function(v) sd(df[[v]]), 1),
               ignore_attr = TRUE, tolerance = 1e-12)
  # sigma: each feature's within-class sd, the classes' variances averaged
  # by the class prior
  w <- exp(fit$log_prior)
  v <- 0
  for (k in seq_along(fit$classes)) {
    v <- v + w[k] * df[[sprintf("Sigma[Petal.Width,Petal.Width,%s]",
                                fit$classes[k])]]
  }
  sg <- td[td$parameter == "sigma" & td$feature == "Petal.Width", ]
  expect_equal(sg$std.error, sd(sqrt(v)), tolerance = 1e-12)
  expect_equal(unname(coef(fit)["sigma[Petal.Width]"]), mean(sqrt(v)),
               tolerance = 1e-12)
})

# The log predictive density of full-covariance draws by hand: the log of
# sum_s w_s sum_c pi(c, s) N(x_O; mu_cs[O], Sigma_cs[O, O]) over the
# observed features O, from the exported table (pi a draws x classes
# matrix; w_s 1 / S, or a stack's part weight shared by the part's draws).
cov_hand_density <- function(df, features, classes, pi, x) {
  S <- nrow(df)
  w <- rep(1 / S, S)
  if ("part" %in% names(df)) {
    w <- df$part_weight / tabulate(df$part)[df$part]
    w <- w / sum(w)
  }
  name <- function(fmt, ...) df[[sprintf(fmt, ...)]]
  shared <- sprintf("Sigma[%s,%s]", features[1], features[1]) %in% names(df)
  apply(x, 1, function(xx) {
    O <- which(!is.na(xx))
    if (length(O) == 0L) return(log(sum(pi * w)))
    terms <- NULL
    for (s in seq_len(S)) for (c in seq_along(classes)) {
      mu <- vapply(features, function(j)
        name("mu[%s,%s]", j, classes[c])[s], 1)
      V <- outer(features, features, Vectorize(function(j, k) {
        if (shared) name("Sigma[%s,%s]", j, k)[s] else
          name("Sigma[%s,%s,%s]", j, k, classes[c])[s]
      }))[O, O, drop = FALSE]
      d <- xx[O] - mu[O]
      terms <- c(terms, log(pi[s, c] * w[s]) -
        length(O) / 2 * log(2 * base::pi) -
        as.numeric(determinant(V)$modulus) / 2 - sum(d * solve(V, d)) / 2)
    }
    max(terms) + log(sum(exp(terms - max(terms))))
  })
}

test_that("full-covariance draws give each case's log density and far flag", {
  skip_if_not_installed("posterior")
  set.seed(9)
  uneven <- iris[c(1:50, 51:70, 101:150), ]
  far_out <- c(20, 1, 1, 10)
  for (spread in list(0.5, "shared")) {
    fit <- gau_fit(Species ~ ., uneven, draws = 30, spread = spread)
    df <- posterior::as_draws_df(fit)
    back <- as_gau_draws(df)
    x <- unname(rbind(as.matrix(iris[c(2, 60, 75, 120, 134), 1:4]), far_out))
    colnames(x) <- fit$inputs
    x[2, 2] <- NA                                  # a marginal
    x[3, ] <- NA                                   # nothing observed
    dens <- predict(back, x, type = "density")
    pi <- matrix(exp(fit$log_prior), nrow(df), 3, byrow = TRUE)
    expect_equal(dens$log_density,
                 unname(cov_hand_density(df, fit$inputs, fit$classes, pi, x)),
                 tolerance = 1e-10)
    expect_identical(dens$far, c(rep(FALSE, 5), TRUE))
    expect_equal(dens$p_far[3], 1)
    expect_lt(dens$p_far[6], 1e-20)
    # the ordinary cases' tails near the fit's exact ones (30 draws)
    exact <- predict(fit, x, type = "density")
    expect_equal(dens$p_far[-6], exact$p_far[-6], tolerance = 0.2)
    expect_equal(dens$log_density[-6], exact$log_density[-6], tolerance = 0.2)
    expect_warning(p <- predict(back, x), "row 6", class = "tarvik_warning_far")
    expect_silent(predict(back, x, far = 0))
    expect_identical(predict(back, x, far = 0), p)
    expect_silent(predict(back, x[1:5, ], type = "class"))
    expect_warning(predict(back, x, type = "draws"), class = "tarvik_warning_far")
    expect_identical(predict(back, x, type = "density", far = 0.8)$far,
                     dens$p_far < 0.8)
  }
  expect_error(predict(back, x, far = 2), "far", class = "tarvik_error_input")
  none <- x[0, , drop = FALSE]
  expect_identical(dim(predict(back, none)), c(0L, 3L))
  # a stack of spreads: the parts' draws weighted by their part's weight
  skip_if_not_installed("MASS")
  fit <- gau_fit(sex ~ FL + RW + CL + CW + BD, MASS::crabs[seq(1, 200, 2), ],
                 draws = 20)
  expect_gt(length(fit$spread$weight), 1L)
  df <- posterior::as_draws_df(fit)
  x <- as.matrix(MASS::crabs[c(2, 40, 110, 150), fit$inputs])
  x[2, 3] <- NA
  pi <- matrix(exp(fit$log_prior), nrow(df), 2, byrow = TRUE)
  expect_equal(predict(as_gau_draws(df), x, type = "density")$log_density,
               unname(cov_hand_density(df, fit$inputs, fit$classes, pi, x)),
               tolerance = 1e-10)
  expect_identical(nrow(predict(back, none, type = "density")), 0L)
})

test_that("full-covariance draws take a class prior that varies by draw", {
  skip_if_not_installed("posterior")
  set.seed(3)
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 20, spread = 0.5)
  df <- posterior::as_draws_df(fit)
  S <- nrow(df)
  pi <- matrix(stats::runif(3 * S), S, 3)
  pi <- pi / rowSums(pi)
  for (c in 1:3) df[[sprintf("pi[%s]", fit$classes[c])]] <- pi[, c]
  back <- as_gau_draws(df)
  expect_identical(unname(back$prior_draws), t(pi))
  expect_equal(unname(exp(back$log_prior)), colMeans(pi), tolerance = 1e-14)
  x <- unname(as.matrix(iris[c(1, 55, 71, 84, 107, 134), 1:4]))
  colnames(x) <- fit$inputs
  x[4, 1] <- NA
  # by hand: per draw and class pi(c, s) N(x; mu_cs, Sigma_cs)
  f <- array(0, c(S, nrow(x), 3))
  for (c in 1:3) {
    one <- pi * 0
    one[, c] <- pi[, c]
    for (s in seq_len(S)) {
      only <- df[s, ]
      f[s, , c] <- exp(cov_hand_density(only, fit$inputs, fit$classes,
                                        one[s, , drop = FALSE], x))
    }
  }
  tot <- apply(f, 1:2, sum)
  expect_equal(predict(back, x, type = "draws"), f / as.vector(tot),
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(unname(predict(back, x)),
               apply(f, 2:3, sum) / colSums(tot), tolerance = 1e-10)
  expect_equal(predict(back, x, type = "density")$log_density,
               log(colMeans(tot)), tolerance = 1e-10)
  y <- c(1, 2, 2, 2, 3, 3)
  own <- f[cbind(rep(seq_len(S), 6), rep(1:6, each = S), rep(y, each = S))]
  expect_equal(rstantools::log_lik(back, x, factor(fit$classes[y])),
               log(matrix(own, S) / tot), tolerance = 1e-10,
               ignore_attr = TRUE)
  # a prior matrix in the call does the same; a vector replaces the draws'
  expect_equal(predict(back, x, prior = t(pi)), predict(back, x),
               tolerance = 1e-14)
  plain <- as_gau_draws(posterior::as_draws_df(fit))
  expect_equal(predict(back, x, prior = c(0.2, 0.3, 0.5)),
               predict(plain, x, prior = c(0.2, 0.3, 0.5)), tolerance = 1e-12)
  # and it leaves as it came
  again <- as_gau_draws(posterior::as_draws_df(back))
  expect_identical(again$prior_draws, back$prior_draws)
  bad <- df
  bad[["pi[setosa]"]] <- bad[["pi[setosa]"]] + 0.5
  expect_error(as_gau_draws(bad), "pi\\[c\\].*simplex",
               class = "tarvik_error_input")
})

test_that("a stack with more parts than draws mixes the parts that got a draw", {
  # Two draws over three or more stacked parts: some get none, and the
  # draws' class probabilities mix the other two by their weights made to
  # sum to 1 (each part a single draw, so its probabilities are that
  # draw's).
  skip_if_not_installed("MASS")
  set.seed(6)
  fit <- suppressWarnings(gau_fit(type ~ ., MASS::fgl, draws = 2))
  expect_gt(length(fit$spread$weight), 2L)
  new <- MASS::fgl[c(1, 80, 150, 170), 1:9]
  part <- tarvik:::niw_draws(fit$niw, 2)$part
  expect_length(unique(part), 2L)
  w <- fit$spread$weight[part] / sum(fit$spread$weight[part])
  per <- predict(fit, new, type = "draws")
  drawn <- predict(fit, new, method = "draws")
  expect_equal(unname(drawn), w[1] * per[1, , ] + w[2] * per[2, , ],
               tolerance = 1e-12, ignore_attr = TRUE)
})
