# The parts of the exact predictive: the class distances, the Student-t
# tails, and the predictive of cases with missing values.

# The squared distances (z - m_c)' Psi^-1 (z - m_c) of the cases z (rows)
# to every class (N x C), times `scale` (one per class), for the shared
# scale matrix.  The fit's Psi is a I + E diag(lambda) E' (a = A + m, the
# map's doing; E of rank at most C, the means' prior term), so
# a Psi^-1 = M = I - E diag(g) E' with g = lambda / (a + lambda), and
#
#   a Q_c = |z|^2 - sum_j g_j (E_j'z)^2 - 2 z'M m_c + m_c'M m_c:
#
# one N x P x 2C product for all classes (post$low, shared_low_rank()),
# against a whitening of N x P x P and a pass over N x P per class.  The
# expansion loses digits where |z|^2 + |m_c|^2 is much more than the
# distance: those entries (a case near a class mean far from the centre)
# are taken directly, so that every distance keeps its relative accuracy.
niw_shared_distances <- function(post, z, scale) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  low <- post$low
  if (is.null(low)) {
    zw <- z %*% post$white
    mw <- crossprod(post$white, post$m)
    # (N x C also for one case, where vapply() gives a vector)
    return(matrix(vapply(seq_len(n_classes), function(c) {
      rowSums(sweep(zw, 2L, mw[, c])^2) * scale[c]
    }, numeric(n)), n))
  }
  m <- post$m
  r <- ncol(low$E)
  zz <- rowSums(z * z)
  zp <- z %*% cbind(low$Mm, low$E)
  zE <- zp[, n_classes + seq_len(r), drop = FALSE]
  raw <- zz - drop(zE^2 %*% low$g) - 2 * zp[, seq_len(n_classes), drop = FALSE] +
    rep(low$mMm, each = n)
  redo <- which(zz + rep(low$mm, each = n) > 50 * raw)
  if (length(redo) > 0L) {
    at <- arrayInd(redo, dim(raw))
    for (c in unique(at[, 2L])) {
      i <- at[at[, 2L] == c, 1L]
      raw[i, c] <- rowSums(sweep(z[i, , drop = FALSE] %*% post$white, 2L,
                                 drop(crossprod(post$white, m[, c])))^2) *
        low$a
    }
  }
  raw * rep(scale / low$a, each = n)
}

# The low-rank form of a shared scale matrix psi = a I + E diag(lambda) E'
# (rank at most r) and the class means m through it, for
# niw_shared_distances(); NULL where it would not save work (r >= P) or
# psi is not of this form to rounding.
shared_low_rank <- function(psi, a, r, m) {
  p <- nrow(psi)
  if (r >= p || !is.finite(a) || a <= 0) return(NULL)
  rest <- psi - diag(a, p)
  e <- eigen(rest, symmetric = TRUE)
  top <- order(abs(e$values), decreasing = TRUE)[seq_len(r)]
  E <- e$vectors[, top, drop = FALSE]
  lambda <- e$values[top]
  if (max(abs(rest - E %*% (t(E) * lambda))) > 1e-12 * a) return(NULL)
  g <- lambda / (a + lambda)
  Mm <- m - E %*% (crossprod(E, m) * g)
  list(a = a, E = E, g = g, Mm = Mm, mMm = colSums(m * Mm),
       mm = colSums(m * m))
}

# niw_chunk() for class-specific spreads: class c's multivariate t has its
# own whitening W_c and df_c.  The distances of all classes come from one
# product, [W_c; -m_c' W_c] stacked over the classes (post$stack, its
# transpose: PC x (P + 1)) times the cases with a column of ones, then one
# column sum of squares per P-block.  The F tail of the far test is taken
# class by class where the case is beyond every class's quantile of
# `far_level` (the numeric columns' distance at most the full one).  `sq`:
# the squared distances (N x C) where already made (a stack's parts in one
# basis, joint_class_distances()).
niw_class_chunk <- function(post, z, log_prior, far_level = NULL,
                            own = NULL, sq = NULL) {
  n <- nrow(z)
  p <- ncol(z)
  n_classes <- ncol(post$m)
  df <- post$df_class
  s <- (1 + 1 / post$k) / df
  if (is.null(sq)) {
    y <- post$stack %*% rbind(t(z), 1)                  # PC x N
    y <- y * y
    dim(y) <- c(p, n_classes * n)
    sq <- matrix(.colSums(y, p, n_classes * n), n, n_classes, byrow = TRUE)
    rm(y)
  }
  Q <- sq / rep(s, each = n)
  log_det <- vapply(post$whites, function(w) sum(log(diag(w$white))),
                    numeric(1))
  joint <- rep(lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) +
                 log_det - p / 2 * log(s) + log_prior, each = n) -
    rep((df + p) / 2, each = n) * log1p(Q / rep(df, each = n))
  q_far <- ncol(post$whites[[1L]]$far_map)
  if (!is.null(own)) {
    return(niw_normalise(joint, niw_class_left_out(post, z, own, s, q_far)))
  }
  limit <- if (!is.null(far_level)) {
    stats::qf(far_level, q_far, df, lower.tail = FALSE)
  }
  over <- function(Qm) rowSums(Qm > rep(q_far * limit, each = nrow(Qm))) ==
    n_classes
  rows <- if (is.null(limit)) seq_len(n) else which(over(Q))
  log_far <- rep(0, n)
  if (length(rows) > 0L) {
    Qf <- Q[rows, , drop = FALSE]
    for (c in seq_len(n_classes)) {
      wc <- post$whites[[c]]
      if (!identical(wc$far_map, wc$white)) {
        Qf[, c] <- rowSums(sweep(z[rows, , drop = FALSE] %*% wc$far_map, 2L,
                                 drop(crossprod(wc$far_map, post$m[, c])))^2) /
          s[c]
      }
    }
    if (!is.null(limit)) {
      keep <- over(Qf)
      rows <- rows[keep]
      Qf <- Qf[keep, , drop = FALSE]
    }
    if (length(rows) > 0L) {
      log_tail <- vapply(seq_len(n_classes), function(c) {
        log_f_upper(Qf[, c] / q_far, q_far, df[c])
      }, numeric(length(rows)))
      log_far[rows] <- row_extreme(matrix(log_tail, length(rows)), pmax)
    }
  }
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  niw_normalise(joint, log_far)
}

# The far test's log tails (N x C) of training cases, each as a new case
# would see it: from the posterior without it.  Taking case z (residual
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
# keeps them.
far_left_out <- function(Q, df, R, R_own, D, own, k, gamma, df_new, q, t) {
  n <- nrow(Q)
  at <- cbind(seq_len(n), own)
  beta <- k[own] / (k[own] - 1)
  cross <- (R + R_own - D) / 2
  left <- 1 - t * gamma * R_own
  Rn <- ifelse(left > 0, R + t * gamma * cross^2 / left, Inf)
  Rn[at] <- ifelse(left[at] > 0, beta^2 * R_own[at] / left[at], Inf)
  k_new <- matrix(k, n, ncol(Q), byrow = TRUE)
  k_new[at] <- k[own] - 1
  Qn <- Rn * df_new / (1 + 1 / k_new)
  df <- matrix(df, n, ncol(Q), byrow = TRUE)
  ok <- k[own] >= 2
  Qn[!ok, ] <- Q[!ok, ]
  df_new[!ok, ] <- df[!ok, ]
  matrix(vapply(seq_len(ncol(Q)), function(c) {
    log_f_upper(Qn[, c] / q, q, df_new[, c])
  }, numeric(n)), n)
}

# The squared distances between the class means m (P x C) through a
# whitening W (Psi^-1 = W W'), C x C.
mean_distances <- function(W, m) {
  mw <- crossprod(W, m)
  g <- crossprod(mw)
  outer(diag(g), diag(g), `+`) - 2 * g
}

# niw_class_chunk()'s log far tails of training cases z of classes `own`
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
    R[, c] <- rowSums(sweep(zw, 2L, mw[, c])^2)
    R_own[, c] <- rowSums((zw - t(mw)[own, , drop = FALSE])^2)
    D[, c] <- mean_distances(W, post$m)[own, c]
    gamma[, c] <- beta * (w[c] / (post$df - 2) + (own == c))
    df_new[, c] <- df[c] - (own == c) * (1 + w[c] / max(n_c[c], 1))
  }
  lt <- far_left_out(R / rep(s, each = n), df, R, R_own, D, own, post$k,
                     gamma, df_new, q, post$loo$t)
  row_extreme(lt, pmax)
}

# niw_chunk()'s log far tails of training cases z of classes `own` under
# the shared scale matrix, which loses the case's beta e e', and the df
# one (far_left_out()).
niw_shared_left_out <- function(post, z, own, s, q) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  W <- post$far_map
  zw <- z %*% W
  mw <- crossprod(W, post$m)
  R <- matrix(vapply(seq_len(n_classes), function(c) {
    rowSums(sweep(zw, 2L, mw[, c])^2)
  }, numeric(n)), n)
  beta <- post$k[own] / (post$k[own] - 1)
  lt <- far_left_out(R / rep(s, each = n), rep(post$df, n_classes), R,
                     matrix(R[cbind(seq_len(n), own)], n, n_classes),
                     mean_distances(W, post$m)[own, , drop = FALSE],
                     own, post$k, matrix(beta, n, n_classes),
                     matrix(post$df - 1, n, n_classes), q, post$loo$t)
  row_extreme(lt, pmax)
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
  small <- stats::pchisq(df1 * x, df1, lower.tail = FALSE, log.p = TRUE) < -30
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

# log I_y(a, b), the regularised incomplete beta function, for y below
# (a + 1) / (a + b + 2), where its continued fraction converges: the
# modified Lentz iteration, all entries at once until each has converged.
# The fraction's value is of order one, so nothing underflows; log(y) and
# log(1 - y) may be given (accurate where y is near 1).
log_beta_lower <- function(y, a, b, log_y = log(y), log_1my = log1p(-y)) {
  tiny <- 1e-300
  guard <- function(v) ifelse(abs(v) < tiny, tiny, v)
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

# The multivariate-t exact predictive of cases with missing values, in the
# original features: x = z B + center with B the inverse of the rotation,
# so under class c the features are multivariate t with the same degrees
# of freedom, location m_c' B and scale matrix B' Psi B (1 + 1 / k_c) / df,
# and the observed ones are the marginal of that: the same t over their
# rows and columns.  One Cholesky factor per pattern of missing values.
niw_missing <- function(object, x, log_prior, far_level = NULL) {
  parts <- niw_parts(object$niw)
  if (length(parts) > 1L) {
    res <- lapply(parts, function(part) {
      one <- object
      one$niw <- part$niw
      r <- niw_missing(one, x, log_prior)
      list(prob = r$prob, lse = r$log_density, log_far = log(r$p_far))
    })
    r <- niw_stack(res, vapply(parts, `[[`, numeric(1), "weight"), far_level)
    return(list(prob = r$prob, log_density = r$lse, p_far = exp(r$log_far)))
  }
  map <- object$map
  niw <- object$niw
  n <- nrow(x)
  n_classes <- ncol(niw$m)
  far_cols <- object$far_columns %||% rep(TRUE, ncol(x))
  xs <- x
  for (j in seq_len(ncol(x))) {
    xs[, j] <- x[, j] / map$unit[j] - map$unit_center[j]
  }
  B <- solve(map$unit_rotation)
  loc <- crossprod(niw$m, B)                               # C x P
  scales <- lapply(seq_len(n_classes), function(c) {
    crossprod(B, niw_class(niw, c)$psi %*% B)
  })
  dfs <- vapply(seq_len(n_classes), function(c) niw_class(niw, c)$df,
                numeric(1))
  log_f <- matrix(0, n, n_classes)
  log_far <- rep(0, n)
  seen <- !is.na(x)
  key <- apply(seen, 1L, function(r) paste(which(r), collapse = ","))
  # The log density of the observed columns O under every class, and the
  # log upper tail of their Q / |O| as F(|O|, df).
  marginal <- function(rows, O) {
    q <- length(O)
    lf <- lt <- matrix(0, length(rows), n_classes)
    for (c in seq_len(n_classes)) {
      if (c == 1L || !is.null(niw$psi_class)) {
        W <- backsolve(chol(scales[[c]][O, O, drop = FALSE]), diag(q))
      }
      df <- dfs[c]
      s <- (1 + 1 / niw$k[c]) / df
      d <- sweep(xs[rows, O, drop = FALSE], 2L, loc[c, O])
      Q <- rowSums((d %*% W)^2) / s
      lf[, c] <- lgamma((df + q) / 2) - lgamma(df / 2) - q / 2 * log(df * pi) +
        sum(log(diag(W))) - q / 2 * log(s) - (df + q) / 2 * log1p(Q / df) -
        sum(log(map$unit[O]))
      lt[, c] <- log_f_upper(Q / q, q, df)
    }
    list(lf = lf, lt = lt)
  }
  for (k in unique(key)) {
    rows <- which(key == k)
    O <- which(seen[rows[1L], ])
    if (length(O) == 0L) next                 # the class prior alone
    log_f[rows, ] <- marginal(rows, O)$lf
    O_far <- O[far_cols[O]]
    if (length(O_far) > 0L) {
      log_far[rows] <- row_extreme(marginal(rows, O_far)$lt, pmax)
    }
  }
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  joint <- log_f + rep(log_prior, each = n)
  top <- row_extreme(joint, pmax)
  lse <- top + log(rowSums(exp(joint - top)))
  list(prob = exp(joint - lse), log_density = unname(lse),
       p_far = exp(log_far))
}

# The stacked predictive from its parts' (each list(prob, lse, log_far)):
# class probabilities sum_k w_k p_k(c | x), the mixture density
# sum_k w_k f_k(x) and the mixture of the parts' tail probabilities.
niw_stack <- function(results, weights, far_level = NULL) {
  prob <- Reduce(`+`, Map(function(r, w) r$prob * w, results, weights))
  log_mix <- function(v) {
    m <- do.call(cbind, lapply(seq_along(results), function(k) {
      results[[k]][[v]] + log(weights[k])
    }))
    top <- row_extreme(m, pmax)
    top[!is.finite(top)] <- 0
    top + log(rowSums(exp(m - top)))
  }
  log_far <- log_mix("log_far")
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  list(prob = prob, lse = log_mix("lse"), log_far = log_far)
}

# The class probabilities and the log density of a chunk from its joint
# log densities (N x C, the class prior included).
niw_normalise <- function(joint, log_far) {
  top <- row_max(joint)
  e <- exp(joint - top)
  total <- rowSums(e)
  list(prob = e / total, lse = unname(top + log(total)), log_far = log_far)
}

# The largest entry of each row of a matrix without NA (max.col() finds
# it in one pass).
row_max <- function(m) {
  m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]
}
