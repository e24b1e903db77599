# The engine under every kind of worker: one meaning for a task that
# fails, a worker that dies and one that stalls, and workers that connect
# over TCP as they would from other machines.

# Tasks 1..n through run_pool(), each task's value what `run` gives for it
# on the worker.  `run` is sent to the workers, so it lives in the global
# environment (nothing of the test's frames travels with it).
pool_values <- function(cl, run, n = 4) {
  environment(run) <- globalenv()
  out <- vector("list", n)
  run_pool(cl, list(run = run), function(k) k, n,
           function(k, v) out[[k]] <<- v,
           progress_ticker(FALSE, 0L),
           quote(pred_gau(x, mu, sigma, cl = cl)))
  unlist(out)
}

# Waits at most `limit` seconds for `n` daemons of mirai's default profile
# to connect; whether they did.  (mirai's own waits for daemons are not
# bounded by the tests' time limit.)
daemons_connected <- function(n, limit = 120) {
  t0 <- Sys.time()
  while (mirai::status()$connections < n) {
    if (seconds_since(t0) > limit) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

fault_runs <- list(
  ok = function(model, task) 2 * task,
  error = function(model, task) {
    if (task == 3) stop("no memory left")
    task
  },
  # As the kernel's out-of-memory killer would.
  dies = function(model, task) {
    if (task == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.3)
    task
  },
  # As a worker stuck on a lock it inherited would.
  stalls = function(model, task) {
    if (task == 3) tools::pskill(Sys.getpid(), tools::SIGSTOP)
    task
  }
)

# What each kind of worker gives for each fault: the message of its worker
# error, NA where the kind is not tried with it.
fault_messages <- list(
  error = "failed: no memory left",
  dies = "(its connection was lost|cannot be reached|failed)",
  stalls = "has finished a task for 2 s.*`tarvik.worker_timeout`"
)

# Each process's state letter (R, S, T, Z, ...; "" where it has gone), from
# /proc/N/stat (Linux).
process_state <- function(pids) {
  vapply(pids, function(p) {
    st <- tryCatch(readLines(sprintf("/proc/%d/stat", p), warn = FALSE),
                   error = function(e) "", warning = function(w) "")
    if (length(st) == 0L || !nzchar(st[1L])) return("")
    sub("^[0-9]+ \\(.*\\) ([A-Za-z]) .*$", "\\1", st[1L])
  }, character(1))
}

# Whether each process is there and not a zombie.
process_alive <- function(pids) {
  state <- process_state(pids)
  nzchar(state) & state != "Z"
}

expect_fault <- function(cl, fault, label, message = fault_messages[[fault]]) {
  t0 <- Sys.time()
  expect_error(pool_values(cl, fault_runs[[fault]]), message,
               class = "tarvik_error_worker", info = paste(label, fault))
  # Within the bound (2 s for a stall), with room for a slow machine.
  expect_lt(seconds_since(t0), 30, label = paste(label, fault, "seconds"))
}

test_that("a task that fails, a worker that dies or stalls give worker errors on local workers", {
  skip_if_not(dir.exists("/proc/self"), "needs /proc")
  old <- options(tarvik.worker_timeout = 2)
  on.exit(options(old), add = TRUE)
  expect_identical(pool_values(2, fault_runs$ok), c(2, 4, 6, 8))
  # The workers of each call, as it stops them.
  pids <- NULL
  real_stop <- stop_local_pool
  local_tarvik_mock(stop_local_pool = function() {
    if (length(engine_state$pids) > 0L) pids <<- engine_state$pids
    real_stop()
  })
  for (fault in c("error", "dies", "stalls")) {
    pids <- NULL
    # A stalled local worker is named by its process.
    expect_fault(2, fault, "local", if (fault == "stalls") {
      "for 2 s.*: worker process [0-9]+ is stopped or stuck; the bound"
    } else fault_messages[[fault]])
    # The workers of the failed call are gone, the stopped one too.
    expect_length(pids, 2)
    t0 <- Sys.time()
    while (any(process_alive(pids)) && seconds_since(t0) < 10) Sys.sleep(0.05)
    expect_false(any(process_alive(pids)), info = fault)
    # The next call has workers of its own.
    expect_identical(pool_values(2, fault_runs$ok), c(2, 4, 6, 8),
                     info = fault)
  }
})

test_that("the same faults give worker errors on the user's daemons, a cluster and futures", {
  skip_on_os("windows")
  old <- options(tarvik.worker_timeout = 2)
  on.exit(options(old), add = TRUE)
  # The user's own daemons.
  skip_if(mirai::daemons_set())
  on.exit(if (mirai::daemons_set()) mirai::daemons(0), add = TRUE)
  for (fault in c("error", "dies", "stalls")) {
    mirai::daemons(2)
    expect_true(daemons_connected(2))
    pids <- unlist(mirai::collect_mirai(mirai::everywhere(Sys.getpid(),
                                                          .min = 2)))
    expect_identical(pool_values("mirai", fault_runs$ok), c(2, 4, 6, 8))
    expect_fault("mirai", fault, "mirai")
    mirai::daemons(0)
    tools::pskill(pids, tools::SIGKILL)
  }
  # A socket cluster: a node that fails, dies or stalls; a stall is
  # bounded by the cluster's own `timeout` (tarvik.worker_timeout is not
  # parallel's to keep).
  for (fault in c("error", "dies", "stalls")) {
    cl <- test_cluster(2, timeout = 2)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    expect_identical(pool_values(cl, fault_runs$ok), c(2, 4, 6, 8))
    expect_fault(cl, fault, "socket cluster", if (fault == "stalls") {
      "did not answer within the cluster's `timeout`"
    } else fault_messages[[fault]])
    stop_cluster_quietly(cl)
    tools::pskill(pids, tools::SIGKILL)
  }
  skip_if_not_installed("future.apply")
  plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(plan), add = TRUE)
  expect_identical(pool_values("future", fault_runs$ok), c(2, 4, 6, 8))
  expect_fault("future", "error", "future")
})

test_that("kept daemons are sent a model once, and again when it changes or they lack it", {
  skip_on_os("windows")
  skip_if(mirai::daemons_set())
  on.exit(if (mirai::daemons_set()) mirai::daemons(0), add = TRUE)
  stagings <- 0
  real_stage <- stage_mirai
  local_tarvik_mock(stage_mirai = function(...) {
    stagings <<- stagings + 1
    real_stage(...)
  })
  mirai::daemons(2)
  expect_true(daemons_connected(2))
  m <- chunky_model(300)
  want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  expect_gt(length(plan_chunks(300, dim(m$mu), 2)), 2)
  for (round in 1:2) {
    expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "mirai"),
                     want)
  }
  expect_equal(stagings, 1)
  # One changed mean is another model; the first is staged again after it.
  mu2 <- m$mu
  mu2[1, 1, 1] <- mu2[1, 1, 1] + 1
  expect_identical(pred_gau(m$x, mu2, m$sigma, m$log_prior, cl = "mirai"),
                   pred_gau(m$x, mu2, m$sigma, m$log_prior))
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "mirai"),
                   want)
  expect_equal(stagings, 3)
  # Daemons set again hold no model: their tasks say so, and are sent again
  # once it is staged.
  mirai::daemons(0)
  mirai::daemons(2)
  expect_true(daemons_connected(2))
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "mirai"),
                   want)
  expect_equal(stagings, 4)
  # A large model goes as it is, hashed as a stream, and is kept the same.
  local_tarvik_mock(payload_limit = 0)
  for (round in 1:2) {
    expect_identical(pred_gau(m$x, mu2, m$sigma, m$log_prior, cl = "mirai"),
                     pred_gau(m$x, mu2, m$sigma, m$log_prior))
  }
  expect_equal(stagings, 5)
})

# The process ids of the n workers of the future plan set.
future_pids <- function(n) {
  running <- lapply(seq_len(n), function(i) {
    future::future({
      Sys.sleep(0.5)
      Sys.getpid()
    }, seed = NULL)
  })
  unique(vapply(running, future::value, numeric(1)))
}

test_that("a future that fails, dies or stalls gives a worker error within the bound", {
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self"), "needs /proc")
  skip_if_not_installed("future")
  old <- options(tarvik.worker_timeout = 2)
  on.exit(options(old), add = TRUE)
  plan <- future::plan()
  on.exit(future::plan(plan), add = TRUE)
  for (fault in c("error", "dies", "stalls")) {
    future::plan(future::multisession, workers = 2)
    pids <- future_pids(2)
    expect_length(pids, 2)
    expect_identical(pool_values("future", fault_runs$ok), c(2, 4, 6, 8))
    # Tasks 3 and 4 are the second future's: a stalled one is named by
    # its worker's process, which it reported as it started.
    expect_fault("future", fault, "future", if (fault == "stalls") {
      paste0("for 2 s .*`tarvik.worker_timeout`.*tasks 3 to 4 on host .* ",
             "\\(process [0-9]+\\): its worker has stalled")
    } else fault_messages[[fault]])
    tools::pskill(pids, tools::SIGKILL)
    suppressWarnings(future::plan(future::sequential))
  }
  # A forked worker (multicore) that stalls is bounded the same way.  It is
  # named by its process where its report came through before it stopped
  # (under the test runner it may not: the test accepts either).
  future::plan(future::multicore, workers = 2)
  t0 <- Sys.time()
  err <- tryCatch(pool_values("future", fault_runs$stalls), error = identity)
  expect_lt(seconds_since(t0), 30)
  expect_s3_class(err, "tarvik_error_worker")
  expect_match(conditionMessage(err), paste0(
    "for 2 s .*tasks 3 to 4 (on host .* \\(process [0-9]+\\)|",
    "\\(not started\\)): its worker has stalled"))
  # The stopped children (children_of() reads /proc: pgrep, run from here,
  # would inherit the sanitizer run's preloaded runtime, and hung under it).
  kids <- children_of(Sys.getpid())
  tools::pskill(kids[process_state(kids) == "T"], tools::SIGKILL)
  # With a bar, two futures per worker, sent as workers come free.
  future::plan(future::multisession, workers = 2)
  m <- chunky_model(600)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, cl = "future",
                            progress = TRUE),
                   pred_gau(m$x, m$mu, m$sigma))
})

test_that("TCP workers give the serial result; one killed mid-job ends the call in bound", {
  skip_on_os("windows")
  skip_if(mirai::daemons_set())
  old <- options(tarvik.worker_timeout = 20)
  on.exit(options(old), add = TRUE)
  port <- free_port(attempts = 20L)
  if (is.na(port)) stop("no free port after 20 attempts")
  url <- sprintf("tcp://127.0.0.1:%d", port)
  mirai::daemons(url = url)
  on.exit(mirai::daemons(0), add = TRUE)
  # Three workers as other hosts would start them: separate R processes
  # that dial this session.
  for (i in 1:3) {
    system2(rscript(), c("--vanilla", "-e",
                         shQuote(sprintf("mirai::daemon('%s')", url))),
            env = child_env(), stdout = FALSE, stderr = FALSE, wait = FALSE)
  }
  expect_true(daemons_connected(3))
  skip_if(mirai::status()$connections < 3, "the TCP workers did not connect")
  pids <- unlist(mirai::collect_mirai(mirai::everywhere(Sys.getpid(),
                                                        .min = 3)))
  on.exit(tools::pskill(pids, tools::SIGKILL), add = TRUE)
  expect_length(unique(pids), 3)
  m <- chunky_model(600)
  want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "mirai"),
                   want)
  g <- gau_draws(m$mu[, , 1:200], m$sigma[, 1:200], layout = "draws_last")
  expect_identical(predict(g, m$x[13:62, ], type = "draws", cl = "mirai"),
                   predict(g, m$x[13:62, ], type = "draws"))
  # A job of several seconds, one worker killed a moment into it.
  big <- chunky_model(6000)
  want <- pred_gau(big$x, big$mu, big$sigma)
  system(sprintf("(sleep 0.5; kill -9 %d) &", pids[1]))
  t0 <- Sys.time()
  got <- tryCatch(pred_gau(big$x, big$mu, big$sigma, cl = "mirai"),
                  error = identity)
  expect_lt(seconds_since(t0), 60)
  expect_true(identical(got, want) || inherits(got, "tarvik_error_worker"),
              info = if (inherits(got, "error")) conditionMessage(got))
  # The two left still work, once the killed one is gone.
  t0 <- Sys.time()
  while (process_alive(pids[1]) && seconds_since(t0) < 30) Sys.sleep(0.05)
  Sys.sleep(0.5)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "mirai"),
                   pred_gau(m$x, m$mu, m$sigma, m$log_prior))
})
