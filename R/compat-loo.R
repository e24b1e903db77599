# Pointwise log-likelihood and PSIS leave-one-out for tarvik classifiers.
#
# log_lik() is the S x N matrix of log p(y_i | x_i, theta_s), the log of
# draw s's probability of the true class, not the joint log p(x_i, y_i):
# its PSIS-LOO estimates minus the log loss of leave-one-out prediction
# (notes/design.md says why).

#' Pointwise log-likelihood and PSIS leave-one-out for a classifier
#'
#' @description
#' \code{log_lik()} gives, for labelled cases, the log probability that each
#' posterior draw gives the true class; \code{loo()} hands it to the
#' \pkg{loo} package to estimate the log loss of the classifier on new
#' cases by Pareto-smoothed importance sampling, without refitting.
#' Registered when \pkg{rstantools} (for \code{log_lik()}) and \pkg{loo}
#' are loaded.
#'
#' @details
#' The pointwise term is the class probability given the features, not the
#' joint density of features and class, because that is what estimates the
#' log loss. Weighting the posterior draws by
#' \eqn{1 / p(y_i \mid x_i, \theta)}{1 / p(y[i] | x[i], theta)} turns the
#' posterior into that of the data without case \eqn{i}'s label (its
#' features still in), and under it the mean of
#' \eqn{p(y_i \mid x_i, \theta)}{p(y[i] | x[i], theta)} is
#' \eqn{p(x_i, y_i \mid D_{-i}) / p(x_i \mid D_{-i})}{p(x[i], y[i] |
#' D[-i]) / p(x[i] | D[-i])}: the probability the classifier, fitted
#' without case \eqn{i}, predicts for its class (densities averaged over the
#' draws, then normalised, as \code{predict()} does with
#' \code{method = "draws"}; a fit's exact predictive is the limit of that
#' average over ever more draws). So \code{elpd_loo} is
#' minus the leave-one-out log loss, summed over cases; divide by N for the
#' mean log loss that cross-validation reports. The class prior is held
#' fixed, as the object holds it. For a stacked spread the draws of all
#' the parts are taken together as one posterior (each part in proportion
#' to its weight), whose predictive differs a little from the stack's
#' mixture of the parts' class probabilities.
#'
#' Cases that every draw classifies with certainty (log-likelihood 0 to
#' within rounding in every draw) get equal importance weights and an exact
#' estimate; \pkg{loo} may still report a large Pareto k for them, fitted
#' to a tail that is flat to rounding error. Check the log-likelihood of
#' cases with large k before distrusting the estimate (the vignette shows
#' this on iris).
#'
#' @param object,x a classifier object (\code{\link{gau_draws}}) or a fit
#'       (\code{\link{gau_fit}}).
#'
#' @param newdata the cases, as \code{predict()} takes them. For
#'       \code{loo()} of a classifier object, the cases its draws were fitted
#'       to (the object does not know them); \code{loo()} of a fit takes no
#'       \code{newdata} (see Details).
#'
#' @param truth their classes: a factor or character vector, one per case.
#'       A fit given neither \code{newdata} nor \code{truth} uses the training
#'       cases it keeps (the rows of its model matrix it was fitted on); a
#'       formula fit given a data frame \code{newdata} that holds its response
#'       and no \code{truth} reads the classes from there.
#'
#' @param r_eff the relative efficiency of each case's draws, as
#'       \code{\link[loo]{loo}} takes it; \code{NULL} (the default) gives 1 for
#'       a fit, whose draws are exact and independent, and
#'       \code{\link[loo]{relative_eff}} by chain for other objects (one chain
#'       in order when the object does not know its chains).
#'
#' @param ... for \code{loo()}, further arguments of
#'       \code{\link[loo]{loo.matrix}}.
#'
#' @param cores passed on to \pkg{loo}.
#'
#' @return
#' \code{log_lik()}: an S x N matrix, draws by cases,
#' \deqn{\log p(y_i \mid x_i, \theta_s) = \log \pi_{y_i} + \log f(x_i \mid
#'   y_i, \theta_s) - \log \sum_c \pi_c f(x_i \mid c, \theta_s),}{log p(y[i]
#'   | x[i], theta[s]) = log pi[y[i]] + log f(x[i] | y[i], theta[s]) - log
#'   sum_c pi[c] f(x[i] | c, theta[s]),}
#' \eqn{f} the product of the features' normal densities and \eqn{\pi} the
#' class prior of draw \eqn{s} (the object's, or the draw's own when the
#' draws carry one each): the log of what \code{predict(type = "draws")}
#' gives for the true class, computed on the log scale throughout (a
#' probability below the smallest double still has its log). Missing
#' features are left out, as \code{predict()} leaves them out. A fit's
#' draws are the ones all its verbs use (\code{\link{gau_fit}}, Draws of a
#' fit): for a fit with \code{decorrelate = TRUE} the draws of its
#' normal-inverse-Wishart posterior, a full covariance each (\eqn{f}{f}
#' then that draw's multivariate normal density; a missing feature is left
#' out by its marginal), so \code{exp(log_lik(fit, newdata, truth))} is
#' the true class's column of \code{predict(fit, newdata, type = "draws")}
#' for every fit.
#'
#' \code{loo()}: a \code{"psis_loo"} object of \pkg{loo}. Draws with
#' unequal weights are refused (class \code{"tarvik_error_input"}): Pareto
#' smoothed importance sampling takes the draws as equally weighted. So is
#' \code{loo()} of a fit given \code{newdata} or \code{truth}: leaving out
#' cases the posterior never saw is not leave-one-out. For held-out cases
#' the log score is \code{log(predict(fit, newdata))} at the true classes
#' (exact), or \code{log(colMeans(exp(log_lik(fit, newdata, truth))))} by
#' the draws (the posterior mean of each case's probability).
#'
#' @examples
#' if (requireNamespace("loo", quietly = TRUE) &&
#'     requireNamespace("rstantools", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- gau_fit(Species ~ ., data = iris, draws = 1000)
#'   ll <- rstantools::log_lik(fit)
#'   dim(ll)
#'   l <- suppressWarnings(loo::loo(fit))
#'   l
#'   # The mean leave-one-out log loss on the training cases:
#'   -l$estimates["elpd_loo", "Estimate"] / nrow(iris)
#' }
#' @exportS3Method rstantools::log_lik
log_lik.gau_draws <- function(object, newdata, truth, ...) {
  call <- foreign_call("log_lik")
  check_no_dots(..., fun = "log_lik()", call = call)
  no_truth <- missing(truth)
  if (no_truth && !missing(newdata)) {
    # A formula fit's response, where newdata holds it.
    truth <- newdata_response(object, newdata)
    no_truth <- is.null(truth)
  }
  cases <- labelled_cases(object, newdata, truth, call, missing(newdata),
                          no_truth)
  per_draw_log_lik(object, cases, call)
}

# The column of a data frame `newdata` that holds a formula fit's response,
# or NULL.
newdata_response <- function(object, newdata) {
  if (is.null(object$terms) || !is.data.frame(newdata)) return(NULL)
  name <- deparse1(attr(object$terms, "variables")[[2L]])
  if (!name %in% names(newdata)) return(NULL)
  y <- newdata[[name]]
  if (is.factor(y)) as.character(y) else y
}

#' @rdname log_lik.gau_draws
#' @exportS3Method loo::loo
loo.gau_draws <- function(x, newdata, truth, r_eff = NULL, ...,
                          cores = getOption("mc.cores", 1)) {
  call <- foreign_call("loo")
  if (inherits(x, "gau_fit") && !(missing(newdata) && missing(truth))) {
    # A fit knows the cases its posterior was fitted to; leaving out cases
    # it never saw is not leave-one-out.
    abort_input(paste0(
      "loo() of a fit is leave-one-out over its training cases and takes ",
      "no `newdata` or `truth`; for held-out cases, their log score is ",
      "`log(predict(fit, newdata))` at the true classes (or ",
      "`rowMeans(exp(log_lik(fit, newdata, truth)))` by the draws)"
    ), call)
  }
  # PSIS takes the draws as equally weighted; weighted draws would be read
  # as if they were not.
  if (!is.null(x$weights)) {
    abort_input(paste0(
      "loo() needs equally weighted draws, and `x` carries unequal draw ",
      "weights; resample its draws in proportion to their weights first"
    ), call)
  }
  cases <- labelled_cases(x, newdata, truth, call, missing(newdata),
                          missing(truth))
  ll <- per_draw_log_lik(x, cases, call)
  if (is.null(r_eff)) r_eff <- draws_r_eff(x, ll, cores)
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

# The relative efficiency of each case's likelihood draws.  A fit's draws
# are exact and independent, so 1; a sampler's are estimated chain by chain
# when the chains are known, and taken as one chain in order otherwise.
draws_r_eff <- function(x, ll, cores) {
  if (inherits(x, "gau_fit")) return(rep(1, ncol(ll)))
  n_chains <- usable_chains(x, foreign_call("loo"))
  chain_id <- rep(seq_len(n_chains), each = nrow(ll) %/% n_chains)
  loo::relative_eff(exp(ll), chain_id = chain_id, cores = cores)
}

# The S x N matrix log p(y_i | x_i, theta_s), on the log scale throughout
# (a class probability far below the smallest double still has its log).
# Missing features are left out, as predict() leaves them out.
per_draw_log_lik <- function(object, cases, call) {
  if (!is.null(object$niw)) {
    # A decorrelated fit: its own NIW draws, through the route predict()'s
    # draws take, missing values left out as there.
    x <- fit_cases(object, cases$x, call, allow_na = TRUE)
    y <- as.integer(cases$y)
    check_truth_length(y, x, call)
    prep <- niw_prepare(object$niw, dim(object$mu)[3L])
    check_memory(8 * as.double(prep$n_draws) * nrow(x),
                 "the pointwise log-likelihood", call,
                 hint = "pass fewer cases")
    out <- niw_log_lik(prep, niw_cases(object$map, x), y,
                       unname(object$log_prior))
    dimnames(out) <- list(NULL, rownames(x))
    return(out)
  }
  if (inherits(object, "gau_cov_draws")) {
    x <- newdata_matrix(cases$x, object$features, call)
    y <- as.integer(cases$y)
    check_truth_length(y, x, call)
    out <- niw_log_lik(object$cov$prep, niw_cases(object$cov$map, x), y,
                       unname(object$log_prior))
    dimnames(out) <- list(NULL, rownames(x))
    return(out)
  }
  # A fit's draws are of the features it holds (the rotated ones when it
  # decorrelates): the cases are mapped as its "draws" method maps them.
  x <- if (inherits(object, "gau_fit")) {
    draw_cases(object, fit_cases(object, cases$x, call))
  } else {
    newdata_matrix(cases$x, object$features, call,
                   n_features = dim(object$mu)[1L])
  }
  y <- as.integer(cases$y)
  check_truth_length(y, x, call)
  d <- dim(object$mu)
  n <- nrow(x)
  out <- matrix(NA_real_, d[3L], n, dimnames = list(NULL, rownames(x)))
  # Cases in blocks, so that the C blocks x S numbers of log densities stay
  # near 8 MB whatever N is.
  block <- max(1L, floor(1e6 / (d[2L] * d[3L])))
  for (start in seq(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    joint <- per_draw_log_joint(object, x[rows, , drop = FALSE])
    top <- joint[[1L]]
    for (k in seq_along(joint)[-1L]) top <- pmax(top, joint[[k]])
    total <- 0
    for (k in seq_along(joint)) total <- total + exp(joint[[k]] - top)
    lse <- top + log(total)
    own <- matrix(NA_real_, length(rows), d[3L])
    for (k in seq_along(joint)) {
      at <- y[rows] == k
      own[at, ] <- joint[[k]][at, , drop = FALSE]
    }
    out[, rows] <- t(own - lse)
  }
  out
}

check_truth_length <- function(y, x, call) {
  if (length(y) != nrow(x)) {
    abort_input(sprintf(
      "`truth` must have %s, one per case of `newdata`, not %s",
      n_of(nrow(x), "element"), fmt_count(length(y))), call)
  }
}

# For each class, the cases x draws matrix of log pi_c + log f(x | c,
# theta_s), pi_c draw s's own prior when the draws carry one each (as
# predict(type = "draws") takes it).
per_draw_log_joint <- function(object, x) {
  d <- dim(object$mu)
  n <- nrow(x)
  lapply(seq_len(d[2L]), function(c) {
    s <- if (is.null(object$prior_draws)) {
      matrix(object$log_prior[c], n, d[3L])
    } else {
      matrix(log(object$prior_draws[c, ]), n, d[3L], byrow = TRUE)
    }
    for (j in seq_len(d[1L])) {
      term <- stats::dnorm(x[, j],
                           matrix(object$mu[j, c, ], n, d[3L], byrow = TRUE),
                           matrix(object$sigma[j, ], n, d[3L], byrow = TRUE),
                           log = TRUE)
      term[is.na(x[, j]), ] <- 0
      s <- s + term
    }
    s
  })
}
