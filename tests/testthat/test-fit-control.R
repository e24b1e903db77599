# gau_prior() and gau_spread(): their checks, and gau_fit() taking them
# whole or built from its old arguments.

# A fit without its call (which records how the settings were given).
fit_without_call <- function(fit) {
  fit$call <- NULL
  fit
}

test_that("bad settings stop with an input error naming the setting", {
  cases <- list(
    list(quote(gau_prior(k0 = -1)), "`k0` must be positive and finite, not -1"),
    list(quote(gau_prior(k0 = "a")),
         "`k0` must be one number or one per feature, not a character vector"),
    list(quote(gau_prior(a0 = c(1, Inf))), "`a0` must be positive and finite, not Inf"),
    list(quote(gau_prior(a0 = matrix(1, 2, 2))),
         "`a0` must be one number or one per feature, not a numeric matrix"),
    list(quote(gau_prior(b0 = 0)), "`b0` must be positive and finite, not 0"),
    list(quote(gau_prior(b0 = NA)),
         "`b0` must be NULL, one number or one per feature, not a logical vector"),
    list(quote(gau_prior(m0 = c(0, NA))), "`m0` must be finite, not NA"),
    list(quote(gau_prior(m0 = list(1))),
         "`m0` must be NULL, one number or one per feature, not a list"),
    list(quote(gau_prior(alpha = factor("a"))),
         "`alpha` must be one number or one per class, not a factor"),
    list(quote(gau_prior(alpha = c(1, NaN))),
         "`alpha` must be positive and finite, not NaN"),
    list(quote(gau_spread(spread = "each")),
         "`spread` must be \"auto\", \"shared\", \"class\" or one number in (0, 1), not \"each\""),
    list(quote(gau_spread(spread = 1)),
         "`spread` must be \"auto\", \"shared\", \"class\" or one number in (0, 1), not 1"),
    list(quote(gau_spread(calibrate = 0)),
         paste("`calibrate` must be TRUE, FALSE or one positive number (the",
               "factor of the within-class covariance), not 0")),
    list(quote(gau_spread(calibrate = NA)),
         paste("`calibrate` must be TRUE, FALSE or one positive number (the",
               "factor of the within-class covariance), not a logical vector")),
    list(quote(gau_spread(decorrelate = NA)),
         "`decorrelate` must be TRUE or FALSE, not NA"),
    list(quote(gau_spread(decorrelate = "yes")),
         "`decorrelate` must be TRUE or FALSE, not a character vector"),
    list(quote(gau_spread(shrink = -0.1)),
         "`shrink` must be NULL (chosen by the data) or one number in [0, 1], not -0.1"),
    list(quote(gau_spread(shrink = c(0.1, 0.2))),
         paste("`shrink` must be NULL (chosen by the data) or one number in",
               "[0, 1], not a numeric vector")),
    list(quote(gau_spread(spread = 0.5, decorrelate = FALSE)),
         paste("`spread` other than \"shared\" needs `decorrelate = TRUE`: with",
               "`decorrelate = FALSE` every class shares each feature's sd"))
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
    # The call is the constructor's; given to gau_fit() by name, the same
    # setting is refused with the same message against gau_fit().
    expect_identical(err$call, case[[1]])
    fit_call <- case[[1]]
    fit_call[[1]] <- quote(gau_fit)
    fit_call$x <- quote(iris[1:4])
    fit_call$y <- quote(iris$Species)
    err <- expect_error(eval(fit_call), class = "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(fit_call))
    expect_identical(err$call[[1]], quote(gau_fit))
  }
})

test_that("a setting given in a control and by name is refused, naming both", {
  cases <- list(
    list(quote(gau_fit(Species ~ ., iris, prior = gau_prior(k0 = 1), k0 = 2)),
         paste("`k0` is given twice: as the argument `k0` and in",
               "`prior = gau_prior()`; give it in one of them")),
    list(quote(gau_fit(iris[1:4], iris$Species, spread = gau_spread(),
                       shrink = 0.2)),
         paste("`shrink` is given twice: as the argument `shrink` and in",
               "`spread = gau_spread()`; give it in one of them")),
    list(quote(gau_fit(Species ~ ., iris, spread = gau_spread("shared"),
                       decorrelate = FALSE)),
         paste("`decorrelate` is given twice: as the argument `decorrelate` and",
               "in `spread = gau_spread()`; give it in one of them")),
    list(quote(gau_fit(Species ~ ., iris, a0 = 1, a0 = 2)),
         "`a0` is given twice; give it once"),
    list(quote(gau_fit(Species ~ ., iris, prior = list(k0 = 1))),
         "`prior` must be a gau_prior() object, not a list"),
    list(quote(gau_fit(Species ~ ., iris, prior = NULL)),
         "`prior` must be a gau_prior() object, not NULL"),
    list(quote(gau_fit(Species ~ ., iris, spread = NULL)),
         "`spread` must be \"auto\", \"shared\", \"class\" or one number in (0, 1), not NULL")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
  # A control edited by hand is checked again when it is used.
  p <- gau_prior()
  p$k0 <- -1
  expect_error(gau_fit(Species ~ ., iris, prior = p),
               "`k0` must be positive and finite, not -1", fixed = TRUE,
               class = "tarvik_error_input")
})

test_that("the old arguments and the controls give identical fits", {
  d <- iris[c(1:30, 51:80, 101:130), ]
  same <- function(a, b, label) {
    set.seed(4)
    fa <- eval(a)
    set.seed(4)
    fb <- eval(b)
    expect_identical(fit_without_call(fa), fit_without_call(fb), label = label)
  }
  pairs <- list(
    # the default settings, given or not
    list(quote(gau_fit(Species ~ ., d, draws = 20)),
         quote(gau_fit(Species ~ ., d, draws = 20, prior = gau_prior(),
                       spread = gau_spread()))),
    # a prior of every kind of setting, features independent
    list(quote(gau_fit(Species ~ ., d, draws = 20, decorrelate = FALSE,
                       k0 = c(Petal.Width = 2, Sepal.Length = 1,
                              Sepal.Width = 1, Petal.Length = 3),
                       a0 = 2, b0 = 0.5, m0 = c(5, 3, 4, 1),
                       alpha = c(2, 1, 1))),
         quote(gau_fit(Species ~ ., d, draws = 20,
                       spread = gau_spread(decorrelate = FALSE),
                       prior = gau_prior(k0 = c(Petal.Width = 2,
                                                Sepal.Length = 1,
                                                Sepal.Width = 1,
                                                Petal.Length = 3),
                                         a0 = 2, b0 = 0.5, m0 = c(5, 3, 4, 1),
                                         alpha = c(2, 1, 1))))),
    # the spread as a value and its other settings by name, against the
    # control; the prior's settings by name beside a spread control
    list(quote(gau_fit(d[1:4], d$Species, draws = 20, spread = "class",
                       shrink = 0.1, calibrate = 1.5, k0 = 0.5)),
         quote(gau_fit(d[1:4], d$Species, draws = 20, k0 = 0.5,
                       spread = gau_spread("class", calibrate = 1.5,
                                           shrink = 0.1)))),
    list(quote(gau_fit(d[1:4], d$Species, draws = 20, spread = 0.7,
                       calibrate = FALSE, a0 = 0.1)),
         quote(gau_fit(d[1:4], d$Species, draws = 20,
                       prior = gau_prior(a0 = 0.1),
                       spread = gau_spread(0.7, calibrate = FALSE))))
  )
  for (pr in pairs) same(pr[[1]], pr[[2]], deparse1(pr[[1]]))
  # The fit keeps the controls it was made with.
  fit <- gau_fit(Species ~ ., d, draws = 5, decorrelate = FALSE, k0 = 2)
  expect_identical(fit$controls,
                   list(prior = gau_prior(k0 = 2),
                        spread = gau_spread(decorrelate = FALSE)))
})

test_that("the controls print their settings and return themselves invisibly", {
  p <- gau_prior(k0 = c(a = 1, b = 2), alpha = 3)
  out <- capture.output(res <- withVisible(print(p)))
  expect_false(res$visible)
  expect_identical(res$value, p)
  expect_match(out, "k0 +a = 1, b = 2", all = FALSE)
  expect_match(out, "b0 +a0 times each feature's variance", all = FALSE)
  expect_match(out, "alpha +3$", all = FALSE)
  s <- gau_spread(0.3, calibrate = 2, shrink = 0)
  out <- capture.output(res <- withVisible(print(s)))
  expect_false(res$visible)
  expect_identical(res$value, s)
  expect_match(out, "spread +0.3$", all = FALSE)
  expect_match(out, "calibrate +2$", all = FALSE)
  expect_match(out, "shrink +0$", all = FALSE)
  out <- capture.output(print(gau_spread(decorrelate = FALSE)))
  expect_match(out, "shrink +none", all = FALSE)
})
