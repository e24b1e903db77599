\name{methods.gau_draws}
\alias{methods.gau_draws}
\alias{coef.gau_draws}
\alias{coef.gau_fit}
\alias{residuals.gau_draws}
\alias{deviance.gau_draws}
\alias{AIC.gau_draws}
\alias{BIC.gau_draws}
\alias{plot.gau_draws}
\title{Model verbs for tarvik classifiers: coefficients and pictures}
\description{
  \code{coef()} gives the posterior means of the class means and standard
  deviations; \code{plot()} draws the posterior of each class mean, or, with
  labelled cases, the reliability diagram of the predictions (see
  \code{\link{reliability}}). \code{residuals()}, \code{deviance()},
  \code{AIC()} and \code{BIC()} do not apply to a classifier and stop with an error saying what to use
  instead.
}
\usage{
\method{coef}{gau_draws}(object, ...)
\method{coef}{gau_fit}(object, ...)
\method{residuals}{gau_draws}(object, ...)
\method{deviance}{gau_draws}(object, ...)
\method{AIC}{gau_draws}(object, ..., k = 2)
\method{BIC}{gau_draws}(object, ...)
\method{plot}{gau_draws}(x, newdata, truth, level = 0.9, ...)
}
\arguments{
  \item{object, x}{a classifier object from \code{\link{gau_draws}} or
    \code{\link{as_gau_draws}}, or a fit from \code{\link{gau_fit}}.}
  \item{newdata, truth}{labelled cases for the reliability diagram: the
    cases as \code{predict()} takes them and their known classes (a factor
    or character vector). A fit given neither uses its training cases.
    Without them \code{plot()} draws the class means.}
  \item{level}{the mass of the central intervals of the class means.}
  \item{\dots}{further graphical arguments to \code{plot()}; unused by the
    other methods.}
  \item{k}{the penalty per parameter of \code{AIC()}; unused, since it
    stops.}
}
\value{
  \code{coef()}: a named numeric vector, the class means first, named
  \code{mu[feature,class]} (features fastest), then the standard deviations
  \code{sigma[feature]}. Features are named by the object's feature names,
  or by number when it has none.

  \code{plot()}: \code{x} invisibly for the class means; the
  \code{\link{reliability}} table invisibly for the diagram.
}
\details{
  \code{coef()} is in the units of the features the user gave. For a
  classifier object it is the mean over the draws. A fit's posterior is
  known in closed form: without decorrelation the class means' posterior
  means are the \eqn{m_{jc}}{m[j, c]} of \code{\link{gau_fit}} and
  \eqn{E[\sigma_j] = \sqrt{b_j}\,\Gamma(a_j - 1/2) / \Gamma(a_j)}{E[sigma[j]]
  = sqrt(b[j]) Gamma(a[j] - 1/2) / Gamma(a[j])}. A fit with
  \code{decorrelate = TRUE} holds its parameters for the rotated features
  \eqn{z = (x - \mathrm{center}) R}{z = (x - center) R}; the class means
  are mapped back exactly (a case is \eqn{x = z R^{-1} + \mathrm{center}}{x
  = z R^-1 + center}), and \code{sigma[feature]} is the marginal
  within-class standard deviation of each original feature (the square root
  of the diagonal of the within-class covariance
  \eqn{R^{-T} \mathrm{diag}(\sigma^2) R^{-1}}{R^-T diag(sigma^2) R^-1}),
  whose posterior mean is taken over the fit's draws. For a fit with
  \code{transform = "auto"} the class means are those on the transformed
  scale mapped back by the inverse transform (the class median of the
  fitted model in original units), and \code{sigma[feature]} stays on the
  transformed scale (see Transformations in \code{\link{gau_fit}}).

  \code{plot()} shows one panel per feature (at most 12), each class's mean
  as its posterior mean (point) and central interval (line), from the draws
  in original units.

  A classifier's response is a class, so it has no residuals, and it has
  no single fitted likelihood whose deviance would compare models: use
  \code{predict()} or \code{fitted()} for probabilities,
  \code{\link[=log_lik.gau_draws]{log_lik}} for each case's log
  probability of its class, \code{logLik()} of a fit for its log marginal
  likelihood and \code{\link[=loo.gau_draws]{loo}} for the expected log
  loss on new cases. Both stop with an error of class
  \code{"tarvik_error_not_applicable"}.

  \code{AIC()} and \code{BIC()} stop with the same class. They add a
  penalty for the parameters to a maximised log likelihood, but a fit's
  \code{logLik()} is its log marginal likelihood (the evidence): the
  likelihood averaged over the prior, which pays for the parameters
  already, so the penalty would count them twice. Compare fits by
  \code{logLik()} itself (higher is better; the difference of two is a log
  Bayes factor) or by \code{loo()}.
}
\seealso{\code{\link{reliability}}, \code{\link{tidy.gau_draws}} for the
  same summaries as a table.}
\examples{
set.seed(1)
fit <- gau_fit(Species ~ ., data = iris, draws = 1000)
coef(fit)
plot(fit)
plot(fit, iris, iris$Species)
try(residuals(fit))
}
