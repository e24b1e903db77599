# Reads an R CMD check log (00check.log) and exits non-zero unless the check
# ran to the end with no ERROR, no WARNING and no NOTE but the one the design
# requires: the compiled code registers no routines, because R finds the
# entry points by name (README, "Guarantees").
#
#   Rscript tools/check_status.R build/tarvik.Rcheck/00check.log

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: check_status.R 00check.log")
log <- readLines(args[[1L]], warn = FALSE, encoding = "UTF-8")

# Each check starts with "* checking ... "; its verdict ends the first line or
# stands alone on a later one (checks that print as they go, like the tests).
starts <- grep("^\\* ", log)
ends <- c(starts[-1L] - 1L, length(log))
verdicts <- c("OK", "NOTE", "WARNING", "ERROR")
entries <- lapply(seq_along(starts), function(i) {
  lines <- log[starts[i]:ends[i]]
  head_verdict <- sub(".*\\.\\.\\. *", "", lines[1L])
  verdict <- if (grepl("\\.\\.\\.", lines[1L]) && head_verdict %in% verdicts) {
    head_verdict
  } else {
    later <- trimws(lines[-1L])
    later[later %in% verdicts][1L]
  }
  list(title = sub(" \\.\\.\\..*", "", lines[1L]), verdict = verdict,
       body = lines[-1L])
})

# The expected NOTE, and nothing else in its entry: any other finding in the
# compiled code (a call to abort or printf, say) is listed in the same entry.
is_expected_note <- function(entry) {
  if (!identical(entry$title, "* checking compiled code")) return(FALSE)
  found <- grep("Found|File ", entry$body, value = TRUE)
  length(found) == 2L &&
    grepl("^File .tarvik/libs/tarvik\\.so.:$", found[1L]) &&
    grepl("^ *Found no calls to: .R_registerRoutines., .R_useDynamicSymbols.$",
          found[2L])
}

flagged <- Filter(function(e) !is.na(e$verdict) && e$verdict != "OK", entries)
unexpected <- Filter(function(e) !(e$verdict == "NOTE" && is_expected_note(e)),
                     flagged)
status <- grep("^Status: ", log, value = TRUE)

if (length(status) == 0L) {
  cat("check_status: the check did not finish (no Status line)\n")
  quit(status = 1L)
}
status <- sub("^Status: ", "", status[length(status)])
n_expected <- length(flagged) - length(unexpected)
cat(sprintf("check_status: %s; %d expected NOTE (no routine registration)\n",
            status, n_expected))
for (e in unexpected) {
  cat(sprintf("%s ... %s\n", e$title, e$verdict))
  cat(paste0("  ", head(e$body, 20L)), sep = "\n")
}
# The Status line as well, in case a finding was logged in a form not parsed
# above.
counted <- regmatches(status, regexpr("[0-9]+ NOTEs?", status))
n_notes <- if (length(counted)) as.integer(sub(" .*", "", counted)) else 0L
if (length(unexpected) > 0L || grepl("ERROR|WARNING", status) ||
    n_notes > n_expected) {
  cat("check_status: unexpected findings, see above and 00check.log\n")
  quit(status = 1L)
}
