\name{as_draws.gau_draws}
\alias{as_draws.gau_draws}
\alias{as_draws_df.gau_draws}
\alias{as_draws_array.gau_draws}
\alias{as_draws_matrix.gau_draws}
\alias{as_draws_rvars.gau_draws}
\alias{as.mcmc.list.gau_draws}
\title{Draws of a tarvik classifier as posterior draws objects}
\description{
  Methods of the \pkg{posterior} package's converters for classifier
  objects and fits, so that \code{summarise_draws()}, \code{rhat()},
  \pkg{bayesplot} and the rest see their draws, and of \pkg{coda}'s
  \code{as.mcmc.list()}. They are registered when \pkg{posterior} (or
  \pkg{coda}) is loaded.
}
\usage{
\method{as_draws}{gau_draws}(x, ...)
\method{as_draws_df}{gau_draws}(x, ...)
\method{as_draws_array}{gau_draws}(x, ...)
\method{as_draws_matrix}{gau_draws}(x, ...)
\method{as_draws_rvars}{gau_draws}(x, ...)
\method{as.mcmc.list}{gau_draws}(x, ...)
}
\arguments{
  \item{x}{a classifier object from \code{\link{gau_draws}} or
    \code{\link{as_gau_draws}}, or a fit from \code{\link{gau_fit}}.}
  \item{\dots}{unused.}
}
\value{
  A \code{draws_df}, \code{draws_array} (also for \code{as_draws()}),
  \code{draws_matrix} or \code{draws_rvars} (\code{as.mcmc.list()}: a coda \code{mcmc.list},
  one \code{mcmc} per chain) with the variables \code{mu[j,c]}, the mean of
  feature \eqn{j} in class \eqn{c} (\eqn{j} fastest), then
  \code{sigma[j]}; when the prior is not equal, \code{prior[c]}, the
  class probabilities of each draw (the same in every draw for a prior
  that does not vary by draw); and for draws of unequal weights,
  \code{weight}, the weights as the object holds them, and posterior's
  reserved \code{.log_weight}, their log, so that posterior's
  \code{weights()} and \code{resample_draws()} see them. Features and
  classes are indexed by name, as posterior writes an rvar with dimnames
  (\code{mu[Sepal.Length,setosa]}), and by number where the object has
  no names (features) or the default ones (classes \code{"1"},
  \code{"2"}, \dots). Names that would not read back as the same names
  (holding brackets, commas or spaces at either end, or all whole
  numbers, which read as indices) are replaced by numbers, with a warning
  of class \code{"tarvik_warning_input"}. \code{as_draws_rvars()} gives
  rvars \code{mu} (features x classes), \code{sigma}, \code{prior} and
  \code{weight} with any names as dimnames, and the log weights as
  posterior's \code{weight_draws()} sets them. The draws are split into the object's
  chains when it knows them (a fit's exact draws are one chain), else
  taken as one chain; chains that do not split the draws into equal parts
  are taken as one chain with a warning (class
  \code{"tarvik_warning_input"}).
}
\details{
  \code{as_gau_draws(as_draws_df(g))} is \code{g} again, with the same
  names, prior, weights, chains and draws, so its predictions are the same
  to the bit; so is the round trip through \code{as_draws_array()},
  \code{as_draws_matrix()}, \code{as_draws_list()},
  \code{as_draws_rvars()}, \code{as.data.frame()} of a \code{draws_df}
  and \code{coda::as.mcmc.list()} (a plain matrix, which does not
  record its chains, needs \code{n_chains}). \code{\link{as_gau_draws}}
  reads the variables \code{prior[c]} and \code{.log_weight} without being
  asked (\code{weight} gives the weights to the bit where
  \code{.log_weight} is its log; otherwise \code{exp(.log_weight)}).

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
  stops with a \code{tarvik_error_memory}. A fit of transformed features
  (\code{transform = "auto"} where it chose a transform) holds its draws
  on the transformed scale, which no draws format records: its export
  stops with a \code{tarvik_error_input} rather than write draws that,
  read back, would take raw cases for transformed ones.
}
\examples{
if (requireNamespace("posterior", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 1000, decorrelate = FALSE)
  draws <- posterior::as_draws_df(fit)
  posterior::summarise_draws(draws)
  back <- as_gau_draws(draws)
  all.equal(predict(back, iris[1:3, 1:4]),
            predict(fit, iris[1:3, ], method = "draws"))

  # A prior per draw and weights travel as variables.
  g <- gau_draws(fit$mu[, , 1:4], fit$sigma[, 1:4],
                 prior = matrix(c(0.2, 0.3, 0.5, 0.5, 0.3, 0.2), 3, 4),
                 weights = c(1, 2, 1, 0.5))
  d <- posterior::as_draws_df(g)
  posterior::variables(d)
  identical(predict(as_gau_draws(d), iris[1:3, 1:4]),
            predict(g, iris[1:3, 1:4]))


  # Decorrelated: full covariances, in the features' own units.
  dfit <- gau_fit(Species ~ ., data = iris, draws = 200)
  dback <- as_gau_draws(posterior::as_draws_df(dfit))
  dback
  all.equal(predict(dback, as.matrix(iris[1:3, 1:4])),
            predict(dfit, iris[1:3, ], method = "draws"))
}
}
