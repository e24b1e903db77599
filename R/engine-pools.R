# The pools a call's tasks run on: mirai daemons (tarvik's own for `cl = k`,
# or the user's), a cluster of the parallel package, and futures.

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
    if (elapsed_since(t0) > timeout) {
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
  engine_state$staged[[local_profile]] <- NULL
  invisible()
}

# The tasks as mirai on the daemons of `profile` (NULL: the user's default
# profile), the model staged on every daemon first.  Results are taken as
# they arrive; a task that fails, a daemon that is lost (the engine
# resolves its task to an error), or no result for worker_timeout()
# seconds, stops the call.  However the call ends, no task of it is left
# queued or running: they are cancelled (dispatcher interrupts a running
# one), and tarvik's own pool is stopped.
#
# The model is keyed by a hash of its bytes, and a daemon keeps the last
# model staged on it, so that a kept pool given the same model call after
# call (new cases for the same draws) is sent only the cases: the model is
# staged where this session did not stage it last, or where a task finds
# its daemon without it (daemons set again, or one that joined since).
pool_mirai <- function(profile, model, task, n_tasks, put, tick, call,
                       where) {
  timeout <- worker_timeout(call)
  own <- identical(profile, local_profile)
  sent <- model_payload(model)
  key <- sent$key
  tasks <- list()
  pending <- integer()
  done <- FALSE
  on.exit({
    if (!done && length(pending) > 0L) {
      try(mirai::stop_mirai(tasks[pending]), silent = TRUE)
    }
    if (own) stop_local_pool()
  }, add = TRUE)
  staged <- !identical(staged_key(profile), key)
  if (staged) stage_mirai(profile, key, sent$model)
  rm(sent)
  tasks <- lapply(seq_len(n_tasks), send_mirai, profile, key, task)
  # Whether task k was sent after this call staged the model: one sent
  # before that comes back without it is sent again, one sent after is a
  # fault.
  fresh <- rep(staged, n_tasks)
  pending <- seq_len(n_tasks)
  last <- Sys.time()
  while (length(pending) > 0L) {
    ready <- pending[!vapply(tasks[pending], mirai::unresolved, logical(1))]
    if (length(ready) == 0L) {
      if (elapsed_since(last) > timeout) {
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
    replies <- lapply(ready, function(k) mirai_reply(tasks[[k]], k, n_tasks,
                                                     where, call))
    again <- vapply(replies, lacks_model, logical(1)) & !fresh[ready]
    if (any(again) && !staged) {
      # A daemon without the model (set again, or joined since it was
      # staged): staged everywhere now.
      stage_mirai(profile, key, model_payload(model)$model)
      staged <- TRUE
    }
    for (k in ready[again]) {
      tasks[[k]] <- send_mirai(k, profile, key, task)
      fresh[k] <- TRUE
    }
    for (i in which(!again)) {
      k <- ready[i]
      check_reply(replies[[i]], where, call)
      put(k, replies[[i]]$value)
      tasks[k] <- list(NULL)
      pending <- pending[pending != k]
    }
    tick(sum(!again))
    last <- Sys.time()
  }
  done <- TRUE
  invisible()
}

# The key of the model this session last staged on the daemons of
# `profile`, or NULL.
staged_key <- function(profile) {
  engine_state$staged[[if (is.null(profile)) "default" else profile]]
}

# A model as it is sent to the daemons, and its key.  Up to 64 MB it goes
# as its bytes, serialised once for all daemons and hashed (0.4 ms at
# 800 KB, where each daemon's serialisation of its own copy took 0.8 ms);
# a larger one goes as it is, hashed as a stream, so that the bytes of a
# model of hundreds of megabytes are not held beside it.
model_payload <- function(model) {
  if (utils::object.size(model) > payload_limit) {
    return(list(key = rlang::hash(model), model = model))
  }
  bytes <- serialize(model, NULL, xdr = FALSE)
  list(key = rlang::hash(bytes), model = bytes)
}

payload_limit <- 2^26

# The model (or its bytes) staged on every daemon of `profile` under `key`.
# everywhere() is a point that every daemon passes before it takes any
# later task; the model stays there until a call stages another.
stage_mirai <- function(profile, key, model) {
  staging <- quote(stage(key, model))
  mirai::everywhere(staging, .args = list(stage = worker_stage, key = key,
                                 model = model),
                    .compute = profile)
  engine_state$staged[[if (is.null(profile)) "default" else profile]] <- key
  invisible()
}

# Task k as a mirai on the daemons of `profile`.  (Calls on the daemons
# are given as language objects in a variable, which mirai evaluates there,
# in the environment of their .args.)
send_mirai <- function(k, profile, key, task) {
  running <- quote(run(item, key))
  mirai::mirai(running, .args = list(
    run = worker_run, item = list(k = k, task = task(k)), key = key
  ), .compute = profile)
}

# The reply of task k's mirai, a worker error where the engine resolved it
# to an error value.
mirai_reply <- function(m, k, n_tasks, where, call) {
  reply <- m$data
  if (mirai::is_error_value(reply)) {
    abort_worker(sprintf(
      "the worker of %s computing task %d of %d failed: %s", where, k,
      n_tasks, mirai_cause(reply)), call)
  }
  reply
}

# Whether a reply says its worker, a tarvik of this version, does not hold
# the model the task was sent for.
lacks_model <- function(reply) {
  is.list(reply) && isTRUE(reply$lacking) &&
    identical(reply$version, as.character(getNamespaceVersion("tarvik")))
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
# be reached (killed, its connection broken, or the cluster stopped) or
# that stalls past the cluster's own read timeout (makePSOCKcluster()'s
# `timeout`), or an error parallel relays from a node.
cluster_io <- function(expr, call) {
  lost <- function(cond) {
    abort_worker(sprintf(paste0(
      "a node of `cl` cannot be reached (%s), or did not answer within ",
      "the cluster's `timeout`: it may have stopped or stalled, or the ",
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
