test_that("a per-draw prior follows the draws that ndraws keeps", {
  # Six draws whose prior changes half-way: ndraws = 2 keeps draws 1 and 6,
  # each with its own prior, not the prior of draws 1 and 2.
  set.seed(3)
  mu <- array(rnorm(2 * 3 * 6, rep(1:3, each = 2)), c(2, 3, 6))
  sigma <- matrix(1, 2, 6)
  prior <- matrix(c(0.7, 0.2, 0.1), 3, 6)
  prior[, 4:6] <- c(0.1, 0.2, 0.7)
  g <- gau_draws(mu, sigma, prior = prior, layout = "draws_last")
  x <- rbind(c(2, 2), c(1, 3))
  p <- predict(g, x, type = "draws", ndraws = 2)
  for (k in 1:2) {
    s <- c(1, 6)[k]
    expect_equal(p[k, , ], pred_gau(x, mu[, , s, drop = FALSE], sigma[, s, drop = FALSE],
                                    log(prior[, s])),
                 ignore_attr = TRUE, tolerance = 1e-14)
  }
})

test_that("with missing_values = \"na\" a NaN feature is missing as NA is", {
  # NaN (0 / 0 in a derived feature) is a missing value to R: the case gets
  # NA rows like a case with NA, whichever route predicts it, and is not
  # handed to pred_gau(), whose scores would carry the NaN through (and
  # whose far-case check would call the NaN row far out).  waldo takes NaN
  # for NA, hence the is.nan().
  g <- gau_draws(array(c(0, 1, 0, 2), c(1, 2, 2)), matrix(1, 1, 2),
                 layout = "draws_last")
  x_na <- matrix(c(NA, 0.5))
  x_nan <- matrix(c(NaN, 0.5))
  for (type in c("prob", "draws", "interval")) {
    want <- predict(g, x_na, type = type, missing_values = "na")
    got <- expect_no_warning(predict(g, x_nan, type = type,
                                     missing_values = "na"))
    expect_identical(got, want, info = type)
    expect_false(any(is.nan(got)), info = type)
  }
  expect_false(anyNA(want[2, , ]))
})
