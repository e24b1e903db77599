\name{reliability}
\alias{reliability}
\alias{plot.tarvik_reliability}
\title{Reliability diagram of predicted class probabilities}
\description{
  Compares the class probabilities a classifier predicts for labelled cases
  with how often the cases were of that class: every predicted probability
  (all cases, all classes) is binned, and each bin gives its mean
  prediction and the share of hits. A well calibrated classifier's bins lie
  on the diagonal.
}
\usage{
reliability(object, newdata, truth, bins = 10, level = 0.9, ...)

\method{plot}{tarvik_reliability}(x, ...)
}
\arguments{
  \item{object}{a classifier object (\code{\link{gau_draws}}) or a fit
    (\code{\link{gau_fit}}).}
  \item{newdata}{the cases, as \code{predict()} takes them.}
  \item{truth}{their known classes: a factor or character vector, one per
    case, every value a class of \code{object}. A fit given neither
    \code{newdata} nor \code{truth} uses the training cases it keeps (the
    rows of its model matrix it was fitted on).}
  \item{bins}{the number of equal-width bins of [0, 1].}
  \item{level}{the mass of the interval for each bin's share of hits.}
  \item{\dots}{for \code{reliability()}, further arguments of
    \code{predict()}; for \code{plot()}, graphical arguments.}
  \item{x}{a table from \code{reliability()}.}
}
\value{
  A data frame of class \code{"tarvik_reliability"}, one row per bin:
  \code{bin}, \code{predicted} (the mean predicted probability),
  \code{observed} (the share of hits), \code{n} (the number of predicted
  probabilities in the bin), and \code{lower}, \code{upper}, the central
  interval of the share (Jeffreys' interval for a binomial proportion, its
  end set to 0 or 1 for a bin with no or only hits). Empty bins have
  \code{NA}. The predictions of one case are not independent, so the
  intervals are a guide, not a test. \code{plot()} draws the bins (point
  area growing with \code{n}) with their intervals and the diagonal, and
  returns \code{x} invisibly.
}
\examples{
set.seed(1)
train <- iris[c(TRUE, FALSE), ]
test <- iris[c(FALSE, TRUE), ]
fit <- gau_fit(Species ~ ., data = train, draws = 1000)
rel <- reliability(fit, test, test$Species, bins = 5)
rel
plot(rel)
}
