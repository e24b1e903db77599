# The tidymodels engine: both models fit through parsnip with tarvik's
# predictions in parsnip's conventions, and a workflow resampled and scored
# with yardstick agrees with the same folds computed by hand.

test_that("the tarvik engine fits discrim_linear() and naive_Bayes()", {
  skip_if_not_installed("parsnip")
  skip_if_not_installed("tibble")
  set.seed(1)
  new <- iris[c(1, 51, 101), ]
  lda_fit <- parsnip::fit(
    parsnip::set_engine(parsnip::discrim_linear(penalty = 0.5), "tarvik",
                        draws = 200, a0 = 1, k0 = 0.5),
    Species ~ ., data = iris
  )
  expect_false(is.null(lda_fit$fit$map))
  # One covariance for all classes (a linear boundary) unless asked.
  expect_null(lda_fit$fit$spread)
  # `penalty` is the shrinkage of the within-class correlations.
  expect_identical(lda_fit$fit$map$shrink, 0.5)
  expect_equal(unname(lda_fit$fit$prior$k0), rep(0.5, 4))
  expect_equal(unname(lda_fit$fit$prior$a0), rep(1, 4))
  prob <- predict(lda_fit, new, type = "prob")
  expect_named(prob, paste0(".pred_", levels(iris$Species)))
  expect_equal(as.matrix(prob), unname(predict(lda_fit$fit, new)),
               ignore_attr = TRUE)
  cls <- predict(lda_fit, new)
  expect_identical(cls$.pred_class, predict(lda_fit$fit, new, type = "class"))

  nb_fit <- parsnip::fit(
    parsnip::set_engine(parsnip::naive_Bayes(), "tarvik", draws = 50),
    Species ~ ., data = iris
  )
  expect_null(nb_fit$fit$map)

  # A factor is dummy-coded as gau_fit()'s formula codes it, `shrink` goes
  # through, and the probabilities are the exact predictive's.
  d <- data.frame(y = iris$Species, w = iris$Sepal.Width,
                  l = iris$Petal.Length, g = factor(rep(c("a", "b", "c"), 50)))
  f <- parsnip::fit(
    parsnip::set_engine(parsnip::discrim_linear(), "tarvik", draws = 20,
                        shrink = 0.2, spread = 0.5),
    y ~ ., data = d
  )
  expect_identical(f$fit$inputs, c("w", "l", "gb", "gc"))
  expect_identical(f$fit$map$shrink, 0.2)
  expect_identical(f$fit$spread$lambda, 0.5)
  own <- gau_fit(y ~ ., data = d, draws = 20, shrink = 0.2, spread = 0.5)
  expect_equal(as.matrix(predict(f, d[c(1, 51, 101), ], type = "prob")),
               unname(predict(own, d[c(1, 51, 101), ], method = "exact")),
               ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("a workflow goes through fit_resamples() and mn_log_loss()", {
  for (p in c("parsnip", "workflows", "tune", "yardstick", "rsample")) {
    skip_if_not_installed(p)
  }
  set.seed(2)
  folds <- rsample::vfold_cv(iris, v = 5, strata = Species)
  wf <- workflows::add_formula(
    workflows::add_model(
      workflows::workflow(),
      parsnip::set_engine(parsnip::naive_Bayes(), "tarvik", draws = 4000)
    ),
    Species ~ .
  )
  res <- tune::fit_resamples(
    wf, folds, metrics = yardstick::metric_set(yardstick::mn_log_loss),
    control = tune::control_resamples(save_pred = TRUE)
  )
  got <- tune::collect_metrics(res)
  expect_identical(got$.metric, "mn_log_loss")
  # The same folds by hand, with the exact predictive: the draws' estimate
  # of 4000 draws is within a few percent of it.
  by_hand <- vapply(folds$splits, function(s) {
    train <- rsample::analysis(s)
    test <- rsample::assessment(s)
    f <- gau_fit(Species ~ ., data = train, decorrelate = FALSE, draws = 1)
    p <- predict(f, test, method = "exact")
    -mean(log(p[cbind(seq_len(nrow(test)), as.integer(test$Species))]))
  }, numeric(1))
  expect_equal(got$mean, mean(by_hand), tolerance = 0.05)
  expect_identical(nrow(tune::collect_predictions(res)), 150L)
})

test_that("discrim_linear()'s penalty tunes the shrinkage over a range where it matters", {
  for (p in c("parsnip", "workflows", "tune", "yardstick", "rsample", "dials",
              "MASS")) {
    skip_if_not_installed(p)
  }
  model <- parsnip::set_engine(
    parsnip::discrim_linear(penalty = tune::tune()), "tarvik", draws = 1
  )
  # The default grid spans 10^-3 to 1: below it the fit no longer changes.
  param <- tune::extract_parameter_set_dials(model)$object[[1]]
  expect_identical(param$range, list(lower = -3, upper = 0))
  crabs <- MASS::crabs
  crabs$group <- interaction(crabs$sp, crabs$sex)
  wf <- workflows::workflow(group ~ FL + RW + CL + CW + BD, model)
  set.seed(3)
  res <- tune::tune_grid(
    wf, rsample::vfold_cv(crabs, v = 3, strata = group), grid = 5,
    metrics = yardstick::metric_set(yardstick::mn_log_loss)
  )
  loss <- tune::collect_metrics(res)
  loss <- loss$mean[order(loss$penalty)]
  expect_length(loss, 5L)
  # Shrinking the correlations of these strongly correlated measurements
  # costs more the more it shrinks: about 0.12 at 1e-3, over 1 at 1.
  expect_true(all(diff(loss) > 0))
  expect_gt(loss[5] - loss[1], 0.5)
})

test_that("regularization_method: \"diagonal\" fits independent features, others refused", {
  skip_if_not_installed("parsnip")
  skip_if_not_installed("tibble")
  diag_fit <- parsnip::fit(
    parsnip::set_engine(
      parsnip::discrim_linear(regularization_method = "diagonal"), "tarvik",
      draws = 10
    ),
    Species ~ ., data = iris
  )
  expect_null(diag_fit$fit$map)
  own <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  expect_equal(as.matrix(predict(diag_fit, iris[c(1, 51, 101), ], type = "prob")),
               unname(predict(own, iris[c(1, 51, 101), ])),
               ignore_attr = TRUE, tolerance = 1e-12)
  refused <- list(
    list(parsnip::discrim_linear(regularization_method = "shrink_mean"),
         "`regularization_method = \"shrink_mean\"` has no counterpart in the tarvik engine"),
    list(parsnip::discrim_linear(regularization_method = "min_distance"),
         "`regularization_method = \"min_distance\"` has no counterpart"),
    list(parsnip::discrim_linear(regularization_method = "shrink_cov"),
         "`regularization_method = \"shrink_cov\"` has no counterpart"),
    list(parsnip::discrim_linear(regularization_method = "ridge"),
         "`regularization_method` must be one of \"diagonal\""),
    list(parsnip::discrim_linear(penalty = 2),
         paste("`penalty` must be one number in [0, 1] (the shrinkage of the",
               "within-class correlations), not 2")),
    list(parsnip::discrim_linear(penalty = 0.1, regularization_method = "diagonal"),
         paste("`penalty` shrinks the within-class correlations, which",
               "`regularization_method = \"diagonal\"` leaves out"))
  )
  for (case in refused) {
    expect_error(
      parsnip::fit(parsnip::set_engine(case[[1]], "tarvik", draws = 10),
                   Species ~ ., data = iris),
      case[[2]], fixed = TRUE, class = "tarvik_error_input"
    )
  }
  expect_error(
    parsnip::fit(parsnip::set_engine(parsnip::discrim_linear(penalty = 0.1),
                                     "tarvik", draws = 10, shrink = 0.2),
                 Species ~ ., data = iris),
    "give one", class = "tarvik_error_input"
  )
})

test_that("the engine takes the controls whole, with the model's decorrelate and penalty", {
  skip_if_not_installed("parsnip")
  skip_if_not_installed("tibble")
  set.seed(3)
  f <- parsnip::fit(
    parsnip::set_engine(parsnip::discrim_linear(penalty = 0.2), "tarvik",
                        draws = 10, prior = gau_prior(k0 = 0.5),
                        spread = gau_spread(0.5, calibrate = FALSE)),
    Species ~ ., data = iris
  )
  expect_identical(f$fit$map$shrink, 0.2)
  expect_identical(f$fit$spread$lambda, 0.5)
  expect_identical(f$fit$calibration$by, "off")
  set.seed(3)
  own <- gau_fit(iris[1:4], iris$Species, draws = 10, k0 = 0.5, shrink = 0.2,
                 spread = 0.5, calibrate = FALSE)
  expect_identical(f$fit$mu, own$mu)
  expect_identical(f$fit$controls, own$controls)
  # The model's diagonal method leaves the correlations out whatever the
  # control said, and the control's shrinkage and the penalty are one.
  d <- parsnip::fit(
    parsnip::set_engine(
      parsnip::discrim_linear(regularization_method = "diagonal"), "tarvik",
      draws = 10, spread = gau_spread("shared")),
    Species ~ ., data = iris
  )
  expect_null(d$fit$map)
  expect_error(
    parsnip::fit(parsnip::set_engine(parsnip::discrim_linear(penalty = 0.1),
                                     "tarvik", draws = 10,
                                     spread = gau_spread(shrink = 0.3)),
                 Species ~ ., data = iris),
    "`shrink` is given twice", class = "tarvik_error_input"
  )
})
