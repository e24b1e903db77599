# The per-draw log class densities log N(x; mu_cs, Sigma_s) of the cases
# (niw_cases()) under the draws at positions `at` of `nd`
# (niw_block_draws(), or niw_draws() for all of them), an
# N x C x length(at) array.  A complete case's density is in the rotated
# units, one with missing values in the original units of the features it
# observes; the two differ by a factor of the case alone, which the class
# probabilities do not see.  A case that observes nothing gets density 1
# under every class: its class prior.
#
# Complete cases: the log density of draw s, class c is
#
#   ld_s - |t_cs|^2 / 2 + z' (R_s' t_cs) - z' Lambda_s z / 2,
#
# t_cs = R_s mu_cs = A_s' L' m_c + e_cs / sqrt(k_c), ld_s = -P/2 log(2 pi) +
# log det L + sum log diag A_s: a linear function of z's products, its
# entries and 1 (niw_features()), so that a batch of draws and classes is
# one matrix product of those features with the draws' coefficients.
# Where those products are many (large P) and the classes share the
# covariance, per covariance L of the draws U = Z L (the cases whitened by
# the posterior scale) and
#
#   (z - mu)' Lambda_s (z - mu) = |u A_s|^2 - 2 u (A_s t_cs) + |t_cs|^2,
#
# two products per batch, U [A_1 .. A_b] and U [A_1 T_1 .. A_b T_b] (T_s
# the P x C matrix of the t_cs), cost fewer operations.
niw_block_density <- function(nd, cases, at = seq_along(nd$part)) {
  n <- cases$n
  p <- dim(nd$e)[1L]
  n_classes <- dim(nd$e)[2L]
  l <- matrix(0, n, n_classes * length(at))
  full <- cases$full
  nf <- length(full)
  const <- -p / 2 * log(2 * pi)
  idx <- nd$idx[, at, drop = FALSE]
  if (nf > 0L) {
    # Which classes of which draw (position in `at`) each factor serves,
    # as columns of l (class fastest).
    use <- which(idx > 0L, arr.ind = TRUE)
    serves <- split(seq_len(nrow(use)), idx[use])
    fa <- as.integer(names(serves))
    feat <- cases$features
    if (!is.null(feat)) {
      tri <- which(lower.tri(diag(p), diag = TRUE))
      fw <- feat_weight(p)
    }
    for (f in unique(nd$fac[fa])) {
      cov <- nd$facs[[f]]
      mine <- fa[nd$fac[fa] == f]
      k <- length(serves[[as.character(mine[1L])]])   # classes per factor
      by_features <- !is.null(feat) &&
        ncol(feat) * k + 10 * k + 2 * p^3 / nf <=
          p^2 * (1 + 1 / niw_stream_draws) + p * k + 10 * (2 * p + 3 * k)
      u <- if (!by_features) cases$z %*% cov$L
      per <- max(1L, floor(2^22 / (nf * if (by_features) k else max(p, k))))
      for (piece in split(mine, ceiling(seq_along(mine) / per))) {
        nb <- length(piece)
        w <- vector("list", nb)
        cols <- vector("list", nb)
        base <- vector("list", nb)
        for (i in seq_len(nb)) {
          r <- serves[[as.character(piece[i])]]
          cs <- use[r, 1L]
          j <- use[r[1L], 2L]
          a <- matrix(nd$A[, , piece[i]], p, p)
          t_cs <- crossprod(a, cov$mt[, cs, drop = FALSE]) +
            nd$e[, cs, at[j]]
          cols[[i]] <- cs + n_classes * (j - 1L)
          base[[i]] <- const + cov$log_det + sum(log(diag(a))) -
            colSums(t_cs^2) / 2
          if (by_features) {
            la <- cov$L %*% a
            lambda <- tcrossprod(la)
            w[[i]] <- rbind(
              matrix(-lambda[tri] * fw, ncol = length(cs),
                     nrow = p * (p + 1) / 2),
              la %*% t_cs, base[[i]])
          } else {
            w[[i]] <- a %*% t_cs
          }
        }
        at_cols <- unlist(cols)
        if (by_features) {
          q <- feat %*% do.call(cbind, w)
        } else {
          y <- u %*% matrix(nd$A[, , piece], p, p * nb)
          y <- y * y
          dim(y) <- c(nf, p, nb)
          sq <- matrix(y[, 1L, ], nf, nb)
          for (j in seq_len(p)[-1L]) sq <- sq + y[, j, ]
          rm(y)
          q <- u %*% do.call(cbind, w) -
            sq[, rep(seq_len(nb), lengths(cols)), drop = FALSE] / 2 +
            rep(unlist(base), each = nf)
        }
        if (nf == n) l[, at_cols] <- q else l[full, at_cols] <- q
      }
    }
  }
  dim(l) <- c(n, n_classes, length(at))
  if (length(cases$groups) > 0L) l <- niw_group_density(nd, cases, at, l)
  l
}

# The features the complete cases' log densities are linear in: the
# products z_i z_j (i >= j, column-major over the lower triangle), the z_i
# and 1, as an N x (P (P + 1) / 2 + P + 1) matrix; NULL where that would
# hold more than 2^24 numbers.
niw_features <- function(cases, p) {
  nf <- length(cases$full)
  if (nf == 0L || as.double(nf) * (p * (p + 1) / 2 + p + 1) > 2^24) {
    return(NULL)
  }
  z <- cases$z
  pairs <- which(lower.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  cbind(z[, pairs[, 1L], drop = FALSE] * z[, pairs[, 2L], drop = FALSE], z, 1)
}

# The weights of -Lambda's lower triangle in z' Lambda z / 2: 1/2 on the
# diagonal, 1 off it (each off-diagonal entry counted twice).
feat_weight <- function(p) {
  pairs <- which(lower.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  ifelse(pairs[, 1L] == pairs[, 2L], 0.5, 1)
}

# The densities of the cases with missing values (niw_block_density()),
# per draw: a draw's normal in the standardised original units is
# N(B' mu_cs, B' Sigma_s B) with B = U^-1, and the observed features'
# marginal is that normal's rows and columns.  Sigma_s = R^-1 R^-T with
# R = (L A)', so B' Sigma_s B = G' G with G = R^-T B: one Cholesky factor
# per pattern (and covariance) of the draw.
niw_group_density <- function(nd, cases, at, l) {
  p <- dim(nd$e)[1L]
  n_classes <- dim(nd$e)[2L]
  groups <- cases$groups
  for (i in seq_along(at)) {
    s <- at[i]
    for (c in seq_len(n_classes)) {
      f <- nd$idx[c, s]
      new <- c == 1L || f != nd$idx[c - 1L, s]
      if (new) {
        R <- t(nd$facs[[nd$fac[f]]]$L %*% matrix(nd$A[, , f], p, p))
        G <- backsolve(R, cases$B, transpose = TRUE)
        chols <- lapply(groups, function(g) {
          if (length(g$O) > 0L) chol(crossprod(G[, g$O, drop = FALSE]))
        })
      }
      mx <- drop(crossprod(nd$m[, c] + backsolve(R, nd$e[, c, s]), cases$B))
      for (k in seq_along(groups)) {
        g <- groups[[k]]
        q <- length(g$O)
        if (q == 0L) next
        U <- chols[[k]]
        d <- g$x - rep(mx[g$O], each = length(g$rows))
        w <- backsolve(U, t(d), transpose = TRUE)
        l[g$rows, c, i] <- -q / 2 * log(2 * pi) - sum(log(diag(U))) -
          g$log_unit - colSums(w^2) / 2
      }
    }
  }
  l
}

# The one route by which the draws of a decorrelated fit reach a verb: the
# per-draw log class densities (N x C x length(ids)) of the cases under the
# fit's draws `ids`, made here from the fit's seed, a few at a time.
niw_density <- function(prep, cases, ids) {
  # (draws given, not drawn: a full-covariance object's, R/draws-cov.R,
  # whose class prior may vary by draw: log_pi, C x S, is each draw's log
  # prior less the one the callers add, so that the two sum to the draw's)
  if (!is.null(prep$nd)) {
    l <- niw_block_density(prep$nd, cases, ids)
    if (!is.null(prep$log_pi)) {
      l <- l + rep(prep$log_pi[, ids, drop = FALSE], each = cases$n)
    }
    return(l)
  }
  per <- niw_draws_at_once(prep)
  if (length(ids) <= per) {
    return(niw_block_density(niw_block_draws(prep, ids), cases))
  }
  l <- array(0, c(cases$n, prep$n_classes, length(ids)))
  pos <- seq_along(ids)
  for (mine in split(pos, (pos - 1L) %/% per)) {
    nd <- niw_block_draws(prep, ids[mine])
    l[, , mine] <- niw_block_density(nd, cases)
  }
  l
}

# The per-draw log class probabilities (same shape) from the per-draw log
# class densities l (N x C x B) and the log class prior, under the label
# noise `noise` (with_noise()).
niw_log_probs <- function(l, log_prior, noise = 0) {
  d <- dim(l)
  joint <- aperm(l, c(1L, 3L, 2L)) + rep(log_prior, each = d[1L] * d[3L])
  dim(joint) <- c(d[1L] * d[3L], d[2L])
  top <- row_extreme(joint, pmax)
  top[top == -Inf] <- 0
  joint <- joint - (top + log(rowSums(exp(joint - top))))
  dim(joint) <- d[c(1L, 3L, 2L)]
  out <- aperm(joint, c(1L, 3L, 2L))
  if (!is.null(noise) && noise > 0) {
    out[] <- with_noise(out, log_prior, noise, log = TRUE)
  }
  out
}

# The S x N matrix of log p(y_i | x_i, theta_s) of labelled cases under the
# draws of a decorrelated fit: the log of what predict(type = "draws")
# gives for the true class, from the same densities.
niw_log_lik <- function(prep, cases, y, log_prior) {
  n <- cases$n
  out <- matrix(NA_real_, prep$n_draws, n)
  for (b in niw_blocks(seq_len(prep$n_draws), n, prep$n_classes)) {
    lp <- niw_log_probs(niw_density(prep, cases, b), log_prior, prep$noise)
    own <- lp[cbind(rep(seq_len(n), length(b)), rep(y, length(b)),
                    rep(seq_along(b), each = n))]
    out[b, ] <- t(matrix(own, n, length(b)))
  }
  out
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

# Class probabilities p (N x C, or N x C x B, or their logs with `log =
# TRUE`) under the label noise eps (choose_noise(), R/fit-stack.R):
# (1 - eps) p + eps pi, pi the class prior given by its logs (normalised
# here).
with_noise <- function(p, log_prior, eps, log = FALSE) {
  if (is.null(eps) || eps == 0) return(p)
  lpi <- log_prior - max(log_prior)
  lpi <- lpi - log(sum(exp(lpi)))
  if (!log) {
    return((1 - eps) * p + eps * rep(exp(lpi), each = NROW(p)))
  }
  log_add(log1p(-eps) + p, log(eps) + rep(lpi, each = NROW(p)))
}

# The per-draw class probabilities (positions `at` of model$draws) of the
# cases, as a length(at) x N x C array, a block of draws at a time.
niw_group_probs <- function(model, cases, at) {
  n <- cases$n
  n_classes <- length(model$log_prior)
  out <- array(NA_real_, c(length(at), n, n_classes))
  for (b in niw_blocks(model$draws[at], n, n_classes)) {
    l <- niw_density(model$prep, cases, model$draws[at[b]])
    out[b, , ] <- aperm(exp(niw_log_probs(l, model$log_prior,
                                          model$prep$noise)), c(3L, 1L, 2L))
  }
  out
}
# The draws route of a decorrelated fit's predict(), the part a worker
# runs: the cases as the draws see them, the per-draw class densities a
# block of draws at a time, and the tasks niw_draws_predict()
# (R/fit-niw-draws.R) hands out, here or over the workers of `cl`.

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
  cases$features <- niw_features(cases, ncol(x))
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

# Each draw of a decorrelated fit's NIW posterior (niw_posterior(), in the
# rotated units) is drawn from its own stream: draw s from a seed derived
# from the fit's seed and s, under R's default generators (set for the
# time and put back), so that draw s is the same draw whichever draws a
# call keeps (and a call makes only those), whichever task makes it (here
# or on a worker), and whatever RNGkind() the caller has set.  A task makes
# the draws it needs, a few at a time (niw_draws_at_once()): nothing of
# size S x P^2 is held.  niw_stream_draws: the draws made at once where
# every draw is kept (niw_draws(), which the tests use).
niw_stream_draws <- 16L

# Sets the default generators, and returns what niw_stream_leave() needs to
# put the caller's kind and state back.
niw_stream_enter <- function() {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  state <- list(kind = RNGkind(), had = had,
                seed = if (had) get(".Random.seed", envir = genv))
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  state
}

niw_stream_leave <- function(state) {
  genv <- globalenv()
  # (restoring a "Rounding" sample kind warns that it is not the default)
  suppressWarnings(RNGkind(state$kind[1L], state$kind[2L], state$kind[3L]))
  if (state$had) {
    assign(".Random.seed", state$seed, envir = genv)
  } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(list = ".Random.seed", envir = genv)
  }
}

# The draws `ids` of the fit's S (distinct) as the densities need them
# (`prep` as niw_prepare() makes it).  Per draw s and covariance of its
# part (one shared, or one per class), the Bartlett factor A, lower
# triangular with A_ii^2 ~ chi^2(df - i + 1) and standard normals below, so
# that A A' ~ Wishart(df, I) and
#
#   Lambda_s = L A A' L' ~ Wishart(df, Psi^-1),   L L' = Psi^-1 (Cholesky),
#
# R_s = (L A)' its upper Cholesky factor; and per class the means' normals
# scaled, e_cs / sqrt(k_c), so that mu_cs = m_c + R_s^-1 e_cs / sqrt(k_c) ~
# N(m_c, Sigma_s / k_c) and R_s mu_cs = A' L' m_c + e_cs / sqrt(k_c).
# Returns A (P x P x M), fac (the covariance of prep$facs each factor is
# of), idx (C x length(ids): the factor of class c in draw s), e
# (P x C x length(ids)), part, ids, and what the densities read of prep.
niw_block_draws <- function(prep, ids) {
  p <- prep$p
  n_classes <- prep$n_classes
  part <- prep$part[ids]
  n_fac <- vapply(part, function(k) length(unique(prep$part_facs[[k]])),
                  integer(1))
  A <- array(0, c(p, p, sum(n_fac)))
  fac <- integer(sum(n_fac))
  idx <- matrix(0L, n_classes, length(ids))
  e <- array(0, c(p, n_classes, length(ids)))
  lower <- which(lower.tri(diag(p)))
  on_diag <- seq(1L, p * p, by = p + 1L)
  scale <- rep(1 / sqrt(prep$k), each = p)
  at <- 0L
  state <- niw_stream_enter()
  on.exit(niw_stream_leave(state))
  for (i in seq_along(ids)) {
    s <- ids[i]
    set.seed((prep$seed + 1000003 * (s - 1)) %% .Machine$integer.max)
    own <- prep$part_facs[[prep$part[s]]]
    for (f in unique(own)) {
      at <- at + 1L
      off <- (at - 1) * p * p
      A[off + on_diag] <- sqrt(stats::rchisq(p, prep$facs[[f]]$df -
                                               seq_len(p) + 1))
      A[off + lower] <- stats::rnorm(p * (p - 1) / 2)
      fac[at] <- f
      idx[own == f, i] <- at
    }
    e[, , i] <- stats::rnorm(p * n_classes) * scale
  }
  list(A = A, fac = fac, idx = idx, e = e, part = part, ids = ids,
       facs = prep$facs, m = prep$m)
}

# How many draws to make at once: their factors within about 2^21 numbers
# (16 MB), between 1 and 256 draws.
niw_draws_at_once <- function(prep) {
  n_fac <- max(vapply(prep$part_facs, function(f) length(unique(f)), 1L))
  as.integer(min(256, max(1, floor(2^21 / (n_fac * prep$p^2)))))
}

# The positions of `draws` (ids of the fit's draws) in blocks a task works
# through, at most about 2^22 log densities (32 MB) for N cases of C
# classes each (niw_density() makes their draws a few at a time).
niw_blocks <- function(draws, n, n_classes) {
  per_block <- max(1L, floor(2^22 / max(n * n_classes, 1)))
  pos <- seq_along(draws)
  unname(split(pos, ceiling(pos / per_block)))
}

# The positions of `draws` in groups, one task each: contiguous, at most 48
# of them (the same with and without `cl`, so that the sums over draws are
# made in the same order and the results do not depend on the workers),
# each cut into blocks (niw_blocks()).
niw_draw_groups <- function(draws, n, n_classes) {
  k <- min(length(draws), 48L)
  ends <- floor(seq(0, length(draws), length.out = k + 1L))
  lapply(seq_len(k), function(i) {
    g <- seq.int(ends[i] + 1, length.out = ends[i + 1L] - ends[i])
    lapply(niw_blocks(draws[g], n, n_classes), function(b) g[b])
  })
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
    ids <- model$draws[b]
    l <- niw_density(model$prep, cases, ids)
    part <- model$prep$part[ids]
    for (k in unique(part)) {
      mine <- which(part == k)
      m <- if (length(mine) == length(part)) l else l[, , mine]
      dim(m) <- c(cases$n * length(model$log_prior), length(mine))
      top <- m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]
      top[top == -Inf] <- 0
      sums <- top + log(rowSums(exp(m - top)))
      # (log_add() with -Inf is the other term exactly)
      acc[, , k] <- if (seen[k]) log_add(acc[, , k], sums) else sums
      seen[k] <- TRUE
    }
  }
  acc
}
