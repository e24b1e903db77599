# Ctrl-C for real: a child R runs a call of some tens of seconds, is sent
# SIGINT a second into it, and reports what it finds afterwards.  The time
# limit is generous (a normal run stops within half a second; see
# bench/README.md): it only tells a call that stopped from one that ran on.

interrupt_child <- function(setup, backend_checks = character(),
                            same = c(
                              "cat('same', identical(pred_gau(small, mu, sigma, cl = cl),",
                              "                      pred_gau(small, mu, sigma)), '\\n')")) {
  c(
    "suppressPackageStartupMessages(library(tarvik))",
    paste("free_port <-", paste(deparse(free_port), collapse = "\n")),
    paste("test_cluster <-", paste(deparse(test_cluster), collapse = "\n")),
    "set.seed(1)",
    # About 1e6 work units a case: some 40 s in one process.
    "x <- matrix(rnorm(64000 * 3), 64000, 3)",
    "mu <- array(rnorm(3 * 4 * 20000), c(3, 4, 20000))",
    "sigma <- matrix(exp(rnorm(3 * 20000, sd = 0.3)), 3, 20000)",
    setup,
    "file.create(file.path(dir, 'started'))",
    "how <- tryCatch({",
    "  pred_gau(x, mu, sigma, cl = cl)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "writeLines(how, file.path(dir, 'stopped.tmp'))",
    "file.rename(file.path(dir, 'stopped.tmp'), file.path(dir, 'stopped'))",
    # Wait here until the parent has looked for leftover workers.
    "while (!file.exists(file.path(dir, 'looked'))) Sys.sleep(0.02)",
    "small <- x[1:40, ]",
    same,
    backend_checks,
    "cat('checked\\n')"
  )
}

expect_interrupt_stops <- function(code, label) {
  dir <- start_child(code)
  on.exit({
    if (file.exists(file.path(dir, "pid"))) {
      tools::pskill(child_pid(dir), tools::SIGKILL)
    }
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  expect_lt(wait_for(dir, "started", 120), Inf, label = label)
  Sys.sleep(1)
  pid <- child_pid(dir)
  tools::pskill(pid, tools::SIGINT)
  waited <- wait_for(dir, "stopped", 60)
  expect_lt(waited, 5, label = paste(label, "seconds from SIGINT to stop"))
  expect_identical(readLines(file.path(dir, "stopped")), "interrupted",
                   label = label)
  leftover <- children_left(pid, integer())
  file.create(file.path(dir, "looked"))
  t0 <- Sys.time()
  while (!any(grepl("^checked", readLines(file.path(dir, "out")))) &&
         seconds_since(t0) < 60) {
    Sys.sleep(0.05)
  }
  list(leftover = leftover, out = trimws(readLines(file.path(dir, "out"))))
}

test_that("Ctrl-C stops a long call in this process", {
  skip_on_os("windows")
  res <- expect_interrupt_stops(interrupt_child("cl <- NULL"), "one process")
  expect_true("same TRUE" %in% res$out, info = paste(res$out, collapse = "\n"))
})

test_that("Ctrl-C stops local workers and leaves none behind", {
  skip_on_os("windows")
  res <- expect_interrupt_stops(interrupt_child("cl <- 2"), "forked")
  expect_length(res$leftover, 0)
  expect_true("same TRUE" %in% res$out, info = paste(res$out, collapse = "\n"))
})

test_that("Ctrl-C stops a socket cluster's call; the next is right or says to start again", {
  skip_on_os("windows")
  # parallel's calls leave the replies the nodes still owe in flight when
  # they are interrupted: the next call must not take them for its own.
  code <- interrupt_child(
    "cl <- test_cluster(2)",
    c("again <- test_cluster(2)",
      "cat('restarted', identical(pred_gau(small, mu, sigma, cl = again),",
      "                           pred_gau(small, mu, sigma)), '\\n')",
      "parallel::stopCluster(again)"),
    same = c(
      "r <- tryCatch(pred_gau(small, mu, sigma, cl = cl),",
      "              tarvik_error_worker = function(e) conditionMessage(e))",
      "if (is.character(r)) cat('error', r, '\\n')",
      "cat('same', identical(r, pred_gau(small, mu, sigma)), '\\n')")
  )
  res <- expect_interrupt_stops(code, "socket cluster")
  info <- paste(res$out, collapse = "\n")
  expect_true("same TRUE" %in% res$out ||
                any(grepl("^error .*start the cluster again", res$out)),
              info = info)
  expect_true("restarted TRUE" %in% res$out, info = info)
})
