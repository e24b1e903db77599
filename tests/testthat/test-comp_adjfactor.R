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

test_that("long calls are planned in chunks of rates, short ones as one call", {
  # (rates, K, at least this many chunks, at most this many)
  set.seed(5)
  cases <- list(
    list(c(2, 4), 60, 1, 1),
    list(rgamma(2e5, 25, 8), 60, 1, 1),
    list(numeric(0), 10, 1, 1),
    list(c(1, Inf, 3), 0, 1, 1),
    # Some 20 s of work: chunks of a tenth of a second.
    list(runif(20000, 0.99e5, 1.01e5), 2e5, 100, 400),
    list(c(runif(3e5, 0.5, 600), rep(Inf, 10)), 1e4, 2, 10)
  )
  for (case in cases) {
    chunks <- plan_rate_chunks(case[[1]], case[[2]])
    label <- sprintf("%d rates, K = %d", length(case[[1]]), case[[2]])
    expect_identical(unlist(chunks), seq_along(case[[1]]), label = label)
    expect_gte(length(chunks), case[[3]], label = label)
    expect_lte(length(chunks), case[[4]], label = label)
  }
  # A call of fewer than a chunk's work keeps the bits of one native call.
  rate <- runif(3000, 0.5, 900)
  w <- log1p(0:2999)
  expect_length(plan_rate_chunks(rate, 3000), 1)
  expect_identical(comp_adjfactor(w, rate),
                   adjfactor_native(w, rate, quote(comp_adjfactor(w, rate))))
})

test_that("chunks of rates stay within the rounding of one call", {
  # One call sums each count's probabilities over all its rates in one run,
  # chunks over theirs; against sums of dpois() in long double (rowSums()
  # and sum()), chunks are as close as one call or closer.
  set.seed(6)
  call <- quote(comp_adjfactor(w, rate))
  w <- log1p(0:1999)
  ulp <- function(x) 2^(floor(log2(abs(x))) - 52)
  for (rate in list(runif(3000, 0.5, 600), runif(3000, 800, 1200))) {
    want <- sum(w * rowSums(vapply(rate, function(l) dpois(0:1999, l),
                                   numeric(2000)))) / length(rate)
    one <- adjfactor_native(w, rate, call)
    for (chunk_ns in c(1e5, 1e4)) {
      chunks <- plan_rate_chunks(rate, 2000, chunk_ns)
      expect_gt(length(chunks), 5)
      got <- adjfactor_chunked(w, rate, chunks, call)
      expect_lte(abs(got - want), abs(one - want) + 4 * ulp(want))
      expect_lte(abs(got - one), 2 * abs(one - want) + 4 * ulp(want))
    }
  }
})

test_that("missing or infinite weights run in chunks and give one call's result", {
  # About 0.2 s of work, cut into chunks.  The rates reach the counts from
  # about 87600 to 112400 (and no count below or above).
  rate <- seq(0.995e5, 1.005e5, length.out = 200)
  w <- rep(1, 1.2e5)
  call <- quote(comp_adjfactor(w, rate))
  expect_gt(length(plan_rate_chunks(rate, length(w))), 1)
  expect_equal(comp_adjfactor(w, rate), 1, tolerance = 1e-12)
  # (count, weight) pairs, in the order the terms are summed or not.
  cases <- list(
    list(11e4, NA), list(11e4, Inf), list(11e4, NaN), list(1e5, -Inf),
    list(100, NA), list(100, Inf), list(11.9e4, -Inf),
    list(c(1e5, 1.01e5), c(Inf, -Inf)), list(c(1e5, 1.01e5), c(Inf, Inf)),
    list(c(100, 1e5), c(Inf, NA)), list(c(1e5, 1.1e5), c(NA, NaN)),
    list(c(1e5, 1.1e5), c(NaN, NA)), list(c(1e5, 1.1e5), c(Inf, NA)),
    list(c(5e4, 1e5, 1.1e5), c(Inf, Inf, NA)),
    list(seq(1e5, 1.05e5, by = 1e3), rep(Inf, 6))
  )
  for (case in cases) {
    wb <- replace(w, case[[1]], case[[2]])
    label <- paste(case[[1]], case[[2]], collapse = ", ")
    calls <- 0L
    real <- adjfactor_native
    local({
      local_tarvik_mock(adjfactor_native = function(weight, rate, call) {
        calls <<- calls + 1L
        real(weight, rate, call)
      })
      got <- comp_adjfactor(wb, rate)
      expect_identical(got, real(wb, rate, call), label = label)
    })
    # In chunks, but for more infinite weights than are worth a pass each.
    expect_gt(calls, if (sum(is.infinite(case[[2]])) > 4) 0 else 1,
              label = label)
  }
})

# Sends SIGINT to a child R a second into some 20 s of comp_adjfactor()
# with the weights `weights` (R code); returns what the child says.
interrupt_adjfactor <- function(weights) {
  dir <- start_child(c(
    "suppressPackageStartupMessages(library(tarvik))",
    "set.seed(1)",
    "rate <- runif(20000, 0.99e5, 1.01e5)",
    paste("w <-", weights),
    "file.create(file.path(dir, 'started'))",
    "how <- tryCatch({",
    "  comp_adjfactor(w, rate)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "writeLines(how, file.path(dir, 'stopped.tmp'))",
    "file.rename(file.path(dir, 'stopped.tmp'), file.path(dir, 'stopped'))"
  ))
  on.exit({
    if (file.exists(file.path(dir, "pid"))) {
      tools::pskill(as.integer(readLines(file.path(dir, "pid"))),
                    tools::SIGKILL)
    }
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  # Seconds until dir/name exists, at most `limit`; Inf if it never does.
  await <- function(name, limit) {
    t0 <- Sys.time()
    repeat {
      waited <- as.double(difftime(Sys.time(), t0, units = "secs"))
      if (file.exists(file.path(dir, name))) return(waited)
      if (waited > limit) return(Inf)
      Sys.sleep(0.02)
    }
  }
  expect_lt(await("started", 120), Inf)
  Sys.sleep(1)
  tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
  # A chunk is a tenth of a second; the limit only tells a call that stopped
  # from one that ran on (bench/README.md has the measured times).
  expect_lt(await("stopped", 60), 5)
  expect_identical(readLines(file.path(dir, "stopped")), "interrupted",
                   info = weights)
}

test_that("Ctrl-C stops a long comp_adjfactor() call, with finite weights or a missing one", {
  skip_on_os("windows")
  for (weights in c("rep(1, 2e5)", "replace(rep(1, 2e5), 1.5e5, NA)")) {
    interrupt_adjfactor(weights)
  }
})
