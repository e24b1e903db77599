# print() and summary() of a fit.

test_that("print() and summary() show the fit", {
  fit <- gau_fit(Species ~ ., iris, draws = 20)
  expect_output(expect_identical(print(fit), fit), "setosa \\(50\\)")
  s <- summary(fit, level = 0.9)
  expect_s3_class(s, "summary.gau_fit")
  expect_identical(dim(s$mu), c(12L, 5L))
  expect_true(all(s$mu$lower < s$mu$mean & s$mu$mean < s$mu$upper))
  expect_true(all(s$sigma$lower < s$sigma$mean & s$sigma$mean < s$sigma$upper))
  out <- capture.output(expect_identical(print(s), s))
  expect_true(any(grepl("Class counts", out)))
  expect_true(any(grepl("90% interval", out)))
  expect_error(summary(fit, level = 2), "`level` must be one number between 0 and 1, not 2",
               fixed = TRUE)
})

test_that("summary() intervals follow the posterior's t and gamma quantiles", {
  # Two features, classes of 2, 3 and 4 cases, prior k0 = 2, a0 = 1.5,
  # b0 = 1, m0 = 0.  Worked out per feature and class below.
  d <- data.frame(u = c(1, 3, 2, 4, 9, 5, 6, 8, 9),
                  v = c(0, 1, 5, 2, 3, 7, 7, 6, 4),
                  y = factor(rep(c("a", "b", "c"), 2:4)))
  fit <- gau_fit(y ~ u + v, d, k0 = 2, a0 = 1.5, b0 = 1, m0 = 0,
                 draws = 10, decorrelate = FALSE)
  s <- summary(fit, level = 0.8)
  n_c <- c(2, 3, 4)
  for (f in c("u", "v")) {
    xbar <- as.vector(tapply(d[[f]], d$y, mean))
    ssw <- sum((d[[f]] - xbar[d$y])^2)
    k <- 2 + n_c
    m <- n_c * xbar / k
    a <- 1.5 + 9 / 2
    b <- 1 + ssw / 2 + sum(2 * n_c / k * xbar^2) / 2
    rows <- s$mu$feature == f
    expect_equal(s$mu$mean[rows], unname(m), tolerance = 1e-12)
    half <- qt(0.9, 2 * a) * sqrt(b / (a * k))
    expect_equal(s$mu$lower[rows], unname(m - half), tolerance = 1e-12)
    expect_equal(s$mu$upper[rows], unname(m + half), tolerance = 1e-12)
    sg <- s$sigma[s$sigma$feature == f, ]
    expect_equal(c(sg$lower, sg$upper),
                 sqrt(b / qgamma(c(0.9, 0.1), shape = a, rate = 1)),
                 tolerance = 1e-12)
    expect_equal(sg$mean, sqrt(b) * gamma(a - 0.5) / gamma(a),
                 tolerance = 1e-12)
    expect_equal(unname(fit$posterior$m[f, ]), unname(m), tolerance = 1e-12)
  }
})

test_that("summary() of a decorrelated fit gives the class means in the features' units", {
  set.seed(12)
  # (one covariance for all classes, whose pooled sd the intervals below
  # follow; the default's class-specific parts give each class its own)
  fit <- gau_fit(Species ~ ., iris, draws = 4000, spread = "shared")
  s <- summary(fit, level = 0.9)$mu_inputs
  means <- as.matrix(aggregate(iris[1:4], iris["Species"], mean)[-1])
  # The posterior means are the class means shrunk by k0 / (k0 + 50).
  expect_equal(matrix(s$mean, 3, byrow = TRUE), means, tolerance = 1e-3,
               ignore_attr = TRUE)
  # 90% intervals from 4000 draws; the standard error of a class mean
  # is about sd / sqrt(50), so they are near mean -+ 1.645 of it.
  sd_w <- sqrt(colSums((as.matrix(iris[1:4]) -
                          means[as.integer(iris$Species), ])^2) / 147)
  half <- matrix(s$upper - s$lower, 3, byrow = TRUE) / 2
  expect_equal(half, 1.65 * rep(sd_w, each = 3) / sqrt(50), tolerance = 0.06,
               ignore_attr = TRUE)
})

test_that("summary() of a decorrelated fit takes its intervals from the fit's own draws", {
  skip_if_not_installed("generics")
  set.seed(3)
  fit <- gau_fit(Species ~ ., data = iris, draws = 400)
  s <- summary(fit, level = 0.9)$mu_inputs
  td <- generics::tidy(fit, conf.level = 0.9)
  td <- td[td$parameter == "mu", ]
  expect_equal(s$lower, td$conf.low, tolerance = 1e-12)
  expect_equal(s$upper, td$conf.high, tolerance = 1e-12)
})
