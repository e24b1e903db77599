# R's own model verbs for the classifier object and for fits: coef(), the
# verbs that do not apply (residuals(), deviance()), plot() of the class
# means, and the reliability diagram of predictions against known labels.

# The posterior means of the class means and standard deviations, named
# `mu[feature,class]` and `sigma[feature]`, in the units of the original
# features.
#' Model verbs for tarvik classifiers: coefficients and pictures
#'
#' @description
#' \code{coef()} gives the posterior means of the class means and standard
#' deviations; \code{plot()} draws the posterior of each class mean, or, with
#' labelled cases, the reliability diagram of the predictions (see
#' \code{\link{reliability}}). \code{residuals()}, \code{deviance()},
#' \code{AIC()} and \code{BIC()} do not apply to a classifier and stop with
#' an error saying what to use
#' instead.
#'
#' @details
#' \code{coef()} is in the units of the features the user gave. For a
#' classifier object it is the mean over the draws. A fit's posterior is
#' known in closed form: without decorrelation the class means' posterior
#' means are the \eqn{m_{jc}}{m[j, c]} of \code{\link{gau_fit}} and
#' \eqn{E[\sigma_j] = \sqrt{b_j}\,\Gamma(a_j - 1/2) / \Gamma(a_j)}{E[sigma[j]]
#' = sqrt(b[j]) Gamma(a[j] - 1/2) / Gamma(a[j])}. A fit with
#' \code{decorrelate = TRUE} holds its parameters for the rotated features
#' \eqn{z = (x - \mathrm{center}) R}{z = (x - center) R}; the class means
#' are mapped back exactly (a case is \eqn{x = z R^{-1} + \mathrm{center}}{x
#' = z R^-1 + center}), and \code{sigma[feature]} is the marginal
#' within-class standard deviation of each original feature (the square root
#' of the diagonal of the within-class covariance
#' \eqn{R^{-T} \mathrm{diag}(\sigma^2) R^{-1}}{R^-T diag(sigma^2) R^-1}),
#' whose posterior mean is taken over the fit's draws. For a fit with
#' \code{transform = "auto"} the class means are those on the transformed
#' scale mapped back by the inverse transform (the class median of the
#' fitted model in original units), and \code{sigma[feature]} stays on the
#' transformed scale (see Transformations in \code{\link{gau_fit}}).
#'
#' \code{plot()} shows one panel per feature (at most 12), each class's mean
#' as its posterior mean (point) and central interval (line), from the draws
#' in original units.
#'
#' A classifier's response is a class, so it has no residuals, and it has
#' no single fitted likelihood whose deviance would compare models: use
#' \code{predict()} or \code{fitted()} for probabilities,
#' \code{\link[=log_lik.gau_draws]{log_lik}} for each case's log
#' probability of its class, \code{logLik()} of a fit for its log marginal
#' likelihood and \code{\link[=loo.gau_draws]{loo}} for the expected log
#' loss on new cases. Both stop with an error of class
#' \code{"tarvik_error_not_applicable"}.
#'
#' \code{AIC()} and \code{BIC()} stop with the same class. They add a
#' penalty for the parameters to a maximised log likelihood, but a fit's
#' \code{logLik()} is its log marginal likelihood (the evidence): the
#' likelihood averaged over the prior, which pays for the parameters
#' already, so the penalty would count them twice. Compare fits by
#' \code{logLik()} itself (higher is better; the difference of two is a log
#' Bayes factor) or by \code{loo()}.
#'
#' @param object,x a classifier object from \code{\link{gau_draws}} or
#'       \code{\link{as_gau_draws}}, or a fit from \code{\link{gau_fit}}.
#'
#' @param newdata,truth labelled cases for the reliability diagram: the
#'       cases as \code{predict()} takes them and their known classes (a factor
#'       or character vector). A fit given neither uses its training cases.
#'       Without them \code{plot()} draws the class means.
#'
#' @param level the mass of the central intervals of the class means.
#'
#' @param ... further graphical arguments to \code{plot()}; unused by the
#'       other methods.
#'
#' @param k the penalty per parameter of \code{AIC()}; unused, since it
#'       stops.
#'
#' @return
#' \code{coef()}: a named numeric vector, the class means first, named
#' \code{mu[feature,class]} (features fastest), then the standard deviations
#' \code{sigma[feature]}. Features are named by the object's feature names,
#' or by number when it has none.
#'
#' \code{plot()}: \code{x} invisibly for the class means; the
#' \code{\link{reliability}} table invisibly for the diagram.
#'
#' @seealso
#' \code{\link{reliability}}, \code{\link{tidy.gau_draws}} for the
#'   same summaries as a table.
#'
#' @examples
#' set.seed(1)
#' fit <- gau_fit(Species ~ ., data = iris, draws = 1000)
#' coef(fit)
#' plot(fit)
#' plot(fit, iris, iris$Species)
#' try(residuals(fit))
#' @name methods.gau_draws
NULL

#' @rdname methods.gau_draws
#' @method coef gau_draws
#' @export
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

#' @rdname methods.gau_draws
#' @method residuals gau_draws
#' @export
residuals.gau_draws <- function(object, ...) {
  call <- generic_call(residuals)
  abort_not_applicable(paste0(
    "residuals() does not apply to a tarvik classifier: its response is a ",
    "class, not a number; use fitted() or predict() for the class ",
    "probabilities and -log_lik() for each case's log loss"
  ), call)
}

#' @rdname methods.gau_draws
#' @method deviance gau_draws
#' @export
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
#' @rdname methods.gau_draws
#' @method AIC gau_draws
#' @export
AIC.gau_draws <- function(object, ..., k = 2) {
  call <- generic_call(AIC)
  abort_not_applicable(information_criterion_message("AIC"), call)
}

#' @rdname methods.gau_draws
#' @method BIC gau_draws
#' @export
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
