# cl = "future": the tasks as futures on whatever future::plan() the user
# set (multisession, multicore, cluster, a batch scheduler through
# future.batchtools, or sequential), through the future package's own
# calls.  The tasks go in contiguous groups, one future each: one group per
# worker, or two when a progress bar is shown, so that it ticks.  A future
# carries its tasks and the model.
#
# A future's backend may have no bound of its own on a worker that stalls
# (a multisession worker stopped by a signal is waited on for ever), so the
# call keeps the one of the other kinds of worker: no sign of life for
# worker_timeout() seconds stops it.  A future reports as it starts and
# after each of its tasks (an immediate condition, which the multiprocess
# backends relay as soon as it is raised), and a future that resolves is
# one more sign.  The clock runs from a future's creation on the plans
# whose futures start at once (multisession, multicore, cluster); a future
# queued by a batch scheduler is bounded from its first report.
pool_future <- function(model, task, n_tasks, put, tick, call) {
  where <- "`cl` = \"future\""
  timeout <- worker_timeout(call)
  groups <- future_groups(n_tasks, future::nbrOfWorkers(), tick)
  # No more futures in flight than the plan has workers: one more would
  # wait, without bound, for a worker to be free.
  slots <- min(length(groups), future::nbrOfWorkers())
  flight <- list()
  next_group <- 1L
  last <- Sys.time()
  # The futures' reports, by the first task of each: a backend may relay
  # one future's report while another is polled (multicore relays them all
  # from one folder).
  reports <- new.env(parent = emptyenv())
  reports$count <- 0L
  reports$from <- list()
  while (next_group <= length(groups) || length(flight) > 0L) {
    while (next_group <= length(groups) && length(flight) < slots) {
      flight[[length(flight) + 1L]] <- launch_future(
        groups[[next_group]], model, task, where, call)
      next_group <- next_group + 1L
      last <- Sys.time()
    }
    heard <- reports$count
    for (i in seq_along(flight)) {
      flight[[i]] <- poll_future(flight[[i]], reports, where, call)
    }
    if (reports$count != heard) last <- Sys.time()
    done <- vapply(flight, function(f) !is.null(f$replies), logical(1))
    for (f in flight[done]) {
      for (i in seq_along(f$tasks)) {
        check_reply(f$replies[[i]], where, call)
        put(f$tasks[i], f$replies[[i]]$value)
      }
      tick(length(f$tasks))
    }
    if (any(done)) last <- Sys.time()
    flight <- flight[!done]
    bounded <- vapply(flight, function(f) {
      f$started_at_once || !is.null(origin(f, reports))
    }, logical(1))
    if (any(bounded) && elapsed_since(last) > timeout) {
      abort_worker(sprintf(paste0(
        "no future of %s has finished or reported for %s s (the bound, the ",
        "option `tarvik.worker_timeout`), with %d of %d unfinished; waiting ",
        "on %s: its worker has stalled or is lost. Set the plan again with ",
        "future::plan() for workers that answer"),
        where, format(timeout), length(flight) + length(groups) -
          next_group + 1L, length(groups),
        describe_futures(flight[bounded], reports)), call)
    }
    if (length(flight) > 0L && !any(done)) Sys.sleep(0.002)
  }
  invisible()
}

# The tasks 1..n_tasks in contiguous groups, one per worker (two when tick()
# draws a bar), none empty.
future_groups <- function(n_tasks, n_workers, tick) {
  if (!is.finite(n_workers)) n_workers <- n_tasks
  n <- min(n_tasks, max(1, n_workers) * (if (ticks(tick)) 2L else 1L))
  unname(split(seq_len(n_tasks), ceiling(seq_len(n_tasks) * n / n_tasks)))
}

# A future for the tasks `tasks`, its globals given (nothing is searched
# for), with its tasks, and its replies once it resolved.
launch_future <- function(tasks, model, task, where, call) {
  items <- lapply(tasks, function(k) list(k = k, task = task(k)))
  f <- tryCatch(
    future::future(future_call(), substitute = FALSE,
                   globals = list(items = items, model = model),
                   packages = character(), seed = NULL,
                   label = sprintf("tarvik tasks %s", task_span(tasks))),
    error = function(e) {
      abort_worker(sprintf("a future of %s could not be started: %s", where,
                           conditionMessage(e)), call)
    }
  )
  list(future = f, tasks = tasks, replies = NULL,
       started_at_once = inherits(f, "MultiprocessFuture"))
}

# What a future evaluates: worker_group() on its tasks, the worker's two
# functions written into the call rather than given as globals (the future
# package inspects a function among the globals, some 40 ms apiece on each
# future).
future_call <- function() {
  code <- function(f) call("function", formals(f), body(f))
  substitute(local({
    run <- RUN
    GROUP(items, model, run)
  }), list(RUN = code(worker_run), GROUP = code(worker_group)))
}

# One future in flight polled, the reports relayed meanwhile noted in
# `reports`, and its replies taken once it resolved.  A future that failed
# (its worker died, or could not run the tasks) is a worker error.
poll_future <- function(f, reports, where, call) {
  failed <- function(e) {
    abort_worker(sprintf("the future of %s computing tasks %s failed%s: %s",
                         where, task_span(f$tasks),
                         future_origin(f, reports), conditionMessage(e)),
                 call)
  }
  resolved <- tryCatch(
    withCallingHandlers(
      future::resolved(f$future),
      tarvik_heartbeat = function(beat) {
        reports$count <- reports$count + 1L
        reports$from[[format(beat$first)]] <- list(host = beat$host,
                                                   pid = beat$pid)
      }
    ),
    error = failed
  )
  if (isTRUE(resolved)) {
    f$replies <- tryCatch(future::value(f$future), error = failed)
  }
  f
}

# Tasks a..b as "a to b" (or "a").
task_span <- function(tasks) {
  if (length(tasks) == 1L) format(tasks) else
    sprintf("%d to %d", tasks[1L], tasks[length(tasks)])
}

# Where a future runs, as it reported (its host and process), or NULL.
origin <- function(f, reports) reports$from[[format(f$tasks[1L])]]

# The same as words: " on host h (process p)", or "".
future_origin <- function(f, reports) {
  from <- origin(f, reports)
  if (is.null(from)) return("")
  sprintf(" on host %s (process %s)", from$host, from$pid)
}

describe_futures <- function(flight, reports) {
  paths <- vapply(flight, function(f) {
    sprintf("the future of tasks %s%s", task_span(f$tasks),
            if (is.null(origin(f, reports))) " (not started)" else
              future_origin(f, reports))
  }, character(1))
  paste(paths, collapse = "; ")
}
