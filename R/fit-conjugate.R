# The conjugate update behind gau_fit(): the training data's class sums and
# within-class sums, the decorrelating map, the posterior, its exact draws,
# its evidence and its exact Student-t predictive.
#
# Per feature, sigma[j]^2 ~ inverse-gamma(a0, b0), mu[j, c] | sigma[j] ~
# normal(m0, sigma[j]^2 / k0), class proportions ~ Dirichlet(alpha); the
# posterior is of the same form and the predictive a product of Student-t's
# (notes/design.md writes out the update).  Everything runs on each
# feature divided by a power of two near its largest magnitude (`unit`),
# exact, so that sums of squares neither overflow nor underflow.

# The power of two near the largest magnitude of each column of X.
feature_unit <- function(X) {
  top <- vapply(seq_len(ncol(X)), function(j) {
    v <- max(abs(X[, j]), na.rm = TRUE)
    if (is.finite(v) && v > 0) v else 1
  }, numeric(1))
  2^round(log2(top))
}

# The training data summarised in one pass over the cases: X (N x P,
# original units, NA where a value is missing) divided by `unit`, then the
# class sums, the class means and the within-class residuals.  Returns
#   unit     the per-feature powers of two
#   counts   C x P observed values per class and feature
#   xbar     C x P class means (0 where a class has no value)
#   ssw      P within-class sums of squares
#   cross    P x P within-class cross-products (when `cross`; no NA then)
#   constant features constant within every class (one with a single
#            value in every case among them: the fit leaves those out, a
#            fold of the spread's cross-validation may have one)
#   lift     C x P the resolution floor's lifts of the class sums of
#            squares, already in `cross` (resolution_lift(); when `cross`)
#   range    P the features' ranges in the units `unit` (when `cross`)
class_statistics <- function(X, g, n_classes, cross, col_name, call,
                             by_class = FALSE) {
  p <- ncol(X)
  unit <- feature_unit(X)
  W <- X
  storage.mode(W) <- "double"
  for (j in seq_len(p)) W[, j] <- W[, j] / unit[j]
  has_na <- anyNA(W)
  sums <- class_rowsum(W, g, n_classes)
  counts <- if (has_na) {
    class_rowsum((!is.na(W)) + 0, g, n_classes)
  } else {
    matrix(as.double(tabulate(g, n_classes)), n_classes, p)
  }
  xbar <- sums / counts
  xbar[counts == 0] <- 0
  dimnames(xbar) <- dimnames(counts) <- NULL
  # The residuals, a column at a time so that no second N x P copy is made.
  for (j in seq_len(p)) W[, j] <- W[, j] - xbar[g, j]
  class_cross <- NULL
  if (cross && by_class) {
    # Each class's own scatter (for class-specific spreads), summed to the
    # pooled one: the same products as one crossprod().
    class_cross <- lapply(seq_len(n_classes), function(c) {
      crossprod(W[g == c, , drop = FALSE])
    })
    cp <- Reduce(`+`, class_cross)
    ssw <- diag(cp)
  } else if (cross) {
    cp <- crossprod(W)
    ssw <- diag(cp)
  } else {
    cp <- NULL
    ssw <- vapply(seq_len(p), function(j) sum(W[, j]^2, na.rm = TRUE),
                  numeric(1))
  }
  # Residuals of a feature constant within its classes are the rounding of
  # the class means, sums of squares of order n eps^2; only those features
  # are looked at value by value.
  constant <- logical(p)
  first <- NULL
  for (j in which(ssw < nrow(W) * 1e-26)) {
    if (is.null(first)) first <- match(seq_len(n_classes), g)
    v <- X[, j]
    ref <- v[first[g]]
    constant[j] <- all(v == ref | is.na(v) | is.na(ref))
  }
  if (any(constant)) {
    ssw[constant] <- 0
    if (!is.null(cp)) cp[constant, ] <- cp[, constant] <- 0
  }
  if (!is.null(cp)) {
    # The covariances get each class's sums of squares floored at its
    # resolution floor (the pooled ones the sum of the classes' lifts);
    # `ssw` stays the data's own, the total variance the priors scale by.
    # A feature constant within every class is left to the map's floor:
    # no class shows it varying, and it separates the classes as the
    # training data do (with the fit's warning).
    spans <- feature_range(X, unit)
    lifted <- add_lift(cp, class_cross, constant,
                       resolution_lift(X, unit, g, n_classes, W, class_cross,
                                       spans))
    cp <- lifted$cross
    class_cross <- lifted$class_cross
  }
  list(unit = unit, counts = counts, xbar = xbar, ssw = ssw, cross = cp,
       class_cross = class_cross, constant = constant,
       lift = if (!is.null(cp)) lifted$lift, range = if (!is.null(cp)) spans)
}

# The resolution floor's lifts (C x P) added to the classes' scatters
# `class_cross` (where made) and, summed, to the pooled one `cp`; a feature
# `constant` within every class takes none.  Returns the three, the lifts
# as added.
add_lift <- function(cp, class_cross, constant, lift) {
  lift[, constant] <- 0
  diag(cp) <- diag(cp) + colSums(lift)
  for (c in seq_along(class_cross)) {
    diag(class_cross[[c]]) <- diag(class_cross[[c]]) + lift[c, ]
  }
  list(cross = cp, class_cross = class_cross, lift = lift)
}

# A feature recorded on a lattice of spacing delta (0/1 features, counts,
# values rounded to a digit) whose n_c cases of a class share one value has
# a within-class sum of squares of 0, yet the class's next case may differ
# by delta: by the rule of succession with probability 1 / (n_c + 2), a
# variance of about delta^2 (n_c + 1) / (n_c + 2)^2.  Left at 0 (or at the
# small spread of a few cases), a new case one step off that value is
# hundreds of squared standard deviations from the class, and the class
# loses it for good (on mlbench's Zoo: a slug sent to insects, 19 nats).
# Where other classes vary in the feature, a class whose few cases do not
# has most likely not shown its variation yet.  So each class's sum of
# squares of feature j is floored at that variance times the class's
# n_c + 2 degrees of freedom, delta_j^2 (n_c + 1) / (n_c + 2); delta_j is
# the least gap between the feature's distinct training values, which on
# continuous data is so small against any class's spread that the floor
# never binds.  Returns the lifts (C x P, in the units `unit`, 0 where a
# class's own sum of squares is above its floor): W the within-class
# residuals, the classes' scatters `class_cross` where made, `range` the
# features' ranges.
resolution_lift <- function(X, unit, g, n_classes, W, class_cross,
                            range = feature_range(X, unit)) {
  p <- ncol(X)
  n_c <- tabulate(g, n_classes)
  ss <- if (!is.null(class_cross)) {
    t(vapply(class_cross, diag, numeric(p)))
  } else {
    vapply(seq_len(p), function(j) {
      class_rowsum(matrix(W[, j]^2), g, n_classes)[, 1L]
    }, numeric(n_classes))
  }
  # delta is at most the feature's range: a feature every class spreads
  # more than that (continuous ones, but for classes of a few cases) is
  # passed over without sorting its values.
  lattice_lift(matrix(ss, n_classes), n_c, range, unit, function(j) X[, j])
}

# The features' ranges (max - min) in the units `unit`.
feature_range <- function(X, unit) {
  vapply(seq_len(ncol(X)), function(j) {
    (max(X[, j]) - min(X[, j])) / unit[j]
  }, numeric(1))
}

# resolution_lift() from the classes' sums of squares `ss` (C x P) and
# counts n_c: `top` at least each feature's range (a feature no class
# spreads less than that is passed over), values(j) the feature's values.
lattice_lift <- function(ss, n_c, top, unit, values) {
  scale <- (n_c + 1) / (n_c + 2)
  lift <- matrix(0, length(n_c), ncol(ss))
  some <- n_c > 0
  for (j in which(colSums(ss[some, , drop = FALSE] <
                            outer(scale[some], top^2)) > 0)) {
    v <- sort(unique(values(j)))
    if (length(v) < 2L) next
    delta <- min(diff(v)) / unit[j]
    lift[some, j] <- pmax(scale[some] * delta^2 - ss[some, j], 0)
  }
  lift
}

# The class statistics of the cases of each cross-validation fold's
# training part (`fold` != k), as class_statistics() gives them (cross =
# TRUE, by_class = TRUE), from those of all the cases (`stats`, whose
# units they keep) less the held-out cases': with r = x - xbar_c the
# residuals about the whole class mean, a training part T of class c has
# mean xbar_c + rbar_T, rbar_T = -sum_H r / n_T, and scatter
# S_c - sum_H r r' - n_T rbar_T rbar_T', so that only the held-out cases
# are gone through.  The training parts are most of the cases, so no
# digits cancel beyond the scatters' own rounding; a feature whose
# within-class sum of squares falls to a rounding of the whole data's is
# looked at value by value, as class_statistics() does, and is constant
# within the classes there only if its values are.  The scatters are
# those before the resolution floor (the whole data's less its lift);
# each fold's own floor then comes from its training cases
# (lattice_lift(), the whole data's range bounding the part's).
fold_statistics <- function(stats, X, g, fold, folds) {
  p <- ncol(X)
  n_classes <- nrow(stats$xbar)
  n_c <- stats$counts[, 1L]
  top <- stats$range %||% feature_range(X, stats$unit)
  own <- lapply(seq_len(n_classes), function(c) {
    S <- stats$class_cross[[c]]
    diag(S) <- diag(S) - stats$lift[c, ]
    S
  })
  lapply(seq_len(folds), function(k) {
    h <- which(fold == k)
    gh <- g[h]
    R <- X[h, , drop = FALSE]
    storage.mode(R) <- "double"
    for (j in seq_len(p)) R[, j] <- R[, j] / stats$unit[j] - stats$xbar[gh, j]
    n_t <- n_c - tabulate(gh, n_classes)
    rbar <- -class_rowsum(R, gh, n_classes) / pmax(n_t, 1)      # C x P
    class_cross <- lapply(seq_len(n_classes), function(c) {
      if (n_t[c] == 0) return(matrix(0, p, p))
      own[[c]] - crossprod(R[gh == c, , drop = FALSE]) -
        n_t[c] * tcrossprod(rbar[c, ])
    })
    cp <- Reduce(`+`, class_cross)
    ssw <- diag(cp)
    xbar <- stats$xbar + rbar
    xbar[n_t == 0, ] <- 0
    constant <- logical(p)
    # (the training cases' rows, where a feature is looked at)
    train <- NULL
    rows <- function() {
      if (is.null(train)) train <<- which(fold != k)
      train
    }
    first <- NULL
    for (j in which(ssw <= 1e-12 * stats$ssw)) {
      if (is.null(first)) first <- match(seq_len(n_classes), g[rows()])
      v <- X[rows(), j]
      ref <- v[first[g[rows()]]]
      constant[j] <- all(v == ref)
    }
    if (any(constant)) {
      ssw[constant] <- 0
      cp[constant, ] <- cp[, constant] <- 0
    }
    ss <- matrix(t(vapply(class_cross, diag, numeric(p))), n_classes)
    lifted <- add_lift(cp, class_cross, constant,
                       lattice_lift(ss, n_t, top, stats$unit,
                                    function(j) X[rows(), j]))
    list(unit = stats$unit, counts = matrix(as.double(n_t), n_classes, p),
         xbar = xbar, ssw = ssw, cross = lifted$cross,
         class_cross = lifted$class_cross, constant = constant,
         lift = lifted$lift)
  })
}

# rowsum() by class, a row for every class (zeros for a class without
# cases, as a cross-validation fold may have).
class_rowsum <- function(W, g, n_classes) {
  sums <- rowsum(W, g, reorder = TRUE, na.rm = TRUE)
  if (nrow(sums) == n_classes) return(sums)
  out <- matrix(0, n_classes, ncol(W))
  out[as.integer(rownames(sums)), ] <- sums
  out
}

# The prior in the units of the statistics.  The default prior is centred on
# the data and scaled by them: m0 the overall mean, b0 = a0 times the
# overall variance, so that the prior guess of sigma^2
# (1 / E[1 / sigma^2] = b0 / a0) is the total variance and carries the
# weight of 2 a0 cases.  Measuring a feature in other units rescales m0 and
# b0 with it and leaves every probability as it is.  Given m0 and b0 are in
# the units of the features (the rotated ones when decorrelating).
# `prior` is gau_prior()'s settings.
conjugate_prior <- function(stats, features, classes, prior, call) {
  unit <- stats$unit
  n_j <- colSums(stats$counts)
  k0 <- per_element(prior$k0, "k0", features, "feature", call = call)
  a0 <- per_element(prior$a0, "a0", features, "feature", call = call)
  b0 <- prior$b0
  m0 <- prior$m0
  grand <- colSums(stats$xbar * stats$counts) / n_j
  between <- colSums(stats$counts * sweep(stats$xbar, 2L, grand)^2)
  total_var <- (stats$ssw + between) / pmax(n_j - 1, 1)
  m0 <- if (is.null(m0)) stats::setNames(grand, features) else
    per_element(m0, "m0", features, "feature", call = call) / unit
  b0 <- if (is.null(b0)) {
    b <- a0 * total_var
    if (any(!is.finite(b) | b <= 0)) {
      abort_input(sprintf(
        paste0("`a0` = %s makes the default `b0` (a0 times the variance of ",
               "the feature) %s; give a smaller `a0` or `b0` itself"),
        format(a0[!is.finite(b) | b <= 0][1L]),
        if (any(!is.finite(b))) "infinite" else "0"
      ), call)
    }
    b
  } else {
    b <- per_element(b0, "b0", features, "feature", call = call) / unit^2
    if (any(!is.finite(b) | b <= 0)) {
      abort_input(sprintf(
        paste0("`b0` = %s is out of range in the units of the data (its ",
               "square root against values near %s)"),
        format(b0[!is.finite(b) | b <= 0][1L] %||% b0[1L]),
        format(unit[!is.finite(b) | b <= 0][1L])
      ), call)
    }
    b
  }
  if (any(!is.finite(m0))) {
    abort_input(sprintf(
      "`m0` = %s is out of range in the units of the data", format(m0[1L])
    ), call)
  }
  alpha <- per_element(prior$alpha, "alpha", classes, "class", call = call)
  list(k0 = k0, a0 = a0, b0 = stats::setNames(b0, features),
       m0 = stats::setNames(m0, features), alpha = alpha)
}

# The posterior of the statistics under the prior, P x C where by class.  A
# prior parameter so large that the posterior overflows is named.
conjugate_posterior <- function(stats, prior, features, classes, call) {
  counts <- t(stats$counts)                             # P x C
  xbar <- t(stats$xbar)
  k <- prior$k0 + counts
  # m = (k0 m0 + n xbar) / k and k0 n / k (xbar - m0)^2, written with the
  # weights n / k and k0 / k (at most 1) so that no product overflows.
  m <- prior$m0 + (xbar - prior$m0) * (counts / k)
  shrink <- (xbar - prior$m0)^2 * counts * (prior$k0 / k)
  a_n <- prior$a0 + rowSums(counts) / 2
  b_n <- prior$b0 + stats$ssw / 2 + rowSums(shrink) / 2
  culprit <- if (any(!is.finite(k))) "k0" else if (any(!is.finite(a_n)))
    "a0" else if (any(!is.finite(m))) "m0" else if (any(!is.finite(b_n)))
    if (any(!is.finite(rowSums(shrink)))) "m0" else "b0" else NULL
  if (!is.null(culprit)) {
    abort_input(sprintf(
      paste0("`%s` is so large that the posterior is not finite; give a ",
             "value nearer the scale of the data"), culprit
    ), call)
  }
  dimnames(k) <- dimnames(m) <- list(features, classes)
  names(a_n) <- names(b_n) <- features
  n_c <- stats$counts[, 1L]
  list(m = m, k = k, a = a_n, b = b_n, alpha = prior$alpha + n_c)
}

# The normal-inverse-Wishart posterior of a decorrelated fit, in the rotated
# units z.  The model: a case of class c is N(mu_c, Sigma), one full
# covariance shared by the classes, with
#
#   Sigma         ~ IW(nu, Psi0),  Psi0 the shrinkage target A I of the map
#   mu_c | Sigma  ~ N(m0, Sigma / k0)
#
# (nu, A) the evidence's choice (decorrelating_map()).  A posteriori
# Sigma ~ IW(nu + n, Psi) with
#
#   Psi = Psi0 + S_W + sum_c k0 n_c / k_c (zbar_c - m0) (zbar_c - m0)'
#
# and mu_c | Sigma ~ N(m_c, Sigma / k_c).  The map makes Psi0 + S_W =
# (A + m) I exactly, so Psi is that plus the small between-class term of
# the means' prior.  A new case of class c is then multivariate t with
# nu + n - P + 1 degrees of freedom, location m_c and scale matrix
# Psi (1 + 1 / k_c) / (nu + n - P + 1): the covariance's uncertainty
# carried, not plugged in.
niw_posterior <- function(post, prior, stats, map, n, call) {
  p <- nrow(post$m)
  k0 <- unique(unname(prior$k0))
  if (length(k0) != 1L) {
    abort_input(paste0(
      "`k0` must be one number with `decorrelate = TRUE`: the class means ",
      "share the full covariance's prior, and one weight"
    ), call)
  }
  n_c <- stats$counts[, 1L]
  d <- t(stats$xbar) - prior$m0                          # P x C
  w <- n_c / (1 + n_c / k0)                   # k0 n_c / k_c, no overflow
  psi <- diag(map$A + map$m, p) + (d * rep(w, each = p)) %*% t(d)
  list(m = unname(post$m), k = k0 + n_c, df = map$nu + n - p + 1,
       psi = unname(psi))
}

# Class-specific spreads (`spread` a number lambda in (0, 1)), in the
# rotated units: a case of class c is N(mu_c, Sigma_c), each class with its
# own covariance, shrunk towards the shared one by the hierarchical prior
#
#   Sigma_c        ~ IW(w_c + P + 1, w_c Sbar),   w_c = lambda / (1 - lambda) n_c
#   mu_c | Sigma_c ~ N(m0, Sigma_c / k0)
#
# centred (its mean) on Sbar = Psi / (df - 2), the shared model's posterior
# mean of Sigma, with the weight of w_c cases: lambda is the share of the
# prior in the posterior mean of Sigma_c, (w_c Sbar + S_c) / (w_c + n_c),
# as rda's lambda is of the pooled covariance.  A posteriori
# Sigma_c ~ IW(w_c + P + 1 + n_c, Psi_c) with
#
#   Psi_c = w_c Sbar + S_c + k0 n_c / k_c (zbar_c - m0) (zbar_c - m0)',
#
# S_c the class's own scatter, and a new case of class c is multivariate t
# with df_c = w_c + n_c + 2 degrees of freedom, location m_c and scale
# matrix Psi_c (1 + 1 / k_c) / df_c.  lambda -> 1 gives the plug-in normal
# with the shared Sbar, small lambda a Bayesian qda.  A class without cases
# (in a cross-validation fold only) has no prior weight of its own, and
# keeps the shared posterior.
niw_class_spread <- function(niw, stats, prior, lambda) {
  p <- nrow(niw$m)
  n_c <- stats$counts[, 1L]
  k0 <- niw$k - n_c
  sbar <- niw$psi / (niw$df - 2)
  d <- t(stats$xbar) - prior$m0
  psi <- array(0, c(p, p, length(n_c)))
  w <- lambda / (1 - lambda) * n_c
  for (c in seq_along(n_c)) {
    psi[, , c] <- if (n_c[c] == 0) niw$psi else w[c] * sbar +
      stats$class_cross[[c]] +
      n_c[c] / (1 + n_c[c] / k0[c]) * tcrossprod(d[, c])
  }
  niw$psi_class <- psi
  niw$df_class <- w + n_c + 2
  niw$df_class[n_c == 0] <- niw$df
  niw
}

# The scale matrix and degrees of freedom of class c's multivariate t.
niw_class <- function(niw, c) {
  if (is.null(niw$psi_class)) list(psi = niw$psi, df = niw$df) else
    list(psi = niw$psi_class[, , c], df = niw$df_class[c])
}

# The components of a fit's predictive: list(niw, weight) per component,
# one (weight 1) unless the spread is stacked (`niw$parts`).
niw_parts <- function(niw) {
  if (is.null(niw$parts)) return(list(list(niw = niw, weight = 1)))
  lapply(niw$parts, function(part) {
    one <- niw
    one$parts <- NULL
    one$psi_class <- part$psi_class
    one$df_class <- part$df_class
    list(niw = one, weight = part$weight)
  })
}

# Exact draws: sigma^2 from its inverse-gamma, then the means given it, in
# the units of the statistics; multiplied back to the features' units.
draw_posterior <- function(post, unit, draws, call) {
  p <- length(post$a)
  n_classes <- ncol(post$m)
  sigma2 <- matrix(1 / stats::rgamma(p * draws, shape = post$a,
                                     rate = post$b), p, draws)
  sigma <- sqrt(sigma2)
  mu <- as.vector(post$m) + stats::rnorm(p * n_classes * draws) *
    sigma[rep(seq_len(p), n_classes), , drop = FALSE] / sqrt(as.vector(post$k))
  dim(mu) <- c(p, n_classes, draws)
  # (a decorrelated fit's units are 1; min() and max() allocate nothing,
  # and are NaN or infinite where any draw is)
  if (any(unit != 1)) {
    sigma <- sigma * unit
    mu <- mu * unit
  }
  if (any(!is.finite(sigma) | sigma <= 0) ||
      !all(is.finite(c(min(mu), max(mu))))) {
    abort_input(paste0(
      "the posterior draws of `sigma` or `mu` are not finite positive ",
      "numbers in the features' units (the prior `a0`, `b0` against data ",
      "at the edge of double range); rescale the features or give a ",
      "larger `a0`"
    ), call)
  }
  list(mu = mu, sigma = sigma)
}

# The log marginal likelihood of the training data under the conjugate
# model: the Dirichlet-multinomial probability of the labels times, per
# feature, the normal-inverse-gamma evidence of its values given the labels,
# in the features' units (the Jacobian of the units and, when decorrelating,
# of the map, counted).
log_evidence <- function(post, prior, stats, log_det_unit) {
  counts <- t(stats$counts)
  n_j <- rowSums(counts)
  per_feature <- -n_j / 2 * log(2 * pi) +
    rowSums(0.5 * log(prior$k0 / post$k)) +
    prior$a0 * log(prior$b0) - post$a * log(post$b) +
    lgamma(post$a) - lgamma(prior$a0)
  alpha <- prior$alpha
  n_c <- stats$counts[, 1L]
  labels <- lgamma(sum(alpha)) - lgamma(sum(alpha) + sum(n_c)) +
    sum(lgamma(alpha + n_c) - lgamma(alpha))
  sum(per_feature) + labels + log_det_unit
}
