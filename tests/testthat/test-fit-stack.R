test_that("floor_shared() raises the shared model's weight, the others kept in proportion", {
  cases <- list(
    list(w = c(0, 0.75, 0.25), out = c(0.05, 0.7125, 0.2375)),
    list(w = c(0.02, 0.98), out = c(0.05, 0.95)),
    list(w = c(0.05, 0.5, 0.45), out = c(0.05, 0.5, 0.45)),
    list(w = c(0.5, 0, 0.5), out = c(0.5, 0, 0.5)),
    list(w = c(1, 0, 0), out = c(1, 0, 0))
  )
  for (x in cases) {
    expect_equal(tarvik:::floor_shared(x$w), x$out, tolerance = 1e-15)
  }
})

test_that("a class's tight own spread does not take a case the shared model places", {
  # Class a is tight in v (sd 0.05), b wide (sd 1) three units up: the
  # folds choose class-specific spreads alone.  A case at v = 1.4 is 28 of
  # a's own sds out, 1.6 of b's: the class parts give it to b, the shared
  # covariance (pooled sd 0.7 in v) to a, 0.6.  Without the floor the fit
  # gave a 0.003.
  set.seed(3)
  n <- 60
  x <- rbind(cbind(rnorm(n, 0, 1), rnorm(n, 0, 0.05)),
             cbind(rnorm(n, 0, 1), rnorm(n, 3, 1)))
  colnames(x) <- c("u", "v")
  y <- factor(rep(c("a", "b"), each = n))
  fit <- gau_fit(x, y, draws = 10)
  w <- fit$spread$weights
  expect_equal(w[["shared"]], tarvik:::shared_floor)
  expect_equal(sum(w), 1)
  new <- rbind(c(0, 1.4), c(0, 0.5), c(1, 0.02), c(-1, 3))
  colnames(new) <- c("u", "v")
  p <- predict(fit, new)
  part_fit <- function(l) {
    gau_fit(x, y, draws = 10, spread = if (l == 1) "shared" else l,
            shrink = fit$spread$shrink, calibrate = fit$calibration$factor)
  }
  parts <- lapply(fit$spread$lambda, function(l) predict(part_fit(l), new))
  # (the shared fit's within-class scatter is one cross-product, not the
  # classes' summed: their maps differ by rounding)
  expect_equal(p, Reduce(`+`, Map(`*`, parts, fit$spread$weight)),
               tolerance = 1e-9)
  shared <- parts[[which(fit$spread$lambda == 1)]]
  expect_true(all(p >= tarvik:::shared_floor * shared * (1 - 1e-12)))
  class_part <- parts[[which.max(replace(fit$spread$weight,
                                         fit$spread$lambda == 1, 0))]]
  expect_lt(class_part[1, "a"], 0.01)
  expect_gt(shared[1, "a"], 0.5)
  expect_gt(p[1, "a"], 0.03)
  # One case alone is predicted as among others (the shared part's
  # distances with two features and two classes take the dense route).
  expect_equal(predict(fit, new[1, , drop = FALSE]), p[1, , drop = FALSE])
  expect_equal(predict(part_fit(1), new[1, , drop = FALSE]),
               shared[1, , drop = FALSE], tolerance = 1e-12)
})

test_that("the stacking weights maximise the mixture's log score", {
  # Against a general optimiser on the softmax of the weights, for a
  # table with a clear winner, one with a useless column, cases that
  # every candidate gives probability 0 (which carry no information), a
  # candidate twice and a single candidate.
  set.seed(21)
  score <- function(w, P) sum(log(pmax(P %*% w, 1e-300)))
  tables <- list(
    matrix(runif(300, 0.2, 1), 100) * rep(c(1, 0.6, 0.3), each = 100),
    cbind(matrix(runif(200), 100), 0),
    rbind(matrix(runif(120), 40), 0, 0),
    # two equal candidates (a singular quadratic model) and a lone one
    (function(m) cbind(m, m[, 1]))(matrix(runif(300, 0.1, 1), 100)),
    matrix(runif(50), 50)
  )
  for (P in tables) {
    w <- tarvik:::stack_weights(P)
    expect_equal(sum(w), 1, tolerance = 1e-12)
    expect_true(all(w >= 0))
    ref <- stats::optim(rep(0, ncol(P)), function(t) {
      -score(exp(t) / sum(exp(t)), P)
    }, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
    w_ref <- exp(ref$par) / sum(exp(ref$par))
    expect_gte(score(w, P), score(w_ref, P) - 1e-6)
  }
  expect_lt(tarvik:::stack_weights(tables[[2]])[3], 1e-6)
})

test_that("choose_noise() maximises the held-out log score of the mixture with the prior", {
  score <- function(e, lp, lpi) sum(log((1 - e) * exp(lp) + e * exp(lpi)))
  set.seed(2)
  lpi <- log(rep(c(0.3, 0.7), length.out = 200))
  good <- log(runif(200, 0.8, 1))
  cases <- list(
    # every case's class at least as probable as its prior: no noise
    list(lp = pmax(good, lpi), zero = TRUE),
    # a tenth of the cases given almost nothing, one below the smallest double
    list(lp = replace(good, seq(1, 200, 10), c(-1000, log(runif(19, 0, 1e-4)))),
         zero = FALSE),
    list(lp = replace(good, 1:60, log(runif(60, 0, 0.05))), zero = FALSE)
  )
  for (x in cases) {
    e <- tarvik:::choose_noise(x$lp, lpi)
    if (x$zero) {
      expect_identical(e, 0)
      next
    }
    best <- stats::optimize(score, c(0, 0.5), lp = x$lp, lpi = lpi,
                            maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(e, best, tolerance = 1e-6)
    expect_gt(e, 0.01)
  }
  # Every case given nothing: the bound.
  expect_identical(tarvik:::choose_noise(rep(-800, 10), log(rep(0.5, 10))),
                   tarvik:::noise_max)
  expect_identical(tarvik:::choose_noise(numeric(), numeric()), 0)
})
