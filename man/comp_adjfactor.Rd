\name{comp_adjfactor}
\alias{comp_adjfactor}
\title{Expectation of a weight over counts under a Poisson mixture}
\description{
  Computes the adjustment factor
  \deqn{\sum_{k=0}^{K-1} w_k \, \frac{1}{G} \sum_{g=1}^{G}
        e^{-\lambda_g} \lambda_g^k / k!,}{
        sum_k w[k] * mean_g(dpois(k, rate[g])),  k = 0, ..., K - 1,}
  the expectation of the weight \eqn{w(k)} when the count \eqn{k} follows an
  equally weighted mixture of Poisson distributions with the given rates.
  Counts of \eqn{K} and above are left out.
}
\usage{
comp_adjfactor(weight, rate)
}
\arguments{
  \item{weight}{numeric vector of length K: the weights
    \eqn{w(0), \dots, w(K-1)} of the counts \eqn{0, \dots, K-1}
    (\code{weight[k + 1]} is the weight of count \eqn{k}). Counts of
    \eqn{K} and above get no weight.}
  \item{rate}{numeric vector of length G: the Poisson rates
    \eqn{\lambda_1, \dots, \lambda_G}, for example posterior draws of one
    rate; each must be 0 or more (\code{Inf} is allowed). Draws of one
    variable as a posterior draws object, a coda \code{mcmc} or
    \code{mcmc.list}, or a one-column matrix are taken as they are, chain
    after chain.}
}
\value{
  A single number. When the compiled code cannot allocate its scratch memory
  (two doubles per count), the call stops with an error of class
  \code{"tarvik_error_memory"}.
}
\details{
  With \code{rate} a set of posterior draws of a Poisson rate, the mixture
  is the posterior predictive distribution of the next count, and the
  factor is the posterior predictive expectation of \eqn{w(k)}: for example
  \code{weight = pmin(0:(K - 1), 3)} gives the expected count capped at 3,
  and \code{weight = rep(1, 4)} the probability of a count of at most 3.
  Choose K so that the mixture's mass at K and above is negligible, unless
  leaving those counts out is the point.

  The Poisson probabilities of each rate come from the recurrence
  \eqn{p(0) = e^{-\lambda}}, \eqn{p(k) = p(k-1) \lambda / k}, and the memory
  used grows with \eqn{K} only, not with the number of rates. A rate's
  recurrence stops where its probabilities have fallen to exactly 0, so a
  \eqn{K} far beyond the counts the rates can reach costs little more than
  those counts, and gives the same result to the bit.

  A call of more than about a tenth of a second of work (estimated from the
  counts each rate's recurrence runs over) is computed in chunks of
  consecutive rates, one native call each, so that an interrupt (Ctrl-C) is
  answered within a chunk's time, about 0.1 s; shorter calls are one native
  call. A chunk gives the mean over its own rates, and the chunks' means,
  weighted by their numbers of rates, are added with compensation for
  rounding. One call adds each count's probabilities over all the rates in
  one running sum, so the two round differently: the chunked result is not
  always the same to the bit, but it differs from one call's by at most
  that call's own rounding error, which grows with the number of rates
  (some 16 units in the last place at 5000 rates, where the chunked result
  was within 2 of sums taken in extended precision). A call with a missing
  or infinite weight is always one native call, whose result (\code{NA},
  \code{NaN} or infinite) depends on every rate at once.

  Rates above about 708, whose \eqn{e^{-\lambda}} underflows, are started
  instead at their anchor, the mode or \eqn{K - 1} if that comes first, so
  they keep their full mass. The probability at the anchor is within 4 units
  in the last place (a relative \eqn{10^{-15}}), and each count further
  from it adds at most two roundings.
}
\section{Non-finite and empty arguments}{
  \itemize{
    \item An empty \code{weight} (K = 0) gives 0; an empty \code{rate}
      (G = 0) gives \code{NaN}, as a mean over no components does.
    \item An infinite rate puts all its mass beyond every finite count: it
      contributes 0 to every count, whatever K is.
    \item Missing and infinite weights flow through: an \code{NA} weight
      gives \code{NA}, an infinite one an infinite result (or \code{NaN} if its
      count has probability 0 under every rate).
    \item Negative and missing rates are errors, and so are matrices for
      either argument.
  }
}
\seealso{
  \code{\link{pred_gau}}; \code{\link{tarvik-package}} for an overview;
  \code{demo("iris", package = "tarvik")} ends with a worked example of
  calls answered by a help desk.
}
\examples{
# With w(k) = k the factor is the mean count, here the mean of the rates.
comp_adjfactor(0:59, c(2, 4))

# Posterior draws of a Poisson rate: the expected count capped at 3 under
# the posterior predictive, and the probability of a count of at most 3.
set.seed(1)
rate <- rgamma(2000, shape = 25, rate = 8)
comp_adjfactor(pmin(0:59, 3), rate)
comp_adjfactor(rep(1, 4), rate)

# Empty and infinite arguments.
comp_adjfactor(numeric(0), rate)  # 0
comp_adjfactor(1:3, numeric(0))   # NaN
comp_adjfactor(c(1, 1), Inf)      # 0: all its mass is beyond the counts
}
