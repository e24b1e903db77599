# gau_fit()'s posterior: against a case worked by hand, the invariances the
# default prior promises, the decorrelating map, and the degenerate inputs.

# Three training cases of one feature: a at 0 and 2, b at 4.
hand_data <- data.frame(f = c(0, 2, 4), y = factor(c("a", "a", "b")))

test_that("the posterior and the exact predictive match a case worked by hand", {
  # Prior k0 = 1, a0 = 1, b0 = 1, m0 = 2, alpha = 1.  Then n_a = 2 with mean
  # 1, n_b = 1 with mean 4; within sum of squares 2; the shrinkage terms
  # 1 * 2 / 3 * (1 - 2)^2 = 2/3 and 1 * 1 / 2 * (4 - 2)^2 = 2, so
  # b = 1 + (2 + 2/3 + 2) / 2 = 10/3 and a = 1 + 3/2 = 5/2; locations
  # (2 + 2) / 3 = 4/3 and (2 + 4) / 2 = 3; squared scales
  # b / a * (1 + 1/k): 4/3 * 4/3 = 16/9 and 4/3 * 3/2 = 2; 5 degrees of
  # freedom; class probabilities (1 + 2) / 5 and (1 + 1) / 5.
  fit <- gau_fit(y ~ f, hand_data, k0 = 1, a0 = 1, b0 = 1, m0 = 2,
                 draws = 10, decorrelate = FALSE)
  expect_equal(fit$posterior$a, c(f = 5 / 2))
  expect_equal(fit$posterior$b, c(f = 10 / 3))
  expect_equal(fit$posterior$m, matrix(c(4 / 3, 3), 1,
                                       dimnames = list("f", c("a", "b"))))
  expect_equal(exp(fit$log_prior), c(a = 3 / 5, b = 2 / 5))

  x <- c(2, -30)
  w_a <- 3 / 5 * dt((x - 4 / 3) / (4 / 3), 5) / (4 / 3)
  w_b <- 2 / 5 * dt((x - 3) / sqrt(2), 5) / sqrt(2)
  prob <- predict(fit, data.frame(f = x), method = "exact")
  expect_equal(prob, cbind(w_a, w_b) / (w_a + w_b), tolerance = 1e-12,
               ignore_attr = TRUE)
  dens <- predict(fit, data.frame(f = x), type = "density")
  expect_equal(dens$log_density, log(w_a + w_b), tolerance = 1e-12)
  expect_identical(
    predict(fit, data.frame(f = x), type = "class", method = "exact"),
    factor(c("a", "a"), levels = c("a", "b"))
  )
})

test_that("the posterior mean of sigma^2 on iris is the pooled within-class variance", {
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  X <- as.matrix(iris[1:4])
  g <- iris$Species
  pooled <- colSums((X - (rowsum(X, g) / 50)[g, ])^2) / (150 - 3)
  ratio <- fit$posterior$b / (fit$posterior$a - 1) / pooled
  expect_true(all(abs(ratio - 1) < 0.02))
  # and so do the draws, within their Monte Carlo error
  set.seed(3)
  fit <- gau_fit(Species ~ ., iris, draws = 4000, decorrelate = FALSE)
  expect_equal(rowMeans(fit$sigma^2) / pooled, ratio, tolerance = 0.02)
})

test_that("rescaling a feature leaves the probabilities unchanged", {
  cm <- iris
  cm$Petal.Length <- cm$Petal.Length * 1e5
  cases <- cm[c(1, 51, 71, 101, 120, 134), ]
  orig <- iris[c(1, 51, 71, 101, 120, 134), ]
  for (decorrelate in c(FALSE, TRUE)) {
    set.seed(5)
    a <- gau_fit(Species ~ ., iris, draws = 500, decorrelate = decorrelate)
    set.seed(5)
    b <- gau_fit(Species ~ ., cm, draws = 500, decorrelate = decorrelate)
    expect_equal(predict(b, cases, method = "exact"),
                 predict(a, orig, method = "exact"), tolerance = 1e-9)
    expect_equal(predict(b, cases, method = "draws"),
                 predict(a, orig, method = "draws"), tolerance = 1e-9)
    # The density is in the units of the data: 1e5 times thinner.
    expect_equal(predict(b, cases, type = "density")$log_density,
                 predict(a, orig, type = "density")$log_density - log(1e5),
                 tolerance = 1e-9)
  }
})

test_that("priors are settable per feature and per class", {
  fit <- gau_fit(Species ~ Sepal.Length + Petal.Length, iris, draws = 10,
                 decorrelate = FALSE,
                 k0 = c(Petal.Length = 2, Sepal.Length = 1), a0 = 3,
                 b0 = c(1, 2), m0 = c(5, 4),
                 alpha = c(virginica = 3, setosa = 1, versicolor = 2))
  expect_identical(fit$prior$k0, c(Sepal.Length = 1, Petal.Length = 2))
  expect_identical(fit$prior$b0, c(Sepal.Length = 1, Petal.Length = 2))
  expect_equal(exp(fit$log_prior),
               c(setosa = 51, versicolor = 52, virginica = 53) / 156)
  expect_error(gau_fit(Species ~ ., iris, k0 = c(1, 2)),
               "`k0` must be one number or 4, one per feature, not 2 numbers",
               class = "tarvik_error_input")
  expect_error(gau_fit(Species ~ ., iris, a0 = -1),
               "`a0` must be positive and finite, not -1",
               class = "tarvik_error_input")
  expect_error(gau_fit(Species ~ Sepal.Length, iris, alpha = c(a = 1, b = 1, c = 1)),
               "the names of `alpha` must be the classes",
               class = "tarvik_error_input")
})

test_that("degenerate training data stop with an error naming the cause", {
  two <- droplevels(iris[1:100, ])
  inf <- two
  inf$Petal.Width[7] <- Inf
  one_class <- droplevels(iris[1:50, ])
  cases <- list(
    list(quote(gau_fit(Species ~ ., iris[1:50, ])),
         "the response `Species` must have training cases of at least 2 classes, not 1"),
    list(quote(gau_fit(Species ~ ., iris, k0 = c(0.01, 0.02, 0.01, 0.01))),
         "`k0` must be one number with `decorrelate = TRUE`: the class means share the full covariance's prior, and one weight"),
    list(quote(gau_fit(Species ~ ., inf)),
         "`Petal.Width` has an infinite value (row 7); features must be finite"),
    list(quote(gau_fit(Species ~ ., one_class)),
         "the response `Species` must have at least 2 classes, not 1"),
    list(quote(gau_fit(as.matrix(two[1:4]), as.integer(two$Species))),
         "`as.integer(two$Species)` must be a factor or a character vector of classes, not a numeric vector"),
    list(quote(gau_fit(two[1:4], two$Species[-1])),
         "`two$Species[-1]` must have 100 elements, one per row of `two[1:4]`, not 99"),
    list(quote(gau_fit(Species ~ Sepal.Length + offset(Sepal.Width), two)),
         "`formula` has an offset(), which has no meaning for a classifier of this kind; drop it"),
    list(quote(gau_fit(Species ~ ., two, weights = Sepal.Width)),
         "`weights` are not supported: every training case counts once; repeat or drop cases instead"),
    list(quote(gau_fit(setNames(two[1:2], c("a", NA)), two$Species)),
         "`setNames(two[1:2], c(\"a\", NA))` has a column without a name (column 2); name every column or none"),
    list(quote(gau_fit(Species ~ ., two, draws = 0)),
         "`draws` must be one positive whole number, not 0"),
    list(quote(gau_fit(Species ~ ., two, method = "exact")),
         "gau_fit() has no use for the argument `method`"),
    list(quote(gau_fit(Species ~ ., two[c(1:3, 51:52), ], shrink = 0)),
         "`decorrelate = TRUE` with `shrink = 0` needs at least as many training cases as classes plus features (6), not 5; leave `shrink` to the data or use `decorrelate = FALSE`"),
    list(quote(gau_fit(Species ~ ., two[c(1, 51), ])),
         "`decorrelate = TRUE` needs more training cases than classes (2), not 2; use `decorrelate = FALSE`"),
    list(quote(gau_fit(Species ~ ., two, shrink = 1.5)),
         "`shrink` must be NULL (chosen by the data) or one number in [0, 1], not 1.5")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
  dup <- two
  dup$twice <- dup$Sepal.Length * 2
  expect_error(gau_fit(Species ~ ., dup, shrink = 0),
               "linearly dependent", class = "tarvik_error_input")
})

test_that("degenerate but legal training data give documented results", {
  # A single case in a class: its means rest on that case, its sigma on all.
  one <- rbind(iris[1:50, ], iris[51, ])
  one <- droplevels(one)
  fit <- gau_fit(Species ~ ., one, draws = 100)
  expect_identical(unname(fit$counts), c(50L, 1L))
  prob <- predict(fit, iris[c(2, 52), ], method = "exact")
  expect_true(all(is.finite(prob)) && all(abs(rowSums(prob) - 1) < 1e-12))
  # A feature constant within every class separates them perfectly: a
  # warning, and proper (near 0/1) probabilities.
  sep <- data.frame(f = rep(c(1, 2), each = 5), g = rnorm(10),
                    y = factor(rep(c("a", "b"), each = 5)))
  expect_warning(fit <- gau_fit(y ~ ., sep, draws = 100, decorrelate = FALSE),
                 "`f` is constant within every class", class = "tarvik_warning_input")
  # Every such feature is named (Zoo has three), not the first alone.
  expect_warning(gau_fit(y ~ ., transform(sep, h = 3 * f), draws = 10,
                         decorrelate = FALSE),
                 "^`f`, `h` are constant within every class: they separate",
                 class = "tarvik_warning_input")
  # Decorrelated, its within-class spread is the prior's floor: the same
  # warning, and the same near 0/1 probabilities.
  for (spread in c("auto", "shared")) {
    expect_warning(dec <- gau_fit(y ~ ., sep, draws = 100, spread = spread),
                   "`f` is constant within every class",
                   class = "tarvik_warning_input")
    expect_equal(unname(predict(dec, data.frame(f = c(1, 2), g = 0))),
                 diag(2), tolerance = 1e-6)
  }
  # A case between the classes is far from both, and flagged.
  expect_warning(
    prob <- predict(fit, data.frame(f = c(1, 2, 1.5), g = 0), method = "exact"),
    "row 3", class = "tarvik_warning_far"
  )
  expect_true(all(is.finite(prob)))
  expect_equal(unname(prob[1:2, ]), diag(2), tolerance = 1e-6)
})

test_that("data that carry nothing in a column are fitted without it", {
  two <- droplevels(iris[1:100, ])
  const <- two
  const$Sepal.Width <- 3
  chr <- two
  chr$colour <- "blue"
  new <- two[c(1, 60), ]
  ref <- gau_fit(Species ~ . - Sepal.Width, two, draws = 10)
  ref_chr <- gau_fit(Species ~ ., two, draws = 10)
  # A feature with one value, numeric or not, in either interface: a
  # message naming it, the fit of the others, and newdata's value of it
  # (whatever it is) ignored.
  cases <- list(
    list(quote(gau_fit(Species ~ ., const, draws = 10)),
         "`Sepal.Width` has the same value", ref, const[c(1, 60), ]),
    list(quote(gau_fit(const[1:4], const$Species, draws = 10)),
         "column `Sepal.Width` of `const[1:4]` has the same value", ref,
         transform(const[c(1, 60), 1:4], Sepal.Width = 99)),
    list(quote(gau_fit(Species ~ ., chr, draws = 10)),
         "`colour` takes one value only in the training data: left out",
         ref_chr, transform(new, colour = "red"))
  )
  for (case in cases) {
    expect_message(fit <- eval(case[[1]]), case[[2]],
                   class = "tarvik_message_dropped", fixed = TRUE,
                   label = deparse(case[[1]]))
    expect_equal(predict(fit, case[[4]]), predict(case[[3]], new),
                 tolerance = 1e-12, label = deparse(case[[1]]))
  }
  # The x/y interface takes newdata with or without the column left out.
  fit <- suppressMessages(gau_fit(as.matrix(const[1:4]), const$Species,
                                  draws = 10))
  expect_equal(unname(predict(fit, unname(as.matrix(const[c(1, 60), 1:4])))),
               unname(predict(fit, as.matrix(const[c(1, 60), c(1, 3, 4)]))))
  expect_error(suppressMessages(gau_fit(Species ~ Sepal.Width, const)),
               "no feature is left", class = "tarvik_error_input")
  expect_error(suppressMessages(gau_fit(Species ~ colour, chr)),
               "`colour` takes one value only", class = "tarvik_error_input")
})

test_that("a level no training case has is left out, and marginalised in newdata", {
  set.seed(5)
  d <- iris
  # (A mostly in one class, so that reading K as A would tell)
  prot <- ifelse(d$Species == "setosa", "A", "B")
  prot[seq_len(150) %% 7 == 0] <- "B"
  prot[seq_len(150) %% 5 == 0] <- "K"
  d$prot <- factor(prot, levels = c("A", "B", "K"))
  tr <- d[d$prot != "K", ]
  k_cases <- d[d$prot == "K", ][1:4, ]
  as_a <- transform(k_cases, prot = factor("A", levels = levels(d$prot)))
  for (decorrelate in c(FALSE, TRUE)) {
    expect_message(fit <- gau_fit(Species ~ ., tr, draws = 50,
                                  decorrelate = decorrelate),
                   "`protK` has the same value in every training case: left out of the model",
                   class = "tarvik_message_dropped")
    expect_identical(fit$inputs, c(names(iris)[1:4], "protB"))
    expect_output(print(fit), "left out (one value in every training case): protK",
                  fixed = TRUE)
    p_k <- predict(fit, k_cases)
    # Not read as the reference level: the factor is integrated away, as a
    # missing value is.
    mm <- cbind(as.matrix(k_cases[1:4]), protB = NA)
    expect_equal(p_k, predict(fit, mm), tolerance = 1e-12)
    expect_gt(max(abs(log(p_k) - log(predict(fit, as_a)))), 0.01)
    expect_true(all(is.finite(p_k)) && all(abs(rowSums(p_k) - 1) < 1e-12))
    expect_identical(dim(predict(fit, k_cases, method = "draws")), c(4L, 3L))
  }
  # Features independent given the class: marginalising the factor is the
  # fit without it.
  fit <- suppressMessages(gau_fit(Species ~ ., tr, decorrelate = FALSE))
  without <- gau_fit(Species ~ . - prot, tr, decorrelate = FALSE)
  expect_equal(predict(fit, k_cases), predict(without, k_cases),
               tolerance = 1e-12)
  # A rare level that a fold of the spread's cross-validation misses
  # (one case) no longer stops the class-specific spread.
  rare <- transform(iris, kind = factor(ifelse(seq_len(150) == 7, "r",
                                               c("s", "t")[seq_len(150) %% 2 + 1])))
  fit <- gau_fit(Species ~ ., rare, spread = "class", draws = 10)
  expect_identical(fit$spread$choice, "stacked")
})

test_that("a class without training cases is left out with a warning, as lda() leaves it", {
  expect_warning(
    fit <- gau_fit(Species ~ ., iris[1:100, ], draws = 10),
    "class `virginica` of the response `Species` has no training case: left out",
    class = "tarvik_warning_input")
  expect_identical(fit$classes, c("setosa", "versicolor"))
  ref <- gau_fit(Species ~ ., droplevels(iris[1:100, ]), draws = 10)
  expect_equal(predict(fit, iris[c(1, 60, 120), ]),
               predict(ref, iris[c(1, 60, 120), ]), tolerance = 1e-12)
})

test_that("a separating feature is fitted, with a warning, by every spread", {
  d <- iris
  d$big <- d$Species == "virginica"
  for (spread in c("auto", "shared")) {
    expect_warning(fit <- gau_fit(Species ~ ., d, spread = spread, draws = 50),
                   "`bigTRUE` is constant within every class",
                   class = "tarvik_warning_input")
    p <- predict(fit, d)
    expect_true(all(is.finite(p)) && all(abs(rowSums(p) - 1) < 1e-12))
    # The separator decides virginica; the rest as without it.
    expect_true(all(p[d$big, "virginica"] > 1 - 1e-9))
    expect_true(all(p[!d$big, "virginica"] < 1e-9))
    expect_gt(mean(predict(fit, d, type = "class") == d$Species), 0.97)
  }
})

test_that("decorrelating needs n - C >= P cases, and n - C == P fits", {
  two <- droplevels(iris[c(1:3, 51:53), ])
  fit <- gau_fit(Species ~ ., two, draws = 10, shrink = 0)
  expect_identical(fit$features, paste0("z", 1:4))
  expect_true(all(is.finite(predict(fit, iris[c(4, 54), ], method = "exact"))))
  # Shrunk, fewer cases than features decorrelate too.
  fit <- gau_fit(Species ~ ., two[-1, ], draws = 10)
  expect_gt(fit$map$shrink, 0)
  expect_true(all(is.finite(predict(fit, iris[c(4, 54), ]))))
})

test_that("the shrinkage maximises the evidence of the within-class scatter", {
  # The evidence of IW(nu, A I) for the scatter of the standardised
  # residuals, by hand from log-determinants, around the fit's choice.
  set.seed(13)
  n <- 40
  x <- matrix(rnorm(n * 3), n) %*% chol(matrix(c(1, 0.3, 0, 0.3, 1, 0.2,
                                                   0, 0.2, 1), 3))
  y <- factor(rep(c("a", "b"), each = n / 2))
  fit <- gau_fit(x, y, draws = 10, spread = "shared")
  r <- x - rowsum(x, y)[as.integer(y), ] / (n / 2)
  S <- crossprod(r)
  S <- S / sqrt(outer(diag(S), diag(S))) * (n - 2)
  m <- n - 2
  lmgamma <- function(a) sum(lgamma(a + (1 - 1:3) / 2))
  ev <- function(nu, A) {
    lmgamma((nu + m) / 2) - lmgamma(nu / 2) +
      nu / 2 * determinant(A * diag(3))$modulus -
      (nu + m) / 2 * determinant(A * diag(3) + S)$modulus
  }
  opt <- tarvik:::shrinkage_prior(eigen(S / m, symmetric = TRUE)$values, m, 3)
  nu <- opt[["nu"]]
  A <- opt[["A"]]
  best <- ev(nu, A)
  for (f in c(0.98, 1.02)) {
    expect_gt(best, ev(nu * f, A))
    expect_gt(best, ev(nu, A * f))
  }
  # The fit takes that optimum with nu held to P - 1 + m (the prior worth
  # no more than the data) and A scaled with it.
  expect_equal(fit$map$nu, min(nu, 2 + m), tolerance = 1e-10)
  expect_equal(fit$map$A, A * fit$map$nu / nu, tolerance = 1e-6)
  expect_equal(fit$map$shrink, fit$map$A / (fit$map$A + m), tolerance = 1e-12)
})

test_that("any units from 1e-300 to 1e300 give the same probabilities", {
  cases <- iris[c(1, 51, 71, 101, 120, 134), ]
  base <- list(gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE),
               gau_fit(Species ~ ., iris, draws = 10))
  for (s in c(1e-300, 1e-170, 1e-160, 1e160, 1e200, 1e300)) {
    scaled <- iris
    scaled[c(1, 3)] <- scaled[c(1, 3)] * s
    new <- cases
    new[c(1, 3)] <- new[c(1, 3)] * s
    for (k in 1:2) {
      fit <- expect_silent(gau_fit(Species ~ ., scaled, draws = 10,
                                   decorrelate = k == 2))
      expect_equal(predict(fit, new), predict(base[[k]], cases),
                   tolerance = 1e-12, label = sprintf("x %g, %d", s, k))
      expect_equal(predict(fit, new, type = "density")$log_density,
                   predict(base[[k]], cases, type = "density")$log_density -
                     2 * log(s), tolerance = 1e-12)
      expect_true(all(is.finite(fit$sigma) & fit$sigma > 0))
      expect_true(all(is.finite(predict(fit, new, method = "draws"))))
      expect_equal(summary(fit)$sigma$mean[-c(1, 3)],
                   summary(base[[k]])$sigma$mean[-c(1, 3)], tolerance = 1e-12)
    }
  }
  # A prior that leaves no finite posterior is named; a huge prior that
  # leaves one gives proper probabilities.
  tiny <- iris
  tiny[1:4] <- tiny[1:4] * 1e-300
  cases <- list(
    list(quote(gau_fit(Species ~ ., iris, m0 = 1e308, decorrelate = FALSE)),
         "`m0`"),
    list(quote(gau_fit(Species ~ ., tiny, b0 = 1e308, decorrelate = FALSE)),
         "`b0`"),
    list(quote(gau_fit(Species ~ ., iris, m0 = -1e308)), "`m0`"),
    list(quote(gau_fit(Species ~ ., iris, a0 = 1e308, decorrelate = FALSE)),
         NA),
    list(quote(gau_fit(Species ~ ., iris, k0 = 1e308)), NA),
    list(quote(gau_fit(Species ~ ., iris, b0 = 1e308)), NA)
  )
  for (case in cases) {
    if (is.na(case[[2]])) {
      fit <- eval(case[[1]])
      p <- predict(fit, iris[c(1, 51, 101), ])
      expect_true(all(is.finite(p)) && all(abs(rowSums(p) - 1) < 1e-12),
                  label = deparse(case[[1]]))
    } else {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                   class = "tarvik_error_input")
    }
  }
})

test_that("the covariance's posterior scale weights each class's spread by its count", {
  # Unequal classes: with equal counts every class weight is the same, and a
  # weight recycled along the wrong index would change nothing.
  train <- iris[c(1:40, 51:70, 101:110), ]
  fit <- gau_fit(Species ~ ., train, draws = 10, calibrate = FALSE)
  niw <- fit$niw
  p <- nrow(niw$m)
  z <- unclass(tarvik:::model_units(fit, as.matrix(train[fit$inputs])))
  n_c <- as.vector(table(train$Species))
  zbar <- t(rowsum(z, train$Species) / n_c)
  k0 <- niw$k[1] - n_c[1]
  expect_equal(niw$k, k0 + n_c)
  m0 <- (niw$k[1] * niw$m[, 1] - n_c[1] * zbar[, 1]) / k0
  psi <- diag(fit$map$A + fit$map$m, p)
  for (c in 1:3) {
    d <- zbar[, c] - m0
    psi <- psi + k0 * n_c[c] / (k0 + n_c[c]) * tcrossprod(d)
  }
  expect_equal(unname(niw$psi), unname(psi), tolerance = 1e-10)
})

test_that("a class's spread in a lattice feature is floored at its resolution", {
  # Feature 1 on a lattice of 0.5 (class 1 constant, class 2 spread well
  # above the floor), feature 2 continuous, feature 3 0/1 with class 2
  # constant and class 1 one case off.
  X <- cbind(c(1, 1, 1, 1, 0, 2, 0.5, 3), c(0.11, 0.3, 0.52, 0.7, 1, 2.3, 1.7, 0.4),
             c(0, 1, 0, 0, 1, 1, 1, 1))
  g <- rep(1:2, each = 4)
  st <- tarvik:::class_statistics(X, g, 2L, cross = TRUE, col_name = identity,
                                  call = NULL, by_class = TRUE)
  # (the classes' scatters in the statistics' units)
  U <- X / rep(st$unit, each = 8)
  own <- lapply(1:2, function(c) crossprod(scale(U[g == c, ], scale = FALSE)))
  lift <- tarvik:::resolution_lift(X, st$unit, g, 2L, NULL, own) *
    rep(st$unit^2, each = 2)
  floor <- 5 / 6                                      # (n_c + 1) / (n_c + 2)
  expect_equal(lift, rbind(c(0.25 * floor, 0, floor - 0.75),
                           c(0, 0, floor)), tolerance = 1e-12)
  # The pooled scatter takes the classes' lifts; `ssw` stays the data's.
  raw <- crossprod(X - apply(X, 2, function(v) ave(v, g)))
  expect_equal(diag(st$cross) * st$unit^2, diag(raw) + colSums(lift),
               tolerance = 1e-12)
  expect_equal(st$ssw * st$unit^2, diag(raw), tolerance = 1e-12)
  for (c in 1:2) {
    expect_equal(diag(st$class_cross[[c]]) * st$unit^2,
                 diag(crossprod(scale(X[g == c, ], scale = FALSE))) + lift[c, ],
                 tolerance = 1e-12)
  }
  # A class without cases (a fold's) has no floor.
  empty <- tarvik:::resolution_lift(X, st$unit, g, 3L, NULL,
                                    c(own, list(diag(0, 3))))
  expect_equal(empty[3, ], rep(0, 3))
  expect_equal(empty[1:2, ], lift / rep(st$unit^2, each = 2), tolerance = 1e-12)
  # Without cross-products (spread = "shared" pools them alike).
  shared <- tarvik:::class_statistics(X, g, 2L, cross = TRUE,
                                      col_name = identity, call = NULL)
  expect_equal(shared$cross, st$cross, tolerance = 1e-12)
  # Continuous measurements (iris, to 0.1 cm) are never floored.
  Xi <- as.matrix(iris[1:4])
  gi <- as.integer(iris$Species)
  si <- tarvik:::class_statistics(Xi, gi, 3L, cross = TRUE,
                                  col_name = identity, call = NULL)
  expect_equal(si$cross, crossprod(Xi / rep(si$unit, each = 150) -
                                     rowsum(Xi / rep(si$unit, each = 150),
                                            gi)[gi, ] / 50),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("a case off a small class's constant 0/1 value keeps the odds the rule of succession gives", {
  # Class a (5 cases) has b = 0 in every case, class b (30) half and half.
  # A case of class a's x with b = 1: by the rule of succession b = 1 has
  # chance 1 / 7 in class a, and with normal x the odds of a are about
  # 0.58; with a's spread in b left at 0 the fit gave them as 0.03.
  set.seed(3)
  d <- data.frame(y = factor(rep(c("a", "b"), c(5, 30))),
                  x = c(rnorm(5, 0), rnorm(30, 2)),
                  b = c(rep(0, 5), rbinom(30, 1, 0.5)))
  new <- data.frame(x = c(0, 0, 2), b = c(1, 0, 1))
  m <- tapply(d$x, d$y, mean)
  s <- sqrt(sum((d$x - m[d$y])^2) / 33)
  ref <- as.vector(table(d$y) * dnorm(0, m, s) *
                     (tapply(d$b, d$y, sum) + 1) / (table(d$y) + 2))
  fit <- gau_fit(y ~ ., d, draws = 4000)
  expect_identical(fit$spread$choice, "stacked")    # the folds fitted
  p <- predict(fit, new)
  expect_lt(abs(log(p[1, "a"] / p[1, "b"]) - log(ref[1] / ref[2])), log(4))
  expect_equal(predict(fit, new, type = "class"), factor(c("b", "a", "b"),
                                                         c("a", "b")))
  # Every verb predicts from the floored posterior: the draws (Monte Carlo
  # error of a probability here about 0.005 with 4000 draws), and the
  # density, which does not call the case far.
  expect_equal(unclass(predict(fit, new, method = "draws")), unclass(p),
               tolerance = 0.03, ignore_attr = TRUE)
  dens <- predict(fit, new, type = "density")
  expect_false(any(dens$far))
  # The floor scales with the lattice: b in other units, the same fit.
  d2 <- transform(d, b = b * 1024 + 3)
  p2 <- predict(gau_fit(y ~ ., d2, draws = 10), transform(new, b = b * 1024 + 3))
  expect_equal(unclass(p2), unclass(p), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the folds' statistics from the whole data's are those of the folds' own cases", {
  # Large features (units of 2^20) and small ones; a column that only two
  # held-out cases of fold 1 lift off 0 (constant within every class of
  # its training part only, and on a lattice of 1 elsewhere), a column
  # constant within every class throughout, and a class of one case (none
  # in fold 1's training part).
  x <- cbind(as.matrix(iris[1:4]) * c(1, 2^20, 1e-3, 1),
             rare = 0, flat = rep(c(1, 2, 3), each = 50))
  x[c(51, 56), "rare"] <- 1
  x <- rbind(x, c(5, 3 * 2^20, 1e-3, 2, 0, 4))
  g <- c(as.integer(iris$Species), 4L)
  stats <- tarvik:::class_statistics(x, g, 4L, cross = TRUE,
                                     col_name = function(j) "", call = NULL,
                                     by_class = TRUE)
  fold <- tarvik:::spread_cases(x, g)$fold
  got <- tarvik:::fold_statistics(stats, x, g, fold, 5L)
  for (k in 1:5) {
    tr <- fold != k
    want <- tarvik:::class_statistics(x[tr, ], g[tr], 4L, cross = TRUE,
                                      col_name = function(j) "", call = NULL,
                                      by_class = TRUE)
    u <- want$unit / stats$unit
    uu <- outer(u, u)
    close <- function(a, b) max(abs(a - b)) <= 1e-12 * max(abs(b), 1e-300)
    expect_identical(got[[k]]$counts, want$counts)
    expect_identical(got[[k]]$constant, want$constant)
    expect_true(close(got[[k]]$xbar, sweep(want$xbar, 2L, u, `*`)))
    expect_true(close(got[[k]]$cross, want$cross * uu))
    expect_true(close(got[[k]]$ssw, want$ssw * u^2))
    expect_true(close(got[[k]]$lift, sweep(want$lift, 2L, u^2, `*`)))
    for (c in 1:4) {
      expect_true(close(got[[k]]$class_cross[[c]], want$class_cross[[c]] * uu))
    }
  }
  expect_identical(got[[1L]]$constant, c(rep(FALSE, 4L), TRUE, TRUE))
  expect_identical(got[[2L]]$constant, c(rep(FALSE, 5L), TRUE))
  # (the 0/1 column's resolution floor lifts the classes it does not vary
  # in, where another one does: fold 2, not fold 1)
  expect_gt(min(got[[2L]]$lift[c(1L, 3L), 5L]), 0)
  expect_identical(got[[1L]]$lift[, 5L], rep(0, 4L))
})

test_that("draws that are not finite in the features' units stop", {
  post <- list(a = c(3, 3), b = c(1, 1), m = matrix(0, 2, 2),
               k = matrix(10, 2, 2))
  set.seed(1)
  ok <- tarvik:::draw_posterior(post, c(1, 1), 5, NULL)
  expect_identical(dim(ok$mu), c(2L, 2L, 5L))
  expect_true(all(is.finite(ok$mu)) && all(ok$sigma > 0))
  # A mean that overflows in the features' units, one not a number in the
  # model's (units 1, as a decorrelated fit's), a scale that overflows.
  cases <- list(
    list(m = matrix(c(1e308, 0, 0, 0), 2), unit = c(4, 1)),
    list(m = matrix(c(0, NaN, 0, 0), 2), unit = c(1, 1)),
    list(m = matrix(0, 2, 2), unit = c(1, 2^1023) * c(1, 2))
  )
  for (case in cases) {
    bad <- post
    bad$m <- case$m
    expect_error(tarvik:::draw_posterior(bad, case$unit, 5, NULL),
                 "not finite positive", class = "tarvik_error_input")
  }
})
