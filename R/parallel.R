# pred_gau() over several R processes: the cases are cut into contiguous
# chunks, each worker runs the native routine on its chunk, and the chunks'
# rows are put back in case order.  Every case's probabilities depend on that
# case alone, so the result is the one a single call gives, to the bit.  The
# library itself stays single-threaded; the workers are whole R processes,
# forked here or members of a cluster from the parallel package (which may
# run on other machines).

# cl: NULL, a cluster, or a positive whole number of forked workers.  Returns
# NULL when the work is to be done in this process.
check_cl <- function(cl, call, os_type = .Platform$OS.type) {
  if (is.null(cl)) return(NULL)
  if (inherits(cl, "cluster")) {
    if (length(cl) == 0L) {
      abort_input("`cl` must be a cluster with at least one node, not 0", call)
    }
    return(cl)
  }
  ok <- is_numbers(cl) && is.null(dim(cl)) && length(cl) == 1L &&
    is.finite(cl) && cl >= 1 && cl == trunc(cl)
  if (!ok) {
    given <- if (is.numeric(cl) && length(cl) == 1L && is.null(dim(cl))) {
      format(unname(cl))
    } else {
      describe_value(cl)
    }
    abort_input(paste0(
      "`cl` must be NULL, a cluster from parallel::makeCluster() or a ",
      "positive whole number of forked workers, not ", given
    ), call)
  }
  if (cl == 1) return(NULL)
  if (identical(os_type, "windows")) {
    abort_input(sprintf(paste0(
      "`cl` = %s asks for forked workers, which R cannot start on Windows; ",
      "pass a cluster from parallel::makeCluster() instead"
    ), format(cl)), call)
  }
  as.double(cl)
}

# Row ranges of k contiguous chunks of n cases, sizes differing by at most
# one (k <= n).  Doubles, since i * n overflows int for large counts.
case_chunks <- function(n, k) {
  ends <- floor(as.double(seq_len(k)) * n / k)
  starts <- c(0, ends[-k]) + 1
  Map(function(from, to) seq(from, to), starts, ends)
}

# The N x C probabilities, computed by the workers of cl.
gau_parallel <- function(x, mu, sigma, log_prior, cl, call) {
  n <- nrow(x)
  n_classes <- dim(mu)[2L]
  n_workers <- if (is.numeric(cl)) cl else length(cl)
  if (n == 0L) return(gau_native(x, mu, sigma, log_prior))
  chunks <- case_chunks(n, min(n_workers, n))

  parts <- if (is.numeric(cl)) {
    gau_forked(x, mu, sigma, log_prior, chunks, call)
  } else {
    gau_cluster(x, mu, sigma, log_prior, cl, chunks, call)
  }

  prob <- matrix(0, n, n_classes)
  for (k in seq_along(chunks)) {
    prob[chunks[[k]], ] <- parts[[k]]
  }
  prob
}

# Forked workers share this process's memory as it is, tarvik loaded.
gau_forked <- function(x, mu, sigma, log_prior, chunks, call) {
  x <- unname(x)
  parts <- suppressWarnings(parallel::mclapply(
    chunks,
    function(rows) gau_native(x[rows, , drop = FALSE], mu, sigma, log_prior),
    mc.cores = length(chunks), mc.preschedule = FALSE
  ))
  for (k in seq_along(chunks)) {
    part <- parts[[k]]
    if (!is.double(part) || length(part) != length(chunks[[k]]) * dim(mu)[2L]) {
      why <- if (inherits(part, "try-error")) {
        conditionMessage(attr(part, "condition"))
      } else {
        "it returned no result (it may have been killed)"
      }
      abort_worker(
        sprintf("forked worker %d of %d failed: %s", k, length(chunks), why),
        call
      )
    }
  }
  parts
}

# A cluster's nodes are separate R sessions, possibly on other machines; each
# must have tarvik installed, and the same version as this one.
gau_cluster <- function(x, mu, sigma, log_prior, cl, chunks, call) {
  x <- unname(x)
  mu <- unname(mu)
  pieces <- lapply(chunks, function(rows) x[rows, , drop = FALSE])
  replies <- parallel::clusterApply(
    cl[seq_along(chunks)], pieces, gau_node_chunk, mu, sigma, log_prior
  )
  check_node_replies(replies, as.character(getNamespaceVersion("tarvik")),
                     call)
  lapply(replies, `[[`, "prob")
}

# What a node runs.  It lives in the global environment, not in tarvik's
# namespace: a function from the namespace would make the node load tarvik
# before running it, and a node without tarvik could not say so.
gau_node_chunk <- function(x, mu, sigma, log_prior) {
  reply <- list(
    prob = NULL, version = NULL, error = NULL,
    host = Sys.info()[["nodename"]], libs = .libPaths()
  )
  if (!requireNamespace("tarvik", quietly = TRUE)) return(reply)
  reply$version <- as.character(getNamespaceVersion("tarvik"))
  tryCatch(
    reply$prob <- unname(tarvik::pred_gau(x, mu, sigma, log_prior)),
    error = function(e) reply$error <<- conditionMessage(e)
  )
  reply
}
environment(gau_node_chunk) <- globalenv()

check_node_replies <- function(replies, version, call) {
  for (k in seq_along(replies)) {
    r <- replies[[k]]
    where <- sprintf("node %d of `cl` (host %s)", k, r$host)
    problem <- if (is.null(r$version)) {
      paste0(
        where, " cannot load tarvik from its libraries ",
        paste0('"', r$libs, '"', collapse = ", "), "; install tarvik there ",
        "or give the nodes this session's libraries with ",
        'parallel::clusterCall(cl, ".libPaths", .libPaths())'
      )
    } else if (!identical(r$version, version)) {
      sprintf("%s has tarvik %s, not %s as here; results could differ",
              where, r$version, version)
    } else if (!is.null(r$error)) {
      sprintf("%s failed: %s", where, r$error)
    }
    if (!is.null(problem)) abort_worker(problem, call)
  }
}
