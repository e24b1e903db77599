# The parts of the exact predictive: the class distances, one part's log
# densities, the mixing of a stack's parts, and the predictive of cases
# with missing values.

# The squared distances (z - m_c)' Psi^-1 (z - m_c) of the cases z (rows)
# to every class (N x C), times `scale` (one per class), for the shared
# scale matrix, by the expansion |u|^2 - 2 u'v_c + |v_c|^2 of the distance
# between a case u and the class mean v_c in whitened units: one product
# for all classes in place of a pass over N x P per class.  The fit's Psi
# is a I + E diag(lambda) E' (a = A + m, the map's doing; E of rank at
# most C, the means' prior term), so a Psi^-1 = M = I - E diag(g) E' with
# g = lambda / (a + lambda), and
#
#   a Q_c = |z|^2 - sum_j g_j (E_j'z)^2 - 2 z'M m_c + m_c'M m_c:
#
# one N x P x 2C product for all classes (post$low, shared_low_rank()),
# against a whitening of N x P x P; without that form (C >= P) the cases
# are whitened, u = z W.  The expansion loses digits where |z|^2 + |m_c|^2
# is much more than the distance: those entries (a case near a class mean
# far from the centre) are taken directly (shared_redo()), so that every
# distance keeps its relative accuracy.
niw_shared_distances <- function(post, z, scale) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  low <- post$low
  m <- post$m
  if (is.null(low)) {
    zw <- z %*% post$white
    mw <- crossprod(post$white, m)
    zz <- .rowSums(zw * zw, n, ncol(zw))
    mm <- rep(.colSums(mw * mw, nrow(mw), n_classes), each = n)
    raw <- zz - 2 * zw %*% mw + mm
    raw <- shared_redo(raw, zz + mm, function(i) zw[i, , drop = FALSE], mw,
                       1)
    return(raw * rep(scale, each = n))
  }
  r <- ncol(low$E)
  zz <- .rowSums(z * z, n, ncol(z))
  zp <- z %*% cbind(low$Mm, low$E)
  zE <- zp[, n_classes + seq_len(r), drop = FALSE]
  raw <- zz - drop(zE^2 %*% low$g) - 2 * zp[, seq_len(n_classes), drop = FALSE] +
    rep(low$mMm, each = n)
  raw <- shared_redo(raw, zz + rep(low$mm, each = n),
                     function(i) z[i, , drop = FALSE] %*% post$white,
                     crossprod(post$white, m), low$a)
  raw * rep(scale / low$a, each = n)
}

# The entries of the expanded distances `raw` (N x C) that lost digits,
# where the squares `big` they came from are more than 50 times the
# distance, taken directly from the whitened cases (the function `cases`
# of their rows) and means mw, times `a`.
shared_redo <- function(raw, big, cases, mw, a) {
  redo <- which(big > 50 * raw)
  if (length(redo) == 0L) return(raw)
  at <- arrayInd(redo, dim(raw))
  for (c in unique(at[, 2L])) {
    i <- at[at[, 2L] == c, 1L]
    zw <- cases(i)
    raw[i, c] <- .rowSums((zw - rep(mw[, c], each = length(i)))^2, length(i),
                          ncol(zw)) * a
  }
  raw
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

# One part of the multivariate-t exact predictive on the chunk z (rows,
# model units): with V_c = Psi_c (1 + 1 / k_c) / df_c and Q_c the squared
# Mahalanobis distance (z - m_c)' V_c^-1 (z - m_c),
#
#   log f_c(z) = lgamma((df_c + P) / 2) - lgamma(df_c / 2) - P / 2 log(df_c pi)
#                - log|V_c| / 2 - (df_c + P) / 2 log(1 + Q_c / df_c),
#
# the terms free of z made once per fit (post$const, niw_prepare_part()).
# Returns the joint log densities (N x C, the class prior added) and Q,
# given where already made (a stack's parts in one basis,
# joint_class_distances()).  Without them a shared scale matrix takes
# niw_shared_distances(), and class-specific ones (each class its own
# whitening W_c and df_c) one product, [W_c; -m_c' W_c] stacked over the
# classes (post$stack, its transpose: PC x (P + 1)) times the cases with a
# column of ones, then one column sum of squares per P-block.
niw_part_scores <- function(post, z, log_prior, Q = NULL) {
  n <- nrow(z)
  p <- ncol(z)
  s <- post$s
  if (is.null(post$whites)) {
    Q <- Q %||% niw_shared_distances(post, z, 1 / s)
    df <- post$df
    joint <- rep(post$const + log_prior, each = n) -
      (df + p) / 2 * log1p(Q / df)
    return(list(joint = joint, Q = Q))
  }
  n_classes <- ncol(post$m)
  if (is.null(Q)) {
    y <- post$stack %*% rbind(t(z), 1)                  # PC x N
    y <- y * y
    dim(y) <- c(p, n_classes * n)
    Q <- matrix(.colSums(y, p, n_classes * n), n, n_classes, byrow = TRUE) /
      rep(s, each = n)
    rm(y)
  }
  # (a class at a time: the same sums as over N x C with the classes'
  # constants repeated, without making those)
  df <- post$df_class
  top <- post$const + log_prior
  half <- (df + p) / 2
  joint <- Q
  for (c in seq_len(n_classes)) {
    joint[, c] <- top[c] - half[c] * log1p(Q[, c] / df[c])
  }
  list(joint = joint, Q = Q)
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
  log_far <- log_mix(lapply(results, `[[`, "log_far"), weights)
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  list(prob = prob, lse = log_mix(lapply(results, `[[`, "lse"), weights),
       log_far = log_far)
}

# niw_stack() of the parts' joint log densities (a list of N x C, the
# class prior included), each part normalised on its own: the class
# probabilities sum_k w_k p_k(c | x) and the log mixture density, with the
# log far tails as given.  One part is niw_normalise().
niw_mix <- function(joint, weights, log_far) {
  if (length(joint) == 1L) return(niw_normalise(joint[[1L]], log_far))
  prob <- 0
  lse <- vector("list", length(joint))
  for (k in seq_along(joint)) {
    top <- row_max(joint[[k]])
    e <- exp(joint[[k]] - top)
    total <- .rowSums(e, nrow(e), ncol(e))
    prob <- prob + e * (weights[k] / total)
    lse[[k]] <- top + log(total)
  }
  list(prob = prob, lse = log_mix(lse, weights), log_far = log_far)
}

# The class probabilities and the log density of a chunk from its joint
# log densities (N x C, the class prior included).
niw_normalise <- function(joint, log_far) {
  top <- row_max(joint)
  e <- exp(joint - top)
  total <- .rowSums(e, nrow(e), ncol(e))
  list(prob = e / total, lse = unname(top + log(total)), log_far = log_far)
}
