# The draws route of a decorrelated fit's predict(), the part a worker
# runs: the cases as the draws see them, the per-draw class densities a
# block of draws at a time, and the tasks niw_draws_predict()
# (R/conjugate.R) hands out, here or over the workers of `cl`.

# The cases x (rows, the original features) as the draws route evaluates
# them: the complete ones in the rotated units (z = (x / unit - center) U),
# the others grouped by the features they observe, in the standardised
# original units (x / unit - center), where a draw's normal is
# N(B' mu_cs, B' Sigma_s B) with B = U^-1 (the rotation is linear), and the
# observed features' marginal is that normal's rows and columns.
niw_cases <- function(map, x) {
  n <- nrow(x)
  full <- which(rowSums(is.na(x)) == 0L)
  for (j in seq_len(ncol(x))) {
    x[, j] <- x[, j] / map$unit[j] - map$unit_center[j]
  }
  cases <- list(n = n, full = full,
                z = unname(x[full, , drop = FALSE] %*% map$unit_rotation),
                groups = list())
  if (length(full) < n) {
    gaps <- Filter(function(g) length(g$features) < ncol(x),
                   missing_groups(x, "integrate"))
    cases$B <- solve(map$unit_rotation)
    cases$groups <- lapply(gaps, function(g) {
      O <- g$features
      list(rows = g$rows, O = O, x = unname(x[g$rows, O, drop = FALSE]),
           log_unit = sum(log(map$unit[O])))
    })
  }
  cases
}

# The per-draw log class densities log N(x; mu_cs, Sigma_s) of the cases
# (niw_cases()) for the draws `draws` of `nd` (niw_draws()), an
# N x C x length(draws) array.  A complete case's density is in the rotated
# units, one with missing values in the original units of the features it
# observes; the two differ by a factor of the case alone, which the class
# probabilities do not see.  A case that observes nothing gets density 1
# under every class: its class prior.
niw_block_density <- function(nd, cases, draws) {
  n <- cases$n
  p <- dim(nd$mu)[1L]
  n_classes <- dim(nd$mu)[2L]
  l <- array(0, c(n, n_classes, length(draws)))
  full <- cases$full
  nf <- length(full)
  z <- cases$z
  groups <- cases$groups
  const <- -p / 2 * log(2 * pi)
  for (i in seq_along(draws)) {
    s <- draws[i]
    mu <- matrix(nd$mu[, , s], p, n_classes)
    if (length(groups) > 0L) mx <- crossprod(mu, cases$B)          # C x P
    for (c in seq_len(n_classes)) {
      new <- c == 1L || nd$idx[c, s] != nd$idx[c - 1L, s]
      if (new) R <- matrix(nd$R[, , nd$idx[c, s]], p, p)
      if (length(full) > 0L) {
        # (z - mu)' Lambda (z - mu) = |R (z - mu)|^2, rows at once; one
        # product of the cases for a covariance the classes share.
        if (new) {
          zr <- z %*% t(R)
          mr <- t(mu) %*% t(R)                                    # C x P
          ld <- const + sum(log(diag(R)))
        }
        q <- ld - rowSums((zr - rep(mr[c, ], each = nf))^2) / 2
        if (nf == n) l[, c, i] <- q else l[full, c, i] <- q
      }
      if (length(groups) > 0L) {
        # Sigma = R^-1 R^-T, so B' Sigma B = G' G with G = R^-T B, and the
        # observed features' covariance is G's columns O crossed: one
        # Cholesky factor per pattern (and covariance) of the draw.
        if (new) {
          G <- backsolve(R, cases$B, transpose = TRUE)
          chols <- lapply(groups, function(g) {
            if (length(g$O) > 0L) chol(crossprod(G[, g$O, drop = FALSE]))
          })
        }
        for (k in seq_along(groups)) {
          g <- groups[[k]]
          q <- length(g$O)
          if (q == 0L) next
          U <- chols[[k]]
          d <- g$x - rep(mx[c, g$O], each = length(g$rows))
          w <- backsolve(U, t(d), transpose = TRUE)
          l[g$rows, c, i] <- -q / 2 * log(2 * pi) - sum(log(diag(U))) -
            g$log_unit - colSums(w^2) / 2
        }
      }
    }
  }
  l
}

# The draws of a call in groups, one task each: contiguous, at most 48 of
# them (the same with and without `cl`, so that the sums over draws are
# made in the same order and the results do not depend on the workers),
# each worked through in blocks of at most about 2^22 log densities (32
# MB) for N cases of C classes.
niw_draw_groups <- function(n_draws, n, n_classes) {
  k <- min(n_draws, 48L)
  ends <- floor(seq(0, n_draws, length.out = k + 1L))
  per_block <- max(1L, floor(2^22 / max(n * n_classes, 1)))
  lapply(seq_len(k), function(i) {
    g <- seq.int(ends[i] + 1, length.out = ends[i + 1L] - ends[i])
    split(g, ceiling(seq_along(g) / per_block))
  })
}

# The smallest or largest (`f` pmin or pmax) of each row, a column at a
# time.
row_extreme <- function(m, f) {
  out <- m[, 1L]
  for (c in seq_len(ncol(m))[-1L]) out <- f(out, m[, c])
  out
}

# log(exp(a) + exp(b)), elementwise, -Inf where both are.
log_add <- function(a, b) {
  top <- pmax(a, b)
  top[top == -Inf] <- 0
  top + log(exp(a - top) + exp(b - top))
}

# What one task of the draws route computes, here or on a worker (`model`
# as niw_draws_predict() builds it): "lse", the log-sum-exp over a group's
# draws of the class densities, per part of a stacked spread (N x C x
# parts, -Inf for a part without a draw in the group); "probs", the
# group's per-draw class probabilities (draws x N x C); "interval", the
# central intervals of the per-draw probabilities of a chunk of cases.
niw_task <- function(model, task, call = NULL) {
  if (model$kind == "interval") {
    cases <- niw_cases(model$map, model$x[task$rows, , drop = FALSE])
    p <- niw_group_probs(model, cases, seq_along(model$draws))
    return(central_interval(matrix(p, nrow = length(model$draws)),
                            model$level))
  }
  blocks <- model$groups[[task$k]]
  if (model$kind == "probs") {
    return(niw_group_probs(model, model$cases, unlist(blocks)))
  }
  cases <- model$cases
  acc <- array(-Inf, c(cases$n, length(model$log_prior), model$n_parts))
  seen <- logical(model$n_parts)
  for (b in blocks) {
    l <- niw_block_density(model$nd, cases, model$draws[b])
    part <- model$nd$part[model$draws[b]]
    for (k in unique(part)) {
      mine <- which(part == k)
      top <- l[, , mine[1L]]
      for (i in mine[-1L]) top <- pmax(top, l[, , i])
      top[top == -Inf] <- 0
      sums <- top + log(rowSums(exp(l[, , mine, drop = FALSE] -
                                      as.vector(top)), dims = 2L))
      # (log_add() with -Inf is the other term exactly)
      acc[, , k] <- if (seen[k]) log_add(acc[, , k], sums) else sums
      seen[k] <- TRUE
    }
  }
  acc
}

# The per-draw class probabilities (positions `at` of model$draws) of the
# cases, as a length(at) x N x C array, a block of draws at a time.
niw_group_probs <- function(model, cases, at) {
  n <- cases$n
  n_classes <- length(model$log_prior)
  out <- array(NA_real_, c(length(at), n, n_classes))
  per_block <- max(1L, floor(2^22 / max(n * n_classes, 1)))
  for (b in split(seq_along(at), ceiling(seq_along(at) / per_block))) {
    l <- niw_block_density(model$nd, cases, model$draws[at[b]])
    for (i in seq_along(b)) {
      joint <- l[, , i, drop = FALSE] + rep(model$log_prior, each = n)
      dim(joint) <- c(n, n_classes)
      top <- row_extreme(joint, pmax)
      p <- exp(joint - top)
      out[b[i], , ] <- p / rowSums(p)
    }
  }
  out
}
