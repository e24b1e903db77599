# The far flag of a fit, calibrated against its own training cases.
#
# The model's tail probability of a case (the F or chi-square tail of its
# distance to the class it fits best, exact_predictive()) is a p-value
# only where the classes are Gaussian.  Skewed or heavy-tailed features put
# far more cases far out than that: on modeldata's cells 4 % of held-out
# cases had a model tail below 1e-6.  So a fit keeps the scores
# S = -log(model tail) of its training cases, each taken as a new case
# would be (under the posterior without it: far_left_out() and
# exact_left_out()), and
# predict()'s p_far of a case with score s is the chance that a case of the
# training distribution scores at least s:
#
#   (1 + #{S_i >= s}) / (m + 1)                    for s <= u_5,
#   k / (m + 1) * max(G(s - u), exp(-(s - u)))     beyond it,
#
# (the second no larger than the first at u_5), m the reference cases, u_5
# the 6th largest score and u the (k + 1)-th largest, k = m / 10 (at least
# 30).  The first is the rank p-value, which on a case exchangeable with the
# training cases is below alpha with probability at most alpha; the
# second extends it beyond the training cases' own range by the
# generalised Pareto tail G of the k largest scores' excesses over u
# (its shape and scale by probability-weighted moments, the shape in
# [0, 0.9]; the exponential of scale 1 unless the excesses show
# otherwise), and never more steeply than the model's own tail falls
# (exp(-(s - u)) is the model's ratio of tails, what G is where the
# model holds).  Where the classes are Gaussian, S is about standard
# exponential in its tail, u about log(m / k), and p_far about the model's
# tail again.

# A reference needs enough training cases to rank against: below this
# many, p_far is the model's tail.
far_min_reference <- 50L

# At most this many training cases (every j-th, no random numbers drawn)
# make the reference: the rank p-value resolves 1e-4 and the tail has
# 1000 excesses.
far_max_reference <- 10000L

# The rank p-value holds up to the score this many from the top; beyond it
# the fitted tail takes over.
far_rank_top <- 5L

# The reference of a fit: list(score, k, u, shape, scale), or NULL where it
# has too few training cases (or none kept).
far_reference <- function(fit, call) {
  x <- fit$training$x
  y <- fit$training$y
  if (is.null(x) || is.null(y)) return(NULL)
  keep <- if (is.null(fit$niw)) seq_len(nrow(x)) else
    which(rowSums(is.na(x)) == 0L)
  if (length(keep) > far_max_reference) {
    keep <- keep[unique(round(seq(1, length(keep),
                                  length.out = far_max_reference)))]
  }
  if (length(keep) < far_min_reference) return(NULL)
  x <- apply_transform(fit$transform, x[keep, , drop = FALSE], call)
  own <- match(as.character(y[keep]), fit$classes)
  ex <- exact_predictive(fit, model_units(fit, x), fit$log_prior, NULL,
                         FALSE, call, NULL, own = own)
  far_fit_reference(-ex$log_far)
}

# The reference from the training cases' scores (NULL for too few).
far_fit_reference <- function(score) {
  score <- sort(pmax(score, 0))
  score <- score[is.finite(score)]
  m <- length(score)
  if (m < far_min_reference) return(NULL)
  k <- as.integer(max(min(30, m / 2), ceiling(m / 10)))
  u <- score[m - k]
  excess <- score[(m - k + 1L):m] - u
  c(list(score = score, k = k, u = u, u_rank = score[m - far_rank_top]),
    gpd_pwm(excess))
}

# The generalised Pareto tail P(Y > y) = (1 + shape y / scale)^(-1 / shape)
# of excesses y by probability-weighted moments (a0 the mean, a1 the mean
# of the sorted excesses weighted by 1 - (j - 0.35) / k), the shape kept
# in [0, 0.9] and the scale that gives the excesses' mean there.  A
# negative shape (a bounded tail) would call every case beyond the bound
# infinitely far.
gpd_pwm <- function(excess) {
  y <- sort(excess)
  k <- length(y)
  a0 <- mean(y)
  a1 <- mean((1 - (seq_len(k) - 0.35) / k) * y)
  shape <- if (a0 > 2 * a1) 2 - a0 / (a0 - 2 * a1) else 0.9
  shape <- min(max(shape, 0), 0.9)
  # A shape within twice its standard error, about (1 + shape) / sqrt(k),
  # of 0 is noise about the exponential tail a Gaussian class gives
  # (0.2 is common at k = 30), and read as such: it would put the
  # extrapolated tail orders of magnitude too high.
  if (shape < 2 * (1 + shape) / sqrt(k)) shape <- 0
  scale <- max(a0 * (1 - shape), 1e-8)
  # So is an exponential scale within twice its standard error (scale /
  # sqrt(k)) of 1, the model's own: there the model's tail is kept.
  if (shape == 0 && abs(scale - 1) < 2 * scale / sqrt(k)) scale <- 1
  list(shape = shape, scale = scale)
}

# log P(Y > y) of that tail.
gpd_log_tail <- function(y, shape, scale) {
  if (shape == 0) -y / scale else -log1p(shape * y / scale) / shape
}

# The calibrated log p_far of cases of log model tail `log_tail` (NULL
# reference: the model's tail itself).
far_calibrate <- function(ref, log_tail) {
  if (is.null(ref) || length(log_tail) == 0L) return(log_tail)
  s <- pmax(-log_tail, 0)
  m <- length(ref$score)
  out <- far_log_rank(ref, s)
  beyond <- !is.na(s) & s > ref$u_rank
  if (any(beyond)) {
    out[beyond] <- pmin(far_log_fitted(ref, s[beyond]),
                        far_log_rank(ref, ref$u_rank))
  }
  out[is.na(log_tail)] <- NA_real_
  out
}

# log (1 + #{S_i >= s}) / (m + 1), the rank p-value of scores s.
far_log_rank <- function(ref, s) {
  m <- length(ref$score)
  log1p(m - findInterval(s, ref$score, left.open = TRUE)) - log1p(m)
}

# log k / (m + 1) max(G(s - u), exp(-(s - u))), the fitted tail (s > u).
far_log_fitted <- function(ref, s) {
  y <- s - ref$u
  log(ref$k) - log1p(length(ref$score)) +
    pmax(gpd_log_tail(y, ref$shape, ref$scale), -y)
}

# The model's tail below which a case's calibrated p_far may be below
# `far` (a little above it, so that the exact tails exact_predictive()
# takes where the model's is below it include every case the flag may
# name): the level it is given.
far_model_level <- function(ref, far) {
  if (is.null(ref) || far == 0) return(far)
  m <- length(ref$score)
  if (far < exp(far_log_rank(ref, ref$u_rank))) {
    # Beyond u_rank: where the fitted tail reaches far, the larger of the
    # excesses over u at which each of its two terms does.
    target <- log(far * (m + 1) / ref$k)
    y_gpd <- if (ref$shape == 0) -target * ref$scale else
      ref$scale * expm1(-ref$shape * target) / ref$shape
    s <- max(ref$u_rank, ref$u + max(y_gpd, -target))
  } else {
    # Within the ranks: the rank p-value is below far once fewer than
    # far (m + 1) - 1 reference scores are at least s; every score beyond
    # u_rank is then flagged.
    j <- ceiling(far * (m + 1) - 1) - 1L
    s <- if (j < 0L) ref$u_rank else
      min(ref$score[m - min(j, m - 1L)], ref$u_rank)
  }
  min(1, exp(-s) * (1 + 1e-6))
}
