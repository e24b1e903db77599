test_that("probabilities match the naive reference", {
  shapes <- list(c(7, 3, 2, 5), c(1, 1, 1, 1), c(5, 4, 3, 1), c(9, 2, 4, 11))
  for (shape in shapes) {
    m <- do.call(random_model, as.list(shape))
    got <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    want <- reference_pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    expect_equal(unname(got), want, tolerance = 1e-12, info = toString(shape))
    expect_equal(rowSums(got), rep(1, shape[1]), tolerance = 1e-14)
  }
})

test_that("equal priors are the default and a constant shift changes nothing", {
  m <- random_model(6, 3, 3, 4)
  expect_identical(pred_gau(m$x, m$mu, m$sigma),
                   pred_gau(m$x, m$mu, m$sigma, c(0, 0, 0)))
  expect_equal(pred_gau(m$x, m$mu, m$sigma, m$log_prior),
               pred_gau(m$x, m$mu, m$sigma, m$log_prior + 250),
               tolerance = 1e-13)
})

test_that("a case far from every class still gets proper probabilities", {
  # Both densities underflow to 0; the naive formula gives NaN here.
  mu <- array(c(40, 41), c(1, 2, 1))
  prob <- pred_gau(matrix(0), mu, matrix(1))
  expect_identical(prob[1, 1], 1)
  expect_equal(prob[1, 2], exp(-40.5), tolerance = 1e-12)
  expect_true(is.nan(reference_pred_gau(matrix(0), mu, matrix(1))[1, 1]))
})

# The term-by-term rule in R, every sum taken in index order in double
# precision as the native code takes it: a class's score is the
# log-sum-exp over draws of the summed log densities plus its log prior,
# and prob = exp(score - lse), lse the log-sum-exp of the row.
term_by_term <- function(x, mu, sigma, log_prior) {
  add <- function(v) Reduce(`+`, v, 0)
  lse <- function(v) {
    m <- max(v)
    log(add(exp(v - m))) + m
  }
  t(apply(x, 1, function(case) {
    score <- vapply(seq_len(dim(mu)[2]), function(k) {
      dens <- vapply(seq_len(dim(mu)[3]), function(s) {
        add(dnorm(case, mu[, k, s], sigma[, s], log = TRUE))
      }, numeric(1))
      lse(dens) + log_prior[k]
    }, numeric(1))
    exp(score - lse(score))
  }))
}

test_that("ordinary inputs keep the bits of the term-by-term rule", {
  # Values computed before rows were ever normalised by their sum.
  x <- matrix(c(-0.63, 0.18, -0.84, 1.6, 0.33, -0.82, 0.49, 0.74,
                0.58, -0.31, 1.51, 0.39), 4, 3)
  mu <- array(c(-0.62, -2.21, 1.12, -0.04, -0.02, 0.94, 0.82, 0.59, 0.92,
                0.78, 0.07, -1.99, 0.62, -0.06, -0.16, -1.47, -0.48, 0.42),
              c(3, 3, 2))
  sigma <- matrix(c(1.5, 0.97, 1.12, 0.98, 0.66, 0.88), 3, 2)
  before <- c(0x1.dbbd8a29a6fa5p-8, 0x1.12498fa6e385ap-4, 0x1.a220434156d2fp-8,
              0x1.458df2f3a2742p-7, 0x1.c98bae4141355p-2, 0x1.4784d85d56049p-1,
              0x1.aa1172eaeddcbp-2, 0x1.036e57c55018ap-1, 0x1.1782adcb0c176p-1,
              0x1.2c63eb5b9b152p-2, 0x1.27b3060406643p-1, 0x1.eef6e0ddc2bb1p-2)
  expect_identical(pred_gau(x, mu, sigma, c(-0.5, 0, 0.25)),
                   matrix(before, 4, 3))

  # Scores from about -1 to -100: well inside the range where the rule
  # stands.
  for (shape in list(c(30, 3, 2, 5), c(17, 8, 4, 3), c(9, 1, 3, 40))) {
    m <- do.call(random_model, as.list(shape))
    expect_identical(unname(pred_gau(m$x, m$mu, m$sigma, m$log_prior)),
                     term_by_term(m$x, m$mu, m$sigma, m$log_prior),
                     info = toString(shape))
  }
})

test_that("rows sum to 1 whatever the size of the scores", {
  # With no features and one draw the scores are the log priors, exactly.
  scores_prob <- function(scores) {
    pred_gau(matrix(numeric(0), 1, 0), array(numeric(0), c(0, length(scores), 1)),
             matrix(numeric(0), 0, 1), scores)[1, ]
  }
  # Below 128 the rule always stands; past about 2^53 it lost log(sum) and
  # gave rows of 1s.  Between, the rounding of max + log(sum) decides.
  magnitudes <- c(1, 60, 127, 128, 200, 5e5, 2^52, 2^53, 10^seq(16, 300, by = 14))
  for (a in c(magnitudes, -magnitudes)) {
    rows <- list(c(a, a), c(a, a, a), c(a, a - 1.5), c(a - 2, a, a - 0.5),
                 c(a, -Inf, a))
    for (scores in rows) {
      got <- scores_prob(scores)
      # The scores' differences are exact here.
      want <- exp(scores - max(scores)) / sum(exp(scores - max(scores)))
      expect_equal(sum(got), 1, tolerance = 1e-14, info = toString(scores))
      expect_true(all(abs(got - want) <= 1e-14), info = toString(scores))
    }
  }
  expect_identical(scores_prob(c(1e16, 1e16)), c(0.5, 0.5))
  expect_identical(scores_prob(c(-1e300, -1e300, -1e300)), rep(1 / 3, 3))
})

test_that("far cases whose classes share the huge part of their scores sum to 1", {
  # Classes that differ on feature 1 only, and a case out on feature 2,
  # where they share the mean: the probabilities should not depend on f2.
  mu <- array(c(0, 0, 1, 0), c(2, 2, 1))
  near <- pred_gau(c(0.3, 0), mu, c(1, 1))
  for (f2 in c(1e3, 1e6, 5e7, 2e8)) {
    got <- pred_gau(c(0.3, f2), mu, c(1, 1))
    expect_equal(sum(got), 1, tolerance = 1e-14, info = format(f2))
    # Scores of about -f2^2 / 2 carry their own rounding, |score| 2^-52 each,
    # into the log of the ratio.
    err <- abs(log(got[1] / got[2]) - log(near[1] / near[2]))
    expect_lte(err, 2 * (f2^2 / 2) * 2^-52 + 1e-13)
  }
  expect_identical(pred_gau(2e8, mu = array(0, c(1, 3, 1)), sigma = matrix(1)),
                   matrix(1 / 3, 1, 3))
  expect_identical(pred_gau(0, array(c(0, 0), c(1, 2, 1)), matrix(1),
                            c(1e16, 1e16)),
                   matrix(0.5, 1, 2))
  # Across a grid of distances, two and three classes sharing their means.
  for (d in 10^seq(0, 150, by = 10)) {
    for (n_classes in 2:3) {
      prob <- pred_gau(d, array(0, c(1, n_classes, 2)), matrix(c(1, 2), 1))
      expect_equal(prob, matrix(1 / n_classes, 1, n_classes),
                   tolerance = 1e-15, info = format(d))
    }
  }
})

test_that("with no features the probabilities are the priors", {
  mu <- array(numeric(0), c(0, 3, 2))
  prob <- pred_gau(matrix(numeric(0), 2, 0), mu, matrix(numeric(0), 0, 2),
                   log(c(0.2, 0.3, 1)))
  expect_equal(prob, matrix(c(0.2, 0.3, 1) / 1.5, 2, 3, byrow = TRUE),
               tolerance = 1e-15)
})

test_that("a class with -Inf log prior or zero density gets exactly 0", {
  m <- random_model(5, 2, 3, 4)
  prob <- pred_gau(m$x, m$mu, m$sigma, c(0, -Inf, 0))
  expect_identical(prob[, 2], rep(0, 5))

  mu <- array(c(0, Inf, 0.3, Inf), c(1, 2, 2))
  expect_identical(pred_gau(0.5, mu, matrix(1, 1, 2)), matrix(c(1, 0), 1))
})

test_that("NA in one case gives NA for that case only", {
  m <- random_model(4, 3, 2, 3)
  m$x[3, 2] <- NA
  prob <- pred_gau(m$x, m$mu, m$sigma)
  expect_true(all(is.na(prob[3, ])))
  expect_false(anyNA(prob[-3, ]))
})

test_that("non-finite values flow through as dnorm defines them", {
  m <- random_model(3, 2, 2, 2)
  # A zero sd gives density 0 unless x == mu; a case with density 0 under
  # every class has no probabilities to give.
  m$sigma[1, ] <- 0
  expect_identical(pred_gau(m$x, m$mu, m$sigma), matrix(NaN, 3, 2))
  # x == mu with a zero sd is an infinite density: the class's score is
  # +Inf, and Inf / Inf leaves it NaN while the other classes get 0.
  m$x[2, 1] <- m$mu[1, 2, 1]
  expect_identical(pred_gau(m$x, m$mu, m$sigma)[2, ], c(0, NaN))
  expect_identical(pred_gau(m$x, m$mu[, , 0, drop = FALSE],
                            m$sigma[, 0, drop = FALSE]),
                   matrix(NaN, 3, 2))     # no draws
})

test_that("names come from mu, then log_prior, and from the rows of x", {
  m <- random_model(3, 2, 2, 2)
  dimnames(m$mu) <- list(c("f1", "f2"), c("setosa", "virginica"), NULL)
  rownames(m$x) <- c("a", "b", "c")
  prob <- pred_gau(m$x, m$mu, m$sigma)
  expect_identical(dimnames(prob), list(c("a", "b", "c"),
                                        c("setosa", "virginica")))

  dimnames(m$mu) <- NULL
  prob <- pred_gau(unname(m$x), m$mu, m$sigma, c(yes = 0, no = 0))
  expect_identical(dimnames(prob), list(NULL, c("yes", "no")))
})

test_that("data frames, vectors and single draws are accepted", {
  m <- random_model(4, 3, 2, 1)
  want <- pred_gau(m$x, m$mu, m$sigma)
  df <- as.data.frame(m$x)
  expect_equal(unname(pred_gau(df, unname(m$mu), m$sigma)), want)
  expect_identical(pred_gau(m$x[2, ], m$mu[, , 1], m$sigma[, 1]),
                   want[2, , drop = FALSE])
  storage.mode(m$x) <- "integer"
  expect_type(pred_gau(m$x, m$mu, m$sigma), "double")
})

test_that("no cases gives an empty matrix with the class columns", {
  m <- random_model(1, 2, 3, 2)
  prob <- pred_gau(m$x[0, , drop = FALSE], m$mu, m$sigma)
  expect_identical(dim(prob), c(0L, 3L))
})

test_that("the caller's objects are left as they were", {
  m <- random_model(20, 3, 2, 4)
  before <- m
  pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  expect_identical(m, before)
})

test_that("bad structure stops with a message naming the argument", {
  m <- random_model(4, 3, 2, 5)
  cases <- list(
    list(quote(pred_gau("a", mu, sigma)),
         "`x` must be a numeric matrix, a data frame or a numeric vector, not a character vector"),
    list(quote(pred_gau(list(1, 2, 3), mu, sigma)), "`x` .* not a list"),
    list(quote(pred_gau(array(0, c(2, 3, 1)), mu, sigma)),
         "`x` must be a matrix of cases by features, not a numeric 3-dimensional array"),
    list(quote(pred_gau(data.frame(a = 1, b = "z", c = 2), mu, sigma)),
         "column `b` is a character vector"),
    list(quote(pred_gau(data.frame(a = 1, b = factor("z"), c = 2), mu, sigma)),
         "column `b` is a factor"),
    list(quote(pred_gau(x[, 1:2], mu, sigma)),
         "`mu` must have 2 rows, one per feature (column of `x`), not 3"),
    list(quote(pred_gau(x, as.vector(mu), sigma)),
         "`mu` must be a numeric P x C x S array (or a P x C matrix), not a numeric vector"),
    list(quote(pred_gau(x, array(0, c(3, 2, 5, 1)), sigma)),
         "not a numeric 4-dimensional array"),
    list(quote(pred_gau(x, mu, sigma[1:2, ])),
         "`sigma` must have 3 rows, one per feature, not 2"),
    list(quote(pred_gau(x, mu, sigma[, 1:4])),
         "`sigma` must have 5 columns, one per draw of `mu`, not 4"),
    list(quote(pred_gau(x, mu, "1")),
         "`sigma` must be a numeric P x S matrix (or a length-P vector), not a character vector"),
    list(quote(pred_gau(x, mu, sigma, c(0, 0, 0))),
         "`log_prior` must have length 2, one per class, not 3"),
    list(quote(pred_gau(x, mu, sigma, list(0, 0))),
         "`log_prior` must be a numeric vector or NULL, not a list"),
    list(quote(pred_gau(x, mu, sigma, matrix(0, 1, 2))),
         "`log_prior` must be a numeric vector or NULL, not a numeric matrix")
  )
  env <- list2env(m)
  for (case in cases) {
    expect_error(eval(case[[1]], env), case[[2]], fixed = !grepl("\\.\\*", case[[2]]),
                 class = "tarvik_error_input", info = deparse(case[[1]]))
  }
  err <- tryCatch(pred_gau(m$x, m$mu, m$sigma[1:2, ]), error = identity)
  expect_false(grepl("\\.$", conditionMessage(err)))
  expect_identical(conditionCall(err)[[1]], quote(pred_gau))
})

test_that("mismatched feature names are caught", {
  m <- random_model(2, 2, 2, 1)
  colnames(m$x) <- c("width", "length")
  dimnames(m$mu) <- list(c("length", "width"), NULL, NULL)
  expect_error(pred_gau(m$x, m$mu, m$sigma), "column names of `x`",
               class = "tarvik_error_input")
})

test_that("a single draw and a 1-d case keep their names and are checked by them", {
  # P = 3 features, C = 2 classes, one draw: mu as a P x C matrix or a
  # P x C x 1 array, the case as a 1-d array, a named vector or a 1-row
  # matrix.  Every form gives the same probabilities, with the class names.
  m <- random_model(1, 3, 2, 1)
  features <- c("len", "wid", "dep")
  classes <- c("ham", "spam")
  mu_matrix <- matrix(m$mu, 3, 2, dimnames = list(features, classes))
  mu_array <- array(m$mu, c(3, 2, 1), dimnames = list(features, classes, NULL))
  row <- matrix(m$x, 1, dimnames = list(NULL, features))
  want <- pred_gau(row, mu_array, m$sigma)
  expect_identical(dimnames(want), list(NULL, classes))
  accepted <- list(
    list(x = array(m$x, 3, dimnames = list(features)), mu = mu_matrix),
    list(x = array(m$x, 3, dimnames = list(features)), mu = mu_array),
    list(x = setNames(m$x[1, ], features), mu = mu_matrix),
    list(x = row, mu = mu_matrix),
    list(x = unname(row), mu = mu_matrix)
  )
  for (case in accepted) {
    expect_identical(pred_gau(case$x, case$mu, m$sigma), want,
                     info = deparse(case$x))
  }

  # Feature names that disagree with mu's are refused in every form.
  reversed <- rev(features)
  refused <- list(
    list(x = array(m$x, 3, dimnames = list(reversed)), mu = mu_matrix),
    list(x = array(m$x, 3, dimnames = list(reversed)), mu = mu_array),
    list(x = setNames(m$x[1, ], reversed), mu = mu_array),
    list(x = matrix(m$x, 1, dimnames = list(NULL, reversed)), mu = mu_matrix)
  )
  for (case in refused) {
    expect_error(
      pred_gau(case$x, case$mu, m$sigma),
      paste0("the column names of `x` must be the feature names of `mu` ",
             "(its row names), in the same order"),
      fixed = TRUE, class = "tarvik_error_input", info = deparse(case$x)
    )
  }
})

test_that("a result of 2^31 - 1 elements passes the size check and 2^31 do not", {
  # With no features the inputs are empty or compact sequences and only the
  # result is at the limit.  Computing it would allocate 16 GB, so for this
  # test the computation in this process (chunks and native calls) is
  # replaced by one that records what reached it and stops; a result wrongly
  # let through stops there too.
  reached <- NULL
  local_tarvik_mock(gau_local = function(x, mu, sigma, log_prior, ...) {
    reached <<- as.double(c(nrow(x), dim(mu)[2L]))
    stop(errorCondition("native call reached", class = "native_reached"))
  })
  no_features <- function(n_cases, n_classes) {
    pred_gau(matrix(numeric(0), n_cases, 0),
             structure(numeric(0), dim = c(0, n_classes, 1)),
             matrix(numeric(0), 0, 1), seq_len(n_classes))
  }

  limit <- 2^31 - 1
  for (shape in list(c(1, limit), c(limit, 1))) {
    reached <- NULL
    expect_error(no_features(shape[1], shape[2]), class = "native_reached")
    expect_identical(reached, shape, info = toString(shape))
  }
  reached <- NULL
  expect_error(
    no_features(2, 2^30),
    paste0("the result would have 2,147,483,648 elements (2 cases of `x` by ",
           "1,073,741,824 classes of `mu`), more than the 2,147,483,647 a ",
           "native call can take"),
    fixed = TRUE, class = "tarvik_error_input"
  )
  expect_null(reached)
})

test_that("log_prior names must be mu's class names in mu's order", {
  m <- random_model(5, 2, 3, 4)
  dimnames(m$mu) <- list(NULL, c("a", "b", "c"), NULL)
  lp <- c(a = -1, b = 0, c = 1)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, lp),
                   pred_gau(m$x, m$mu, m$sigma, unname(lp)))
  expect_error(pred_gau(m$x, m$mu, m$sigma, lp[c(2, 1, 3)]),
               paste0("the names of `log_prior` (b, a, c) must be the class names of ",
                      "`mu` (a, b, c), in the same order; reorder it with ",
                      "`log_prior[dimnames(mu)[[2]]]`"),
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(pred_gau(m$x, m$mu, m$sigma, c(a = -1, b = 0, z = 1)),
               "; name it by the classes of `mu` or drop its names",
               fixed = TRUE, class = "tarvik_error_input")
  # Without class names on mu, the names of log_prior name the classes.
  expect_identical(colnames(pred_gau(m$x, unname(m$mu), m$sigma, lp[3:1])),
                   c("c", "b", "a"))
})

test_that("probabilities passed as log_prior are warned about, log weights are not", {
  m <- random_model(5, 2, 3, 4)
  expect_warning(got <- pred_gau(m$x, m$mu, m$sigma, c(0.2, 0.3, 0.5)),
                 "pass `log()` of the probabilities", fixed = TRUE,
                 class = "tarvik_warning_input")
  expect_identical(got, suppressWarnings(pred_gau(m$x, m$mu, m$sigma, c(0.2, 0.3, 0.5))))
  # A zero among them is still a probability vector (a class ruled out).
  for (lp in list(c(0, 0.3, 0.7), c(1, 0, 0))) {
    expect_warning(pred_gau(m$x, m$mu, m$sigma, lp),
                   "pass `log()` of the probabilities", fixed = TRUE,
                   class = "tarvik_warning_input")
  }
  for (lp in list(log(c(0.2, 0.3, 0.5)), c(1, 1, 1) / 3, c(0, 0, 0), c(0.5, 0.7, 0.1))) {
    expect_no_warning(pred_gau(m$x, m$mu, m$sigma, lp))
  }
})

test_that("a vector x is the cases of a one-feature model", {
  m <- random_model(6, 1, 2, 5)
  x <- c(p = -1, q = 0.5, r = 2)
  got <- pred_gau(x, m$mu, m$sigma)
  expect_identical(unname(got), unname(pred_gau(matrix(x), m$mu, m$sigma)))
  expect_identical(rownames(got), c("p", "q", "r"))
  expect_identical(unname(pred_gau(array(x, 3), m$mu, m$sigma)), unname(got))
  # With more features a vector stays one case.
  m2 <- random_model(6, 3, 2, 5)
  expect_identical(pred_gau(m2$x[1, ], m2$mu, m2$sigma),
                   pred_gau(m2$x[1, , drop = FALSE], m2$mu, m2$sigma))
})

test_that("a data frame's row names name the cases, its automatic ones none", {
  mu <- array(c(0, 1, 2, 3), c(2, 2, 1))
  x <- data.frame(a = c(0, 2), b = c(1, 3), row.names = c("p", "q"))
  expect_identical(rownames(pred_gau(x, mu, c(1, 1))), c("p", "q"))
  expect_null(rownames(pred_gau(data.frame(a = 1:2, b = 1:2), mu, c(1, 1))))
})
