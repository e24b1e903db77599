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
    type = c("prob", "class", "draws", "interval"), prior = NULL,
    cl = NULL, ndraws = NULL, level = 0.9, ...)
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
    \code{"draws"} the draws x cases x classes per-draw probabilities;
    \code{"interval"} their central intervals.}
  \item{prior}{\code{NULL} (the object's class prior: the table's
    \code{pi[c]}, else equal), or class probabilities for this call.}
  \item{cl}{where to compute, as in \code{\link{predict.gau_fit}}.}
  \item{ndraws, level}{as in \code{\link{predict.gau_draws}}.}
  \item{\dots}{\code{progress}, as in \code{\link{pred_gau}}.}
}
\details{
  The table's variables: \code{mu[j,c]}, \code{Sigma[j,k]} or
  \code{Sigma[j,k,c]}, and optionally \code{pi[c]} (one class prior for
  all draws), \code{part} and \code{part_weight} (a stacked spread's part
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
  \code{plot()}. There is no \code{type = "density"} and no far-case
  warning.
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
