# Child R processes for what only a fresh process shows: a progress bar
# drawn at a fixed rate, and interrupts.  The child finds tarvik in this
# session's libraries.
child_env <- function(extra = character()) {
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  c(paste0("R_LIBS=", shQuote(libs)), "R_TESTS=", extra)
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# Seconds since `t0`, a Sys.time().  The difference of two times is a
# difftime in a unit R picks by its size ("1.2 mins" after 72 s), so a bare
# `Sys.time() - t0 < 60` would wait an hour: every bounded wait goes through
# this.
seconds_since <- function(t0) {
  as.double(difftime(Sys.time(), t0, units = "secs"))
}

# Runs `code` (lines of R) in a child R and returns what it printed, stdout
# and stderr together.  A child still running after `timeout` seconds is
# killed (system2() then gives status 124), so a call that hangs fails the
# test that made it instead of holding up the suite.
run_child <- function(code, env = character(), timeout = 120) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(code, script)
  suppressWarnings(system2(rscript(), c("--vanilla", shQuote(script)),
                           stdout = TRUE, stderr = TRUE, env = child_env(env),
                           timeout = timeout))
}

# Starts `code` in a child R in the background.  The child is given the
# path of a folder, `dir`, for its marker files; it writes its process id to
# dir/pid first.  Returns the folder.
start_child <- function(code) {
  dir <- tempfile("tarvik-child-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("dir <- \"%s\"", dir),
    "writeLines(as.character(Sys.getpid()), file.path(dir, \"pid.tmp\"))",
    "file.rename(file.path(dir, \"pid.tmp\"), file.path(dir, \"pid\"))",
    code
  ), script)
  system2(rscript(), c("--vanilla", shQuote(script)),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "out"),
          env = child_env(), wait = FALSE)
  dir
}

# Waits for the marker file dir/name for at most `limit` seconds; returns
# the seconds waited, or Inf.
wait_for <- function(dir, name, limit) {
  t0 <- Sys.time()
  while (!file.exists(file.path(dir, name))) {
    if (seconds_since(t0) > limit) return(Inf)
    Sys.sleep(0.02)
  }
  seconds_since(t0)
}

child_pid <- function(dir) as.integer(readLines(file.path(dir, "pid")))

# The process ids whose parent is `pid`.  On Linux from /proc (the field
# after the command name, which may itself hold spaces and parentheses, in
# /proc/N/stat), leaving out processes that have ended and wait only to be
# reaped (state Z: they run nothing); elsewhere from ps, run without
# LD_PRELOAD: the sanitizer runs preload their runtime into this R, and ps
# would inherit it.
children_of <- function(pid) {
  if (dir.exists("/proc/self")) {
    stats <- Sys.glob("/proc/[0-9]*/stat")
    ppid <- vapply(stats, function(f) {
      # A process may end between the listing and the read: R then warns
      # that it cannot open the file, and fails.
      line <- tryCatch(readLines(f, warn = FALSE), error = function(e) "",
                       warning = function(w) "")
      if (length(line) != 1L || !nzchar(line)) return(NA_integer_)
      rest <- strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1L]]
      if (identical(rest[1L], "Z")) return(NA_integer_)
      as.integer(rest[2L])
    }, integer(1))
    pids <- as.integer(basename(dirname(stats)))
    return(pids[!is.na(ppid) & ppid == pid])
  }
  ps <- suppressWarnings(system2("env", c("-u", "LD_PRELOAD", "ps", "-A",
                                          "-o", "pid=,ppid="),
                                 stdout = TRUE))
  tab <- read.table(text = ps, col.names = c("pid", "ppid"))
  tab$pid[tab$ppid == pid]
}

# The processes started since `before` (an earlier children_of(pid)) that
# are still there after at most `limit` seconds.  A worker killed as a call
# ends is gone from the process table only once the kernel has taken its
# memory back, which for a process under a sanitizer (whose runtime maps a
# great deal of it) can take a moment after the call has returned.
children_left <- function(pid, before, limit = 10) {
  t0 <- Sys.time()
  repeat {
    left <- setdiff(children_of(pid), before)
    if (length(left) == 0L || seconds_since(t0) > limit) return(left)
    Sys.sleep(0.05)
  }
}
