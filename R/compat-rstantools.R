# The per-draw predictive verbs that users of Bayesian model packages type:
# all three come from predict(type = "draws"), the class probabilities of
# each draw, so they agree with it and with each other.  A fit given no
# newdata uses its training cases.

posterior_epred.gau_draws <- function(object, newdata, ...) {
  call <- foreign_call("posterior_epred")
  x <- cases_or_training(object, newdata, missing(newdata), call)
  predict(object, x, type = "draws", ...)
}

# Labels drawn from each draw's class probabilities: one uniform number per
# draw and case, compared with the cumulative probabilities.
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
