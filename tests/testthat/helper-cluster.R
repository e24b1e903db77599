# A free TCP port on the loopback address, or NA: the `first`-th to
# `first + attempts - 1`-th candidates above `base`, spread by process id so
# that two runs started together try different ports, without drawing from
# the tests' random number stream.
free_port <- function(base = 21000L, first = 1L, attempts = 1L) {
  for (attempt in first - 1L + seq_len(attempts)) {
    port <- base + (Sys.getpid() * 7L + attempt * 613L) %% 20000L
    free <- tryCatch({
      close(serverSocket(port))
      TRUE
    }, error = function(e) FALSE)
    if (free) return(port)
  }
  NA_integer_
}

# A local socket cluster for the tests.  makePSOCKcluster() listens on a port
# it picks at random, and fails when another process (a second test run, say)
# holds that port.  So the port is picked here, checked free by listening on
# it, and another is tried when the cluster still cannot open it (another
# process may take a port between the check and its use).  `...` goes to
# makePSOCKcluster() (its `timeout`, say).
test_cluster <- function(n, attempts = 10, ...) {
  for (attempt in seq_len(attempts)) {
    port <- free_port(11000L, attempt)
    if (is.na(port)) next
    # No-delay sockets at both ends: replies come whole, without the 40 ms
    # wait of Nagle against delayed acknowledgements.
    old <- options(socketOptions = "no-delay")
    cl <- tryCatch(
      parallel::makePSOCKcluster(
        n, port = port, ...,
        rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))
      ),
      error = function(e) NULL
    )
    options(old)
    if (!is.null(cl)) {
      # By name: .libPaths itself, sent over, would set a copy's paths.
      parallel::clusterCall(cl, ".libPaths", .libPaths())
      return(cl)
    }
  }
  stop("no free port for a socket cluster after ", attempts, " attempts")
}

# A model whose calls are cut into several chunks (about 1e6 work units per
# case), with names on every axis, a missing value and an infinite one in
# two cases, so that a row put back in the wrong place, or a lost name,
# shows.
chunky_model <- function(n, n_draws = 20000) {
  m <- random_model(n, 3, 4, n_draws)
  dimnames(m$x) <- list(sprintf("case%03d", seq_len(n)), c("f1", "f2", "f3"))
  dimnames(m$mu) <- list(c("f1", "f2", "f3"), c("a", "b", "c", "d"), NULL)
  if (n >= 7) m$x[7, 2] <- NA
  if (n >= 12) m$x[12, 1] <- -Inf
  m
}

# Stops a cluster that may have lost nodes (killed, or left out of step on
# purpose): a node that cannot be told to stop is already gone.
stop_cluster_quietly <- function(cl) {
  for (i in seq_along(cl)) {
    tryCatch(suppressWarnings(parallel::stopCluster(cl[i])),
             error = function(e) NULL)
  }
}
