\name{gau_fit}
\alias{gau_fit}
\alias{gau_fit.formula}
\alias{gau_fit.default}
\alias{print.gau_fit}
\alias{summary.gau_fit}
\alias{print.summary.gau_fit}
\title{Fit the Gaussian classifier from data: the conjugate posterior and exact draws}
\description{
  Fits the Gaussian classifier that \code{\link{pred_gau}} evaluates to
  labelled training data under its conjugate prior, and returns the exact
  posterior (its parameters) together with draws from it, ready for
  \code{\link[=predict.gau_fit]{predict}}.
}
\usage{
gau_fit(x, ...)

\method{gau_fit}{formula}(formula, data = NULL, subset, na.action,
        draws = 4000, decorrelate = TRUE, k0 = 0.01, a0 = 0.01,
        b0 = NULL, m0 = NULL, alpha = 1, ...)

\method{gau_fit}{default}(x, y, subset = NULL, na.action = stats::na.omit,
        draws = 4000, decorrelate = TRUE, k0 = 0.01, a0 = 0.01,
        b0 = NULL, m0 = NULL, alpha = 1, ...)

\method{print}{gau_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{summary}{gau_fit}(object, level = 0.95, ...)
}
\arguments{
  \item{formula}{a formula \code{class ~ features}: the response a factor
    or character vector of classes, the terms numeric features
    (\code{Species ~ .}, \code{y ~ a + log(b)}). Each term is one feature;
    interactions are refused.}
  \item{data}{a data frame holding the variables of \code{formula}.}
  \item{subset}{the training cases to use: a logical or index vector, as
    in \code{\link[stats]{lm}}; for the formula interface evaluated in
    \code{data}.}
  \item{na.action}{what to do with cases that have missing values, as in
    \code{\link[stats]{lm}}: by default \code{getOption("na.action")} for
    the formula interface and \code{\link[stats]{na.omit}} for the other;
    \code{\link[stats]{na.fail}} refuses them.}
  \item{x}{for the default method, the features: a numeric matrix or a
    data frame of numeric columns, one row per case; for \code{print}, a
    fit.}
  \item{y}{the classes of the rows of \code{x}: a factor or a character
    vector.}
  \item{draws}{the number of posterior draws to take, a positive whole
    number.}
  \item{decorrelate}{\code{TRUE} (the default) fits the model to the
    features rotated by their pooled within-class covariance;
    \code{FALSE} to the features as given (see Decorrelating).}
  \item{k0, a0, b0, m0}{the prior of each feature's mean and standard
    deviation (see The model), each one number for every feature or one
    per feature (matched by name when named). \code{NULL} for \code{b0} and
    \code{m0} gives the defaults that follow the data (see Default prior).}
  \item{alpha}{the Dirichlet prior of the class proportions: one positive
    number for every class or one per class (by name when named).}
  \item{object}{a fit.}
  \item{level}{the probability of the central intervals of
    \code{summary()}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{not used; an argument given here is an error.}
}
\section{The model}{
  Feature \eqn{j} of a case of class \eqn{c} is normal with mean
  \eqn{\mu_{jc}}{mu[j, c]} and standard deviation \eqn{\sigma_j}{sigma[j]},
  features independent given the class, one \eqn{\sigma_j}{sigma[j]} per
  feature shared by all classes. The prior is, independently per feature,
  \deqn{\sigma_j^2 \sim \mathrm{InvGamma}(a_0, b_0), \qquad
        \mu_{jc} \mid \sigma_j \sim N(m_0, \sigma_j^2 / k_0),}{
        sigma[j]^2 ~ inverse-gamma(a0, b0),
        mu[j, c] | sigma[j] ~ normal(m0, sigma[j]^2 / k0),}
  and the class proportions are Dirichlet(\code{alpha}). With \eqn{n_c}
  training cases in class \eqn{c} (\eqn{n} in all), class means
  \eqn{\bar x_{jc}}{xbar[j, c]} and pooled within-class sum of squares
  \eqn{W_j}{SSW[j]}, the posterior is of the same form with
  \deqn{k_{jc} = k_0 + n_c, \quad
        m_{jc} = (k_0 m_0 + n_c \bar x_{jc}) / k_{jc}, \quad
        a_j = a_0 + n/2,}{
        k[j, c] = k0 + n_c,  m[j, c] = (k0 m0 + n_c xbar[j, c]) / k[j, c],
        a[j] = a0 + n / 2,}
  \deqn{b_j = b_0 + W_j / 2 + \sum_c k_0 n_c (\bar x_{jc} - m_0)^2 / (2 k_{jc}),}{
        b[j] = b0 + SSW[j] / 2 + sum_c k0 n_c (xbar[j, c] - m0)^2 / (2 k[j, c]),}
  and class proportions Dirichlet(\code{alpha} + \eqn{n_c}). Each draw
  takes \eqn{\sigma_j^2}{sigma[j]^2} from its inverse-gamma, then the means
  given it, so the draws are exact (not a Markov chain) and reproducible
  under \code{\link{set.seed}}. The stored class prior is the posterior
  mean of the proportions, \eqn{(\alpha_c + n_c) / \sum (\alpha + n)},
  which is the exact predictive probability of a new case's class.
}
\section{Default prior}{
  The defaults are weak and follow the units of the data: \code{m0} is
  each feature's overall training mean, \code{k0 = 0.01} lets the prior
  mean count as a hundredth of a case, \code{a0 = 0.01} and
  \code{b0 = a0} times the overall variance of the feature put the prior
  guess of \eqn{\sigma^2}{sigma^2} (\eqn{b_0 / a_0}{b0 / a0}, the
  reciprocal of the prior mean precision) at the total variance with the
  weight of 0.02 cases. Measuring a feature in other units rescales
  \code{m0} and \code{b0} with it, so the class probabilities do not
  change. On iris, with \code{decorrelate = FALSE}, the posterior mean of each \eqn{\sigma_j^2}{sigma[j]^2}
  is within 1\% of the pooled within-class variance. A large \code{k0}
  ties every class mean to \code{m0}, and with well-separated classes the
  distance between them then inflates \eqn{\sigma}{sigma}.
}
\section{Decorrelating}{
  The model takes the features as independent given the class. When they
  are correlated (several measurements of size, say) it double-counts
  their evidence and gives overconfident probabilities. With
  \code{decorrelate = TRUE} each feature is divided by its pooled
  within-class standard deviation and the result multiplied by the
  symmetric inverse square root of the pooled within-class correlation
  matrix, a fixed linear map that makes the training features uncorrelated
  within the classes. The same model is fitted to the rotated features
  \code{z1}, \code{z2}, \ldots, the map is kept in the fit, and
  \code{predict()} applies it to \code{newdata}, given with the original
  feature names. The map changes neither with the units nor with the
  order of the features. The fit's \code{mu}, \code{sigma} and prior are
  then those of the rotated features (and per-feature prior settings
  apply to them). A missing value in \code{newdata} cannot be left out
  exactly after rotation, so \code{predict()} refuses it. Decorrelating
  needs at least as many training cases as classes plus features, and
  features that are not linearly dependent within the classes.

  Decorrelating is the default because it is what the data ask for. On
  the crabs data of MASS (two species by two sexes, five strongly
  correlated size measurements), fitted on a stratified half and tested on
  the other half, averaged over 20 splits, the test log loss is 1.81 with
  \code{decorrelate = FALSE}, 0.134 with \code{TRUE} and 0.135 for
  \code{MASS::lda}; accuracy 0.41, 0.94 and 0.94. On iris (a third of
  each species to learn from) it is 0.165, 0.055 and 0.055. With
  \code{decorrelate = FALSE} the fit's \code{mu} and \code{sigma} are
  those of the features as given, and missing values in \code{newdata}
  are integrated out.
}
\section{Degenerate data}{
  \itemize{
    \item A level of the response without training cases is an error (drop
      it with \code{\link{droplevels}}), as is a response with fewer than
      two classes.
    \item A feature with the same value in every training case is an error:
      it carries no information about the class and has no variance.
    \item A feature constant within every class (but not across them)
      separates the classes perfectly. Decorrelating cannot scale it and
      refuses it; with \code{decorrelate = FALSE} \code{gau_fit()} warns, and its
      \eqn{\sigma}{sigma} rests on the prior and the \code{k0} term alone,
      so its probabilities are near 0 or 1.
    \item A class with a single training case is fitted as any other: its
      means rest on that case, \eqn{\sigma}{sigma} on all cases.
    \item Infinite values and non-numeric features (factors, characters)
      are errors naming the column; missing values are handled by
      \code{na.action}.
  }
}
\value{
  A fit: an object of class \code{c("gau_fit", "gau_draws")}, the
  classifier object with the \code{draws} posterior draws (\code{mu},
  P x C x S; \code{sigma}, P x S), the class prior \code{log_prior}, the
  \code{classes} and \code{features}, and the origin \code{"gau_fit()"};
  and besides
  \item{posterior}{the posterior parameters: \code{m} and \code{k}
    (P x C), \code{a} and \code{b} (per feature), \code{alpha} (per
    class).}
  \item{prior}{the prior used: \code{k0}, \code{a0}, \code{b0}, \code{m0}
    per feature and \code{alpha} per class.}
  \item{counts}{the number of training cases of each class.}
  \item{map}{\code{NULL}, or the decorrelating map: \code{z = (x - center)
    \%*\% rotation}, with \code{log_det} the log of its determinant.}
  \item{inputs}{the names of the features \code{newdata} must have.}
  \item{terms, na_action, call}{as in \code{\link[stats]{lm}}.}

  \code{summary()} gives an object of class \code{summary.gau_fit} with the
  posterior mean and central interval of each class mean
  (\code{mu}, Student-t) and each standard deviation (\code{sigma}, from the
  inverse-gamma), the prior, the class counts and the class
  probabilities; its \code{print()} method shows them.
}
\seealso{
  \code{\link{predict.gau_fit}} for class probabilities, labels and log
  predictive densities; \code{\link{pred_gau}} for the low-level routine.
}
\examples{
set.seed(1)
fit <- gau_fit(Species ~ ., data = iris)
fit
summary(fit)
predict(fit, iris[c(1, 51, 101), ])

# The x / y interface, with a subset and a stronger prior on the means.
two <- droplevels(iris[iris$Species != "setosa", ])
fit2 <- gau_fit(two[c("Petal.Length", "Petal.Width")], two$Species,
                subset = seq(1, 100, by = 2), k0 = 1)
predict(fit2, two[seq(2, 100, by = 25), ], type = "class")

# Correlated features: decorrelate them first.
if (requireNamespace("MASS", quietly = TRUE)) {
  crabs <- MASS::crabs
  crabs$group <- interaction(crabs$sp, crabs$sex)
  fit3 <- gau_fit(group ~ FL + RW + CL + CW + BD, crabs, decorrelate = TRUE)
  round(predict(fit3, crabs[c(1, 51, 101, 151), ], method = "exact"), 3)
}
}
\keyword{classif}
\keyword{models}
