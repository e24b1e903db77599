\name{tarvik_engine}
\alias{tarvik_engine}
\alias{tarvik_engine_fit}
\title{The "tarvik" engine for tidymodels}
\description{
  tarvik adds an engine \code{"tarvik"} to the \pkg{parsnip} models
  \code{discrim_linear()} and \code{naive_Bayes()}, so that
  \code{\link{gau_fit}} goes into workflows, is resampled with
  \code{fit_resamples()}, tuned with \code{tune_grid()} and scored with
  \pkg{yardstick}. The engine is added when \pkg{parsnip} is loaded
  (before or after tarvik); nothing needs to be called.
}
\usage{
tarvik_engine_fit(x, y, penalty = NULL, regularization_method = NULL,
                  shrink = NULL, decorrelate = TRUE, ...)
}
\arguments{
  \item{x, y}{the features and the classes, as parsnip passes them.}
  \item{penalty, regularization_method}{\code{discrim_linear()}'s main
    arguments (see Details).}
  \item{shrink, decorrelate}{as in \code{\link{gau_fit}};
    \code{decorrelate} is set by the model.}
  \item{\dots}{the engine arguments, passed on to \code{gau_fit()}.}
}
\value{a fit of class \code{"gau_fit"}.}
\details{
  \code{discrim_linear()} fits \code{gau_fit(decorrelate = TRUE,
  spread = "shared")}: all classes share one covariance, estimated through
  the pooled within-class decorrelation, which makes it a Bayesian linear
  discriminant (\code{gau_fit()}'s own default, \code{spread = "auto"},
  may give the classes their own spreads; the engine argument
  \code{spread} asks for that or for a fixed amount).
  \code{naive_Bayes()} fits \code{gau_fit(decorrelate = FALSE)}: features
  independent given the class. \code{decorrelate} is set by the model and
  cannot be given as an engine argument.

  Main arguments of \code{discrim_linear()}:
  \describe{
    \item{\code{penalty}}{is \code{shrink} of \code{\link{gau_fit}}: how
      far the pooled within-class correlation matrix is shrunk towards the
      identity, a number in [0, 1] whatever the scale of the data (0 none,
      1 no correlations). Left unset, the data choose it, as in
      \code{gau_fit()}. Its tuning parameter is \pkg{dials}'
      \code{penalty()} on the log10 scale over [-3, 0], 0.001 to 1, so
      that \code{tune_grid()}'s default grid spans the values that change
      the fit: below 0.001 a fit to a few hundred cases hardly moves. On
      the four groups of MASS's crabs (10 folds, 3 times;
      \file{bench/engine_penalty.R}) the held-out log loss is 0.1173 for
      every value from 1e-10 to 1e-5, then 0.1187 at 0.001, 0.134 at 0.01,
      0.41 at 0.1 and 1.40 at 1; read as \code{k0} in cases, as earlier
      versions did, it was 0.1175 for every value from 1e-10 to 1.}
    \item{\code{regularization_method}}{\code{"diagonal"} fits the
      features independent given the class (\code{decorrelate = FALSE}: the
      fit of \code{naive_Bayes()}), and takes no \code{penalty}. The other
      methods of \pkg{dials}' \code{regularization_method()}
      (\code{"min_distance"}, \code{"shrink_cov"}, \code{"shrink_mean"})
      have no counterpart in this model and stop with an error of class
      \code{"tarvik_error_input"}, as does a \code{penalty} outside [0, 1]
      or given beside the engine argument \code{shrink}.}
  }
  \code{naive_Bayes()}'s \code{smoothness} and \code{Laplace} have no
  meaning here and are not used.

  \code{tarvik_engine_fit()} is the function the engine calls for
  \code{discrim_linear()}: \code{gau_fit(x, y, decorrelate, shrink, ...)}
  with the main arguments mapped as above. It is exported for parsnip,
  which calls it by name; call \code{gau_fit()} directly instead.

  Engine arguments, given to \code{set_engine("tarvik", ...)}, are passed
  on to \code{\link{gau_fit}}: \code{draws}, the prior \code{k0},
  \code{a0}, \code{b0}, \code{m0}, \code{alpha}, and for
  \code{discrim_linear()} \code{shrink}, the shrinkage of the
  within-class correlation (chosen by the data when not given; or
  \code{penalty}), and \code{spread}.

  Factors: a model given by a formula has its factors dummy-coded by
  \pkg{parsnip} before the fit, with treatment contrasts and no intercept
  column, as \code{gau_fit()}'s own formula interface codes them; with
  \code{fit_xy()} the features must already be numeric.

  Predictions: \code{type = "class"} gives \code{.pred_class}, and
  \code{type = "prob"} a column \code{.pred_<class>} per class, the
  probabilities of \code{predict(fit, new_data, method = "exact")}, the
  fit's exact (Student-t) predictive, free of Monte Carlo error.
}
\examples{
if (requireNamespace("parsnip", quietly = TRUE)) {
  model <- parsnip::set_engine(parsnip::discrim_linear(penalty = 0.01),
                               "tarvik", draws = 1000)
  model
  set.seed(1)
  fitted_model <- parsnip::fit(model, Species ~ ., data = iris)
  predict(fitted_model, iris[c(1, 51, 101), ], type = "prob")
}
if (requireNamespace("parsnip", quietly = TRUE) &&
    requireNamespace("workflows", quietly = TRUE) &&
    requireNamespace("tune", quietly = TRUE) &&
    requireNamespace("rsample", quietly = TRUE) &&
    requireNamespace("yardstick", quietly = TRUE)) {
  set.seed(2)
  wf <- workflows::workflow(
    Species ~ ., parsnip::set_engine(parsnip::naive_Bayes(), "tarvik")
  )
  res <- tune::fit_resamples(
    wf, rsample::vfold_cv(iris, v = 5),
    metrics = yardstick::metric_set(yardstick::mn_log_loss,
                                    yardstick::accuracy)
  )
  tune::collect_metrics(res)
}
}
