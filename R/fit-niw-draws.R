# The draws of a decorrelated fit's normal-inverse-Wishart posterior, and
# the draws route of its predict(), which hands the per-draw work
# (R/fit-niw-density.R) to this process or the workers of `cl`.

# Draws of a decorrelated fit's posterior (niw_posterior()), in the rotated
# units: per draw s
#
#   Lambda_s = Sigma_s^-1 ~ Wishart(nu + n, Psi^-1)   (Sigma_s ~ IW(nu + n, Psi))
#   mu_cs | Sigma_s       ~ N(m_c, Sigma_s / k_c)
#
# and with class-specific spreads one Sigma_cs per class and draw, from
# IW(w_c + P + 1 + n_c, Psi_c).  A stacked spread gives each part about
# S w_k of the fit's S draws (largest remainders), in the order of the
# parts.  They are made when a verb needs them, each from its own stream
# derived from the seed the fit drew when it was made (niw_block_draws(),
# R/fit-niw-density.R), so that a fit gives the same draws every time and the
# caller's random numbers are left as they were.
#
# niw_prepare() holds what they are drawn from, for the S draws of the
# fit: per covariance (one shared, or one per class, per part) the lower
# Cholesky factor L of Psi^-1, L' m and the Wishart's degrees of freedom;
# the covariance of each class per part; the part of each draw.
niw_prepare <- function(niw, n_draws) {
  p <- nrow(niw$m)
  n_classes <- ncol(niw$m)
  parts <- niw_parts(niw)
  w <- vapply(parts, `[[`, numeric(1), "weight")
  share <- n_draws * w
  n_k <- floor(share)
  extra <- n_draws - sum(n_k)
  if (extra > 0L) {
    top <- order(share - n_k, decreasing = TRUE)[seq_len(extra)]
    n_k[top] <- n_k[top] + 1
  }
  facs <- list()
  part_facs <- list()
  for (k in seq_along(parts)) {
    one <- parts[[k]]$niw
    shared <- is.null(one$psi_class)
    ids <- integer(n_classes)
    for (c in seq_len(if (shared) 1L else n_classes)) {
      cl <- niw_class(one, c)
      L <- t(chol(chol2inv(chol(cl$psi))))
      facs[[length(facs) + 1L]] <- list(
        L = L, mt = crossprod(L, one$m), log_det = sum(log(diag(L))),
        df = cl$df + p - 1)
      if (shared) ids[] <- length(facs) else ids[c] <- length(facs)
    }
    part_facs[[k]] <- ids
  }
  list(p = p, n_classes = n_classes, n_draws = as.integer(n_draws),
       seed = niw$seed, facs = facs, part_facs = part_facs,
       m = unname(niw$m), k = niw$k, part = rep(seq_along(parts), n_k),
       weights = w, noise = niw$noise %||% 0)
}

# All `draws` draws of a fit's NIW posterior at once (for the checks of
# the draws; the verbs make them a few at a time): niw_block_draws()'s
# fields for every draw, and the upper Cholesky factors R (P x P x M,
# M = S for a shared covariance, up to S C
# with class spreads) with idx (C x S: the factor of class c in draw s) and
# the means mu (P x C x S).  Memory: about 2 M P^2 doubles.
niw_draws <- function(niw, draws, call = NULL) {
  prep <- niw_prepare(niw, draws)
  p <- prep$p
  n_fac <- vapply(prep$part_facs, function(f) length(unique(f)), integer(1))
  m <- sum(n_fac[prep$part])
  check_memory(2 * 8 * as.double(m) * p^2, "the draws' covariances", call)
  streams <- split(seq_len(draws), (seq_len(draws) - 1L) %/% niw_stream_draws)
  pieces <- lapply(streams, function(ids) niw_block_draws(prep, ids))
  offset <- cumsum(c(0L, vapply(pieces, function(x) length(x$fac), 1L)))
  nd <- list(
    A = array(unlist(lapply(pieces, `[[`, "A")), c(p, p, m)),
    fac = unlist(lapply(pieces, `[[`, "fac")),
    idx = do.call(cbind, lapply(seq_along(pieces), function(i) {
      pieces[[i]]$idx + offset[i]
    })),
    e = array(unlist(lapply(pieces, `[[`, "e")), c(p, prep$n_classes, draws)),
    part = prep$part, ids = seq_len(draws), facs = prep$facs, m = prep$m)
  nd$R <- array(0, c(p, p, m))
  for (f in seq_len(m)) {
    nd$R[, , f] <- t(prep$facs[[nd$fac[f]]]$L %*% nd$A[, , f])
  }
  nd$mu <- array(0, c(p, prep$n_classes, draws))
  for (s in seq_len(draws)) {
    for (c in seq_len(prep$n_classes)) {
      nd$mu[, c, s] <- prep$m[, c] +
        backsolve(nd$R[, , nd$idx[c, s]], nd$e[, c, s])
    }
  }
  nd
}

# predict() of a decorrelated fit by its NIW draws, for the cases x (rows,
# the original features; missing values left out as niw_cases() says):
# "prob" and "class" from the class densities averaged over the draws,
# f_c(x) = mean_s N(x; mu_cs, Sigma_s) (log-sum-exp over the draws), which
# converges to the multivariate t of the exact predictive; "draws" the
# S x N x C per-draw probabilities, "interval" their central intervals.
# The draws are made here, from the fit's seed, and the work goes out in
# tasks of draws ("prob", "class", "draws") or of cases ("interval") over
# the workers of `cl`, one pool for the call; the tasks and the order in
# which their results are combined are the same without `cl`.
niw_draws_predict <- function(object, x, log_prior, type, ndraws, level, cl,
                              show, call, prep = NULL) {
  n_draws <- dim(object$mu)[3L]
  draws <- seq_len(n_draws)
  if (type %in% c("draws", "interval") && !is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", n_draws, call)
    if (!is.na(ndraws)) draws <- spread_draws(n_draws, ndraws)
  }
  if (type == "interval") check_mass(level, "level", call)
  size <- as.double(nrow(x)) * length(object$classes) * length(draws)
  if (type == "draws" && size > max_c_length) {
    abort_input(sprintf(paste0(
      "the per-draw probabilities would have %s elements, more than R's %s; ",
      "pass a smaller `ndraws` or fewer cases"),
      fmt_count(size), fmt_count(max_c_length)), call)
  }
  if (type == "draws") {
    check_memory(8 * size, "the per-draw probabilities", call)
  }
  # The draws are made by the tasks, a few at a time, from what
  # niw_prepare() holds: draw s is the same whichever are kept.
  if (is.null(prep)) prep <- niw_prepare(object$niw, n_draws)
  model <- list(run = "niw", prep = prep, log_prior = unname(log_prior),
                draws = draws, n_parts = length(prep$weights))
  # The tasks, over the workers, or here where there are none or one task.
  run <- function(model, n_tasks, task, put) {
    run_pool(if (n_tasks > 1L) cl, model, task, n_tasks, put,
             progress_ticker(show, n_tasks), call)
  }
  names_ <- list(rownames(x), object$classes)
  if (type == "interval") {
    return(niw_predict_interval(object, x, model, level, run, names_))
  }
  model$cases <- niw_cases(object$map, x)
  model$groups <- niw_draw_groups(draws, nrow(x), length(object$classes))
  if (type == "draws") {
    return(niw_predict_per_draw(model, run, nrow(x), names_))
  }
  prob <- niw_predict_prob(model, run, nrow(x), length(object$classes))
  dimnames(prob) <- names_
  if (type == "prob") return(prob)
  factor(object$classes[max.col(prob, ties.method = "first")],
         levels = object$classes)
}

# type = "interval": a chunk of cases at a time, as for the classifier
# object, so that only one chunk's per-draw probabilities are held (per
# worker).  `run(model, n_tasks, task, put)` runs the tasks.
niw_predict_interval <- function(object, x, model, level, run, names_) {
  n <- nrow(x)
  n_classes <- length(object$classes)
  ends <- c((1 - level) / 2, (1 + level) / 2)
  out <- array(NA_real_, c(n, n_classes, 2L),
               dimnames = c(names_, list(paste0(format(100 * ends,
                                                       trim = TRUE), "%"))))
  if (n == 0L) return(out)
  model$kind <- "interval"
  model$map <- object$map
  model$x <- unname(x)
  model$level <- level
  per_chunk <- interval_chunk_cases(length(model$draws), n_classes)
  starts <- seq(1L, n, by = per_chunk)
  chunks <- lapply(starts, function(f) f:min(n, f + per_chunk - 1L))
  run(model, length(chunks), function(k) list(rows = chunks[[k]]),
      function(k, q) {
        out[chunks[[k]], , 1L] <<- q[1L, ]
        out[chunks[[k]], , 2L] <<- q[2L, ]
      })
  out
}

# type = "draws": the S x N x C per-draw probabilities, a group of draws
# per task.
niw_predict_per_draw <- function(model, run, n, names_) {
  model$kind <- "probs"
  out <- matrix(NA_real_, length(model$draws), n * length(names_[[2L]]))
  at <- cumsum(c(0L, lengths(lapply(model$groups, unlist))))
  run(model, length(model$groups), function(k) list(k = k), function(k, p) {
    out[(at[k] + 1L):at[k + 1L], ] <<- p
  })
  dim(out) <- c(length(model$draws), n, length(names_[[2L]]))
  dimnames(out) <- c(list(NULL), names_)
  out
}

# type = "prob" (and "class"): one log-sum over its draws per part of a
# stacked spread, the groups' sums added in the order of the groups
# whatever order they finish in; the parts' class probabilities then mixed
# by their weights (over the parts that got a draw).
niw_predict_prob <- function(model, run, n, n_classes) {
  n_groups <- length(model$groups)
  n_parts <- model$n_parts
  model$kind <- "lse"
  acc <- array(-Inf, c(n, n_classes, n_parts))
  pending <- vector("list", n_groups)
  next_group <- 1L
  run(model, n_groups, function(k) list(k = k), function(k, part) {
    pending[k] <<- list(part)
    while (next_group <= n_groups && !is.null(pending[[next_group]])) {
      acc <<- if (next_group == 1L) pending[[1L]] else
        log_add(acc, pending[[next_group]])
      pending[next_group] <<- list(NULL)
      next_group <<- next_group + 1L
    }
  })
  prep <- model$prep
  w <- prep$weights
  w[tabulate(prep$part[model$draws], n_parts) == 0L] <- 0
  w <- w / sum(w)
  prob <- matrix(0, n, n_classes)
  for (k in which(w > 0)) {
    joint <- matrix(acc[, , k], n, n_classes) +
      rep(model$log_prior, each = n)
    top <- row_extreme(joint, pmax)
    pk <- exp(joint - top)
    prob <- prob + w[k] * pk / rowSums(pk)
  }
  with_noise(prob, model$log_prior, prep$noise)
}
