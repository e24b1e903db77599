# R's own model verbs for the classifier object and for fits: coef(), the
# verbs that do not apply (residuals(), deviance()), plot() of the class
# means, and the reliability diagram of predictions against known labels.

# The posterior means of the class means and standard deviations, named
# `mu[feature,class]` and `sigma[feature]`, in the units of the original
# features.
coef.gau_draws <- function(object, ...) {
  d <- original_draws(object)
  param_vector(apply(d$mu, c(1L, 2L), mean), rowMeans(d$sigma), d$features,
               object$classes)
}

param_vector <- function(mu, sigma, features, classes) {
  stats::setNames(
    c(as.vector(mu), as.vector(sigma)),
    c(sprintf("mu[%s,%s]", rep(features, length(classes)),
              rep(classes, each = length(features))),
      sprintf("sigma[%s]", features))
  )
}

# The draws of the class means (P x C x S) and standard deviations (P x S)
# in the units of the original features, with the feature names.  A fit
# that decorrelates holds draws of the rotated features, and always its
# full-covariance (NIW) posterior beside them (gau_fit() makes both or
# neither): the draws are that posterior's own (R/draws-cov.R), the means in
# the original units and each feature's within-class sd, where the classes
# have their own covariances the root of the variances averaged over the
# classes by the class prior.  A fit's transformed features have their means
# mapped back by the inverse transform, their sds left on the transformed
# scale.
original_draws <- function(object) {
  d <- dim(object$mu)
  if (!is.null(object$niw)) {
    features <- object$inputs
    cd <- fit_cov_draws(object, NULL, full = FALSE)
    mu <- cd$mu
    sigma <- if (cd$shared) sqrt(cd$Sigma) else {
      w <- exp(object$log_prior)
      v <- 0
      for (c in seq_along(w)) v <- v + w[c] * cd$Sigma[, c, ]
      sqrt(v)
    }
    sigma <- matrix(sigma, d[1L])
  } else {
    features <- object$features %||% as.character(seq_len(d[1L]))
    mu <- object$mu
    sigma <- object$sigma
  }
  if (!is.null(object$transform)) {
    # Class means of transformed features in original units (R/fit-transform.R).
    mu <- array(untransform_rows(object$transform, matrix(mu, d[1L]), features), d)
  }
  dimnames(mu) <- list(features, object$classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  list(mu = mu, sigma = sigma, features = features)
}

residuals.gau_draws <- function(object, ...) {
  call <- generic_call(residuals)
  abort_not_applicable(paste0(
    "residuals() does not apply to a tarvik classifier: its response is a ",
    "class, not a number; use fitted() or predict() for the class ",
    "probabilities and -log_lik() for each case's log loss"
  ), call)
}

deviance.gau_draws <- function(object, ...) {
  call <- generic_call(deviance)
  abort_not_applicable(paste0(
    "deviance() does not apply to a tarvik classifier, which has no single ",
    "fitted likelihood; use logLik() of a fit for its log marginal ",
    "likelihood, or loo() for the expected log loss on new cases"
  ), call)
}

# AIC and BIC add a penalty for the parameters to a maximised likelihood.
# logLik() of a fit is the marginal likelihood instead, the likelihood
# averaged over the prior, which pays for the parameters already: the
# penalty would count them twice, so the figures would compare nothing.
AIC.gau_draws <- function(object, ..., k = 2) {
  call <- generic_call(AIC)
  abort_not_applicable(information_criterion_message("AIC"), call)
}

BIC.gau_draws <- function(object, ...) {
  call <- generic_call(BIC)
  abort_not_applicable(information_criterion_message("BIC"), call)
}

information_criterion_message <- function(what) {
  paste0(
    what, "() does not apply to a tarvik classifier: logLik() of a fit is ",
    "its log marginal likelihood (the evidence), which already pays for ",
    "the parameters through the prior, so ", what, "'s penalty would count ",
    "them twice; compare fits by logLik() itself (the evidence, higher is ",
    "better) or by loo() (the expected log loss on new cases)"
  )
}

# The call of a method of another package's generic, as the user typed it
# (the generic named as a string: it is not visible in this namespace).
foreign_call <- function(generic) {
  call <- sys.call(-1L)
  call[[1L]] <- as.name(generic)
  call
}

abort_not_applicable <- function(message, call) {
  abort_tarvik(message, "tarvik_error_not_applicable", call)
}
