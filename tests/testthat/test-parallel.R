# A model with names on every axis and a missing value in one case, so that a
# row put back in the wrong place, or a lost name, shows.
named_model <- function(n) {
  m <- random_model(n, 3, 4, 5)
  dimnames(m$x) <- list(sprintf("case%02d", seq_len(n)), c("f1", "f2", "f3"))
  dimnames(m$mu) <- list(c("f1", "f2", "f3"), c("a", "b", "c", "d"), NULL)
  if (n >= 7) m$x[7, 2] <- NA
  m
}

test_that("a socket cluster gives what one call gives", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # By name: .libPaths itself, sent over, would set a copy's paths.
  parallel::clusterCall(cl, ".libPaths", .libPaths())
  for (n in c(23, 2, 1, 0)) {
    m <- named_model(n)
    want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    expect_identical(pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl), want,
                     info = paste("cases:", n))
  }
  # One node of the two, and a data frame.
  m <- named_model(9)
  expect_identical(pred_gau(as.data.frame(m$x), m$mu, m$sigma, cl = cl[1]),
                   pred_gau(m$x, m$mu, m$sigma))
})

test_that("forked workers give what one call gives", {
  skip_on_os("windows")
  cases <- list(c(n = 23, cl = 2), c(n = 23, cl = 5), c(n = 2, cl = 3),
                c(n = 1, cl = 2), c(n = 0, cl = 2), c(n = 11, cl = 1))
  # R CMD check --as-cran lets mclapply() start at most two workers.
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(limit) && limit != "false") {
    cases <- Filter(function(case) case[["cl"]] <= 2, cases)
  }
  for (case in cases) {
    m <- named_model(case[["n"]])
    want <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
    expect_identical(
      pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = case[["cl"]]), want,
      info = toString(case)
    )
  }
})

test_that("chunks are contiguous, cover every case once and differ by one", {
  for (nk in list(c(23, 2), c(5, 5), c(10, 3), c(1e6, 7))) {
    chunks <- case_chunks(nk[1], nk[2])
    expect_equal(unlist(chunks), seq_len(nk[1]))
    sizes <- lengths(chunks)
    expect_length(sizes, nk[2])
    expect_lte(max(sizes) - min(sizes), 1)
  }
})

test_that("a node without tarvik is named in the error", {
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Only R's own libraries, where tarvik is not installed.
  skip_if(nzchar(system.file(package = "tarvik",
                             lib.loc = c(.Library.site, .Library))))
  parallel::clusterCall(cl, ".libPaths", character(0))
  m <- named_model(4)
  expect_error(pred_gau(m$x, m$mu, m$sigma, cl = cl),
               "node 1 of `cl` \\(host .*\\) cannot load tarvik from its libraries")
})

test_that("replies from the nodes are checked before they are used", {
  call <- quote(pred_gau(x, mu, sigma, cl = cl))
  ok <- list(prob = matrix(0.5, 1, 2), version = "1.0", error = NULL,
             host = "h1", libs = "/lib")
  expect_silent(check_node_replies(list(ok, ok), "1.0", call))
  cases <- list(
    list(modifyList(ok, list(version = NULL)),
         "node 2 of `cl` (host h1) cannot load tarvik from its libraries \"/lib\""),
    list(modifyList(ok, list(version = "0.9")),
         "node 2 of `cl` (host h1) has tarvik 0.9, not 1.0 as here"),
    list(modifyList(ok, list(prob = NULL, error = "out of memory")),
         "node 2 of `cl` (host h1) failed: out of memory")
  )
  for (case in cases) {
    expect_error(check_node_replies(list(ok, case[[1]]), "1.0", call),
                 case[[2]], fixed = TRUE)
  }
})

test_that("a bad `cl` stops before any work, naming `cl`", {
  m <- random_model(4, 3, 2, 5)
  env <- list2env(m)
  empty <- structure(list(), class = c("SOCKcluster", "cluster"))
  head <- paste0("`cl` must be NULL, a cluster from parallel::makeCluster() ",
                 "or a positive whole number of forked workers, not ")
  cases <- list(
    list("2", "a character vector"),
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
  env$bad <- empty
  expect_error(eval(quote(pred_gau(x, mu, sigma, cl = bad)), env),
               "`cl` must be a cluster with at least one node, not 0",
               fixed = TRUE, class = "tarvik_error_input")
})

test_that("forked workers are refused on Windows, one worker is not", {
  call <- quote(pred_gau(x, mu, sigma, cl = 2))
  expect_error(check_cl(2, call, os_type = "windows"),
               "`cl` = 2 asks for forked workers, which R cannot start on Windows",
               fixed = TRUE, class = "tarvik_error_input")
  expect_null(check_cl(1, call, os_type = "windows"))
})
