# transform = "auto": the per-feature transform the fit chooses, and its
# round trip through predict(), coef(), the density and logLik() against
# the fit of the hand-transformed data.

# Two classes; `a` counts whose log1p is normal within each class (clearly
# skewed), `b` normal.
skewed_data <- function(n = 150, seed = 7) {
  set.seed(seed)
  y <- factor(rep(c("p", "q"), each = n))
  data.frame(a = round(expm1(rnorm(2 * n, rep(c(2, 3.5), each = n), 1.2))),
             b = rnorm(2 * n, rep(c(0, 0.5), each = n)), y = y)
}

test_that("a skewed feature is transformed, a normal one kept, dummies left alone", {
  d <- skewed_data()
  d$g <- factor(rep(c("u", "v", "w"), length.out = nrow(d)))
  d$s <- exp(rnorm(nrow(d), as.integer(d$y) / 2, 0.8))   # log-normal
  fit <- gau_fit(y ~ ., d, transform = "auto", decorrelate = FALSE, draws = 10)
  tf <- fit$transform
  expect_identical(tf$feature, c("a", "b", "s"))
  expect_identical(tf$kind, c("log1p", "identity", "yeo-johnson"))
  # A power well below 1 for the log-normal feature.
  expect_lt(tf$lambda[3], 0.3)
  expect_output(print(fit), "transform: a log1p, s Yeo-Johnson lambda")
  expect_output(print(summary(fit)), "Features transformed before the fit")

  expect_null(gau_fit(y ~ ., d, draws = 10)$transform)
  expect_error(gau_fit(y ~ ., d, transform = "log"),
               class = "tarvik_error_input", regexp = "`transform` must be one of")
})

test_that("a decorrelated fit keeps the transform only where it cross-validates clearly better", {
  d <- skewed_data()
  fit <- gau_fit(d[c("a", "b")], d$y, transform = "auto", draws = 10)
  cv <- attr(fit$transform, "cv")
  expect_lt(cv[["auto"]], cv[["none"]])
  expect_identical(fit$transform$kind, c("log1p", "identity"))
  # Iris's measurements gain likelihood from a power, not class separation.
  iris_fit <- gau_fit(Species ~ ., iris, transform = "auto", draws = 10)
  cv <- attr(iris_fit$transform, "cv")
  expect_gt(cv[["auto"]], cv[["none"]])
  expect_true(all(iris_fit$transform$kind == "identity"))
  expect_output(print(iris_fit), "transform: none chosen .*cross-validated log loss")
  expect_equal(predict(iris_fit, iris[1:5, ]),
               predict(gau_fit(Species ~ ., iris, draws = 10), iris[1:5, ]))
})

test_that("the cross-validation that keeps a transform scores as the fit predicts", {
  # Its per-case losses are those of the fit made on each fold's training
  # cases, predicting the held-out ones.
  X <- as.matrix(iris[1:4])
  g <- as.integer(iris$Species)
  cases <- tarvik:::spread_cases(X, g)
  for (decorrelate in c(FALSE, TRUE)) {
    cv <- list(prior = gau_prior(),
               spread = gau_spread("shared", decorrelate = decorrelate),
               classes = levels(iris$Species))
    ref <- numeric(length(g))
    for (k in seq_len(cases$folds)) {
      test <- cases$fold == k
      fit <- gau_fit(X[!test, ], iris$Species[!test], draws = 5,
                     decorrelate = decorrelate, spread = "shared")
      p <- predict(fit, X[test, ])
      ref[test] <- -log(p[cbind(seq_len(sum(test)), g[test])])
    }
    expect_equal(tarvik:::transform_cv_loss(X, g, cv), ref, tolerance = 1e-10,
                 label = sprintf("decorrelate = %s", decorrelate))
  }
})

test_that("predict(), coef(), density and logLik() as for the hand-transformed data", {
  d <- skewed_data()
  new <- data.frame(a = c(0, 3, 40, 500, NA), b = c(0, 1, -1, 0.2, 0.5))
  hand <- function(x) transform(x, a = log1p(a))
  for (decorrelate in c(TRUE, FALSE)) {
    set.seed(3)
    auto <- gau_fit(d[c("a", "b")], d$y, transform = "auto",
                    decorrelate = decorrelate, draws = 20)
    set.seed(3)
    ref <- gau_fit(hand(d[c("a", "b")]), d$y, decorrelate = decorrelate,
                   draws = 20)
    expect_identical(auto$transform$kind, c("log1p", "identity"))
    label <- sprintf("decorrelate = %s", decorrelate)
    expect_equal(predict(auto, new), predict(ref, hand(new)),
                 tolerance = 1e-12, label = label)
    # The training cases are kept in their own units and transformed again.
    expect_equal(auto$training$x, as.matrix(d[c("a", "b")]), ignore_attr = TRUE)
    expect_equal(fitted(auto), fitted(ref), tolerance = 1e-12, label = label)
    # Class means in the original units: the inverse of log1p's mean.
    cf <- coef(auto)
    cr <- coef(ref)
    at <- c("mu[a,p]", "mu[a,q]")
    expect_equal(cf[at], expm1(cr[at]), tolerance = 1e-12, label = label)
    expect_equal(cf[-match(at, names(cf))], cr[-match(at, names(cr))],
                 tolerance = 1e-12, label = label)
    # A log density of x: that of log1p(a), b plus log |d log1p(a) / da|,
    # the missing value adding nothing.
    da <- predict(auto, new, type = "density")
    dr <- predict(ref, hand(new), type = "density")
    jac <- ifelse(is.na(new$a), 0, -log1p(new$a))
    expect_equal(da$log_density, dr$log_density + jac, tolerance = 1e-12,
                 label = label)
    expect_equal(da$p_far, dr$p_far, tolerance = 1e-12, label = label)
    expect_equal(as.numeric(logLik(auto)),
                 as.numeric(logLik(ref)) - sum(log1p(d$a)), tolerance = 1e-12,
                 label = label)
  }
  # Missing training values (decorrelate = FALSE, na.pass) stay missing.
  d$a[c(2, 200)] <- NA
  set.seed(3)
  auto <- gau_fit(d[c("a", "b")], d$y, transform = "auto", decorrelate = FALSE,
                  na.action = stats::na.pass, draws = 20)
  set.seed(3)
  ref <- gau_fit(hand(d[c("a", "b")]), d$y, decorrelate = FALSE,
                 na.action = stats::na.pass, draws = 20)
  expect_identical(auto$transform$kind, c("log1p", "identity"))
  expect_equal(predict(auto, new), predict(ref, hand(new)), tolerance = 1e-12)
  expect_equal(fitted(auto), fitted(ref), tolerance = 1e-12)
  d <- skewed_data()
  # summary()'s class means in original units: the inverse of the
  # transformed ones, interval ends too.
  s_auto <- summary(auto <- gau_fit(d[c("a", "b")], d$y, transform = "auto",
                                    draws = 50))$mu_inputs
  expect_true(all(s_auto$lower[s_auto$feature == "a"] <
                    s_auto$mean[s_auto$feature == "a"]))
  expect_equal(s_auto$mean[s_auto$feature == "a"],
               unname(coef(auto)[c("mu[a,p]", "mu[a,q]")]), tolerance = 1e-12)
})

test_that("tidy() gives the class means' draws in original units, around coef()", {
  skip_if_not_installed("generics")
  d <- skewed_data()
  set.seed(5)
  auto <- gau_fit(y ~ a + b, d, transform = "auto", draws = 200)
  set.seed(5)
  ref <- gau_fit(y ~ a + b, transform(d, a = log1p(a)), draws = 200)
  ta <- generics::tidy(auto)
  tr <- generics::tidy(ref)
  at <- ta$parameter == "mu" & ta$feature == "a"
  # The same draws mapped back; the quantiles interpolate between two draws
  # on either scale, hence the tolerance.
  expect_equal(ta$conf.low[at], expm1(tr$conf.low[at]), tolerance = 1e-4)
  expect_equal(ta$conf.high[at], expm1(tr$conf.high[at]), tolerance = 1e-4)
  expect_true(all(ta$conf.low[at] < ta$estimate[at] &
                    ta$estimate[at] < ta$conf.high[at]))
  expect_equal(ta[!at, -1], tr[!at, -1], tolerance = 1e-12)
})

test_that("newdata below log1p's domain is transformed by its reflection", {
  # A count feature's held-out value may be negative, -1 and below
  # included: it takes sign(a) log1p(|a|), as a hand-transformed fit does.
  d <- skewed_data()
  set.seed(3)
  fit <- gau_fit(y ~ a + b, d, transform = "auto", draws = 10)
  expect_identical(fit$transform$kind, c("log1p", "identity"))
  set.seed(3)
  ref <- gau_fit(y ~ a + b, transform(d, a = log1p(a)), draws = 10)
  new <- data.frame(a = c(1, -0.5, -1, -14, -3e5), b = c(0, 0.3, -1, 2, 0))
  hand <- transform(new, a = sign(a) * log1p(abs(a)))
  # -3e5 is far from both classes, and flagged by both fits.
  expect_equal(suppressWarnings(predict(fit, new)),
               suppressWarnings(predict(ref, hand)), tolerance = 1e-12)
  da <- suppressWarnings(predict(fit, new, type = "density"))
  dr <- suppressWarnings(predict(ref, hand, type = "density"))
  expect_equal(da$log_density, dr$log_density - log1p(abs(new$a)),
               tolerance = 1e-12)
  # The reflection's inverse and log derivative (central differences).
  x <- c(-3e5, -14, -1, -1e-9, 0, 1e-9, 2, 40)
  t <- tarvik:::transform_values(x, "log1p", NA, NA)
  expect_equal(tarvik:::untransform_values(t, "log1p", NA, NA), x,
               tolerance = 1e-12)
  h <- 1e-6 * pmax(1, abs(x))
  num <- (tarvik:::transform_values(x + h, "log1p", NA, NA) -
            tarvik:::transform_values(x - h, "log1p", NA, NA)) / (2 * h)
  expect_equal(tarvik:::log_derivative(x, "log1p", NA, NA), log(num),
               tolerance = 1e-6)
  expect_equal(tarvik:::log_derivative_at(t, "log1p", NA, NA), log(num),
               tolerance = 1e-6)
})

test_that("the Yeo-Johnson power, its inverse and its log derivative", {
  z <- c(-50, -3, -1e-9, 0, 1e-9, 0.5, 3, 80)
  for (lambda in c(-2, -0.5, 0, 1e-10, 0.7, 1, 2 - 1e-10, 2, 3)) {
    t <- tarvik:::transform_values(z * 2, "yeo-johnson", lambda, 2)
    label <- sprintf("lambda = %s", lambda)
    expect_equal(tarvik:::untransform_values(t, "yeo-johnson", lambda, 2), z * 2,
                 tolerance = 1e-10, label = label)
    # The derivative by central differences, and from the transformed value.
    h <- 1e-6 * pmax(1, abs(z))
    num <- (tarvik:::yeo_johnson(z + h, lambda) -
              tarvik:::yeo_johnson(z - h, lambda)) / (2 * h)
    expect_equal(tarvik:::log_derivative(z * 2, "yeo-johnson", lambda, 2),
                 log(num) - log(2), tolerance = 1e-6, label = label)
    expect_equal(tarvik:::log_derivative_at(t, "yeo-johnson", lambda, 2),
                 tarvik:::log_derivative(z * 2, "yeo-johnson", lambda, 2),
                 tolerance = 1e-10, label = label)
  }
  expect_identical(tarvik:::yeo_johnson(z, 1), z)
})

test_that("a fitted power goes through predict() with missing values and through the engine", {
  d <- skewed_data()
  d$a <- d$a - 0.5                                   # no log on offer
  fit <- gau_fit(y ~ ., d, transform = "auto", draws = 10)
  expect_identical(fit$transform$kind[1], "yeo-johnson")
  new <- data.frame(a = c(-0.4, NA, 5, -0.45), b = c(NA, 0, 1, -1))
  prob <- predict(fit, new)
  expect_false(anyNA(prob))
  expect_equal(rowSums(prob), rep(1, 4), ignore_attr = TRUE)
  # The training cases through predict(), as newdata and as the fit's own.
  expect_equal(predict(fit), predict(fit, d), tolerance = 1e-12)
  # As the fit of the data transformed by hand with its lambda and scale,
  # the density with the power's log Jacobian.
  tf <- fit$transform
  power <- function(v) tarvik:::yeo_johnson(v / tf$scale[1], tf$lambda[1])
  set.seed(2)
  auto <- gau_fit(y ~ ., d, transform = "auto", draws = 10)
  set.seed(2)
  ref <- gau_fit(y ~ ., transform(d, a = power(a)), draws = 10)
  new_t <- transform(new, a = power(a))
  expect_equal(predict(auto, new), predict(ref, new_t), tolerance = 1e-12)
  z <- new$a / tf$scale[1]
  jac <- ifelse(is.na(z), 0, (tf$lambda[1] - 1) * sign(z) * log1p(abs(z)) -
                  log(tf$scale[1]))
  expect_equal(predict(auto, new, type = "density")$log_density,
               predict(ref, new_t, type = "density")$log_density + jac,
               tolerance = 1e-10)

  skip_if_not_installed("parsnip")
  eng <- parsnip::fit(
    parsnip::set_engine(parsnip::discrim_linear(), "tarvik", draws = 20,
                        transform = "auto"),
    y ~ ., data = d
  )
  expect_identical(eng$fit$transform$kind, fit$transform$kind)
})

test_that("the draws of a transformed fit are not exported on the transformed scale", {
  skip_if_not_installed("posterior")
  set.seed(1)
  n <- 600
  y <- factor(rep(c("a", "b"), each = n / 2))
  d <- data.frame(y, x1 = rlnorm(n, ifelse(y == "a", 0, 1), 1.2),
                  x2 = rnorm(n, ifelse(y == "a", 0, 0.5)))
  fit <- gau_fit(y ~ ., d, transform = "auto", draws = 20)
  expect_false(all(fit$transform$kind == "identity"))
  # Read back, such draws would take raw cases for transformed ones.
  for (export in list(posterior::as_draws_df, posterior::as_draws_array,
                      posterior::as_draws_rvars)) {
    expect_error(export(fit), "fit of transformed features \\(x1\\)",
                 class = "tarvik_error_input")
  }
  plain <- gau_fit(y ~ ., d, draws = 20)
  expect_s3_class(posterior::as_draws_df(plain), "draws_df")
})
