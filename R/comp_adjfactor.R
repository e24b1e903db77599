#' Expectation of a weight over counts under a Poisson mixture
#'
#' @description
#' Computes the adjustment factor
#' \deqn{\sum_{k=0}^{K-1} w_k \, \frac{1}{G} \sum_{g=1}^{G}
#'       e^{-\lambda_g} \lambda_g^k / k!,}{
#'       sum_k w[k] * mean_g(dpois(k, rate[g])),  k = 0, ..., K - 1,}
#' the expectation of the weight \eqn{w(k)} when the count \eqn{k} follows an
#' equally weighted mixture of Poisson distributions with the given rates.
#' Counts of \eqn{K} and above are left out.
#'
#' @details
#' With \code{rate} a set of posterior draws of a Poisson rate, the mixture
#' is the posterior predictive distribution of the next count, and the
#' factor is the posterior predictive expectation of \eqn{w(k)}: for example
#' \code{weight = pmin(0:(K - 1), 3)} gives the expected count capped at 3,
#' and \code{weight = rep(1, 4)} the probability of a count of at most 3.
#' Choose K so that the mixture's mass at K and above is negligible, unless
#' leaving those counts out is the point.
#'
#' The Poisson probabilities of each rate come from the recurrence
#' \eqn{p(0) = e^{-\lambda}}, \eqn{p(k) = p(k-1) \lambda / k}, and the memory
#' used grows with \eqn{K} only, not with the number of rates. A rate's
#' recurrence stops where its probabilities have fallen to exactly 0, so a
#' \eqn{K} far beyond the counts the rates can reach costs little more than
#' those counts, and gives the same result to the bit.
#'
#' A call of more than about a tenth of a second of work (estimated from the
#' counts each rate's recurrence runs over) is computed in chunks of
#' consecutive rates, one native call each, so that an interrupt (Ctrl-C) is
#' answered within a chunk's time, about 0.1 s; shorter calls are one native
#' call. A chunk gives the mean over its own rates, and the chunks' means,
#' weighted by their numbers of rates, are added with compensation for
#' rounding. One call adds each count's probabilities over all the rates in
#' one running sum, so the two round differently: the chunked result is not
#' always the same to the bit, but it differs from one call's by at most
#' that call's own rounding error, which grows with the number of rates
#' (some 16 units in the last place at 5000 rates, where the chunked result
#' was within 2 of sums taken in extended precision). A call with a missing
#' or infinite weight is always one native call, whose result (\code{NA},
#' \code{NaN} or infinite) depends on every rate at once.
#'
#' Rates above about 708, whose \eqn{e^{-\lambda}} underflows, are started
#' instead at their anchor, the mode or \eqn{K - 1} if that comes first, so
#' they keep their full mass. The probability at the anchor is within 4 units
#' in the last place (a relative \eqn{10^{-15}}), and each count further
#' from it adds at most two roundings.
#'
#' @param weight numeric vector of length K: the weights
#'       \eqn{w(0), \dots, w(K-1)} of the counts \eqn{0, \dots, K-1}
#'       (\code{weight[k + 1]} is the weight of count \eqn{k}). Counts of
#'       \eqn{K} and above get no weight.
#'
#' @param rate numeric vector of length G: the Poisson rates
#'       \eqn{\lambda_1, \dots, \lambda_G}, for example posterior draws of one
#'       rate; each must be 0 or more (\code{Inf} is allowed). Draws of one
#'       variable as a posterior draws object, a coda \code{mcmc} or
#'       \code{mcmc.list}, or a one-column matrix are taken as they are, chain
#'       after chain.
#'
#' @return
#' A single number. When the compiled code cannot allocate its scratch memory
#' (two doubles per count), the call stops with an error of class
#' \code{"tarvik_error_memory"}.
#'
#' @section Non-finite and empty arguments:
#' \itemize{
#'   \item An empty \code{weight} (K = 0) gives 0; an empty \code{rate}
#'     (G = 0) gives \code{NaN}, as a mean over no components does.
#'   \item An infinite rate puts all its mass beyond every finite count: it
#'     contributes 0 to every count, whatever K is.
#'   \item Missing and infinite weights flow through: an \code{NA} weight
#'     gives \code{NA}, an infinite one an infinite result (or \code{NaN} if its
#'     count has probability 0 under every rate).
#'   \item Negative and missing rates are errors, and so are matrices for
#'     either argument.
#' }
#'
#' @seealso
#' \code{\link{pred_gau}}; \code{\link{tarvik-package}} for an overview;
#' \code{demo("iris", package = "tarvik")} ends with a worked example of
#' calls answered by a help desk.
#'
#' @examples
#' # With w(k) = k the factor is the mean count, here the mean of the rates.
#' comp_adjfactor(0:59, c(2, 4))
#'
#' # Posterior draws of a Poisson rate: the expected count capped at 3 under
#' # the posterior predictive, and the probability of a count of at most 3.
#' set.seed(1)
#' rate <- rgamma(2000, shape = 25, rate = 8)
#' comp_adjfactor(pmin(0:59, 3), rate)
#' comp_adjfactor(rep(1, 4), rate)
#'
#' # Empty and infinite arguments.
#' comp_adjfactor(numeric(0), rate)  # 0
#' comp_adjfactor(1:3, numeric(0))   # NaN
#' comp_adjfactor(c(1, 1), Inf)      # 0: all its mass is beyond the counts
#' @export
comp_adjfactor <- function(weight, rate) {
  call <- sys.call()
  check_numeric_values(weight, "weight", call)
  rate <- rate_draws(rate, call)
  check_numeric_values(rate, "rate", call)
  bad <- which(is.na(rate) | rate < 0)
  if (length(bad) > 0L) {
    abort_input(sprintf(
      "`rate` must hold Poisson rates, numbers of 0 or more; element %s is %s",
      fmt_count(bad[1L]), format(rate[bad[1L]])
    ), call)
  }
  weight <- as.double(weight)
  rate <- as.double(rate)
  chunks <- plan_rate_chunks(rate, length(weight))
  if (length(chunks) <= 1L) return(adjfactor_native(weight, rate, call))
  if (!all(is.finite(weight))) {
    return(adjfactor_nonfinite(weight, rate, chunks, call))
  }
  adjfactor_chunked(weight, rate, chunks, call)
}

# A missing or infinite weight makes the result NA, NaN or infinite.  One
# native call sums the terms (w(k) r_k) / G in count order, r_k the mixture
# probability of count k, and a term of a non-finite weight is NA for NA,
# NaN for NaN, and for w(k) = +-Inf that infinity where some rate reaches
# count k (r_k > 0) but NaN (Inf * 0) where none does; the first NA or NaN
# the sum meets stays its result, and +Inf and -Inf together are NaN.  So
# the finite weights' part is computed in chunks as usual, and the
# non-finite weights are then added in count order to it as that call adds
# them, each infinite one after a chunked pass that tells whether count k
# is reached (weight 2^1000 there alone, 0 elsewhere: positive exactly when
# r_k is).  Every pass is chunked, so Ctrl-C is answered.  Past a few
# infinite weights, or where the finite part itself overflows, one call is
# made instead.
adjfactor_nonfinite <- function(weight, rate, chunks, call) {
  bad <- which(!is.finite(weight))
  finite <- weight
  finite[bad] <- 0
  if (sum(is.infinite(weight)) > reach_passes) {
    return(adjfactor_native(weight, rate, call))
  }
  total <- adjfactor_chunked(finite, rate, chunks, call)
  if (!is.finite(total)) return(adjfactor_native(weight, rate, call))
  for (k in bad) {
    w <- weight[k]
    term <- if (is.na(w)) w else {
      probe <- double(length(weight))
      probe[k] <- 2^1000
      if (adjfactor_chunked(probe, rate, chunks, call) > 0) w else w * 0
    }
    total <- total + term
    if (is.na(total)) break
  }
  total
}

# The most infinite weights that get a pass of their own (each costs about
# as much as the call's finite part).
reach_passes <- 4

# Long calls run in chunks of consecutive rates, so that Ctrl-C is answered
# between two native calls; R cannot answer it during one.  The native
# routine gives a chunk's mean over its G_j rates, a_j, so the total is
# sum_j G_j a_j / G.  One call sums each count's probabilities over all the
# rates in rate order; chunks sum them over their own rates first, which
# rounds differently, so the chunked total is not one call's to the bit: the
# two differ by about one call's own rounding error, which grows with the
# number of rates (16 units in the last place at 5000 rates, where the
# chunked total was within 2 of sums in long double).  The chunks' shares
# are added with the rounding error of each addition carried along
# (Neumaier's compensated sum), so that their number adds nothing to that.
adjfactor_chunked <- function(weight, rate, chunks, call) {
  total <- 0
  carry <- 0
  for (rows in chunks) {
    share <- adjfactor_native(weight, rate[rows], call) * length(rows)
    next_total <- total + share
    carry <- carry + if (abs(total) >= abs(share)) {
      (total - next_total) + share
    } else {
      (share - next_total) + total
    }
    total <- next_total
    # Answers a pending interrupt now (see gau_local()).
    Sys.sleep(0)
  }
  # An overflow makes the carry NaN; the infinite total is the answer then.
  if (is.finite(total)) total <- total + carry
  total / length(rate)
}

# The work of each rate in nanoseconds, estimated from the counts its
# recurrence runs over (measured, rounded up: bench/README.md).  A rate's
# probabilities stay above the smallest double within about 38.6 sqrt(rate)
# + 200 counts of the rate (where log dpois() reaches -745).  A rate whose
# exp(-rate) is a normal double (below 708.4) runs from count 0 there, at
# about 1 ns a count.  A larger one starts at its mode (a microsecond) and
# runs both ways, one rate at a time, at up to 3 + 0.12 sqrt(rate) ns a
# count: its column grows out of the fast caches.  Counts end at K either
# way, and an infinite rate costs nothing.
rate_work <- function(rate, k_n) {
  reach <- 38.6 * sqrt(rate) + 200
  plain <- rate < 708.3
  top <- pmin(k_n, rate + reach)
  bottom <- pmax(0, rate - reach)
  bottom[plain] <- 0
  work <- pmax(0, top - bottom) * ifelse(plain, 1, 3 + 0.12 * sqrt(rate)) +
    ifelse(plain, 20, 1000)
  work[is.infinite(rate)] <- 0
  work
}

# A chunk of rates is about a tenth of a second of work.  Each native call
# also copies and scans the weights, some 6 ns a count, which a chunk keeps
# to an eighth of its work.
rate_chunk_ns <- 1e8
weight_ns <- 6

# Row ranges of the chunks of rates; a call of less than a chunk's work is
# one range, one native call.  The work is estimated from every `step`-th
# rate, a few thousand of them, each standing for the `step` rates up to it,
# so that planning a call of millions of rates takes a millisecond; chunk
# ends fall on those rates.
plan_rate_chunks <- function(rate, k_n, chunk_ns = rate_chunk_ns) {
  n <- length(rate)
  if (n == 0L || k_n == 0L) return(list(seq_len(n)))
  step <- max(1, floor(n / 4096))
  at <- seq(step, n, by = step)
  done <- cumsum(rate_work(rate[at], k_n)) * step
  total <- done[length(done)]
  budget <- max(chunk_ns, 8 * weight_ns * k_n)
  k <- ceiling(total / budget)
  if (k <= 1) return(list(seq_len(n)))
  ends <- at[findInterval(seq_len(k - 1) * (total / k), done)]
  ends <- unique(c(ends[ends < n], n))
  starts <- c(1, ends[-length(ends)] + 1)
  Map(function(from, to) seq(from, to), starts, ends)
}

# A plain numeric vector (a 1-d array is one too).  A matrix is refused rather
# than read column by column: its cells are not a sequence of counts or rates.
check_numeric_values <- function(value, arg, call) {
  if (!is_numbers(value) || length(dim(value)) > 1L) {
    abort_input(sprintf(
      "`%s` must be a numeric vector, not %s", arg, describe_value(value)
    ), call)
  }
  check_c_length(length(value), arg, call)
}

# rate draws for comp_adjfactor(): a posterior or coda object holding one
# variable, or a one-column matrix of draws, as the plain vector of its
# draws (chain after chain); any other value is returned as it is.
rate_draws <- function(rate, call) {
  draws_object <- inherits(rate, c("draws", "mcmc", "mcmc.list"))
  if (!draws_object && !(is_numbers(rate) && length(dim(rate)) == 2L)) {
    return(rate)
  }
  if (!draws_object && ncol(rate) != 1L) {
    abort_input(sprintf(paste0(
      "`rate` must be a numeric vector, not a numeric matrix of %s; pass the ",
      "one column that holds the rate draws"), n_of(ncol(rate), "column")),
      call)
  }
  tab <- draws_table_of(rate, "rate", call)
  if (is.null(tab)) return(rate)
  if (length(tab$names) != 1L) {
    abort_input(sprintf(paste0(
      "`rate` must hold the draws of one variable, not %s (%s); pick the ",
      "rate, e.g. with posterior::subset_draws()"),
      fmt_count(length(tab$names)), shorten(tab$names)
    ), call)
  }
  as.vector(tab$get(1L))
}
