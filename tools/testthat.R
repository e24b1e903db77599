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
#
# Each test gets at most TARVIK_TEST_TIMEOUT seconds (300 by default; 0 for
# no limit, as under valgrind, where R runs some fifty times slower): a
# fault that makes a call run on, or a wait that never ends, then fails the
# test it is in with "reached elapsed time limit" instead of holding up the
# run.  R looks at the limit whenever it looks for an interrupt, so a native
# call of one chunk, a sleep or a socket wait end within a fraction of a
# second of it; child processes have their own limits (helper-child.R).
test_timeout <- as.double(Sys.getenv("TARVIK_TEST_TIMEOUT", "300"))
if (is.na(test_timeout) || test_timeout < 0) {
  cat("TARVIK_TEST_TIMEOUT must be a number of seconds, 0 for no limit\n")
  quit(status = 1)
}
TimedReporter <- R6::R6Class("TimedReporter",
  inherit = testthat::ProgressReporter,
  public = list(
    start_test = function(context, test) {
      if (test_timeout > 0) setTimeLimit(elapsed = test_timeout)
      super$start_test(context, test)
    },
    end_test = function(context, test) {
      setTimeLimit(elapsed = Inf)
      super$end_test(context, test)
    }
  )
)
log_reporter <- function() {
  if (interactive() || cli::is_dynamic_tty()) {
    return(TimedReporter$new(show_praise = FALSE))
  }
  TimedReporter$new(show_praise = FALSE, update_interval = Inf)
}

# Packages that the tidymodels tests load ask the system for its time zone
# when TZ is unset, and warn on machines without systemd; the tests need no
# particular zone.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")

# TARVIK_TEST_FILTER, a regular expression, picks test files by their name
# without "test-" and ".R" (`make valgrind` runs some files only).
filter <- Sys.getenv("TARVIK_TEST_FILTER")
reporter <- log_reporter()
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "tarvik", load_package = "installed",
  filter = if (nzchar(filter)) filter, reporter = reporter,
  stop_on_failure = FALSE
))
# The results table can miss an error raised inside an expectation (an
# expect_error() whose condition does not match); the reporter counts it.
failed <- max(sum(results$failed) + sum(results$error), reporter$n_fail)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            passed, failed, skipped))
if (failed > 0) quit(status = 1)
