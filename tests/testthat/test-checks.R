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
