# The work of a call over several R processes, through one engine: mirai's
# daemons (local ones that tarvik starts for `cl = k`, or the ones the user
# set with mirai::daemons(), on this machine or others), with a cluster of
# the parallel package or futures accepted through their packages' own
# exported calls.  The work of a call is cut into tasks (pred_gau()'s chunks
# of cases, see R/chunks.R; groups of draws or chunks of cases for the
# per-draw types, R/draws-predict.R; chunks of the exact predictive,
# R/fit-predictive.R), and the results are put back in place.  Every task
# depends on its own part of the work alone, so the result is the one a
# single process gives, to the bit.  The library itself stays
# single-threaded; the workers are whole R processes.
#
# Faults have one meaning on every kind of worker: a task that fails, a
# worker that dies, or no task finishing for `tarvik.worker_timeout`
# seconds, stops the call with a tarvik_error_worker naming the worker and
# the cause.  The engine does the scheduling, the transport and the
# detection of lost workers; tarvik only waits, with its bound, and says
# what went wrong.

# cl: NULL, "future", "mirai", a cluster, or a positive whole number of
# local workers.  Returns NULL when the work is to be done in this process.
check_cl <- function(cl, call) {
  if (is.null(cl)) return(NULL)
  if (inherits(cl, "cluster")) {
    if (length(cl) == 0L) {
      abort_input("`cl` must be a cluster with at least one node, not 0", call)
    }
    kinds <- vapply(cl, function(node) paste(class(node), collapse = "/"),
                    character(1))
    for (k in setdiff(unique(kinds), engine_state$node_kinds)) {
      if (is_cluster_node(cl[[match(k, kinds)]])) {
        engine_state$node_kinds <- c(engine_state$node_kinds, k)
      }
    }
    bad <- which(!kinds %in% engine_state$node_kinds)
    if (length(bad) > 0L) {
      abort_input(sprintf(paste0(
        "`cl` must be a cluster of nodes from parallel::makeCluster() or a ",
        "package built on parallel; node %d is %s, which parallel cannot ",
        "send work to"), bad[1L], describe_value(cl[[bad[1L]]])), call)
    }
    return(cl)
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future", quietly = TRUE)) {
      abort_input(paste0(
        "`cl` = \"future\" needs the future package; install it with ",
        "install.packages(\"future\")"
      ), call)
    }
    return(cl)
  }
  if (identical(cl, "mirai")) {
    if (!mirai::daemons_set()) {
      abort_input(paste0(
        "`cl` = \"mirai\" uses the daemons set with mirai::daemons(), and ",
        "none are set; start them first, e.g. mirai::daemons(4)"
      ), call)
    }
    return(cl)
  }
  ok <- is_numbers(cl) && is.null(dim(cl)) && length(cl) == 1L &&
    is.finite(cl) && cl >= 1 && cl == trunc(cl)
  if (!ok) {
    given <- if (is.numeric(cl) && length(cl) == 1L && is.null(dim(cl))) {
      format(unname(cl))
    } else if (is.character(cl) && length(cl) == 1L && !is.na(cl)) {
      sprintf("\"%s\"", cl)
    } else {
      describe_value(cl)
    }
    abort_input(paste0(
      "`cl` must be NULL, \"future\", a cluster from parallel::makeCluster(), ",
      "\"mirai\" (the daemons set with mirai::daemons()) or a positive whole ",
      "number of local workers, not ", given
    ), call)
  }
  if (cl == 1) return(NULL)
  as.double(cl)
}

# A node parallel can send work to: one of a class with a sendData() method
# (parallel's own node types, and those of packages that extend it).
is_cluster_node <- function(node) {
  any(vapply(class(node), function(k) {
    !is.null(utils::getS3method("sendData", k, optional = TRUE,
                                envir = asNamespace("parallel")))
  }, logical(1)))
}

# What this session knows of its engines: the node classes found good, and
# the process ids of the local pool of the call in flight.
engine_state <- new.env(parent = emptyenv())

# The model a worker holds for the call in flight, staged by worker_stage().
engine_store <- new.env(parent = emptyenv())

# The compute profile of the local workers of `cl = k`, apart from the
# user's own daemons.
local_profile <- "tarvik"

# The N x C probabilities, computed by the workers of cl.
gau_parallel <- function(x, mu, sigma, log_prior, cl, names, progress, call) {
  show <- check_progress(progress, call)
  n <- nrow(x)
  if (n == 0L) return(gau_native(x, mu, sigma, log_prior, call, names))
  chunks <- plan_chunks(n, dim(mu), pool_size(cl))
  model <- list(run = "chunk", mu = as_doubles(mu), sigma = as_doubles(sigma),
                log_prior = as_doubles(log_prior))
  prob <- result_matrix(n, dim(mu)[2L], names)
  tick <- progress_ticker(show, length(chunks))
  run_pool(cl, model, function(k) chunk_cases(x, chunks[[k]]), length(chunks),
           function(k, part) prob[chunks[[k]], ] <<- part, tick, call)
  prob
}

# How many workers cl has: a checked cl, not NULL.
pool_size <- function(cl) {
  if (is.numeric(cl)) cl else if (identical(cl, "future")) {
    future::nbrOfWorkers()
  } else if (identical(cl, "mirai")) {
    max(1, mirai::status()$connections)
  } else length(cl)
}

# The work of one call over the workers of cl, as tasks 1..n_tasks: task k
# is run_task(model, task(k)) wherever it runs, and its value is handed to
# put(k, value) here, in whatever order the tasks finish; tick(n) counts
# finished tasks.  `model` is what every task shares (the model's arrays,
# and for per-draw work the cases too), sent to each worker once per call,
# and `task(k)` the little that is task k's own (a chunk of cases, a group
# of draws).  Without `cl` the tasks run here, one after the other, Ctrl-C
# answered between two.
run_pool <- function(cl, model, task, n_tasks, put, tick, call) {
  if (n_tasks == 0L) return(invisible())
  if (is.null(cl)) {
    for (k in seq_len(n_tasks)) {
      put(k, run_task(model, task(k), call))
      tick()
      # Answers a pending interrupt now: byte-compiled R code looks for one
      # only every thousand or so steps.
      Sys.sleep(0)
    }
  } else if (is.numeric(cl)) {
    pool_mirai(local_pool(cl, call), model, task, n_tasks, put, tick, call,
               sprintf("`cl` = %d", as.integer(cl)))
  } else if (identical(cl, "mirai")) {
    pool_mirai(NULL, model, task, n_tasks, put, tick, call,
               "`cl` = \"mirai\"")
  } else if (identical(cl, "future")) {
    pool_future(model, task, n_tasks, put, tick, call)
  } else {
    pool_cluster(cl, model, task, n_tasks, put, tick, call)
  }
  invisible()
}
