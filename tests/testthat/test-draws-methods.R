# R's model verbs: coef() against the posterior it summarises, the verbs that
# do not apply, the pictures, and the reliability table against a count by
# hand.

test_that("coef() gives the posterior means in original units, named", {
  set.seed(3)
  plain <- gau_fit(Species ~ ., data = iris, draws = 4000, decorrelate = FALSE)
  rotated <- gau_fit(Species ~ ., data = iris, draws = 4000, calibrate = FALSE)
  means <- sapply(split(iris[1:4], iris$Species), colMeans)
  for (fit in list(plain, rotated)) {
    b <- coef(fit)
    expect_named(b, c(sprintf("mu[%s,%s]", rownames(means),
                              rep(colnames(means), each = 4)),
                      sprintf("sigma[%s]", rownames(means))))
    # The default prior (k0 = 0.01) barely moves the class means.
    expect_equal(unname(b[1:12]), as.vector(means), tolerance = 1e-3)
  }
  # Both fits share the within-class sds of the original features: the
  # decorrelated fit's by mapping its draws back (uncalibrated: the
  # calibrated fit's sds are those times the square root of its factor).
  pooled <- sqrt(colSums(do.call(rbind, lapply(split(iris[1:4], iris$Species),
    function(d) scale(d, scale = FALSE)))^2) / 150)
  expect_equal(unname(coef(plain)[13:16]), unname(pooled), tolerance = 0.01)
  expect_equal(unname(coef(rotated)[13:16]), unname(pooled), tolerance = 0.01)
  # The classifier object: plain means of its draws.
  g <- gau_draws(plain$mu, plain$sigma)
  expect_equal(unname(coef(g)), unname(c(apply(plain$mu, 1:2, mean),
                                         rowMeans(plain$sigma))))
})

test_that("residuals() and deviance() say they do not apply", {
  g <- gau_draws(array(1:4, c(1, 2, 2)), matrix(1, 1, 2), layout = "draws_last")
  expect_error(residuals(g), "does not apply", class = "tarvik_error_not_applicable")
  expect_error(deviance(g), "logLik", class = "tarvik_error")
})

test_that("AIC() and BIC() refuse, pointing to the evidence", {
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  why <- "logLik() of a fit is its log marginal likelihood (the evidence)"
  err <- expect_error(AIC(fit), why, fixed = TRUE,
                      class = "tarvik_error_not_applicable")
  expect_identical(conditionCall(err), quote(AIC(fit)))
  expect_error(BIC(fit), why, fixed = TRUE, class = "tarvik_error_not_applicable")
  expect_error(AIC(fit, fit), why, fixed = TRUE, class = "tarvik_error")
})

test_that("plot() draws the class means and the reliability diagram", {
  set.seed(4)
  fit <- gau_fit(Species ~ ., data = iris, draws = 200)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(unlink(file))
  expect_identical(plot(fit), fit)
  rel <- plot(fit, iris, iris$Species)
  grDevices::dev.off()
  expect_s3_class(rel, "tarvik_reliability")
  expect_gt(file.size(file), 0)
  expect_error(plot(fit, iris), "`truth` is needed", class = "tarvik_error_input")
})

test_that("reliability() bins every class probability against the labels", {
  # One feature, two classes far apart: each case sits on its class mean.
  g <- gau_draws(array(c(0, 1), c(1, 2, 1)), matrix(1, 1, 1),
                 classes = c("a", "b"))
  x <- matrix(c(0, 1, 0.5, 0.5))
  truth <- c("a", "b", "a", "b")
  prob <- predict(g, x)
  rel <- reliability(g, x, truth, bins = 2)
  p <- as.vector(prob)
  hit <- as.vector(outer(match(truth, c("a", "b")), 1:2, "=="))
  low <- p <= 0.5
  expect_equal(rel$n, c(sum(low), sum(!low)))
  expect_equal(rel$predicted, c(mean(p[low]), mean(p[!low])))
  expect_equal(rel$observed, c(mean(hit[low]), mean(hit[!low])))
  expect_true(all(rel$lower <= rel$observed & rel$observed <= rel$upper))
  expect_error(reliability(g, x, c("a", "b", "a", "c")), "`c`",
               class = "tarvik_error_input")
  expect_error(reliability(g, x, truth[1:3]), "4 elements",
               class = "tarvik_error_input")
  expect_error(reliability(g), "only a fit", class = "tarvik_error_input")
})

test_that("a fit's training cases are found again from its call", {
  X <- as.matrix(iris[1:4])
  fit <- gau_fit(X, iris$Species, subset = 1:120, draws = 10)
  rel_fit <- reliability(fit)
  rel_given <- reliability(fit, X[1:120, ], iris$Species[1:120])
  expect_equal(rel_fit, rel_given)
})

test_that("coef() of a fit gives the posterior mean of each sd, as its draws average", {
  # Three cases a class: a posterior shape near 3, where the mean of sigma
  # is some 12 % above sqrt(b / a).  Each mean of 20000 draws is within
  # 0.3 % (one sd) of it.
  set.seed(1)
  d <- data.frame(u = c(1, 2, 4, 6, 9, 10), v = c(1, 3, 2, 7, 3, 5) * 100,
                  y = factor(rep(c("a", "b"), each = 3)))
  f <- gau_fit(y ~ ., d, draws = 20000, decorrelate = FALSE)
  expect_equal(unname(coef(f)[c("sigma[u]", "sigma[v]")]), unname(rowMeans(f$sigma)),
               tolerance = 0.015)
})
