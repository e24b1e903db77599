# Runs the testthat suite against the installed package and ends with one
# line "testthat: N passed, N failed, N skipped"; exits non-zero on failure.

if (!requireNamespace("testthat", quietly = TRUE)) {
  cat("make test-r needs the R package testthat: install.packages(\"testthat\"),",
      "or on Debian: sudo apt-get install r-cran-testthat\n")
  quit(status = 1)
}

# On a terminal the usual progress reporter redraws its line as tests run.
# Into a log (make's output in CI, a file, a pipe) it would leave a line per
# redraw, spinner frame and all; there the same reporter prints only the line
# that closes each file, then the failures and skips in full.
log_reporter <- function() {
  if (interactive() || cli::is_dynamic_tty()) return(testthat::default_reporter())
  testthat::ProgressReporter$new(show_praise = FALSE, update_interval = Inf)
}

# Packages that the tidymodels tests load ask the system for its time zone
# when TZ is unset, and warn on machines without systemd; the tests need no
# particular zone.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")

results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "tarvik", load_package = "installed",
  reporter = log_reporter(), stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            passed, failed, skipped))
if (failed > 0) quit(status = 1)
