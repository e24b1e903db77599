# Intervals over draws, and the spread of draws that `ndraws` keeps.

# The central interval holding `mass` of the draws in each column of `draws`
# (a draws x quantities matrix): a 2 x quantities matrix of the lower and
# upper quantiles; NA for a column with a missing value.  Equally weighted
# draws take R's default quantiles (type 7).  Weighted draws take the
# inverse of the weighted empirical distribution function: the quantile at
# probability p is the smallest value whose draws at or below it hold at
# least p of the total weight, so a draw of weight 0 is never an end.
central_interval <- function(draws, mass, weights = NULL) {
  probs <- c((1 - mass) / 2, (1 + mass) / 2)
  if (is.null(weights)) return(type7_interval(draws, probs))
  w <- weights / max(weights)
  w <- w / sum(w)
  vapply(seq_len(ncol(draws)), function(k) {
    p <- draws[, k]
    if (anyNA(p)) return(c(NA_real_, NA_real_))
    o <- order(p)
    cum <- cumsum(w[o])
    # The last cumulative weight is 1 up to rounding; no end beyond it.
    at <- pmin(findInterval(probs * cum[length(cum)], cum, left.open = TRUE) + 1L,
               length(o))
    p[o][at]
  }, numeric(2))
}

# stats::quantile(type = 7) of each column, to the bit: per column only
# the partial sort quantile() makes (the order statistics at floor and
# ceiling of 1 + (n - 1) p), then quantile()'s own interpolation between
# them where they differ, for all columns at once.  A call of quantile()
# per column costs some 40 microseconds beside its sort, which for the
# intervals of 10^4 cases and 3 classes over 400 draws was two thirds of
# their time.
type7_interval <- function(draws, probs) {
  n <- nrow(draws)
  k <- ncol(draws)
  out <- matrix(NA_real_, length(probs), k)
  if (k == 0L || n == 0L) return(out)
  probs <- pmax(0, pmin(1, probs))
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  at <- unique(c(lo, hi))
  ends <- c(lo, hi)
  stats <- vapply(seq_len(k), function(j) {
    p <- draws[, j]
    if (anyNA(p)) return(rep(NA_real_, length(ends)))
    sort.int(p, partial = at)[ends]
  }, numeric(length(ends)))
  stats <- matrix(stats, nrow = length(ends))
  for (i in seq_along(probs)) {
    qs <- stats[i, ]
    if (index[i] > lo[i]) {
      up <- stats[length(probs) + i, ]
      j <- which(up != qs)
      h <- index[i] - lo[i]
      qs[j] <- (1 - h) * qs[j] + h * up[j]
    }
    out[i, ] <- qs
  }
  out
}

# Draws kept: every `thin`-th draw of each chain (from its first), then, with
# `ndraws`, that many spread evenly over what is left (first and last kept).
# Deterministic, so a converted object is the same every time.
spread_draws <- function(n, ndraws) {
  if (ndraws >= n) return(seq_len(n))
  round(seq(1, n, length.out = ndraws))
}
