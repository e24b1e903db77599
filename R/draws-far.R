# The cases whose class probabilities double precision no longer resolves.
# A case's scores are sums over features of -(x_j - mu)^2 / (2 sigma^2)
# and smaller terms, so their rounding is about 2^-52 times the squared
# standardised distance, here bounded per feature by the farthest mean over
# classes and draws and the smallest sd.  Where that rounding, at least
# 1e-6 on the log scale, reaches the log ratio of the case's two most
# probable classes, the rounding alone may have made that ratio: far enough
# out, every class gets the same score (0.5/0.5 where the answer is about
# 0/1).  Squares beyond the largest double give NaN rows, lost altogether.
# A logical per case; cases with missing probabilities (NA) are not flagged.
unresolved_cases <- function(x, mu, sigma, prob) {
  d <- dim(mu)
  n <- nrow(x)
  if (n == 0L || d[2L] < 2L || d[1L] == 0L) return(logical(n))
  m <- matrix(mu, d[1L])
  lo <- apply(m, 1L, min)
  hi <- apply(m, 1L, max)
  xt <- t(x)
  reach <- pmax(abs(xt - lo), abs(xt - hi)) / apply(sigma, 1L, min)
  rounding <- colSums(reach^2, na.rm = TRUE) * 2^-52
  lost <- rowSums(is.nan(prob)) > 0L
  check <- which(!lost & rounding >= 1e-6 & !is.na(rowSums(prob)))
  if (length(check) > 0L) {
    p <- prob[check, , drop = FALSE]
    top <- max.col(p, ties.method = "first")
    first <- p[cbind(seq_along(check), top)]
    p[cbind(seq_along(check), top)] <- -Inf
    second <- p[cbind(seq_along(check), max.col(p, ties.method = "first"))]
    lost[check] <- rounding[check] >= log(first) - log(second)
  }
  lost
}

# The warning about those cases, named by row number.
warn_unresolved <- function(lost, call) {
  n <- sum(lost)
  if (n == 0L) return(invisible())
  rows <- which(lost)
  one <- n == 1L
  warn_tarvik(sprintf(paste0(
    "%s of `newdata` %s so far out (row%s %s%s) that double precision no ",
    "longer tells the classes apart: the rounding of %s scores, about ",
    "2^-52 times %s squared distances in sds, is as large as the ",
    "difference between %s two most probable classes (the squares of a ",
    "NaN row overflow); %s class probabilities are the rounding's, not ",
    "the model's"),
    n_of(n, "case"), if (one) "lies" else "lie", if (one) "" else "s",
    paste(utils::head(rows, 5L), collapse = ", "), if (n > 5L) ", ..." else "",
    if (one) "its" else "their", if (one) "its" else "their",
    if (one) "its" else "their", if (one) "its" else "their"),
    c("tarvik_warning_unresolved", "tarvik_warning_far"), call)
}

# Each case's log predictive density: the log of the weighted mean over the
# draws of the mixture density sum_c pi(c, s) prod_j N(x_j; mu, sigma), in
# the units of the features, with missing features integrated out (their
# terms left out).  On the log scale throughout, in chunks of cases that keep
# the cases x classes x draws terms near 2^22.
#
# The squared standardised distances come from matrix products: with x and
# mu centred per feature (on the mean of mu over classes and draws),
#   sum_j o_j (x_j - mu_j)^2 / s_j^2
#     = sum_j x_j^2 / s_j^2 - 2 sum_j x_j mu_j / s_j^2 + sum_j o_j mu_j^2 / s_j^2,
# o_j = 1 for an observed feature, 0 (and x_j = 0) for a missing one.  The
# three sums cancel where a case is near a class mean, so a distance is
# exact to about 2^-52 times the centred squares: near 1e-14 in the log
# density for classes a few sds apart, relatively 2^-52 far from them.
log_predictive_density <- function(x, mu, sigma, log_weight) {
  n <- nrow(x)
  d <- dim(mu)
  n_terms <- d[2L] * d[3L]
  out <- numeric(n)
  if (n == 0L) return(out)
  centre <- rowMeans(matrix(mu, d[1L]))
  mu_c <- matrix(mu, d[1L]) - centre                  # P x (C S), class fastest
  draw_of <- rep(seq_len(d[3L]), each = d[2L])        # the draw of each column
  inv_var <- 1 / sigma^2                              # P x S
  cross_w <- mu_c * inv_var[, draw_of, drop = FALSE]  # mu / s^2
  mean_sq <- mu_c * cross_w                           # mu^2 / s^2
  log_sd <- log(sigma)
  half_log_2pi <- log(2 * pi) / 2
  per_chunk <- max(1L, floor(2^22 / n_terms))
  for (first in seq(1L, n, by = per_chunk)) {
    rows <- first:min(n, first + per_chunk - 1L)
    xc <- t(t(x[rows, , drop = FALSE]) - centre)
    observed <- !is.na(xc)
    xc[!observed] <- 0
    o <- observed + 0
    dist <- (xc^2 %*% inv_var)[, draw_of, drop = FALSE] -
      2 * (xc %*% cross_w) + o %*% mean_sq
    norm <- (o %*% log_sd)[, draw_of, drop = FALSE] +
      rowSums(o) * half_log_2pi
    terms <- rep(as.vector(log_weight), each = length(rows)) - 0.5 * dist - norm
    top <- terms[cbind(seq_along(rows), max.col(terms, ties.method = "first"))]
    out[rows] <- top + log(rowSums(exp(terms - top)))
  }
  out
}

# Each case's log tail probability under the class it fits best, computed
# from a Gaussian per class and feature with the moments of the class's
# predictive: mean m(j, c), the weighted posterior mean of mu(j, c, s), and
# variance the weighted mean of sigma(j, s)^2 plus the weighted variance of
# mu(j, c, s), the draws weighted by w_s pi(c, s).  The case's sum of
# squared standardised residuals over its observed features is then roughly
# chi-square with as many degrees of freedom; its upper tail, largest over
# the classes with positive prior, is the tail probability.  The moments
# cost one pass over the draws and the tail one pass over cases and classes:
# a small fraction of the prediction, which visits every case, class and
# draw.  A case with no observed feature gets 0 (probability 1).
far_log_tail <- function(x, mu, sigma, log_weight) {
  d <- dim(mu)
  observed <- !is.na(x)
  n_observed <- rowSums(observed)
  w <- exp(log_weight - max(log_weight))
  xt <- t(x)
  out <- rep(-Inf, nrow(x))
  for (c in seq_len(d[2L])) {
    total <- sum(w[c, ])
    if (total == 0) next
    wc <- w[c, ] / total
    mc <- matrix(mu[, c, ], d[1L], d[3L])
    centre <- as.vector(mc %*% wc)
    spread <- as.vector((sigma^2 + (mc - centre)^2) %*% wc)
    r2 <- colSums((xt - centre)^2 / spread, na.rm = TRUE)
    tail <- stats::pchisq(r2, df = pmax(n_observed, 1L), lower.tail = FALSE,
                          log.p = TRUE)
    out <- pmax(out, tail)
  }
  out[n_observed == 0L] <- 0
  out
}

# far: the tail probability below which a case is far, in [0, 1); 0 never
# warns.
check_far <- function(far, call) {
  check_fraction(far, "far", call, zero = TRUE)
}

# The warning about far cases, the same for every kind of object: a case far
# from every class has class probabilities driven by the tails of the
# model, and where the classes share the huge part of their scores, the
# probabilities between them are no more accurate than the scores' own
# rounding.  `is_far` flags the cases, by position in `newdata`, each with
# its row name in `case_names` (or NULL) where that is not the position.
warn_far <- function(is_far, case_names, call) {
  n <- sum(is_far)
  if (n == 0L) return(invisible())
  at <- which(is_far)
  rows <- as.character(at)
  if (!is.null(case_names)) {
    named <- !is.na(case_names[at]) & case_names[at] != rows
    rows[named] <- sprintf("%s \"%s\"", rows[named], case_names[at][named])
  }
  one <- n == 1L
  warn_tarvik(sprintf(
    paste0("%s of `newdata` %s far from every class (row%s %s%s); %s class ",
           "probabilities say little, and their ratios are accurate only to ",
           "about |score| x 2^-52: see `type = \"density\"`"),
    n_of(n, "case"), if (one) "lies" else "lie", if (one) "" else "s",
    paste(utils::head(rows, 5L), collapse = ", "), if (n > 5L) ", ..." else "",
    if (one) "its" else "their"
  ), "tarvik_warning_far", call)
}
