predict_fixture <- function() {
  d <- sampler_draws(n_draws = 30, n_features = 3, n_classes = 3, seed = 4)
  g <- gau_draws(d$mu, d$sigma, prior = c(0.5, 0.3, 0.2), layout = "draws_first",
                 classes = c("a", "b", "c"), features = c("f", "g", "h"))
  set.seed(5)
  x <- matrix(rnorm(24, 3.5, 1.2), 8, 3,
              dimnames = list(paste0("case", 1:8), c("f", "g", "h")))
  list(g = g, x = x)
}

test_that("prob and class are pred_gau()'s to the bit", {
  m <- predict_fixture()
  g <- m$g
  want <- pred_gau(m$x, g$mu, g$sigma, g$log_prior)
  expect_identical(predict(g, m$x), want)
  expect_identical(dimnames(want), list(rownames(m$x), c("a", "b", "c")))
  # Columns matched by name: order free, extra columns ignored.
  df <- as.data.frame(m$x)[c("h", "f", "g")]
  df$species <- factor(rep(c("u", "v"), 4))
  expect_identical(predict(g, df), want)
  # Unnamed columns are taken in feature order.
  expect_identical(predict(g, unname(m$x)), `rownames<-`(want, NULL))
  labels <- predict(g, m$x, type = "class")
  expect_identical(labels, factor(c("a", "b", "c")[max.col(want, "first")],
                                  levels = c("a", "b", "c")))
  # The prior of this call only.
  expect_identical(predict(g, m$x, prior = c(c = 0.6, a = 0.2, b = 0.2)),
                   pred_gau(m$x, g$mu, g$sigma, log(c(a = 0.2, b = 0.2, c = 0.6))))
  # `cl` reaches pred_gau(): forked workers give the same bits.
  if (.Platform$OS.type != "windows") {
    expect_identical(predict(g, m$x, cl = 2), want)
  }
  # A model without feature names: unnamed newdata by count.
  h <- gau_draws(unname(g$mu), unname(g$sigma), classes = g$classes)
  expect_identical(predict(h, unname(m$x)),
                   pred_gau(unname(m$x), h$mu, h$sigma))
  # An equal prior is no prior: the bits of pred_gau() without one, by
  # default, given as probabilities, or as one simplex per draw.
  e <- gau_draws(g$mu, g$sigma)
  want <- pred_gau(m$x, g$mu, g$sigma)
  expect_false(identical(want, pred_gau(m$x, g$mu, g$sigma, e$log_prior)))
  for (prior in list(NULL, rep(1 / 3, 3), matrix(1 / 3, 3, 30))) {
    expect_identical(predict(e, m$x, prior = prior), want)
  }
  expect_identical(predict(e, m$x, type = "draws")[4, , ],
                   pred_gau(m$x, g$mu[, , 4], g$sigma[, 4]))
})

test_that("structural mistakes in newdata and the arguments stop by name", {
  m <- predict_fixture()
  df <- as.data.frame(m$x)
  cases <- list(
    list(quote(predict(g, transform(df, g = as.character(g)))),
         "column `g` of `newdata` must be numeric, not a character vector"),
    list(quote(predict(g, transform(df, h = factor(h)))),
         "column `h` of `newdata` must be numeric, not a factor"),
    list(quote(predict(g, transform(df, h = h > 0))),
         "column `h` of `newdata` must be numeric, not a logical vector"),
    list(quote(predict(g, df[c("f", "h")])),
         "`newdata` has no column `g`, a feature of the model"),
    list(quote(predict(g, unname(x[, 1:2]))),
         "`newdata` must have 3 columns, one per feature, not 2"),
    list(quote(predict(g, replace(x, 10, Inf))),
         "`newdata` must hold finite values or NA; row 2, column `g`, is Inf"),
    list(quote(predict(g, letters)), "`newdata` must be a data frame or a numeric matrix of cases, not a character vector"),
    list(quote(predict(g)), "`newdata` is needed"),
    list(quote(predict(g, x, type = "response")),
         '`type` must be one of "prob", "class", "density", "draws", "interval", not "response"'),
    # Names on one side only are never matched by position.
    list(quote(predict(h, x)),
         "`newdata` has column names, but the model has no feature names to match them to; build the object with `features =`, or pass an unnamed matrix whose columns are in feature order"),
    list(quote(predict(h, df)), "`newdata` has column names, but the model has no feature names"),
    list(quote(predict(g, cbind(x, g = 0))),
         "`newdata` has more than one column named `g`; keep one"),
    list(quote(predict(g, x, far = 1)), "`far` must be one probability in [0, 1), not 1"),
    list(quote(predict(g, x, prior = matrix(0.5, 2, 30))),
         "`prior` of one simplex per draw must be 3 x 30 (classes x draws) or 30 x 3 (draws x classes), not 2 x 30"),
    list(quote(predict(g, x, prior = log(c(0.5, 0.3, 0.2)))),
         "`prior` must hold class probabilities, not log weights"),
    list(quote(predict(g, x, prior = c(a = 0.5, b = 0.3, z = 0.2))),
         "the names of `prior` must be the class names"),
    list(quote(predict(g, x, cl = -1)), "`cl` must be NULL, \"future\", a cluster"),
    list(quote(predict(g, x, drop = TRUE)),
         "`drop` is not an argument of predict() for gau_draws objects nor of pred_gau()"),
    list(quote(predict(g, x, missing_values = "drop")),
         '`missing_values` must be one of "integrate", "na", not "drop"'),
    list(quote(predict(g, x, type = "draws", ndraws = 31)),
         "`ndraws` must be NA or a whole number from 1 to 30, not 31"),
    list(quote(predict(g, x, type = "interval", level = 95)),
         "`level` must be one number between 0 and 1, not 95")
  )
  h <- gau_draws(unname(m$g$mu), unname(m$g$sigma))
  env <- list2env(list(g = m$g, h = h, x = m$x, df = df))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]], env), error = identity)
    expect_s3_class(err, "tarvik_error_input")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(predict))
  }
})

test_that("missing features are integrated out, one pred_gau() call per pattern", {
  m <- predict_fixture()
  g <- m$g
  x <- m$x
  x[2, "g"] <- NA
  x[3, "f"] <- NA
  x[5, c("f", "h")] <- NA
  x[6, "g"] <- NaN
  x[7, ] <- NA
  got <- predict(g, x)
  complete <- c(1, 4, 8)
  expect_identical(got[complete, ],
                   pred_gau(x[complete, ], g$mu, g$sigma, g$log_prior))
  # Cases 2 and 6 miss g: the model on f and h.  Case 3 misses as many
  # features, but another one: the model on g and h.
  expect_identical(got[c(2, 6), ],
                   pred_gau(x[c(2, 6), c("f", "h")], g$mu[c("f", "h"), , ],
                            g$sigma[c("f", "h"), ], g$log_prior))
  expect_identical(got[3, , drop = FALSE],
                   pred_gau(x[3, c("g", "h"), drop = FALSE], g$mu[c("g", "h"), , ],
                            g$sigma[c("g", "h"), ], g$log_prior))
  expect_identical(got[5, , drop = FALSE],
                   pred_gau(x[5, "g", drop = FALSE], g$mu["g", , , drop = FALSE],
                            g$sigma["g", , drop = FALSE], g$log_prior))
  # Nothing observed: the prior.
  expect_equal(got[7, ], exp(g$log_prior))
  # Leaving a feature out is integrating it: the reference with the term
  # dropped agrees.
  expect_equal(unname(got[2, ]),
               reference_pred_gau(x[2, c(1, 3), drop = FALSE], g$mu[c(1, 3), , ],
                                  g$sigma[c(1, 3), ], g$log_prior)[1, ])

  na_rows <- predict(g, x, missing_values = "na")
  expect_true(all(is.na(na_rows[c(2, 3, 5, 6, 7), ])))
  expect_identical(na_rows[complete, ], got[complete, ])
  # A column of NA alone (logical in R) is a missing feature.
  df <- as.data.frame(m$x[1:2, ])
  df$g <- NA
  expect_identical(predict(g, df), predict(g, replace(m$x[1:2, ], 3:4, NA)))
  labels <- predict(g, x, type = "class", missing_values = "na")
  expect_identical(which(is.na(labels)), c(2L, 3L, 5L, 6L, 7L))
})

test_that("per-draw probabilities are pred_gau() of each draw, with intervals", {
  m <- predict_fixture()
  g <- m$g
  x <- m$x
  x[3, "h"] <- NA
  draws <- predict(g, x, type = "draws")
  expect_identical(dim(draws), c(30L, 8L, 3L))
  expect_identical(dimnames(draws), list(NULL, rownames(x), c("a", "b", "c")))
  for (s in c(1, 17)) {
    one <- gau_draws(g$mu[, , s, drop = FALSE], g$sigma[, s, drop = FALSE],
                     prior = exp(g$log_prior))
    expect_identical(draws[s, , ], predict(one, x))
  }
  few <- predict(g, x, type = "draws", ndraws = 4)
  expect_identical(few, draws[c(1, 11, 20, 30), , ])

  iv <- predict(g, x, type = "interval", level = 0.8)
  expect_identical(dim(iv), c(8L, 3L, 2L))
  expect_identical(dimnames(iv)[[3]], c("10%", "90%"))
  expect_equal(unname(iv[3, "b", ]), quantile(draws[, 3, "b"], c(0.1, 0.9), names = FALSE))
  expect_true(all(iv[, , 1] <= iv[, , 2]))
  # No cases: empty results of the same shapes.
  expect_identical(dim(predict(g, x[0, ], type = "draws")), c(30L, 0L, 3L))
  expect_identical(dim(predict(g, x[0, ], type = "interval")), c(0L, 3L, 2L))
})

test_that("the predictive probability is not the mean of per-draw probabilities", {
  # Draw 1 puts class a at the case with a small sd, draw 2 puts class b
  # there with a large one.  Averaging the densities lets draw 1's sharp
  # density dominate; averaging the per-draw probabilities weighs the draws
  # equally.
  mu <- array(c(0, 3, 3, 0), c(1, 2, 2), dimnames = list("f", c("a", "b"), NULL))
  sigma <- matrix(c(0.5, 3), 1, dimnames = list("f", NULL))
  g <- gau_draws(mu, sigma, layout = "draws_last")
  x <- matrix(0, dimnames = list(NULL, "f"))
  dens <- rbind(dnorm(0, c(0, 3), 0.5), dnorm(0, c(3, 0), 3))
  predictive <- colMeans(dens) / sum(colMeans(dens))
  per_draw <- colMeans(dens / rowSums(dens))
  expect_equal(predict(g, x)[1, ], c(a = predictive[1], b = predictive[2]))
  expect_equal(colMeans(predict(g, x, type = "draws")[, 1, ]),
               c(a = per_draw[1], b = per_draw[2]))
  expect_gt(predictive[1] - per_draw[1], 0.15)
})
