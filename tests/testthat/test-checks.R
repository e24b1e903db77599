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

  # And no condition is raised but through the helpers of R/checks.R, whose
  # classes are those families.
  ns <- asNamespace("tarvik")
  raising <- c("stop", "warning", "errorCondition", "warningCondition",
               "signalCondition", "simpleError", "simpleWarning", "message")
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
  own <- Filter(function(f) {
    fn <- get(f, envir = ns)
    is.function(fn) && any(called(fn) %in% raising)
  }, ls(ns, all.names = TRUE))
  helpers <- c("abort_tarvik", "warn_tarvik", "with_caller")
  expect_setequal(setdiff(own, helpers), character())
})
