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
  \item{weight}{numeric vector of the weights \eqn{w(0), \dots, w(K-1)} of
    the counts \eqn{0, \dots, K-1}.}
  \item{rate}{numeric vector of the Poisson rates
    \eqn{\lambda_1, \dots, \lambda_G}, for example posterior draws of one
    rate; each must be 0 or more (\code{Inf} is allowed).}
}
\value{
  A single number. An empty \code{weight} gives 0 and an empty \code{rate}
  gives \code{NaN}, as a mean over no components does.
}
\details{
  The Poisson probabilities of each rate come from the recurrence
  \eqn{p(0) = e^{-\lambda}}, \eqn{p(k) = p(k-1) \lambda / k}, and the memory
  used grows with \eqn{K} only, not with the number of rates. Rates above
  about 708, whose \eqn{e^{-\lambda}} underflows, are started at their mode
  on the log scale instead, so they keep their full mass.

  Missing or infinite weights flow through: an \code{NA} weight gives
  \code{NA}. An infinite rate contributes nothing when \eqn{K = 1} and makes
  the result \code{NaN} otherwise. Negative and missing rates are errors, and
  so are matrices for either argument.
}
\examples{
# With w(k) = k the factor is the mean count, here the mean of the rates.
comp_adjfactor(0:59, c(2, 4))

# The probability of a count below 3 under rates drawn around 1.
comp_adjfactor(c(1, 1, 1), rate = c(0.8, 1.1, 1.3))
}
