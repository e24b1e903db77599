# A small model with names on every axis and a missing value in one case.
named_model <- function(n) {
  m <- random_model(n, 3, 4, 5)
  dimnames(m$x) <- list(sprintf("case%02d", seq_len(n)), c("f1", "f2", "f3"))
  dimnames(m$mu) <- list(c("f1", "f2", "f3"), c("a", "b", "c", "d"), NULL)
  if (n >= 7) m$x[7, 2] <- NA
  m
}

# R CMD check --as-cran lets a package start at most two processes.
max_workers <- function() {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(limit) && limit != "false") 2 else 3
}

test_that("a socket cluster gives what one call gives", {
  cl <- test_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (n in c(23, 2, 1, 0)) {
    m <- named_model(n)
    want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl), want,
                     info = paste("cases:", n))
  }
  # Many chunks handed out to the nodes as they finish, two calls with the
  # same model (the second finds it on the nodes), one node of the two, and
  # a data frame.
  m <- chunky_model(600)
  want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  expect_gt(length(plan_chunks(600, dim(m$mu), 2)), 4)
  for (round in 1:2) {
    expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl), want)
  }
  expect_identical(pred_gau(as.data.frame(m$x), m$mu, m$sigma, m$log_prior,
                            cl = cl[1]), want)
})

test_that("nodes compute with the model of each call", {
  cl <- test_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  m <- chunky_model(60)
  first <- pred_gau(m$x, m$mu, m$sigma, cl = cl)
  expect_identical(first, pred_gau(m$x, m$mu, m$sigma))
  # One changed mean, or sd, or a prior, is another model.
  mu2 <- m$mu
  mu2[1, 1, 1] <- mu2[1, 1, 1] + 1
  expect_identical(pred_gau(m$x, mu2, m$sigma, cl = cl),
                   pred_gau(m$x, mu2, m$sigma))
  sigma2 <- m$sigma
  sigma2[2, 3] <- 2 * sigma2[2, 3]
  expect_identical(pred_gau(m$x, m$mu, sigma2, cl = cl),
                   pred_gau(m$x, m$mu, sigma2))
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl),
                   pred_gau(m$x, m$mu, m$sigma, m$log_prior))
  expect_identical(pred_gau(m$x, m$mu, m$sigma, cl = cl), first)
  # The nodes owe nothing afterwards: a plain call gets its own answers.
  expect_identical(parallel::clusterCall(cl, function() 42), list(42, 42))
})

test_that("a fork cluster gives what one call gives", {
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  m <- chunky_model(80)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl),
                   pred_gau(m$x, m$mu, m$sigma, m$log_prior))
})

test_that("a cluster of mirai::make_cluster() gives one call's result, and says when stopped", {
  mc <- mirai::make_cluster(2)
  m <- chunky_model(80)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = mc),
                   pred_gau(m$x, m$mu, m$sigma, m$log_prior))
  mirai::stop_cluster(mc)
  expect_error(pred_gau(m$x, m$mu, m$sigma, cl = mc),
               "start the cluster again", class = "tarvik_error_worker")
})

test_that("local workers (cl = k) give what one call gives", {
  skip_on_os("windows")
  cases <- list(c(n = 23, cl = 2), c(n = 23, cl = 3), c(n = 2, cl = 3),
                c(n = 1, cl = 2), c(n = 0, cl = 2), c(n = 11, cl = 1))
  cases <- Filter(function(case) case[["cl"]] <= max_workers(), cases)
  for (case in cases) {
    m <- named_model(case[["n"]])
    want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    expect_identical(
      pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = case[["cl"]]), want,
      info = toString(case)
    )
  }
  # Many chunks, claimed by the workers as they finish.
  m <- chunky_model(600)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior,
                            cl = max_workers()),
                   pred_gau(m$x, m$mu, m$sigma, m$log_prior))
})

test_that("cl = \"future\" runs on the plan the user set", {
  skip_if_not_installed("future.apply")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  m <- chunky_model(60)
  want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  future::plan(future::sequential)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "future"),
                   want)
  future::plan(future::multisession, workers = 2)
  expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = "future"),
                   want)
  m0 <- named_model(0)
  expect_identical(pred_gau(m0$x, m0$mu, m0$sigma, cl = "future"),
                   pred_gau(m0$x, m0$mu, m0$sigma))
})

test_that("a node without tarvik is named in the error", {
  cl <- test_cluster(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Only R's own libraries, where tarvik is not installed.
  skip_if(nzchar(system.file(package = "tarvik",
                             lib.loc = c(.Library.site, .Library))))
  parallel::clusterCall(cl, ".libPaths", character(0))
  m <- named_model(4)
  expect_error(pred_gau(m$x, m$mu, m$sigma, cl = cl),
               "the worker of `cl` on host .* cannot load tarvik from its libraries",
               class = "tarvik_error_worker")
  # The failed call left nothing in flight.
  expect_identical(parallel::clusterCall(cl, function() 42), list(42))
})

test_that("replies from the workers are checked before they are used", {
  call <- quote(pred_gau(x, mu, sigma, cl = cl))
  here <- as.character(getNamespaceVersion("tarvik"))
  ok <- list(value = matrix(0.5, 1, 2), version = here, error = NULL,
             host = "h1", pid = 7L, libs = "/lib")
  expect_silent(check_reply(ok, "`cl`", call))
  cases <- list(
    list(modifyList(ok, list(version = NULL)),
         paste("the worker of `cl` on host h1 (process 7) cannot load tarvik",
               "from its libraries \"/lib\"")),
    list(modifyList(ok, list(version = "0.9")),
         sprintf("the worker of `cl` on host h1 (process 7) has tarvik 0.9, not %s as here", here)),
    list(modifyList(ok, list(value = NULL, error = "out of memory")),
         "the worker of `cl` on host h1 (process 7) failed: out of memory"),
    list(structure("connection lost", class = "try-error"),
         "a worker of `cl` failed: connection lost")
  )
  for (case in cases) {
    expect_error(check_reply(case[[1]], "`cl`", call),
                 case[[2]], fixed = TRUE, class = "tarvik_error_worker")
  }
})

test_that("a bad `cl` stops before any work, naming `cl`", {
  m <- random_model(4, 3, 2, 5)
  env <- list2env(m)
  empty <- structure(list(), class = c("SOCKcluster", "cluster"))
  head <- paste0("`cl` must be NULL, \"future\", a cluster from ",
                 "parallel::makeCluster(), \"mirai\" (the daemons set with ",
                 "mirai::daemons()) or a positive whole number of local ",
                 "workers, not ")
  cases <- list(
    list("2", "\"2\""),
    list("futures", "\"futures\""),
    list(c("future", "x"), "a character vector"),
    list(TRUE, "a logical vector"),
    list(0, "0"),
    list(-2L, "-2"),
    list(2.5, "2.5"),
    list(NA_real_, "NA"),
    list(Inf, "Inf"),
    list(c(2, 2), "a numeric vector"),
    list(matrix(2), "a numeric matrix"),
    list(list(2), "a list"),
    list(factor(2), "a factor")
  )
  for (case in cases) {
    env$bad <- case[[1]]
    expect_error(eval(quote(pred_gau(x, mu, sigma, cl = bad)), env),
                 paste0(head, case[[2]]), fixed = TRUE,
                 class = "tarvik_error_input", info = case[[2]])
  }
  # Clusters with no node, or a node parallel cannot send to.
  node_cases <- list(
    list(empty, "`cl` must be a cluster with at least one node, not 0"),
    list(structure(list(list(con = NULL), 2), class = "cluster"),
         paste0("`cl` must be a cluster of nodes from parallel::makeCluster() ",
                "or a package built on parallel; node 1 is a list, which ",
                "parallel cannot send work to")),
    list(structure(list(structure(list(), class = "SOCKnode"), "n2"),
                   class = c("SOCKcluster", "cluster")),
         "node 2 is a character vector, which parallel cannot send work to")
  )
  for (case in node_cases) {
    env$bad <- case[[1]]
    expect_error(eval(quote(pred_gau(x, mu, sigma, cl = bad)), env),
                 case[[2]], fixed = TRUE, class = "tarvik_error_input")
  }
})

test_that("`cl` = \"mirai\" needs daemons, and one local worker is this process", {
  call <- quote(pred_gau(x, mu, sigma, cl = "mirai"))
  skip_if(mirai::daemons_set())
  expect_error(check_cl("mirai", call),
               "`cl` = \"mirai\" uses the daemons set with mirai::daemons(), and none are set",
               fixed = TRUE, class = "tarvik_error_input")
  expect_null(check_cl(1, call))
  expect_identical(check_cl(2L, call), 2)
})

test_that("a killed socket node or a stopped cluster gives a worker error: start it again", {
  skip_on_os("windows")
  # Some 2 s on two nodes.
  m <- chunky_model(6000)
  again <- "a node of `cl` cannot be reached .*start the cluster again"
  for (when in c("before", "during", "stopped")) {
    cl <- test_cluster(2)
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
    if (when == "before") {
      tools::pskill(pid, tools::SIGKILL)
      Sys.sleep(0.2)
    } else if (when == "during") {
      # Killed some 0.3 s into a call of several seconds.
      system(sprintf("(sleep 0.3; kill -9 %d) &", pid))
    } else {
      parallel::stopCluster(cl)
    }
    t0 <- Sys.time()
    for (attempt in 1:2) {
      expect_no_warning(expect_error(
        pred_gau(m$x, m$mu, m$sigma, cl = cl), again,
        class = "tarvik_error_worker", info = paste(when, attempt)
      ))
    }
    expect_lt(seconds_since(t0), 60)
    stop_cluster_quietly(cl)
  }
  # A cluster started again works.
  cl <- test_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  m1 <- chunky_model(30)
  expect_identical(pred_gau(m1$x, m1$mu, m1$sigma, cl = cl),
                   pred_gau(m1$x, m1$mu, m1$sigma))
})

# A classifier object for the per-draw types: per-draw priors, unequal
# weights, names on every axis, and cases missing one feature, all of them,
# or none.
per_draw_fixture <- function(n = 9, n_draws = 24) {
  set.seed(11)
  mu <- array(rnorm(3 * 3 * n_draws, rep(1:3, each = 3)), c(3, 3, n_draws))
  sigma <- matrix(exp(rnorm(3 * n_draws, sd = 0.2)), 3, n_draws)
  theta <- matrix(runif(3 * n_draws, 0.2, 1), 3, n_draws)
  theta <- t(t(theta) / colSums(theta))
  g <- gau_draws(mu, sigma, prior = theta, layout = "draws_last",
                 classes = c("a", "b", "c"), features = c("f", "g", "h"),
                 weights = runif(n_draws, 0.5, 1))
  x <- matrix(rnorm(n * 3, 2), n, 3,
              dimnames = list(sprintf("case%02d", seq_len(n)), c("f", "g", "h")))
  x[2, "g"] <- NA
  if (n >= 5) x[5, ] <- NA
  list(g = g, x = x)
}

# Calls of predict(type = "draws" / "interval") with and without `cl`.
per_draw_calls <- function(m, cl) {
  list(
    draws = quote(predict(g, x, type = "draws", cl = cl)),
    na = quote(predict(g, x, type = "draws", missing_values = "na", cl = cl)),
    few = quote(predict(g, x, type = "draws", ndraws = 5, cl = cl)),
    interval = quote(predict(g, x, type = "interval", level = 0.8, cl = cl)),
    none = quote(predict(g, x[0, ], type = "interval", cl = cl))
  )
}

expect_per_draw_identical <- function(m, cl, label) {
  env <- list2env(list(g = m$g, x = m$x, cl = NULL))
  want <- lapply(per_draw_calls(m), eval, env)
  env$cl <- cl
  # One pool (one round of hand-outs) per call, however many draws.
  pools <- 0L
  real <- run_pool
  local_tarvik_mock(run_pool = function(...) {
    pools <<- pools + 1L
    real(...)
  })
  for (k in names(want)) {
    before <- pools
    got <- eval(per_draw_calls(m)[[k]], env)
    expect_identical(got, want[[k]], info = paste(label, k))
    expect_identical(pools - before, if (k == "none") 0L else 1L,
                     info = paste(label, k, "pools"))
  }
}

test_that("per-draw types give what one process gives, in one pool per call", {
  m <- per_draw_fixture()
  # Intervals in chunks of 3 cases (the last one short), so that workers
  # take several and their rows must go back in place.
  local_tarvik_mock(interval_chunk_cases = function(n_draws, n_classes) 3)
  if (.Platform$OS.type != "windows") {
    expect_per_draw_identical(m, max_workers(), "forked")
    fork <- parallel::makeForkCluster(2)
    on.exit(parallel::stopCluster(fork), add = TRUE)
    expect_per_draw_identical(m, fork, "fork cluster")
  }
  cl <- test_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_per_draw_identical(m, cl, "socket cluster")
  expect_per_draw_identical(m, cl[1], "socket cluster of one")
  # A call of pred_gau() in between is another model, and so is another
  # object.
  g <- m$g
  expect_identical(pred_gau(m$x[-(2:5), ], g$mu, g$sigma, cl = cl),
                   pred_gau(m$x[-(2:5), ], g$mu, g$sigma))
  h <- per_draw_fixture(n = 4, n_draws = 7)
  expect_identical(predict(h$g, h$x, type = "draws", cl = cl),
                   predict(h$g, h$x, type = "draws"))
  expect_identical(parallel::clusterCall(cl, function() 42), list(42, 42))
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_per_draw_identical(m, "future", "future")
})

test_that("draw groups and interval chunks cover the work once, in order", {
  cases <- list(c(n = 8, s = 24, w = 2), c(n = 1, s = 1, w = 3),
                c(n = 3, s = 2, w = 8), c(n = 400, s = 4000, w = 8),
                c(n = 10000, s = 400, w = 3))
  for (case in cases) {
    d <- c(20, 4, case[["s"]])
    groups <- plan_draw_groups(case[["n"]], d, case[["s"]], case[["w"]])
    expect_identical(unlist(groups), seq_len(case[["s"]]), info = toString(case))
    expect_gte(length(groups), min(case[["s"]], case[["w"]]))
    rows <- plan_interval_cases(case[["n"]], d, case[["s"]], case[["w"]])
    expect_gte(rows, 1)
    expect_gte(ceiling(case[["n"]] / rows), min(case[["n"]], case[["w"]]))
  }
})

test_that("an interrupt during a per-draw call leaves no worker and nothing in flight", {
  m <- per_draw_fixture(n = 40, n_draws = 64)
  want <- predict(m$g, m$x, type = "draws")
  # The interrupt lands where Ctrl-C does: in this process, between the
  # replies it waits for.
  interrupting <- function(show, total, envir = parent.frame()) {
    function(n = 1L) {
      if (n > 0L) {
        signalCondition(structure(class = c("interrupt", "condition"),
                                  list(message = "", call = NULL)))
      }
      invisible()
    }
  }
  interrupted <- function(expr) {
    tryCatch({
      expr
      "finished"
    }, interrupt = function(e) "interrupted")
  }
  backends <- list(socket = test_cluster(2))
  on.exit(parallel::stopCluster(backends$socket), add = TRUE)
  if (.Platform$OS.type != "windows") backends <- c(list(forked = 2), backends)
  for (label in names(backends)) {
    cl <- backends[[label]]
    before <- children_of(Sys.getpid())
    for (type in c("draws", "interval")) {
      local({
        local_tarvik_mock(progress_ticker = interrupting,
                          plan_draw_groups = function(n, d, n_draws, w) {
                            as.list(seq_len(n_draws))
                          })
        expect_identical(
          interrupted(predict(m$g, m$x, type = type, cl = cl)),
          "interrupted", info = paste(label, type)
        )
      })
    }
    # No process started by the calls is left (others may have ended).
    expect_length(children_left(Sys.getpid(), before), 0)
    if (!is.numeric(cl)) {
      expect_identical(parallel::clusterCall(cl, function() 42), list(42, 42))
    }
    expect_identical(predict(m$g, m$x, type = "draws", cl = cl), want,
                     info = label)
  }
})
