# Large pred_gau() calls run as a sequence of native calls on chunks of
# cases.  Every case's probabilities depend on that case alone, so the rows
# of the chunks, put back in order, are the one-call result to the bit.  R
# only answers an interrupt between two native calls, so the chunk size is
# what bounds the wait after Ctrl-C; it is also the unit a progress bar
# ticks by and the unit of work handed to a worker.

# The cost of one case in work units: P * C * S normal log densities, plus
# C * S terms of the log-sum-exp over draws, whose exp costs about as much as
# ten density terms (measured on the vector path, where a unit takes about
# 0.6 ns).
case_units <- function(d) (d[1L] + 10) * d[2L] * d[3L]

# A chunk of about 1.5e8 units takes about a tenth of a second on the vector
# path.  Handed to workers, chunks are smaller, so that there are about eight
# per worker to balance the load, but no smaller than 1.5e7 units (about
# 10 ms), beside which the cost of a hand-out is small.
chunk_units <- 1.5e8
worker_chunk_units <- 1.5e7
chunks_per_worker <- 8

# Each native call copies the whole model (.C copies its arguments), at
# about 12 units a number (7 ns, most of it the page faults of fresh
# memory).  A chunk has enough cases that the copy is at most a sixth of
# its work: 6 * 12 * P * C * S units against (P + 10) * C * S a case, so
# 72 * P / (P + 10) cases, up to 72.  For a model of tens of megabytes this
# makes a chunk longer than a tenth of a second; its copy alone then takes
# that long.
copy_cases <- 72

# A chunk's cases (P numbers each) and its result (C each) are copied too,
# and are kept to about 2^20 numbers, 8 MB.
chunk_numbers <- 2^20

# Whether to collect the garbage of each chunk as soon as it is done: the
# copies one native call makes (its cases, twice; the model; its result,
# twice) live until R's next collection, and R lets the heap grow by
# hundreds of megabytes before it collects, which for large chunks would
# put several chunks' copies into the peak.  A collection of the young
# objects costs about a millisecond, beside chunks whose copies alone take
# longer than that once they pass 16 MB.
chunk_litter <- function(rows, d) {
  8 * (2 * rows * (d[1L] + d[2L]) + d[1L] * (d[2L] + 1) * d[3L]) > 2^24
}

collect_litter <- function(litter) {
  if (litter) invisible(gc(verbose = FALSE, full = FALSE))
}

# The row ranges of the chunks for n cases of a model whose mu has
# dimensions d.  Without workers (n_workers = 1) a call small enough for one
# chunk is one chunk; with workers there is at least one chunk per worker
# (as long as there are cases for it), so that each of them takes part.
plan_chunks <- function(n, d, n_workers = 1) {
  if (n == 0) return(list())
  units <- max(case_units(d), 1)
  rows <- floor(chunk_units / units)
  if (n_workers > 1) {
    balanced <- ceiling(n / (chunks_per_worker * n_workers))
    rows <- min(rows, max(balanced, ceiling(worker_chunk_units / units)))
  }
  rows_cap <- floor(chunk_numbers / max(d[1L], d[2L], 1))
  rows_min <- ceiling(copy_cases * d[1L] / (d[1L] + 10))
  rows <- max(1, rows_min, min(rows, rows_cap))
  k <- max(ceiling(n / rows), min(n, n_workers))
  case_chunks(n, k)
}

# Row ranges of k contiguous chunks of n cases, sizes differing by at most
# one (k <= n).  Doubles, since i * n overflows int for large counts.
case_chunks <- function(n, k) {
  ends <- floor(as.double(seq_len(k)) * n / k)
  starts <- c(0, ends[-k]) + 1
  Map(function(from, to) seq(from, to), starts, ends)
}

# An N x C result, dimensions and names set on the fresh vector, where
# setting them does not copy it.
result_matrix <- function(n, n_classes, names) {
  prob <- double(n * n_classes)
  dim(prob) <- c(n, n_classes)
  if (!is.null(names)) dimnames(prob) <- names
  prob
}

# Doubles as the native routine reads them: a double array passes as it is,
# attributes and all; other numbers are converted once.
as_doubles <- function(v) {
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# The rows of a chunk, without names: they would only travel and be dropped.
chunk_cases <- function(x, rows) {
  xk <- x[rows, , drop = FALSE]
  dimnames(xk) <- NULL
  xk
}

# In this process, chunk after chunk.
gau_local <- function(x, mu, sigma, log_prior, names, progress, call) {
  show <- check_progress(progress, call)
  chunks <- plan_chunks(nrow(x), dim(mu))
  if (length(chunks) <= 1L) {
    return(gau_native(x, mu, sigma, log_prior, call, names))
  }
  mu <- as_doubles(mu)
  sigma <- as_doubles(sigma)
  log_prior <- as_doubles(log_prior)
  prob <- result_matrix(nrow(x), dim(mu)[2L], names)
  tick <- progress_ticker(show, length(chunks))
  litter <- chunk_litter(length(chunks[[1L]]), dim(mu))
  for (rows in chunks) {
    prob[rows, ] <- gau_native(chunk_cases(x, rows), mu, sigma, log_prior,
                               call)
    collect_litter(litter)
    tick()
    # Answers a pending interrupt now: byte-compiled R code looks for one
    # only every thousand or so steps, which here would be seconds.
    Sys.sleep(0)
  }
  prob
}

# Whether to show a progress bar: `progress` if given, else the option
# tarvik.progress, else only in an interactive session.  Either way cli
# draws the bar only once a call has run for cli.progress_show_after seconds
# (2 by default), and only calls of more than one chunk have a bar.
check_progress <- function(progress, call) {
  arg <- "`progress`"
  if (is.null(progress)) {
    progress <- getOption("tarvik.progress")
    if (is.null(progress)) return(interactive())
    arg <- "the option `tarvik.progress`"
  }
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress) ||
      !is.null(dim(progress))) {
    given <- if (is.logical(progress) && length(progress) == 1L) {
      "NA"
    } else {
      describe_value(progress)
    }
    abort_input(sprintf("%s must be TRUE, FALSE or NULL, not %s", arg, given),
                call)
  }
  progress
}

# A function that moves the bar by n finished chunks; it does nothing when
# no bar is shown.  The bar belongs to the caller's frame and closes when
# that returns, however it returns.
progress_ticker <- function(show, total, envir = parent.frame()) {
  if (!show || total < 2L) return(function(n = 1L) invisible())
  id <- cli::cli_progress_bar(
    "Class probabilities", total = total, clear = TRUE, .envir = envir
  )
  function(n = 1L) {
    if (n > 0L) cli::cli_progress_update(inc = n, id = id, .envir = envir)
    invisible()
  }
}
