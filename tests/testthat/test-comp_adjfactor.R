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
  expect_identical(comp_adjfactor(c(1, 1), Inf), 0)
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

test_that("an infinite rate contributes nothing at any number of counts", {
  w <- log1p(0:299)
  for (k_n in c(1, 2, 17, 300)) {
    expect_identical(comp_adjfactor(w[seq_len(k_n)], c(Inf, Inf)), 0,
                     info = k_n)
  }
  # With G = 3, an infinite rate's share of the mean is 0.
  expect_equal(comp_adjfactor(w, c(2, Inf, 30)),
               sum(w * (dpois(0:299, 2) + dpois(0:299, 30))) / 3,
               tolerance = 1e-14)
})

test_that("rates whose exp(-rate) is subnormal match dpois at few counts", {
  # Each probability through a one-hot weight: the result is then that
  # probability itself.  Such a rate's column starts at its anchor, its mode
  # or the last count K - 1 if that comes first, within 4 units in the last
  # place, and each count further from the anchor adds at most 2 roundings.
  # dpois() itself is within 15 units of a 100-digit reference at these
  # points.  Below DBL_MIN the units are the smallest subnormal's.
  onehot <- function(k, k_n) replace(numeric(k_n), k + 1, 1)
  ulp <- function(x) {
    ifelse(x < .Machine$double.xmin, 2^-1074, 2^(floor(log2(x)) - 52))
  }
  cases <- expand.grid(rate = c(709.02, 711.7, 720, 733.33, 744.9, 745.1),
                       k_n = 1:16)
  for (i in seq_len(nrow(cases))) {
    rate <- cases$rate[i]
    k_n <- cases$k_n[i]
    anchor <- k_n - 1
    for (k in 0:anchor) {
      got <- comp_adjfactor(onehot(k, k_n), rate)
      want <- dpois(k, rate)
      units <- 4 + 2 * (anchor - k) + 15
      expect_lte(abs(got - want), units * ulp(want),
                 label = sprintf("rate %g, K %d, count %d: %.17g vs %.17g",
                                 rate, k_n, k, got, want))
    }
  }
  # A single count is exp(-rate) itself, subnormal or 0.
  for (rate in c(709.02, 744.9, 745.1, 745.2, 800)) {
    expect_identical(comp_adjfactor(1, rate), exp(-rate), label = rate)
  }
})

test_that("a large rate's column from its mode matches dpois around it", {
  # K past the mode: the column starts at the mode and runs both ways.  Near
  # the mode dpois() itself is off by up to 450 units in the last place
  # (R 4.2, against the 100-digit reference of the native tests), so this
  # holds the two to 1e-13 only; a wrong anchor or a step of the recurrence
  # out of place is off by 1 / rate or more.
  for (rate in c(709.02, 733.33, 744.9, 800.5)) {
    mode <- floor(rate)
    for (k_n in c(mode + 1, mode + 2, mode + 40)) {
      for (k in mode + (-3:3)) {
        if (k >= k_n) next
        w <- replace(numeric(k_n), k + 1, 1)
        got <- comp_adjfactor(w, rate)
        want <- dpois(k, rate)
        expect_lte(abs(got - want) / want, 1e-13,
                   label = sprintf("rate %g, K %d, count %d", rate, k_n, k))
      }
    }
  }
})

test_that("counts past where every term is 0 change the result only through non-finite weights", {
  # Every term of these rates is exactly 0 from count 3000 on (710 starts
  # at its mode), so a longer weight gives the same bits, however long.
  w <- log1p(0:99999)
  rate <- c(0.5, 20, 300, 710)
  short <- comp_adjfactor(w[1:3000], rate)
  expect_identical(comp_adjfactor(w, rate), short)
  expect_identical(comp_adjfactor(c(w, rep(1e300, 100)), rate), short)
  # 0 times an infinite or missing weight is not 0.
  expect_identical(comp_adjfactor(replace(w, 1e5, Inf), rate), NaN)
  expect_true(is.na(comp_adjfactor(replace(w, 5e4, NA), rate)))
})
