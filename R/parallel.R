# pred_gau() and the per-draw types of predict() over several R processes.
# The work of a call is cut into tasks (pred_gau()'s chunks of cases, see
# R/chunks.R; groups of draws or chunks of cases for the per-draw types, see
# R/predict.R), workers take tasks as they become free, and the results are
# put back in place.  Every case's probabilities in every draw depend on
# that case and draw alone, so the result is the one a single process
# gives, to the bit.  The library itself stays single-threaded; the workers
# are whole R processes: forked here for the call, members of a cluster
# from the parallel package (which may run on other machines, and include
# other packages' cluster types built on parallel's), or futures on the
# user's future::plan().

# cl: NULL, "future", a cluster, or a positive whole number of forked
# workers.  Returns NULL when the work is to be done in this process.
check_cl <- function(cl, call, os_type = .Platform$OS.type) {
  if (is.null(cl)) return(NULL)
  if (inherits(cl, "cluster")) {
    if (length(cl) == 0L) {
      abort_input("`cl` must be a cluster with at least one node, not 0", call)
    }
    # Once per class of node and session (the classes found good): the
    # method lookup takes some 40 microseconds, which for every node of a
    # cluster and every call would be a visible part of a short call.
    kinds <- vapply(cl, function(node) paste(class(node), collapse = "/"),
                    character(1))
    for (k in setdiff(unique(kinds), model_store$node_kinds)) {
      if (is_cluster_node(cl[[match(k, kinds)]])) {
        model_store$node_kinds <- c(model_store$node_kinds, k)
      }
    }
    bad <- which(!kinds %in% model_store$node_kinds)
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
      "`cl` must be NULL, \"future\", a cluster from parallel::makeCluster() ",
      "or a positive whole number of forked workers, not ", given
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

# A node parallel can send work to: one of a class with a sendData() method
# (parallel's own node types, and those of packages that extend it).
is_cluster_node <- function(node) {
  any(vapply(class(node), function(k) {
    !is.null(utils::getS3method("sendData", k, optional = TRUE,
                                envir = asNamespace("parallel")))
  }, logical(1)))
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
  } else length(cl)
}

# The work of one call over the workers of cl, as tasks 1..n_tasks: task k
# is run_task(model, task(k)) wherever it runs, and its value is handed to
# put(k, value) here, in whatever order the tasks finish; tick(n) counts
# finished tasks.  `model` is what every task shares (the model's arrays,
# and for per-draw work the cases too) and `task(k)` the little that is
# task k's own (a chunk of cases, a group of draws): forked workers find
# both in the memory they share with this process, a cluster's nodes get
# the model once and keep it, and futures carry it with them.  One pool,
# or one round of hand-outs, per call, however many tasks.  Without `cl`
# the tasks run here, one after the other, Ctrl-C answered between two.
run_pool <- function(cl, model, task, n_tasks, put, tick, call) {
  if (n_tasks == 0L) return(invisible())
  if (is.null(cl)) {
    for (k in seq_len(n_tasks)) {
      put(k, run_task(model, task(k), call))
      tick()
      Sys.sleep(0)
    }
  } else if (is.numeric(cl)) {
    pool_forked(model, task, n_tasks, min(cl, n_tasks), put, tick, call)
  } else if (identical(cl, "future")) {
    pool_future(model, task, n_tasks, put, call)
  } else {
    pool_cluster(cl[seq_len(min(length(cl), n_tasks))], model, task, n_tasks,
                 put, tick, call)
  }
  invisible()
}

# What a worker runs for a task: the model's `run` names the kind of work.
# "chunk": pred_gau()'s probabilities of a chunk of cases; "draws": per-draw
# probabilities, or their intervals (R/predict.R); "niw": the draws route of
# a decorrelated fit (R/conjugate.R).
run_task <- function(model, task, call = NULL) {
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

# ---------------------------------------------------------------------------
# Forked workers

# The workers are forked once for the call and share this process's memory
# as it is, tarvik loaded and the model in place; each is pinned to a core of
# its own where the platform allows.  A worker claims the next task nobody
# has claimed by creating that task's directory (mkdir is atomic, so
# exactly one worker succeeds), so a slow worker does fewer tasks instead
# of holding up the rest.  It writes the task's result to a file beside the
# claim and then leaves a mark that the task is done; this process reads
# each result as its mark appears, while the workers go on, and the
# progress bar counts the marks.  A file is some three times faster than
# parallel's pipe from the worker, which per-draw results of hundreds of
# megabytes would otherwise wait on, and a result is read only once it is
# whole.  A worker returns the tasks it did when none is left to claim.
pool_forked <- function(model, task, n_tasks, n_workers, put, tick, call) {
  claims <- tempfile("tarvik-chunks-")
  dir.create(claims)
  jobs <- list()
  # However the call ends (an interrupt, an error, or done), no worker
  # outlives it.
  on.exit({
    stop_forked(jobs)
    unlink(claims, recursive = TRUE)
  }, add = TRUE)
  cores <- worker_cores(n_workers)
  # A worker forked but not yet recorded would escape the clean-up.
  suspendInterrupts(for (w in seq_len(n_workers)) {
    jobs[[w]] <- parallel::mcparallel(
      forked_worker(model, task, n_tasks, claims, call),
      mc.affinity = cores[[w]]
    )
  })

  pids <- vapply(jobs, `[[`, integer(1), "pid")
  read <- logical(n_tasks)
  collect <- function() {
    marks <- list.files(claims, pattern = "^done-")
    ks <- as.integer(sub("^done-", "", marks))
    ks <- ks[!is.na(ks) & ks >= 1L & ks <= n_tasks & !read[ks]]
    for (k in ks) {
      put(k, read_forked_result(claims, k))
      read[k] <<- TRUE
    }
    tick(length(ks))
  }
  while (length(jobs) > 0L) {
    # Waits at most 0.1 s, so an interrupt is answered at once.  A worker
    # that died is found below; mccollect()'s warning about it is dropped.
    got <- suppressWarnings(
      parallel::mccollect(jobs, wait = FALSE, timeout = 0.1)
    )
    for (pid in names(got)) {
      w <- match(as.integer(pid), pids)
      part <- got[[pid]]
      if (!is.list(part) || inherits(part, "try-error")) {
        why <- if (inherits(part, "try-error")) {
          # parallel's wrapper gives a try-error without a condition when
          # the worker fails outside the expression (out of memory while
          # sending its reply, say): its text is all there is.
          cond <- attr(part, "condition")
          if (inherits(cond, "condition")) conditionMessage(cond) else
            sprintf(paste0(
              "it stopped outside its computation, as a worker that runs ",
              "out of memory for its result does (parallel says \"%s\")"),
              trimws(paste(part, collapse = " ")))
        } else {
          "it returned no result (it may have been killed)"
        }
        abort_worker(
          sprintf("forked worker %d of %d failed: %s", w, n_workers, why),
          call
        )
      }
      jobs <- Filter(function(job) job$pid != pid, jobs)
    }
    collect()
  }
  if (!all(read)) {
    abort_worker(sprintf(
      "forked workers computed %d of the %d chunks; a worker may have been killed",
      sum(read), n_tasks
    ), call)
  }
  invisible()
}

# What a forked worker runs: tasks until none is left to claim.  Each
# result goes to its file (native byte order: it is read on this machine)
# before the task's mark is made.
forked_worker <- function(model, task, n_tasks, claims, call) {
  did <- list()
  for (k in seq_len(n_tasks)) {
    if (!dir.create(file.path(claims, k), showWarnings = FALSE)) next
    value <- run_task(model, task(k), call)
    con <- file(file.path(claims, paste0("result-", k)), "wb")
    serialize(value, con, xdr = FALSE)
    close(con)
    rm(value)
    file.create(file.path(claims, paste0("done-", k)))
    did[[length(did) + 1L]] <- k
  }
  did
}

# The result of task k, read and its file removed.
read_forked_result <- function(claims, k) {
  path <- file.path(claims, paste0("result-", k))
  con <- file(path, "rb")
  on.exit({
    close(con)
    unlink(path)
  })
  unserialize(con)
}

# Kills the workers still running and collects them, so that none is left
# behind, not even as a zombie.
stop_forked <- function(jobs) {
  if (length(jobs) == 0L) return(invisible())
  tools::pskill(vapply(jobs, `[[`, integer(1), "pid"), tools::SIGKILL)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}

# One core per worker from the cores this process may run on, or NULL for
# every worker where the platform cannot pin processes.
worker_cores <- function(n_workers) {
  allowed <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(allowed) < 2L) return(vector("list", n_workers))
  as.list(allowed[(seq_len(n_workers) - 1L) %% length(allowed) + 1L])
}

# ---------------------------------------------------------------------------
# Clusters

# parallel's message-level calls, which clusterApplyLB() is built on and
# which every cluster type implements through its sendData() and
# recvOneData() methods (socket, fork, and other packages' types alike).
# parallel does not export them; they are the only way to hand out chunks
# one at a time and to tick a progress bar per chunk.
cluster_fn <- function(name) get(name, envir = asNamespace("parallel"))

# The model sent to the nodes, with its key.  The last model a cluster call
# used is kept here (a reference to the arrays, not a copy), so that a
# later call with the same model finds the same key, and the nodes that
# hold it need not get it again.
model_store <- new.env(parent = emptyenv())

cluster_model <- function(model) {
  m <- model_store$model
  if (is.null(m) || !identical(m[names(m) != "key"], model, num.eq = FALSE)) {
    model_store$count <- (if (is.null(model_store$count)) 0 else
      model_store$count) + 1
    m <- c(list(key = paste(Sys.info()[["nodename"]], Sys.getpid(),
                            format(Sys.time(), "%Y%m%d%H%M%OS6"),
                            model_store$count, sep = "-")),
           model)
    model_store$model <- m
  }
  m
}

# A node gets the model once, with its first chunk of the call if it does
# not hold the model's key already; after that only cases travel.  Ctrl-C
# is answered while this process waits for a reply (see next_reply()); the
# replies the nodes still owe (two chunks each at most) are then read
# before the call ends, so that the cluster is left with nothing in flight.
# Replies are tagged with the call they belong to; one with another tag
# belongs to something else using the cluster (a future, another process),
# and the call stops: a cluster serves one call in flight at a time.
pool_cluster <- function(nodes, model, task, n_tasks, put, tick, call) {
  send_call <- cluster_fn("sendCall")
  model <- cluster_model(model)
  cons <- socket_connections(nodes)
  version <- as.character(getNamespaceVersion("tarvik"))
  id <- paste(model$key, format(Sys.time(), "%OS6"), sep = "/")
  check_usable(nodes, call)
  owed <- integer(length(nodes))
  model_sent <- logical(length(nodes))
  resent <- logical(n_tasks)
  shared <- FALSE
  # A node that could not be read (a broken message) is as likely another
  # process reading the same socket as a node that stopped: either way the
  # replies still owed are not waited on for long.
  on.exit(drain_nodes(nodes, owed, id,
                      if (shared || any(vapply(nodes, is_broken, logical(1))))
                        2 else 60), add = TRUE)

  send <- function(i, k, with_model = FALSE) {
    args <- list(model$key, if (with_model) model, task(k))
    node_io(nodes, i, send_call(nodes[[i]], node_task, args,
                                tag = list(tarvik = id, chunk = k)), call)
    owed[i] <<- owed[i] + 1L
  }
  # Two chunks in flight per node, so that a node has its next chunk at hand
  # when it finishes one instead of waiting for the round trip.
  next_chunk <- 1L
  for (round in 1:2) {
    for (i in seq_along(nodes)) {
      if (next_chunk > n_tasks) break
      send(i, next_chunk)
      next_chunk <- next_chunk + 1L
    }
  }
  remaining <- n_tasks
  # The longest wait for a reply so far: next_reply() gives up after a
  # minute without one, or ten times that wait if it is longer.
  slowest <- 0
  while (remaining > 0L) {
    t0 <- Sys.time()
    r <- next_reply(nodes, cons, call, owed, stall = max(60, 10 * slowest))
    slowest <- max(slowest, as.double(difftime(Sys.time(), t0, units = "secs")))
    i <- r$node
    if (!is.list(r$tag) || !identical(r$tag$tarvik, id)) {
      # Someone else's (another call of tarvik's among them: the replies of
      # an earlier call are all read before it ends).  A connection cannot
      # take back what was read from it, so the node is asked to send it
      # again, as it was and with its tag, after the replies this call is
      # owed (which are read on the way out): its owner then reads it as if
      # nothing had happened.
      shared <- TRUE
      node_io(nodes, i, send_call(nodes[[i]], identity, list(r$value),
                                  tag = r$tag), call)
      abort_worker(paste0(sprintf(paste0(
        "node %d of `cl` sent a reply to other work (it is sent back to ",
        "its owner): "), i), shared_cluster), call)
    }
    owed[i] <- owed[i] - 1L
    reply <- r$value
    if (is.list(reply) && isTRUE(reply$need_model)) {
      # Both chunks in flight come back asking; the model goes once, and the
      # node has it by the time it reads the second resend.  A chunk that
      # asks again found the model gone from a node that was sent it.
      k <- r$tag$chunk
      if (resent[k]) {
        abort_worker(sprintf(paste0(
          "node %d of `cl` asked again for the model it was sent; something ",
          "else on the node removes `.tarvik_model`"), i), call)
      }
      resent[k] <- TRUE
      send(i, k, with_model = !model_sent[i])
      model_sent[i] <- TRUE
      next
    }
    check_node_reply(reply, i, version, call)
    put(r$tag$chunk, reply$value)
    remaining <- remaining - 1L
    tick()
    if (next_chunk <= n_tasks) {
      send(i, next_chunk)
      next_chunk <- next_chunk + 1L
    }
  }
  invisible()
}

shared_cluster <- paste0(
  "the cluster is in use by something else (a pending future, another ",
  "process); a cluster must not be shared by calls in flight, so wait for ",
  "the other work to finish or give this call a cluster of its own"
)

# The next reply from any node, as parallel's recvOneResult() gives it.
# R answers an interrupt that arrives during a socket read or write inside
# that read or write (even one held off by suspendInterrupts(): R's socket
# wait lets it through), and a message read or written in part leaves the
# connection out of step for good.  So with socket nodes (parallel's own
# kinds, whose `con` is the socket) this process waits here, in
# socketSelect(), where an interrupt costs nothing, and reads a reply only
# once it has begun to arrive; the read and the sends that follow take
# well under a millisecond against a chunk's tenth of a second, which is all
# the room left for an interrupt to land badly (node_io() marks a node it
# hits).  That holds for nodes started with no-delay sockets (?pred_gau):
# without, a reply arrives in two parts some 40 ms apart (Nagle's algorithm
# against delayed acknowledgements), and an interrupt lands between them
# about as often as not.  Other kinds of node are waited on by their own
# recvOneData().
#
# A node owes at most two tasks of a few seconds at most (a tenth of a
# second for pred_gau()'s chunks), so `stall` seconds (pool_cluster() gives
# a minute, or ten times its longest wait) without a reply from any node
# mean that none is coming: a node that stopped without closing its
# socket, or a cluster that another process was using at the same time,
# whose writes into one socket can interleave and leave a node waiting for
# the rest of a message that will never come.  The call then stops with a
# worker error and the nodes that owe (owed[i] > 0) are marked broken,
# instead of waiting for ever.
next_reply <- function(nodes, cons, call, owed, stall) {
  if (is.null(cons)) {
    msg <- tryCatch(cluster_fn("recvOneResult")(nodes), error = function(e) {
      abort_worker(sprintf("a node of `cl` cannot be read (%s): %s",
                           conditionMessage(e), lost_node), call)
    })
    return(msg)
  }
  t0 <- Sys.time()
  repeat {
    ready <- socketSelect(cons, timeout = 0.1)
    if (any(ready)) break
    if (as.double(difftime(Sys.time(), t0, units = "secs")) > stall) {
      for (i in which(owed > 0L)) mark_broken(nodes[[i]], "lost")
      abort_worker(paste0(sprintf(paste0(
        "no node of `cl` has replied for %s s while node %d owes this call ",
        "work: "), format(stall), which(owed > 0L)[1L]), lost_node), call)
    }
  }
  i <- which(ready)[1L]
  msg <- node_io(nodes, i, read_socket_node(nodes[[i]]), call)
  list(value = msg$value, node = i, tag = msg$tag)
}

# Reads a message from a socket node once its socket is ready.  Another
# process on the same socket may have read the message in between, and R
# would then wait for the next one as long as the cluster's timeout (a
# month by default); a message that has begun to arrive comes whole within
# milliseconds, so the read gives up after 10 s without data (an error,
# which node_io() turns into a broken node).
read_socket_node <- function(node, timeout = 10) {
  old <- socketTimeout(node$con, timeout)
  on.exit(socketTimeout(node$con, old))
  cluster_fn("recvData")(node)
}

# The nodes' sockets, or NULL unless every node is a socket node.
socket_connections <- function(nodes) {
  cons <- lapply(nodes, function(node) if (is.list(node)) node$con)
  if (all(vapply(cons, inherits, logical(1), "sockconn"))) cons else NULL
}

lost_node <- paste0(
  "the node may have stopped, or something else may be using the cluster ",
  "at the same time (a cluster must not be shared by calls in flight); ",
  "start the cluster again"
)

# Reads the replies the nodes still owe this call (tagged `id`), so that a
# later call on the cluster (tarvik's or any other) does not receive them.
# A node that cannot be read is left as it is: its connection is broken
# either way.  A socket node's reply is waited for at most `wait` seconds (a
# node owes two chunks at most, each of about a tenth of a second), and
# marked broken rather than waited on for ever.  A reply to someone else
# read here is sent back through its node, as the call's loop does, so its
# owner still gets it instead of waiting for it; the cluster is then known
# to be shared, so the wait drops to 2 s.  Two processes draining the same
# node can hand each other's replies back and forth, so a node's drain
# stops after a few of those.
drain_nodes <- function(nodes, owed, id, wait = 60) {
  recv <- cluster_fn("recvData")
  send_call <- cluster_fn("sendCall")
  cons <- socket_connections(nodes)
  for (i in which(owed > 0L & !vapply(nodes, is_broken, logical(1)))) {
    left <- owed[i]
    foreign <- 0L
    while (left > 0L) {
      if (!is.null(cons) && !socketSelect(cons[i], timeout = wait)) {
        mark_broken(nodes[[i]], "lost")
        break
      }
      msg <- tryCatch(node_io(nodes, i, if (is.null(cons)) recv(nodes[[i]])
                              else read_socket_node(nodes[[i]], min(wait, 10)),
                              NULL),
                      error = function(e) NULL)
      if (is.null(msg)) break
      if (is.list(msg$tag) && identical(msg$tag$tarvik, id)) {
        left <- left - 1L
        next
      }
      wait <- min(wait, 2)
      ok <- tryCatch({
        node_io(nodes, i, send_call(nodes[[i]], identity, list(msg$value),
                                    tag = msg$tag), NULL)
        TRUE
      }, error = function(e) FALSE)
      foreign <- foreign + 1L
      if (!ok) break
      if (foreign > 4L * owed[i]) {
        mark_broken(nodes[[i]], "lost")
        break
      }
    }
  }
}

# A read or a write of node i's messages.  One that fails (a node that was
# killed, a connection read by another process at the same time) stops the
# call with a worker error rather than R's "error reading from connection",
# and one that an interrupt cuts short leaves the connection out of step for
# good.  Either way the node is remembered as broken by its connection (the
# connection's own pointer, which no other connection shares), so that a
# later call stops at once with a worker error saying so, rather than
# reading half a message or writing to a closed socket.
node_io <- function(nodes, i, expr, call) {
  withCallingHandlers(
    tryCatch(expr, error = function(e) {
      mark_broken(nodes[[i]], "lost")
      abort_worker(sprintf("node %d of `cl` cannot be reached (%s): %s", i,
                           conditionMessage(e), lost_node), call)
    }, warning = function(w) {
      # R warns of a write to a socket whose other end is gone ("ignoring
      # SIGPIPE signal") and then fails or writes nothing.
      mark_broken(nodes[[i]], "lost")
      abort_worker(sprintf("node %d of `cl` cannot be reached (%s): %s", i,
                           conditionMessage(w), lost_node), call)
    }),
    interrupt = function(cond) mark_broken(nodes[[i]], "interrupted")
  )
}

node_connection <- function(node) {
  con <- if (is.list(node)) node$con
  if (inherits(con, "connection")) attr(con, "conn_id") else NULL
}

mark_broken <- function(node, why) {
  id <- node_connection(node)
  if (is.null(id) || !is.null(broken_why(node))) return(invisible())
  model_store$broken <- c(model_store$broken, list(list(id = id, why = why)))
  invisible()
}

# "interrupted", "lost" or NULL for a node in working order.
broken_why <- function(node) {
  id <- node_connection(node)
  if (is.null(id)) return(NULL)
  for (b in model_store$broken) if (identical(b$id, id)) return(b$why)
  NULL
}

is_broken <- function(node) !is.null(broken_why(node))

# Before anything is sent: no node known to be broken, and no reply already
# waiting on a node's socket, which would be another user's (it is left
# there for its owner).
check_usable <- function(nodes, call) {
  for (i in seq_along(nodes)) {
    why <- broken_why(nodes[[i]])
    if (identical(why, "interrupted")) {
      abort_worker(sprintf(paste0(
        "node %d of `cl` was interrupted in the middle of a message and ",
        "cannot be used any more; start the cluster again"), i), call)
    }
    if (identical(why, "lost")) {
      abort_worker(sprintf(paste0(
        "node %d of `cl` could not be reached in an earlier call (it may ",
        "have stopped) and cannot be used any more; start the cluster ",
        "again"), i), call)
    }
  }
  cons <- socket_connections(nodes)
  if (!is.null(cons)) {
    waiting <- socketSelect(cons, timeout = 0)
    if (any(waiting)) {
      abort_worker(paste0(sprintf(paste0(
        "node %d of `cl` has sent what this call did not ask for: the node ",
        "has stopped, or "), which(waiting)[1L]), shared_cluster), call)
    }
  }
}

# What a node runs.  It lives in the global environment, not in tarvik's
# namespace: a function from the namespace would make the node load tarvik
# before running it, and a node without tarvik could not say so.  It is
# sent with every task, so it is kept to the test for tarvik; the rest is
# serve_task(), which the node has in its own tarvik.  The node keeps the
# last model it was sent in `.tarvik_model` in its global environment.
node_task <- function(key, model, task) {
  host <- Sys.info()[["nodename"]]
  if (!requireNamespace("tarvik", quietly = TRUE)) {
    return(list(value = NULL, version = NULL, error = NULL,
                need_model = FALSE, host = host, libs = .libPaths()))
  }
  serve <- get0("serve_task", envir = asNamespace("tarvik"),
                inherits = FALSE)
  if (is.null(serve)) {
    # A tarvik of another version, which the reply's version tells.
    return(list(value = NULL, error = "it has no serve_task()",
                version = as.character(getNamespaceVersion("tarvik")),
                need_model = FALSE, host = host, libs = .libPaths()))
  }
  # The environment this function lives in: the node's global environment.
  serve(key, model, task, environment(sys.function()), host)
}
environment(node_task) <- globalenv()

# A node's task: the model kept in (or put into) `home`, then the task's
# value, or the error it stopped with, in the reply check_node_reply()
# reads.
serve_task <- function(key, model, task, home, host) {
  reply <- list(
    value = NULL, version = as.character(getNamespaceVersion("tarvik")),
    error = NULL, need_model = FALSE, host = host, libs = .libPaths()
  )
  if (!is.null(model)) assign(".tarvik_model", model, envir = home)
  held <- get0(".tarvik_model", envir = home, inherits = FALSE)
  if (!identical(held$key, key)) {
    reply$need_model <- TRUE
    return(reply)
  }
  tryCatch(reply$value <- run_task(held, task),
           error = function(e) reply$error <<- conditionMessage(e))
  reply
}

check_node_reply <- function(reply, k, version, call) {
  if (inherits(reply, "try-error") || !is.list(reply)) {
    abort_worker(sprintf("node %d of `cl` failed: %s", k,
                         paste(as.character(reply), collapse = " ")), call)
  }
  where <- sprintf("node %d of `cl` (host %s)", k, reply$host)
  problem <- if (is.null(reply$version)) {
    paste0(
      where, " cannot load tarvik from its libraries ",
      paste0('"', reply$libs, '"', collapse = ", "), "; install tarvik there ",
      "or give the nodes this session's libraries with ",
      'parallel::clusterCall(cl, ".libPaths", .libPaths())'
    )
  } else if (!identical(reply$version, version)) {
    sprintf("%s has tarvik %s, not %s as here; results could differ",
            where, reply$version, version)
  } else if (!is.null(reply$error)) {
    sprintf("%s failed: %s", where, reply$error)
  }
  if (!is.null(problem)) abort_worker(problem, call)
}

# ---------------------------------------------------------------------------
# Futures

# cl = "future": the tasks as futures on whatever future::plan() the user
# set (multisession, cluster, a batch scheduler through future.batchtools,
# or sequential), through future.apply, which groups them into one future
# per worker.  A future carries its task and the model; futures keep
# nothing between calls, so each call sends the model to every worker.
pool_future <- function(model, task, n_tasks, put, call) {
  parts <- tryCatch(
    future.apply::future_lapply(
      lapply(seq_len(n_tasks), task), future_task, model = model,
      future.packages = "tarvik", future.seed = NULL
    ),
    error = function(e) {
      abort_worker(sprintf("a future of `cl` = \"future\" failed: %s",
                           conditionMessage(e)), call)
    }
  )
  for (k in seq_len(n_tasks)) put(k, parts[[k]])
  invisible()
}

# A future's task, run where the future runs (tarvik is attached there).
future_task <- function(task, model) run_task(model, task)
