# The per-draw predictive verbs that users of Bayesian model packages type:
# all three come from predict(type = "draws"), the class probabilities of
# each draw, so they agree with it and with each other.  A fit given no
# newdata uses its training cases.

#' Per-draw class probabilities, drawn labels and their intervals
#'
#' @description
#' The \pkg{rstantools} verbs for a classifier object or a fit: each draw's
#' class probabilities, labels drawn from them, and central intervals of the
#' probabilities. All three come from the per-draw computation of
#' \code{predict(type = "draws")}. Registered when \pkg{rstantools} is
#' loaded.
#'
#' @param object a classifier object (\code{\link{gau_draws}}) or a fit
#'       (\code{\link{gau_fit}}).
#'
#' @param newdata the cases, as \code{predict()} takes them; a fit given
#'       none uses the training cases it keeps (the rows of its model matrix
#'       it was fitted on).
#'
#' @param seed \code{NULL}, or a seed for \code{\link{set.seed}} before the
#'       labels are drawn.
#'
#' @param prob the mass of the central intervals.
#'
#' @param ... further arguments of \code{predict()}, such as
#'       \code{ndraws} and \code{prior}.
#'
#' @return
#' \code{posterior_epred()}: the S x N x C array of class probabilities,
#' draws by cases by classes, exactly \code{predict(object, newdata,
#' type = "draws")}.
#'
#' \code{posterior_predict()}: an S x N integer matrix of labels, the class
#' numbers, one drawn from each draw's class probabilities for each case;
#' attribute \code{"levels"} holds the class names
#' (\code{attr(p, "levels")[p]} gives them).
#'
#' \code{predictive_interval()}: the N x C x 2 array of central intervals
#' of the per-draw class probabilities, as \code{predict(type = "interval",
#' level = prob)}.
#'
#' @examples
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- gau_fit(Species ~ ., data = iris, draws = 500)
#'   new <- iris[c(1, 71, 134), ]
#'   dim(rstantools::posterior_epred(fit, new))
#'   labels <- rstantools::posterior_predict(fit, new, seed = 2)
#'   table(attr(labels, "levels")[labels[, 2]])
#'   rstantools::predictive_interval(fit, new, prob = 0.8)
#' }
#' @exportS3Method rstantools::posterior_epred
posterior_epred.gau_draws <- function(object, newdata, ...) {
  call <- foreign_call("posterior_epred")
  x <- cases_or_training(object, newdata, missing(newdata), call)
  predict(object, x, type = "draws", ...)
}

# Labels drawn from each draw's class probabilities: one uniform number per
# draw and case, compared with the cumulative probabilities.
#' @rdname posterior_epred.gau_draws
#' @exportS3Method rstantools::posterior_predict
posterior_predict.gau_draws <- function(object, newdata, seed = NULL, ...) {
  call <- foreign_call("posterior_predict")
  x <- cases_or_training(object, newdata, missing(newdata), call)
  check_whole(seed, "seed", call, least = -Inf, null = TRUE)
  p <- predict(object, x, type = "draws", ...)
  if (!is.null(seed)) set.seed(seed)
  d <- dim(p)
  u <- stats::runif(d[1L] * d[2L])
  label <- rep(1L, d[1L] * d[2L])
  cum <- 0
  for (k in seq_len(d[3L] - 1L)) {
    cum <- cum + as.vector(p[, , k])
    label <- label + (u > cum)
  }
  structure(matrix(label, d[1L], d[2L], dimnames = dimnames(p)[1:2]),
            levels = object$classes)
}

#' @rdname posterior_epred.gau_draws
#' @exportS3Method rstantools::predictive_interval
predictive_interval.gau_draws <- function(object, newdata, prob = 0.9, ...) {
  call <- foreign_call("predictive_interval")
  check_mass(prob, "prob", call)
  x <- cases_or_training(object, newdata, missing(newdata), call)
  predict(object, x, type = "interval", level = prob, ...)
}

cases_or_training <- function(object, newdata, no_newdata, call) {
  if (!no_newdata) return(newdata)
  if (!inherits(object, "gau_fit")) {
    abort_input(paste0(
      "`newdata` is needed: the cases to predict (only a fit knows its ",
      "training cases)"), call)
  }
  training_cases(object)$x
}
