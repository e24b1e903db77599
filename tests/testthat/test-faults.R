# Faults from outside the inputs: scratch memory that cannot be had.
#
# pred_gau's scratch holds at least one log density per draw, and with no
# features (P = 0) both mu (P * C * S numbers) and sigma (P * S) are empty,
# so a request for a huge scratch costs nothing to build.  A child R whose
# address space is capped with `ulimit -v` makes the allocation fail for
# real: the call stops with a memory error, nothing crashes, and the same R
# goes on computing.

run_capped_r <- function(code, kib) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sprintf("ulimit -v %d || exit 77; exec '%s' --vanilla -e '%s'",
                    kib, rscript, code)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  # Bounded like every child of the tests (see run_child()).
  out <- suppressWarnings(system2(
    "bash", c("-c", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", shQuote(libs)), "R_TESTS="), timeout = 120
  ))
  list(output = out, status = if (is.null(attr(out, "status"))) 0L else
    attr(out, "status"))
}

test_that("a call whose scratch cannot be had stops with a memory error, and R goes on", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux's ulimit -v")
  skip_if(Sys.which("bash") == "", "needs bash")
  # AddressSanitizer reserves terabytes of address space at start-up, so
  # an R running under it cannot start with its address space capped.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "running under ASan")

  cases <- list(
    # 2 classes x 2e8 draws: 1.6 GB of scratch at the least, under a 1 GiB
    # cap.  The inputs are a 2 x 0 matrix, an empty array and 2 log priors.
    list(fun = "pred_gau", kib = 1024L * 1024L, setup = "",
         failing = paste(
           "pred_gau(matrix(numeric(0), 2, 0), array(numeric(0), c(0, 2, 2e8)),",
           "         matrix(numeric(0), 0, 2e8), log(c(0.5, 0.5)))"),
         after = quote(pred_gau(0, matrix(c(0, 1), 1), 1)[1, ])),
    # comp_adjfactor's scratch is two doubles per count, so it cannot be
    # much larger than the weights themselves: 2^26 weights are 512 MiB in
    # R and as much again in the copy .C passes, under a 2 GiB cap that
    # leaves less than the 1 GiB of scratch.
    list(fun = "comp_adjfactor", kib = 2L * 1024L * 1024L,
         setup = "w <- numeric(2^26)",
         failing = "comp_adjfactor(w, c(1, 2))",
         after = quote(comp_adjfactor(c(1, 2, 3), c(0.5, 1.5))))
  )
  for (case in cases) {
    code <- paste(
      "library(tarvik)",
      case$setup,
      sprintf("e <- tryCatch(%s, error = identity)", case$failing),
      "cat(\"class\", class(e), \"\\n\")",
      "cat(\"message\", conditionMessage(e), \"\\n\")",
      "cat(\"call\", deparse(conditionCall(e))[1], \"\\n\")",
      "rm(list = setdiff(ls(), \"e\")); invisible(gc())",
      sprintf("cat(\"after\", format(%s, digits = 15), \"\\n\")",
              deparse(case$after)),
      sep = "\n"
    )
    res <- run_capped_r(code, kib = case$kib)
    skip_if(res$status == 77L, "ulimit -v refused")
    info <- paste(c(case$fun, res$output), collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    expect_true(
      "class tarvik_error_memory tarvik_error error condition " %in% res$output,
      info = info
    )
    expect_true(paste0(
      "message ", case$fun, "() could not allocate its scratch memory; ",
      "free memory or split the job "
    ) %in% res$output, info = info)
    expect_true(any(startsWith(res$output, paste0("call ", case$fun, "("))),
                info = info)
    want <- format(eval(case$after), digits = 15)
    expect_true(paste("after", paste(want, collapse = " "), "") %in%
                  res$output, info = info)
  }
})

test_that("a NaN with the bits of the memory mark, given as input, is not a memory failure", {
  mark <- readBin(no_memory_bytes, "double", endian = "little")
  expect_true(is.nan(mark))
  one_class <- matrix(c(0, 1), 1)
  cases <- list(
    x = quote(pred_gau(mark, one_class, 1)),
    mu = quote(pred_gau(0, matrix(c(mark, mark), 1), 1)),
    sigma = quote(pred_gau(0, one_class, mark)),
    log_prior = quote(pred_gau(0, one_class, 1, log_prior = c(mark, mark))),
    one_log_prior = quote(pred_gau(0, one_class, 1, log_prior = c(mark, 0))),
    weight = quote(comp_adjfactor(c(1, mark), c(1, 2)))
  )
  for (name in names(cases)) {
    out <- tryCatch(eval(cases[[name]]), error = identity)
    expect_false(inherits(out, "error"), info = name)
    expect_true(is.numeric(out) && all(is.nan(out)), info = name)
  }
})

test_that("an x too large for a native call is refused from its dimensions, before any copy", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux's ulimit -v")
  skip_if(Sys.which("bash") == "", "needs bash")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "running under ASan")
  # Compact integer sequences cost nothing until they are copied as doubles
  # (8 GB and more here), which a 3 GiB cap refuses.
  cases <- list(
    list(x = paste("local({n <- 2^30 + 1; structure(list(a = seq_len(n),",
                   "b = seq_len(n)), class = \"data.frame\",",
                   "row.names = c(NA, -n))})"),
         model = "array(0, c(2, 2, 1)), c(1, 1)",
         message = paste0("`x` has 2,147,483,650 elements, more than the ",
                          "2,147,483,647 a native call can take")),
    list(x = "seq_len(2^30)", model = "matrix(c(0, 1), 1), 1",
         message = paste0("the result would have 2,147,483,648 elements ",
                          "(1,073,741,824 cases of `x` by 2 classes of `mu`), ",
                          "more than the 2,147,483,647 a native call can take"))
  )
  for (case in cases) {
    code <- paste(
      "library(tarvik)",
      sprintf("x <- %s", case$x),
      sprintf("e <- tryCatch(pred_gau(x, %s), error = identity)", case$model),
      "cat(\"class\", class(e), \"\\n\")",
      "cat(\"message\", conditionMessage(e), \"\\n\")",
      sep = "\n"
    )
    res <- run_capped_r(code, kib = 3L * 1024L * 1024L)
    skip_if(res$status == 77L, "ulimit -v refused")
    info <- paste(c(case$x, res$output), collapse = "\n")
    expect_identical(res$status, 0L, info = info)
    expect_true("class tarvik_error_input tarvik_error error condition " %in%
                  res$output, info = info)
    expect_true(paste("message", case$message, "") %in% res$output, info = info)
  }
})
