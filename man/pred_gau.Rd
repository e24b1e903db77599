\name{pred_gau}
\alias{pred_gau}
\title{Class probabilities from posterior draws of a Gaussian classifier}
\description{
  Computes, for each new case, the predictive probability of every class
  under a Gaussian classifier whose parameters are given as equally weighted
  posterior draws. In draw \eqn{s}, feature \eqn{j} of a case from class
  \eqn{c} is normal with mean \code{mu[j, c, s]} and standard deviation
  \code{sigma[j, s]} (shared by all classes), features independent. The
  probability of class \eqn{c} for case \eqn{i} is
  \deqn{w_c / \sum_{c'} w_{c'}, \qquad
        w_c = e^{\mathrm{log\_prior}_c} \sum_s \prod_j
              \phi(x_{ij}; \mu_{jcs}, \sigma_{js}).}{
        w[c] / sum(w),  w[c] = exp(log_prior[c]) * sum_s prod_j
        dnorm(x[i, j], mu[j, c, s], sigma[j, s]).}
  Everything is computed on the log scale, so cases far from every class
  still get proper probabilities instead of \code{NaN} or 0.5/0.5.
}
\usage{
pred_gau(x, mu, sigma, log_prior = NULL)
}
\arguments{
  \item{x}{the new cases: a numeric matrix with one row per case and one
    column per feature (N x P), a data frame of numeric columns, or a
    numeric vector holding a single case.}
  \item{mu}{class means: a numeric array of P features x C classes x S
    draws; a P x C matrix is a single draw.}
  \item{sigma}{standard deviations: a numeric P x S matrix, one column per
    draw; a length-P vector is a single draw.}
  \item{log_prior}{the log prior weight of each class, a numeric vector of
    length C; \code{NULL} (the default) gives all classes equal weight. The
    weights need not be normalised: adding a constant changes nothing.}
}
\value{
  An N x C matrix of probabilities, each row summing to 1. Column names are
  taken from \code{dimnames(mu)[[2]]}, else from \code{names(log_prior)};
  row names from \code{rownames(x)}.
}
\details{
  Structure is checked before any computation: dimensions must agree, and
  when both \code{x} has column names and \code{mu} has row names they must
  match. Values are not checked: they flow through R's normal density
  (\code{\link[stats]{dnorm}}) as they are. A missing value in a case gives
  \code{NA} for that case only; a standard deviation of zero, negative or
  infinite, and infinite features and means give what \code{dnorm} gives and
  the probabilities follow from it. A class whose \code{log_prior} is
  \code{-Inf} gets probability 0, and a class under which a case has density
  0 in every draw gets probability 0 as long as some other class does not.
  With no draws (S = 0) every probability is \code{NaN}.

  Each array handed to the compiled code, the result included, must have
  fewer than \eqn{2^{31}} elements: \code{.C} takes no longer vectors, and
  a larger request stops with an error before any computation. If the
  working storage of \eqn{C \times S}{C * S} numbers cannot be allocated,
  every probability is \code{NaN}.

  Draws from samplers often come draws-first (S x P x C); \code{aperm(draws,
  c(2, 3, 1))} puts them into the P x C x S layout used here.
}
\examples{
# Two classes, one feature, two posterior draws.
mu <- array(c(0, 3,     # draw 1: means of class a and b
              0.2, 2.8), # draw 2
            dim = c(1, 2, 2), dimnames = list("f", c("a", "b"), NULL))
sigma <- matrix(c(1, 1.1), nrow = 1)
x <- matrix(c(-1, 1.5, 4), ncol = 1)
pred_gau(x, mu, sigma)

# A case far from both classes still gets proper probabilities.
pred_gau(matrix(-40), mu, sigma)
}
