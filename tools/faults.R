# Planted faults: how many single faults in R/ the testthat suite catches.
#
#   Rscript tools/faults.R [pattern] [--jobs=4] [--timeout=600]
#                          [--test-timeout=120] [--files=REGEX]
#   make faults FAULTS='pattern' FAULT_JOBS=3
#
# The faults are listed in tools/faults_table.R: an id, the fault as a user
# would meet it, a snippet of code and what replaces it.  A snippet is found
# by its text, which must occur exactly once across R/*.R, so the table
# outlives files being split or renamed; a snippet found nowhere or twice is
# reported "stale", never as caught.  `pattern` (a regular expression)
# picks faults by id.
#
# The tree is copied once and its src/ compiled there; each fault then gets
# a copy of that tree (objects kept, so nothing recompiles), the one edit,
# and an install into a library of its own (under a second: no docs, no
# byte compilation).  An install is what the suite needs: it runs against
# the installed package (tools/testthat.R), and the child R processes some
# tests start find tarvik through R_LIBS; a job stops if the tarvik it
# loads is not its own install.  The unmutated tree goes first and must
# pass.  Each fault runs in its own R (callr), `--jobs` at a time; its test
# files run one by one, the file mirroring the faulty R file first, and the
# first file with a failure catches it.  A test over `--test-timeout`
# seconds, or a fault over `--timeout` in all, counts as caught by timeout.
# `--files` picks the test files by name (by default all but the parallel
# file, whose clusters would take more cores than a job has); a fault that
# only a left-out file would catch counts as survived.  A clean run of the
# suite takes about 50 s, a caught fault a few seconds, the whole table
# some 12 minutes at 3 jobs.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[length(hit)]]) else default
}
pattern <- grep("^--", args, value = TRUE, invert = TRUE)
pattern <- if (length(pattern)) pattern[[1L]] else ""
jobs <- as.integer(opt("jobs", "4"))
fault_timeout <- as.double(opt("timeout", "600"))
test_timeout <- as.double(opt("test-timeout", "120"))
files_re <- opt("files", "^(?!parallel$)")
stopifnot(!is.na(jobs), jobs >= 1L, fault_timeout > 0, test_timeout > 0)

root <- normalizePath(".")
if (!file.exists(file.path(root, "tools", "faults_table.R"))) {
  stop("run tools/faults.R from the top of the package tree")
}
fault <- function(id, what, find, replace) {
  list(id = id, what = what, find = find, replace = replace)
}
table <- source(file.path(root, "tools", "faults_table.R"),
                local = TRUE)$value
ids <- vapply(table, `[[`, "", "id")
if (anyDuplicated(ids)) stop("duplicated fault ids: ", ids[duplicated(ids)])
table <- table[grepl(pattern, ids, perl = TRUE)]
if (!length(table)) stop("no fault id matches ", pattern)

# Where each snippet is: the file, or NA when it is missing or ambiguous.
r_files <- list.files(file.path(root, "R"), pattern = "[.]R$")
sources <- lapply(file.path(root, "R", r_files), function(f) {
  paste(readLines(f, warn = FALSE), collapse = "\n")
})
count_in <- function(text, snippet) {
  hits <- gregexpr(snippet, text, fixed = TRUE)[[1L]]
  if (hits[[1L]] < 0) 0L else length(hits)
}
locate <- function(f) {
  n <- vapply(sources, count_in, 0L, snippet = f$find)
  if (sum(n) != 1L) return(list(file = NA_character_, n = sum(n)))
  list(file = r_files[n == 1L], n = 1L)
}

test_dir <- file.path(root, "tests", "testthat")
test_files <- sub("^test-(.*)[.]R$", "\\1",
                  list.files(test_dir, pattern = "^test-.*[.]R$"))
test_files <- test_files[grepl(files_re, test_files, perl = TRUE)]
left_out <- setdiff(sub("^test-(.*)[.]R$", "\\1",
                        list.files(test_dir, pattern = "^test-.*[.]R$")),
                    test_files)

work <- tempfile("tarvik-faults-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
base <- file.path(work, "base")
dir.create(base)
for (part in c("DESCRIPTION", "NAMESPACE", "R", "src", "man")) {
  file.copy(file.path(root, part), base, recursive = TRUE,
            copy.date = TRUE)
}
unlink(list.files(file.path(base, "src"), pattern = "[.](o|so)$",
                  full.names = TRUE))
rcmd <- file.path(R.home("bin"), "R")
install_flags <- c("--no-docs", "--no-byte-compile", "--no-test-load",
                   "--no-multiarch", "--no-staged-install")
lib0 <- file.path(work, "lib-base")
dir.create(lib0)
cat("compiling src/ once ...\n")
out <- system2(rcmd, c("CMD", "INSTALL", install_flags,
                       paste0("--library=", lib0), base),
               stdout = TRUE, stderr = TRUE)
if (!is.null(attr(out, "status"))) {
  cat(out, sep = "\n")
  stop("the unmutated tree does not install")
}

# The job run in a fresh R for one fault: install the mutated tree, then
# the test files one by one until one fails.
run_fault <- function(tree, lib, rcmd, flags, test_dir, order, test_timeout) {
  t0 <- Sys.time()
  out <- system2(rcmd, c("CMD", "INSTALL", flags, paste0("--library=", lib),
                         tree), stdout = TRUE, stderr = TRUE)
  t_install <- as.double(difftime(Sys.time(), t0, units = "secs"))
  if (!is.null(attr(out, "status"))) {
    return(list(status = "caught", file = "(install)", test = "",
                message = paste(utils::tail(out, 3), collapse = " "),
                t_install = t_install))
  }
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
  # The suite must see this install, not another tarvik on the path.
  if (!identical(normalizePath(find.package("tarvik")),
                 normalizePath(file.path(lib, "tarvik")))) {
    stop("tarvik is found at ", find.package("tarvik"), ", not in ", lib)
  }
  first <- NULL
  Catch <- R6::R6Class("Catch", inherit = testthat::Reporter,
    public = list(
      start_test = function(context, test) {
        setTimeLimit(elapsed = test_timeout)
      },
      end_test = function(context, test) setTimeLimit(elapsed = Inf),
      add_result = function(context, test, result) {
        broken <- inherits(result, c("expectation_failure",
                                     "expectation_error"))
        if (broken && is.null(first)) {
          first <<- list(test = test, message = conditionMessage(result))
        }
      }
    )
  )
  for (f in order) {
    res <- tryCatch(
      testthat::test_dir(test_dir, filter = sprintf("^%s$", f),
                         package = "tarvik", load_package = "installed",
                         reporter = Catch$new(), stop_on_failure = FALSE,
                         stop_on_warning = FALSE),
      error = function(e) {
        if (is.null(first)) first <<- list(test = "(file)",
                                           message = conditionMessage(e))
        NULL
      }
    )
    setTimeLimit(elapsed = Inf)
    if (!is.null(res)) {
      df <- as.data.frame(res)
      if (is.null(first) && (sum(df$failed) + sum(df$error)) > 0) {
        first <- list(test = df$test[df$failed > 0 | df$error][[1L]],
                      message = "")
      }
    }
    if (!is.null(first)) {
      timeout <- grepl("elapsed time limit", first$message)
      return(list(status = if (timeout) "timeout" else "caught", file = f,
                  test = first$test, message = first$message,
                  t_install = t_install))
    }
  }
  list(status = "survived", file = "", test = "", message = "",
       t_install = t_install)
}

# The file that mirrors the faulty R file first, the rest in their order.
order_for <- function(r_file) {
  mirror <- sub("[.]R$", "", r_file)
  c(intersect(mirror, test_files), setdiff(test_files, mirror))
}

start <- function(k, f, where) {
  tree <- file.path(work, sprintf("tree-%03d", k))
  lib <- file.path(work, sprintf("lib-%03d", k))
  dir.create(tree)
  dir.create(lib)
  for (part in list.files(base, all.files = TRUE, no.. = TRUE)) {
    file.copy(file.path(base, part), tree, recursive = TRUE,
              copy.date = TRUE)
  }
  if (!is.null(f)) {
    path <- file.path(tree, "R", where$file)
    text <- paste(readLines(path, warn = FALSE), collapse = "\n")
    at <- regexpr(f$find, text, fixed = TRUE)
    text <- paste0(substr(text, 1L, at - 1L), f$replace,
                   substr(text, at + attr(at, "match.length"), nchar(text)))
    writeLines(text, path)
  }
  order <- if (is.null(f)) test_files else order_for(where$file)
  callr::r_bg(run_fault, list(tree, lib, rcmd, install_flags, test_dir,
                              order, test_timeout),
              supervise = TRUE, package = FALSE,
              stdout = file.path(work, sprintf("out-%03d.log", k)),
              stderr = "2>&1")
}

t_all <- Sys.time()
cat("the unmutated tree against", length(test_files), "test files ...\n")
p0 <- start(0L, NULL, NULL)
p0$wait(fault_timeout * 1000)
if (p0$is_alive()) {
  p0$kill_tree()
  stop("the unmutated tree does not finish its tests within --timeout")
}
r0 <- p0$get_result()
t_clean <- as.double(difftime(Sys.time(), t_all, units = "secs"))
if (r0$status != "survived") {
  stop(sprintf("the unmutated tree fails test-%s.R (%s): %s", r0$file,
               r0$test, r0$message))
}
cat(sprintf("clean run: %.0f s (install %.1f s)\n", t_clean, r0$t_install))

where <- lapply(table, locate)
results <- data.frame(id = vapply(table, `[[`, "", "id"),
                      file = vapply(where, `[[`, "", "file"),
                      status = "", caught_by = "", seconds = NA_real_,
                      stringsAsFactors = FALSE)
stale <- is.na(results$file)
results$status[stale] <- sprintf("stale (%d matches)",
                                 vapply(where[stale], `[[`, 0L, "n"))
queue <- which(!stale)
running <- list()
started <- list()
while (length(queue) || length(running)) {
  while (length(queue) && length(running) < jobs) {
    k <- queue[[1L]]
    queue <- queue[-1L]
    running[[as.character(k)]] <- start(k, table[[k]], where[[k]])
    started[[as.character(k)]] <- Sys.time()
  }
  Sys.sleep(0.2)
  for (key in names(running)) {
    p <- running[[key]]
    k <- as.integer(key)
    spent <- as.double(difftime(Sys.time(), started[[key]], units = "secs"))
    if (p$is_alive() && spent < fault_timeout) next
    if (p$is_alive()) {
      p$kill_tree()
      results$status[k] <- "timeout"
      results$caught_by[k] <- "(whole run)"
    } else {
      r <- tryCatch(p$get_result(), error = function(e) {
        list(status = "caught", file = "(R process died)", test = "")
      })
      results$status[k] <- r$status
      if (nzchar(r$file)) {
        results$caught_by[k] <- sprintf("%s: %s", r$file, r$test)
        if (r$test == "(file)") cat(r$message, "\n")
      }
    }
    results$seconds[k] <- spent
    cat(sprintf("%-28s %-9s %5.0f s  %s\n", results$id[k], results$status[k],
                spent, substr(results$caught_by[k], 1L, 70L)))
    unlink(file.path(work, sprintf(c("tree-%03d", "lib-%03d"), k)),
           recursive = TRUE)
    running[[key]] <- NULL
  }
}
t_total <- as.double(difftime(Sys.time(), t_all, units = "secs"))

cat("\n")
print(results[, c("id", "file", "status", "caught_by")], right = FALSE,
      row.names = FALSE)
live <- !stale
caught <- results$status %in% c("caught", "timeout")
survivors <- results$id[live & !caught]
cat(sprintf("\n%d stale: %s\n", sum(stale),
            if (any(stale)) paste(results$id[stale], collapse = ", ") else
              "none"))
if (length(left_out)) {
  cat("test files left out (--files):", paste(left_out, collapse = ", "),
      "\n")
}
cat(sprintf("%d caught by timeout; %.0f s in all, %.1f s a fault (%d at once)\n",
            sum(results$status == "timeout"), t_total,
            mean(results$seconds[live]), jobs))
for (s in survivors) {
  cat(sprintf("  survivor %s: %s\n", s, table[[match(s, results$id)]]$what))
}
cat(sprintf("planted faults: %d caught of %d (%.0f %%), survivors: %s\n",
            sum(caught), sum(live), 100 * sum(caught) / max(1, sum(live)),
            if (length(survivors)) paste(survivors, collapse = ", ") else
              "none"))
