\name{predict.gau_cov_draws}
\alias{predict.gau_cov_draws}
\alias{print.gau_cov_draws}
\alias{gau_cov_draws}
\title{Draws with a full covariance each: a decorrelated fit's draws read back}
\description{
  \code{\link{as_gau_draws}()} of a table that holds \code{Sigma[...]}
  variables, as \code{posterior::as_draws_df()} of a decorrelated
  \code{\link{gau_fit}} writes them, gives a \code{gau_cov_draws} object:
  per draw the class means and a full covariance (shared by the classes,
  or one per class) in the original units of the features. Its
  \code{predict()} evaluates each draw's multivariate normal by the route
  the fit's own draws take, so it predicts what the fit's draws predict.
}
\usage{
\method{predict}{gau_cov_draws}(object, newdata,
    type = c("prob", "class", "density", "draws", "interval"),
    prior = NULL, cl = NULL, ndraws = NULL, level = 0.9, far = 1e-6, ...)
\method{print}{gau_cov_draws}(x, ...)
}
\arguments{
  \item{object, x}{a \code{gau_cov_draws} object.}
  \item{newdata}{the cases: a data frame or numeric matrix of the
    features, by name when it names its columns, else in order. Missing
    values are left out by each draw's marginal over the observed
    features.}
  \item{type}{\code{"prob"} and \code{"class"} from the class densities
    averaged over the draws (per part of a stacked spread, the parts'
    class probabilities mixed by their weights, as the fit mixes them);
    \code{"density"} a data frame of each case's log predictive density
    \code{log_density}, its tail probability \code{p_far} and the flag
    \code{far} (see Details);
    \code{"draws"} the draws x cases x classes per-draw probabilities;
    \code{"interval"} their central intervals.}
  \item{prior}{\code{NULL} (the object's class prior: the table's
    \code{pi[c]}, else equal), or for this call class probabilities or
    one simplex per draw (a classes x draws or draws x classes matrix), as
    in \code{\link{predict.gau_draws}}.}
  \item{cl}{where to compute, as in \code{\link{predict.gau_fit}}.}
  \item{ndraws, level}{as in \code{\link{predict.gau_draws}}.}
  \item{far}{the tail probability \code{p_far} below which a case is far
    from every class: other types warn about such cases (class
    \code{tarvik_warning_far}), \code{"density"} flags them; 0 never
    warns.}
  \item{\dots}{\code{progress}, as in \code{\link{pred_gau}}.}
}
\details{
  The table's variables: \code{mu[j,c]}, \code{Sigma[j,k]} or
  \code{Sigma[j,k,c]}, and optionally \code{pi[c]} (the class prior of
  each draw, the same in every draw or not), \code{part} and \code{part_weight} (a stacked spread's part
  of each draw and its weight); \code{j}, \code{k}, \code{c} are names or
  numbers, taken in the order they first appear (\code{features} and
  \code{classes} of \code{as_gau_draws()} rename them; \code{prior} and
  \code{origin} are taken too, other options are refused). A covariance
  that is not positive definite is an error naming its draw. The draws
  are kept as the fit's draws route keeps its own, each precision's
  Cholesky factor in features centred and scaled by the draws' own centre
  and within-class spread (no rotation): \eqn{S K P^2}{S K P^2} numbers
  for \eqn{K}{K} covariances per draw. \code{rstantools::log_lik()},
  \code{loo()}, \code{posterior_epred()} and \code{as_draws_df()} take
  the same draws; \code{mu} and \code{sigma} (each feature's within-class
  sd, averaged over the classes) serve \code{coef()}, \code{tidy()} and
  \code{plot()}.

  A class prior that varies by draw enters each draw's densities: the
  class probabilities are those of
  \eqn{\sum_s w_s \pi_{cs} N(x; \mu_{cs}, \Sigma_{cs})}{sum_s w_s pi(c, s)
  N(x; mu_cs, Sigma_cs)} (\eqn{w_s}{w_s} the draw's weight: its part's
  weight shared by the part's draws, else \eqn{1/S}{1/S}); the object's
  \code{log_prior} is then the log of the weighted mean prior, and
  \code{prior_draws} holds the classes x draws probabilities.

  \code{type = "density"}: \code{log_density} is the log of
  \eqn{\sum_s w_s \sum_c \pi_{cs} N(x_O; \mu_{cs}, \Sigma_{cs})}{sum_s
  w_s sum_c pi(c, s) N(x_O; mu_cs, Sigma_cs)} over the features \eqn{O}{O}
  the case observes, in the features' units (0 for a case that observes
  nothing), the quantity \code{\link{predict.gau_draws}} gives. Its
  \code{p_far} is taken, as there, from a normal per class with the
  moments of the class's predictive: mean the weighted mean of the
  \eqn{\mu_{cs}}{mu_cs}, covariance the weighted mean of the
  \eqn{\Sigma_{cs}}{Sigma_cs} plus the weighted covariance of the
  \eqn{\mu_{cs}}{mu_cs} (draws weighted by \eqn{w_s \pi_{cs}}{w_s pi(c,
  s)}); the case's squared Mahalanobis distance to it over its observed
  features is referred to the chi-square distribution with as many
  degrees of freedom, and \code{p_far} is the largest upper tail over the
  classes of positive prior (1 for a case that observes nothing). This
  normal's tails are lighter than a fit's exact Student-t predictive
  (whose \code{p_far} is an F tail), so far out it flags a case a little
  sooner than \code{\link{predict.gau_fit}} does. Cases so far out that
  rounding decides their classes warn as for \code{\link{predict.gau_draws}}
  (class \code{tarvik_warning_unresolved}), the scores bounded by the
  draws' narrowest sd.
}
\value{
  \code{predict()}: as \code{\link{predict.gau_fit}} gives the same type.
}
\examples{
if (requireNamespace("posterior", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 100)
  back <- as_gau_draws(posterior::as_draws_df(fit))
  back
  predict(back, unname(as.matrix(iris[c(1, 51, 101), 1:4])))
}
}
