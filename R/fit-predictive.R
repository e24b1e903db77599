# The exact predictive of new cases: a fit's class probabilities with its
# posterior integrated out in closed form, a chunk of cases at a time.

# Cases' features in the fit's model units: divided by their units, and
# through the decorrelating map when the fit has one.
model_units <- function(object, x) {
  map <- object$map
  if (is.null(map)) {
    unit <- object$unit
    for (j in seq_len(ncol(x))) x[, j] <- x[, j] / unit[j]
    return(x)
  }
  for (j in seq_len(ncol(x))) {
    x[, j] <- x[, j] / map$unit[j] - map$unit_center[j]
  }
  z <- x %*% map$unit_rotation
  dimnames(z) <- list(rownames(x), object$features)
  z
}

# Terms of the exact predictive per chunk: about a tenth of a second at
# about 50 ns a term (a log1p and a few products; the tails, at 100 ns and
# more, only where a case may be far).
exact_chunk_terms <- 2e6

# The exact predictive of the cases `z` (rows, model units) under every
# class: the normalised class probabilities, the log predictive density of
# each case (in the units of the original features), and the tail
# probability of the case under the class it fits best.  A missing
# feature's term is left out, which integrates it away since the features
# are independent given the class.  Runs in chunks of cases, like
# pred_gau(): Ctrl-C is answered between two, a progress bar ticks, and `cl`
# shares them out.  With `far_level` the tail probability is exact only
# where it is below that level (and 1 elsewhere), which is all a far flag
# needs.  `own`, the classes of training cases z (as integers), makes each
# case's tail under its own class that of the posterior without it
# (far_left_out(); the far flag's reference, R/fit-far.R).
exact_predictive <- function(object, z, log_prior, cl, progress, call,
                             far_level = NULL, own = NULL) {
  show <- check_progress(progress, call)
  n <- nrow(z)
  n_classes <- length(object$classes)
  post <- object$std
  log_unit <- if (is.null(object$map)) log(object$unit) else
    rep(0, ncol(z))
  log_det <- if (is.null(object$map)) 0 else object$map$log_det
  far_cols <- object$far_columns %||% rep(TRUE, ncol(z))
  if (n == 0L) {
    prob <- matrix(0, 0L, n_classes,
                   dimnames = list(NULL, object$classes))
    return(list(prob = prob, log_density = double(), p_far = double()))
  }
  rows <- max(1, floor(exact_chunk_terms / max(ncol(z) * n_classes, 1)))
  chunks <- block_chunks(n, max(ceiling(n / rows), 1))
  chunk_fun <- exact_chunk
  if (!is.null(object$niw)) {
    post <- niw_predictive_post(object, ncol(z), far_cols)
    chunk_fun <- niw_chunk_job
  } else if (!is.null(own)) {
    post$loo_t <- object$calibration$factor %||% 1
  }
  model <- list(run = exact_task, chunk_fun = chunk_fun, post = post,
                log_prior = log_prior, log_unit = log_unit,
                far_cols = far_cols, far_level = far_level)
  parts <- vector("list", length(chunks))
  run_pool(if (length(chunks) > 1L) cl, model,
           function(k) {
             zk <- z[chunks[[k]], , drop = FALSE]
             if (!is.null(own)) attr(zk, "own") <- own[chunks[[k]]]
             zk
           }, length(chunks),
           function(k, part) parts[[k]] <<- part,
           progress_ticker(show, length(chunks)), call)
  prob <- do.call(rbind, lapply(parts, `[[`, "prob"))
  dimnames(prob) <- list(rownames(z), object$classes)
  log_far <- unlist(lapply(parts, `[[`, "log_far"), use.names = FALSE)
  list(prob = prob,
       log_density = unlist(lapply(parts, `[[`, "lse"), use.names = FALSE) +
         log_det,
       p_far = exp(log_far), log_far = log_far)
}

# A task of the exact predictive on workers or here: the chunk of cases z
# (with the training classes `own` as its attribute, for the reference).
exact_task <- function(model, z) {
  model$chunk_fun(model$post, z, model$log_prior, model$log_unit,
                  model$far_cols, model$far_level, attr(z, "own"))
}

# One chunk of the exact predictive.
#
# The tail probability: under class c each feature's standardised residual
# r = (z - m) / s follows a Student-t with 2 a degrees of freedom,
# independently, so q = qnorm(pt(r)) is standard normal and sum(q^2) over
# the observed features is chi-square with as many degrees of freedom.  The
# case's p_far is the largest over classes of the chi-square upper tail: the
# probability that a case of its best-fitting class lies at least this far
# from the class centre.  Both steps run on the log scale, so a case
# hundreds of scales away still gets a finite q.  Only the columns
# `far_cols` take part (the numeric ones of a model matrix).
exact_chunk <- function(post, z, log_prior, log_unit, far_cols,
                        far_level = NULL, own = NULL) {
  n <- nrow(z)
  n_classes <- ncol(post$m)
  nu <- 2 * post$a
  observed <- !is.na(z)
  counted <- observed & rep(far_cols, each = n)
  n_obs <- rowSums(counted)
  # log dt(r, nu) = const - (nu + 1) / 2 log(1 + r^2 / nu), written out (and
  # the normal density where nu is infinite).
  normal <- !is.finite(nu)
  # (1 / (sqrt(nu) B(nu / 2, 1 / 2)), by lbeta(), which keeps its digits
  # for large nu where a difference of lgamma()s would not.)
  const <- ifelse(normal, -0.5 * log(2 * pi),
                  -lbeta(nu / 2, 0.5) - 0.5 * log(nu))
  log_f <- matrix(0, n, n_classes)
  r2_sum <- matrix(0, n, n_classes)
  residuals <- vector("list", n_classes)
  for (c in seq_len(n_classes)) {
    s <- sqrt(post$b / post$a * (1 + 1 / post$k[, c]))
    rt <- (t(z) - post$m[, c]) / s                       # P x N
    r2 <- rt^2
    kernel <- -(nu + 1) / 2 * log1p(r2 / nu)
    if (any(normal)) kernel[normal, ] <- -r2[normal, , drop = FALSE] / 2
    ld <- kernel + (const - log(s) - log_unit)
    ld[!t(observed)] <- 0
    log_f[, c] <- colSums(ld)
    r2[!t(counted)] <- 0
    r2_sum[, c] <- colSums(r2)
    residuals[[c]] <- rt
  }
  nu_tail <- nu
  if (!is.null(own)) {
    left <- exact_left_out(post, z, own, residuals)
    residuals <- left$residuals
    nu_tail <- left$nu
  }
  # The tail, exactly where it is asked for.  A Student-t residual's normal
  # score is smaller than the residual itself, so where some class has
  # sum(r^2) below the chi-square quantile of `far_level` the case is not
  # far, and its exact tail is not needed to say so.
  log_far <- rep(0, n)
  look <- n_obs > 0L
  if (!is.null(far_level)) {
    # (one quantile per number of observed features, not per case)
    limit <- stats::qchisq(far_level, df = seq_len(max(ncol(z), 1L)),
                           lower.tail = FALSE)[pmax(n_obs, 1L)]
    look <- look & row_extreme(r2_sum, pmin) > limit
  }
  if (any(look)) {
    rows <- which(look)
    log_tail <- matrix(0, length(rows), n_classes)
    for (c in seq_len(n_classes)) {
      rt <- residuals[[c]][, rows, drop = FALSE]
      df <- if (is.matrix(nu_tail)) nu_tail[, rows, drop = FALSE] else nu_tail
      q <- -stats::qnorm(stats::pt(-abs(rt), df = df, log.p = TRUE),
                         log.p = TRUE)
      q[!t(counted[rows, , drop = FALSE])] <- 0
      log_tail[, c] <- stats::pchisq(colSums(q^2), df = n_obs[rows],
                                     lower.tail = FALSE, log.p = TRUE)
    }
    log_far[rows] <- row_extreme(log_tail, pmax)
  }
  if (!is.null(far_level)) {
    log_far[log_far >= log(far_level)] <- 0
  }
  joint <- log_f + rep(log_prior, each = n)
  top <- row_extreme(joint, pmax)
  lse <- top + log(rowSums(exp(joint - top)))
  list(prob = exp(joint - lse), lse = unname(lse), log_far = log_far)
}

# exact_chunk()'s standardised residuals (P x N per class) of training
# cases z of classes `own` from the posterior without the case, feature by
# feature: with e = z - m_o its residual under its own class and beta =
# k_o / (k_o - 1), taking it out leaves k_o - 1, the mean m_o - e / (k_o -
# 1) (so its own residual is beta e), a - 1/2 and b - t beta e^2 / 2 (b
# as calibrated by the factor t, which the case's own term does not
# carry; b is shared by the classes, so every class's scale moves).
# Features the case misses, and classes of about one case (k_o < 2), are
# left as they are.  Returns the residuals and their degrees of freedom
# (P x N).
exact_left_out <- function(post, z, own, residuals) {
  zt <- t(z)
  k_own <- post$k[, own, drop = FALSE]
  beta <- k_own / (k_own - 1)
  e <- zt - post$m[, own, drop = FALSE]
  ok <- !is.na(e) & k_own >= 2
  e[!ok] <- 0
  b <- post$b - (post$loo_t %||% 1) * beta * e^2 / 2
  a <- post$a - 0.5 * ok                                 # P x N
  for (c in seq_along(residuals)) {
    rt <- (zt - post$m[, c]) / sqrt(b / a * (1 + 1 / post$k[, c]))
    mine <- which(own == c)
    rt[, mine] <- beta[, mine] * e[, mine] /
      sqrt(b[, mine] / a[, mine] * beta[, mine])
    rt[!ok] <- residuals[[c]][!ok]
    residuals[[c]] <- rt
  }
  list(residuals = residuals, nu = 2 * a)
}

# The multivariate t's parts as the chunks use them (niw_parts(), one part
# where the fit has one model), each with its whitenings and the terms free
# of the cases (niw_prepare_part()), their weights, and the parts' common
# basis where one can be made (joint_class_basis()).  For the far test the
# whitening of each scale matrix's marginal over the numeric columns
# `far_cols` in the original features (rows of the back-map B, x = z B +
# center) where those are not all.
niw_predictive_post <- function(object, p, far_cols) {
  B <- if (!all(far_cols)) {
    solve(object$map$unit_rotation)[, far_cols, drop = FALSE]
  }
  whiten <- function(psi) {
    white <- backsolve(chol(psi), diag(p))
    list(white = white, far_map = if (is.null(B)) white else
      B %*% backsolve(chol(crossprod(B, psi %*% B)), diag(ncol(B))))
  }
  parts <- niw_parts(object$niw)
  post <- list(parts = lapply(parts, function(x) {
    niw_prepare_part(x$niw, object, whiten, p)
  }), weights = vapply(parts, `[[`, numeric(1), "weight"))
  # (each part keeps its own products where no shared basis can be made)
  joint <- tryCatch(joint_class_basis(post$parts), error = function(e) NULL)
  if (!is.null(joint)) {
    # (the parts' 1 / d over their classes' scales s_c: the products give
    # the distances Q_c of the predictive's V_c themselves)
    s <- vapply(post$parts[joint$parts], `[[`, numeric(ncol(joint$inv[[1L]])),
                "s")
    joint$inv_q <- joint$inv_columns / s[rep(seq_len(nrow(s)), each = p), ,
                                         drop = FALSE]
  }
  post$joint <- joint
  post
}

# One part made ready for the chunks: its whitening (a shared scale matrix,
# with its low-rank form, shared_low_rank()) or one per class with their
# stack [W_c; -m_c' W_c] (niw_part_scores()), the classes' scales s_c =
# (1 + 1 / k_c) / df_c and the terms of log f_c free of the case:
# lgamma((df + P) / 2) - lgamma(df / 2) - P / 2 log(df pi) - log|V_c| / 2,
# with -log|Psi| / 2 the sum of the logs of the whitening's diagonal.
niw_prepare_part <- function(one, object, whiten, p) {
  t_cal <- object$calibration$factor %||% 1
  one$loo <- list(t = t_cal, n_c = as.vector(object$counts))
  n_classes <- ncol(one$m)
  if (is.null(one$psi_class)) {
    w <- whiten(one$psi)
    one$white <- w$white
    one$far_map <- w$far_map
    one$far_whole <- identical(w$far_map, w$white)
    one$q_far <- ncol(w$far_map)
    # (psi is (A + m) I plus the means' term, times the calibration)
    one$low <- shared_low_rank(one$psi, (object$map$A + object$map$m) * t_cal,
                               n_classes, one$m)
    df <- one$df
    one$s <- (1 + 1 / one$k) / df
    one$const <- lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) +
      sum(log(diag(one$white))) - p / 2 * log(one$s)
    return(one)
  }
  one$whites <- lapply(seq_len(n_classes), function(c) {
    whiten(one$psi_class[, , c])
  })
  one$stack <- t(do.call(cbind, lapply(seq_len(n_classes), function(c) {
    W <- one$whites[[c]]$white
    rbind(W, -crossprod(one$m[, c], W))
  })))
  one$far_whole <- vapply(one$whites, function(w) {
    identical(w$far_map, w$white)
  }, logical(1))
  one$q_far <- ncol(one$whites[[1L]]$far_map)
  df <- one$df_class
  one$s <- (1 + 1 / one$k) / df
  log_det <- vapply(one$whites, function(w) sum(log(diag(w$white))),
                    numeric(1))
  one$const <- lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) +
    log_det - p / 2 * log(one$s)
  one
}

# One chunk of the multivariate-t exact predictive, called as
# exact_chunk() is (a function of the namespace, so that a cluster's
# workers get it without the caller's frame): each part's log densities
# (niw_part_scores(), from the parts' common basis where there is one),
# the far tails of the parts mixed (niw_far(); with `own`, the training
# cases', each from the posterior without it, for the far flag's
# reference), and the parts' probabilities mixed by their weights.
niw_chunk_job <- function(post, z, log_prior, log_unit, far_cols,
                          far_level = NULL, own = NULL) {
  parts <- post$parts
  Q <- joint_class_distances(post$joint, z, length(parts))
  scores <- lapply(seq_along(parts), function(k) {
    niw_part_scores(parts[[k]], z, log_prior, Q[[k]])
  })
  log_far <- if (is.null(own)) {
    niw_far(parts, lapply(scores, `[[`, "Q"), z, post$weights, far_level)
  } else {
    log_mix(lapply(parts, niw_left_out, z = z, own = own), post$weights)
  }
  niw_mix(lapply(scores, `[[`, "joint"), post$weights, log_far)
}

# The class-specific parts of a stack in one basis per class.  The parts'
# scale matrices of class c are t (w_ck Sbar + B_c) (niw_class_spread(),
# the calibration's t), a pencil: with Psi_r = L'L the part of the largest
# lambda (the best conditioned, the largest df) and L^-T Psi_k L^-1 = V D_k V' for one
# other part k, every part of the pencil is diagonal in that basis,
# Psi_k = L' V D_k V' L (D_r = I), so that with y = (z - m_c) L^-1 V
#
#   (z - m_c)' Psi_k^-1 (z - m_c) = sum_j y_j^2 / d_kj
#
# for every part from one product of the cases with the stacked
# [L^-1 V; -m_c' L^-1 V] of all classes (the cost of one part, where each
# part was one product).  Checked, not assumed: a part whose matrix is
# not diagonal in the basis to 1e-9 keeps its own product, and with fewer
# than two class-specific parts there is nothing to share (NULL).  (The
# shared part's matrix is of the pencil only to some 1e-14, which the
# distances of a case far from a class would carry into its probabilities
# at 1e-12; its own product costs 1 / C of the stack's.)  Returns the
# stack (P + 1 x PC, as niw_part_scores()'s transposed), the parts it
# serves, each one's 1 / d (P x C), and those as columns (PC x parts
# served).
joint_class_basis <- function(parts) {
  cls <- which(vapply(parts, function(x) !is.null(x$psi_class), logical(1)))
  if (length(cls) < 2L) return(NULL)
  # (the largest lambda has the largest prior weights w_ck, so df_ck)
  ref <- cls[which.max(vapply(parts[cls], function(x) sum(x$df_class),
                              numeric(1)))]
  other <- setdiff(cls, ref)
  p <- nrow(parts[[ref]]$m)
  n_classes <- ncol(parts[[ref]]$m)
  inv <- lapply(cls, function(k) matrix(1, p, n_classes))
  names(inv) <- cls
  ok <- rep(TRUE, length(other))
  blocks <- lapply(seq_len(n_classes), function(c) {
    Li <- backsolve(chol(parts[[ref]]$psi_class[, , c]), diag(p))
    M <- lapply(other, function(k) crossprod(Li, parts[[k]]$psi_class[, , c] %*% Li))
    V <- eigen((M[[1L]] + t(M[[1L]])) / 2, symmetric = TRUE)$vectors
    for (i in seq_along(other)) {
      D <- crossprod(V, M[[i]] %*% V)
      d <- diag(D)
      off <- max(abs(D - diag(d, p)))
      if (!(min(d) > 0 && off <= 1e-9 * max(d))) ok[i] <<- FALSE else
        inv[[as.character(other[i])]][, c] <<- 1 / d
    }
    W <- Li %*% V
    rbind(W, -drop(crossprod(parts[[ref]]$m[, c], W)))
  })
  served <- c(ref, other[ok])
  if (length(served) < 2L) return(NULL)
  inv <- inv[as.character(served)]
  list(stack = do.call(cbind, blocks), parts = served, inv = inv,
       inv_columns = do.call(cbind, lapply(inv, as.vector)), p = p)
}

# The class distances Q (N x C) of the parts joint_class_basis() serves,
# for niw_part_scores() (NULL for the other parts): per class the cases
# times its block of the stack, squared, times the parts' 1 / d over the
# class's scale (a block at a time, so that no N x PC temporary is made).
joint_class_distances <- function(joint, z, n_parts) {
  out <- vector("list", n_parts)
  if (is.null(joint)) return(out)
  n <- nrow(z)
  p <- joint$p
  n_classes <- ncol(joint$stack) / p
  z1 <- cbind(z, 1)
  inv <- joint$inv_q
  for (k in joint$parts) out[[k]] <- matrix(0, n, n_classes)
  for (c in seq_len(n_classes)) {
    block <- (c - 1L) * p + seq_len(p)
    y <- z1 %*% joint$stack[, block, drop = FALSE]      # N x P
    Qc <- (y * y) %*% inv[block, , drop = FALSE]
    for (i in seq_along(joint$parts)) out[[joint$parts[i]]][, c] <- Qc[, i]
  }
  out
}
