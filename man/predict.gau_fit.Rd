\name{predict.gau_fit}
\alias{predict.gau_fit}
\title{Class probabilities, labels and predictive densities from a fit}
\description{
  Predicts the classes of new cases from a fit of \code{\link{gau_fit}},
  from the exact posterior predictive (the default; Student-t, or
  multivariate t for a decorrelated fit) or by
  averaging over the fit's posterior draws, and gives each case's log predictive
  density with a flag for cases far outside the training data.
}
\usage{
\method{predict}{gau_fit}(object, newdata,
        type = c("prob", "class", "density", "draws", "interval"),
        method = c("exact", "draws"), prior = NULL, cl = NULL,
        far = 1e-6, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{gau_fit}}.}
  \item{newdata}{the new cases: a data frame or a numeric matrix with the
    features of the fit as columns, by name (order free, extra columns
    ignored); for a formula fit the variables the formula uses, from which
    its model matrix is built again as for the training data (the same
    contrasts and factor levels; a level the training data did not have is
    an error naming the column and the level), or a numeric matrix with
    the model matrix's columns (as \code{training_cases()} keeps them).
    Missing: the training cases.}
  \item{type}{\code{"prob"} for the N x C matrix of class probabilities,
    \code{"class"} for a factor of the most probable classes,
    \code{"density"} for the log predictive densities and the far flags;
    \code{"draws"} and \code{"interval"} for the per-draw probabilities
    and their central intervals, as in \code{\link{predict.gau_draws}}
    (these take \code{method = "draws"} unless \code{method} is given).}
  \item{method}{\code{"exact"} (the default) uses the closed-form
    posterior predictive: no Monte Carlo error, and faster;
    \code{"draws"} averages the class densities over posterior draws and
    converges to \code{"exact"} as the number of draws grows: without the
    decorrelating map over the fit's draws with \code{\link{pred_gau}}
    (the predict method of the classifier object), the route a sampler's
    draws take; with it over draws of the normal-inverse-Wishart
    posterior (see Details).}
  \item{prior}{\code{NULL}, or class probabilities for this call in place
    of the fit's: one per class (by name when named), summing to 1.}
  \item{cl}{where to compute, as in \code{\link{pred_gau}} (see Big jobs
    there): the exact predictive's chunks of cases go to the workers too,
    and so do a decorrelated fit's draws (groups of draws, or for
    \code{"interval"} chunks of cases), with the same results as without
    \code{cl}.}
  \item{far}{the tail probability below which a case counts as far outside
    the training data.}
  \item{\dots}{\code{progress} (as in \code{\link{pred_gau}}) with either
    method; for \code{method = "draws"} also the further arguments of
    \code{\link{predict.gau_draws}} (\code{ndraws}, \code{level}).}
}
\details{
  Under the fit's posterior, feature \eqn{j} of a new case of class
  \eqn{c} has a Student-t predictive with \eqn{2 a_j}{2 a[j]} degrees of
  freedom, location \eqn{m_{jc}}{m[j, c]} and squared scale
  \eqn{b_j / a_j (1 + 1 / k_{jc})}{b[j] / a[j] (1 + 1 / k[j, c])} (see
  \code{\link{gau_fit}}), features independent, so
  \code{method = "exact"} is the posterior predictive probability itself,
  computed on the log scale: a case far from every class still gets proper
  probabilities. It runs in chunks of cases, as \code{\link{pred_gau}}
  does: an interrupt is answered between two chunks (each about a tenth
  of a second), long calls show a progress bar, and \code{cl} shares the
  chunks out. \code{method = "draws"} estimates the same probabilities
  from the draws, with a Monte Carlo error that shrinks as one over the
  square root of the number of draws (the iris demo shows a table).

  For a fit with \code{decorrelate = TRUE}, \code{method = "exact"} is the
  multivariate t predictive of the normal-inverse-Wishart posterior of a
  shared full covariance (see \code{\link{gau_fit}}, The exact predictive
  of a decorrelated fit): a new case of class \eqn{c}, rotated to
  \eqn{z}{z}, has log density
  \deqn{\log\Gamma\Big(\frac{d + P}{2}\Big) - \log\Gamma\Big(\frac{d}{2}\Big)
        - \frac{P}{2}\log(d\pi) - \frac{1}{2}\log|V_c|
        - \frac{d + P}{2}\log\Big(1 + \frac{Q_c}{d}\Big),}{
        lgamma((d + P) / 2) - lgamma(d / 2) - P / 2 log(d pi)
        - log|V_c| / 2 - (d + P) / 2 log(1 + Q_c / d),}
  \eqn{d = \nu + n - P + 1}{d = nu + n - P + 1},
  \eqn{V_c = \Psi (1 + 1/k_c) / d}{V_c = Psi (1 + 1 / k_c) / d} and
  \eqn{Q_c = (z - m_c)' V_c^{-1} (z - m_c)}{Q_c = (z - m_c)' V_c^-1 (z - m_c)},
  the Jacobian of the map added for the original units. Where the
  classes have their own spread (\code{spread} of \code{\link{gau_fit}},
  Class-specific spreads) each class has its own \eqn{d_c}{d_c} and
  \eqn{\Psi_c}{Psi_c}, and the default \code{spread = "auto"} mixes the
  class probabilities of up to three such models (the shared one among
  them) by the fit's weights, \code{type = "density"} their densities. With
  \code{method = "draws"} the same model is averaged over \eqn{S}{S}
  (the fit's \code{draws}) draws of its posterior,
  \eqn{\Sigma_s \sim IW(\nu + n, \Psi)}{Sigma_s ~ IW(nu + n, Psi)} and
  \eqn{\mu_{cs} \mid \Sigma_s \sim N(m_c, \Sigma_s / k_c)}{
  mu_cs | Sigma_s ~ N(m_c, Sigma_s / k_c)}:
  \deqn{p(c \mid z) \propto \pi_c \frac1S \sum_s N(z; \mu_{cs}, \Sigma_s),}{
        p(c | z) propto pi_c mean_s N(z; mu_cs, Sigma_s),}
  on the log scale (log-sum-exp over the draws), which converges to the
  exact probabilities with a Monte Carlo error of order
  \eqn{S^{-1/2}}{1 / sqrt(S)} (larger for a case far from every class,
  whose density comes from a few draws of a wide \eqn{\Sigma_s}{Sigma_s});
  \code{type = "draws"} gives draw \eqn{s}{s}'s own
  \eqn{\pi_c N(z; \mu_{cs}, \Sigma_s)}{pi_c N(z; mu_cs, Sigma_s)},
  normalised over the classes, and \code{"interval"} their central
  intervals. The draws are made at predict time, a stream of 16 at a
  time, each stream from a seed derived from the fit's under R's default
  generators (the same draws on every call, whatever \code{RNGkind()};
  the caller's generator kind and state are put back), and evaluated a
  block of draws at a time as matrix products, with Ctrl-C answered and
  the progress bar moving between blocks; \code{ndraws} makes only the
  draws it keeps, which are those of the full set. With \code{cl} the
  workers take groups of draws (for \code{"interval"} chunks of cases,
  each with every draw) in one pool for the call, each making its own
  draws; the draws, the groups and the order in which their sums are
  added are the same as without \code{cl}, so the results are
  identical. These are the draws every verb of the fit uses (see
  \code{\link{gau_fit}}, Draws of a fit); the per-draw probabilities
  stop with a \code{tarvik_error_memory} before they start when they
  would take more than \code{getOption("tarvik.max_memory", 4e9)}
  bytes.

  A missing feature value is left out of the exact predictive, which
  integrates it away since the features are independent given the class; a
  case with every feature missing gets the class prior. With
  \code{method = "draws"} missing values are handled as the classifier
  object's \code{predict()} handles them. A fit with
  \code{decorrelate = TRUE} leaves a missing value out of its exact
  predictive too: in the original features each class's predictive is
  multivariate t, and so is its marginal over the observed features (the
  same degrees of freedom, the observed rows and columns of the scale
  matrix), computed once per pattern of missing values. Its
  \code{method = "draws"} (and the per-draw types) leaves them out the same
  way, exactly: the rotation is linear, so draw \eqn{s}{s}'s class
  \eqn{c} is normal in the original features too,
  \eqn{N(B'\mu_{cs}, B'\Sigma_s B)}{N(B' mu_cs, B' Sigma_s B)} with
  \eqn{B}{B} the inverse of the rotation, and a case's density is that
  normal's marginal over the features it observes (one Cholesky factor per
  pattern of missing values and draw). A case with every feature missing
  gets the class prior, per draw and in the exact predictive.
}
\section{Far cases}{
  \code{type = "density"} gives, per case, \code{log_density}, the log of
  the exact posterior predictive density of its features (averaged over
  the classes with the class prior, in the units of the features as
  given: for a fit with \code{transform = "auto"} the transform's log
  Jacobian is added), and \code{p_far}: under the predictive of class \eqn{c} each
  standardised residual is Student-t, its normal score is standard normal,
  and the sum of their squares is chi-square with as many degrees of
  freedom as observed features; \code{p_far} is the largest over the
  classes of the upper tail probability of that sum, the chance that a
  case of its best-fitting class lies at least this far from the class
  centre. \code{far} is \code{p_far < far}. For a formula fit with
  factor variables the sum runs over the model matrix's columns that come
  from numeric variables only: a dummy column's 0 or 1 is no measurement,
  and a level rare in a class would otherwise read as far. For a
  decorrelated fit's exact predictive \eqn{Q_c / P}{Q_c / P} is
  \eqn{F(P, d)}{F(P, d)} under class \eqn{c}, and \code{p_far} is the
  largest over the classes of its upper tail (over the numeric columns'
  marginal, itself multivariate t, when there are dummy columns; class by
  class with its own \eqn{d_c}{d_c} where classes have their own spread,
  and for a stack the weighted mixture of its parts' tails). With \code{type = "prob"} or
  \code{"class"} a warning of class \code{tarvik_warning_far} names the far
  cases: their probabilities say which class is least unlikely, not that
  the case belongs to any, and between classes that share the huge part
  of their scores the ratios are accurate only to about
  |score| x 2^-52 (the scores' own rounding).
}
\value{
  For \code{type = "prob"} an N x C matrix of probabilities (class-named
  columns, the case row names); for \code{"class"} a factor with the
  classes as levels; for \code{"density"} a data frame with columns
  \code{log_density}, \code{p_far} and \code{far}; for \code{"draws"}
  and \code{"interval"} the arrays of \code{\link{predict.gau_draws}}.
}
\seealso{\code{\link{gau_fit}}, \code{\link{pred_gau}}.}
\examples{
set.seed(1)
fit <- gau_fit(Species ~ ., data = iris[c(TRUE, FALSE), ])
test <- iris[c(FALSE, TRUE), ]

exact <- predict(fit, test)
drawn <- predict(fit, test, method = "draws")
max(abs(exact - drawn))   # Monte Carlo error of 4000 draws
head(predict(fit))        # the training cases

table(predict(fit, test, type = "class"), test$Species)

# A flower measured in millimetres: proper probabilities, flagged as far.
mm <- test[1, ]
mm[1:4] <- mm[1:4] * 10
predict(fit, mm, type = "density")
suppressWarnings(predict(fit, mm))

# A missing measurement is integrated out, by a fit that keeps the
# features as given and by a decorrelated one (exactly, and by its draws).
plain <- gau_fit(Species ~ ., data = iris[c(TRUE, FALSE), ],
                 decorrelate = FALSE)
na <- test[1:2, ]
na$Petal.Length[1] <- NA
predict(plain, na)
predict(fit, na)
predict(fit, na, method = "draws")
}
\keyword{classif}
