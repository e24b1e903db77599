# gau_fit()'s interfaces: formula and x/y, subset and na.action, the model
# matrix, and R's model methods.

test_that("the two interfaces, subset and na.action give the same fit", {
  df <- iris
  df$Sepal.Width[3] <- NA
  set.seed(1)
  a <- gau_fit(Species ~ Sepal.Length + Sepal.Width, df, subset = -(1:2),
               draws = 50, decorrelate = FALSE)
  set.seed(1)
  b <- gau_fit(df[c("Sepal.Length", "Sepal.Width")], df$Species,
               subset = -(1:2), draws = 50, decorrelate = FALSE)
  expect_equal(a$posterior, b$posterior)
  expect_identical(a$mu, b$mu)
  expect_identical(sum(a$counts), 147L)
  expect_identical(a$features, c("Sepal.Length", "Sepal.Width"))
  expect_error(gau_fit(Species ~ ., df, na.action = na.fail), "missing")
  # Terms the formula computes are features, evaluated again on newdata.
  fit <- gau_fit(Species ~ log(Petal.Length) + Sepal.Width, iris, draws = 50)
  expect_identical(fit$inputs, c("log(Petal.Length)", "Sepal.Width"))
  expect_identical(rownames(predict(fit, iris[c(5, 60), 2:3])), c("5", "60"))
  # A removed term is no feature, and newdata need not have it.
  fit <- gau_fit(Species ~ . - Sepal.Width, iris, draws = 50)
  expect_identical(fit$inputs, c("Sepal.Length", "Petal.Length", "Petal.Width"))
  expect_identical(dim(predict(fit, iris[1:2, -2])), c(2L, 3L))
  # predict() on a draw-based fit is the classifier object's predict()
  x <- as.matrix(iris[c(5, 60), c("Sepal.Length", "Sepal.Width")])
  expect_identical(predict(b, x, method = "draws"),
                   pred_gau(x, b$mu, b$sigma, b$log_prior))
})

test_that("a logical subset picks exactly its rows in both interfaces", {
  keep <- rep(c(TRUE, FALSE, TRUE), 50)
  set.seed(9)
  a <- gau_fit(iris[1:4], iris$Species, subset = keep, draws = 5,
               decorrelate = FALSE)
  set.seed(9)
  b <- gau_fit(iris[keep, 1:4], iris$Species[keep], draws = 5,
               decorrelate = FALSE)
  set.seed(9)
  f <- gau_fit(Species ~ ., iris, subset = keep, draws = 5,
               decorrelate = FALSE)
  expect_identical(a$posterior, b$posterior)
  expect_identical(f$posterior, b$posterior)
  expect_identical(sum(a$counts), 100L)
})

test_that("a formula's features are the columns of its model matrix", {
  # iris with a factor, an ordered factor and a logical variable.
  peng <- iris
  names(peng) <- c("bill_length_mm", "bill_depth_mm", "flipper_length_mm",
                   "body_mass_g", "species")
  set.seed(14)
  peng$island <- factor(sample(c("Biscoe", "Dream", "Torgersen"), 150, TRUE))
  peng$sex <- ordered(sample(c("f", "m"), 150, TRUE))
  peng$big <- peng$body_mass_g > 1.3
  cases <- list(
    species ~ .,
    species ~ island + bill_length_mm * flipper_length_mm,
    species ~ poly(bill_length_mm, 2) + log(body_mass_g) + big,
    species ~ sex:bill_depth_mm + flipper_length_mm
  )
  for (f in cases) {
    fit <- gau_fit(f, peng, draws = 10, decorrelate = FALSE)
    mm <- model.matrix(f, peng)[, -1, drop = FALSE]
    expect_identical(fit$inputs, colnames(mm), label = deparse(f))
    expect_equal(training_cases(fit)$x, mm, ignore_attr = TRUE)
    expect_identical(training_cases(fit)$y, peng$species)
    # newdata gets the same model matrix: predicting from the data frame
    # and from the training matrix agree.
    expect_equal(suppressWarnings(predict(fit, peng[c(3, 120), ])),
                 suppressWarnings(predict(fit))[c(3, 120), ],
                 ignore_attr = TRUE, tolerance = 1e-12)
  }
  fit <- gau_fit(species ~ island + bill_length_mm, peng, draws = 10)
  new <- peng[1:2, ]
  new$island <- factor(c("Dream", "Atlantis"))
  expect_error(predict(fit, new),
               "column `island` of `newdata` has the level \"Atlantis\"",
               class = "tarvik_error_input")
  expect_error(predict(fit, peng[1:2, c("species", "bill_length_mm")]),
               "`newdata` has no column `island`, a variable of the model's formula",
               class = "tarvik_error_input")
  # The far test looks at the numeric columns only.
  expect_identical(fit$far_columns, c(FALSE, FALSE, TRUE))
})

test_that("R's model methods: predict() without newdata, fitted(), nobs(), logLik()", {
  fit <- gau_fit(Species ~ ., iris, draws = 10)
  expect_identical(nobs(fit), 150L)
  expect_equal(fitted(fit), predict(fit, iris), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(dim(predict(fit, type = "density")), c(150L, 3L))
  # logLik: the evidence, checked for one feature and two classes by
  # integrating the likelihood over the prior numerically.
  d <- data.frame(f = c(0.5, 2, 3.5, 4), y = factor(c("a", "a", "b", "b")))
  one <- gau_fit(y ~ f, d, k0 = 1, a0 = 2, b0 = 1.5, m0 = 1, alpha = 1,
                 draws = 10, decorrelate = FALSE)
  lik <- function(s2) {
    # mu_c integrated out per class: normal marginal of the class's values.
    vapply(s2, function(v) {
      prod(vapply(c("a", "b"), function(c) {
        x <- d$f[d$y == c]
        n <- length(x)
        S <- v * (diag(n) + matrix(1, n, n))
        exp(-0.5 * sum((x - 1) * solve(S, x - 1))) /
          sqrt((2 * pi)^n * det(S))
      }, numeric(1))) * dgamma(1 / v, 2, rate = 1.5) / v^2
    }, numeric(1))
  }
  labels <- log(beta(1 + 2, 1 + 2) / beta(1, 1))
  by_hand <- log(integrate(lik, 0, Inf, rel.tol = 1e-10)$value) + labels
  ll <- logLik(one)
  expect_equal(as.numeric(ll), by_hand, tolerance = 1e-8)
  expect_identical(attr(ll, "df"), 4L)
  # Rescaling the feature moves the evidence by the Jacobian alone.
  d$f <- d$f * 1e-100
  tiny <- gau_fit(y ~ f, d, k0 = 1, a0 = 2, b0 = 1.5e-200, m0 = 1e-100,
                  draws = 10, decorrelate = FALSE)
  expect_equal(as.numeric(logLik(tiny)), by_hand + 4 * 100 * log(10),
               tolerance = 1e-10)
})

test_that("na.pass fits each feature from the cases that observe it", {
  df <- iris
  df$Sepal.Width[c(3, 60, 61)] <- NA
  df$Petal.Length[c(3, 110)] <- NA
  df$Species[7] <- NA
  fit <- gau_fit(Species ~ ., df, na.action = na.pass, draws = 10,
                 decorrelate = FALSE)
  for (f in names(iris)[1:4]) {
    ok <- !is.na(df[[f]]) & !is.na(df$Species)
    one <- gau_fit(df[ok, f, drop = FALSE], df$Species[ok], draws = 10,
                   decorrelate = FALSE,
                   m0 = fit$prior$m0[[f]], b0 = fit$prior$b0[[f]])
    expect_equal(fit$posterior$m[f, ], one$posterior$m[1, ],
                 tolerance = 1e-12, label = f)
    expect_equal(fit$posterior$b[[f]], one$posterior$b[[1]],
                 tolerance = 1e-12, label = f)
    expect_equal(fit$posterior$a[[f]], one$posterior$a[[1]], label = f)
  }
  expect_identical(nobs(fit), 149L)
  out <- capture.output(print(fit))
  expect_true(any(grepl("1 case dropped: class missing", out, fixed = TRUE)))
  expect_true(any(grepl("591 values of 596 used; 5 missing", out, fixed = TRUE)))
  # the default drops the cases, and says so
  omit <- gau_fit(Species ~ ., df, draws = 10, decorrelate = FALSE)
  expect_identical(nobs(omit), 145L)
  expect_true(any(grepl("5 cases dropped for missing values",
                        capture.output(print(omit)), fixed = TRUE)))
  expect_error(gau_fit(Species ~ ., df, na.action = na.pass),
               "`decorrelate = TRUE` cannot use", class = "tarvik_error_input")
  # the x/y interface does the same
  xy <- gau_fit(df[1:4], df$Species, na.action = na.pass, draws = 10,
                decorrelate = FALSE)
  expect_equal(xy$posterior, fit$posterior)
})

test_that("a subset in another order fits the rows it names", {
  rows <- c(150:51, 1:50)
  set.seed(15)
  a <- gau_fit(iris[1:4], iris$Species, subset = rows, draws = 5)
  set.seed(15)
  b <- gau_fit(iris[rows, 1:4], iris$Species[rows], draws = 5)
  expect_identical(a$posterior, b$posterior)
  expect_identical(training_cases(a)$y, iris$Species[rows])
})

test_that("a number of draws that is not whole is refused, not truncated", {
  expect_error(gau_fit(Species ~ ., iris, draws = 2.5),
               "`draws` must be one positive whole number, not 2.5", fixed = TRUE,
               class = "tarvik_error_input")
})

test_that("the x/y interface's subset and na.action act as the formula's", {
  df <- iris
  df$Sepal.Width[c(3, 60)] <- NA
  df$Species[140] <- NA
  rows <- c(150:51, 1:40)
  # The rows dropped for missing values are named as rows of `x`, in the
  # order of the subset; a missing value outside the subset counts for
  # nothing, for na.fail too.
  a <- gau_fit(df[1:4], df$Species, subset = rows, draws = 5,
               decorrelate = FALSE)
  expect_identical(unclass(a$na_action), c(140L, 60L, 3L))
  expect_identical(nobs(a), length(rows) - 3L)
  f <- gau_fit(Species ~ ., df[rows, ], draws = 5, decorrelate = FALSE)
  expect_identical(a$posterior, f$posterior)
  expect_identical(nobs(gau_fit(df[1:4], df$Species, subset = c(4:59, 61:139),
                                na.action = na.fail, draws = 5)), 135L)
  # Any other na.action drops the cases, as na.omit does.
  ex <- gau_fit(df[1:4], df$Species, na.action = na.exclude, draws = 5,
                decorrelate = FALSE)
  expect_identical(ex$na_action, structure(c(3L, 60L, 140L), class = "omit"))
  cases <- list(
    list(quote(gau_fit(df[1:4], df$Species, na.action = na.fail)),
         "`na.action = na.fail` and the training data have missing values"),
    list(quote(gau_fit(df[1:4], df$Species, subset = c(1, 151))),
         "`subset` must pick rows of `df[1:4]` by logical or whole-number index"),
    list(quote(gau_fit(df[1:4], df$Species, subset = "a")),
         "`subset` must pick rows of `df[1:4]` by logical or whole-number index"),
    list(quote(gau_fit(df[1:4], df$Species, subset = c(-1, 2))),
         "`subset` must pick rows of `df[1:4]` by logical or whole-number index")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})
