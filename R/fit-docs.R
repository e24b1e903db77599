# The help page of gau_fit(): the model, its prior, the decorrelating map,
# the spreads and what a fit holds.  Its methods (R/fit-interface.R,
# R/fit-predict.R, R/fit-print.R) add their usage through @rdname.

#' Fit the Gaussian classifier from data: the conjugate posterior and exact draws
#'
#' @description
#' Fits the Gaussian classifier that \code{\link{pred_gau}} evaluates to
#' labelled training data under its conjugate prior, and returns the exact
#' posterior (its parameters) together with draws from it, ready for
#' \code{\link[=predict.gau_fit]{predict}}.
#'
#' @param formula a formula \code{class ~ features}: the response a factor
#'       or character vector of classes. The features are the columns of the
#'       formula's model matrix, built as \code{\link[stats]{lm}} and
#'       \code{MASS::lda} build it and without its intercept column: numeric
#'       variables and their transformations (\code{log(b)}, \code{I(a^2)},
#'       \code{poly(a, 2)}), interactions (\code{a:b}, \code{a * b}), and
#'       factor, character and logical variables dummy-coded by their
#'       contrasts (by default \code{getOption("contrasts")}: treatment
#'       contrasts, one 0/1 column per level but the first, for unordered
#'       factors; polynomial contrasts for ordered ones). \code{offset()} terms
#'       are refused.
#'
#' @param data a data frame holding the variables of \code{formula}.
#'
#' @param subset the training cases to use: a logical or index vector, as
#'       in \code{\link[stats]{lm}}; for the formula interface evaluated in
#'       \code{data}.
#'
#' @param na.action what to do with cases that have missing values, as in
#'       \code{\link[stats]{lm}}: by default \code{getOption("na.action")} for
#'       the formula interface and \code{\link[stats]{na.omit}} for the other
#'       (both drop the cases, and \code{print()} says how many);
#'       \code{\link[stats]{na.fail}} refuses them; \code{\link[stats]{na.pass}}
#'       with \code{decorrelate = FALSE} keeps them and fits each feature from
#'       the cases that observe it (see Missing values). A case whose class is
#'       missing is always dropped.
#'
#' @param contrasts \code{NULL}, or a list of contrasts for factor
#'       variables, as in \code{\link[stats]{model.matrix}}.
#'
#' @param x for the default method, the features: a numeric matrix or a
#'       data frame of numeric columns, one row per case; for \code{print}, a
#'       fit.
#'
#' @param y the classes of the rows of \code{x}: a factor or a character
#'       vector.
#'
#' @param draws the number of posterior draws to take, a positive whole
#'       number.
#'
#' @param prior the conjugate prior: a \code{\link{gau_prior}()} object
#'       (by default \code{gau_prior()}: \code{k0 = 0.01},
#'       \code{a0 = 0.01} and \code{b0}, \code{m0} that follow the data;
#'       see The model and Default prior). Its settings may be given by name
#'       in \code{...} instead.
#'
#' @param spread the within-class spread: a \code{\link{gau_spread}()}
#'       object (by default \code{gau_spread()}: decorrelated features, the
#'       shrinkage of their correlations chosen by the data, the stack of
#'       spreads \code{"auto"}, calibrated), or a value of its \code{spread}
#'       setting (\code{"auto"}, \code{"shared"}, \code{"class"} or a number
#'       in (0, 1)), which means \code{gau_spread(spread = )} that value, its
#'       other settings given by name in \code{...} or left at their
#'       defaults (see Decorrelating, Class-specific spreads, Calibration).
#'
#' @param transform \code{"none"} (the default) fits the features as
#'       given; \code{"auto"} lets the fit choose, per numeric column of the
#'       features, the identity, \code{log1p()} (counts) or a Yeo-Johnson power,
#'       and fits the classifier to the transformed features (see
#'       Transformations).
#'
#' @param object a fit.
#'
#' @param level the probability of the central intervals of
#'       \code{summary()}.
#'
#' @param digits significant digits to print.
#'
#' @param ... the settings of \code{prior} and \code{spread} by name, as
#'       gau_fit() took them before it took the two objects: \code{k0},
#'       \code{a0}, \code{b0}, \code{m0} and \code{alpha} (see
#'       \code{\link{gau_prior}}), \code{decorrelate}, \code{shrink},
#'       \code{calibrate} and \code{noise} (see \code{\link{gau_spread}}). They build the
#'       control that is not given whole; a setting given both in a control
#'       and by name is an error. Any other argument here is an error
#'       (\code{weights} among them: every case counts once); for
#'       \code{print()} and \code{summary()}, not used.
#'
#' @return
#' A fit: an object of class \code{c("gau_fit", "gau_draws")}, the
#' classifier object with the \code{draws} posterior draws (\code{mu},
#' P x C x S; \code{sigma}, P x S; for a decorrelated fit the plug-in draws
#' of the rotated features, which no verb uses: see Draws of a fit), the
#' class prior \code{log_prior}, the
#' \code{classes} and \code{features}, and the origin \code{"gau_fit()"};
#' and besides
#' \item{posterior}{the posterior parameters: \code{m} and \code{k}
#'   (P x C), \code{a} and \code{b} (per feature), \code{alpha} (per
#'   class).}
#' \item{prior}{the prior used: \code{k0}, \code{a0}, \code{b0}, \code{m0}
#'   per feature and \code{alpha} per class.}
#' \item{counts}{the number of training cases of each class.}
#' \item{map}{\code{NULL}, or the decorrelating map: \code{z = (x - center)
#'   \%*\% rotation}, with \code{log_det} the log of its determinant, and
#'   the shrinkage \code{shrink}, \code{nu}, \code{A}.}
#' \item{niw}{\code{NULL}, or for a decorrelated fit the
#'   normal-inverse-Wishart posterior of its exact predictive (see The exact
#'   predictive of a decorrelated fit), with \code{psi_class} and
#'   \code{df_class} (one class-specific part) or \code{parts} (a stack)
#'   where classes have their own spread.}
#' \item{spread}{\code{NULL} for \code{spread = "shared"} and without the
#'   map, else the spread chosen (see Class-specific spreads).}
#' \item{calibration}{the factor of the within-class covariance,
#'   \code{factor}, and how it came, \code{by} (see Calibration).}
#' \item{inputs}{the names of the features (columns of the model matrix)
#'   the fit was made on.}
#' \item{std, unit}{the posterior in the units the fit runs on (each
#'   feature divided by its \code{unit}, a power of two; see Units).}
#' \item{terms, contrasts, xlevels, na_action, call}{as in
#'   \code{\link[stats]{lm}}.}
#' \item{far_columns}{for a formula fit with factor variables, which
#'   model-matrix columns the far test of
#'   \code{\link[=predict.gau_fit]{predict}} uses.}
#' \item{far_reference}{\code{NULL} (fewer than 50 training cases), or
#'   what the far test of \code{\link[=predict.gau_fit]{predict}} is
#'   calibrated against (see Far cases there): the sorted minus log model
#'   tails \code{score} of up to 2000 training cases, each left out of
#'   its own class, and the tail fitted beyond them (\code{k}, \code{u},
#'   \code{u_rank}, \code{shape}, \code{scale}).}
#' \item{used}{how many cases and values the fit used and dropped.}
#' \item{log_evidence}{what \code{logLik()} gives.}
#' \item{training}{the training cases, \code{list(x, y)} (see Training
#'   cases).}
#' \item{transform}{\code{NULL} for \code{transform = "none"}, else a data
#'   frame with a row per column considered: \code{feature}, \code{kind}
#'   (\code{"identity"}, \code{"log1p"} or \code{"yeo-johnson"}),
#'   \code{lambda} and \code{scale} (the power's \eqn{\lambda}{lambda} and
#'   \eqn{s}{s}), and \code{gain}, the profile log likelihood gained over
#'   the identity; its attribute \code{cv} holds the cross-validated log
#'   losses without and with the transform (see Transformations).}
#'
#' \code{summary()} gives an object of class \code{summary.gau_fit} with the
#' posterior mean and central interval of each class mean
#' (\code{mu}, Student-t) and each standard deviation (\code{sigma}, from the
#' inverse-gamma), the prior, the class counts and the class
#' probabilities; its \code{print()} method shows them. For a decorrelated
#' fit these are of the rotated features' independent-feature posterior,
#' and \code{mu_inputs} gives the class means in the original units with
#' intervals from the fit's own normal-inverse-Wishart draws, the ones
#' \code{coef()} and \code{tidy()} read.
#'
#' @section The model:
#' Feature \eqn{j} of a case of class \eqn{c} is normal with mean
#' \eqn{\mu_{jc}}{mu[j, c]} and standard deviation \eqn{\sigma_j}{sigma[j]},
#' features independent given the class, one \eqn{\sigma_j}{sigma[j]} per
#' feature shared by all classes. The prior is, independently per feature,
#' \deqn{\sigma_j^2 \sim \mathrm{InvGamma}(a_0, b_0), \qquad
#'       \mu_{jc} \mid \sigma_j \sim N(m_0, \sigma_j^2 / k_0),}{
#'       sigma[j]^2 ~ inverse-gamma(a0, b0),
#'       mu[j, c] | sigma[j] ~ normal(m0, sigma[j]^2 / k0),}
#' and the class proportions are Dirichlet(\code{alpha}). With \eqn{n_c}
#' training cases in class \eqn{c} (\eqn{n} in all), class means
#' \eqn{\bar x_{jc}}{xbar[j, c]} and pooled within-class sum of squares
#' \eqn{W_j}{SSW[j]}, the posterior is of the same form with
#' \deqn{k_{jc} = k_0 + n_c, \quad
#'       m_{jc} = (k_0 m_0 + n_c \bar x_{jc}) / k_{jc}, \quad
#'       a_j = a_0 + n/2,}{
#'       k[j, c] = k0 + n_c,  m[j, c] = (k0 m0 + n_c xbar[j, c]) / k[j, c],
#'       a[j] = a0 + n / 2,}
#' (with missing values kept, \eqn{n_c}{n_c} and \eqn{n}{n} are those of
#' the cases that observe feature \eqn{j})
#' \deqn{b_j = b_0 + W_j / 2 + \sum_c k_0 n_c (\bar x_{jc} - m_0)^2 / (2 k_{jc}),}{
#'       b[j] = b0 + SSW[j] / 2 + sum_c k0 n_c (xbar[j, c] - m0)^2 / (2 k[j, c]),}
#' and class proportions Dirichlet(\code{alpha} + \eqn{n_c}). Each draw
#' takes \eqn{\sigma_j^2}{sigma[j]^2} from its inverse-gamma, then the means
#' given it, so the draws are exact (not a Markov chain) and reproducible
#' under \code{\link{set.seed}}. The stored class prior is the posterior
#' mean of the proportions, \eqn{(\alpha_c + n_c) / \sum (\alpha + n)},
#' which is the exact predictive probability of a new case's class.
#'
#' @section Default prior:
#' The defaults are weak and follow the units of the data: \code{m0} is
#' each feature's overall training mean, \code{k0 = 0.01} lets the prior
#' mean count as a hundredth of a case, \code{a0 = 0.01} and
#' \code{b0 = a0} times the overall variance of the feature put the prior
#' guess of \eqn{\sigma^2}{sigma^2} (\eqn{b_0 / a_0}{b0 / a0}, the
#' reciprocal of the prior mean precision) at the total variance with the
#' weight of 0.02 cases. Measuring a feature in other units rescales
#' \code{m0} and \code{b0} with it, so the class probabilities do not
#' change. On iris, with \code{decorrelate = FALSE}, the posterior mean of
#' each \eqn{\sigma_j^2}{sigma[j]^2}
#' is within 1\% of the pooled within-class variance. A large \code{k0}
#' ties every class mean to \code{m0}, and with well-separated classes the
#' distance between them then inflates \eqn{\sigma}{sigma}.
#'
#' @section Decorrelating:
#' The model takes the features as independent given the class. When they
#' are correlated (several measurements of size, say) it double-counts
#' their evidence and gives overconfident probabilities. With
#' \code{decorrelate = TRUE} each feature is divided by its pooled
#' within-class standard deviation and the result multiplied by the
#' symmetric inverse square root of the pooled within-class correlation
#' matrix, a fixed linear map that makes the training features uncorrelated
#' within the classes. The same model is fitted to the rotated features
#' \code{z1}, \code{z2}, \ldots, the map is kept in the fit, and
#' \code{predict()} applies it to \code{newdata}, given with the original
#' feature names. The map changes neither with the units nor with the
#' order of the features. The fit's \code{mu}, \code{sigma} and prior are
#' then those of the rotated features (and per-feature prior settings
#' apply to them). A missing value in \code{newdata} is left out exactly by the
#' exact predictive (see The exact predictive of a decorrelated fit) and
#' refused by the draws. Decorrelating
#' needs more training cases than classes and, without shrinkage, at
#' least as many as classes plus features, and features that are not
#' linearly dependent within the classes.
#'
#' The correlation matrix \eqn{R}{R} is shrunk towards the identity
#' before it is inverted, \eqn{R_\lambda = \lambda I + (1 - \lambda) R}{
#' R_lambda = lambda I + (1 - lambda) R}, a Bayesian form of the
#' regularisation of \code{klaR::rda}. With \code{shrink = NULL}
#' \eqn{\lambda}{lambda} is the one the data make most probable: under an
#' inverse-Wishart prior \eqn{\Sigma \sim IW(\nu, A I)}{Sigma ~ IW(nu, A I)}
#' for the within-class covariance of the standardised features, with
#' \eqn{m = n - C}{m = n - C} residual degrees of freedom and
#' \eqn{e_i}{e_i} the eigenvalues of \eqn{R}{R}, the evidence of the
#' within-class scatter \eqn{mR}{m R} is, up to a constant,
#' \deqn{\log\Gamma_P\Big(\frac{\nu + m}{2}\Big) - \log\Gamma_P\Big(\frac{\nu}{2}\Big)
#'       + \frac{\nu P}{2} \log A - \frac{\nu + m}{2} \sum_i \log(A + m e_i),}{
#'       lmgamma((nu + m) / 2) - lmgamma(nu / 2) + nu P / 2 log(A)
#'       - (nu + m) / 2 sum_i log(A + m e_i),}
#' maximised in closed form over \eqn{\nu > P - 1}{nu > P - 1} and
#' \eqn{A > 0}{A > 0} (a two-parameter search refined by Newton steps); the
#' posterior mean of \eqn{\Sigma}{Sigma} is then proportional to
#' \eqn{A I + mR}{A I + m R}, so \eqn{\lambda = A / (A + m)}{
#' lambda = A / (A + m)}. Small \eqn{A}{A} leaves \eqn{R}{R} as it is
#' (correlated features, many cases), large \eqn{A}{A} gives the model of
#' independent features (many features, few cases); shrinkage also lets
#' a fit decorrelate with fewer cases than features. The standardising
#' scales are the data's own, estimated from \eqn{m}{m} degrees of freedom,
#' so the prior is not let weigh more than the data: where the evidence's
#' \eqn{\nu}{nu} exceeds \eqn{P - 1 + m}{P - 1 + m} it is held there and
#' \eqn{A}{A} scaled with it (which keeps the prior's guess of
#' \eqn{\Sigma}{Sigma}); without this, a handful of cases whose
#' correlations look null would make \eqn{\Sigma}{Sigma} known exactly. A
#' given \code{shrink} fixes \eqn{A = \lambda m / (1 - \lambda)}{
#' A = lambda m / (1 - lambda)} and \eqn{\nu}{nu} is the evidence's choice
#' given it. The fit keeps \code{map$shrink} (\eqn{\lambda}{lambda}),
#' \code{map$nu}, \code{map$A} and \code{map$shrink_by}
#' (\code{"evidence"}, \code{"cv"} or \code{"given"}).
#'
#' A feature on a lattice of spacing \eqn{\delta}{delta} (0/1 features,
#' counts, values rounded to a digit; \eqn{\delta}{delta} is the least gap
#' between its distinct training values) has a within-class sum of squares
#' of 0 in a class whose \eqn{n_c}{n_c} cases share one value, yet the
#' class's next case may differ by \eqn{\delta}{delta}, by the rule of
#' succession with probability \eqn{1 / (n_c + 2)}{1 / (n_c + 2)}. So where
#' the feature varies in other classes, each class's sum of squares of it
#' is floored at \eqn{\delta^2 (n_c + 1) / (n_c + 2)}{
#' delta^2 (n_c + 1) / (n_c + 2)}, that variance times the class's
#' \eqn{n_c + 2}{n_c + 2} degrees of freedom, in its own covariance and in
#' the pooled one (which sums the classes'), before the map is made. On
#' continuous features the floor never binds; a feature constant within
#' every class keeps the floor of Degenerate data. On mlbench's
#' \code{Zoo} (15 logical features; 20 stratified splits,
#' \code{bench/README.md}) the held-out log loss falls from 0.292 to 0.143
#' (held out, slug, worm and scorpion had gone to insects at 12 to 19 nats
#' each); on twenty other data sets it moves by less than 0.004.
#'
#' The evidence weighs how well the prior explains the features, not the
#' classes: with many cases against the features it can still shrink a
#' correlation that the classes depend on (on palmerpenguins it shrinks
#' by 0.02, and the unshrunk map predicts held-out species better). So with \code{shrink = NULL}
#' and \code{spread = "auto"} or \code{"class"} the unshrunk map competes
#' with the evidence's: each stacks its own spreads on the same folds (see
#' Class-specific spreads), and the map whose stack has the better
#' cross-validated log score is the fit's (the evidence's on a tie, and
#' alone where a fold cannot be decorrelated unshrunk, fewer cases than
#' features). \code{spread$shrink_cv} keeps both maps' cross-validated
#' log losses (\code{NA} for one that could not be fitted), and
#' \code{print()} says which map was taken. The fit is then exactly the
#' one with \code{shrink} given as the winner's amount.
#'
#' @section The exact predictive of a decorrelated fit:
#' \code{predict()} with \code{method = "exact"} (its default) does not
#' plug the rotation in: it carries the uncertainty of the within-class
#' covariance. In the rotated units \eqn{z}{z}, a case of class \eqn{c}
#' is \eqn{N(\mu_c, \Sigma)}{N(mu_c, Sigma)}, one full covariance shared
#' by the classes, with the normal-inverse-Wishart prior
#' \deqn{\Sigma \sim IW(\nu, A I), \qquad
#'       \mu_c \mid \Sigma \sim N(m_0, \Sigma / k_0),}{
#'       Sigma ~ IW(nu, A I),   mu_c | Sigma ~ N(m0, Sigma / k0),}
#' \eqn{(\nu, A)}{(nu, A)} those chosen above, so that the prior's scale
#' matrix is the shrinkage target. A posteriori
#' \eqn{\Sigma \sim IW(\nu + n, \Psi)}{Sigma ~ IW(nu + n, Psi)} with
#' \eqn{\Psi = (A + m) I + \sum_c \frac{k_0 n_c}{k_c}
#' (\bar z_c - m_0)(\bar z_c - m_0)'}{
#' Psi = (A + m) I + sum_c k0 n_c / k_c (zbar_c - m0)(zbar_c - m0)'}
#' (the map makes the shrunk scatter \eqn{(A + m) I}{(A + m) I}),
#' \eqn{k_c = k_0 + n_c}{k_c = k0 + n_c}, and a new case of class \eqn{c}
#' is multivariate t with \eqn{\nu + n - P + 1}{nu + n - P + 1} degrees
#' of freedom, location \eqn{m_c}{m_c} (the posterior mean of the class
#' mean) and scale matrix
#' \eqn{\Psi (1 + 1/k_c) / (\nu + n - P + 1)}{
#' Psi (1 + 1 / k_c) / (nu + n - P + 1)}: the fully Bayesian form of
#' \code{MASS::lda}'s \code{method = "predictive"}, with the shrinkage of
#' \code{klaR::rda} chosen by the evidence. \code{k0} must then be one
#' number (\code{m0} may be one per rotated feature); \code{a0} and
#' \code{b0} act on the draws only. The fit keeps this posterior as
#' \code{niw} (\code{m}, \code{k}, \code{df}, \code{psi}).
#'
#' \code{method = "draws"} and the per-draw types of \code{predict()}
#' draw from this same posterior, so that they converge to
#' \code{"exact"}: per draw \eqn{s = 1, \dots, S}{s = 1, ..., S}
#' (\eqn{S}{S} = \code{draws})
#' \deqn{\Sigma_s \sim IW(\nu + n, \Psi), \qquad
#'       \mu_{cs} \mid \Sigma_s \sim N(m_c, \Sigma_s / k_c),}{
#'       Sigma_s ~ IW(nu + n, Psi),   mu_cs | Sigma_s ~ N(m_c, Sigma_s / k_c),}
#' and the class density of a case \eqn{z}{z} (rotated units) is
#' \eqn{\frac1S \sum_s N(z; \mu_{cs}, \Sigma_s)}{
#' mean_s N(z; mu_cs, Sigma_s)}, whose limit is the multivariate t above.
#' These draws do not share one rotation, so they are not kept as the
#' frame's \code{mu} and \code{sigma}: every verb makes the ones it needs
#' when it needs them (see Draws of a fit).
#'
#' The fit's stored \code{mu} and \code{sigma} are of the plug-in model
#' given the rotation (the rotated features independent given the class,
#' each with its own variance); no verb of a decorrelated fit uses them.
#' \code{logLik()} is the evidence of that plug-in model given the
#' rotation (see Evidence), not of the normal-inverse-Wishart model.
#'
#' This is \code{spread = "shared"}; the default \code{spread = "auto"}
#' stacks it with class-specific covariances (see Class-specific spreads).
#' The shared covariance is the right model because it is what the
#' held-out data favour over the plug-in rotation. Mean
#' log loss of 10 stratified 2/3 : 1/3 splits (\code{bench/fit_peers.R}),
#' the default against \code{decorrelate = FALSE}, \code{shrink = 0},
#' \code{MASS::lda} plug-in and predictive: iris 0.069, 0.130, 0.070,
#' 0.070, 0.069; MASS fgl (glass, classes of 9 to 76) 1.272, 1.390, 1.277,
#' 1.525, 1.267; MASS crabs (five strongly correlated size measurements)
#' 0.135, 1.905, 0.135, 0.135, 0.132; sonar (60 features, 139 training
#' cases) 0.613, 1.512, 0.881, 1.264, 1.157; ionosphere 0.400, 0.827,
#' 0.435, 0.509, 0.505. Where classes differ in their spread (iris, crabs)
#' \code{klaR::rda} and \code{MASS::qda} are still ahead; the model has one
#' covariance for all classes. With
#' \code{decorrelate = FALSE} the fit's \code{mu} and \code{sigma} are
#' those of the features as given, and missing values in \code{newdata}
#' are integrated out.
#'
#' @section Class-specific spreads:
#' Where the classes differ in their spread (the territory of
#' \code{MASS::qda} and \code{klaR::rda}), one covariance for all is
#' wrong. With a number \eqn{\lambda}{lambda} as \code{spread}, each class
#' has its own covariance in the rotated units, shrunk towards the shared
#' one by a hierarchical prior:
#' \deqn{\Sigma_c \sim IW(w_c + P + 1, w_c \bar\Sigma), \qquad
#'       \mu_c \mid \Sigma_c \sim N(m_0, \Sigma_c / k_0), \qquad
#'       w_c = \frac{\lambda}{1 - \lambda} n_c,}{
#'       Sigma_c ~ IW(w_c + P + 1, w_c Sbar),  mu_c | Sigma_c ~ N(m0, Sigma_c / k0),
#'       w_c = lambda / (1 - lambda) n_c,}
#' centred (its mean) on \eqn{\bar\Sigma = \Psi / (\nu + n - P - 1)}{
#' Sbar = Psi / (nu + n - P - 1)}, the shared model's posterior mean of
#' the covariance, with the weight of \eqn{w_c}{w_c} cases: the posterior
#' mean of \eqn{\Sigma_c}{Sigma_c} is about
#' \eqn{\lambda \bar\Sigma + (1 - \lambda) S_c / n_c}{
#' lambda Sbar + (1 - lambda) S_c / n_c}, as in \code{klaR::rda}'s
#' \eqn{\lambda}{lambda}. A posteriori
#' \eqn{\Sigma_c \sim IW(w_c + P + 1 + n_c, \Psi_c)}{
#' Sigma_c ~ IW(w_c + P + 1 + n_c, Psi_c)} with
#' \eqn{\Psi_c = w_c \bar\Sigma + S_c + \frac{k_0 n_c}{k_c}
#' (\bar z_c - m_0)(\bar z_c - m_0)'}{
#' Psi_c = w_c Sbar + S_c + k0 n_c / k_c (zbar_c - m0)(zbar_c - m0)'},
#' \eqn{S_c}{S_c} the class's own scatter, and a new case of class
#' \eqn{c}{c} is multivariate t with \eqn{w_c + n_c + 2}{w_c + n_c + 2}
#' degrees of freedom, location \eqn{m_c}{m_c} and scale matrix
#' \eqn{\Psi_c (1 + 1/k_c) / (w_c + n_c + 2)}{
#' Psi_c (1 + 1 / k_c) / (w_c + n_c + 2)}. \eqn{\lambda \to 1}{lambda -> 1}
#' gives the plug-in normal with \eqn{\bar\Sigma}{Sbar}, small
#' \eqn{\lambda}{lambda} a Bayesian \code{qda}.
#'
#' \code{spread = "auto"} does not pick one model: it stacks the
#' predictive class probabilities of the shared model and of the
#' class-specific ones with \eqn{\lambda}{lambda} = 0.1, 0.3, 0.5, 0.7,
#' 0.8, 0.9, 0.95, 0.98, 0.995,
#' \deqn{p(c \mid x) = \sum_k w_k \, p_k(c \mid x),}{
#'       p(c | x) = sum_k w_k p_k(c | x),}
#' the weights \eqn{w_k}{w_k} those that maximise the log score
#' \eqn{\sum_i \log \sum_k w_k p_k(y_i \mid x_i)}{
#' sum_i log sum_k w_k p_k(y_i | x_i)} of 5-fold cross-validation on the
#' training data (each fold's fit made as the whole fit is, its own map,
#' shrinkage and posteriors; folds by position within the class, so the
#' fit is the same on every call; in larger training sets each fold is
#' fitted on all its training cases and scores a stratified subset of its
#' held-out ones, at most 5000 in all; the maximum is found to rounding, by
#' quadratic steps on the simplex, and is often at a stack of one or two).
#' The three largest weights are kept (those below 1\% dropped), with the
#' weights of the best stack of those parts alone, and the shared model
#' then keeps at least 5\% of the weight (on top of the three; the others
#' scaled down in proportion), so that no class probability falls below
#' 0.05 times the shared model's. The folds cannot show a case that a
#' class's own covariance, fitted to its few cases, is far too tight for
#' when the training data hold none; on modeldata's oils (64 training
#' cases, 7 classes) the folds choose class-specific spreads alone, and a
#' held-out sunflower case off its class's own covariance, which lda gives
#' 0.99995, got 5e-9 on one split (20 splits: held-out log loss 0.219
#' without the floor, 0.158 with it; every other data set below the same
#' or better, within the splits' noise). \code{spread = "class"} has no
#' floor. The fit keeps the weights in
#' \code{spread} (\code{lambda}, \code{weight}, 1 standing for the shared
#' covariance; \code{cv} the candidates' cross-validated log losses,
#' \code{weights} all the stacking weights). Where the classes share their
#' spread the candidates predict alike and the stack is the shared model
#' to within its noise. A fold without a case of
#' some class is fitted with that class on its prior alone (the shared
#' posterior of a class with no case), and its held-out cases of that
#' class are left out of every score, since no fit of the fold could know
#' them; a fold that cannot be fitted at all leaves the shared
#' covariance. \code{spread = "class"} stacks the
#' class-specific candidates only.
#'
#' Why stacking and not a choice: on the data sets below, picking the one
#' candidate of the best cross-validated loss (or of the largest
#' evidence) loses to the shared model on MASS fgl (1.37 against 1.27),
#' while the stack gains on it; the classes' own covariances help some
#' pairs of classes and hurt others, and the mixture keeps both. Mean
#' held-out log loss of 100 stratified 2/3 : 1/3 splits
#' (\code{bench/fit_peers.R}; the fit before calibration,
#' \code{calibrate = FALSE}: see Calibration for the calibrated one),
#' the default against \code{spread = "shared"}
#' and the best of \code{MASS::lda} (plug-in and predictive), \code{qda},
#' \code{klaR::rda}, \code{nnet::multinom} and the naive Bayes packages:
#' iris 0.0557, 0.0580, 0.0583 (lda plug-in); fgl 1.01, 1.21, 1.20 (lda
#' predictive); crabs 0.111, 0.119, 0.117 (lda predictive); sonar 0.514,
#' 0.623, 0.973 (rda); ionosphere 0.186, 0.408, 0.528 (lda predictive);
#' pima 0.465, 0.465, 0.466 (multinom); penguins 0.0283, 0.0282, 0.0278
#' (lda plug-in, 1.6\% ahead: a few cases between Adelie and Chinstrap
#' carry the difference). In ten splits \code{klaR::rda} led on iris
#' (0.060), through its shrinkage of each class's covariance towards a
#' multiple of the identity in the data's units: with the features
#' standardised first it gets 0.068 on the same splits, with petal width
#' in millimetres 0.157; this fit gives the same probabilities in any
#' units. Calibrated as well: the slope b for which probabilities
#' proportional to \eqn{p^b}{p^b} score the held-out labels best (1 is
#' calibrated, below 1 too confident) is nearer 1 than lda plug-in's on
#' all seven (iris 0.955 against 0.868, penguins 1.005 against 0.976, fgl
#' 0.53 against 0.34).
#'
#' Costs. The fit runs the cross-validation (5 fits of the map and 10
#' candidates' predictives of at most 5000 held-out cases, twice with
#' \code{shrink = NULL}: once per map) and one more pass for
#' the classes' scatters; \code{predict()} evaluates each part, a
#' class-specific part costing about \eqn{C}{C} times the shared one (one
#' whitening per class). \code{method = "draws"} gives each part about
#' \eqn{S w_k}{S w_k} of the draws (largest remainders, in the order of
#' the parts), per draw of a class-specific part one
#' \eqn{\Sigma_{cs} \sim IW(w_c + P + 1 + n_c, \Psi_c)}{
#' Sigma_cs ~ IW(w_c + P + 1 + n_c, Psi_c)} per class and
#' \eqn{\mu_{cs} \mid \Sigma_{cs} \sim N(m_c, \Sigma_{cs} / k_c)}{
#' mu_cs | Sigma_cs ~ N(m_c, Sigma_cs / k_c)}; each part's class densities
#' are averaged over its draws and its class probabilities mixed by the
#' weights, so that \code{"draws"} converges to \code{"exact"} (a part
#' left without a draw, at small \code{draws}, is left out and the
#' weights rescaled). The per-draw types give each draw's probabilities
#' under its own part. \code{type = "density"} gives the mixture
#' \eqn{\sum_k w_k f_k(x)}{sum_k w_k f_k(x)} of the parts' predictive
#' densities and \code{p_far} the same mixture of their tail
#' probabilities (then calibrated as every fit's is); a missing value in
#' \code{newdata} is integrated out in
#' each part. Every verb of the fit uses these same draws (see Draws of a
#' fit).
#'
#' @section Draws of a fit:
#' A fit has one posterior, and every verb that needs its draws uses the
#' same ones: \code{predict(method = "draws")}, \code{type = "draws"} and
#' \code{"interval"}, \code{rstantools::log_lik()} and so \code{loo()},
#' \code{posterior_epred()}, \code{posterior_predict()},
#' \code{predictive_interval()}, \code{coef()}'s and \code{tidy()}'s
#' standard deviations and intervals, and \code{posterior::as_draws_df()}
#' and the other formats. Without the decorrelating map they are the
#' normal-gamma draws \code{mu} and \code{sigma}, through the route a
#' sampler's draws take. With it they are the draws of the
#' normal-inverse-Wishart posterior above (per part of a stacked spread),
#' in the rotated units of the map: per draw \eqn{s}{s} the class means
#' \eqn{\mu_{cs}}{mu_cs} and a covariance, shared by the classes or one
#' per class.
#'
#' They are made by the verb, a stream of 16 draws at a time: stream
#' \eqn{b}{b} is drawn from a seed derived from the one the fit drew when
#' it was made and from \eqn{b}{b}, under R's default generators
#' (Mersenne-Twister, Inversion, Rejection) set for the time, and the
#' caller's \code{RNGkind()} and \code{.Random.seed} are put back after.
#' So draw \eqn{s}{s} is the same draw on every call, whatever
#' \code{RNGkind()} the caller has set, with and without \code{cl}, and
#' whichever draws \code{ndraws} keeps (which costs what it keeps). Each
#' draw's precision is drawn by its Bartlett factor,
#' \eqn{\Lambda_s = L A_s A_s' L'}{Lambda_s = L A_s A_s' L'} with
#' \eqn{L L' = \Psi^{-1}}{L L' = Psi^-1}, and a block of draws is
#' evaluated for all complete cases at once as one matrix product of the
#' cases' quadratic features (or, for many features and a shared
#' covariance, two products of the whitened cases with the stacked
#' factors); the memory a task holds is that of its block, not
#' \eqn{S C P^2}{S C P^2}. A job whose result alone would hold more than
#' \code{getOption("tarvik.max_memory", 4e9)} bytes (the per-draw
#' probabilities of \code{type = "draws"}, the pointwise log-likelihood,
#' the exported covariances) stops before it starts with an error of class
#' \code{tarvik_error_memory} naming the size.
#'
#' \code{method = "draws"} averages the class densities over the draws
#' and converges to \code{"exact"}. The per-draw probabilities
#' (\code{type = "draws"}) are each draw's \eqn{p(c \mid x, \theta_s)}{
#' p(c | x, theta_s)}: their plain mean is the posterior mean of that
#' probability, which is not the predictive \eqn{p(c \mid x, D)}{
#' p(c | x, D)} (that weights each draw by its density of \eqn{x}{x}).
#' \code{exp(log_lik(fit))} is the true class's column of
#' \code{predict(fit, type = "draws")}.
#'
#' \code{posterior::as_draws_df(fit)} and the other formats give a
#' decorrelated fit's draws in the original units of its features, where
#' they need no map: \code{mu[j,c]}, \code{Sigma[j,k]} (shared) or
#' \code{Sigma[j,k,c]} (one per class), the class prior \code{pi[c]}, and
#' for a stacked spread \code{part} and \code{part_weight} (the part of
#' each draw and its weight), named by feature and class.
#' \code{\link{as_gau_draws}()} reads them back into a
#' \code{gau_cov_draws} object that predicts what the fit's draws predict
#' (see \code{\link{as_gau_draws}}). \code{as_gau_draws(fit)} is the fit
#' itself. \code{notes/draws.md} in the sources gives the design.
#'
#' @section Calibration:
#' A Gaussian model of data whose tails, skew or discreteness it does not
#' have gives class probabilities that are too confident (or too timid):
#' on mlbench's BreastCancer, modeldata's oils and ad_data the held-out
#' calibration slope of the uncalibrated fit is 0.39, 0.36 and 0.44 (the
#' \eqn{b}{b} for which probabilities proportional to \eqn{p^b}{p^b}
#' score the held-out labels best; 1 is calibrated). With
#' \code{calibrate = TRUE} the fit multiplies the within-class
#' covariance's posterior scale by a factor \eqn{t}{t}: \eqn{\Psi}{Psi}
#' and every class-specific \eqn{\Psi_c}{Psi_c} of the stack become
#' \eqn{t \Psi}{t Psi} and \eqn{t \Psi_c}{t Psi_c}, and the posterior
#' scale \code{b} of the stored draws' \eqn{\sigma^2}{sigma^2} becomes
#' \eqn{t b}{t b}, so that the exact predictive, \code{method = "draws"},
#' \code{coef()}, \code{summary()} and the draw-by-draw verbs all use the
#' scaled model (\code{logLik()} stays the evidence of the conjugate
#' model). Under it a held-out case's class-\eqn{c}{c} log density is
#' \eqn{const_c - e_c \log(1 + q_c / t)}{const_c - e_c log(1 + q_c / t)}
#' plus a term the same for every class, so the folds of the spread's
#' cross-validation give the held-out log score of every \eqn{t}{t} at
#' once: \eqn{t}{t} maximises the stack's cross-validated log score given
#' the stacking weights, found on \eqn{\log t}{log t} in
#' \eqn{[0, \log 20]}{[0, log 20]} by Newton steps with the score's
#' analytic derivatives (so that data in other units get the same factor
#' to rounding),
#' and the weights are then chosen again given \eqn{t}{t} where that
#' scores better (with \code{shrink = NULL} for the map that won, the two
#' maps competing uncalibrated; \code{spread$cv} holds the candidates'
#' losses at the chosen factor). A fit given \code{calibrate = t} chooses its weights the
#' same way, so it is the fit that chose \eqn{t}{t}. The factor and how it
#' came are in \code{calibration} (\code{factor}; \code{by}: \code{"cv"},
#' \code{"given"}, \code{"off"}, or \code{"none"} where no
#' cross-validation ran), and \code{print()} shows it. The factor is
#' above 1 where the model's probabilities were too confident, as on
#' those three sets. It is not let go below 1: the held-out log score is
#' unbounded below, and folds that happen to hold no badly predicted case
#' (often, with few cases) would sharpen probabilities that a new such
#' case makes costly (iris, 100 training cases: with factors down to 0.5
#' the bound was reached on 3 of 20 splits and the held-out log loss rose
#' from 0.057 to 0.073). So a fit too timid (multivariate-t classes whose
#' outliers inflate the covariance) stays so unless given a factor below
#' 1. Scaling
#' the covariance tempers the log odds of cases near the classes; those
#' of a case far from all of them grow with the log of its squared
#' distances whatever the factor, so where such cases are misclassified
#' (BreastCancer) the slope stays below 1. With \code{spread = "shared"},
#' a number, or \code{decorrelate = FALSE}, no cross-validation runs and
#' the factor is 1 unless given.
#'
#' Label noise. A class with a tight covariance gives a case near its
#' centre a probability near 1 however many such cases of other classes
#' the data hold (on mlbench's Ionosphere, "bad" returns among the
#' "good" ones cost 5 to 6.5 nats each), and no covariance factor reaches
#' that: the classes' log-determinants keep their weight. So where the
#' spread's cross-validation runs, the fit also takes (unless
#' \code{noise = FALSE}, or \code{calibrate = FALSE} with \code{noise}
#' not given; see \code{\link{gau_spread}}) the model in
#' which the class of a case is, with probability \eqn{\epsilon}{eps}, drawn from the class
#' prior \eqn{\pi}{pi} whatever its features,
#' \deqn{p(c \mid x) = (1 - \epsilon)\, p_0(c \mid x) + \epsilon \pi_c,}{
#'       p(c | x) = (1 - eps) p0(c | x) + eps pi[c],}
#' \eqn{p_0}{p0} the classifier's probabilities: each class density is
#' \eqn{(1 - \epsilon) f_c + \epsilon f}{(1 - eps) f_c + eps f}, \eqn{f}{f}
#' the density of the features over all classes, which is so unchanged.
#' \eqn{\epsilon}{eps} in \eqn{[0, 0.5]}{[0, 0.5]} maximises the folds'
#' held-out log score of the stack mixed so with each fold's class prior
#' (a concave function of \eqn{\epsilon}{eps}, 0 unless its slope at 0 is
#' positive), given the factor \eqn{t}{t} and the stacking weights as
#' chosen above (with \code{calibrate = FALSE, noise = TRUE}, at
#' \eqn{t = 1}{t = 1}), so
#' that a fit given the factor it chose is the same fit; a given
#' \code{noise} is used as it is. It is kept in \code{spread$noise} (the
#' folds' choice) and \code{niw$noise} (the share the fit uses), and
#' \code{print()} shows it where it is above 0. Every class probability of the fit follows it:
#' \code{predict()} with either method and a given \code{prior} (mixed
#' with that prior), the per-draw probabilities of \code{type = "draws"}
#' and \code{"interval"}, where each draw's \eqn{p(c \mid x, \theta_s)}{
#' p(c | x, theta_s)} is mixed the same way, and \code{log_lik()}; the
#' densities of \code{type = "density"}, \code{logLik()} and the far flag,
#' of the features alone, do not change. Measured on 20 splits (see
#' \code{bench/README.md}), it takes the held-out calibration slope of
#' mlbench's Shuttle (subsampled) from 0.68 to 1.00 and its log loss from
#' 0.62 to 0.36, and Ionosphere's slope from 0.72 to 0.83; elsewhere
#' \eqn{\epsilon}{eps} is 0 or small and the log loss within noise of the
#' fit without it or lower.
#'
#' @section Transformations:
#' With \code{transform = "auto"} each column of the features (of the
#' model matrix, for the formula interface) with at least three distinct
#' values is offered the identity, \code{log1p(x)} where its training
#' values are whole numbers from 0 up, and the Yeo-Johnson power of
#' \eqn{z = x / s}{z = x / s}, \eqn{s}{s} its training sd,
#' \deqn{\psi_\lambda(z) = ((1 + z)^\lambda - 1) / \lambda \ (z \ge 0), \qquad
#'       -((1 - z)^{2 - \lambda} - 1) / (2 - \lambda) \ (z < 0)}{
#'       psi(z) = ((1 + z)^lambda - 1) / lambda (z >= 0),
#'       -((1 - z)^(2 - lambda) - 1) / (2 - lambda) (z < 0)}
#' (the logs at \eqn{\lambda = 0}{lambda = 0} and 2), defined for every real
#' value, with \eqn{\lambda}{lambda} in [-2, 3]. The choice is by the
#' profile log likelihood of the feature under the within-class normal
#' model (class means of their own, one variance), in the units of
#' \eqn{x}{x} (the log Jacobian of the transform included):
#' \code{log1p} must gain more than \eqn{\frac12 \log n}{log(n) / 2} over
#' the identity, and the power as much again over the better of the two.
#' Dummy columns (two values) and constant columns are left alone. The
#' per-feature choice judges each feature alone, so for a decorrelated fit
#' the transformed features are then kept only where they score better in
#' the cross-validation that chooses the spread (the same folds and stack,
#' or the shared covariance alone for \code{spread = "shared"}), by more
#' than twice the standard error of the per-case differences of the
#' cross-validated log loss; otherwise every feature is kept as it is
#' (\code{print()} shows both losses). With \code{decorrelate = FALSE}
#' the likelihood alone decides. The choice costs two more
#' cross-validations, about twice the time of the fit without it.
#'
#' The fit keeps the choice in \code{transform}, and \code{predict()},
#' \code{fitted()}, \code{log_lik()} and every verb that takes
#' \code{newdata} transform the cases first; the training cases are kept as
#' given. The classifier, its prior (\code{m0}, \code{b0} when given) and
#' its draws are of the transformed features. Class probabilities are
#' those of the transformed cases (a change of variables multiplies every
#' class density by the same Jacobian), and stay exact; \code{type =
#' "density"} and \code{logLik()} add the log Jacobian, so that they are
#' densities of the features as given. \code{coef()} gives the class means
#' mapped back to the original units (the inverse transform of the class
#' mean on the transformed scale: the class median of the fitted model, not
#' its mean) and the standard deviations on the transformed scale;
#' \code{summary()} maps the decorrelated fit's class means in original
#' units, and their intervals' ends, back in the same way. A
#' \code{newdata} value below 0 for a \code{log1p} feature (which the
#' training values never have) takes the reflection
#' \eqn{-\log(1 + |x|)}{-log(1 + |x|)}, so that the transform is a smooth
#' increasing map of every real value; missing values stay missing.
#'
#' @section Missing values:
#' With \code{na.action = na.pass} and \code{decorrelate = FALSE} a missing
#' value is left out: the features are independent given the class, so the
#' likelihood of a case's observed values is the product over those
#' features, and each feature's posterior is the one fitted to the cases
#' that observe it. This is exact when values are missing at random. A
#' class with no observed value of some feature is an error. With
#' \code{decorrelate = TRUE} missing training values are refused: the
#' within-class covariance needs every feature of a case. \code{print()}
#' says how many cases were dropped and how many values were used.
#'
#' @section Units:
#' The fit runs on each feature divided by a power of two near its largest
#' magnitude and maps the results back; dividing by a power of two is
#' exact, so data of ordinary size get the arithmetic of their own units,
#' and data measured in units from 1e-300 to 1e300 get the same class
#' probabilities (to about 1e-12). The fit's \code{posterior} and
#' \code{prior} are reported in the features' units; for data near the
#' edge of double range \eqn{b}{b} may then overflow to \code{Inf} there
#' while the fit itself (and \code{summary()}) stays finite. A prior
#' setting that leaves no finite posterior in these units (\code{m0} of
#' 1e308, say) is an error naming it; the draws are always finite and
#' positive, as \code{\link{gau_draws}} requires.
#'
#' @section Evidence:
#' \code{logLik()} gives the log marginal likelihood of the training data,
#' labels and features, under the conjugate model, in closed form:
#' \deqn{\log p(y) + \sum_j \Big[ -\frac{n_j}{2} \log 2\pi +
#'       \sum_c \frac12 \log\frac{k_0}{k_{jc}} + a_0 \log b_0 - a_j \log b_j
#'       + \log\Gamma(a_j) - \log\Gamma(a_0) \Big],}{
#'       log p(y) + sum_j [ -n_j / 2 log(2 pi) + sum_c log(k0 / k[j, c]) / 2
#'       + a0 log(b0) - a[j] log(b[j]) + lgamma(a[j]) - lgamma(a0) ],}
#' \eqn{p(y)}{p(y)} the Dirichlet-multinomial probability of the labels,
#' in the features' units (with the decorrelating map, its Jacobian
#' \code{n * map$log_det} added, the map taken as fixed: for a
#' decorrelated fit it is the evidence of the model of the rotated
#' features given the rotation, not of the normal-inverse-Wishart model
#' that \code{predict()} uses; with \code{transform = "auto"} the
#' transform's log Jacobian over the training values added, the transform
#' taken as fixed). It is the
#' evidence for comparing priors and feature sets on the same data (a
#' larger value, by Bayes factor \code{exp} of the difference), not a
#' maximised likelihood; its \code{df} attribute counts the model's
#' parameters (\eqn{PC + P + C - 1}{P C + P + C - 1}) for information
#' criteria, and its \code{nobs} the training cases used.
#'
#' @section Training cases:
#' A fit keeps the matrix of its training features (the model matrix, for
#' the formula interface) and their classes: 8 bytes per training value,
#' as much memory as the data. \code{predict(fit)} without \code{newdata}
#' predicts them, \code{fitted()} gives their class probabilities
#' (\code{predict(fit, type = "prob")}) and \code{nobs()} their number.
#'
#' @section Degenerate data:
#' \itemize{
#'   \item A level of the response without training cases is left out
#'     with a warning, as \code{MASS::lda} and \code{nnet::multinom} leave
#'     it: the fit predicts the classes it has seen. Fewer than two classes
#'     with training cases is an error.
#'   \item A column with the same value in every training case (a constant
#'     feature, or the dummy column of a factor level that no training case
#'     has) carries no information about the class: it is left out of the
#'     model with a message (class \code{tarvik_message_dropped}), as
#'     \code{lm()} leaves an aliased column without a coefficient. A
#'     factor, character or logical feature with one value drops its terms.
#'     \code{predict()} ignores such columns in \code{newdata}; a case with
#'     a level the training cases lacked has that factor integrated away
#'     (its other columns treated as missing), not read as the reference
#'     level. Every feature constant is an error.
#'   \item A feature constant within every class (but not across them)
#'     separates the classes perfectly: \code{gau_fit()} warns. With
#'     \code{decorrelate = FALSE} its \eqn{\sigma}{sigma} rests on the prior
#'     and the \code{k0} term alone; decorrelated, each feature's pooled
#'     within-class sum of squares is floored at that of 0.02 cases at its
#'     total variance (a floor that binds only for such features; not the
#'     resolution floor of Decorrelating, as no class shows it varying), so
#'     the map exists. Its probabilities are near 0 or 1.
#'   \item A class with a single training case is fitted as any other: its
#'     means rest on that case, \eqn{\sigma}{sigma} on all cases.
#'   \item Infinite values are errors naming the column; so are, in the
#'     x/y interface, non-numeric features (the formula interface
#'     dummy-codes them). Missing values are handled by \code{na.action}.
#' }
#'
#' @seealso
#' \code{\link{predict.gau_fit}} for class probabilities, labels and log
#' predictive densities; \code{\link{pred_gau}} for the low-level routine.
#'
#' @keywords classif models
#'
#' @examples
#' set.seed(1)
#' fit <- gau_fit(Species ~ ., data = iris)
#' fit
#' summary(fit)
#' predict(fit, iris[c(1, 51, 101), ])
#' logLik(fit)
#' head(fitted(fit), 3)
#'
#' # Factors are dummy-coded, as lm() and lda() do.
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fitc <- gau_fit(sp ~ sex + FL + RW + CL + CW + BD, MASS::crabs)
#'   fitc$inputs
#' }
#'
#' # The x / y interface, with a subset and a stronger prior on the means.
#' two <- droplevels(iris[iris$Species != "setosa", ])
#' fit2 <- gau_fit(two[c("Petal.Length", "Petal.Width")], two$Species,
#'                 subset = seq(1, 100, by = 2), k0 = 1)
#' predict(fit2, two[seq(2, 100, by = 25), ], type = "class")
#'
#' # Correlated features: decorrelate them first.
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   crabs <- MASS::crabs
#'   crabs$group <- interaction(crabs$sp, crabs$sex)
#'   fit3 <- gau_fit(group ~ FL + RW + CL + CW + BD, crabs, decorrelate = TRUE)
#'   round(predict(fit3, crabs[c(1, 51, 101, 151), ]), 3)
#' }
#' @name gau_fit
NULL
