# Runs the testthat suite against the installed package and ends with one
# line "testthat: N passed, N failed, N skipped"; exits non-zero on failure.
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "tarvik", load_package = "installed",
  stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            passed, failed, skipped))
if (failed > 0) quit(status = 1)
