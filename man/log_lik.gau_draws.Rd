\name{log_lik.gau_draws}
\alias{log_lik.gau_draws}
\alias{loo.gau_draws}
\title{Pointwise log-likelihood and PSIS leave-one-out for a classifier}
\description{
  \code{log_lik()} gives, for labelled cases, the log probability that each
  posterior draw gives the true class; \code{loo()} hands it to the
  \pkg{loo} package to estimate the log loss of the classifier on new
  cases by Pareto-smoothed importance sampling, without refitting.
  Registered when \pkg{rstantools} (for \code{log_lik()}) and \pkg{loo}
  are loaded.
}
\usage{
\method{log_lik}{gau_draws}(object, newdata, truth, ...)
\method{loo}{gau_draws}(x, newdata, truth, r_eff = NULL, ...,
    cores = getOption("mc.cores", 1))
}
\arguments{
  \item{object, x}{a classifier object (\code{\link{gau_draws}}) or a fit
    (\code{\link{gau_fit}}).}
  \item{newdata}{the cases, as \code{predict()} takes them. For
    \code{loo()} of a classifier object, the cases its draws were fitted
    to (the object does not know them); \code{loo()} of a fit takes no
    \code{newdata} (see Details).}
  \item{truth}{their classes: a factor or character vector, one per case.
    A fit given neither \code{newdata} nor \code{truth} uses the training
    cases it keeps (the rows of its model matrix it was fitted on); a
    formula fit given a data frame \code{newdata} that holds its response
    and no \code{truth} reads the classes from there.}
  \item{r_eff}{the relative efficiency of each case's draws, as
    \code{\link[loo]{loo}} takes it; \code{NULL} (the default) gives 1 for
    a fit, whose draws are exact and independent, and
    \code{\link[loo]{relative_eff}} by chain for other objects (one chain
    in order when the object does not know its chains).}
  \item{\dots}{for \code{loo()}, further arguments of
    \code{\link[loo]{loo.matrix}}.}
  \item{cores}{passed on to \pkg{loo}.}
}
\value{
  \code{log_lik()}: an S x N matrix, draws by cases,
  \deqn{\log p(y_i \mid x_i, \theta_s) = \log \pi_{y_i} + \log f(x_i \mid
    y_i, \theta_s) - \log \sum_c \pi_c f(x_i \mid c, \theta_s),}{log p(y[i]
    | x[i], theta[s]) = log pi[y[i]] + log f(x[i] | y[i], theta[s]) - log
    sum_c pi[c] f(x[i] | c, theta[s]),}
  \eqn{f} the product of the features' normal densities and \eqn{\pi} the
  class prior of draw \eqn{s} (the object's, or the draw's own when the
  draws carry one each): the log of what \code{predict(type = "draws")}
  gives for the true class, computed on the log scale throughout (a
  probability below the smallest double still has its log). Missing
  features are left out, as \code{predict()} leaves them out. A fit's
  draws are the ones all its verbs use (\code{\link{gau_fit}}, Draws of a
  fit): for a fit with \code{decorrelate = TRUE} the draws of its
  normal-inverse-Wishart posterior, a full covariance each (\eqn{f}{f}
  then that draw's multivariate normal density; a missing feature is left
  out by its marginal), so \code{exp(log_lik(fit, newdata, truth))} is
  the true class's column of \code{predict(fit, newdata, type = "draws")}
  for every fit.

  \code{loo()}: a \code{"psis_loo"} object of \pkg{loo}. Draws with
  unequal weights are refused (class \code{"tarvik_error_input"}): Pareto
  smoothed importance sampling takes the draws as equally weighted. So is
  \code{loo()} of a fit given \code{newdata} or \code{truth}: leaving out
  cases the posterior never saw is not leave-one-out. For held-out cases
  the log score is \code{log(predict(fit, newdata))} at the true classes
  (exact), or \code{log(colMeans(exp(log_lik(fit, newdata, truth))))} by
  the draws (the posterior mean of each case's probability).
}
\details{
  The pointwise term is the class probability given the features, not the
  joint density of features and class, because that is what estimates the
  log loss. Weighting the posterior draws by
  \eqn{1 / p(y_i \mid x_i, \theta)}{1 / p(y[i] | x[i], theta)} turns the
  posterior into that of the data without case \eqn{i}'s label (its
  features still in), and under it the mean of
  \eqn{p(y_i \mid x_i, \theta)}{p(y[i] | x[i], theta)} is
  \eqn{p(x_i, y_i \mid D_{-i}) / p(x_i \mid D_{-i})}{p(x[i], y[i] |
  D[-i]) / p(x[i] | D[-i])}: the probability the classifier, fitted
  without case \eqn{i}, predicts for its class (densities averaged over the
  draws, then normalised, as \code{predict()} does with
  \code{method = "draws"}; a fit's exact predictive is the limit of that
  average over ever more draws). So \code{elpd_loo} is
  minus the leave-one-out log loss, summed over cases; divide by N for the
  mean log loss that cross-validation reports. The class prior is held
  fixed, as the object holds it. For a stacked spread the draws of all
  the parts are taken together as one posterior (each part in proportion
  to its weight), whose predictive differs a little from the stack's
  mixture of the parts' class probabilities.

  Cases that every draw classifies with certainty (log-likelihood 0 to
  within rounding in every draw) get equal importance weights and an exact
  estimate; \pkg{loo} may still report a large Pareto k for them, fitted
  to a tail that is flat to rounding error. Check the log-likelihood of
  cases with large k before distrusting the estimate (the vignette shows
  this on iris).
}
\examples{
if (requireNamespace("loo", quietly = TRUE) &&
    requireNamespace("rstantools", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 1000)
  ll <- rstantools::log_lik(fit)
  dim(ll)
  l <- suppressWarnings(loo::loo(fit))
  l
  # The mean leave-one-out log loss on the training cases:
  -l$estimates["elpd_loo", "Estimate"] / nrow(iris)
}
}
