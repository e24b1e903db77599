test_that("chunks are contiguous, of whole blocks but the last, and cover every case once", {
  for (nk in list(c(23, 2), c(5, 5), c(10, 3), c(400, 2), c(1e6, 7))) {
    chunks <- block_chunks(nk[1], nk[2])
    expect_equal(unlist(chunks), seq_len(nk[1]))
    sizes <- lengths(chunks)
    expect_lte(length(sizes), nk[2])
    expect_true(all(sizes[-length(sizes)] %% block_cases == 0))
    expect_length(unique(sizes[-length(sizes)]), min(1, length(sizes) - 1))
  }
})

test_that("chunks are sized from the work per case and the cost of a call", {
  # (N, P, C, S, workers, chunks wanted)
  cases <- list(
    # Small calls are one native call; so is one of no draws or features.
    c(500, 20, 4, 400, 1, 1), c(1e5, 0, 3, 0, 1, 1),
    # 1.2e6 units a case: about 208 cases make a chunk of 2.5e8 units.
    c(400, 20, 4, 1e4, 1, 2), c(1000, 20, 4, 1e4, 1, 5),
    c(20000, 20, 4, 200, 1, 2),
    # A model of 10^7 numbers: its copy and checks, 2.5e8 units, take
    # chunks of eight times that (168 cases), where a tenth of a second
    # would be 16 cases; 40 cases are one call.
    c(40, 20, 4, 1e5, 1, 1), c(4000, 20, 4, 1e5, 1, 24),
    # Cases dearer than a chunk, of a model of 10^8 numbers: as few calls as
    # keep each under 7.5e9 units, copy included.
    c(64, 20, 4, 1e6, 1, 2),
    # The model of 229 MB at N = 100, P = 10, C = 3: one call.
    c(100, 10, 3, 1e6, 1, 1),
    # Cheap cases with many features: chunks of about 2^20 numbers of x.
    c(2e6, 10, 2, 2, 1, 20),
    # With workers: up to eight chunks each, none below 1.5e7 units or
    # eight times the cost of its call; a short job gets one per worker.
    c(1000, 20, 4, 1e4, 2, 6), c(26667, 20, 4, 1000, 8, 63),
    c(1333, 20, 4, 1000, 8, 8), c(150, 3, 4, 20000, 2, 2),
    # Fewer cases than workers have blocks for.
    c(3, 1, 1, 1, 8, 1), c(100, 1, 1, 1, 8, 7)
  )
  for (case in cases) {
    chunks <- plan_chunks(case[1], case[2:4], case[5])
    expect_length(chunks, case[6])
    expect_equal(unlist(chunks), seq_len(case[1]), info = toString(case))
  }
  expect_length(plan_chunks(0, c(2, 2, 2), 4), 0)
})

test_that("a chunked call gives what one native call gives, names included", {
  m <- chunky_model(500)
  expect_gt(length(plan_chunks(500, dim(m$mu))), 2)
  call <- quote(pred_gau(x, mu, sigma))
  want <- gau_native(m$x, m$mu, m$sigma, m$log_prior, call,
                     list(rownames(m$x), c("a", "b", "c", "d")))
  got <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
  expect_identical(got, want)
  expect_true(all(is.na(got[7, ])) && all(is.nan(got[12, ])))
  # Integer cases and means go in as the same doubles.
  xi <- round(m$x[13:60, ] * 10)
  storage.mode(xi) <- "integer"
  expect_identical(pred_gau(xi, m$mu, m$sigma),
                   pred_gau(xi + 0, m$mu, m$sigma))
})

test_that("the R side copies x, mu and sigma only in .C", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  for (n in c(30, 400)) {  # one native call, and several chunks
    m <- chunky_model(n)
    copies <- capture.output({
      tracemem(m$x)
      tracemem(m$mu)
      tracemem(m$sigma)
      p <- pred_gau(m$x, m$mu, m$sigma, m$log_prior)
      untracemem(m$x)
      untracemem(m$mu)
      untracemem(m$sigma)
    })
    copies <- grep("^tracemem", copies, value = TRUE)
    # In chunks, x is read chunk by chunk (x[rows, ], no copy of the whole),
    # mu and sigma are copied by each chunk's .C.
    n_calls <- length(plan_chunks(n, dim(m$mu)))
    expect_length(copies, if (n_calls == 1) 3 else 2 * n_calls)
    # Every one made by .C, the only call in gau_native that copies.
    expect_true(all(grepl("^tracemem[^:]*: gau_native ", copies)),
                info = paste(copies, collapse = "\n"))
  }
})

test_that("`progress` and the option tarvik.progress choose the bar", {
  call <- quote(pred_gau(x, mu, sigma, progress = p))
  old <- options(tarvik.progress = NULL)
  on.exit(options(old), add = TRUE)
  expect_identical(check_progress(NULL, call), interactive())
  expect_true(check_progress(TRUE, call))
  options(tarvik.progress = TRUE)
  expect_true(check_progress(NULL, call))
  expect_false(check_progress(FALSE, call))
  bad <- list(list(NA, "NA"), list("yes", "a character vector"),
              list(c(TRUE, FALSE), "a logical vector"), list(1, "a numeric vector"))
  for (case in bad) {
    expect_error(check_progress(case[[1]], call),
                 paste("`progress` must be TRUE, FALSE or NULL, not", case[[2]]),
                 fixed = TRUE, class = "tarvik_error_input")
    options(tarvik.progress = case[[1]])
    expect_error(check_progress(NULL, call),
                 paste("the option `tarvik.progress` must be TRUE, FALSE or NULL, not",
                       case[[2]]),
                 fixed = TRUE, class = "tarvik_error_input")
  }
  m <- random_model(3, 2, 2, 2)
  expect_error(pred_gau(m$x, m$mu, m$sigma, progress = "no"),
               "`progress` must be TRUE, FALSE or NULL", class = "tarvik_error_input")
})

test_that("the bar ticks per chunk when asked for, and stays away otherwise", {
  # In a child R whose cli redraws every millisecond and shows a bar at
  # once, so that every call that has a bar draws it.
  code <- c(
    "suppressPackageStartupMessages(library(tarvik))",
    "options(cli.progress_show_after = 0)",
    "set.seed(1)",
    "cases <- matrix(rnorm(1800), 600, 3)",
    "mu <- array(rnorm(3 * 4 * 20000), c(3, 4, 20000))",
    "sigma <- matrix(1, 3, 20000)",
    "run <- function(label, x = cases, ...) {",
    "  cat('call', label, '\\n')",
    "  p <- pred_gau(x, mu, sigma, ...)",
    "}",
    "run('default')",
    "run('asked', progress = TRUE)",
    "run('refused', progress = FALSE)",
    "run('one-chunk', x = cases[1:5, ], progress = TRUE)",
    if (.Platform$OS.type != "windows") "run('forked', progress = TRUE, cl = 2)",
    "options(tarvik.progress = TRUE)",
    "run('option')",
    "run('option-refused', progress = FALSE)",
    "cat('call end\\n')"
  )
  out <- run_child(code, env = "CLI_TICK_TIME=1")
  calls <- grep("^call ", out)
  expect_identical(out[calls[length(calls)]], "call end",
                   info = paste(out, collapse = "\n"))
  bars <- vapply(seq_len(length(calls) - 1L), function(k) {
    any(grepl("Class probabilities", out[calls[k]:calls[k + 1]]))
  }, logical(1))
  names(bars) <- trimws(sub("^call ", "", out[calls[-length(calls)]]))
  want <- c(default = FALSE, asked = TRUE, refused = FALSE,
            `one-chunk` = FALSE, forked = TRUE, option = TRUE,
            `option-refused` = FALSE)
  expect_identical(bars, want[names(bars)])
})
