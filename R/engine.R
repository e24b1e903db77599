# The work of a call over several R processes, through one engine: mirai's
# daemons (local ones that tarvik starts for `cl = k`, or the ones the user
# set with mirai::daemons(), on this machine or others), with a cluster of
# the parallel package or futures accepted through their packages' own
# exported calls.  The work of a call is cut into tasks (pred_gau()'s chunks
# of cases, see R/chunks.R; groups of draws or chunks of cases for the
# per-draw types, R/predict.R; chunks of the exact predictive,
# R/conjugate.R), and the results are put back in place.  Every task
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
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      abort_input(paste0(
        "`cl` = \"future\" needs the future.apply package; install it with ",
        "install.packages(\"future.apply\")"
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

# How long a call waits for the next task to finish before it takes the
# workers for lost: the option tarvik.worker_timeout, in seconds (Inf for
# no bound).
worker_timeout <- function(call) {
  t <- getOption("tarvik.worker_timeout", 60)
  if (!(is.numeric(t) && length(t) == 1L && !is.na(t) && t > 0)) {
    abort_input(sprintf(paste0(
      "the option `tarvik.worker_timeout` must be a positive number of ",
      "seconds (Inf for no bound), not %s"), describe_value(t)), call)
  }
  as.double(t)
}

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

# What a worker runs for a task: the model's `run` names the kind of work,
# or is the function itself (the exact predictive's chunks, R/conjugate.R).
# "chunk": pred_gau()'s probabilities of a chunk of cases; "draws": per-draw
# probabilities, or their intervals (R/predict.R); "niw": the draws route of
# a decorrelated fit (R/conjugate.R).
run_task <- function(model, task, call = NULL) {
  if (is.function(model$run)) return(model$run(model, task))
  switch(model$run,
    chunk = chunk_task(model, task, call),
    draws = draw_task(model, task, call),
    niw = niw_task(model, task, call)
  )
}

# The probabilities of the chunk of cases x.
chunk_task <- function(model, x, call = NULL) {
  prob <- gau_native(x, model$mu, model$sigma, model$log_prior, call)
  collect_litter(chunk_litter(nrow(x), dim(model$mu)))
  prob
}

# Whether tick() draws a bar (progress_ticker()'s silent function does not).
ticks <- function(tick) !isTRUE(attr(tick, "silent"))

# Tasks 1..n_tasks in rounds of two per worker when tick() draws a bar (so
# that it ticks between rounds), else in one round.
task_rounds <- function(n_tasks, n_workers, tick) {
  round <- if (ticks(tick)) 2L * n_workers else n_tasks
  lapply(seq(1L, n_tasks, by = round),
         function(first) first:min(n_tasks, first + round - 1L))
}

# A key for the model of one call: what a worker's reply and its staged
# model are checked against.
call_key <- function() {
  engine_state$count <- (if (is.null(engine_state$count)) 0 else
    engine_state$count) + 1
  paste(Sys.info()[["nodename"]], Sys.getpid(), engine_state$count,
        format(Sys.time(), "%Y%m%d%H%M%OS6"), sep = "-")
}

# ---------------------------------------------------------------------------
# What the workers run.  These three live in the global environment, not in
# tarvik's namespace: a function from the namespace would make the worker
# load tarvik before running it, and a worker without tarvik could not say
# so.  The rest is tarvik's own, on the worker.

# Stages the call's model on the worker, replacing the one before.
worker_stage <- function(key, model) {
  if (!requireNamespace("tarvik", quietly = TRUE)) {
    return(list(version = NULL, host = Sys.info()[["nodename"]],
                pid = Sys.getpid(), libs = .libPaths()))
  }
  get("serve_stage", envir = asNamespace("tarvik"))(key, model)
}
environment(worker_stage) <- globalenv()

# Runs one task, item = list(k, task), on the model staged under `key`, or
# on `model` when one comes with the task (futures).
worker_run <- function(item, key, model = NULL) {
  if (!requireNamespace("tarvik", quietly = TRUE)) {
    return(list(version = NULL, host = Sys.info()[["nodename"]],
                pid = Sys.getpid(), libs = .libPaths(), k = item$k))
  }
  get("serve_task", envir = asNamespace("tarvik"))(item, key, model)
}
environment(worker_run) <- globalenv()

worker_drop <- function(key) {
  if (isNamespaceLoaded("tarvik")) {
    get("serve_drop", envir = asNamespace("tarvik"))(key)
  }
  invisible()
}
environment(worker_drop) <- globalenv()

serve_stage <- function(key, model) {
  engine_store$key <- key
  engine_store$model <- model
  reply <- worker_reply(NULL)
  reply$key <- key
  reply
}

serve_task <- function(item, key, model = NULL) {
  reply <- worker_reply(item$k)
  reply$key <- key
  if (is.null(model)) {
    if (!identical(engine_store$key, key)) {
      reply$error <- "it does not hold this call's model"
      return(reply)
    }
    model <- engine_store$model
  }
  tryCatch(reply$value <- run_task(model, item$task),
           error = function(e) reply$error <<- conditionMessage(e))
  reply
}

# Drops the staged model once the call is over.
serve_drop <- function(key) {
  if (identical(engine_store$key, key)) {
    rm(list = c("key", "model"), envir = engine_store)
  }
  invisible()
}

worker_reply <- function(k) {
  list(value = NULL, error = NULL, k = k,
       version = as.character(getNamespaceVersion("tarvik")),
       host = Sys.info()[["nodename"]], pid = Sys.getpid(),
       libs = .libPaths())
}

# A reply checked: a worker error naming the worker (`where` says which
# workers) when it failed, lacks tarvik, or has another version.
check_reply <- function(reply, where, call) {
  if (!is.list(reply)) {
    abort_worker(sprintf("a worker of %s failed: %s", where,
                         paste(as.character(reply), collapse = " ")), call)
  }
  who <- sprintf("the worker of %s on host %s (process %s)", where,
                 reply$host, reply$pid)
  version <- as.character(getNamespaceVersion("tarvik"))
  problem <- if (is.null(reply$version)) {
    paste0(
      who, " cannot load tarvik from its libraries ",
      paste0('"', reply$libs, '"', collapse = ", "), "; install tarvik there"
    )
  } else if (!identical(reply$version, version)) {
    sprintf("%s has tarvik %s, not %s as here; results could differ",
            who, reply$version, version)
  } else if (!is.null(reply$error)) {
    sprintf("%s failed: %s", who, reply$error)
  }
  if (!is.null(problem)) abort_worker(problem, call)
  invisible(reply)
}

# ---------------------------------------------------------------------------
# mirai daemons

# The local workers of `cl = k`: k daemons of tarvik's own compute profile,
# started for the call and stopped when it ends, however it ends.  Kept
# between calls they would leave mirai's connections open in this session,
# and a fork of it (parallel::mclapply(), a fork cluster) inherits those and
# fails; the user's own daemons (`cl = "mirai"`) are the kept pool.
local_pool <- function(k, call) {
  stop_local_pool()
  # Starting daemons draws from R's random numbers; the user's stream is
  # left as it was.
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  mirai::daemons(k, dispatcher = TRUE, .compute = local_profile)
  if (is.null(seed)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
  # Every daemon connected (within the workers' bound: an R that cannot
  # start, or cannot load mirai, never connects), this session's libraries
  # theirs, and their process ids known, so that they can be stopped for
  # sure.
  timeout <- worker_timeout(call)
  t0 <- Sys.time()
  while (mirai::status(.compute = local_profile)$connections < k) {
    if (as.double(difftime(Sys.time(), t0, units = "secs")) > timeout) {
      connected <- mirai::status(.compute = local_profile)$connections
      stop_local_pool()
      abort_worker(sprintf(paste0(
        "only %d of the %d local workers of `cl` = %d connected within %s s ",
        "(the option `tarvik.worker_timeout`): R could not start them, or ",
        "they cannot load mirai"), connected, as.integer(k), as.integer(k),
        format(timeout)), call)
    }
    Sys.sleep(0.01)
  }
  # (Calls on the daemons are given as language objects, which mirai
  # evaluates there, in the environment of their .args.)
  setup <- quote({
    .libPaths(libs)
    Sys.getpid()
  })
  pids <- tryCatch(
    mirai::collect_mirai(mirai::everywhere(
      setup, .args = list(libs = .libPaths()), .min = k,
      .compute = local_profile
    )),
    error = function(e) NULL
  )
  engine_state$pids <- suppressWarnings(as.integer(unlist(pids)))
  local_profile
}

# Ends the local workers, those that cannot hear it (stopped, or stuck in
# a long native call) included.
stop_local_pool <- function() {
  # The workers first: mirai's shutdown waits for its connections to
  # close, which a worker that is stopped, or busy in a native call, would
  # hold open for ever.
  pids <- engine_state$pids
  if (length(pids) > 0L && !anyNA(pids)) {
    tools::pskill(pids, tools::SIGKILL)
  }
  if (isTRUE(mirai::daemons_set(.compute = local_profile))) {
    try(mirai::daemons(0, .compute = local_profile), silent = TRUE)
  }
  engine_state$pids <- NULL
  invisible()
}

# The tasks as mirai on the daemons of `profile` (NULL: the user's default
# profile), the model staged on every daemon first.  Results are taken as
# they arrive; a task that fails, a daemon that is lost (the engine
# resolves its task to an error), or no result for worker_timeout()
# seconds, stops the call.  However the call ends, no task of it is left
# queued or running: they are cancelled (dispatcher interrupts a running
# one), and tarvik's own pool is stopped.
pool_mirai <- function(profile, model, task, n_tasks, put, tick, call,
                       where) {
  timeout <- worker_timeout(call)
  key <- call_key()
  own <- identical(profile, local_profile)
  tasks <- list()
  pending <- integer()
  done <- FALSE
  on.exit({
    if (!done && length(pending) > 0L) {
      try(mirai::stop_mirai(tasks[pending]), silent = TRUE)
    }
    if (own) stop_local_pool()
  }, add = TRUE)
  # everywhere() is a point that every daemon passes before it takes any
  # later task.  The model stays staged until the next call replaces it
  # (dropping it would be one more such point per call).
  staging <- quote(stage(key, model))
  mirai::everywhere(staging,
                    .args = list(stage = worker_stage, key = key,
                                 model = model),
                    .compute = profile)
  running <- quote(run(item, key))
  tasks <- lapply(seq_len(n_tasks), function(k) {
    mirai::mirai(running, .args = list(
      run = worker_run, item = list(k = k, task = task(k)), key = key
    ), .compute = profile)
  })
  pending <- seq_len(n_tasks)
  last <- Sys.time()
  while (length(pending) > 0L) {
    ready <- pending[!vapply(tasks[pending], mirai::unresolved, logical(1))]
    if (length(ready) == 0L) {
      waited <- as.double(difftime(Sys.time(), last, units = "secs"))
      if (waited > timeout) {
        abort_worker(sprintf(paste0(
          "no worker of %s has finished a task for %s s, with %s of %d ",
          "unfinished (task %d among them): %s; the bound is the option ",
          "`tarvik.worker_timeout`"),
          where, format(timeout), length(pending), n_tasks, pending[1L],
          stalled_workers(if (own) engine_state$pids)), call)
      }
      Sys.sleep(5e-4)
      next
    }
    for (k in ready) {
      reply <- tasks[[k]]$data
      if (mirai::is_error_value(reply)) {
        abort_worker(sprintf(
          "the worker of %s computing task %d of %d failed: %s", where, k,
          n_tasks, mirai_cause(reply)), call)
      }
      check_reply(reply, where, call)
      put(k, reply$value)
      tasks[k] <- list(NULL)
      pending <- pending[pending != k]
    }
    tick(length(ready))
    last <- Sys.time()
  }
  done <- TRUE
  invisible()
}

# Which of the local workers `pids` have stalled, as far as this machine
# tells (Linux's /proc: a process stopped by a signal, or waiting in the
# kernel), for the stall's message.
stalled_workers <- function(pids) {
  state <- vapply(pids, function(p) {
    line <- tryCatch(readLines(sprintf("/proc/%d/stat", p), warn = FALSE),
                     error = function(e) "", warning = function(w) "")
    sub("^.*\\) ([A-Za-z]).*$", "\\1", line[1L])
  }, character(1))
  stuck <- pids[state %in% c("T", "t", "D")]
  if (length(stuck) == 0L) return("a worker has stalled or is lost")
  sprintf("worker process %s is stopped or stuck",
          paste(stuck, collapse = ", "))
}

# What a mirai's error value says, as a cause: a lost connection is a
# worker that stopped; an error in the engine's evaluation is given as it
# is, with a failed staging's reason where that is the cause.
mirai_cause <- function(value) {
  if (mirai::is_mirai_error(value)) {
    return(paste(as.character(value), collapse = " "))
  }
  code <- suppressWarnings(as.integer(unclass(value)))
  text <- trimws(sub("^Error[^:]*: *", "", paste(as.character(value),
                                                  collapse = " ")))
  if (isTRUE(code == 19L)) {
    return(paste0("its connection was lost (", text, "): it stopped or was ",
                  "killed"))
  }
  if (isTRUE(code == 20L)) return(paste0("its task was cancelled (", text, ")"))
  text
}

# ---------------------------------------------------------------------------
# Clusters of the parallel package, through its exported calls: the model
# staged on every node (clusterCall()), then the tasks handed out as the
# nodes finish them (clusterApplyLB()), in rounds of a few tasks per node
# when a progress bar is shown, so that it ticks.  Each reply carries the
# call's key and its task, so that a reply left over from an interrupted
# call is never taken for this call's: the cluster is then out of step,
# and must be started again.
pool_cluster <- function(nodes, model, task, n_tasks, put, tick, call) {
  key <- call_key()
  where <- "`cl`"
  staged <- cluster_io(parallel::clusterCall(nodes, worker_stage, key, model),
                       call)
  for (reply in staged) {
    in_step(reply, key, NULL, call)
    check_reply(reply, where, call)
  }
  on.exit(tryCatch(parallel::clusterCall(nodes, worker_drop, key),
                   error = function(e) NULL, warning = function(w) NULL),
          add = TRUE)
  for (ks in task_rounds(n_tasks, length(nodes), tick)) {
    items <- lapply(ks, function(k) list(k = k, task = task(k)))
    replies <- cluster_io(parallel::clusterApplyLB(nodes, items, worker_run,
                                                   key = key), call)
    for (i in seq_along(ks)) {
      reply <- replies[[i]]
      in_step(reply, key, ks[i], call)
      check_reply(reply, where, call)
      put(ks[i], reply$value)
    }
    tick(length(ks))
  }
  invisible()
}

# A node's reply is to this call (its key) and to what was asked of it
# (task k, or the staging: NULL).  Another is left over from an interrupted
# call, or comes from other work on the same cluster: the cluster is out of
# step.  A node without tarvik cannot tell the key.
in_step <- function(reply, key, k, call) {
  if (is.list(reply) && is.null(reply$version)) return(invisible())
  if (!is.list(reply) || !identical(reply$key, key) ||
      !identical(reply$k, k)) {
    abort_worker(paste0(
      "a node of `cl` sent a reply to other work: the cluster is out of ",
      "step (an earlier call was interrupted, or something else uses it at ",
      "the same time); start the cluster again"), call)
  }
  invisible()
}

# A call on the cluster, its failures as worker errors: a node that cannot
# be reached (killed, its connection broken, or the cluster stopped), or an
# error parallel relays from a node.
cluster_io <- function(expr, call) {
  lost <- function(cond) {
    abort_worker(sprintf(paste0(
      "a node of `cl` cannot be reached (%s): it may have stopped, or the ",
      "cluster was stopped; start the cluster again"),
      conditionMessage(cond)), call)
  }
  tryCatch(expr, warning = lost, error = function(e) {
    # parallel relays an error on a node as "one node produced an error" (or
    # "n nodes produced errors"); any other is its own, of the transport.
    if (!grepl("produced (an )?errors?", conditionMessage(e))) lost(e)
    abort_worker(sprintf("a node of `cl` failed: %s", conditionMessage(e)),
                 call)
  })
}

# ---------------------------------------------------------------------------
# Futures

# cl = "future": the tasks as futures on whatever future::plan() the user
# set (multisession, cluster, a batch scheduler through future.batchtools,
# or sequential), through future.apply, which groups them into one future
# per worker, in rounds of a few tasks per worker when a progress bar is
# shown.  A future carries its tasks and the model.
pool_future <- function(model, task, n_tasks, put, tick, call) {
  where <- "`cl` = \"future\""
  for (ks in task_rounds(n_tasks, future::nbrOfWorkers(), tick)) {
    replies <- tryCatch(
      future.apply::future_lapply(
        lapply(ks, function(k) list(k = k, task = task(k))), worker_run,
        key = NULL, model = model, future.seed = NULL
      ),
      error = function(e) {
        abort_worker(sprintf("a future of %s failed: %s", where,
                             conditionMessage(e)), call)
      }
    )
    for (i in seq_along(ks)) {
      check_reply(replies[[i]], where, call)
      put(ks[i], replies[[i]]$value)
    }
    tick(length(ks))
  }
  invisible()
}
