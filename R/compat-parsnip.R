# A tidymodels engine "tarvik" for parsnip's discrim_linear() (the fit with
# decorrelated features, a linear discriminant since all classes share one
# covariance: `spread = "shared"` unless the engine is given another) and
# naive_Bayes() (the fit with independent features).  The
# engine is added through parsnip's engine API as soon as parsnip is
# loaded, so parsnip stays a suggestion: .onLoad() adds it at once when
# parsnip is already loaded and otherwise when parsnip loads.
#
# Engine arguments are passed on to gau_fit(): the prior (k0, a0, b0, m0,
# alpha, or `prior = gau_prior()` whole), the spread's settings (shrink,
# spread, calibrate, or `spread = gau_spread()` whole, whose `decorrelate`
# the model decides) and the number of draws.  Predictions are the exact predictive's.
# discrim_linear()'s `penalty` is that shrinkage, a fraction whatever the
# data's scale, and tunes over 10^-3 to 1: below that the fit of a few
# hundred cases no longer changes (on MASS::crabs the held-out log loss is
# flat from 1e-10 to 1e-4, and rises from 0.12 to 1.4 over 1e-3 to 1).
# `regularization_method = "diagonal"` is the fit with independent features.

register_parsnip_engine <- function() {
  # A second registration (tarvik loaded again in a session) is refused by
  # parsnip; the first one stands.
  tryCatch(add_parsnip_engine(), error = function(e) invisible(FALSE))
}

add_parsnip_engine <- function() {
  parsnip <- asNamespace("parsnip")
  models <- parsnip$get_model_env()$models
  have <- intersect(c("discrim_linear", "naive_Bayes"), models)
  for (model in have) {
    engines <- parsnip$get_model_env()[[model]]
    if ("tarvik" %in% engines$engine) next
    parsnip$set_model_engine(model, "classification", "tarvik")
    parsnip$set_dependency(model, "tarvik", "tarvik", mode = "classification")
    parsnip$set_fit(
      model = model, eng = "tarvik", mode = "classification",
      value = list(
        interface = "data.frame",
        protect = c("x", "y", "decorrelate"),
        func = if (model == "discrim_linear") {
          c(pkg = "tarvik", fun = "tarvik_engine_fit")
        } else {
          c(pkg = "tarvik", fun = "gau_fit")
        },
        defaults = if (model == "discrim_linear") {
          list(decorrelate = TRUE, spread = "shared")
        } else {
          list(decorrelate = FALSE)
        }
      )
    )
    # A formula's factors are dummy-coded by parsnip as gau_fit()'s own
    # formula interface codes them (treatment contrasts, no intercept
    # column), since the engine takes the x/y interface.
    parsnip$set_encoding(
      model = model, eng = "tarvik", mode = "classification",
      options = list(predictor_indicators = "traditional",
                     compute_intercept = TRUE, remove_intercept = TRUE,
                     allow_sparse_x = FALSE)
    )
    parsnip$set_pred(
      model = model, eng = "tarvik", mode = "classification", type = "class",
      value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                   args = list(object = quote(object$fit),
                               newdata = quote(new_data), type = "class",
                               method = "exact"))
    )
    parsnip$set_pred(
      model = model, eng = "tarvik", mode = "classification", type = "prob",
      value = list(pre = NULL, post = parsnip_prob_table,
                   func = c(fun = "predict"),
                   args = list(object = quote(object$fit),
                               newdata = quote(new_data), type = "prob",
                               method = "exact"))
    )
  }
  if ("discrim_linear" %in% have) {
    parsnip$set_model_arg(
      model = "discrim_linear", eng = "tarvik", parsnip = "penalty",
      original = "penalty",
      func = list(pkg = "dials", fun = "penalty", range = c(-3, 0)),
      has_submodel = FALSE
    )
    parsnip$set_model_arg(
      model = "discrim_linear", eng = "tarvik",
      parsnip = "regularization_method", original = "regularization_method",
      func = list(pkg = "dials", fun = "regularization_method",
                  values = "diagonal"),
      has_submodel = FALSE
    )
  }
  invisible(TRUE)
}

# parsnip takes class probabilities as a data frame with a column per class
# (it adds the .pred_ prefix itself).
parsnip_prob_table <- function(x, object) {
  out <- as.data.frame(x, optional = TRUE)
  rownames(out) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(out) else out
}

# The fit of discrim_linear(): its main arguments in gau_fit()'s terms.
# `penalty` is `shrink`; "diagonal" leaves the features' correlations out
# (decorrelate = FALSE), and the other methods, which shrink the variances
# or the means of a diagonal discriminant by rules of their own, have no
# counterpart here and are refused rather than ignored.  (`decorrelate` is
# the model's, protected from engine arguments by parsnip.)
#' The "tarvik" engine for tidymodels
#'
#' @description
#' tarvik adds an engine \code{"tarvik"} to the \pkg{parsnip} models
#' \code{discrim_linear()} and \code{naive_Bayes()}, so that
#' \code{\link{gau_fit}} goes into workflows, is resampled with
#' \code{fit_resamples()}, tuned with \code{tune_grid()} and scored with
#' \pkg{yardstick}. The engine is added when \pkg{parsnip} is loaded
#' (before or after tarvik); nothing needs to be called.
#'
#' @details
#' \code{discrim_linear()} fits \code{gau_fit(decorrelate = TRUE,
#' spread = "shared")}: all classes share one covariance, estimated through
#' the pooled within-class decorrelation, which makes it a Bayesian linear
#' discriminant (\code{gau_fit()}'s own default, \code{spread = "auto"},
#' may give the classes their own spreads; the engine argument
#' \code{spread} asks for that or for a fixed amount).
#' \code{naive_Bayes()} fits \code{gau_fit(decorrelate = FALSE)}: features
#' independent given the class. \code{decorrelate} is set by the model and
#' cannot be given as an engine argument.
#'
#' Main arguments of \code{discrim_linear()}:
#' \describe{
#'   \item{\code{penalty}}{is \code{shrink} of \code{\link{gau_fit}}: how
#'     far the pooled within-class correlation matrix is shrunk towards the
#'     identity, a number in [0, 1] whatever the scale of the data (0 none,
#'     1 no correlations). Left unset, the data choose it, as in
#'     \code{gau_fit()}. Its tuning parameter is \pkg{dials}'
#'     \code{penalty()} on the log10 scale over [-3, 0], 0.001 to 1, so
#'     that \code{tune_grid()}'s default grid spans the values that change
#'     the fit: below 0.001 a fit to a few hundred cases hardly moves. On
#'     the four groups of MASS's crabs (10 folds, 3 times;
#'     \file{bench/engine_penalty.R}) the held-out log loss is 0.1173 for
#'     every value from 1e-10 to 1e-5, then 0.1187 at 0.001, 0.134 at 0.01,
#'     0.41 at 0.1 and 1.40 at 1; read as \code{k0} in cases, as earlier
#'     versions did, it was 0.1175 for every value from 1e-10 to 1.}
#'   \item{\code{regularization_method}}{\code{"diagonal"} fits the
#'     features independent given the class (\code{decorrelate = FALSE}: the
#'     fit of \code{naive_Bayes()}), and takes no \code{penalty}. The other
#'     methods of \pkg{dials}' \code{regularization_method()}
#'     (\code{"min_distance"}, \code{"shrink_cov"}, \code{"shrink_mean"})
#'     have no counterpart in this model and stop with an error of class
#'     \code{"tarvik_error_input"}, as does a \code{penalty} outside [0, 1]
#'     or given beside the engine argument \code{shrink}.}
#' }
#' \code{naive_Bayes()}'s \code{smoothness} and \code{Laplace} have no
#' meaning here and are not used.
#'
#' \code{tarvik_engine_fit()} is the function the engine calls for
#' \code{discrim_linear()}: \code{gau_fit(x, y, decorrelate, shrink, ...)}
#' with the main arguments mapped as above. It is exported for parsnip,
#' which calls it by name; call \code{gau_fit()} directly instead.
#'
#' Engine arguments, given to \code{set_engine("tarvik", ...)}, are passed
#' on to \code{\link{gau_fit}}: \code{draws}, the prior \code{k0},
#' \code{a0}, \code{b0}, \code{m0}, \code{alpha}, and for
#' \code{discrim_linear()} \code{shrink}, the shrinkage of the
#' within-class correlation (chosen by the data when not given; or
#' \code{penalty}), and \code{spread}.
#'
#' Factors: a model given by a formula has its factors dummy-coded by
#' \pkg{parsnip} before the fit, with treatment contrasts and no intercept
#' column, as \code{gau_fit()}'s own formula interface codes them; with
#' \code{fit_xy()} the features must already be numeric.
#'
#' Predictions: \code{type = "class"} gives \code{.pred_class}, and
#' \code{type = "prob"} a column \code{.pred_<class>} per class, the
#' probabilities of \code{predict(fit, new_data, method = "exact")}, the
#' fit's exact (Student-t) predictive, free of Monte Carlo error.
#'
#' @param x,y the features and the classes, as parsnip passes them.
#'
#' @param penalty,regularization_method \code{discrim_linear()}'s main
#'       arguments (see Details).
#'
#' @param shrink,decorrelate as in \code{\link{gau_fit}};
#'       \code{decorrelate} is set by the model.
#'
#' @param ... the engine arguments, passed on to \code{gau_fit()}.
#'
#' @return
#' a fit of class \code{"gau_fit"}.
#'
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE)) {
#'   model <- parsnip::set_engine(parsnip::discrim_linear(penalty = 0.01),
#'                                "tarvik", draws = 1000)
#'   model
#'   set.seed(1)
#'   fitted_model <- parsnip::fit(model, Species ~ ., data = iris)
#'   predict(fitted_model, iris[c(1, 51, 101), ], type = "prob")
#' }
#' if (requireNamespace("parsnip", quietly = TRUE) &&
#'     requireNamespace("workflows", quietly = TRUE) &&
#'     requireNamespace("tune", quietly = TRUE) &&
#'     requireNamespace("rsample", quietly = TRUE) &&
#'     requireNamespace("yardstick", quietly = TRUE)) {
#'   set.seed(2)
#'   wf <- workflows::workflow(
#'     Species ~ ., parsnip::set_engine(parsnip::naive_Bayes(), "tarvik")
#'   )
#'   res <- tune::fit_resamples(
#'     wf, rsample::vfold_cv(iris, v = 5),
#'     metrics = yardstick::metric_set(yardstick::mn_log_loss,
#'                                     yardstick::accuracy)
#'   )
#'   tune::collect_metrics(res)
#' }
#' @name tarvik_engine
NULL

#' @rdname tarvik_engine
#' @export
tarvik_engine_fit <- function(x, y, penalty = NULL,
                              regularization_method = NULL, shrink = NULL,
                              decorrelate = TRUE, ...) {
  call <- sys.call()
  if (!is.null(regularization_method)) {
    known <- c("diagonal", "min_distance", "shrink_cov", "shrink_mean")
    method <- check_choice(regularization_method, known,
                           "regularization_method", call)
    if (method != "diagonal") {
      abort_input(sprintf(paste0(
        "`regularization_method = \"%s\"` has no counterpart in the tarvik ",
        "engine, which takes only \"diagonal\" (features independent given ",
        "the class); leave it unset for the fit with the within-class ",
        "correlations, and tune their shrinkage through `penalty`"),
        method), call)
    }
    decorrelate <- FALSE
  }
  if (!is.null(penalty)) {
    if (!is_shrinkage(penalty)) {
      abort_scalar("`penalty`", paste0(
        "one number in [0, 1] (the shrinkage of the within-class ",
        "correlations)"), penalty, "number", call)
    }
    if (!is.null(shrink)) {
      abort_input(paste0(
        "`penalty` of discrim_linear() and the engine argument `shrink` are ",
        "the same shrinkage of the within-class correlations; give one"),
        call)
    }
    shrink <- penalty
  }
  if (!decorrelate && !is.null(shrink)) {
    abort_input(sprintf(paste0(
      "%s shrinks the within-class correlations, which ",
      "`regularization_method = \"diagonal\"` leaves out of the model"),
      if (is.null(penalty)) "`shrink`" else "`penalty`"), call)
  }
  controls <- engine_controls(list(...), decorrelate, shrink, call)
  # The other engine arguments (draws, transform, ...) passed on as given:
  # the settings are taken out of `...` by name.
  fit_with <- function(..., prior, spread, k0, a0, b0, m0, alpha,
                       calibrate) {
    gau_fit(x, y, prior = controls$prior, spread = controls$spread, ...)
  }
  fit_with(...)
}

# The engine's prior and spread: its arguments of gau_fit()'s settings, or
# its own gau_prior() and gau_spread() objects, with the model's
# `decorrelate` and the shrinkage of `penalty` (`shrink`, NULL where not
# given).  A gau_spread() given whole keeps its settings but the model's
# `decorrelate`; its shrink and the model's cannot both be given.
engine_controls <- function(dots, decorrelate, shrink, call) {
  nm <- names(dots) %||% rep("", length(dots))
  given <- dots[nm %in% c("prior", "spread")]
  settings <- dots[nm %in% setdiff(c(prior_settings, spread_settings),
                                   "spread")]
  if (inherits(given$spread, "gau_spread")) {
    whole <- unclass(given$spread)
    given$spread <- NULL
    settings <- c(settings, whole[c("spread", "calibrate")],
                  if (!is.null(whole$shrink)) whole["shrink"])
  }
  settings <- c(settings, list(decorrelate = decorrelate),
                if (!is.null(shrink)) list(shrink = shrink))
  fit_controls(given, settings, call)
}
