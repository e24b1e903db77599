# The tasks as the workers see them: what a worker stages, runs and drops,
# and how its reply is read back.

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

# Seconds since the time t0.
elapsed_since <- function(t0) as.double(difftime(Sys.time(), t0, units = "secs"))

# What a worker runs for a task: the model's `run` names the kind of work,
# or is the function itself (the exact predictive's chunks, R/fit-predictive.R).
# "chunk": pred_gau()'s probabilities of a chunk of cases; "draws": per-draw
# probabilities, or their intervals (R/draws-predict.R); "niw": the draws route of
# a decorrelated fit (R/fit-predictive.R).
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
# What the workers run.  These live in the global environment, not in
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

# Runs a future's tasks (futures carry the model), reporting as it starts
# and after each task to the session waiting on it (a signal that the
# future's backend relays at once where it can, and that is ignored where
# no one listens).  A worker without tarvik does not report; its tasks'
# replies say what it lacks.
worker_group <- function(items, model, run) {
  beat <- function(first) NULL
  if (requireNamespace("tarvik", quietly = TRUE)) {
    beat <- get0("serve_heartbeat", envir = asNamespace("tarvik"),
                 ifnotfound = beat)
  }
  beat(items[[1L]]$k)
  lapply(items, function(item) {
    reply <- run(item, NULL, model)
    beat(items[[1L]]$k)
    reply
  })
}
environment(worker_group) <- globalenv()

worker_drop <- function(key) {
  if (isNamespaceLoaded("tarvik")) {
    get("serve_drop", envir = asNamespace("tarvik"))(key)
  }
  invisible()
}
environment(worker_drop) <- globalenv()

# The model comes as its serialised bytes from the mirai pools, which
# serialise it once for all daemons.
serve_stage <- function(key, model) {
  if (is.raw(model)) model <- unserialize(model)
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
      reply$lacking <- TRUE
      return(reply)
    }
    model <- engine_store$model
  }
  tryCatch(reply$value <- run_task(model, item$task),
           error = function(e) reply$error <<- conditionMessage(e))
  reply
}

# A worker's sign of life for pool_future(): which future (its first
# task), and where it runs.
serve_heartbeat <- function(first) {
  signal_tarvik("tarvik_heartbeat", first = first,
                host = Sys.info()[["nodename"]], pid = Sys.getpid())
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
