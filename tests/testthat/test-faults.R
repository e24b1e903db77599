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
  out <- suppressWarnings(system2(
    "bash", c("-c", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", shQuote(libs)), "R_TESTS=")
  ))
  list(output = out, status = if (is.null(attr(out, "status"))) 0L else
    attr(out, "status"))
}

test_that("pred_gau stops with a memory error when its scratch cannot be had", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux's ulimit -v")
  skip_if(Sys.which("bash") == "", "needs bash")
  # AddressSanitizer reserves terabytes of address space at start-up, so
  # an R running under it cannot start with its address space capped.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "running under ASan")

  # 2 classes x 2e8 draws: 1.6 GB of scratch at the least, under a 1 GiB
  # cap.  The inputs are a 2 x 0 matrix, an empty array and 2 log priors.
  code <- paste(
    "library(tarvik)",
    "e <- tryCatch(",
    "  pred_gau(matrix(numeric(0), 2, 0), array(numeric(0), c(0, 2, 2e8)),",
    "           matrix(numeric(0), 0, 2e8), log(c(0.5, 0.5))),",
    "  error = identity)",
    "cat(\"class\", class(e), \"\\n\")",
    "cat(\"message\", conditionMessage(e), \"\\n\")",
    "cat(\"call\", deparse(conditionCall(e))[1], \"\\n\")",
    "q <- pred_gau(0, matrix(c(0, 1), 1), 1)",
    "cat(\"after\", format(q[1, ], digits = 15), \"\\n\")",
    sep = "\n"
  )
  res <- run_capped_r(code, kib = 1024L * 1024L)
  skip_if(res$status == 77L, "ulimit -v refused")
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(
    "class tarvik_error_memory tarvik_error error condition " %in% res$output,
    info = paste(res$output, collapse = "\n")
  )
  expect_true(paste(
    "message pred_gau() could not allocate its scratch memory;",
    "free memory or split the job "
  ) %in% res$output, info = paste(res$output, collapse = "\n"))
  expect_true(any(startsWith(res$output, "call pred_gau(")))
  want <- format(pred_gau(0, matrix(c(0, 1), 1), 1)[1, ], digits = 15)
  expect_true(paste("after", paste(want, collapse = " "), "") %in% res$output)
})

test_that("comp_adjfactor stops with a memory error when its scratch cannot be allocated", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux's ulimit -v")
  skip_if(Sys.which("bash") == "", "needs bash")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "running under ASan")

  # The scratch is two doubles per count, so it cannot be much larger than
  # the weights themselves: 2^26 weights are 512 MiB in R and as much again
  # in the copy .C passes, under a 2 GiB cap that leaves less than the
  # 1 GiB of scratch.  The same R then goes on computing.
  code <- paste(
    "library(tarvik)",
    "w <- numeric(2^26)",
    "r <- tryCatch(comp_adjfactor(w, c(1, 2)), error = function(e) e)",
    "cat(\"class\", class(r), \"\\n\")",
    "cat(\"message\", conditionMessage(r), \"\\n\")",
    "rm(w); invisible(gc())",
    "cat(\"after\", format(comp_adjfactor(c(1, 2, 3), c(0.5, 1.5)), digits = 15), \"\\n\")",
    sep = "\n"
  )
  res <- run_capped_r(code, kib = 2L * 1024L * 1024L)
  skip_if(res$status == 77L, "ulimit -v refused")
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(
    "class tarvik_error_memory tarvik_error error condition " %in% res$output,
    info = paste(res$output, collapse = "\n")
  )
  expect_true(paste(
    "message comp_adjfactor() could not allocate its scratch memory;",
    "free memory or split the job "
  ) %in% res$output)
  want <- format(comp_adjfactor(c(1, 2, 3), c(0.5, 1.5)), digits = 15)
  expect_true(paste("after", want, "") %in% res$output)
})
