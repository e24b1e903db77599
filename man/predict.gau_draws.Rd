\name{predict.gau_draws}
\alias{predict.gau_draws}
\title{Class probabilities and labels of new cases}
\description{
  Classifies new cases with a \code{\link{gau_draws}} object: the
  predictive probability of every class, the most probable class, each
  case's log predictive density, or each draw's class probabilities and
  their central intervals. The probabilities are computed by
  \code{\link{pred_gau}}, in one call per pattern of missing features,
  also when the prior varies by draw or the draws are weighted. Cases far
  from every class are warned about.
}
\usage{
\method{predict}{gau_draws}(object, newdata,
        type = c("prob", "class", "density", "draws", "interval"),
        prior = NULL, cl = NULL, missing_values = c("integrate", "na"),
        ndraws = NULL, level = 0.9, far = 1e-6, ...)
}
\arguments{
  \item{object}{a \code{gau_draws} object.}
  \item{newdata}{the cases: a data frame or a numeric matrix. Named columns
    are matched to the features by name (order free, other columns
    ignored; a feature named by two columns is refused); unnamed ones are
    taken in feature order. An object without feature names takes only an
    unnamed matrix, so that columns are never matched by position while
    they have names: build the object with \code{features =} to match by
    name. Values must be numbers (a factor or character feature column is
    refused) and finite or \code{NA}. Sizes are checked before anything
    is copied.}
  \item{type}{\code{"prob"}: the N x C matrix of predictive
    probabilities; \code{"class"}: a factor of the most probable class
    (the first on a tie), with the object's classes as levels;
    \code{"density"}: a data frame with a row per case, \code{log_density}
    (see Details), \code{p_far} (the tail probability of the far-case
    check) and \code{far} (\code{p_far < far}), and no warning;
    \code{"draws"}: the S x N x C array of each draw's class
    probabilities (for weighted draws with the draws' weights as
    attribute \code{"weights"}); \code{"interval"}: an N x C x 2 array of
    the central intervals of those per-draw probabilities, computed a
    chunk of cases at a time (about 2^24 per-draw probabilities, 128 MB),
    so that it never holds all S x N x C of them: measured, 1e5 cases (5
    features), 3 classes and 4000 draws peak at 282 MB more than before
    the call.}
  \item{prior}{the class prior for this call, as probabilities, one
    vector or one simplex per draw (see \code{\link{gau_draws}});
    \code{NULL} uses the object's.}
  \item{cl}{where to compute, as in \code{\link{pred_gau}} (see Big jobs
    there: the kinds of worker, faults, interrupts). For \code{"draws"} the
    draws, and for \code{"interval"} chunks of cases (each with every
    draw, reduced to its intervals where it is computed), are spread over
    the workers in one pool per call, the model and the cases sent to each
    worker once; the result is identical to the call without \code{cl}. A
    worker of \code{"interval"} holds one chunk of per-draw probabilities
    at a time.}
  \item{missing_values}{\code{"integrate"} (the default) integrates
    missing feature values out; \code{"na"} gives cases with a missing
    value \code{NA} rows.}
  \item{ndraws}{for \code{"draws"} and \code{"interval"}: use this many
    draws, spread evenly over the object's, to bound memory. The kept
    draws keep their weights.}
  \item{level}{the probability mass of the intervals.}
  \item{far}{the tail probability below which a case counts as far from
    every class and is warned about, in [0, 1); 0 turns the check off, and
    that of cases beyond double precision (Details).}
  \item{...}{further arguments of \code{\link{pred_gau}}, passed on to
    it; a name neither function takes is refused.}
}
\details{
  \code{type = "prob"} and \code{"class"} give, for complete cases,
  exactly what \code{pred_gau(x, object$mu, object$sigma,
  object$log_prior)} gives, to the bit; with an equal prior, exactly what
  \code{pred_gau(x, object$mu, object$sigma)} gives (no log prior: a
  constant added to every score cancels, but not in the last bit).

  \strong{Predictive probability and per-draw probabilities.}
  \code{type = "prob"} averages each class's density over the draws and
  then normalises over the classes: that is the posterior predictive
  probability of the class under the generative model, the answer to
  "which class did this case come from". \code{type = "draws"} instead
  normalises within each draw, giving one probability vector per draw;
  their spread shows how uncertain the classifier itself is, and
  \code{"interval"} summarises it per case and class. The mean of the
  per-draw probabilities is \emph{not} the predictive probability: a draw
  in which the case is very likely under one class counts for more in the
  average of densities than in the average of probabilities, so the two
  can differ visibly when the draws disagree.

  \strong{Missing values.} Features are independent given the class, so a
  missing feature value is integrated out by leaving that feature's term
  out of the case's density. Cases are grouped by their pattern of missing
  features and each group is one \code{pred_gau()} call on the features
  it has; a case with every feature missing gets the prior. \code{NaN} is
  missing too.

  \strong{A prior per draw and weighted draws.} The predictive
  probability is then
  \deqn{p(c \mid x) \propto \sum_s w_s \pi_{c,s} \prod_j
    N(x_j; \mu_{j,c,s}, \sigma_{j,s}),}{p(c | x) proportional to
    sum_s w_s pi[c, s] prod_j N(x_j; mu[j, c, s], sigma[j, s]),}
  exactly, in one \code{pred_gau()} call: the log weights
  \eqn{L_{c,s} = \log(w_s \pi_{c,s})}{L[c, s] = log(w_s pi[c, s])} go in
  as one more feature with value 0, sd 1 in every draw and mean
  \eqn{\sqrt{-2 (L_{c,s} - M)}}{sqrt(-2 (L[c, s] - M))}, \eqn{M}{M} the
  largest \eqn{L}{L}. Its log density is \eqn{L_{c,s} - M -
  \log\sqrt{2\pi}}{L[c, s] - M - log(sqrt(2 pi))}, and the constant
  cancels. A weight or prior of 0 gives an infinite mean, whose density
  is 0. The square root and its square round once each: the term is
  \eqn{L - M}{L - M} to within a few ulps of \eqn{\max(|L - M|, 1)}{max(|L
  - M|, 1)} (checked on a grid from 0 to 1e300), so the probabilities
  agree with a direct computation on the log scale to about 1e-13 and
  may differ in the last bits from an object whose prior is one vector.
  \code{"draws"} gives each draw's probabilities under that draw's own
  prior; weights do not change them, but they weigh the intervals:
  \code{"interval"} then takes, for probability \eqn{p}{p}, the smallest
  per-draw value whose draws at or below it hold at least \eqn{p}{p} of
  the total weight (the inverse of the weighted empirical distribution
  function), so a draw of weight 0 is never an end. Equally weighted
  draws take \code{quantile()}'s default.

  \strong{Cases beyond double precision.} A case's scores round to
  about \eqn{2^{-52}}{2^-52} times its squared distances from the means in
  sds, bounded per feature by the farthest mean over classes and draws and
  the smallest sd. Where that rounding (at least \eqn{10^{-6}}{1e-6}) is
  as large as the log ratio of the case's two most probable classes, the
  rounding alone may have made the ratio: far enough out every class gets
  the same score (two classes 3 sds apart give 0.5/0.5 at
  \eqn{x = 10^{100}}{x = 1e100}, where the answer is about 0/1), and from
  about \eqn{10^{154}}{1e154} sds on the squares overflow and the row is
  \code{NaN}. \code{type = "prob"} and \code{"class"} warn about such
  cases (and NaN rows) with a warning of class
  \code{"tarvik_warning_unresolved"} (also \code{"tarvik_warning_far"}),
  besides the far-case warning. A case resolved to 0 and 1 (\eqn{10^{10}}{1e10}
  sds out, say), or a tie by symmetry, is not warned about.

  \strong{Far cases.} A case far from every class has class probabilities
  driven by the tails of the model: they say little, and between classes
  that share the huge part of their scores they are no more accurate than
  the scores' own rounding (their ratios are accurate to about
  \eqn{|score| \times 2^{-52}}{|score| x 2^-52}). The check takes, per
  class and feature, a Gaussian with the moments of the class's
  predictive over the draws (the posterior mean of the means, and the
  mean of \eqn{\sigma^2}{sigma^2} plus the variance of the means, the
  draws weighted by \eqn{w_s \pi_{c,s}}{w_s pi[c, s]}), sums the case's
  squared standardised residuals over its observed features, and takes
  the chi-square upper tail with as many degrees of freedom. The largest
  tail over the classes of positive prior is \code{p_far}; a case with
  \code{p_far < far} (1e-6 by default, about 5 sds on one feature) is
  warned about with a \code{"tarvik_warning_far"} warning, for every type
  but \code{"density"}. A case with no observed feature has
  \code{p_far} 1; with \code{missing_values = "na"} incomplete cases are
  not checked. The moments take one pass over the draws and the tail one
  over cases and classes: measured, 4\% to 13\% of the time of
  \code{"prob"} (N cases, P features, C classes, S draws from (1000, 20,
  4, 1000) to (10000, 5, 3, 400)). The moment-matched Gaussian has lighter
  tails than the mixture over draws, so the check is a screen, not an
  exact tail probability.

  \strong{Log predictive density.} \code{type = "density"} gives each
  case's \eqn{\log \sum_s \tilde w_s \sum_c \pi_{c,s} \prod_j
  N(x_j; \mu_{j,c,s}, \sigma_{j,s})}{log sum_s w~_s sum_c pi[c, s] prod_j
  N(x_j; mu[j, c, s], sigma[j, s])}, the log of the (weighted) mean over
  the draws of the mixture density, in the units of the features, with
  missing features integrated out (\code{NA} for incomplete cases with
  \code{missing_values = "na"}); \eqn{\tilde w}{w~} are the weights
  normalised to sum 1. It is computed in R on the log scale, in chunks of
  cases, the squared distances from matrix products on features centred
  at the mean of the means (exact to about \eqn{2^{-52}}{2^-52} times the
  centred squares), and is slower than \code{"prob"}: measured 4x to 7x
  at P = 20, C = 4 and S = 1000 to 10000, 5x at (N, P, C, S) = (200, 2,
  2, 4000), 11x at (10000, 5, 3, 400).
}

\value{
  A matrix, factor or array as described under \code{type}, with the
  row names of \code{newdata} as case names and the classes as column
  names.
}
\seealso{
  \code{\link{gau_draws}}, \code{\link{as_gau_draws}},
  \code{\link{pred_gau}}.
}
\examples{
set.seed(1)
S <- 400
centre <- c(0, 0,  3, 0,  0, 3)
mu <- array(rnorm(S * 6, mean = rep(centre, each = S), sd = 0.3),
            dim = c(S, 2, 3))
sigma <- matrix(exp(rnorm(S * 2, sd = 0.1)), S, 2)
g <- gau_draws(mu, sigma, classes = c("a", "b", "c"),
               features = c("f1", "f2"))
cases <- data.frame(f2 = c(-0.1, 1.5, 2.7, NA), f1 = c(0.2, 1.5, NA, 2.8))
predict(g, cases)
predict(g, cases, type = "class")
predict(g, cases, prior = c(a = 0.1, b = 0.1, c = 0.8))
predict(g, cases, missing_values = "na")
# A case far from every class: warned about; its density says why.
far_case <- data.frame(f1 = 40, f2 = 0)
predict(g, far_case)
predict(g, rbind(cases, far_case), type = "density")
# Uncertainty of the classifier: per-draw probabilities and intervals.
dim(predict(g, cases, type = "draws", ndraws = 100))
predict(g, cases, type = "interval", level = 0.8)[, , "90\%"]
}
