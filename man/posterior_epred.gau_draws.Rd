\name{posterior_epred.gau_draws}
\alias{posterior_epred.gau_draws}
\alias{posterior_predict.gau_draws}
\alias{predictive_interval.gau_draws}
\title{Per-draw class probabilities, drawn labels and their intervals}
\description{
  The \pkg{rstantools} verbs for a classifier object or a fit: each draw's
  class probabilities, labels drawn from them, and central intervals of the
  probabilities. All three come from the per-draw computation of
  \code{predict(type = "draws")}. Registered when \pkg{rstantools} is
  loaded.
}
\usage{
\method{posterior_epred}{gau_draws}(object, newdata, ...)
\method{posterior_predict}{gau_draws}(object, newdata, seed = NULL, ...)
\method{predictive_interval}{gau_draws}(object, newdata, prob = 0.9, ...)
}
\arguments{
  \item{object}{a classifier object (\code{\link{gau_draws}}) or a fit
    (\code{\link{gau_fit}}).}
  \item{newdata}{the cases, as \code{predict()} takes them; a fit given
    none uses the training cases it keeps (the rows of its model matrix
    it was fitted on).}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}} before the
    labels are drawn.}
  \item{prob}{the mass of the central intervals.}
  \item{\dots}{further arguments of \code{predict()}, such as
    \code{ndraws} and \code{prior}.}
}
\value{
  \code{posterior_epred()}: the S x N x C array of class probabilities,
  draws by cases by classes, exactly \code{predict(object, newdata,
  type = "draws")}.

  \code{posterior_predict()}: an S x N integer matrix of labels, the class
  numbers, one drawn from each draw's class probabilities for each case;
  attribute \code{"levels"} holds the class names
  (\code{attr(p, "levels")[p]} gives them).

  \code{predictive_interval()}: the N x C x 2 array of central intervals
  of the per-draw class probabilities, as \code{predict(type = "interval",
  level = prob)}.
}
\examples{
if (requireNamespace("rstantools", quietly = TRUE)) {
  set.seed(1)
  fit <- gau_fit(Species ~ ., data = iris, draws = 500)
  new <- iris[c(1, 71, 134), ]
  dim(rstantools::posterior_epred(fit, new))
  labels <- rstantools::posterior_predict(fit, new, seed = 2)
  table(attr(labels, "levels")[labels[, 2]])
  rstantools::predictive_interval(fit, new, prob = 0.8)
}
}
