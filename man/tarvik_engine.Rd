\name{tarvik_engine}
\alias{tarvik_engine}
\title{The "tarvik" engine for tidymodels}
\description{
  tarvik adds an engine \code{"tarvik"} to the \pkg{parsnip} models
  \code{discrim_linear()} and \code{naive_Bayes()}, so that
  \code{\link{gau_fit}} goes into workflows, is resampled with
  \code{fit_resamples()}, tuned with \code{tune_grid()} and scored with
  \pkg{yardstick}. The engine is added when \pkg{parsnip} is loaded
  (before or after tarvik); nothing needs to be called.
}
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

  Main argument: \code{discrim_linear()}'s \code{penalty} is \code{k0}, the
  prior weight (in cases) of the overall mean in each class mean; larger
  values shrink the class means towards it. It tunes on the scale of
  \pkg{dials}' \code{penalty()}. \code{naive_Bayes()}'s
  \code{smoothness} and \code{Laplace} have no meaning here and are not
  used.

  Engine arguments, given to \code{set_engine("tarvik", ...)}, are passed
  on to \code{\link{gau_fit}}: \code{draws}, the prior \code{k0},
  \code{a0}, \code{b0}, \code{m0}, \code{alpha}, and for
  \code{discrim_linear()} \code{shrink}, the shrinkage of the
  within-class correlation (chosen by the data when not given), and
  \code{spread}.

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
  model <- parsnip::set_engine(parsnip::discrim_linear(penalty = 0.1),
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
