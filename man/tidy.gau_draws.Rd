\name{tidy.gau_draws}
\alias{tidy.gau_draws}
\alias{glance.gau_draws}
\alias{augment.gau_draws}
\title{Tidy summaries of a classifier: parameters, model, predictions}
\description{
  The \pkg{generics} verbs that \pkg{broom} and tidymodels use, registered
  when \pkg{generics} is loaded: \code{tidy()} a row per parameter,
  \code{glance()} a row for the model, \code{augment()} the cases with
  their predictions.
}
\usage{
\method{tidy}{gau_draws}(x, conf.level = 0.95, ...)
\method{glance}{gau_draws}(x, ...)
\method{augment}{gau_draws}(x, newdata, ...)
}
\arguments{
  \item{x}{a classifier object (\code{\link{gau_draws}}) or a fit
    (\code{\link{gau_fit}}).}
  \item{conf.level}{the mass of the central intervals.}
  \item{newdata}{the cases to predict, as \code{predict()} takes them; a
    fit given none uses the training cases it keeps: see Value.}
  \item{\dots}{for \code{augment()}, further arguments of
    \code{predict()}; unused by the others.}
}
\value{
  A tibble (a data frame when \pkg{tibble} is not installed).

  \code{tidy()}: one row per class x feature for the class means, then one
  per feature for the standard deviations, with columns \code{term} (the
  names of \code{\link[=coef.gau_draws]{coef}}), \code{parameter}
  (\code{"mu"} or \code{"sigma"}), \code{class} (\code{NA} for the
  standard deviations, which all classes share), \code{feature},
  \code{estimate} (the posterior mean, as \code{coef()}), \code{std.error}
  (the posterior standard deviation over the draws) and \code{conf.low},
  \code{conf.high} (the central interval holding \code{conf.level} of the
  draws), all in the units of the original features.

  \code{glance()}: one row with \code{nobs} (the training cases, or
  \code{NA} when not known), \code{classes}, \code{features},
  \code{draws}, and for a fit \code{logLik}, its log marginal
  likelihood \code{logLik(x)} (draws from elsewhere have none).

  \code{augment()}: \code{newdata} with \code{.pred_class}, the most
  probable class, and \code{.pred_<class>}, the probability of each class,
  as tidymodels names them. A fit given no \code{newdata} augments its
  training cases as it keeps them: the columns of the model matrix it was
  fitted on (a factor appears as its dummy columns, a transformed variable
  as the transformed column; values in the features' original units, a
  missing value kept where the fit used the case's others), then the
  cases' class, named as the formula's response (\code{.truth} for the
  x / y interface); with \code{predict()}'s defaults the probabilities
  are \code{fitted(x)}'s.
}
\examples{
if (requireNamespace("generics", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 500)
  generics::tidy(fit)
  generics::glance(fit)
  generics::augment(fit, iris[c(1, 51, 101), ])
  head(generics::augment(fit))
}
}
