# The native size limit: .C takes no long vectors and the compiled routines
# count in int, so 2^31 - 1 elements is the most an argument may have.  The
# callers' cases at the limit are in test-bad-input.R, test-pred_gau.R (the
# result) and test-comp_adjfactor.R (`rate`).  A vector `x`, a P x C matrix
# `mu` and a vector `sigma` are copied once past the check, and a data frame
# `x` is made a matrix before it, so a call with one of 2^31 - 1 elements
# would allocate 16 GB: for those the limit is held here, on the check alone.

test_that("check_c_length takes 2^31 - 1 elements and refuses 2^31", {
  call <- quote(f(v))
  limit <- 2^31 - 1
  # length() gives an integer up to the limit and a double past it.
  for (n in list(0L, 1L, limit - 1, limit, .Machine$integer.max)) {
    expect_null(check_c_length(n, "v", call))
  }
  refused <- list(
    list(n = limit + 1, shown = "2,147,483,648"),
    list(n = 3e9, shown = "3,000,000,000"),
    list(n = 2^53, shown = "9,007,199,254,740,992")
  )
  for (case in refused) {
    err <- tryCatch(check_c_length(case$n, "v", call), error = identity)
    expect_s3_class(err, "tarvik_error_input")
    expect_s3_class(err, "tarvik_error")
    expect_identical(conditionCall(err), call)
    expect_identical(conditionMessage(err), paste0(
      "`v` has ", case$shown, " elements, more than the 2,147,483,647 a ",
      "native call can take"
    ))
  }
})

test_that("every condition tarvik raises is of its family and names the function the user called", {
  set.seed(1)
  draws <- gau_draws(array(rnorm(24), c(4, 2, 3)), matrix(1, 4, 2),
                     layout = "draws_first")
  fit <- gau_fit(Species ~ ., iris, draws = 10, decorrelate = FALSE)
  constant <- transform(iris, k = as.numeric(Species))
  far_case <- data.frame(Sepal.Length = 100, Sepal.Width = 3,
                         Petal.Length = 1, Petal.Width = 1)
  # The user's call, the generic it names, and the family of its condition.
  cases <- list(
    list(quote(pred_gau("a", 1, 1)), "pred_gau", "tarvik_error"),
    list(quote(pred_gau(0, matrix(c(0, 1), 1), 1, log_prior = c(0.3, 0.7))),
         "pred_gau", "tarvik_warning"),
    list(quote(pred_gau(0, matrix(c(0, 1), 1), 1, cl = list())), "pred_gau",
         "tarvik_error"),
    list(quote(comp_adjfactor("a", 1)), "comp_adjfactor", "tarvik_error"),
    list(quote(comp_adjfactor(1, -1)), "comp_adjfactor", "tarvik_error"),
    list(quote(gau_draws("a", 1)), "gau_draws", "tarvik_error"),
    list(quote(as_gau_draws(1:3)), "as_gau_draws", "tarvik_error"),
    list(quote(as_gau_draws(data.frame(a = 1))), "as_gau_draws", "tarvik_error"),
    list(quote(predict(draws, "a")), "predict", "tarvik_error"),
    list(quote(summary(draws, prob = 2)), "summary", "tarvik_error"),
    list(quote(as.array(draws, "nope")), "as.array", "tarvik_error"),
    list(quote(gau_fit(Species ~ ., iris, draws = -1)), "gau_fit",
         "tarvik_error"),
    list(quote(gau_fit(iris[1:4], iris$Species, draws = -1)), "gau_fit",
         "tarvik_error"),
    list(quote(gau_fit(Species ~ ., constant, decorrelate = FALSE)),
         "gau_fit", "tarvik_warning"),
    list(quote(predict(fit, iris[1:2, 1:3])), "predict", "tarvik_error"),
    list(quote(predict(fit, far_case)), "predict", "tarvik_warning"),
    list(quote(summary(fit, level = 2)), "summary", "tarvik_error")
  )
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    cond <- tryCatch(eval(case[[1]]), error = identity, warning = identity)
    expect_s3_class(cond, case[[3]])
    expect_identical(conditionCall(cond)[[1L]], as.name(case[[2]]),
                     label = label)
  }

  # And no condition is raised but through the helpers of R/utils-checks.R, whose
  # classes are those families.
  ns <- asNamespace("tarvik")
  raising <- c("stop", "warning", "errorCondition", "warningCondition",
               "signalCondition", "simpleError", "simpleWarning", "message",
               "abort", "warn", "inform", "cli_abort", "cli_warn", "cli_inform")
  called <- function(fn) {
    out <- character()
    walk <- function(e) {
      if (is.function(e)) return(walk(body(e)))
      if (!is.call(e)) return()
      head <- e[[1L]]
      if (is.call(head) && identical(head[[1L]], as.name("::"))) {
        head <- head[[3L]]
      }
      if (is.name(head)) out <<- c(out, as.character(head))
      for (a in as.list(e)[-1L]) if (!missing(a)) walk(a)
    }
    walk(fn)
    out
  }
  # rlang's type checks, vendored in R/import-standalone-*.R, are not
  # tarvik's own code: they raise rlang's errors, with tarvik's classes only
  # where a caller passes them.
  vendored <- c(
    "obj_type_friendly", "vec_type_friendly", ".rlang_as_friendly_type",
    ".rlang_stop_unexpected_typeof", "obj_type_oo", "oxford_comma",
    "check_symbol", "check_arg", "check_call", "check_environment",
    "check_function", "check_closure", "check_formula", "check_character",
    "check_logical"
  )
  own <- Filter(function(f) {
    fn <- get(f, envir = ns)
    is.function(fn) && any(called(fn) %in% raising)
  }, setdiff(ls(ns, all.names = TRUE), vendored))
  helpers <- c("abort_tarvik", "warn_tarvik", "inform_tarvik", "signal_tarvik",
               "with_caller")
  expect_setequal(setdiff(own, helpers), character())
})

test_that("the checks of single values take what they say and show what was given", {
  call <- quote(f(a))
  ok <- list(
    list(quote(check_whole(3, "a", call)), 3L),
    list(quote(check_whole(-4, "a", call, least = -Inf)), -4L),
    list(quote(check_whole(NULL, "a", call, least = -Inf, null = TRUE)), NULL),
    list(quote(check_whole(NA, "a", call, most = 5, na = TRUE)), NA_integer_),
    list(quote(check_fraction(0.5, "a", call)), 0.5),
    list(quote(check_fraction(0, "a", call, zero = TRUE)), 0),
    list(quote(check_flag(FALSE, "a", call)), FALSE),
    list(quote(check_string("x", "a", call)), "x"),
    list(quote(check_string("", "a", call, empty = TRUE)), "")
  )
  for (case in ok) {
    expect_identical(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  refused <- list(
    list(quote(check_whole(0, "a", call)), "`a` must be one positive whole number, not 0"),
    list(quote(check_whole(2.5, "a", call, most = 9)),
         "`a` must be one whole number from 1 to 9, not 2.5"),
    list(quote(check_whole(10, "a", call, most = 9, na = TRUE)),
         "`a` must be NA or a whole number from 1 to 9, not 10"),
    list(quote(check_whole(NaN, "a", call, na = TRUE)),
         "`a` must be NA or a whole number from 1 up, not NaN"),
    list(quote(check_whole(matrix(2), "a", call)),
         "`a` must be one positive whole number, not a numeric matrix"),
    list(quote(check_whole("1", "a", call, least = -Inf, null = TRUE)),
         "`a` must be NULL or one whole number, not a character vector"),
    list(quote(check_fraction(1, "a", call)), "`a` must be one number between 0 and 1, not 1"),
    list(quote(check_fraction(0, "a", call)), "`a` must be one number between 0 and 1, not 0"),
    list(quote(check_fraction(NA_real_, "a", call, zero = TRUE)),
         "`a` must be one probability in [0, 1), not NA"),
    list(quote(check_fraction(-0.1, "a", call, zero = TRUE)),
         "`a` must be one probability in [0, 1), not -0.1"),
    list(quote(check_flag(NA, "a", call)), "`a` must be TRUE or FALSE, not NA"),
    list(quote(check_flag(matrix(TRUE), "a", call)),
         "`a` must be TRUE or FALSE, not a logical matrix"),
    list(quote(check_flag(1, "a", call)), "`a` must be TRUE or FALSE, not a numeric vector"),
    list(quote(check_string(NA_character_, "a", call)), "`a` must be one string, not NA"),
    list(quote(check_string("", "a", call)), "`a` must be one string, not \"\""),
    list(quote(check_string(c("x", "y"), "a", call)),
         "`a` must be one string, not a character vector"),
    list(quote(check_choice(NA_character_, c("p", "q"), "a", call)),
         "`a` must be one of \"p\", \"q\", not NA")
  )
  for (case in refused) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_identical(conditionCall(err), call)
  }
})

test_that("an interval mass out of range reads the same from summary(), predict() and the plots", {
  m <- random_model(3, 2, 2, 20)
  g <- gau_draws(m$mu, m$sigma)
  expect_error(summary(g, prob = 2), "`prob` must be one number between 0 and 1, not 2",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(predict(g, m$x, type = "interval", level = 2),
               "`level` must be one number between 0 and 1, not 2",
               fixed = TRUE, class = "tarvik_error_input")
  expect_error(reliability(g, m$x, factor(c("a", "b", "a"), c("a", "b")), level = 2),
               "`level` must be one number between 0 and 1, not 2",
               fixed = TRUE, class = "tarvik_error_input")
})

test_that("a check given no call names the call of its caller's frame, a method's by its generic", {
  # Called as the package's functions call them, from the frame of the
  # function the user called: the argument is named from the caller's
  # expression and the call read from that frame.
  direct <- function(n, ...) check_whole(n)
  from_method <- function(x, ...) UseMethod("from_method")
  from_method.tarvik_probe <- function(x, ...) check_flag(x)
  # A tarvik error from below gets the call of with_caller()'s caller.
  relabel <- function(x) with_caller(direct(x))
  probe <- structure(list(), class = "tarvik_probe")
  cases <- list(
    list(quote(direct(0, 9)), quote(direct(0, 9)),
         "`n` must be one positive whole number, not 0"),
    list(quote(from_method(probe, 2)), quote(from_method(probe, 2)),
         "`x` must be TRUE or FALSE, not a tarvik_probe object"),
    list(quote(relabel(2.5)), quote(relabel(2.5)),
         "`n` must be one positive whole number, not 2.5")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "tarvik_error_input")
    expect_identical(conditionCall(err), case[[2]])
    expect_identical(conditionMessage(err), case[[3]])
  }
  # Warnings and messages read their call the same way.
  warns <- function(v) warn_input("odd")
  w <- tryCatch(warns(1), warning = identity)
  expect_s3_class(w, "tarvik_warning_input")
  expect_identical(conditionCall(w), quote(warns(1)))
  tells <- function() inform_tarvik("done", "tarvik_message_probe")
  m <- tryCatch(tells(), message = identity)
  expect_s3_class(m, "tarvik_message_probe")
  expect_identical(conditionCall(m), quote(tells()))
})

test_that("a whole number past the integer range is refused rather than made NA", {
  call <- quote(f(a))
  cases <- list(
    list(quote(check_whole(3e9, "a", call)),
         "`a` must be one whole number from 1 to 2,147,483,647, not 3e+09"),
    list(quote(check_whole(-3e9, "a", call, least = -Inf, null = TRUE)),
         paste("`a` must be NULL or one whole number from -2,147,483,647",
               "to 2,147,483,647, not -3e+09")),
    list(quote(check_count(2^31, "a", Inf, call)),
         "`a` must be NA or a whole number from 1 to 2,147,483,647, not 2147483648")
  )
  for (case in cases) {
    err <- expect_no_warning(tryCatch(eval(case[[1]]), error = identity))
    expect_s3_class(err, "tarvik_error_input")
    expect_identical(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_identical(conditionCall(err), call)
  }
  # The largest integer is still taken, and an infinite bound still reads
  # as none.
  expect_identical(check_count(.Machine$integer.max, "a", Inf, call),
                   .Machine$integer.max)
  expect_error(check_whole(Inf, "a", call), "`a` must be one positive whole number, not Inf",
               fixed = TRUE, class = "tarvik_error_input")
  # thin = 3e9 used to become NA (a coercion warning) and so keep every draw.
  df <- draws_data_frame(sampler_draws(n_draws = 12), n_chains = 3)
  expect_error(as_gau_draws(df, thin = 3e9),
               "`thin` must be NA or a whole number from 1 to 2,147,483,647, not 3e+09",
               fixed = TRUE, class = "tarvik_error_input")
})
