\name{as_draws.gau_draws}
\alias{as_draws.gau_draws}
\alias{as_draws_df.gau_draws}
\alias{as_draws_array.gau_draws}
\alias{as_draws_matrix.gau_draws}
\title{Draws of a tarvik classifier as posterior draws objects}
\description{
  Methods of the \pkg{posterior} package's converters for classifier
  objects and fits, so that \code{summarise_draws()}, \code{rhat()},
  \pkg{bayesplot} and the rest see their draws. They are registered when
  \pkg{posterior} is loaded.
}
\usage{
\method{as_draws}{gau_draws}(x, ...)
\method{as_draws_df}{gau_draws}(x, ...)
\method{as_draws_array}{gau_draws}(x, ...)
\method{as_draws_matrix}{gau_draws}(x, ...)
}
\arguments{
  \item{x}{a classifier object from \code{\link{gau_draws}} or
    \code{\link{as_gau_draws}}, or a fit from \code{\link{gau_fit}}.}
  \item{\dots}{unused.}
}
\value{
  A \code{draws_df}, \code{draws_array} (also for \code{as_draws()}) or
  \code{draws_matrix} with the variables \code{mu[j,c]}, the mean of
  feature \eqn{j} in class \eqn{c} (by number, \eqn{j} fastest), then
  \code{sigma[j]}: the names \code{\link{as_gau_draws}} reads back. The
  draws are split into the object's chains when it knows them (a fit's
  exact draws are one chain), else taken as one chain; chains that do not
  split the draws into equal parts are taken as one chain with a warning
  (class \code{"tarvik_warning_input"}).
}
\details{
  \code{as_gau_draws(as_draws_df(g), classes = g$classes,
  prior = exp(g$log_prior))} is \code{g} again with the same draws, so
  its predictions are the same to the bit. The class prior is one vector
  for all draws, so it is not a variable of the draws: give it back with
  \code{prior}.

  A fit's draws are the ones all its verbs use (\code{\link{gau_fit}},
  Draws of a fit). Those of a fit with \code{decorrelate = TRUE} have a
  full covariance each (shared by the classes, or one per class), which
  \code{mu[j,c]} and \code{sigma[j]} cannot hold: they are given in the
  original units of the fit's features, where they need no map, as
  \code{mu[j,c]}, \code{Sigma[j,k]} (shared) or \code{Sigma[j,k,c]} (one
  per class), the class prior \code{pi[c]} (the same in every draw) and,
  for a stacked spread, \code{part} and \code{part_weight}, named by
  feature and class (by number where a name holds a comma or a bracket),
  one chain. \code{as_gau_draws()} reads such draws back into a
  \code{\link[=predict.gau_cov_draws]{gau_cov_draws}} object that
  predicts raw cases as the fit's draws do (to about 1e-12; see
  Examples). The fit's \code{S C P^2} covariances are then held at once:
  beyond \code{getOption("tarvik.max_memory", 4e9)} bytes the export
  stops with a \code{tarvik_error_memory}.
}
\examples{
if (requireNamespace("posterior", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 1000, decorrelate = FALSE)
  draws <- posterior::as_draws_df(fit)
  posterior::summarise_draws(draws)
  back <- as_gau_draws(draws, classes = fit$classes,
                       features = fit$features, prior = exp(fit$log_prior))
  all.equal(predict(back, iris[1:3, 1:4]),
            predict(fit, iris[1:3, ], method = "draws"))

  # Decorrelated: full covariances, in the features' own units.
  dfit <- gau_fit(Species ~ ., data = iris, draws = 200)
  dback <- as_gau_draws(posterior::as_draws_df(dfit))
  dback
  all.equal(predict(dback, as.matrix(iris[1:3, 1:4])),
            predict(dfit, iris[1:3, ], method = "draws"))
}
}
