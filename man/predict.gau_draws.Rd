\name{predict.gau_draws}
\alias{predict.gau_draws}
\title{Class probabilities and labels of new cases}
\description{
  Classifies new cases with a \code{\link{gau_draws}} object: the
  predictive probability of every class, the most probable class, or each
  draw's class probabilities and their central intervals. All of them are
  computed by \code{\link{pred_gau}}.
}
\usage{
\method{predict}{gau_draws}(object, newdata,
        type = c("prob", "class", "draws", "interval"), prior = NULL,
        cl = NULL, missing_values = c("integrate", "na"), ndraws = NULL,
        level = 0.9, ...)
}
\arguments{
  \item{object}{a \code{gau_draws} object.}
  \item{newdata}{the cases: a data frame or a numeric matrix. Named columns
    are matched to the features by name (order free, other columns
    ignored); unnamed ones are taken in feature order. Values must be
    numbers (a factor or character feature column is refused) and finite
    or \code{NA}.}
  \item{type}{\code{"prob"}: the N x C matrix of predictive
    probabilities; \code{"class"}: a factor of the most probable class
    (the first on a tie), with the object's classes as levels;
    \code{"draws"}: the S x N x C array of each draw's class
    probabilities; \code{"interval"}: an N x C x 2 array of the central
    intervals of those per-draw probabilities.}
  \item{prior}{the class prior for this call, as probabilities (see
    \code{\link{gau_draws}}); \code{NULL} uses the object's.}
  \item{cl}{where to compute, as in \code{\link{pred_gau}}; a cluster must
    not be shared by calls in flight (see Big jobs there).}
  \item{missing_values}{\code{"integrate"} (the default) integrates
    missing feature values out; \code{"na"} gives cases with a missing
    value \code{NA} rows.}
  \item{ndraws}{for \code{"draws"} and \code{"interval"}: use this many
    draws, spread evenly over the object's, to bound memory.}
  \item{level}{the probability mass of the intervals.}
  \item{...}{further arguments of \code{\link{pred_gau}}, passed on to
    it; a name neither function takes is refused.}
}
\details{
  \code{type = "prob"} and \code{"class"} give, for complete cases,
  exactly what \code{pred_gau(x, object$mu, object$sigma,
  object$log_prior)} gives, to the bit.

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
# Uncertainty of the classifier: per-draw probabilities and intervals.
dim(predict(g, cases, type = "draws", ndraws = 100))
predict(g, cases, type = "interval", level = 0.8)[, , "90\%"]
}
