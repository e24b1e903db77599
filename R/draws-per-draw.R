# Per-draw class probabilities, the work of predict()'s per-draw types:
# each draw's pred_gau() probabilities under that draw's own prior, for
# cases grouped by the features they miss, and their central intervals.
# predict() (R/draws-predict.R) runs it in this process or hands it to the
# workers of `cl` (R/engine.R), whose tasks call draw_task(); so it sits
# below both and calls neither.

# A task of per-draw work: the per-draw probabilities of the task's draws
# (else the model's) for the task's cases (else the model's), reduced to
# their central intervals when the model has a `level`: a 2 x (N C)
# matrix, one column per (case, class), case fastest.
draw_task <- function(model, task, call = NULL) {
  x <- if (is.null(task$x)) model$x else task$x
  draws <- if (is.null(task$draws)) model$draws else task$draws
  p <- per_draw_probs(model, x, draws, NULL, call)
  if (is.null(model$level)) return(p)
  dim(p) <- c(length(draws), length(p) / length(draws))
  q <- central_interval(p, model$level, model$weights)
  # The chunk's per-draw probabilities are garbage now; collected at once,
  # or R lets the heap grow by several chunks before it collects.
  rm(p)
  collect_litter(8 * nrow(x) * length(draws) * model$n_classes > 2^24)
  q
}

# The draws x cases x classes array of the per-draw probabilities of the
# cases x: for each draw in `draws`, pred_gau() on that draw alone, with its
# own prior when the prior varies by draw, cases missing features grouped
# by what they miss (see by_missing_pattern()).  The checks pred_gau()
# makes are made once, by predict(), and each draw goes to the native
# routine as pred_gau() would hand it (see draw_native()).
per_draw_probs <- function(model, x, draws, names, call) {
  n <- nrow(x)
  n_classes <- model$n_classes
  shape <- c(length(draws), n, n_classes)
  if (n == 0L || length(draws) == 0L) {
    return(array(NA_real_, shape, dimnames = names))
  }
  # Filled as a draws x (cases, classes) matrix, a draw a row: a row takes a
  # draw's N x C probabilities as they are, faster than the array's slice.
  out <- matrix(NA_real_, length(draws), n * n_classes)
  groups <- missing_groups(x, model$missing_values)
  whole <- length(groups) == 1L && length(groups[[1L]]$rows) == n
  for (g in seq_along(groups)) {
    rows <- groups[[g]]$rows
    groups[[g]]$x <- unname(x[rows, groups[[g]]$features, drop = FALSE])
    groups[[g]]$at <- rep(rows, n_classes) +
      rep((seq_len(n_classes) - 1L) * n, each = length(rows))
  }
  mu <- model$mu
  sigma <- model$sigma
  dimnames(mu) <- NULL
  dimnames(sigma) <- NULL
  log_prior <- model$log_prior
  for (k in seq_along(draws)) {
    s <- draws[k]
    if (!is.null(model$prior_draws)) {
      log_prior <- native_log_prior(log(model$prior_draws[, s]))
    }
    for (g in groups) {
      j <- g$features
      p <- draw_native(g$x, mu[j, , s, drop = FALSE], sigma[j, s, drop = FALSE],
                       log_prior, call)
      if (whole) out[k, ] <- p else out[k, g$at] <- p
    }
  }
  dim(out) <- shape
  dimnames(out) <- names
  out
}

# One draw's probabilities through the native routine, as pred_gau() computes
# them: a NULL prior as zeros, and a call long enough for Ctrl-C to wait on
# in chunks of cases (gau_local()).
draw_native <- function(x, mu, sigma, log_prior, call) {
  d <- dim(mu)
  if (is.null(log_prior)) log_prior <- double(d[2L])
  if (nrow(x) * case_units(d) <= chunk_units &&
      nrow(x) * max(d[1L], d[2L]) <= chunk_numbers) {
    return(gau_native(x, mu, sigma, log_prior, call))
  }
  gau_local(x, mu, sigma, log_prior, NULL, FALSE, call)
}

# An equal prior goes to pred_gau() as no prior at all (zeros): a constant
# added to every score cancels in exact arithmetic, but not in the last bit.
native_log_prior <- function(log_prior) {
  if (all(log_prior == log_prior[1L])) NULL else unname(log_prior)
}

# The groups of the cases of x that miss the same features: for each, its
# rows and the features they have.  Without missing values one group of
# every case and feature; with missing_values = "na" one group of the
# complete cases, or none.
missing_groups <- function(x, missing_values) {
  na <- is.na(x)
  all_features <- seq_len(ncol(x))
  if (!any(na)) {
    return(list(list(rows = seq_len(nrow(x)), features = all_features)))
  }
  if (missing_values == "na") {
    rows <- which(rowSums(na) == 0L)
    if (length(rows) == 0L) return(list())
    return(list(list(rows = rows, features = all_features)))
  }
  pattern <- apply(na, 1L, function(r) paste(which(r), collapse = ","))
  lapply(unique(pattern), function(p) {
    rows <- which(pattern == p)
    list(rows = rows, features = which(!na[rows[1L], ]))
  })
}
