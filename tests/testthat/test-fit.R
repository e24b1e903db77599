# gau_fit() and predict() of a fit: the posterior and the exact predictive
# against a case worked by hand, the draws against the exact predictive, the
# invariances the default prior promises, and the degenerate inputs.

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

test_that("the draw-based probabilities converge to the exact ones", {
  set.seed(11)
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(FALSE, TRUE), ]
  # The Monte Carlo standard error of each draw-based probability, a ratio
  # of two means over the draws, from the draws' log weights
  # log_w[s, c] = log prior_c + log f_cs(x) themselves (delta method):
  # se = sd_s(w[s, c] - p[c] sum_c w[s, c]) / (sqrt(S) mean_s sum_c w).
  mc_se <- function(log_w) {
    w <- exp(log_w - max(log_w))
    total <- rowSums(w)
    apply(w, 2, function(wc) {
      sd(wc - mean(wc) / mean(total) * total) /
        (sqrt(nrow(w)) * mean(total))
    })
  }
  # 75 cases x 3 classes: 5 standard errors are exceeded with probability
  # about 1e-4 at all; the floor covers probabilities indistinguishable
  # from 0 or 1, where both are exact to rounding.
  within_mc <- function(drawn, exact, se, label) {
    expect_true(all(abs(drawn - exact) <= 5 * se + 1e-12), label = label)
    expect_gt(max(abs(drawn - exact)), 0)
  }
  for (decorrelate in c(FALSE, TRUE)) {
    fit <- gau_fit(Species ~ ., train, draws = 20000, decorrelate = decorrelate)
    # Without its full-covariance posterior a decorrelated fit is the model
    # given its rotation, whose draws are the plug-in ones in `mu` and
    # `sigma` and whose exact predictive is the product of Student-t's.
    if (decorrelate) fit$niw <- NULL
    exact <- predict(fit, test)
    drawn <- predict(fit, test, method = "draws")
    x <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
    if (!decorrelate) x <- as.matrix(test[fit$features])
    S <- dim(fit$mu)[3]
    se <- t(vapply(seq_len(nrow(x)), function(i) {
      mc_se(vapply(seq_along(fit$classes), function(c) {
        colSums(dnorm(x[i, ], fit$mu[, c, ], fit$sigma, log = TRUE)) +
          fit$log_prior[c]
      }, numeric(S)))
    }, numeric(3)))
    within_mc(drawn, exact, se, sprintf("plug-in, decorrelate = %s",
                                        decorrelate))
  }

  # A decorrelated fit as it is: its draws are those of the NIW posterior,
  # Sigma_s ~ IW(nu + n, Psi) and mu_cs | Sigma_s ~ N(m_c, Sigma_s / k_c),
  # and the class density of draw s is N(x; mu_cs, Sigma_s).
  S <- 3000
  fit <- gau_fit(Species ~ ., train, draws = S, spread = "shared")
  exact <- predict(fit, test)
  seed <- .Random.seed
  drawn <- predict(fit, test, method = "draws")
  expect_identical(.Random.seed, seed)          # the caller's RNG untouched
  expect_identical(predict(fit, test, method = "draws"), drawn)
  nd <- tarvik:::niw_draws(fit$niw, S)
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  log_w <- array(0, c(S, nrow(z), 3))
  for (s in seq_len(S)) {
    sigma <- chol2inv(nd$R[, , nd$idx[1L, s]])
    u <- chol(sigma)
    for (c in 1:3) {
      d <- backsolve(u, t(z) - nd$mu[, c, s], transpose = TRUE)
      log_w[s, , c] <- -colSums(d^2) / 2 - sum(log(diag(u))) -
        2 * log(2 * pi) + fit$log_prior[c]
    }
  }
  se <- t(vapply(seq_len(nrow(z)), function(i) mc_se(log_w[, i, ]),
                 numeric(3)))
  # A class far from a case gets its density from a few draws of a wide
  # Sigma (the t's heavy tail): there the weights' effective sample size
  # (sum w)^2 / sum w^2 is small and their sample sd no error bar.  Such a
  # class's probability is known to its order of magnitude only, so it and
  # its case's other classes get that much more room.
  ess <- apply(log_w, 2:3, function(l) {
    w <- exp(l - max(l))
    sum(w)^2 / sum(w^2)
  })
  loose <- apply(ifelse(ess < 100, exact, 0), 1, max)
  expect_gt(mean(loose < 1e-6), 0.75)      # the room only where p is tiny
  within_mc(drawn, exact, se + 2 * loose, "NIW draws")
  # The per-draw types are these draws' own probabilities.
  keep <- c(1, 1500, 3000)
  per <- predict(fit, test, type = "draws", ndraws = 3)
  by_hand <- exp(log_w[keep, , ])
  by_hand <- by_hand / as.vector(apply(by_hand, 1:2, sum))
  expect_equal(unclass(per), by_hand, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(dimnames(per)[[3]], fit$classes)
  iv <- predict(fit, test[1:5, ], type = "interval", level = 0.8)
  p_all <- exp(log_w[, 1:5, ])
  p_all <- p_all / as.vector(apply(p_all, 1:2, sum))
  expect_equal(iv[, , 1], apply(p_all, 2:3, quantile, 0.1), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(iv[, , 2], apply(p_all, 2:3, quantile, 0.9), tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("the decorrelated exact predictive is the mean of the normal over the NIW posterior", {
  # Draws of Sigma ~ IW(nu + n, Psi) and mu_c | Sigma ~ N(m_c, Sigma / k_c)
  # in the rotated units, the normal density averaged over them, against
  # the closed-form multivariate t.
  set.seed(17)
  train <- iris[c(TRUE, FALSE), ]
  test <- iris[c(2, 52, 71, 84, 107, 134), ]
  fit <- gau_fit(Species ~ ., train, draws = 10, spread = "shared")
  niw <- fit$niw
  p <- nrow(niw$m)
  S <- 20000
  z <- unclass(tarvik:::model_units(fit, as.matrix(test[fit$inputs])))
  prec <- stats::rWishart(S, niw$df + p - 1, solve(niw$psi))
  dens <- array(0, c(nrow(z), 3, S))
  for (s in seq_len(S)) {
    L <- chol(prec[, , s])                     # Sigma^-1 = L'L
    for (c in 1:3) {
      mu <- niw$m[, c] + backsolve(L, rnorm(p)) / sqrt(niw$k[c])
      r <- (z - rep(mu, each = nrow(z))) %*% t(L)
      dens[, c, s] <- exp(sum(log(diag(L))) - p / 2 * log(2 * pi) -
                            rowSums(r^2) / 2)
    }
  }
  mc <- apply(dens, c(1, 2), mean)
  se <- apply(dens, c(1, 2), sd) / sqrt(S)
  exact <- exp(predict(fit, test, type = "density")$log_density)
  # The class densities times the class probabilities sum to the case's
  # predictive density; per class, the multivariate t in the rotated units.
  w <- exp(fit$log_prior)
  lf <- log(predict(fit, test)) + log(exact) - fit$map$log_det -
    rep(log(w), each = nrow(z))
  ok <- mc > 50 * se                            # classes the draws resolve
  expect_true(sum(ok) >= 6)
  expect_true(all(abs(exp(lf[ok]) - mc[ok]) <= 5 * se[ok]))
  # The mixture density: the same draws, weighted by the class probabilities.
  mix <- as.vector(mc %*% w) * exp(fit$map$log_det)
  mix_se <- sqrt(as.vector(se^2 %*% w^2)) * exp(fit$map$log_det)
  expect_true(all(abs(exact - mix) <= 5 * mix_se))
  # p_far: Q_c / P is F(P, df) under class c; the largest tail over classes.
  Q <- vapply(1:3, function(c) {
    d <- sweep(z, 2L, niw$m[, c])
    rowSums((d %*% solve(niw$psi)) * d) * niw$df / (1 + 1 / niw$k[c])
  }, numeric(nrow(z)))
  tail <- unname(apply(pf(Q / p, p, niw$df, lower.tail = FALSE), 1, max))
  expect_equal(predict(fit, test, type = "density")$p_far, tail,
               tolerance = 1e-10)
})

test_that("a decorrelated fit's exact predictive integrates a missing value away", {
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 10,
                 spread = "shared")
  nd <- iris[c(2, 52, 104, 104), 1:4]
  nd$Petal.Width[1:2] <- NA
  nd$Sepal.Length[3] <- NA
  nd[4, ] <- NA
  prob <- predict(fit, nd)
  dens <- predict(fit, nd, type = "density")
  # Against the complete case's density integrated over the missing value,
  # per class (the class probability times the mixture density).
  for (i in 1:3) {
    miss <- which(is.na(nd[i, ]))
    at <- function(v, c) vapply(v, function(u) {
      r <- nd[i, ]
      r[miss] <- u
      d <- predict(fit, r, type = "density")$log_density
      exp(d) * if (c == 0) 1 else suppressWarnings(predict(fit, r))[c]
    }, numeric(1))
    total <- integrate(at, -10, 20, c = 0, subdivisions = 1000L,
                       rel.tol = 1e-9)$value
    expect_equal(dens$log_density[i], log(total), tolerance = 1e-6)
    by_class <- vapply(1:3, function(c) {
      integrate(at, -10, 20, c = c, subdivisions = 1000L,
                rel.tol = 1e-9)$value
    }, numeric(1))
    big <- by_class > 1e-6 * total
    expect_equal(unname(prob[i, big]), by_class[big] / total, tolerance = 1e-6)
  }
  # With every value missing: the class prior, density 1 on nothing.
  expect_equal(unname(prob[4, ]), unname(exp(fit$log_prior)))
  expect_identical(dens$log_density[4], 0)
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

test_that("predict() of a fit: far cases, missing values, bad arguments", {
  set.seed(2)
  fit <- gau_fit(Species ~ ., iris, draws = 200, decorrelate = FALSE)
  mm <- iris[c(1, 51), ]
  mm[1, 1:4] <- mm[1, 1:4] * 10
  expect_warning(prob <- predict(fit, mm, method = "exact"),
                 "1 case of `newdata` lies far from every class (row 1)",
                 fixed = TRUE, class = "tarvik_warning_far")
  expect_true(all(is.finite(prob)))
  dens <- predict(fit, mm, type = "density")
  expect_identical(dens$far, c(TRUE, FALSE))
  expect_lt(dens$log_density[1], -500)
  # The training cases themselves are not far.
  expect_false(any(predict(fit, iris, type = "density")$far))
  # Far cases are named by position in `newdata`, with their row name.
  three <- iris[c(80, 2, 3), ]
  three[c(1, 3), 1:4] <- three[c(1, 3), 1:4] * 10
  rownames(three)[3] <- "3"
  expect_warning(predict(fit, three, method = "exact"),
                 "2 cases of `newdata` lie far from every class (rows 1 \"80\", 3)",
                 fixed = TRUE, class = "tarvik_warning_far")

  # A missing value is left out of the exact predictive; with every feature
  # missing a case gets the class prior.
  na <- iris[c(1, 1), ]
  na$Petal.Width[2] <- NA
  reduced <- gau_fit(Species ~ Sepal.Length + Sepal.Width + Petal.Length,
                     iris, draws = 10, decorrelate = FALSE)
  expect_equal(predict(fit, na, method = "exact")[2, ],
               predict(reduced, iris[1, ], method = "exact")[1, ])
  na[2, 1:4] <- NA
  expect_equal(predict(fit, na, method = "exact")[2, ], exp(fit$log_prior))
  # A decorrelated fit leaves a value out in its exact predictive and in
  # its draws (see test-conjugate.R); the draw-by-draw verbs refuse.
  dc <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = TRUE)
  expect_equal(unname(predict(dc, na, method = "draws")[2, ]),
               unname(exp(dc$log_prior)))

  expect_error(predict(fit, iris[1:2, 1:3]),
               "`newdata` has no column `Petal.Width`, a variable of the model's formula",
               class = "tarvik_error_input")
  expect_error(predict(fit, iris[1, ], prior = c(0.5, 0.5, 0.5)),
               "`prior` must hold class probabilities, which sum to 1, not to 1.5",
               class = "tarvik_error_input")
  expect_error(predict(fit, iris[1, ], method = "exakt"),
               "`method` must be one of \"exact\", \"draws\", not \"exakt\"",
               fixed = TRUE, class = "tarvik_error_input")
  expect_equal(predict(fit, iris[71, ], method = "exact",
                       prior = c(setosa = 0, virginica = 0.5, versicolor = 0.5)),
               predict(fit, iris[71, ], method = "exact"), tolerance = 1e-12)
  expect_true(predict(fit, iris[71, ], method = "exact",
                      prior = c(0, 0.01, 0.99))[, "virginica"] >
                predict(fit, iris[71, ], method = "exact")[, "virginica"])
})

test_that("decorrelating keeps the map in the fit and applies it to newdata", {
  set.seed(4)
  fit <- gau_fit(Species ~ ., iris, draws = 500, shrink = 0)
  expect_identical(fit$features, paste0("z", 1:4))
  z <- sweep(as.matrix(iris[1:4]), 2, fit$map$center) %*% fit$map$rotation
  g <- iris$Species
  within <- z - (rowsum(z, g) / 50)[g, ]
  expect_equal(crossprod(within) / 147, diag(4), tolerance = 1e-10,
               ignore_attr = TRUE)
  # Feature order does not matter.
  set.seed(4)
  rev <- gau_fit(Species ~ Petal.Width + Petal.Length + Sepal.Width +
                   Sepal.Length, iris, draws = 500, shrink = 0)
  expect_equal(predict(rev, iris[c(71, 120), ], method = "exact"),
               predict(fit, iris[c(71, 120), ], method = "exact"),
               tolerance = 1e-10)
  expect_equal(predict(fit, iris[c(71, 120), ], method = "draws"),
               predict(fit, iris[c(71, 120), ], method = "exact"),
               tolerance = 0.05)
})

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

test_that("predict() of a fit refuses arguments it has no use for, and passes the prior to the draws", {
  set.seed(6)
  fit <- gau_fit(Species ~ ., iris, draws = 300, spread = "shared")
  expect_error(predict(fit, iris[1, ], methd = "exact"),
               "`methd` is not an argument of predict() for gau_fit objects",
               fixed = TRUE, class = "tarvik_error_input")
  # The message lists every argument each method takes.
  g <- gau_draws(fit$mu, fit$sigma)
  for (object in list(fit, g)) {
    msg <- tryCatch(predict(object, iris[1, 1:4], methd = "exact"),
                    tarvik_error_input = conditionMessage)
    takes <- strsplit(sub(".*; it takes ", "", msg), ", ")[[1]]
    method <- if (inherits(object, "gau_fit")) tarvik:::predict.gau_fit else
      tarvik:::predict.gau_draws
    expect_setequal(takes, paste0("`", c(setdiff(names(formals(method)), c("object", "...")),
                                         "missing_values", "ndraws", "level", "progress"),
                                  "`"))
  }
  prior <- c(0.1, 0.1, 0.8)
  # Without the map the draws are the classifier object's, and the prior
  # goes to pred_gau(); with it the NIW draws' class densities are
  # reweighted by it.
  flat <- gau_fit(Species ~ ., iris, draws = 300, decorrelate = FALSE)
  x <- as.matrix(iris[71, 1:4])
  expect_equal(predict(flat, iris[71, ], prior = prior, method = "draws"),
               pred_gau(x, flat$mu, flat$sigma, log(prior)), tolerance = 1e-12)
  p0 <- predict(fit, iris[70:71, ], method = "draws")
  w <- p0 * rep(prior / exp(fit$log_prior), each = 2)
  expect_equal(predict(fit, iris[70:71, ], prior = prior, method = "draws"),
               w / rowSums(w), tolerance = 1e-12)
  # A single feature given as a vector is named as the user named it.
  len <- iris$Petal.Length
  one <- gau_fit(len, iris$Species, draws = 10)
  expect_identical(one$inputs, "len")
  expect_identical(dim(predict(one, data.frame(len = c(1.4, 5)))), c(2L, 3L))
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

test_that("the far-case tail probability is chi-square over the observed features", {
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  post <- fit$posterior
  case <- data.frame(Sepal.Length = 7, Sepal.Width = 2, Petal.Length = 3,
                     Petal.Width = 1.9)
  hand <- function(case, keep) {
    x <- unlist(case[keep])
    tails <- vapply(fit$classes, function(c) {
      s <- sqrt(post$b[keep] / post$a[keep] * (1 + 1 / post$k[keep, c]))
      q <- qnorm(pt((x - post$m[keep, c]) / s, df = 2 * post$a[keep]))
      pchisq(sum(q^2), df = length(keep), lower.tail = FALSE)
    }, numeric(1))
    max(tails)
  }
  all4 <- names(case)
  expect_equal(predict(fit, case, type = "density")$p_far, hand(case, all4),
               tolerance = 1e-10)
  # A missing feature drops out of the sum and of the degrees of freedom.
  na <- case
  na$Petal.Length <- NA
  expect_equal(predict(fit, na, type = "density")$p_far,
               hand(case, all4[-3]), tolerance = 1e-10)
})

test_that("the decorrelated predictive density integrates to 1 in the original units", {
  fit <- gau_fit(Species ~ Sepal.Length + Sepal.Width, iris, draws = 10)
  # A grid over the training range and well beyond (10 within-class sds).
  u <- seq(2, 10, length.out = 321)
  v <- seq(0, 6.5, length.out = 261)
  grid <- expand.grid(Sepal.Length = u, Sepal.Width = v)
  dens <- predict(fit, grid, type = "density")$log_density
  mass <- sum(exp(dens)) * diff(u[1:2]) * diff(v[1:2])
  # The trapezoid error of a grid of 0.025 on densities of width ~0.3.
  expect_equal(mass, 1, tolerance = 2e-3)
})

test_that("draw-based per-draw types get ndraws and level through predict()", {
  set.seed(8)
  fit <- gau_fit(Species ~ ., iris, draws = 40, decorrelate = FALSE)
  cases <- iris[c(60, 130), ]
  per <- predict(fit, cases, type = "draws", method = "draws", ndraws = 5)
  expect_identical(dim(per), c(5L, 2L, 3L))
  all <- predict(fit, cases, type = "draws", method = "draws")
  iv <- predict(fit, cases, type = "interval", method = "draws", level = 0.5)
  expect_equal(iv[, , 1], apply(all, c(2, 3), quantile, 0.25, type = 7),
               ignore_attr = TRUE)
  expect_equal(iv[, , 2], apply(all, c(2, 3), quantile, 0.75, type = 7),
               ignore_attr = TRUE)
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

test_that("predict() of a fit checks `cl` and `...` with either method", {
  fit <- gau_fit(Species ~ ., iris, draws = 10)
  for (m in c("exact", "draws")) {
    expect_error(predict(fit, iris[1, ], method = m, cl = "nope"),
                 "`cl` must be NULL", class = "tarvik_error_input")
  }
  expect_error(predict(fit, iris[1, ], ndraws = 3),
               "predict() of a fit with `method = \"exact\"` has no use for the argument `ndraws`",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(summary(fit, level = 2), class = "tarvik_error_input")
  err <- tryCatch(summary(fit, level = 2), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(summary))
  # Chunked, with workers: the same numbers.
  big <- iris[rep(1:150, 20), ]
  skip_on_os("windows")
  expect_equal(predict(fit, big, cl = 2), predict(fit, big), tolerance = 0)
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

test_that("a subset in another order fits the rows it names", {
  rows <- c(150:51, 1:50)
  set.seed(15)
  a <- gau_fit(iris[1:4], iris$Species, subset = rows, draws = 5)
  set.seed(15)
  b <- gau_fit(iris[rows, 1:4], iris$Species[rows], draws = 5)
  expect_identical(a$posterior, b$posterior)
  expect_identical(training_cases(a)$y, iris$Species[rows])
})

test_that("the far warning names exactly the cases the exact tail calls far", {
  for (decorrelate in c(FALSE, TRUE)) {
    fit <- gau_fit(Species ~ ., iris, draws = 50, decorrelate = decorrelate)
    set.seed(16)
    cases <- iris[sample(150, 40), 1:4] *
      rep(c(1, 1.3, 1.6, 2, 3), each = 8)
    rownames(cases) <- NULL
    dens <- predict(fit, cases, type = "density")
    expect_true(any(dens$far) && !all(dens$far))
    for (m in c("exact", "draws")) {
      w <- tryCatch(predict(fit, cases, method = m),
                    tarvik_warning_far = identity)
      expect_s3_class(w, "tarvik_warning")
      msg <- sub(", ...)", ")", conditionMessage(w), fixed = TRUE)
      shown <- as.integer(strsplit(sub(".*\\(rows? ([0-9, ]+)\\).*", "\\1",
                                       msg), ", ")[[1]])
      expect_identical(shown, head(which(dens$far), 5))
      expect_match(conditionMessage(w), sprintf("^%d cases", sum(dens$far)))
    }
    per <- predict(fit, cases[1:3, ], type = "draws", ndraws = 4)
    expect_identical(dim(per), c(4L, 3L, 3L))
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

test_that("the far tail with many degrees of freedom is finite, right, and warns of nothing else", {
  # The F tail against its density integrated numerically, in the bulk
  # and where R's pbeta() underflows or loses digits (df2 large, small
  # tails: pf(27.5, 50, 1e9) is -285 for -586).
  by_integral <- function(x, d1, d2) {
    at <- stats::df(x, d1, d2, log = TRUE)
    rest <- stats::integrate(function(t) exp(stats::df(t, d1, d2, log = TRUE) - at),
                             x, Inf, rel.tol = 1e-12)$value
    at + log(rest)
  }
  cases <- rbind(c(3, 50, 1e5), c(10, 50, 1e5), c(40, 50, 1e5),
                 c(56.23413, 50, 1e4), c(31.62278, 50, 1e6),
                 c(177.8279, 10, 1e6), c(27.54229, 50, 1e9),
                 c(1000, 5, 100), c(5, 3, 10))
  got <- log_f_upper(cases[, 1], cases[, 2], cases[, 3])
  want <- apply(cases, 1L, function(r) by_integral(r[1], r[2], r[3]))
  expect_equal(got, want, tolerance = 1e-9)
  expect_identical(log_f_upper(c(Inf, 1), 3, 1e5)[1], -Inf)
  # Class-specific spreads near the shared one have df_c = w_c + n_c + 2,
  # about 200 n_c at lambda = 0.995: far cases of 50 features gave R's
  # underflow warning from predict().
  set.seed(3)
  p <- 50
  n <- 1000
  y <- factor(rep(c("a", "b"), each = n / 2))
  x <- matrix(rnorm(n * p), n, p) + (y == "b")
  colnames(x) <- paste0("f", seq_len(p))
  fit <- gau_fit(x, y, spread = 0.995, draws = 10)
  far <- x[rep(1, 29), ] + outer(seq(2, 30), rep(1, p))
  expect_no_warning(dens <- predict(fit, far, type = "density"))
  expect_true(all(dens$far[-1]))
  expect_warning(predict(fit, far), class = "tarvik_warning_far")
  w <- character()
  withCallingHandlers(predict(fit, far), warning = function(e) {
    w <<- c(w, class(e)[1])
    invokeRestart("muffleWarning")
  })
  expect_identical(w, "tarvik_warning_far")
})

test_that("the far flag fires at about its nominal rate on cases drawn from the model", {
  # Held-out cases of the model each fit assumes (correlated features for
  # the decorrelated fits, independent ones for decorrelate = FALSE): the
  # tail under the case's own class is about uniform, and p_far, the
  # largest over classes, fires at most at about its level.  At level
  # 1e-3 and 1e5 cases about 100 fire (sd 10): bounds at 40 and 160; at
  # the default 1e-6 about 0.1 (Poisson: 4 or more has probability 4e-6).
  set.seed(7)
  p <- 6
  n_classes <- 3
  mu <- matrix(rnorm(p * n_classes, sd = 1.5), n_classes, p)
  L <- chol(crossprod(matrix(rnorm(p * p), p)) / p + diag(0.2, p))
  draw <- function(n, correlated) {
    y <- sample(n_classes, n, TRUE)
    e <- matrix(rnorm(n * p), n, p)
    x <- (if (correlated) e %*% L else e) + mu[y, ]
    colnames(x) <- paste0("f", seq_len(p))
    list(x = x, y = factor(letters[y]))
  }
  for (args in list(list(), list(spread = "shared"),
                    list(decorrelate = FALSE))) {
    correlated <- !identical(args$decorrelate, FALSE)
    train <- draw(300, correlated)
    test <- draw(1e5, correlated)
    fit <- do.call(gau_fit, c(list(train$x, train$y, draws = 10), args))
    p_far <- predict(fit, test$x, type = "density")$p_far
    expect_gt(sum(p_far < 1e-3), 40)
    expect_lt(sum(p_far < 1e-3), 160)
    expect_lt(sum(p_far < 1e-6), 4)
  }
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

test_that("a number of draws that is not whole is refused, not truncated", {
  expect_error(gau_fit(Species ~ ., iris, draws = 2.5),
               "`draws` must be one positive whole number, not 2.5", fixed = TRUE,
               class = "tarvik_error_input")
})
