# The package's help page, and what its namespace takes from others.

#' Exact class probabilities from posterior draws of Gaussian classifiers
#'
#' @description
#' You have S posterior draws of a Gaussian classifier: class means per
#' feature, standard deviations per feature shared by all classes, and a
#' prior weight per class. \code{\link{pred_gau}} turns them into the
#' predictive probability of every class for new cases, averaging the
#' densities over the draws. All of it runs in compiled code on the log
#' scale, so a case far from every class still gets proper probabilities
#' where averaging the densities directly gives \code{NaN} or 0.5/0.5.
#'
#' \code{\link{comp_adjfactor}} computes the expectation of a weight over
#' counts under an equal mixture of Poisson distributions, such as the
#' posterior predictive distribution of a count given draws of its rate.
#'
#' @details
#' The classifier object: \code{\link{gau_draws}()} makes it from arrays
#' of draws in either layout, \code{\link{as_gau_draws}()} from a
#' sampler's output (posterior and coda objects, named variables
#' \code{mu[j,c]} and \code{sigma[j]}), and \code{\link{predict}()}
#' (\code{\link{predict.gau_draws}}) gives class probabilities, labels,
#' or per-draw probabilities of new cases, with missing feature values
#' integrated out.
#'
#' The low-level functions:
#' \describe{
#'   \item{\code{\link{pred_gau}()}}{class
#'     probabilities, an N x C matrix, for the cases \code{x} (N x P), from
#'     class means \code{mu} (P x C x S: feature, class, draw) and standard
#'     deviations \code{sigma} (P x S: feature, draw). Draws stored
#'     draws-first (S x P x C and S x P) convert with
#'     \code{aperm(mu_draws, c(2, 3, 1))} and \code{t(sigma_draws)}.}
#'   \item{\code{\link{comp_adjfactor}()}}{the expectation of
#'     \code{weight[k + 1]} over counts \eqn{k = 0, \dots, K-1} under the
#'     equal mixture of Poisson distributions with the given rates.}
#' }
#' Both check the structure of their arguments in R and do the numerical
#' work in the package's C++ library, called through \code{\link{.C}}. The
#' library keeps no state between calls and also exports, for native
#' callers, the kernels \code{sum_double}, \code{find_double_max},
#' \code{log_sum_exp} and \code{log_sum_exp_c} (declared in \file{src/tarvik.h}
#' of the source package).
#'
#' \code{demo("iris", package = "tarvik")} shows the whole job on real data:
#' it draws the parameters of a classifier of the iris species from their
#' conjugate normal-inverse-gamma posterior in a few lines of base R,
#' classifies a test half with \code{pred_gau}, reports accuracy, log loss
#' and the agreement with \code{MASS::lda}, draws a map of the class
#' probabilities and a plot of confidence against correctness, and ends with
#' \code{comp_adjfactor} on posterior draws of a Poisson rate.
#'
#' @seealso
#' \code{\link{gau_draws}}, \code{\link{as_gau_draws}},
#' \code{\link{predict.gau_draws}}, \code{\link{pred_gau}},
#' \code{\link{comp_adjfactor}}, \code{demo(package = "tarvik")}.
#'
#' @examples
#' # Two classes, one feature, two draws: a case at -40 is far from both, and
#' # its probabilities are still proper.
#' mu <- array(c(0, 3, 0.2, 2.8), dim = c(1, 2, 2),
#'             dimnames = list("f", c("a", "b"), NULL))
#' sigma <- matrix(c(1, 1.1), nrow = 1)
#' pred_gau(matrix(c(-1, 1.5, -40), ncol = 1), mu, sigma)
#'
#' @useDynLib tarvik
#' @importFrom stats nobs
#' @importFrom cli cli_progress_bar cli_progress_update
#' @importFrom stats predict
#' @importFrom stats coef deviance residuals AIC BIC
#' @importFrom stats logLik
#' @importFrom stats fitted
"_PACKAGE"
