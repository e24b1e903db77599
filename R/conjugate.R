# The conjugate update behind gau_fit(): the training data's class sums and
# within-class sums, the decorrelating map, the posterior, its exact draws,
# its evidence and its exact Student-t predictive.
#
# The model is the one pred_gau() evaluates.  Feature j of a case of class c
# is normal with mean mu[j, c] and standard deviation sigma[j], features
# independent given the class, one sigma per feature shared by all classes.
# Prior, independently per feature:
#
#   sigma[j]^2          ~ inverse-gamma(a0[j], b0[j])
#   mu[j, c] | sigma[j] ~ normal(m0[j], sigma[j]^2 / k0[j])
#   class proportions   ~ Dirichlet(alpha)
#
# Given n[j, c] observed values of feature j in class c with mean
# xbar[j, c], the posterior is again of this form:
#
#   k[j, c]  = k0[j] + n[j, c]
#   m[j, c]  = (k0[j] m0[j] + n[j, c] xbar[j, c]) / k[j, c]
#   a[j]     = a0[j] + n[j] / 2
#   b[j]     = b0[j] + SSW[j] / 2
#              + sum_c k0[j] n[j, c] / k[j, c] (xbar[j, c] - m0[j])^2 / 2
#
# SSW[j] the pooled within-class sum of squares, n[j] = sum_c n[j, c].
# (Each class mean brings a factor sigma^-1 in its prior and takes one away
# when integrated out, so the shape grows by n / 2, not (n - C) / 2.)  The
# class proportions are Dirichlet(alpha + n_c) a posteriori, and their
# posterior mean is the exact predictive probability of a new case's class.
#
# The posterior predictive of feature j of a new case of class c is a
# Student-t with 2 a[j] degrees of freedom, location m[j, c] and squared
# scale b[j] / a[j] (1 + 1 / k[j, c]); the features' posteriors are
# independent, so a case's predictive density under class c is the product
# of these.
#
# Units.  All of this runs on each feature divided by a power of two near
# its largest magnitude (`unit`), so that sums of squares neither overflow
# nor underflow whatever the units of the data (1e-300 or 1e300); dividing
# by a power of two is exact, so for data of ordinary size the arithmetic
# is that of the original units.  Draws and the reported posterior are
# multiplied back, exactly again.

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
  list(unit = unit, counts = counts, xbar = xbar, ssw = ssw, cross = cp,
       class_cross = class_cross, constant = constant)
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

# The decorrelating map z = (x / unit - center) %*% rotation, in the units
# X / unit.  It scales each feature by its pooled within-class standard
# deviation and then applies the symmetric inverse square root of the
# pooled within-class correlation matrix R, shrunk towards the identity:
# R_lambda = lambda I + (1 - lambda) R.  Of the maps that decorrelate, this
# one is unchanged by a change of units of a feature and follows a
# reordering of the features, so the fit depends on neither.  The class
# statistics follow through the map without another pass over the data.
#
# The amount of shrinkage (`shrink = NULL`) is the one the data make most
# probable under an inverse-Wishart prior for the within-class covariance
# of the standardised features, Sigma ~ IW(nu, A I): with m = n - C
# residual degrees of freedom and e the eigenvalues of R, the evidence of
# the within-class scatter S = m R is
#
#   log Gamma_P((nu + m) / 2) - log Gamma_P(nu / 2) + (nu P / 2) log A
#     - ((nu + m) / 2) sum_i log(A + m e_i)            (+ a constant),
#
# maximised over nu > P - 1 and A > 0; the posterior mean of Sigma is then
# proportional to A I + S, that is R_lambda with lambda = A / (A + m).
# A -> 0 leaves R as it is, A -> Inf is the model of independent features:
# the evidence chooses between them, as rda's cross-validation does, in
# closed form.
#
# A feature constant within every class (a perfect separator, or one with a
# single value in a fold of the cross-validation) has no within-class
# spread to scale by.  The pooled within-class sum of squares of each
# feature is floored at that of `floor_cases` cases at its total variance
# (`floor`, variance_floor(): the whole data's in a fold), pseudo-cases of
# a prior in the units of the data; the floor binds only for such
# features, and leaves the others' map as it is.
floor_cases <- 0.02
decorrelating_map <- function(stats, n, features, shrink, call,
                              floor = NULL) {
  p <- length(features)
  n_classes <- nrow(stats$xbar)
  m <- n - n_classes
  if (identical(shrink, 0) && m < p) {
    abort_input(sprintf(
      paste0("`decorrelate = TRUE` with `shrink = 0` needs at least as many ",
             "training cases as classes plus features (%s), not %s; leave ",
             "`shrink` to the data or use `decorrelate = FALSE`"),
      fmt_count(n_classes + p), fmt_count(n)
    ), call)
  }
  if (m < 1) {
    abort_input(sprintf(
      paste0("`decorrelate = TRUE` needs more training cases than classes ",
             "(%s), not %s; use `decorrelate = FALSE`"),
      fmt_count(n_classes), fmt_count(n)
    ), call)
  }
  if (is.null(floor)) floor <- variance_floor(stats)
  cross <- stats$cross
  least <- floor$value * (floor$unit / stats$unit)^2
  low <- diag(cross) < least
  if (any(low)) {
    diag(cross)[low] <- least[low]
    stats$cross <- cross
  }
  cov_w <- cross / m
  sd_w <- sqrt(diag(cov_w))
  cor_w <- cov_w / outer(sd_w, sd_w)
  e <- eigen(cor_w, symmetric = TRUE)
  ev <- pmax(e$values, 0)
  if (is.null(shrink)) {
    best <- shrinkage_prior(ev, m, p)
    nu <- best[["nu"]]
    A <- best[["A"]]
    # The target's scales are the data's own pooled variances, estimated
    # from m degrees of freedom, so the prior is never let count for more
    # than the data: nu - P + 1 <= m, A scaled with nu so that the prior's
    # guess of Sigma (about A I / nu) stays.  Without this, a handful of
    # cases whose correlations look null would make Sigma known exactly.
    if (nu > p - 1 + m) {
      A <- A * (p - 1 + m) / nu
      nu <- p - 1 + m
    }
    lambda <- A / (A + m)
  } else {
    # A given amount fixes A = lambda m / (1 - lambda) (kept inside the
    # search's bounds, so that 0 and 1 are the limits); nu is then the
    # evidence's choice given A.
    lambda <- shrink
    A <- m * min(max(lambda / (1 - lambda), 1e-8), 1e8)
    nu <- min(shrinkage_nu(ev, m, p, A), p - 1 + m)
  }
  shrunk <- lambda + (1 - lambda) * ev
  if (min(shrunk) <= max(shrunk) * 1e-10) {
    abort_input(paste0(
      "the features are linearly dependent within the classes, so ",
      "`decorrelate = TRUE` cannot invert their covariance; drop a ",
      "redundant feature, let the data shrink it (`shrink = NULL`) or use ",
      "`decorrelate = FALSE`"
    ), call)
  }
  rot <- e$vectors %*% (t(e$vectors) / sqrt(shrunk)) / sd_w
  n_c <- stats$counts[, 1L]
  center <- colSums(stats$xbar * n_c) / n
  zbar <- sweep(stats$xbar, 2L, center) %*% rot
  z_names <- paste0("z", seq_len(p))
  rotation <- rot / stats$unit
  dimnames(rot) <- dimnames(rotation) <- list(features, z_names)
  list(
    map = list(
      center = stats::setNames(center * stats$unit, features),
      rotation = rotation, unit = stats$unit, unit_center = center,
      unit_rotation = rot, shrink = lambda, nu = nu, A = A, m = m,
      log_det = -sum(log(sd_w)) - sum(log(shrunk)) / 2 -
        sum(log(stats$unit))
    ),
    stats = list(unit = rep(1, p), counts = stats$counts, xbar = zbar,
                 ssw = colSums(rot * (stats$cross %*% rot)),
                 class_cross = lapply(stats$class_cross, function(S) {
                   crossprod(rot, S %*% rot)
                 }),
                 constant = logical(p))
  )
}

# The floor of decorrelating_map(): floor_cases times each feature's total
# variance, in the units `unit` of the statistics (value * unit^2 in the
# features' own, which may overflow).
variance_floor <- function(stats) {
  n_j <- colSums(stats$counts)
  grand <- colSums(stats$xbar * stats$counts) / n_j
  between <- colSums(stats$counts * sweep(stats$xbar, 2L, grand)^2)
  list(value = floor_cases * (stats$ssw + between) / pmax(n_j - 1, 1),
       unit = stats$unit)
}

# The (nu, A) of the inverse-Wishart prior IW(nu, A I) that maximise the
# evidence of the within-class scatter m R (eigenvalues `ev`), searched on
# t = (log(nu - P + 1), log A) and then refined by Newton steps on the
# evidence's gradient, so that data that differ by rounding get the same
# shrinkage to rounding.  The search is bounded (A from 1e-8 m to 1e8 m),
# which covers shrinkage from 1e-8 to 1 - 1e-8.
shrinkage_prior <- function(ev, m, p) {
  i <- seq_len(p)
  evidence <- function(t) {
    nu <- p - 1 + exp(t[1L])
    A <- exp(t[2L])
    sum(lgamma((nu + m + 1 - i) / 2) - lgamma((nu + 1 - i) / 2)) +
      nu * p / 2 * t[2L] - (nu + m) / 2 * sum(log(A + m * ev))
  }
  gradient <- function(t) {
    nu <- p - 1 + exp(t[1L])
    A <- exp(t[2L])
    d_nu <- sum(digamma((nu + m + 1 - i) / 2) -
                  digamma((nu + 1 - i) / 2)) / 2 +
      p / 2 * t[2L] - sum(log(A + m * ev)) / 2
    d_A <- nu * p / (2 * A) - (nu + m) / 2 * sum(1 / (A + m * ev))
    c(exp(t[1L]) * d_nu, A * d_A)
  }
  bounds <- log(m) + c(-1, 1) * log(1e8)
  clamp <- function(t) c(min(max(t[1L], -20), 40),
                         min(max(t[2L], bounds[1L]), bounds[2L]))
  start <- c(0, log(m))
  t <- clamp(stats::optim(start, evidence, gradient, method = "L-BFGS-B",
                          lower = c(-20, bounds[1L]),
                          upper = c(40, bounds[2L]),
                          control = list(fnscale = -1, factr = 10))$par)
  for (step in 1:4) {
    g <- gradient(t)
    h <- 1e-5
    H <- cbind(gradient(t + c(h, 0)) - gradient(t - c(h, 0)),
               gradient(t + c(0, h)) - gradient(t - c(0, h))) / (2 * h)
    H <- (H + t(H)) / 2
    if (any(!is.finite(H)) || any(eigen(H, symmetric = TRUE,
                                        only.values = TRUE)$values >= 0)) {
      break
    }
    t_new <- clamp(t - solve(H, g))
    if (!(evidence(t_new) >= evidence(t) - 1e-9)) break
    t <- t_new
  }
  c(nu = p - 1 + exp(t[1L]), A = exp(t[2L]))
}

# The nu of IW(nu, A I) that maximises the same evidence for a given A.
shrinkage_nu <- function(ev, m, p, A) {
  i <- seq_len(p)
  evidence <- function(t) {
    nu <- p - 1 + exp(t)
    sum(lgamma((nu + m + 1 - i) / 2) - lgamma((nu + 1 - i) / 2)) +
      nu * p / 2 * log(A) - (nu + m) / 2 * sum(log(A + m * ev))
  }
  t <- stats::optimize(evidence, c(-20, 40), maximum = TRUE,
                       tol = 1e-10)$maximum
  p - 1 + exp(t)
}

# One prior setting: a single number, or one per element of `names` (by name
# when named, else in order); `noun` says what they are ("feature").
per_element <- function(value, arg, names, noun, positive = FALSE, call) {
  k <- length(names)
  if (!is_numbers(value) || !is.null(dim(value)) ||
      !(length(value) %in% c(1L, k))) {
    abort_input(sprintf(
      "`%s` must be one number or %s, one per %s, not %s",
      arg, fmt_count(k), noun,
      if (is_numbers(value)) n_of(length(value), "number") else
        describe_value(value)
    ), call)
  }
  if (!is.null(names(value)) && length(value) == k && k > 1L) {
    if (!setequal(names(value), names)) {
      abort_input(sprintf(
        "the names of `%s` must be the %s (%s)",
        arg, if (noun == "class") "classes" else paste0(noun, "s"),
        paste0("`", names, "`", collapse = ", ")
      ), call)
    }
    value <- value[names]
  }
  bad <- !is.finite(value) | (positive & value <= 0)
  if (any(bad)) {
    abort_input(sprintf(
      "`%s` must be %s, not %s",
      arg, if (positive) "positive and finite" else "finite",
      format(value[bad][1L])
    ), call)
  }
  stats::setNames(rep_len(as.double(value), k), names)
}

# The prior in the units of the statistics.  The default prior is centred on
# the data and scaled by them: m0 the overall mean, b0 = a0 times the
# overall variance, so that the prior guess of sigma^2
# (1 / E[1 / sigma^2] = b0 / a0) is the total variance and carries the
# weight of 2 a0 cases.  Measuring a feature in other units rescales m0 and
# b0 with it and leaves every probability as it is.  Given m0 and b0 are in
# the units of the features (the rotated ones when decorrelating).
conjugate_prior <- function(stats, features, classes, k0, a0, b0, m0, alpha,
                            call) {
  unit <- stats$unit
  n_j <- colSums(stats$counts)
  k0 <- per_element(k0, "k0", features, "feature", positive = TRUE,
                    call = call)
  a0 <- per_element(a0, "a0", features, "feature", positive = TRUE,
                    call = call)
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
    b <- per_element(b0, "b0", features, "feature", positive = TRUE,
                     call = call) / unit^2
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
  alpha <- per_element(alpha, "alpha", classes, "class", positive = TRUE,
                       call = call)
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

# Stacking weights: the w on the simplex that maximise the cross-validated
# log score sum_i log sum_k w_k P[i, k] of the mixture of the candidates'
# predictive probabilities of the held-out labels (P[i, k] that of case i's
# class under candidate k), by the EM iteration of a mixture's weights,
# which increases the score at every step (the score is concave in w).
#
# One step: w_k <- w_k mean_i P[i, k] / (P w)_i over the cases with
# (P w)_i > 0, as two matrix-vector products (no N x K temporary) on P'
# without the cases that every candidate gives 0 (they add exact zeros):
# (P w)_i is then positive unless a weight has underflowed to 0, which
# the step's NaN shows, and that step is taken over the cases left.
stack_weights <- function(P, iterations = 1000L) {
  k <- ncol(P)
  w <- rep(1 / k, k)
  tP <- t(P[which(rowSums(P) > 0), , drop = FALSE])
  n <- ncol(tP)
  for (it in seq_len(iterations)) {
    tot <- drop(crossprod(tP, w))
    w_new <- w * drop(tP %*% (1 / tot)) / n
    if (anyNA(w_new)) {
      inv <- 1 / tot
      inv[!(tot > 0)] <- 0
      w_new <- w * drop(tP %*% inv) / sum(tot > 0)
    }
    if (max(abs(w_new - w)) < 1e-10) {
      w <- w_new
      break
    }
    w <- w_new
  }
  w
}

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
# from one product of the cases (with a column of ones) and the stacked
# [L^-1 V_c; -m_c' L^-1 V_c], and the Q of all lambdas from one product of
# y^2 per class.  NULL where Sbar has no Cholesky factor or the classes'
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
  stack <- do.call(cbind, lapply(seq_len(n_classes), function(c) {
    W <- Li %*% eig[[c]]$vectors
    rbind(W, -drop(crossprod(niw$m[, c], W)))
  }))
  y <- cbind(z, 1) %*% stack                          # N x PC
  y <- y * y
  log_det_sbar <- 2 * sum(log(diag(L)))
  block <- function(c) (c - 1L) * p + seq_len(p)
  terms <- function(df, Qs, log_det) {
    s <- (1 + 1 / niw$k) / df
    list(const = lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) -
           log_det / 2 - p / 2 * log(s),
         e = (df + p) / 2, q = Qs / rep(s * df, each = n))
  }
  # The shared candidate.
  r2 <- vapply(seq_len(n_classes), function(c) {
    .rowSums(y[, block(c), drop = FALSE], n, p)
  }, numeric(n))
  out <- vector("list", length(grid) + 1L)
  out[[1L]] <- terms(rep(niw$df, n_classes), r2 / (niw$df - 2),
                     rep(p * log(niw$df - 2) + log_det_sbar, n_classes))
  # The class-specific ones: Q of every lambda from one product per class.
  wl <- outer(n_c, grid / (1 - grid))                 # C x K
  Qk <- array(0, c(n, n_classes, length(grid)))
  log_det <- matrix(0, n_classes, length(grid))
  bad <- rep(FALSE, length(grid))
  for (c in seq_len(n_classes)) {
    if (n_c[c] == 0) {
      Qk[, c, ] <- r2[, c] / (niw$df - 2)
      log_det[c, ] <- p * log(niw$df - 2) + log_det_sbar
      next
    }
    den <- outer(eig[[c]]$values, wl[c, ], `+`)       # P x K
    bad <- bad | colSums(!(den > 0)) > 0L
    Qk[, c, ] <- y[, block(c), drop = FALSE] %*% (1 / den)
    log_det[c, ] <- log_det_sbar + colSums(log(pmax(den, .Machine$double.xmin)))
  }
  for (i in seq_along(grid)) {
    if (bad[i]) next
    df <- wl[, i] + n_c + 2
    df[n_c == 0] <- niw$df
    out[[i + 1L]] <- terms(df, matrix(Qk[, , i], n), log_det[, i])
  }
  out
}

# The pooling strengths spread = "auto" chooses from (besides the shared
# covariance), as shares lambda of the prior in each class's covariance.
spread_grid <- c(0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.995)

# Cases the cross-validation of the spread uses at most: a stratified
# subset of larger training sets (every k-th case of each class), enough
# to tell the spreads apart at a bounded cost.
spread_cv_cases <- 5000

# The cases the cross-validation of the spread uses and their folds: all
# of them, or a stratified subset of larger training sets (every k-th case
# of each class), in `folds` folds stratified by position within the class,
# so that the choice is the same on every call.
spread_cases <- function(X, g, folds = 5L) {
  pos <- stats::ave(seq_along(g), g, FUN = seq_along)
  if (length(g) > spread_cv_cases) {
    step <- ceiling(length(g) / spread_cv_cases)
    keep <- (pos - 1L) %% step == 0L
    X <- X[keep, , drop = FALSE]
    g <- g[keep]
    pos <- stats::ave(seq_along(g), g, FUN = seq_along)
  }
  list(X = X, g = g, fold = (pos - 1L) %% folds + 1L, folds = folds)
}

# The spread chosen from the training data alone: the held-out class
# probabilities of the cases `cv` (spread_cases()) under each candidate
# (the shared covariance and the class-specific ones of `grid`) by K-fold
# cross-validation, each fold's fit made as the whole fit is (its own
# decorrelating map, shrinkage and posteriors).  A fold without a case of
# some class is fitted with that class on its prior alone, and its held-out
# cases of that class are left out (no fit of the fold could know them).
# Returns, per held-out case kept (rows) and candidate (columns "shared"
# and the lambdas), what the candidates' log predictives are made of
# (niw_log_terms(): q, N x C x K; const and e, folds x C x K, with the
# folds' log class priors lp, folds x C), so that the held-out log losses
# follow for any scaling t of every candidate's covariance (cv_loss());
# `loss` is that at t = 1.  A candidate a fold cannot fit counts as
# infinite; NULL where a fold cannot be fitted at all.
spread_cv <- function(cv, classes, shrink, k0, a0, m0, alpha, grid) {
  X <- cv$X
  g <- cv$g
  n <- length(g)
  n_classes <- length(classes)
  n_cand <- length(grid) + 1L
  names_ <- c("shared", format(grid))
  q <- array(0, c(n, n_classes, n_cand))
  const <- e <- array(0, c(cv$folds, n_classes, n_cand))
  lp <- matrix(0, cv$folds, n_classes)
  failed <- matrix(FALSE, cv$folds, n_cand)
  keep <- rep(TRUE, n)
  quiet <- function(e) NULL
  for (k in seq_len(cv$folds)) {
    test <- cv$fold == k
    tr_n <- tabulate(g[!test], n_classes)
    if (!any(test) || sum(tr_n > 0L) < 2L) return(NULL)
    keep[test] <- tr_n[g[test]] > 0L
    part <- tryCatch(spread_fold(X[!test, , drop = FALSE], g[!test], classes,
                                 shrink, k0, a0, m0, alpha, cv$floor),
                     error = quiet, warning = quiet)
    if (is.null(part)) return(NULL)
    z <- model_units(part, X[test, , drop = FALSE])
    lp[k, ] <- log(part$alpha / sum(part$alpha))
    fast <- tryCatch(niw_spread_terms(part$niw, part$stats, part$prior, z,
                                      grid), error = function(e) NULL)
    # (niw: a function giving the candidate's posterior, for the route
    # candidate by candidate where the shared one fails)
    put <- function(i, niw) {
      terms <- fast[[i]]
      if (is.null(terms) || !all(is.finite(terms$q), is.finite(terms$const))) {
        niw <- niw()
        terms <- if (!is.null(niw)) {
          tryCatch(niw_log_terms(niw, z), error = function(e) NULL)
        }
      }
      if (is.null(terms)) {
        failed[k, i] <<- TRUE
        return()
      }
      q[test, , i] <<- terms$q
      const[k, , i] <<- terms$const
      e[k, , i] <<- terms$e
    }
    put(1L, function() part$niw)
    for (i in seq_along(grid)) {
      put(i + 1L, function() tryCatch(
        niw_class_spread(part$niw, part$stats, part$prior, grid[i]),
        error = function(e) NULL))
    }
  }
  out <- list(q = q[keep, , , drop = FALSE], const = const, e = e, lp = lp,
              failed = failed, fold = cv$fold[keep], y = g[keep],
              names = names_)
  out$loss <- cv_loss(out, 1)
  out
}

# The held-out log losses (cases x candidates `which`) of spread_cv()'s
# candidates with every scale matrix multiplied by t: the class
# probabilities softmax_c(const_c - e_c log1p(q_c / t) + lp_c).
cv_loss <- function(cvr, t, which = seq_len(dim(cvr$q)[3L])) {
  n <- length(cvr$y)
  truth <- cbind(seq_len(n), cvr$y)
  loss <- matrix(Inf, n, length(which),
                 dimnames = list(NULL, cvr$names[which]))
  lp <- cvr$lp[cvr$fold, , drop = FALSE]
  for (i in seq_along(which)) {
    k <- which[i]
    qk <- matrix(cvr$q[, , k], n)
    j <- (matrix(cvr$const[cvr$fold, , k], n) -
            matrix(cvr$e[cvr$fold, , k], n) *
              log1p(if (t == 1) qk else qk / t)) + lp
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
# S(u) = sum_i log sum_k w_k exp(-loss_ik(e^u)), searched on u = log t and
# then refined by Newton steps on its gradient, so that data that differ
# by rounding (other units) get the same t to rounding.  With
# j_c = const_c - e_c log1p(q_c / t) + lp_c and p_c the class probabilities,
# dj_c / du = e_c (q_c / t) / (1 + q_c / t) and
# dloss / du = sum_c p_c dj_c / du - dj_y / du.  The factor does not go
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
    pt <- list(q = matrix(cvr$q[, , k], n), e = matrix(cvr$e[cvr$fold, , k], n),
               cl = matrix(cvr$const[cvr$fold, , k], n) + lp,
               bad = cvr$failed[cvr$fold, k])
    pt$qy <- pt$q[truth]
    pt$ey <- pt$e[truth]
    pt$cy <- pt$cl[truth]
    pt
  })
  # The score at u, and its gradient where asked.
  at <- function(u, grad = FALSE) {
    t <- exp(u)
    loss <- dloss <- matrix(0, n, length(use))
    for (i in seq_along(use)) {
      pt <- parts[[i]]
      r <- pt$q / t
      j <- pt$cl - pt$e * log1p(r)
      top <- row_max(j)
      pr <- exp(j - top)
      tot <- .rowSums(pr, n, ncol(pr))
      ry <- pt$qy / t
      loss[, i] <- top + log(tot) - (pt$cy - pt$ey * log1p(ry))
      loss[pt$bad, i] <- Inf
      if (grad) {
        dj <- pt$e * r / (1 + r)
        dloss[, i] <- .rowSums(pr * dj, n, ncol(pr)) / tot -
          pt$ey * ry / (1 + ry)
        dloss[pt$bad, i] <- 0
      }
    }
    l <- rep(lw, each = n) - loss
    top <- row_extreme(l, pmax)
    top[!is.finite(top)] <- 0
    resp <- exp(l - top)
    tot <- rowSums(resp)
    ok <- tot > 0
    list(score = sum(top[ok] + log(tot[ok])),
         grad = if (grad) -sum((rowSums(resp * dloss) / tot)[ok]))
  }
  bounds <- log(c(1, 20))
  u <- stats::optimize(function(u) at(u)$score, bounds, maximum = TRUE,
                       tol = 1e-4)$maximum
  cur <- at(u, TRUE)
  for (step in 1:6) {
    h <- 1e-5
    hess <- (at(u + h, TRUE)$grad - cur$grad) / h
    if (!is.finite(hess) || hess >= 0) break
    u_new <- min(max(u - cur$grad / hess, bounds[1L]), bounds[2L])
    new <- at(u_new, TRUE)
    if (!(new$score >= cur$score - 1e-9)) break
    done <- abs(u_new - u) < 1e-10
    u <- u_new
    cur <- new
    if (done) break
  }
  exp(u)
}

# One fold's fit, as fit_conjugate() makes it.
spread_fold <- function(X, g, classes, shrink, k0, a0, m0, alpha,
                        floor = NULL) {
  features <- paste0("x", seq_len(ncol(X)))
  n_classes <- length(classes)
  call <- NULL
  stats <- class_statistics(X, g, n_classes, cross = TRUE,
                            col_name = function(j) features[j], call = call,
                            by_class = TRUE)
  dm <- decorrelating_map(stats, length(g), features, shrink, call, floor)
  prior <- conjugate_prior(dm$stats, colnames(dm$map$rotation), classes,
                           k0, a0, NULL, m0, alpha, call)
  std <- conjugate_posterior(dm$stats, prior, colnames(dm$map$rotation),
                             classes, call)
  niw <- niw_posterior(std, prior, dm$stats, dm$map, length(g), call)
  list(map = dm$map, stats = dm$stats, prior = prior, niw = niw,
       alpha = std$alpha)
}

# Exact draws: sigma^2 from its inverse-gamma, then the means given it, in
# the units of the statistics; multiplied back to the features' units.
draw_posterior <- function(post, unit, draws, call) {
  p <- length(post$a)
  n_classes <- ncol(post$m)
  sigma2 <- matrix(1 / stats::rgamma(p * draws, shape = post$a,
                                     rate = post$b), p, draws)
  sigma <- sqrt(sigma2)
  mu <- array(
    as.vector(post$m) + stats::rnorm(p * n_classes * draws) *
      sigma[rep(seq_len(p), n_classes), , drop = FALSE] / sqrt(as.vector(post$k)),
    dim = c(p, n_classes, draws)
  )
  sigma <- sigma * unit
  mu <- mu * unit
  if (any(!is.finite(sigma) | sigma <= 0) || any(!is.finite(mu))) {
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

# ---------------------------------------------------------------------------
# The exact predictive of new cases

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
# needs.
exact_predictive <- function(object, z, log_prior, cl, progress, call,
                             far_level = NULL) {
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
    # The multivariate t: the whitening of the shared scale matrix and, for
    # the far test, that of its marginal over the numeric columns in the
    # original features (rows of the back-map B, x = z B + center).
    niw <- object$niw
    p <- ncol(z)
    B <- if (!all(far_cols)) {
      solve(object$map$unit_rotation)[, far_cols, drop = FALSE]
    }
    whiten <- function(psi) {
      white <- backsolve(chol(psi), diag(p))
      list(white = white, far_map = if (is.null(B)) white else
        B %*% backsolve(chol(crossprod(B, psi %*% B)), diag(ncol(B))))
    }
    prepare <- function(one) {
      if (is.null(one$psi_class)) {
        w <- whiten(one$psi)
        one$white <- w$white
        one$far_map <- w$far_map
        one$low <- shared_low_rank(one$psi, object$map$A + object$map$m,
                                   ncol(one$m), one$m)
      } else {
        # One whitening per class, each class its own scale and df, and
        # their stack [W_c; -m_c' W_c] for niw_class_chunk().
        one$whites <- lapply(seq_len(ncol(one$m)), function(c) {
          whiten(one$psi_class[, , c])
        })
        one$stack <- t(do.call(cbind, lapply(seq_len(ncol(one$m)), function(c) {
          W <- one$whites[[c]]$white
          rbind(W, -crossprod(one$m[, c], W))
        })))
      }
      one
    }
    parts <- niw_parts(niw)
    post <- list(parts = lapply(parts, function(x) prepare(x$niw)),
                 weights = vapply(parts, `[[`, numeric(1), "weight"))
    chunk_fun <- niw_chunk_job
  }
  model <- list(run = exact_task, chunk_fun = chunk_fun, post = post,
                log_prior = log_prior, log_unit = log_unit,
                far_cols = far_cols, far_level = far_level)
  parts <- vector("list", length(chunks))
  run_pool(if (length(chunks) > 1L) cl, model,
           function(k) z[chunks[[k]], , drop = FALSE], length(chunks),
           function(k, part) parts[[k]] <<- part,
           progress_ticker(show, length(chunks)), call)
  prob <- do.call(rbind, lapply(parts, `[[`, "prob"))
  dimnames(prob) <- list(rownames(z), object$classes)
  list(prob = prob,
       log_density = unlist(lapply(parts, `[[`, "lse"), use.names = FALSE) +
         log_det,
       p_far = exp(unlist(lapply(parts, `[[`, "log_far"), use.names = FALSE)))
}

# A task of the exact predictive on workers or here: the chunk of cases z.
exact_task <- function(model, z) {
  model$chunk_fun(model$post, z, model$log_prior, model$log_unit,
                  model$far_cols, model$far_level)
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
                        far_level = NULL) {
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
      q <- -stats::qnorm(stats::pt(-abs(rt), df = nu, log.p = TRUE),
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

# niw_chunk() called as exact_chunk() is (a function of the namespace, so
# that a cluster's workers get it without the caller's frame).
niw_chunk_job <- function(post, z, log_prior, log_unit, far_cols,
                          far_level = NULL) {
  if (length(post$parts) == 1L) {
    return(niw_chunk(post$parts[[1L]], z, log_prior, far_level))
  }
  niw_stack(lapply(seq_along(post$parts), function(k) {
    # The mixture's tail is below `far_level` only where every part's is
    # below far_level / w_k: exact tails are needed there only.
    level <- if (is.null(far_level)) NULL else
      min(1, far_level / post$weights[k])
    niw_chunk(post$parts[[k]], z, log_prior, level)
  }), post$weights, far_level)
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

# One chunk of the multivariate-t exact predictive (niw_posterior()).  With
# V_c = Psi (1 + 1 / k_c) / df and Q the squared Mahalanobis distance
# (z - m_c)' V_c^-1 (z - m_c),
#
#   log f_c(z) = lgamma((df + P) / 2) - lgamma(df / 2) - P / 2 log(df pi)
#                - log|V_c| / 2 - (df + P) / 2 log(1 + Q / df),
#
# and Q / P is F(P, df) under class c: the case's p_far is the largest over
# classes of that upper tail, over the numeric columns' marginal (itself
# multivariate t with the same df) when the model matrix has dummy columns.
niw_chunk <- function(post, z, log_prior, far_level = NULL) {
  if (!is.null(post$whites)) {
    return(niw_class_chunk(post, z, log_prior, far_level))
  }
  n <- nrow(z)
  p <- ncol(z)
  n_classes <- ncol(post$m)
  df <- post$df
  q <- ncol(post$far_map)
  # (-log|Psi| / 2 is the sum of the logs of the whitening's diagonal)
  const <- lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) +
    sum(log(diag(post$white)))
  s <- (1 + 1 / post$k) / df
  Q <- niw_shared_distances(post, z, 1 / s)
  joint <- rep(const - p / 2 * log(s) + log_prior, each = n) -
    (df + p) / 2 * log1p(Q / df)
  # The F tail falls with Q, so it is needed only where the closest class
  # is beyond the quantile of `far_level`; the distance over the numeric
  # columns' marginal is at most the full one, so it is taken only there.
  log_far <- rep(0, n)
  limit <- if (!is.null(far_level)) {
    stats::qf(far_level, q, df, lower.tail = FALSE)
  }
  Q_min <- -row_max(-Q)
  rows <- if (is.null(limit)) seq_len(n) else which(Q_min / q > limit)
  if (length(rows) > 0L && !identical(post$far_map, post$white)) {
    zf <- z[rows, , drop = FALSE] %*% post$far_map
    mf <- crossprod(post$far_map, post$m)
    Q_min <- row_extreme(matrix(vapply(seq_len(n_classes), function(c) {
      rowSums(sweep(zf, 2L, mf[, c])^2) / s[c]
    }, numeric(length(rows))), length(rows)), pmin)
  } else {
    Q_min <- Q_min[rows]
  }
  if (!is.null(limit)) {
    keep <- Q_min / q > limit
    rows <- rows[keep]
    Q_min <- Q_min[keep]
  }
  if (length(rows) > 0L) log_far[rows] <- log_f_upper(Q_min / q, q, df)
  if (!is.null(far_level)) log_far[log_far >= log(far_level)] <- 0
  niw_normalise(joint, log_far)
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
    return(vapply(seq_len(n_classes), function(c) {
      rowSums(sweep(zw, 2L, mw[, c])^2) * scale[c]
    }, numeric(n)))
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
# `far_level` (the numeric columns' distance at most the full one).
niw_class_chunk <- function(post, z, log_prior, far_level = NULL) {
  n <- nrow(z)
  p <- ncol(z)
  n_classes <- ncol(post$m)
  df <- post$df_class
  s <- (1 + 1 / post$k) / df
  y <- post$stack %*% rbind(t(z), 1)                    # PC x N
  y <- y * y
  dim(y) <- c(p, n_classes * n)
  Q <- matrix(.colSums(y, p, n_classes * n), n, n_classes, byrow = TRUE) /
    rep(s, each = n)
  rm(y)
  log_det <- vapply(post$whites, function(w) sum(log(diag(w$white))),
                    numeric(1))
  joint <- rep(lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) +
                 log_det - p / 2 * log(s) + log_prior, each = n) -
    rep((df + p) / 2, each = n) * log1p(Q / rep(df, each = n))
  q_far <- ncol(post$whites[[1L]]$far_map)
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

# log P(F > x) for F ~ F(df1, df2).  stats::pf(x, df1, df2, lower.tail =
# FALSE, log.p = TRUE) is right in the bulk, but with many degrees of
# freedom (df2 in the thousands and more) and a small tail R's pbeta()
# loses it: it returns -Inf with an underflow warning, or a log tail up to
# half too large (pf(27.5, 50, 1e9) gives -285 for -586).  Wherever the
# tail may be below 1e-13 (by R's value, or by the chi-square tail, which
# is the lighter) it is I_y(df2 / 2, df1 / 2), y = df2 / (df2 + df1 x),
# from its continued fraction on the log scale (log_beta_lower()).
log_f_upper <- function(x, df1, df2) {
  n <- length(x)
  if (n == 0L) return(double())
  out <- withCallingHandlers(
    stats::pf(x, df1, df2, lower.tail = FALSE, log.p = TRUE),
    warning = function(w) {
      if (grepl("underflow", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
  df1 <- rep_len(df1, n)
  df2 <- rep_len(df2, n)
  y <- df2 / (df2 + df1 * x)
  small <- out < -30 |
    stats::pchisq(df1 * x, df1, lower.tail = FALSE, log.p = TRUE) < -30
  redo <- which(small & is.finite(x) & df2 > 2 &
                  y < (df2 / 2 + 1) / ((df1 + df2) / 2 + 2))
  if (length(redo) > 0L) {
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

# ---------------------------------------------------------------------------
# The draws of the normal-inverse-Wishart posterior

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
# R/niw_draws.R), so that a fit gives the same draws every time and the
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
       weights = w)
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
  n_classes <- length(object$classes)
  n <- nrow(x)
  draws <- seq_len(n_draws)
  per_draw <- type %in% c("draws", "interval")
  if (per_draw && !is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", n_draws, call)
    if (!is.na(ndraws)) draws <- spread_draws(n_draws, ndraws)
  }
  if (type == "interval") check_mass(level, "level", call)
  size <- as.double(n) * n_classes * length(draws)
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
  names_ <- list(rownames(x), object$classes)
  n_parts <- length(prep$weights)
  model <- list(run = "niw", prep = prep, log_prior = unname(log_prior),
                draws = draws, n_parts = n_parts)
  # The tasks, over the workers, or here where there are none or one task.
  run <- function(n_tasks, task, put) {
    run_pool(if (n_tasks > 1L) cl, model, task, n_tasks, put,
             progress_ticker(show, n_tasks), call)
  }
  if (type == "interval") {
    ends <- c((1 - level) / 2, (1 + level) / 2)
    out <- array(NA_real_, c(n, n_classes, 2L),
                 dimnames = c(names_, list(paste0(format(100 * ends,
                                                         trim = TRUE), "%"))))
    if (n == 0L) return(out)
    # A chunk of cases at a time, as for the classifier object, so that
    # only one chunk's per-draw probabilities are held (per worker).
    model$kind <- "interval"
    model$map <- object$map
    model$x <- unname(x)
    model$level <- level
    per_chunk <- interval_chunk_cases(length(draws), n_classes)
    starts <- seq(1L, n, by = per_chunk)
    chunks <- lapply(starts, function(f) f:min(n, f + per_chunk - 1L))
    run(length(chunks), function(k) list(rows = chunks[[k]]), function(k, q) {
      out[chunks[[k]], , 1L] <<- q[1L, ]
      out[chunks[[k]], , 2L] <<- q[2L, ]
    })
    return(out)
  }
  model$cases <- niw_cases(object$map, x)
  model$groups <- niw_draw_groups(draws, n, n_classes)
  n_groups <- length(model$groups)
  if (type == "draws") {
    model$kind <- "probs"
    out <- matrix(NA_real_, length(draws), n * n_classes)
    at <- cumsum(c(0L, lengths(lapply(model$groups, unlist))))
    run(n_groups, function(k) list(k = k), function(k, p) {
      out[(at[k] + 1L):at[k + 1L], ] <<- p
    })
    dim(out) <- c(length(draws), n, n_classes)
    dimnames(out) <- c(list(NULL), names_)
    return(out)
  }
  # One log-sum over its draws per part of a stacked spread, the groups'
  # sums added in the order of the groups whatever order they finish in;
  # the parts' class probabilities then mixed by their weights (over the
  # parts that got a draw).
  model$kind <- "lse"
  acc <- array(-Inf, c(n, n_classes, n_parts))
  pending <- vector("list", n_groups)
  next_group <- 1L
  run(n_groups, function(k) list(k = k), function(k, part) {
    pending[k] <<- list(part)
    while (next_group <= n_groups && !is.null(pending[[next_group]])) {
      acc <<- if (next_group == 1L) pending[[1L]] else
        log_add(acc, pending[[next_group]])
      pending[next_group] <<- list(NULL)
      next_group <<- next_group + 1L
    }
  })
  w <- prep$weights
  w[tabulate(prep$part[draws], n_parts) == 0L] <- 0
  w <- w / sum(w)
  prob <- matrix(0, n, n_classes)
  for (k in which(w > 0)) {
    joint <- matrix(acc[, , k], n, n_classes) + rep(log_prior, each = n)
    top <- row_extreme(joint, pmax)
    pk <- exp(joint - top)
    prob <- prob + w[k] * pk / rowSums(pk)
  }
  dimnames(prob) <- names_
  if (type == "prob") return(prob)
  factor(object$classes[max.col(prob, ties.method = "first")],
         levels = object$classes)
}
