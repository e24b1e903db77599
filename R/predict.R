# predict() for the classifier object: class probabilities or labels of new
# cases, their log predictive density, and the per-draw probabilities with
# their intervals, all but the density computed by pred_gau() on the
# object's draws.
#
# A missing feature value is integrated out.  Features are independent given
# the class, so integrating feature j's density over its value leaves the
# product of the other features' densities: the case's scores are those of
# the model without feature j.  Cases are therefore grouped by their pattern
# of missing features, and each group is one pred_gau() call on the features
# it has; a case with every feature missing gets the prior (pred_gau() with
# no features).
#
# Per-draw class priors and weighted draws.  The predictive is then
#   p(c | x)  proportional to  sum_s w_s pi(c, s) prod_j N(x_j; mu(j, c, s), sigma(j, s)),
# while pred_gau() takes one log prior for every draw and weighs the draws
# equally.  Both fold into one more feature with a known value: x = 0 and
# sigma = 1 in every draw, and mean m(c, s) = sqrt(-2 (L(c, s) - M)), where
# L(c, s) = log(w_s pi(c, s)) and M is the largest L.  Its log density,
# -(log(sqrt(2 pi)) + m^2 / 2) = L(c, s) - M - log(sqrt(2 pi)), adds L to
# the draw's score up to a constant shared by every draw and class, which
# cancels in the normalisation.  A weight or prior of 0 gives m = Inf, whose
# density the native routine takes as 0.  The sqrt and the square each round
# once, so the folded term is L - M to a few ulps of |L - M|.

predict.gau_draws <- function(object, newdata,
                              type = c("prob", "class", "density", "draws",
                                       "interval"),
                              prior = NULL, cl = NULL,
                              missing_values = c("integrate", "na"),
                              ndraws = NULL, level = 0.9, far = 1e-6, ...) {
  call <- generic_call(predict)
  if (missing(newdata)) {
    abort_input(paste0(
      "`newdata` is needed: a data frame or numeric matrix of the cases to ",
      "classify"
    ), call)
  }
  passed_on <- setdiff(names(formals(pred_gau)),
                       c("x", "mu", "sigma", "log_prior", "cl"))
  check_dots_names(list(...), passed_on,
                   "predict() for gau_draws objects nor of pred_gau()", call,
                   takes = union(setdiff(names(formals(predict.gau_draws)),
                                         c("object", "...")), passed_on))
  type <- check_choice(type, c("prob", "class", "density", "draws",
                               "interval"), "type", call)
  # Here, so that a bad `cl` is reported against predict().
  checked_cl <- check_cl(cl, call)
  missing_values <- check_choice(missing_values, c("integrate", "na"),
                                 "missing_values", call)
  check_far(far, call)
  d <- dim(object$mu)
  n_features <- d[1L]
  n_classes <- d[2L]
  n_draws <- d[3L]
  weights <- object$weights
  pr <- if (is.null(prior)) {
    list(log_prior = object$log_prior, draws = object$prior_draws)
  } else {
    class_prior(prior, object$classes, n_draws, weights, call)
  }
  folded <- !is.null(pr$draws) || !is.null(weights)
  per_draw <- type %in% c("draws", "interval")

  if (per_draw) {
    draws <- seq_len(n_draws)
    if (!is.null(ndraws)) {
      ndraws <- check_count(ndraws, "ndraws", n_draws, call)
      if (!is.na(ndraws)) draws <- spread_draws(n_draws, ndraws)
    }
    if (type == "interval") {
      check_mass(level, "level", call)
      if (!is.null(weights) && all(weights[draws] == 0)) {
        abort_input(sprintf(paste0(
          "the %s kept by `ndraws` all have weight 0, so they give no ",
          "interval; keep more draws"), n_of(length(draws), "draw")), call)
      }
    }
    # From the dimensions, before anything of that size is made.  Intervals
    # are reduced a chunk of cases at a time, so only "draws" holds every
    # draw's probabilities at once.
    size <- as.double(NROW(newdata)) * n_classes *
      if (type == "draws") length(draws) else 2
    if (size > max_c_length) {
      abort_input(sprintf(paste0(
        "the %s would have %s elements (%s x %s x %s), more than R's %s; ",
        "pass %sfewer cases"),
        if (type == "draws") "per-draw probabilities" else "intervals",
        fmt_count(size),
        fmt_count(if (type == "draws") length(draws) else NROW(newdata)),
        fmt_count(if (type == "draws") NROW(newdata) else n_classes),
        fmt_count(if (type == "draws") n_classes else 2),
        fmt_count(max_c_length),
        if (type == "draws") "a smaller `ndraws` or " else ""
      ), call)
    }
  }
  x <- newdata_matrix(newdata, object$features, call,
                      n_features = n_features,
                      spare = as.integer(folded && !per_draw))
  log_weight <- draw_log_weights(pr, weights, n_classes, n_draws)

  if (type == "density") {
    log_density <- log_predictive_density(x, object$mu, object$sigma,
                                          log_weight)
    p_far <- exp(far_log_tail(x, object$mu, object$sigma, log_weight))
    if (missing_values == "na") {
      incomplete <- rowSums(is.na(x)) > 0L
      log_density[incomplete] <- NA_real_
      p_far[incomplete] <- NA_real_
    }
    return(data.frame(log_density = log_density, p_far = p_far,
                      far = p_far < far, row.names = rownames(x)))
  }
  if (far > 0 && nrow(x) > 0L) {
    p_far <- exp(far_log_tail(x, object$mu, object$sigma, log_weight))
    if (missing_values == "na") p_far[rowSums(is.na(x)) > 0L] <- NA_real_
    warn_far(!is.na(p_far) & p_far < far, rownames(x), call)
  }

  if (!per_draw) {
    if (!folded) {
      log_prior <- native_log_prior(pr$log_prior)
      prob <- by_missing_pattern(x, object, missing_values, function(rows, j) {
        pred_gau(x[rows, j, drop = FALSE], object$mu[j, , , drop = FALSE],
                 object$sigma[j, , drop = FALSE], log_prior, cl = cl, ...)
      })
    } else {
      fold <- fold_weights(object$mu, object$sigma, x, log_weight)
      last <- n_features + 1L
      prob <- by_missing_pattern(x, object, missing_values, function(rows, j) {
        j <- c(j, last)
        pred_gau(fold$x[rows, j, drop = FALSE], fold$mu[j, , , drop = FALSE],
                 fold$sigma[j, , drop = FALSE], NULL, cl = cl, ...)
      })
    }
    if (far > 0) warn_unresolved(unresolved_cases(x, object$mu, object$sigma,
                                                  prob), call)
    if (type == "prob") return(prob)
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }

  # Per-draw probabilities: each draw's pred_gau() probabilities under that
  # draw's own prior, in one pass over the draws here, or spread over the
  # workers of `cl` in one pool for the call.
  show <- check_progress(list(...)$progress, call)
  cl <- checked_cl
  model <- list(run = "draws", mu = object$mu, sigma = object$sigma,
                log_prior = native_log_prior(pr$log_prior),
                prior_draws = pr$draws, missing_values = missing_values,
                n_classes = n_classes)
  names <- list(rownames(x), object$classes)
  if (type == "draws") {
    out <- per_draw_type(model, x, draws, cl, names, show, call)
    if (!is.null(weights)) attr(out, "weights") <- weights[draws]
    return(out)
  }
  model$draws <- draws
  model$level <- level
  model$weights <- if (!is.null(weights)) weights[draws]
  interval_type(model, x, cl, names, show, call)
}

# type = "draws": the S x N x C array.  With workers, the draws are cut into
# groups (all cases each), one task a group: a draw's probabilities cost a
# fixed overhead beside their work (the call, the copies of the draw's
# model), and a group of draws pays it once per draw, where cutting the
# cases would pay it once per draw and chunk.  The cases go with the model.
per_draw_type <- function(model, x, draws, cl, names, show, call) {
  out_names <- c(list(NULL), names)
  if (is.null(cl) || nrow(x) == 0L || length(draws) == 0L) {
    return(per_draw_probs(model, x, draws, out_names, call))
  }
  # Filled as a draws x (cases, classes) matrix, whose rows a group's part
  # fills faster than the array's.
  out <- matrix(NA_real_, length(draws), nrow(x) * model$n_classes)
  groups <- plan_draw_groups(nrow(x), dim(model$mu), length(draws),
                             pool_size(cl))
  model$x <- unname(x)
  tick <- progress_ticker(show, length(groups))
  run_pool(cl, model, function(k) list(draws = draws[groups[[k]]]),
           length(groups), function(k, part) out[groups[[k]], ] <<- part,
           tick, call)
  dim(out) <- c(length(draws), nrow(x), model$n_classes)
  dimnames(out) <- out_names
  out
}

# type = "interval": the N x C x 2 array, a chunk of cases at a time, each
# chunk's per-draw probabilities (about 2^24 values, 128 MB) reduced to
# their ends and dropped, so the extra memory is the result and one chunk
# (one chunk per worker, in the workers' processes, with `cl`).  Workers
# take chunks of cases with every draw, so that each reduces its own.
interval_type <- function(model, x, cl, names, show, call) {
  level <- model$level
  ends <- c((1 - level) / 2, (1 + level) / 2)
  out <- array(NA_real_, c(nrow(x), model$n_classes, 2L),
               dimnames = c(names, list(paste0(format(100 * ends, trim = TRUE),
                                                 "%"))))
  n <- nrow(x)
  if (n == 0L) return(out)
  per_chunk <- interval_chunk_cases(length(model$draws), model$n_classes)
  if (!is.null(cl)) {
    per_chunk <- min(per_chunk, plan_interval_cases(n, dim(model$mu),
                                                    length(model$draws),
                                                    pool_size(cl)))
  }
  starts <- seq(1L, n, by = per_chunk)
  chunks <- lapply(starts, function(first) first:min(n, first + per_chunk - 1L))
  put <- function(k, q) {
    rows <- chunks[[k]]
    out[rows, , 1L] <<- q[1L, ]
    out[rows, , 2L] <<- q[2L, ]
  }
  run_pool(cl, model, function(k) list(x = chunk_cases(x, chunks[[k]])),
           length(chunks), put, progress_ticker(show, length(chunks)), call)
  out
}

# What a draw's native call costs besides its cases, in work units (see
# R/chunks.R): the R side of a per-draw call and .C's copies, some 10 to
# 20 microseconds.
draw_call_units <- 4e4

# Groups of positions in 1..n_draws, contiguous, one task each, for n cases
# of a model whose mu has dimensions d on n_workers workers: as many groups
# per worker as chunks_per_worker, fewer where a group would fall below
# worker_chunk_units of work, at least one per worker while there are draws.
plan_draw_groups <- function(n, d, n_draws, n_workers) {
  per_draw <- n * case_units(c(d[1L], d[2L], 1)) + draw_call_units
  each <- min(max(floor(per_draw * n_draws / n_workers / worker_chunk_units),
                  1), chunks_per_worker)
  k <- min(n_draws, n_workers * each)
  ends <- floor(seq(0, n_draws, length.out = k + 1L))
  lapply(seq_len(k), function(i) seq(ends[i] + 1, ends[i + 1L]))
}

# Cases per interval task on n_workers workers: chunks_per_worker chunks per
# worker, fewer where a chunk's work would fall below worker_chunk_units or
# below eight times what its draws' calls cost, at least one chunk per
# worker while there are cases.
plan_interval_cases <- function(n, d, n_draws, n_workers) {
  per_case <- case_units(c(d[1L], d[2L], n_draws))
  least <- max(worker_chunk_units, call_share * n_draws * draw_call_units)
  each <- min(max(floor(n * per_case / n_workers / least), 1),
              chunks_per_worker)
  max(1L, ceiling(n / (n_workers * each)))
}

# The cases of one chunk of intervals: about 2^24 per-draw probabilities
# (128 MB); fewer would cost more in per-call overhead than they save.
interval_chunk_cases <- function(n_draws, n_classes) {
  max(1L, floor(2^24 / (n_draws * n_classes)))
}

# L(c, s) = log(w_s pi(c, s)), a C x S matrix, normalised so that the
# w_s pi(c, s) sum to 1 over classes and draws.
draw_log_weights <- function(pr, weights, n_classes, n_draws) {
  log_w <- if (is.null(weights)) rep(-log(n_draws), n_draws) else {
    w <- weights / max(weights)
    log(w / sum(w))
  }
  log_pi <- if (is.null(pr$draws)) {
    matrix(pr$log_prior, n_classes, n_draws)
  } else log(pr$draws)
  log_pi + rep(log_w, each = n_classes)
}

# The model and cases with the folded feature (see the top of this file)
# added as feature P + 1: x = 0, sigma = 1, means sqrt(-2 (L - M)).
fold_weights <- function(mu, sigma, x, log_weight) {
  d <- dim(mu)
  shift <- log_weight - max(log_weight)
  means <- sqrt(-2 * shift)
  names <- if (is.null(dimnames(mu)[[1L]])) NULL else
    c(dimnames(mu)[[1L]], "(prior and weight)")
  list(
    mu = array(rbind(matrix(mu, d[1L]), as.vector(means)),
               c(d[1L] + 1L, d[2L], d[3L]),
               dimnames = list(names, dimnames(mu)[[2L]], NULL)),
    sigma = rbind(unname(sigma), 1, deparse.level = 0),
    x = `colnames<-`(cbind(unname(x), 0, deparse.level = 0), names)
  )
}

# The N x C result of `fun(rows, features)` over the groups of cases that
# miss the same features, each called with the features the group has.
# Without missing values that is one call on every case and feature, whose
# result is returned as it is.  With missing_values = "na", cases that miss
# any feature get NA rows.
by_missing_pattern <- function(x, object, missing_values, fun) {
  if (!anyNA(x)) return(fun(seq_len(nrow(x)), seq_len(ncol(x))))
  out <- matrix(NA_real_, nrow(x), length(object$classes),
                dimnames = list(rownames(x), object$classes))
  for (g in missing_groups(x, missing_values)) {
    out[g$rows, ] <- fun(g$rows, g$features)
  }
  out
}

# Each case's log predictive density: the log of the weighted mean over the
# draws of the mixture density sum_c pi(c, s) prod_j N(x_j; mu, sigma), in
# the units of the features, with missing features integrated out (their
# terms left out).  On the log scale throughout, in chunks of cases that keep
# the cases x classes x draws terms near 2^22.
#
# The squared standardised distances come from matrix products: with x and
# mu centred per feature (on the mean of mu over classes and draws),
#   sum_j o_j (x_j - mu_j)^2 / s_j^2
#     = sum_j x_j^2 / s_j^2 - 2 sum_j x_j mu_j / s_j^2 + sum_j o_j mu_j^2 / s_j^2,
# o_j = 1 for an observed feature, 0 (and x_j = 0) for a missing one.  The
# three sums cancel where a case is near a class mean, so a distance is
# exact to about 2^-52 times the centred squares: near 1e-14 in the log
# density for classes a few sds apart, relatively 2^-52 far from them.
log_predictive_density <- function(x, mu, sigma, log_weight) {
  n <- nrow(x)
  d <- dim(mu)
  n_terms <- d[2L] * d[3L]
  out <- numeric(n)
  if (n == 0L) return(out)
  centre <- rowMeans(matrix(mu, d[1L]))
  mu_c <- matrix(mu, d[1L]) - centre                  # P x (C S), class fastest
  draw_of <- rep(seq_len(d[3L]), each = d[2L])        # the draw of each column
  inv_var <- 1 / sigma^2                              # P x S
  cross_w <- mu_c * inv_var[, draw_of, drop = FALSE]  # mu / s^2
  mean_sq <- mu_c * cross_w                           # mu^2 / s^2
  log_sd <- log(sigma)
  half_log_2pi <- log(2 * pi) / 2
  per_chunk <- max(1L, floor(2^22 / n_terms))
  for (first in seq(1L, n, by = per_chunk)) {
    rows <- first:min(n, first + per_chunk - 1L)
    xc <- t(t(x[rows, , drop = FALSE]) - centre)
    observed <- !is.na(xc)
    xc[!observed] <- 0
    o <- observed + 0
    dist <- (xc^2 %*% inv_var)[, draw_of, drop = FALSE] -
      2 * (xc %*% cross_w) + o %*% mean_sq
    norm <- (o %*% log_sd)[, draw_of, drop = FALSE] +
      rowSums(o) * half_log_2pi
    terms <- rep(as.vector(log_weight), each = length(rows)) - 0.5 * dist - norm
    top <- terms[cbind(seq_along(rows), max.col(terms, ties.method = "first"))]
    out[rows] <- top + log(rowSums(exp(terms - top)))
  }
  out
}

# Each case's log tail probability under the class it fits best, computed
# from a Gaussian per class and feature with the moments of the class's
# predictive: mean m(j, c), the weighted posterior mean of mu(j, c, s), and
# variance the weighted mean of sigma(j, s)^2 plus the weighted variance of
# mu(j, c, s), the draws weighted by w_s pi(c, s).  The case's sum of
# squared standardised residuals over its observed features is then roughly
# chi-square with as many degrees of freedom; its upper tail, largest over
# the classes with positive prior, is the tail probability.  The moments
# cost one pass over the draws and the tail one pass over cases and classes:
# a small fraction of the prediction, which visits every case, class and
# draw.  A case with no observed feature gets 0 (probability 1).
far_log_tail <- function(x, mu, sigma, log_weight) {
  d <- dim(mu)
  observed <- !is.na(x)
  n_observed <- rowSums(observed)
  w <- exp(log_weight - max(log_weight))
  xt <- t(x)
  out <- rep(-Inf, nrow(x))
  for (c in seq_len(d[2L])) {
    total <- sum(w[c, ])
    if (total == 0) next
    wc <- w[c, ] / total
    mc <- matrix(mu[, c, ], d[1L], d[3L])
    centre <- as.vector(mc %*% wc)
    spread <- as.vector((sigma^2 + (mc - centre)^2) %*% wc)
    r2 <- colSums((xt - centre)^2 / spread, na.rm = TRUE)
    tail <- stats::pchisq(r2, df = pmax(n_observed, 1L), lower.tail = FALSE,
                          log.p = TRUE)
    out <- pmax(out, tail)
  }
  out[n_observed == 0L] <- 0
  out
}

# far: the tail probability below which a case is far, in [0, 1); 0 never
# warns.
check_far <- function(far, call) {
  check_fraction(far, "far", call, zero = TRUE)
}

# The warning about far cases, the same for every kind of object: a case far
# from every class has class probabilities driven by the tails of the
# model, and where the classes share the huge part of their scores, the
# probabilities between them are no more accurate than the scores' own
# rounding.  `is_far` flags the cases, by position in `newdata`, each with
# its row name in `case_names` (or NULL) where that is not the position.
warn_far <- function(is_far, case_names, call) {
  n <- sum(is_far)
  if (n == 0L) return(invisible())
  at <- which(is_far)
  rows <- as.character(at)
  if (!is.null(case_names)) {
    named <- !is.na(case_names[at]) & case_names[at] != rows
    rows[named] <- sprintf("%s \"%s\"", rows[named], case_names[at][named])
  }
  one <- n == 1L
  warn_tarvik(sprintf(
    paste0("%s of `newdata` %s far from every class (row%s %s%s); %s class ",
           "probabilities say little, and their ratios are accurate only to ",
           "about |score| x 2^-52: see `type = \"density\"`"),
    n_of(n, "case"), if (one) "lies" else "lie", if (one) "" else "s",
    paste(utils::head(rows, 5L), collapse = ", "), if (n > 5L) ", ..." else "",
    if (one) "its" else "their"
  ), "tarvik_warning_far", call)
}

# The cases of `newdata` (a data frame or a numeric matrix) as a double
# matrix whose columns are `features` in order.  Named columns are matched by
# name (order free, extra columns ignored, a missing or twice-named one
# named); unnamed ones are taken in feature order and checked by count.  A
# model without feature names (`n_features` then gives the count) takes only
# unnamed columns: matching names it does not have by position would
# silently reorder them.  Missing values stay NA; infinite values are
# refused.  The size is checked from the dimensions before anything is
# copied; `spare` columns more are counted in (the caller adds them).
newdata_matrix <- function(newdata, features, call, arg = "newdata",
                           n_features = length(features), spare = 0L) {
  if (is.data.frame(newdata)) {
    cols <- names(newdata)
  } else if (is_numbers(newdata) && length(dim(newdata)) == 2L) {
    cols <- colnames(newdata)
  } else {
    abort_input(sprintf(
      "`%s` must be a data frame or a numeric matrix of cases, not %s",
      arg, describe_value(newdata)
    ), call)
  }
  if (!is.null(cols) && is.null(features)) {
    abort_input(sprintf(paste0(
      "`%s` has column names, but the model has no feature names to match ",
      "them to; build the object with `features =`, or pass an unnamed ",
      "matrix whose columns are in feature order (`unname(as.matrix(%s))`)"),
      arg, arg), call)
  }
  if (!is.null(cols)) {
    missing <- setdiff(features, cols)
    if (length(missing) > 0L) {
      abort_input(sprintf(
        "`%s` has no column `%s`, a feature of the model",
        arg, missing[1L]
      ), call)
    }
    twice <- features[features %in% cols[duplicated(cols)]]
    if (length(twice) > 0L) {
      abort_input(sprintf(
        "`%s` has more than one column named `%s`; keep one",
        arg, twice[1L]
      ), call)
    }
    pick <- match(features, cols)
  } else {
    if (ncol(newdata) != n_features) {
      abort_input(sprintf(
        "`%s` must have %s, one per feature, not %s",
        arg, n_of(n_features, "column"), fmt_count(ncol(newdata))
      ), call)
    }
    pick <- seq_len(n_features)
  }
  size <- as.double(nrow(newdata)) * (length(pick) + spare)
  if (size > max_c_length) {
    abort_input(sprintf(paste0(
      "`%s` holds %s values in the columns the model reads (%s x %s), more ",
      "than the %s a native call can take; pass fewer cases at a time"),
      arg, fmt_count(size), n_of(nrow(newdata), "case"),
      n_of(length(pick) + spare, "column"), fmt_count(max_c_length)
    ), call)
  }
  if (is.data.frame(newdata)) {
    for (j in pick) {
      # A column of NA alone is logical in R; it holds missing values.
      all_na <- is.logical(newdata[[j]]) && all(is.na(newdata[[j]]))
      if (!(is_numbers(newdata[[j]]) || all_na) ||
          !is.null(dim(newdata[[j]]))) {
        abort_input(sprintf(
          "column `%s` of `%s` must be numeric, not %s",
          cols[j], arg, describe_value(newdata[[j]])
        ), call)
      }
    }
    rn <- if (.row_names_info(newdata) > 0L) row.names(newdata) else NULL
    m <- matrix(as.double(unlist(newdata[pick], use.names = FALSE)),
                nrow = nrow(newdata), ncol = length(pick),
                dimnames = list(rn, features))
  } else {
    m <- newdata[, pick, drop = FALSE]
    storage.mode(m) <- "double"
    colnames(m) <- features
  }
  # An infinite value has density 0 under every class and draw, which leaves
  # no class to prefer: refused rather than turned into NaN.
  inf <- which(is.infinite(m))
  if (length(inf) > 0L) {
    at <- arrayInd(inf[1L], dim(m))
    abort_input(sprintf(
      "`%s` must hold finite values or NA; row %s, %s, is %s",
      arg, fmt_count(at[1L]),
      if (is.null(features)) sprintf("column %d", at[2L]) else
        sprintf("column `%s`", features[at[2L]]),
      format(m[inf[1L]])
    ), call)
  }
  m
}
