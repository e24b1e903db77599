# tidy(), glance() and augment(): one row per parameter agreeing with coef()
# and the draws, one row per model, and the tidymodels prediction columns.

test_that("tidy() summarises every parameter in original units", {
  skip_if_not_installed("generics")
  set.seed(8)
  # (one covariance for all classes, so that the pooled sd below is the
  # model's: class-specific parts give setosa its own, smaller one)
  fit <- gau_fit(Species ~ ., data = iris, draws = 500, spread = "shared")
  td <- generics::tidy(fit, conf.level = 0.9)
  expect_named(td, c("term", "parameter", "class", "feature", "estimate",
                     "std.error", "conf.low", "conf.high"))
  expect_identical(nrow(td), 16L)
  expect_equal(td$estimate, unname(coef(fit)))
  expect_identical(td$class[1:4], rep("setosa", 4))
  expect_true(all(td$conf.low < td$estimate & td$estimate < td$conf.high))
  # The sd of the setosa sepal length mean: sigma / sqrt(50), about.
  expect_equal(td$std.error[1], 0.51 / sqrt(50), tolerance = 0.15)
  # (a relative tolerance: expect_equal()'s is absolute below it)
  expect_lt(abs(td$std.error[1] / (0.51 / sqrt(50)) - 1), 0.15)
  # Draws of known spread: std.error is the sd over the draws, not the
  # variance.
  d <- sampler_draws(n_draws = 50, n_features = 2, n_classes = 3)
  d$mu <- d$mu * 10
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first")
  tg <- generics::tidy(g)
  expect_equal(tg$std.error, c(apply(d$mu, 2:3, stats::sd), apply(d$sigma, 2, stats::sd)))
})

test_that("glance() gives one row; augment() adds the prediction columns", {
  skip_if_not_installed("generics")
  set.seed(9)
  fit <- gau_fit(Species ~ ., data = iris, draws = 100)
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(unlist(gl[c("nobs", "classes", "features", "draws")]),
                   c(nobs = 150L, classes = 3L, features = 4L, draws = 100L))
  expect_identical(gl$logLik, as.numeric(logLik(fit)))
  g <- gau_draws(fit$mu, fit$sigma)
  expect_false("logLik" %in% names(generics::glance(g)))
  # Draws with as many features as classes would hide the two swapped.
  d <- sampler_draws(n_draws = 5, n_features = 2, n_classes = 3)
  gd <- generics::glance(gau_draws(d$mu, d$sigma, layout = "draws_first"))
  expect_identical(unlist(gd[c("nobs", "classes", "features", "draws")]),
                   c(nobs = NA_integer_, classes = 3L, features = 2L, draws = 5L))

  au <- generics::augment(fit, iris[c(1, 51, 101), ])
  prob <- predict(fit, iris[c(1, 51, 101), ])
  expect_named(au, c(names(iris), ".pred_class", ".pred_setosa",
                     ".pred_versicolor", ".pred_virginica"))
  expect_equal(as.matrix(au[7:9]), unname(prob), ignore_attr = TRUE)
  expect_identical(au$.pred_class, predict(fit, iris[c(1, 51, 101), ], type = "class"))
  train <- generics::augment(fit)
  expect_identical(nrow(train), 150L)
  expect_identical(train$Species, iris$Species)
  expect_equal(as.matrix(train[7:9]), unname(fitted(fit)), ignore_attr = TRUE)
  # A factor feature: the training cases are the model matrix's columns.
  d <- data.frame(y = iris$Species, w = iris$Sepal.Width,
                  g = factor(rep(c("a", "b", "c"), 50)))
  fg <- gau_fit(y ~ ., data = d, draws = 20)
  tg <- generics::augment(fg)
  expect_named(tg, c("w", "gb", "gc", "y", ".pred_class", ".pred_setosa",
                     ".pred_versicolor", ".pred_virginica"))
  expect_equal(as.matrix(tg[6:8]), unname(predict(fg, d)), ignore_attr = TRUE)
  fx <- gau_fit(as.matrix(iris[1:4]), iris$Species, draws = 20)
  expect_identical(generics::augment(fx)$.truth, iris$Species)
})

test_that("tidy()'s interval is the central 95 % by default", {
  skip_if_not_installed("generics")
  d <- sampler_draws(n_draws = 40, n_features = 1, n_classes = 2)
  g <- gau_draws(d$mu, d$sigma, layout = "draws_first")
  t0 <- generics::tidy(g)
  expect_equal(t0, generics::tidy(g, conf.level = 0.95))
  expect_equal(t0$conf.low[1], unname(quantile(d$mu[, 1, 1], 0.025)), tolerance = 1e-12)
})
