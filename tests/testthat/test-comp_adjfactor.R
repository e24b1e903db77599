test_that("the documented examples hold", {
  expect_equal(comp_adjfactor(1, c(0, 1)), 0.68394, tolerance = 1e-5)
  expect_equal(comp_adjfactor(c(1, 2, 3), c(0.5, 1.5)), 1.54305,
               tolerance = 1e-5)
  expect_equal(comp_adjfactor(0:59, c(2, 4)), 3, tolerance = 1e-14)
  expect_equal(comp_adjfactor(rep(1, 40), c(0.5, 1.5)), 1, tolerance = 1e-14)
})

test_that("it matches the mixture of dpois", {
  set.seed(4)
  w <- rnorm(200)
  rate <- rexp(30, 0.05)
  want <- sum(w * rowMeans(sapply(rate, function(l) dpois(0:199, l))))
  expect_equal(comp_adjfactor(w, rate), want, tolerance = 1e-12)
})

test_that("a zero rate puts all its mass on count 0", {
  expect_identical(comp_adjfactor(c(5, 7, 9), 0), 5)
  expect_identical(comp_adjfactor(c(5, 7, 9), c(0, 0)), 5)
})

test_that("rates past 708 keep their mass and match dpois", {
  # Weights 1/(k + 1): the plain recurrence loses the two large rates.
  w <- 1 / (1:1500)
  rate <- c(2, 50, 800, 1000)
  expect_equal(comp_adjfactor(w, rate), 0.113646, tolerance = 1e-5)
  expect_equal(comp_adjfactor(w, rate),
               mean(sapply(rate, function(l) sum(w * dpois(0:1499, l)))),
               tolerance = 1e-12)

  # Column by column, against dpois wherever it is a normal double.
  k_n <- 2400
  for (lambda in c(708.5, 745.5, 800, 1000, 2000)) {
    want <- dpois(0:(k_n - 1), lambda)
    keep <- which(want >= .Machine$double.xmin)
    for (k in keep[seq(1, length(keep), length.out = 60)]) {
      onehot <- numeric(k_n)
      onehot[k] <- 1
      expect_equal(comp_adjfactor(onehot, lambda), want[k],
                   tolerance = 1e-12, info = sprintf("lambda %g, k %d", lambda, k - 1))
    }
    expect_equal(comp_adjfactor(rep(1, k_n), lambda), 1, tolerance = 1e-12)
  }
  # A count range that stops short of the mode.
  expect_equal(comp_adjfactor(rep(1, 760), 800), ppois(759, 800),
               tolerance = 1e-12)
})

test_that("empty inputs and infinite values give the documented results", {
  expect_identical(comp_adjfactor(numeric(0), c(1, 2)), 0)
  expect_identical(comp_adjfactor(c(1, 2), numeric(0)), NaN)
  expect_identical(comp_adjfactor(1, c(1, Inf)), exp(-1) / 2)
  expect_identical(comp_adjfactor(c(1, 1), Inf), NaN)
  expect_identical(comp_adjfactor(c(Inf, 0), 1), Inf)
  expect_true(is.na(comp_adjfactor(c(1, NA), 1)))
})

test_that("bad input stops with a message naming the argument", {
  cases <- list(
    list(quote(comp_adjfactor("1", 1)),
         "`weight` must be a numeric vector, not a character vector"),
    list(quote(comp_adjfactor(1, list(1))),
         "`rate` must be a numeric vector, not a list"),
    list(quote(comp_adjfactor(1, factor(1))),
         "`rate` must be a numeric vector, not a factor"),
    list(quote(comp_adjfactor(1, c(1, -2))),
         "`rate` must hold Poisson rates, numbers of 0 or more; element 2 is -2"),
    list(quote(comp_adjfactor(1, c(1, 2, NA))), "element 3 is NA"),
    list(quote(comp_adjfactor(1, NaN)), "element 1 is NaN")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tarvik_error_input", info = deparse(case[[1]]))
  }
})

test_that("a rate of 2^31 - 1 elements passes the size check and 2^31 do not", {
  # comp_adjfactor() compares every rate with 0 right after this check, so a
  # call with that many would allocate gigabytes (and one let through by a
  # wrong check would, too): the check is held on its own, on compact
  # sequences.  `weight` at the limit is a case of test-bad-input.R.
  call <- quote(comp_adjfactor(weight, rate))
  expect_silent(check_numeric_values(seq_len(2^31 - 1), "rate", call))
  expect_error(
    check_numeric_values(seq_len(2^31), "rate", call),
    "`rate` has 2,147,483,648 elements, more than the 2,147,483,647 a native call can take",
    fixed = TRUE, class = "tarvik_error_input"
  )
})
