# Large pred_gau() calls run as a sequence of native calls on chunks of
# cases.  Every case's probabilities depend on that case alone, so the rows
# of the chunks, put back in order, are the one-call result to the bit.  R
# only answers an interrupt between two native calls, so the chunk size is
# what bounds the wait after Ctrl-C; it is also the unit a progress bar
# ticks by and the unit of work handed to a worker.

# The cost of one case in work units: P * C * S normal log densities, plus
# C * S terms of the log-sum-exp over draws, whose exp costs about as much as
# ten density terms (bench/README.md gives the measured ns a unit).
case_units <- function(d) (d[1L] + 10) * d[2L] * d[3L]

# What one native call costs besides its cases, in the same units: .C
# copies mu and sigma in and out again (about 4.5 ns a number, most of it
# the page faults of fresh memory), and the kernel takes log(sigma) and
# checks every mean and sd for finiteness: 2 to 10 ns a number in all
# (bench/README.md).
call_units <- function(d) 25 * (d[1L] * d[2L] * d[3L] + d[1L] * d[3L])

# A chunk of about 2.5e8 units takes about a tenth of a second.  A chunk is
# made longer where the cost of its native call would be more than an
# eighth of its work, so that a large model is copied a few times rather
# than once per tenth of a second: up to about 1e9 units (some 0.4 s) for
# any model, and for a model whose copy alone costs more than that, up to
# what one native call may cost in all, copy included, before Ctrl-C waits
# too long for it: 7.5e9 units, some 2.5 to 3 s.  At N = 100, P = 10,
# C = 3, S = 10^6 (a model of 229 MB) that is one call, as the work pays
# for no more copies.
chunk_units <- 2.5e8
longest_chunk_units <- 1e9
longest_call_units <- 7.5e9
call_share <- 8

# Handed to workers, a call is cut into chunks_per_worker chunks per worker,
# so that a worker that is slowed down does fewer of them, but into fewer
# where chunks would then be below 1.5e7 units (some 6 ms) or below eight
# times the cost of their native call: for a short job one chunk per worker
# is faster than many, whose fixed costs add up.
worker_chunk_units <- 1.5e7
chunks_per_worker <- 8

# Cases per block of the kernel's vector paths.  A block costs the same
# however many of its lanes hold cases, so chunks are of whole blocks but
# the last.
block_cases <- 8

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
# chunk is one chunk; with workers there are up to chunks_per_worker chunks
# per worker, as many for each worker as the cases allow.
plan_chunks <- function(n, d, n_workers = 1) {
  if (n == 0) return(list())
  units <- max(case_units(d), 1)
  fixed <- call_units(d)
  work <- min(max(chunk_units, call_share * fixed),
              max(longest_chunk_units, longest_call_units - fixed))
  rows <- work / units
  if (n_workers > 1) {
    per_worker <- n * units / n_workers
    least <- max(worker_chunk_units, call_share * fixed)
    each <- min(max(floor(per_worker / least), 1), chunks_per_worker)
    rows <- min(rows, n / (n_workers * each))
  }
  rows <- min(rows, chunk_numbers / max(d[1L], d[2L], 1))
  # To whole blocks: the nearest number of them in one process, and up for
  # workers, where rounding down would leave chunks over for a second round.
  blocks <- rows / block_cases
  blocks <- if (n_workers > 1) ceiling(blocks) else round(blocks)
  rows <- block_cases * max(1, blocks)
  block_chunks(n, ceiling(n / rows))
}

# Row ranges of about k contiguous chunks of n cases, all but the last of
# the same number of whole blocks.  Doubles, since i * n overflows int for
# large counts.
block_chunks <- function(n, k) {
  size <- block_cases * ceiling(n / (block_cases * max(k, 1)))
  starts <- seq(1, n, by = size)
  ends <- pmin(starts + (size - 1), n)
  Map(function(from, to) seq(from, to), starts, ends)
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

# A function that moves the bar by n finished chunks; it does nothing when
# no bar is shown.  The bar belongs to the caller's frame and closes when
# that returns, however it returns.
progress_ticker <- function(show, total, envir = parent.frame()) {
  if (!show || total < 2L) {
    return(structure(function(n = 1L) invisible(), silent = TRUE))
  }
  id <- cli::cli_progress_bar(
    "Class probabilities", total = total, clear = TRUE, .envir = envir
  )
  function(n = 1L) {
    if (n > 0L) cli::cli_progress_update(inc = n, id = id, .envir = envir)
    invisible()
  }
}
