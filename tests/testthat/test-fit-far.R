# The far flag of a fit calibrated against its training cases: the left-out
# scores of the reference, the flag's rate on held-out cases of a skewed
# distribution, and the cases it flags.

test_that("a training case's reference score is that of the fit without it", {
  # Against refits without the case (the map and everything made again)
  # for the cases the far test ranks highest and one in the bulk: taking
  # the case out moves far cases' log tails by a tenth or more (120
  # cases of 5 features), and the rank-one update follows the refit to a
  # few %.
  set.seed(5)
  p <- 5
  y <- factor(rep(c("a", "b", "c"), c(50, 40, 30)))
  x <- matrix(rnorm(120 * p), 120, p) %*% chol(0.5 + diag(0.5, p)) +
    2 * (as.integer(y) - 1)
  x[1:3, ] <- x[1:3, ] * 3                 # far within their own class
  colnames(x) <- paste0("f", seq_len(p))
  log_tail <- function(fit, cases, own = NULL) {
    exact_predictive(fit, model_units(fit, cases), fit$log_prior, NULL,
                     FALSE, NULL, own = own)$log_far
  }
  fixed <- list(draws = 10, shrink = 0.05, calibrate = FALSE)
  for (args in list(c(fixed, spread = "shared"), c(fixed, spread = 0.5),
                    list(draws = 10, decorrelate = FALSE))) {
    fit <- do.call(gau_fit, c(list(x, y), args))
    inside <- log_tail(fit, x)
    left_out <- log_tail(fit, x, as.integer(y))
    top <- order(inside)[1:3]
    for (i in c(top, 60)) {
      refit <- do.call(gau_fit, c(list(x[-i, ], y[-i]), args))
      expect_equal(left_out[i], log_tail(refit, x[i, , drop = FALSE]),
                   tolerance = 0.05, label = sprintf("case %d", i))
    }
    expect_lt(sum(left_out[top]), 1.1 * sum(inside[top]))
    expect_identical(fit$far_reference$score,
                     sort(-left_out[is.finite(left_out)]))
  }
})

test_that("the far flag fires at its level on held-out cases of a skewed distribution", {
  # Log-normal features: the Gaussian model's tail puts 2 % of ordinary
  # cases below 1e-6.  Calibrated, the rate at level alpha is alpha up to
  # the reference's own sampling (1000 training cases: sd sqrt(alpha /
  # 1000)) and the test cases' (sd sqrt(alpha / 20000)); bounds at 3.5 of
  # their combined sd.  Beyond the ranks (below 6 / 1001) the fitted tail
  # holds the flag near its level too: at 1e-4 about 2 expected, at 1e-6
  # none.
  skewed <- function(n, p = 4) {
    y <- sample(2, n, TRUE)
    x <- exp(matrix(rnorm(n * p), n, p) + 0.7 * (y == 2))
    colnames(x) <- paste0("f", seq_len(p))
    list(x = x, y = factor(c("a", "b")[y]))
  }
  set.seed(21)
  train <- skewed(1000)
  test <- skewed(20000)
  for (args in list(list(), list(decorrelate = FALSE))) {
    fit <- do.call(gau_fit, c(list(train$x, train$y, draws = 10), args))
    p_far <- predict(fit, test$x, type = "density")$p_far
    model <- fit
    model$far_reference <- NULL
    expect_gt(mean(predict(model, test$x, type = "density")$p_far < 1e-6),
              0.01)
    for (alpha in c(0.05, 0.01)) {
      sd <- sqrt(alpha / 1000 + alpha / 20000)
      expect_lt(abs(mean(p_far < alpha) - alpha), 3.5 * sd,
                label = sprintf("rate at %g", alpha))
    }
    expect_lt(sum(p_far < 1e-4), 40)
    expect_identical(sum(p_far < 1e-6), 0L)
    expect_no_warning(predict(fit, test$x[1:2000, ]))
  }
})

test_that("the cases flagged far are predicted worse than the rest", {
  # Held-out cases of the training distribution and a group 10 sds out
  # along the first feature, which training never saw (its labels those
  # of the other features): the flag finds the new group, whose cases are
  # predicted far worse than the held-out ones.
  set.seed(8)
  p <- 3
  draw <- function(n, shift) {
    y <- sample(2, n, TRUE)
    x <- matrix(rnorm(n * p), n, p) + 3 * (y == 2)
    x[, 1] <- x[, 1] + shift
    colnames(x) <- paste0("f", seq_len(p))
    list(x = x, y = factor(c("a", "b")[y]))
  }
  train <- draw(400, 0)
  held <- draw(1000, 0)
  new <- draw(100, 10)
  x <- rbind(held$x, new$x)
  y <- factor(c(as.character(held$y), as.character(new$y)))
  fit <- gau_fit(train$x, train$y, draws = 10)
  far <- predict(fit, x, type = "density")$far
  prob <- suppressWarnings(predict(fit, x))
  loss <- -log(pmax(prob[cbind(seq_along(y), as.integer(y))], 1e-300))
  expect_gt(mean(far[1001:1100]), 0.9)
  expect_lt(mean(far[1:1000]), 0.01)
  expect_gt(mean(loss[far]), 5 * mean(loss[!far]))
})

test_that("far_calibrate() maps the model's tail through the ranks and the fitted tail", {
  # A reference of standard exponential scores keeps the model's tail in
  # the extrapolated range (shape 0, scale 1), the rank p-value within;
  # the level given to the exact predictive flags the same cases.
  set.seed(3)
  ref <- far_fit_reference(stats::qexp(ppoints(2000)))
  expect_identical(c(ref$shape, ref$scale), c(0, 1))
  s <- c(0.5, 3, ref$u_rank, 9, 14, 50)
  cal <- exp(far_calibrate(ref, -s))
  expect_equal(cal[1:2], (1 + colSums(outer(ref$score, s[1:2], ">="))) / 2001)
  expect_equal(cal[4:6], exp(-s[4:6]), tolerance = 0.05)
  expect_identical(far_calibrate(NULL, -s), -s)
  for (far in c(0.2, 0.01, 1e-3, 1e-6)) {
    level <- far_model_level(ref, far)
    grid <- seq(0, 30, by = 0.01)
    flagged <- exp(far_calibrate(ref, -grid)) < far
    expect_true(all(exp(-grid[flagged]) < level), label = format(far))
  }
})
