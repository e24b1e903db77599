# The far test of the multivariate-t exact predictive: which cases of a
# chunk are beyond the level, their F tails (as new cases, and for the
# training cases from the posterior without them), and the F tail itself.

# The log far tails (length N) of a chunk under the parts of a stack (one
# part: weight 1), from each part's distances Q (N x C).  Under part k
# with scale Q_c / q, F(q, df) under class c (q the numeric columns), the
# case's tail is the largest over the classes of that upper tail, and the
# stack's is sum_k w_k of the parts'.  With `far_level` the tail is wanted
# exactly only where it is below that level (and 0, a tail of 1,
# elsewhere): the stack's is below it only where every part's is below
# far_level / w_k, that is, where the part's closest class is beyond the
# quantile of that level.  The parts rule cases out in turn (the heaviest,
# with the tightest quantile, first); the distance over the numeric
# columns' marginal is at most the full one, so it is taken for the cases
# left only, which go through the test once more; and the F tails, the
# dear step, are taken only for the cases that pass every part.
niw_far <- function(parts, Q, z, weights, far_level = NULL) {
  n <- nrow(z)
  n_parts <- length(parts)
  rows <- seq_len(n)
  if (!is.null(far_level)) {
    level <- pmin(1, far_level / weights)
    limit <- lapply(seq_len(n_parts), function(k) {
      niw_far_limit(parts[[k]], level[k])
    })
    for (k in order(weights, decreasing = TRUE)) {
      if (length(rows) == 0L) break
      Qk <- if (length(rows) == n) Q[[k]] else Q[[k]][rows, , drop = FALSE]
      rows <- rows[niw_far_over(parts[[k]], Qk, limit[[k]])]
    }
  }
  log_far <- rep(0, n)
  if (length(rows) == 0L) return(log_far)
  Qf <- lapply(seq_len(n_parts), function(k) {
    niw_far_dist(parts[[k]], z, Q[[k]], rows)
  })
  if (!is.null(far_level)) {
    keep <- Reduce(`&`, lapply(seq_len(n_parts), function(k) {
      niw_far_over(parts[[k]], Qf[[k]], limit[[k]])
    }))
    rows <- rows[keep]
    Qf <- lapply(Qf, function(Qk) Qk[keep, , drop = FALSE])
    if (length(rows) == 0L) return(log_far)
  }
  tails <- lapply(seq_len(n_parts), function(k) {
    lt <- niw_far_tail(parts[[k]], Qf[[k]])
    if (!is.null(far_level)) lt[lt >= log(level[k])] <- 0
    lt
  })
  log_far[rows] <- log_mix(tails, weights)
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  log_far
}

# A part's quantiles of the far test at `level`, one per class (the F
# quantile of its df; a shared part's one df for every class).
niw_far_limit <- function(post, level) {
  stats::qf(level, post$q_far, post$df_class %||% post$df,
            lower.tail = FALSE)
}

# Which rows of the distances Q (N x C) are beyond every class's quantile.
niw_far_over <- function(post, Q, limit) {
  if (is.null(post$whites)) return(-row_max(-Q) / post$q_far > limit)
  n <- nrow(Q)
  .rowSums(Q > rep(post$q_far * limit, each = n), n, ncol(Q)) == ncol(Q)
}

# The distances of the cases `rows` to every class over the numeric
# columns' marginal: the full ones where the model matrix has no dummy
# columns (the marginal is then the whole).
niw_far_dist <- function(post, z, Q, rows) {
  Qf <- Q[rows, , drop = FALSE]
  if (is.null(post$whites)) {
    if (post$far_whole) return(Qf)
    return(niw_far_distances(z[rows, , drop = FALSE], post$far_map, post$m,
                             post$s))
  }
  for (c in which(!post$far_whole)) {
    Qf[, c] <- niw_far_distances(z[rows, , drop = FALSE],
                                 post$whites[[c]]$far_map,
                                 post$m[, c, drop = FALSE], post$s[c])
  }
  Qf
}

# A part's log F tails of the cases of the far distances Qf: the largest
# over the classes (for a shared part, whose classes have one df, that of
# the closest class).
niw_far_tail <- function(post, Qf) {
  q <- post$q_far
  if (is.null(post$whites)) {
    return(log_f_upper(-row_max(-Qf) / q, q, post$df))
  }
  n <- nrow(Qf)
  lt <- log_f_upper(as.vector(Qf) / q, q, rep(post$df_class, each = n))
  row_extreme(matrix(lt, n), pmax)
}

# log sum_k w_k exp(v_k) of vectors v_k (a list) elementwise, -Inf where
# every term is; one vector of weight 1 is itself.
log_mix <- function(v, weights) {
  if (length(v) == 1L && weights[1L] == 1) return(v[[1L]])
  m <- do.call(cbind, lapply(seq_along(v), function(k) {
    v[[k]] + log(weights[k])
  }))
  top <- row_extreme(m, pmax)
  top[!is.finite(top)] <- 0
  top + log(.rowSums(exp(m - top), nrow(m), ncol(m)))
}

# The distances of the cases z to every class over the numeric columns'
# marginal (its whitening `far_map`), in the scales s of the classes.
niw_far_distances <- function(z, far_map, m, s) {
  zf <- z %*% far_map
  mf <- crossprod(far_map, m)
  n <- nrow(z)
  matrix(vapply(seq_len(ncol(m)), function(c) {
    .rowSums((zf - rep(mf[, c], each = n))^2, n, ncol(zf)) / s[c]
  }, numeric(n)), n)
}

# The far tails of the training cases as new ones, for the far flag's
# reference: the part's left-out tails (niw_class_left_out(),
# niw_shared_left_out()).
niw_left_out <- function(post, z, own) {
  if (is.null(post$whites)) {
    return(niw_shared_left_out(post, z, own, post$s, post$q_far))
  }
  niw_class_left_out(post, z, own, post$s, post$q_far)
}

# The far test's log tails (N) of training cases, each as a new case
# would see it, from the posterior without it: the largest over the
# classes.  Taking case z (residual
# e = z - m_o under its own class o) out leaves k_o - 1 and the mean
# m_o - e / (k_o - 1), so its own residual is beta e, beta = k_o / (k_o -
# 1); every class c's scale matrix loses gamma_c e e' (the shared one
# holds the case's scatter; a class-specific one its own class's, and
# w_c Sbar a share of the shared one: niw_class_spread()), and its df
# goes to `df_new`.  With the scale matrices as calibrated by the factor
# t (which the rank-one term does not carry), Sherman-Morrison gives the
# distance to class c as
#   R_c + t gamma_c x_c^2 / (1 - t gamma_c R_oc),   x_c = e_c' Psi_c^-1 e,
# and beta^2 R_oo / (1 - t gamma_o R_oo) to its own class, where R (N x C)
# are the distances e_c' Psi_c^-1 e_c, R_own the own residual's e' Psi_c^-1
# e, and D the distances between the own class's mean and class c's under
# Psi_c: x_c = (R_c + R_oc - D_c) / 2.  `Q` and `df` are the distances
# and df as predicted; a case whose class has about one case (k_o < 2)
# keeps them.  With `one_df` (a shared scale matrix: every class of a
# case has the same df) the largest tail is that of the closest class,
# the only one taken.
far_left_out <- function(Q, df, R, R_own, D, own, k, gamma, df_new, q, t,
                         one_df = FALSE) {
  n <- nrow(Q)
  at <- cbind(seq_len(n), own)
  beta <- k[own] / (k[own] - 1)
  cross <- (R + R_own - D) / 2
  left <- 1 - t * gamma * R_own
  Rn <- R + t * gamma * cross^2 / left
  Rn[at] <- beta^2 * R_own[at] / left[at]
  Rn[left <= 0] <- Inf
  k_new <- matrix(k, n, ncol(Q), byrow = TRUE)
  k_new[at] <- k[own] - 1
  Qn <- Rn * df_new / (1 + 1 / k_new)
  df <- matrix(df, n, ncol(Q), byrow = TRUE)
  ok <- k[own] >= 2
  Qn[!ok, ] <- Q[!ok, ]
  df_new[!ok, ] <- df[!ok, ]
  if (one_df) return(log_f_upper(-row_max(-Qn) / q, q, df_new[, 1L]))
  row_extreme(matrix(log_f_upper(as.vector(Qn) / q, q, as.vector(df_new)), n),
              pmax)
}

# The squared distances between the class means m (P x C) through a
# whitening W (Psi^-1 = W W'), C x C.
mean_distances <- function(W, m) {
  mw <- crossprod(W, m)
  g <- crossprod(mw)
  outer(diag(g), diag(g), `+`) - 2 * g
}

# A class-specific part's log far tails of training cases z of classes `own`
# (far_left_out()), s the classes' scales: taking a case out of class o
# takes it from its own scatter and, through w_c Sbar, every class's share
# of the shared one (niw_class_spread()); the own class's df loses 1 +
# w_o / n_o.
niw_class_left_out <- function(post, z, own, s, q) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  df <- post$df_class
  n_c <- post$loo$n_c
  w <- df - n_c - 2
  beta <- post$k[own] / (post$k[own] - 1)
  R <- R_own <- D <- gamma <- df_new <- matrix(0, n, n_classes)
  for (c in seq_len(n_classes)) {
    W <- post$whites[[c]]$far_map
    zw <- z %*% W
    mw <- crossprod(W, post$m)
    R[, c] <- .rowSums((zw - rep(mw[, c], each = n))^2, n, ncol(zw))
    R_own[, c] <- .rowSums((zw - t(mw)[own, , drop = FALSE])^2, n, ncol(zw))
    D[, c] <- mean_distances(W, post$m)[own, c]
    gamma[, c] <- beta * (w[c] / (post$df - 2) + (own == c))
    df_new[, c] <- df[c] - (own == c) * (1 + w[c] / max(n_c[c], 1))
  }
  far_left_out(R / rep(s, each = n), df, R, R_own, D, own, post$k,
               gamma, df_new, q, post$loo$t)
}

# A shared part's log far tails of training cases z of classes `own` under
# the shared scale matrix, which loses the case's beta e e', and the df
# one (far_left_out()).
niw_shared_left_out <- function(post, z, own, s, q) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  W <- post$far_map
  zw <- z %*% W
  mw <- crossprod(W, post$m)
  R <- matrix(vapply(seq_len(n_classes), function(c) {
    .rowSums((zw - rep(mw[, c], each = n))^2, n, ncol(zw))
  }, numeric(n)), n)
  beta <- post$k[own] / (post$k[own] - 1)
  far_left_out(R / rep(s, each = n), rep(post$df, n_classes), R,
               matrix(R[cbind(seq_len(n), own)], n, n_classes),
               mean_distances(W, post$m)[own, , drop = FALSE],
               own, post$k, matrix(beta, n, n_classes),
               matrix(post$df - 1, n, n_classes), q, post$loo$t,
               one_df = TRUE)
}

# log P(F > x) for F ~ F(df1, df2).  stats::pf(x, df1, df2, lower.tail =
# FALSE, log.p = TRUE) is right in the bulk, but with many degrees of
# freedom (df2 in the thousands and more) and a small tail R's pbeta()
# loses it: it returns -Inf with an underflow warning ("pbeta(*, log.p =
# TRUE) -> bpser(...) underflow to -Inf", at pf(100, 50, 1e4)), or a log
# tail up to half too large (pf(27.5, 50, 1e9) gives -285 for -586).
# Wherever the tail may be below 1e-13 -- where the chi-square tail of df1
# x, the lighter of the two, is -- it is I_y(df2 / 2, df1 / 2), y = df2 /
# (df2 + df1 x), from its continued fraction on the log scale
# (log_beta_lower()), and pf() is not called there at all: R's warning is
# never raised, rather than raised and muffled.
log_f_upper <- function(x, df1, df2) {
  n <- length(x)
  if (n == 0L) return(double())
  df1 <- rep_len(df1, n)
  df2 <- rep_len(df2, n)
  out <- double(n)
  y <- df2 / (df2 + df1 * x)
  small <- chisq_tail_below(df1 * x, df1, -30)
  redo <- small & is.finite(x) & df2 > 2 &
    y < (df2 / 2 + 1) / ((df1 + df2) / 2 + 2)
  redo[is.na(redo)] <- FALSE
  if (any(!redo)) {
    out[!redo] <- stats::pf(x[!redo], df1[!redo], df2[!redo],
                            lower.tail = FALSE, log.p = TRUE)
  }
  if (any(redo)) {
    r <- df1[redo] * x[redo] / df2[redo]
    out[redo] <- log_beta_lower(y[redo], df2[redo] / 2, df1[redo] / 2,
                                -log1p(r), log(r) - log1p(r))
  }
  out
}

# Whether pchisq(t, k, lower.tail = FALSE, log.p = TRUE) < log_p: the tail
# falls with t, so beyond its quantile, from one qchisq() per number of
# degrees of freedom (these are few); pchisq() itself is taken only within
# 1e-6 of the quantile, where the two could disagree.
chisq_tail_below <- function(t, k, log_p) {
  ks <- unique(k)
  if (length(ks) > 8L) {
    return(stats::pchisq(t, k, lower.tail = FALSE, log.p = TRUE) < log_p)
  }
  out <- rep(NA, length(t))
  for (kk in ks) {
    at <- which(k == kk)
    tk <- t[at]
    cut <- stats::qchisq(log_p, kk, lower.tail = FALSE, log.p = TRUE)
    near <- if (is.finite(cut)) which(abs(tk - cut) <= 1e-6 * cut) else
      seq_along(tk)
    below <- tk > cut
    below[near] <- stats::pchisq(tk[near], kk, lower.tail = FALSE,
                                 log.p = TRUE) < log_p
    out[at] <- below
  }
  out
}

# log I_y(a, b), the regularised incomplete beta function, for y below
# (a + 1) / (a + b + 2), where its continued fraction converges: the
# modified Lentz iteration, all entries at once until each has converged.
# The fraction's value is of order one, so nothing underflows; log(y) and
# log(1 - y) may be given (accurate where y is near 1).
log_beta_lower <- function(y, a, b, log_y = log(y), log_1my = log1p(-y)) {
  tiny <- 1e-300
  guard <- function(v) {
    v[abs(v) < tiny] <- tiny
    v
  }
  cc <- rep(1, length(y))
  d <- 1 / guard(1 - (a + b) * y / (a + 1))
  h <- d
  live <- seq_along(y)
  for (m in seq_len(100000L)) {
    x <- y[live]
    p <- a[live]
    q <- b[live]
    m2 <- 2 * m
    aa <- m * (q - m) * x / ((p - 1 + m2) * (p + m2))
    dd <- 1 / guard(1 + aa * d[live])
    c2 <- guard(1 + aa / cc[live])
    hh <- h[live] * dd * c2
    aa <- -(p + m) * (p + q + m) * x / ((p + m2) * (p + 1 + m2))
    dd <- 1 / guard(1 + aa * dd)
    c2 <- guard(1 + aa / c2)
    step <- dd * c2
    d[live] <- dd
    cc[live] <- c2
    h[live] <- hh * step
    live <- live[abs(step - 1) >= 1e-15]
    if (length(live) == 0L) break
  }
  a * log_y + b * log_1my - lbeta(a, b) - log(a) + log(h)
}


# The largest entry of each row of a matrix without NA (max.col() finds
# it in one pass).
row_max <- function(m) {
  m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]
}
