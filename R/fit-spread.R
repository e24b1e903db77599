# The class spread a fit chooses: the candidates, their cross-validation,
# the choice of a stack of their predictives (its weights: R/fit-stack.R)
# and its calibration.

# The log predictive densities of the cases z (rows, rotated units) under
# a NIW posterior, shared or class-specific spread, in their parts:
# log f_c = const_c - e_c log1p(q_c), q_c = Q_c / df_c (N x C) and
# e_c = (df_c + P) / 2.  Scaling every scale matrix by t divides each q_c
# by t and adds -P / 2 log t to every const_c alike, which the class
# probabilities do not see.
niw_log_terms <- function(niw, z) {
  p <- ncol(z)
  n_classes <- ncol(niw$m)
  q <- matrix(0, nrow(z), n_classes)
  const <- e <- numeric(n_classes)
  for (c in seq_len(n_classes)) {
    cl <- niw_class(niw, c)
    R <- chol(cl$psi)
    s <- (1 + 1 / niw$k[c]) / cl$df
    u <- backsolve(R, t(z) - niw$m[, c], transpose = TRUE)
    Q <- colSums(u^2) / s
    const[c] <- lgamma((cl$df + p) / 2) - lgamma(cl$df / 2) -
      p / 2 * log(cl$df * pi) - sum(log(diag(R))) - p / 2 * log(s)
    e[c] <- (cl$df + p) / 2
    q[, c] <- Q / cl$df
  }
  list(const = const, e = e, q = q)
}

# niw_log_terms() of the shared candidate and of the class-specific ones
# of `grid` (niw_class_spread()) at once, one list per candidate (NULL
# where a candidate cannot be fitted), through the shared work: with
# Sbar = L'L and B_c = S_c + k0 n_c / k_c d_c d_c' (the part of Psi_c that
# does not depend on lambda), L^-T B_c L^-1 = V_c D_c V_c' gives
#
#   Psi_c(lambda) = w_c Sbar + B_c = L' V_c (w_c I + D_c) V_c' L,
#
# so with y = (z - m_c) L^-1 V_c, Q_c = sum_j y_j^2 / (w_c + d_j) for every
# lambda and log |Psi_c| = log |Sbar| + sum_j log(w_c + d_j); the shared
# Psi = (df - 2) Sbar has Q = |y|^2 / (df - 2).  The y of all classes come
# from the product of the cases (with a column of ones) and
# [L^-1 V_c; -m_c' L^-1 V_c], and the Q of all lambdas from one product of
# y^2, per class.  NULL where Sbar has no Cholesky factor or the classes'
# scatters no eigenvectors (the caller goes candidate by candidate).
niw_spread_terms <- function(niw, stats, prior, z, grid) {
  p <- ncol(z)
  n <- nrow(z)
  n_classes <- ncol(niw$m)
  n_c <- stats$counts[, 1L]
  k0 <- niw$k - n_c
  sbar <- niw$psi / (niw$df - 2)
  L <- tryCatch(chol(sbar), error = function(e) NULL)
  if (is.null(L)) return(NULL)
  Li <- backsolve(L, diag(p))
  d <- t(stats$xbar) - prior$m0
  eig <- tryCatch(lapply(seq_len(n_classes), function(c) {
    if (n_c[c] == 0) return(list(values = rep(NA_real_, p), vectors = diag(p)))
    B <- stats$class_cross[[c]] +
      n_c[c] / (1 + n_c[c] / k0[c]) * tcrossprod(d[, c])
    e <- eigen(crossprod(Li, B %*% Li), symmetric = TRUE)
    if (all(is.finite(e$values))) e
  }), error = function(e) NULL)
  if (is.null(eig) || any(vapply(eig, is.null, logical(1)))) return(NULL)
  z1 <- cbind(z, 1)
  log_det_sbar <- 2 * sum(log(diag(L)))
  # Each candidate's df and scale factors s df per class (C x K + 1, the
  # shared candidate first), and its q = Q / df filled a class at a time.
  n_grid <- length(grid)
  wl <- outer(n_c, grid / (1 - grid))                 # C x K
  df <- cbind(niw$df, wl + n_c + 2)
  df[n_c == 0, ] <- niw$df
  s <- (1 + 1 / niw$k) / df
  sdf <- s * df
  q <- rep(list(matrix(0, n, n_classes)), n_grid + 1L)
  log_det <- matrix(0, n_classes, n_grid)
  bad <- rep(FALSE, n_grid)
  # Per class y^2 times [1, 1 / (w_c + d_j)]: |y|^2 (the shared candidate's
  # Q times df - 2) and the Q of every lambda.
  for (c in seq_len(n_classes)) {
    W <- Li %*% eig[[c]]$vectors
    yc <- z1 %*% rbind(W, -drop(crossprod(niw$m[, c], W)))
    if (n_c[c] == 0) {
      # (a class without cases keeps the shared posterior in every one)
      r2 <- .rowSums(yc * yc, n, p) / (niw$df - 2)
      for (i in seq_len(n_grid + 1L)) q[[i]][, c] <- r2 / sdf[c, i]
      log_det[c, ] <- p * log(niw$df - 2) + log_det_sbar
      next
    }
    den <- outer(eig[[c]]$values, wl[c, ], `+`)       # P x K
    bad <- bad | colSums(!(den > 0)) > 0L
    Qc <- (yc * yc) %*% cbind(1, 1 / den)
    q[[1L]][, c] <- Qc[, 1L] / (niw$df - 2) / sdf[c, 1L]
    for (i in seq_len(n_grid)) q[[i + 1L]][, c] <- Qc[, i + 1L] / sdf[c, i + 1L]
    log_det[c, ] <- log_det_sbar + colSums(log(pmax(den, .Machine$double.xmin)))
  }
  log_det <- cbind(p * log(niw$df - 2) + log_det_sbar, log_det)
  lapply(seq_len(n_grid + 1L), function(i) {
    if (i > 1L && bad[i - 1L]) return(NULL)
    list(const = lgamma((df[, i] + p) / 2) - lgamma(df[, i] / 2) -
           p / 2 * log(df[, i] * pi) - log_det[, i] / 2 - p / 2 * log(s[, i]),
         e = (df[, i] + p) / 2, q = q[[i]])
  })
}

# The pooling strengths spread = "auto" chooses from (besides the shared
# covariance), as shares lambda of the prior in each class's covariance.
spread_grid <- c(0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.995)

# Held-out cases the cross-validation of the spread scores at most: in
# larger training sets each fold is still fitted on all its training
# cases (the fit the spread is chosen for has them all), and scores a
# stratified subset of its held-out ones (every k-th of each class), which
# estimates the same cross-validated log score at a bounded cost.
spread_cv_cases <- 5000

# The cases of the spread's cross-validation and their folds: `folds`
# folds stratified by position within the class (so that the choice is
# the same on every call), and `score`, the cases scored where held out:
# all of them, or where there are more than spread_cv_cases, every k-th
# block of `folds` consecutive cases of each class (a case of each fold;
# each class's first case among them), so that every fold scores about
# as many of each class.
spread_cases <- function(X, g, folds = 5L) {
  n <- length(g)
  # (the position of each case within its class, by one stable sort)
  o <- order(g, method = "radix")
  start <- match(g, g[o])
  pos <- integer(n)
  pos[o] <- seq_len(n)
  pos <- pos - start + 1L
  score <- rep(TRUE, n)
  if (n > spread_cv_cases) {
    step <- ceiling(n / spread_cv_cases)
    score <- ((pos - 1L) %/% folds) %% step == 0L
  }
  list(X = X, g = g, fold = (pos - 1L) %% folds + 1L, folds = folds,
       score = score)
}

# The spread chosen from the training data alone: the held-out class
# probabilities of the cases `cv` scores (spread_cases()) under each candidate
# (the shared covariance and the class-specific ones of `grid`) by K-fold
# cross-validation, each fold's fit made as the whole fit is (its own
# decorrelating map, shrinkage and posteriors).  A fold without a case of
# some class is fitted with that class on its prior alone, and its held-out
# cases of that class are left out (no fit of the fold could know them).
# Returns, per scored held-out case kept (rows) and candidate (columns
# "shared" and the lambdas), what the candidates' log predictives are made
# of (niw_log_terms(): q, a list of K N x C; const and e, folds x C x K, with the
# folds' log class priors lp, folds x C), so that the held-out log losses
# follow for any scaling t of every candidate's covariance (cv_loss());
# `loss` is that at t = 1.  A candidate a fold cannot fit counts as
# infinite; NULL where a fold cannot be fitted at all.
spread_cv <- function(cv, classes, prior, shrink, grid) {
  X <- cv$X
  g <- cv$g
  scored <- if (is.null(cv$score)) seq_along(g) else which(cv$score)
  n <- length(scored)
  fold <- cv$fold[scored]
  y <- g[scored]
  n_classes <- length(classes)
  n_cand <- length(grid) + 1L
  names_ <- c("shared", format(grid))
  # (q: one N x C matrix per candidate)
  q <- rep(list(matrix(0, n, n_classes)), n_cand)
  const <- e <- array(0, c(cv$folds, n_classes, n_cand))
  lp <- matrix(0, cv$folds, n_classes)
  failed <- matrix(FALSE, cv$folds, n_cand)
  keep <- rep(TRUE, n)
  quiet <- function(e) NULL
  for (k in seq_len(cv$folds)) {
    train <- cv$fold != k
    at <- which(fold == k)                 # the fold's scored cases
    tr_n <- tabulate(g[train], n_classes)
    if (length(at) == 0L || sum(tr_n > 0L) < 2L) return(NULL)
    keep[at] <- tr_n[y[at]] > 0L
    # (a fold's class statistics do not depend on the map: made once where
    # the caller keeps them, in cv$cache, for both maps' folds)
    key <- paste0("fold", k)
    part <- tryCatch(spread_fold(X[train, , drop = FALSE], g[train], classes,
                                 prior, shrink, cv$floor,
                                 if (is.environment(cv$cache)) cv$cache[[key]]),
                     error = quiet, warning = quiet)
    if (is.null(part)) return(NULL)
    if (is.environment(cv$cache)) cv$cache[[key]] <- part$raw
    z <- model_units(part, X[scored[at], , drop = FALSE])
    lp[k, ] <- log(part$alpha / sum(part$alpha))
    fast <- tryCatch(niw_spread_terms(part$niw, part$stats, part$prior, z,
                                      grid), error = function(e) NULL)
    for (i in seq_len(n_cand)) {
      terms <- fast[[i]]
      if (is.null(terms) || !all(is.finite(terms$q), is.finite(terms$const))) {
        # (candidate by candidate, from its own posterior)
        niw <- if (i == 1L) part$niw else tryCatch(
          niw_class_spread(part$niw, part$stats, part$prior, grid[i - 1L]),
          error = function(e) NULL)
        terms <- if (!is.null(niw)) {
          tryCatch(niw_log_terms(niw, z), error = function(e) NULL)
        }
      }
      if (is.null(terms)) {
        failed[k, i] <- TRUE
        next
      }
      q[[i]][at, ] <- terms$q
      const[k, , i] <- terms$const
      e[k, , i] <- terms$e
    }
  }
  if (!all(keep)) q <- lapply(q, function(m) m[keep, , drop = FALSE])
  out <- list(q = q, const = const, e = e, lp = lp, failed = failed,
              fold = fold[keep], y = y[keep], names = names_)
  out$loss <- cv_loss(out, 1)
  out
}

# The held-out log losses (cases x candidates `which`) of spread_cv()'s
# candidates with every scale matrix multiplied by t: the class
# probabilities softmax_c(const_c - e_c log1p(q_c / t) + lp_c).
cv_loss <- function(cvr, t, which = seq_along(cvr$q)) {
  n <- length(cvr$y)
  truth <- cbind(seq_len(n), cvr$y)
  loss <- matrix(Inf, n, length(which),
                 dimnames = list(NULL, cvr$names[which]))
  folds <- nrow(cvr$lp)
  for (i in seq_along(which)) {
    k <- which[i]
    qk <- cvr$q[[k]]
    # (each fold's const + lp and e spread to its cases)
    j <- (matrix(cvr$const[, , k], folds) + cvr$lp)[cvr$fold, , drop = FALSE] -
      matrix(cvr$e[, , k], folds)[cvr$fold, , drop = FALSE] *
        log1p(if (t == 1) qk else qk / t)
    top <- row_max(j)
    li <- top + log(.rowSums(exp(j - top), n, ncol(j))) - j[truth]
    li[cvr$failed[cvr$fold, k]] <- Inf
    loss[, i] <- li
  }
  loss
}

# The covariance factor t in [1, 20] (probabilities flattened by at most
# 20, never sharpened) that maximises the cross-validated log score
# of the mixture of the candidates with weights `w` (those with w > 0),
# S(u) = sum_i log sum_k w_k exp(-loss_ik(e^u)), on u = log t by Newton
# steps with its analytic derivatives (calibration_search()), to rounding,
# so that data that differ by rounding (other units) get the same t to
# rounding.  With j_c = const_c - e_c log1p(r_c) + lp_c, r_c = q_c / t, and
# p_c the class probabilities,
#
#   a_c = dj_c / du = e_c r_c / (1 + r_c),
#   b_c = d2j_c / du2 = -e_c r_c / (1 + r_c)^2,
#   dloss / du = sum_c p_c a_c - a_y,
#   d2loss / du2 = sum_c p_c (b_c + a_c^2) - (sum_c p_c a_c)^2 - b_y,
#
# and with rho_ik the mixture's responsibilities, S' = -sum_ik rho_ik
# dloss_ik and S'' = sum_i (sum_k rho_ik (dloss_ik^2 - d2loss_ik) -
# (sum_k rho_ik dloss_ik)^2).  The factor does not go
# below 1: the held-out log score is unbounded below, and folds that hold
# no badly predicted case (often, with few cases) would sharpen the
# probabilities of cases a new badly predicted one makes costly (iris,
# 100 training cases: the bound reached on 3 of 20 splits, held-out log
# loss 0.057 to 0.073).
choose_calibration <- function(cvr, w) {
  use <- which(w > 0)
  lw <- log(w[use])
  n <- length(cvr$y)
  truth <- cbind(seq_len(n), cvr$y)
  lp <- cvr$lp[cvr$fold, , drop = FALSE]
  # (each part's const + lp, and its true class's terms, once)
  parts <- lapply(use, function(k) {
    pt <- list(q = cvr$q[[k]], e = matrix(cvr$e[cvr$fold, , k], n),
               cl = matrix(cvr$const[cvr$fold, , k], n) + lp,
               bad = cvr$failed[cvr$fold, k])
    pt$qy <- pt$q[truth]
    pt$ey <- pt$e[truth]
    pt$cy <- pt$cl[truth]
    pt
  })
  # The score at u and its first two derivatives.
  at <- function(u) {
    t <- exp(u)
    loss <- d1 <- d2 <- matrix(0, n, length(use))
    for (i in seq_along(use)) {
      pt <- parts[[i]]
      r <- pt$q / t
      j <- pt$cl - pt$e * log1p(r)
      top <- row_max(j)
      pr <- exp(j - top)
      tot <- .rowSums(pr, n, ncol(pr))
      pr <- pr / tot
      ry <- pt$qy / t
      loss[, i] <- top + log(tot) - (pt$cy - pt$ey * log1p(ry))
      a <- pt$e * r / (1 + r)
      b <- -a / (1 + r)
      ma <- .rowSums(pr * a, n, ncol(pr))
      ay <- pt$ey * ry / (1 + ry)
      d1[, i] <- ma - ay
      d2[, i] <- .rowSums(pr * (b + a * a), n, ncol(pr)) - ma^2 +
        ay / (1 + ry)
      loss[pt$bad, i] <- Inf
      d1[pt$bad, i] <- d2[pt$bad, i] <- 0
    }
    l <- rep(lw, each = n) - loss
    top <- row_extreme(l, pmax)
    top[!is.finite(top)] <- 0
    resp <- exp(l - top)
    tot <- rowSums(resp)
    ok <- tot > 0
    resp <- resp[ok, , drop = FALSE] / tot[ok]
    d1 <- d1[ok, , drop = FALSE]
    m1 <- rowSums(resp * d1)
    list(score = sum(top[ok] + log(tot[ok])), grad = -sum(m1),
         hess = sum(rowSums(resp * (d1 * d1 - d2[ok, , drop = FALSE])) - m1^2))
  }
  exp(calibration_search(at, log(20)))
}

# The u in [0, upper] that maximises a smooth S(u) (`at(u)`: its score,
# grad and hess): 0 where S falls from there, else Newton steps on S' = 0
# kept inside the bracket that S' changes sign in (halving it where a step
# would leave it or S is not concave there), until the step (taken or
# next) is below 1e-10; upper where S still rises there.  Five to eight evaluations where
# a golden-section search to 1e-4 and a Newton finish took about 30.
calibration_search <- function(at, upper) {
  lo <- 0
  cur <- at(lo)
  if (!(cur$grad > 0)) return(lo)
  hi <- upper
  hi_known <- FALSE
  u <- lo
  for (step in 1:60) {
    newton <- if (is.finite(cur$hess) && cur$hess < 0) u - cur$grad / cur$hess
    if (!is.null(newton) && abs(newton - u) < 1e-10) break
    u_new <- if (!is.null(newton) && newton > lo && newton < hi) newton else
      if (!hi_known && !is.null(newton) && newton >= hi) hi else (lo + hi) / 2
    new <- at(u_new)
    if (u_new == upper && new$grad >= 0) return(upper)
    if (new$grad > 0) lo <- u_new else {
      hi <- u_new
      hi_known <- TRUE
    }
    done <- abs(u_new - u) < 1e-10 || hi - lo < 1e-10
    u <- u_new
    cur <- new
    if (done) break
  }
  u
}

# One fold's fit, as fit_conjugate() makes it (b0 the fold's default: a
# given b0 is of the whole data's rotated features), from its class
# statistics `stats` where given (`raw` of an earlier call on the cases).
spread_fold <- function(X, g, classes, prior, shrink, floor = NULL,
                        stats = NULL) {
  n_classes <- length(classes)
  call <- NULL
  # (X is looked at only where the statistics are not given, so that a
  # fold's training cases are not copied out then)
  if (is.null(stats)) {
    stats <- class_statistics(X, g, n_classes, cross = TRUE,
                              col_name = function(j) paste0("x", j),
                              call = call, by_class = TRUE)
  }
  features <- paste0("x", seq_len(ncol(stats$xbar)))
  dm <- decorrelating_map(stats, length(g), features, shrink, call, floor)
  prior["b0"] <- list(NULL)
  prior <- conjugate_prior(dm$stats, colnames(dm$map$rotation), classes,
                           prior, call)
  std <- conjugate_posterior(dm$stats, prior, colnames(dm$map$rotation),
                             classes, call)
  niw <- niw_posterior(std, prior, dm$stats, dm$map, length(g), call)
  list(map = dm$map, stats = dm$stats, prior = prior, niw = niw,
       alpha = std$alpha, raw = stats)
}

# The spread of a decorrelated fit: a given lambda, or the stack of the
# candidates (the shared covariance, lambda = 1, and the class-specific
# ones of spread_grid; "class": these only) whose mixture of predictive
# class probabilities has the best cross-validated log score of the
# training labels (stack_weights()).  The `stack_parts` largest weights
# are kept (each part costs about one shared predictive, times the classes,
# at predict time), those below 1 % dropped, and the kept parts' weights
# are those of the best stack of them alone (stack_weights() again); the
# shared model then keeps at least `shared_floor` of the weight
# (floor_shared(), R/fit-stack.R), except with spread = "class".
#
# With `shrink = NULL` two decorrelating maps compete as well: the
# correlations shrunk by the evidence's amount, and not shrunk.  The
# evidence weighs how well the prior explains the features; where the
# cases are many against the features it can still shrink a correlation
# the labels depend on, so each map stacks its own candidates on the same
# folds and the better stacked score wins (the evidence's on a tie, and
# alone where a fold cannot be fitted unshrunk).  Returns the parts'
# lambdas and weights, the chosen map's candidates' cross-validated log
# losses, the shrinkage to fit with (NULL: the evidence's), each map's
# stacked loss and the covariance factor (`calibrate`).
#
# The factor t multiplies every candidate's within-class scale matrix:
# the folds' predictives are multivariate t, so that of any t follows
# from the folds' squared distances (spread_cv()).  With `calibrate =
# TRUE` it is the t that scores best given the chosen map's stacking
# weights (choose_calibration()), and the weights are then chosen again
# given t where that scores better; a given t is used as it is, with the
# same second choice of weights, so a fit given the factor it chose is
# the same fit.  The maps compete uncalibrated (`shrink_cv`), which
# leaves the choice of map as it was and calibrates one stack only.  Tails heavier than the model's, or classes too few to
# estimate their covariance, show as t > 1.
stack_parts <- 3L
choose_spread <- function(control, X, g, classes, prior, call,
                          floor = NULL, stats = NULL) {
  spread <- control$spread
  shrink <- control$shrink
  calibrate <- control$calibrate
  if (is.numeric(spread)) {
    return(list(choice = "given", lambda = spread, weight = 1,
                shrink = shrink))
  }
  lambdas <- c(1, spread_grid)
  use <- if (spread == "class") -1L else seq_along(lambdas)
  cases <- spread_cases(X, g)
  # (the whole data's variance floor: a fold may miss a rare level)
  cases$floor <- floor
  cases$cache <- new.env(parent = emptyenv())
  if (!is.null(stats) && !all(cases$score)) {
    # (many cases: the folds' statistics from the whole data's)
    folds <- fold_statistics(stats, X, g, cases$fold, cases$folds)
    for (k in seq_along(folds)) cases$cache[[paste0("fold", k)]] <- folds[[k]]
  }
  weights_of <- function(loss) {
    P <- exp(-loss)
    w <- numeric(length(lambdas))
    w[use] <- stack_weights(P[, use, drop = FALSE])
    keep <- which(w >= 0.01 & rank(-w, ties.method = "first") <= stack_parts)
    w[] <- 0
    w[keep] <- stack_weights(P[, keep, drop = FALSE])
    if (spread != "class") w <- floor_shared(w)
    names(w) <- c("shared", format(spread_grid))
    w
  }
  stack_score <- function(loss, w) -mean(log(exp(-loss) %*% w))
  stacked <- function(s) {
    cvr <- spread_cv(cases, classes, prior, s, spread_grid)
    if (is.null(cvr)) return(NULL)
    w <- weights_of(cvr$loss)
    list(loss = cvr$loss, w = w, score = stack_score(cvr$loss, w), cvr = cvr)
  }
  # The chosen map's stack calibrated: t given its weights, then the
  # weights again given t where they score better.
  calibrated <- function(best) {
    t <- if (isTRUE(calibrate)) choose_calibration(best$cvr, best$w) else
      if (isFALSE(calibrate)) 1 else calibrate
    if (t != 1) {
      loss <- cv_loss(best$cvr, t)
      w_t <- weights_of(loss)
      best$w <- if (stack_score(loss, w_t) < stack_score(loss, best$w)) w_t else
        best$w
      best$loss <- loss
    }
    best$t <- t
    if (isTRUE(control$noise)) best <- with_label_noise(best)
    best
  }
  # The label noise given t and the weights (R/fit-stack.R): the stack's
  # held-out log probabilities of the cases' classes against their folds'
  # priors.
  with_label_noise <- function(best) {
    use <- best$w > 0
    lw <- rep(log(best$w[use]), each = nrow(best$loss)) -
      best$loss[, use, drop = FALSE]
    top <- row_max(lw)
    top[!is.finite(top)] <- 0
    cvr <- best$cvr
    best$noise <- choose_noise(top + log(rowSums(exp(lw - top))),
                               cvr$lp[cbind(cvr$fold, cvr$y)])
    best
  }
  best <- stacked(shrink)
  if (is.null(best)) {
    if (spread == "class") {
      abort_input(paste0(
        "`spread = \"class\"` could not cross-validate the pooling ",
        "strength (a class too small to split, or a fold that cannot be ",
        "fitted); give it as a number in (0, 1)"), call)
    }
    return(list(choice = "shared", lambda = 1, weight = 1, cv = NULL,
                shrink = shrink))
  }
  shrink_cv <- NULL
  if (is.null(shrink)) {
    none <- stacked(0)
    shrink_cv <- c(evidence = best$score,
                   none = if (is.null(none)) NA_real_ else none$score)
    if (!is.null(none) && none$score < best$score) {
      best <- none
      shrink <- 0
    }
  }
  best <- calibrated(best)
  cv <- colMeans(best$loss)
  names(cv) <- names(best$w)
  keep <- best$w > 0
  list(choice = if (!any(keep[-1L])) "shared" else "stacked",
       lambda = lambdas[keep], weight = unname(best$w[keep]), cv = cv,
       weights = best$w, shrink = shrink, shrink_cv = shrink_cv,
       calibration = if (isTRUE(calibrate)) best$t, noise = best$noise)
}

# The covariance factor of a fit and how it came: "cv" (chosen by the
# spread's cross-validation), "given", "off" (`calibrate = FALSE`) or
# "none" (`calibrate = TRUE` where no cross-validation ran: a given or
# shared spread, `decorrelate = FALSE`, folds that cannot be fitted).
fit_calibration <- function(calibrate, spread_fit) {
  if (is.numeric(calibrate)) return(list(factor = calibrate, by = "given"))
  if (isFALSE(calibrate)) return(list(factor = 1, by = "off"))
  t <- spread_fit$calibration
  if (is.null(t)) list(factor = 1, by = "none") else
    list(factor = t, by = "cv")
}

# The label noise of a fit (`noise` the setting): the folds' choice
# (choose_spread()), the given share, or 0.
fit_noise <- function(noise, spread_fit) {
  if (isFALSE(noise)) return(0)
  if (is.numeric(noise)) return(noise)
  spread_fit$noise %||% 0
}
