# The decorrelating map z = (x / unit - center) %*% rotation: each feature
# scaled by its pooled within-class sd, then the symmetric inverse square
# root of the pooled within-class correlation R shrunk towards the
# identity, R_lambda = lambda I + (1 - lambda) R, with lambda by default the
# evidence's under an inverse-Wishart prior (notes/design.md derives it).
# A feature constant within every class has its within-class sum of
# squares floored at that of `floor_cases` cases at its total variance.
floor_cases <- 0.02
decorrelating_map <- function(stats, n, features, shrink, call,
                              floor = NULL) {
  p <- length(features)
  n_classes <- nrow(stats$xbar)
  m <- n - n_classes
  check_map_cases(n, n_classes, p, shrink, call)
  if (is.null(floor)) floor <- variance_floor(stats)
  stats$cross <- floored_cross(stats, floor)
  cov_w <- stats$cross / m
  sd_w <- sqrt(diag(cov_w))
  cor_w <- cov_w / outer(sd_w, sd_w)
  e <- eigen(cor_w, symmetric = TRUE)
  ev <- pmax(e$values, 0)
  prior <- map_shrinkage(ev, m, p, shrink)
  lambda <- prior[["lambda"]]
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
  z_names <- paste0("z", seq_len(p))
  rotation <- rot / stats$unit
  dimnames(rot) <- dimnames(rotation) <- list(features, z_names)
  list(
    map = list(
      center = stats::setNames(center * stats$unit, features),
      rotation = rotation, unit = stats$unit, unit_center = center,
      unit_rotation = rot, shrink = lambda, nu = prior[["nu"]],
      A = prior[["A"]], m = m,
      log_det = -sum(log(sd_w)) - sum(log(shrunk)) / 2 -
        sum(log(stats$unit))
    ),
    stats = rotated_statistics(stats, rot, center)
  )
}

# The cases a decorrelating map needs: more than the classes, and with
# `shrink = 0` (the correlations as they are) at least the classes plus
# the features.
check_map_cases <- function(n, n_classes, p, shrink, call) {
  if (identical(shrink, 0) && n - n_classes < p) {
    abort_input(sprintf(
      paste0("`decorrelate = TRUE` with `shrink = 0` needs at least as many ",
             "training cases as classes plus features (%s), not %s; leave ",
             "`shrink` to the data or use `decorrelate = FALSE`"),
      fmt_count(n_classes + p), fmt_count(n)
    ), call)
  }
  if (n - n_classes < 1) {
    abort_input(sprintf(
      paste0("`decorrelate = TRUE` needs more training cases than classes ",
             "(%s), not %s; use `decorrelate = FALSE`"),
      fmt_count(n_classes), fmt_count(n)
    ), call)
  }
}

# The pooled within-class cross-products with each feature's sum of
# squares at least the floor's.
floored_cross <- function(stats, floor) {
  cross <- stats$cross
  least <- floor$value * (floor$unit / stats$unit)^2
  low <- diag(cross) < least
  if (any(low)) diag(cross)[low] <- least[low]
  cross
}

# The shrinkage lambda of the correlations (eigenvalues `ev`, from m
# residual degrees of freedom) and the prior IW(nu, A I) behind it: the
# evidence's (`shrink = NULL`) or the one of a given amount.
map_shrinkage <- function(ev, m, p, shrink) {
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
    return(c(lambda = A / (A + m), nu = nu, A = A))
  }
  # A given amount fixes A = lambda m / (1 - lambda) (kept inside the
  # search's bounds, so that 0 and 1 are the limits); nu is then the
  # evidence's choice given A.
  A <- m * min(max(shrink / (1 - shrink), 1e-8), 1e8)
  c(lambda = shrink, nu = min(shrinkage_nu(ev, m, p, A), p - 1 + m), A = A)
}

# The class statistics through the map: rotated class means (about the
# overall mean `center`), sums of squares and class scatters; the rotated
# features have unit 1 and none is constant.
rotated_statistics <- function(stats, rot, center) {
  p <- ncol(rot)
  # (the means without dimnames, as the statistics hold them)
  zbar <- sweep(stats$xbar, 2L, center) %*% unname(rot)
  list(unit = rep(1, p), counts = stats$counts, xbar = zbar,
       ssw = colSums(rot * (stats$cross %*% rot)),
       class_cross = lapply(stats$class_cross, function(S) {
         crossprod(rot, S %*% rot)
       }),
       constant = logical(p))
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

# One prior setting (checked by gau_prior() to be finite numbers) as one
# per element of `names`: a single number, or one per element (by name when
# named, else in order); `noun` says what they are ("feature").
per_element <- function(value, arg, names, noun, call) {
  k <- length(names)
  if (!(length(value) %in% c(1L, k))) {
    abort_input(sprintf(
      "`%s` must be one number or %s, one per %s, not %s",
      arg, fmt_count(k), noun, n_of(length(value), "number")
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
  stats::setNames(rep_len(as.double(value), k), names)
}
