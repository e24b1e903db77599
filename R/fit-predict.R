# predict() of a fit and R's model verbs for it.

# A fit knows its posterior in closed form.  Without decorrelation mu[j, c]
# has posterior mean m[j, c] and sigma[j] has E[sigma] = sqrt(b) Gamma(a -
# 1/2) / Gamma(a).  With it, a case is x = z R^-1 + center for the rotated
# features z, so the class means in original units are the same linear map
# of the rotated ones (exact), while the within-class sd of feature j,
# sqrt(sum_k (R^-1)[k, j]^2 sigma[k]^2), is not linear in the draws: its
# posterior mean is the mean over the fit's draws.
#' @rdname methods.gau_draws
#' @method coef gau_fit
#' @export
coef.gau_fit <- function(object, ...) {
  post <- object$posterior
  if (is.null(object$map)) {
    mu <- post$m
    sigma <- sqrt(post$b) * exp(lgamma(post$a - 0.5) - lgamma(post$a))
  } else {
    back <- solve(object$map$rotation)
    mu <- crossprod(back, post$m) + object$map$center
    sigma <- rowMeans(original_draws(object)$sigma)
  }
  # Class means of transformed features mapped back (R/fit-transform.R).
  mu <- untransform_rows(object$transform, mu, object$inputs)
  param_vector(mu, sigma, object$inputs, object$classes)
}

# predict() for a fit.  The cases are taken by the original feature names
# (for a formula fit, the formula's model matrix is built on them) and
# mapped through the decorrelating map if the fit has one; "exact"
# evaluates the Student-t predictive on the log scale in chunks, "draws"
# averages over the fit's draws with pred_gau() (the predict method of the
# classifier object), the route a sampler's draws take.  The arguments
# are checked here, and each type made by its own function.
#' Class probabilities, labels and predictive densities from a fit
#'
#' @description
#' Predicts the classes of new cases from a fit of \code{\link{gau_fit}},
#' from the exact posterior predictive (the default; Student-t, or
#' multivariate t for a decorrelated fit) or by
#' averaging over the fit's posterior draws, and gives each case's log predictive
#' density with a flag for cases far outside the training data.
#'
#' @details
#' Under the fit's posterior, feature \eqn{j} of a new case of class
#' \eqn{c} has a Student-t predictive with \eqn{2 a_j}{2 a[j]} degrees of
#' freedom, location \eqn{m_{jc}}{m[j, c]} and squared scale
#' \eqn{b_j / a_j (1 + 1 / k_{jc})}{b[j] / a[j] (1 + 1 / k[j, c])} (see
#' \code{\link{gau_fit}}), features independent, so
#' \code{method = "exact"} is the posterior predictive probability itself,
#' computed on the log scale: a case far from every class still gets proper
#' probabilities. It runs in chunks of cases, as \code{\link{pred_gau}}
#' does: an interrupt is answered between two chunks (each about a tenth
#' of a second), long calls show a progress bar, and \code{cl} shares the
#' chunks out. \code{method = "draws"} estimates the same probabilities
#' from the draws, with a Monte Carlo error that shrinks as one over the
#' square root of the number of draws (the iris demo shows a table).
#'
#' For a fit with \code{decorrelate = TRUE}, \code{method = "exact"} is the
#' multivariate t predictive of the normal-inverse-Wishart posterior of a
#' shared full covariance (see \code{\link{gau_fit}}, The exact predictive
#' of a decorrelated fit): a new case of class \eqn{c}, rotated to
#' \eqn{z}{z}, has log density
#' \deqn{\log\Gamma\Big(\frac{d + P}{2}\Big) - \log\Gamma\Big(\frac{d}{2}\Big)
#'       - \frac{P}{2}\log(d\pi) - \frac{1}{2}\log|V_c|
#'       - \frac{d + P}{2}\log\Big(1 + \frac{Q_c}{d}\Big),}{
#'       lgamma((d + P) / 2) - lgamma(d / 2) - P / 2 log(d pi)
#'       - log|V_c| / 2 - (d + P) / 2 log(1 + Q_c / d),}
#' \eqn{d = \nu + n - P + 1}{d = nu + n - P + 1},
#' \eqn{V_c = \Psi (1 + 1/k_c) / d}{V_c = Psi (1 + 1 / k_c) / d} and
#' \eqn{Q_c = (z - m_c)' V_c^{-1} (z - m_c)}{Q_c = (z - m_c)' V_c^-1 (z - m_c)},
#' the Jacobian of the map added for the original units. Where the
#' classes have their own spread (\code{spread} of \code{\link{gau_fit}},
#' Class-specific spreads) each class has its own \eqn{d_c}{d_c} and
#' \eqn{\Psi_c}{Psi_c}, and the default \code{spread = "auto"} mixes the
#' class probabilities of up to three such models (the shared one among
#' them) by the fit's weights, \code{type = "density"} their densities. With
#' \code{method = "draws"} the same model is averaged over \eqn{S}{S}
#' (the fit's \code{draws}) draws of its posterior,
#' \eqn{\Sigma_s \sim IW(\nu + n, \Psi)}{Sigma_s ~ IW(nu + n, Psi)} and
#' \eqn{\mu_{cs} \mid \Sigma_s \sim N(m_c, \Sigma_s / k_c)}{
#' mu_cs | Sigma_s ~ N(m_c, Sigma_s / k_c)}:
#' \deqn{p(c \mid z) \propto \pi_c \frac1S \sum_s N(z; \mu_{cs}, \Sigma_s),}{
#'       p(c | z) propto pi_c mean_s N(z; mu_cs, Sigma_s),}
#' on the log scale (log-sum-exp over the draws), which converges to the
#' exact probabilities with a Monte Carlo error of order
#' \eqn{S^{-1/2}}{1 / sqrt(S)} (larger for a case far from every class,
#' whose density comes from a few draws of a wide \eqn{\Sigma_s}{Sigma_s});
#' \code{type = "draws"} gives draw \eqn{s}{s}'s own
#' \eqn{\pi_c N(z; \mu_{cs}, \Sigma_s)}{pi_c N(z; mu_cs, Sigma_s)},
#' normalised over the classes, and \code{"interval"} their central
#' intervals. The draws are made at predict time, a stream of 16 at a
#' time, each stream from a seed derived from the fit's under R's default
#' generators (the same draws on every call, whatever \code{RNGkind()};
#' the caller's generator kind and state are put back), and evaluated a
#' block of draws at a time as matrix products, with Ctrl-C answered and
#' the progress bar moving between blocks; \code{ndraws} makes only the
#' draws it keeps, which are those of the full set. With \code{cl} the
#' workers take groups of draws (for \code{"interval"} chunks of cases,
#' each with every draw) in one pool for the call, each making its own
#' draws; the draws, the groups and the order in which their sums are
#' added are the same as without \code{cl}, so the results are
#' identical. These are the draws every verb of the fit uses (see
#' \code{\link{gau_fit}}, Draws of a fit); the per-draw probabilities
#' stop with a \code{tarvik_error_memory} before they start when they
#' would take more than \code{getOption("tarvik.max_memory", 4e9)}
#' bytes.
#'
#' A missing feature value is left out of the exact predictive, which
#' integrates it away since the features are independent given the class; a
#' case with every feature missing gets the class prior. With
#' \code{method = "draws"} missing values are handled as the classifier
#' object's \code{predict()} handles them. A fit with
#' \code{decorrelate = TRUE} leaves a missing value out of its exact
#' predictive too: in the original features each class's predictive is
#' multivariate t, and so is its marginal over the observed features (the
#' same degrees of freedom, the observed rows and columns of the scale
#' matrix), computed once per pattern of missing values. Its
#' \code{method = "draws"} (and the per-draw types) leaves them out the same
#' way, exactly: the rotation is linear, so draw \eqn{s}{s}'s class
#' \eqn{c} is normal in the original features too,
#' \eqn{N(B'\mu_{cs}, B'\Sigma_s B)}{N(B' mu_cs, B' Sigma_s B)} with
#' \eqn{B}{B} the inverse of the rotation, and a case's density is that
#' normal's marginal over the features it observes (one Cholesky factor per
#' pattern of missing values and draw). A case with every feature missing
#' gets the class prior, per draw and in the exact predictive.
#'
#' @param object a fit from \code{\link{gau_fit}}.
#'
#' @param newdata the new cases: a data frame or a numeric matrix with the
#'       features of the fit as columns, by name (order free, extra columns
#'       ignored); for a formula fit the variables the formula uses, from which
#'       its model matrix is built again as for the training data (the same
#'       contrasts and factor levels; a level the training data did not have is
#'       an error naming the column and the level), or a numeric matrix with
#'       the model matrix's columns (as \code{training_cases()} keeps them).
#'       Missing: the training cases.
#'
#' @param type \code{"prob"} for the N x C matrix of class probabilities,
#'       \code{"class"} for a factor of the most probable classes,
#'       \code{"density"} for the log predictive densities and the far flags;
#'       \code{"draws"} and \code{"interval"} for the per-draw probabilities
#'       and their central intervals, as in \code{\link{predict.gau_draws}}
#'       (these take \code{method = "draws"} unless \code{method} is given).
#'
#' @param method \code{"exact"} (the default) uses the closed-form
#'       posterior predictive: no Monte Carlo error, and faster;
#'       \code{"draws"} averages the class densities over posterior draws and
#'       converges to \code{"exact"} as the number of draws grows: without the
#'       decorrelating map over the fit's draws with \code{\link{pred_gau}}
#'       (the predict method of the classifier object), the route a sampler's
#'       draws take; with it over draws of the normal-inverse-Wishart
#'       posterior (see Details).
#'
#' @param prior \code{NULL}, or class probabilities for this call in place
#'       of the fit's: one per class (by name when named), summing to 1.
#'
#' @param cl where to compute, as in \code{\link{pred_gau}} (see Big jobs
#'       there): the exact predictive's chunks of cases go to the workers too,
#'       and so do a decorrelated fit's draws (groups of draws, or for
#'       \code{"interval"} chunks of cases), with the same results as without
#'       \code{cl}.
#'
#' @param far the level below which a case's \code{p_far} counts it as far
#'       outside the training data (see Far cases); 0 never warns.
#'
#' @param ... \code{progress} (as in \code{\link{pred_gau}}) with either
#'       method; for \code{method = "draws"} also the further arguments of
#'       \code{\link{predict.gau_draws}} (\code{ndraws}, \code{level}).
#'
#' @return
#' For \code{type = "prob"} an N x C matrix of probabilities (class-named
#' columns, the case row names); for \code{"class"} a factor with the
#' classes as levels; for \code{"density"} a data frame with columns
#' \code{log_density}, \code{p_far} and \code{far}; for \code{"draws"}
#' and \code{"interval"} the arrays of \code{\link{predict.gau_draws}}.
#'
#' @section Far cases:
#' \code{type = "density"} gives, per case, \code{log_density}, the log of
#' the exact posterior predictive density of its features (averaged over
#' the classes with the class prior, in the units of the features as
#' given: for a fit with \code{transform = "auto"} the transform's log
#' Jacobian is added), and \code{p_far}, the chance that a case of the
#' training distribution lies at least this far from every class.
#'
#' It starts from the model's tail: under the predictive of class \eqn{c}
#' each standardised residual is Student-t, its normal score is standard
#' normal, and the sum of their squares is chi-square with as many degrees
#' of freedom as observed features; the model's tail is the largest over
#' the classes of the upper tail probability of that sum. For a formula
#' fit with factor variables the sum runs over the model matrix's columns
#' that come from numeric variables only: a dummy column's 0 or 1 is no
#' measurement, and a level rare in a class would otherwise read as far.
#' For a decorrelated fit's exact predictive \eqn{Q_c / P}{Q_c / P} is
#' \eqn{F(P, d)}{F(P, d)} under class \eqn{c}, and the model's tail is the
#' largest over the classes of its upper tail (over the numeric columns'
#' marginal, itself multivariate t, when there are dummy columns; class by
#' class with its own \eqn{d_c}{d_c} where classes have their own spread,
#' and for a stack the weighted mixture of its parts' tails).
#'
#' That tail is a p-value only where the classes are Gaussian; with skewed
#' or heavy-tailed features (cell images, say) far more ordinary cases lie
#' beyond its small quantiles than it says (a few in a hundred below
#' \eqn{10^{-6}}{1e-6}). So \code{p_far} is the model's tail calibrated
#' against the fit's training cases: each training case's model tail is
#' taken as a new case's would be (under the posterior without it, in
#' closed form), and a case's \code{p_far} is
#' the fraction of training cases (of at most 2000, evenly spaced; one
#' added to both counts) whose tail is
#' at most its own, down to the sixth smallest; beyond that, a generalised
#' Pareto tail fitted to the smallest tenth of the training cases' log
#' tails (an exponential one, the model's own, unless those show a heavier
#' tail), never falling faster than the model's own. On a case drawn like
#' the training cases \code{p_far} is then below \code{far} with
#' probability about \code{far} whatever the features' shape; where the
#' classes are Gaussian it is close to the model's tail. A fit with fewer
#' than 50 training cases (or one made before this calibration) gives the
#' model's tail itself. \code{far} is \code{p_far < far}.
#'
#' With \code{type = "prob"} or
#' \code{"class"} a warning of class \code{tarvik_warning_far} names the far
#' cases: their probabilities say which class is least unlikely, not that
#' the case belongs to any, and between classes that share the huge part
#' of their scores the ratios are accurate only to about
#' |score| x 2^-52 (the scores' own rounding).
#'
#' @seealso
#' \code{\link{gau_fit}}, \code{\link{pred_gau}}.
#'
#' @keywords classif
#'
#' @examples
#' set.seed(1)
#' fit <- gau_fit(Species ~ ., data = iris[c(TRUE, FALSE), ])
#' test <- iris[c(FALSE, TRUE), ]
#'
#' exact <- predict(fit, test)
#' drawn <- predict(fit, test, method = "draws")
#' max(abs(exact - drawn))   # Monte Carlo error of 4000 draws
#' head(predict(fit))        # the training cases
#'
#' table(predict(fit, test, type = "class"), test$Species)
#'
#' # A flower measured in millimetres: proper probabilities, flagged as far.
#' mm <- test[1, ]
#' mm[1:4] <- mm[1:4] * 10
#' predict(fit, mm, type = "density")
#' suppressWarnings(predict(fit, mm))
#'
#' # A missing measurement is integrated out, by a fit that keeps the
#' # features as given and by a decorrelated one (exactly, and by its draws).
#' plain <- gau_fit(Species ~ ., data = iris[c(TRUE, FALSE), ],
#'                  decorrelate = FALSE)
#' na <- test[1:2, ]
#' na$Petal.Length[1] <- NA
#' predict(plain, na)
#' predict(fit, na)
#' predict(fit, na, method = "draws")
#' @method predict gau_fit
#' @export
predict.gau_fit <- function(object, newdata,
                            type = c("prob", "class", "density", "draws",
                                     "interval"),
                            method = c("exact", "draws"), prior = NULL,
                            cl = NULL, far = 1e-6, ...) {
  call <- generic_call(predict)
  type <- check_predict_type(type, call)
  per_draw <- type %in% c("draws", "interval")
  # Per-draw types are the draws' own: they take that route unless told
  # otherwise, and are refused with method = "exact" said outright.
  method <- if (missing(method) && per_draw) "draws" else
    check_choice(method, c("exact", "draws"), "method", call)
  cl <- check_cl(cl, call)
  dots <- check_fit_predict_dots(list(...), type, method, call)
  check_far(far, call)
  if (missing(newdata) || is.null(newdata)) {
    newdata <- training_cases(object)$x
  }
  # A decorrelated fit's exact predictive and its draws both take the
  # marginal over the observed features.
  x <- fit_cases(object, newdata, call, allow_na = TRUE)
  log_prior <- object$log_prior
  if (!is.null(prior)) log_prior <- prior_log_weights(prior, object$classes, call)
  if (type == "density") {
    return(predict_fit_density(object, x, log_prior, cl, dots$progress, far,
                               call))
  }
  if (!per_draw) {
    prob <- predict_fit_prob(object, x, log_prior, type, method, cl,
                             dots$progress, far, call)
    if (method == "exact") return(prob)
  }
  if (!is.null(object$niw)) {
    # A decorrelated fit's draws are those of its NIW posterior, which do
    # not share one rotation: evaluated in R, draw by draw.
    return(niw_draws_predict(object, x, log_prior, type, dots$ndraws,
                             dots$level %||% 0.9, cl,
                             check_progress(dots$progress, call), call))
  }
  # The prior, checked here once, goes in as the object's own; the draws
  # are of the features the object holds.  The fit has warned about far
  # cases itself, from its exact predictive.
  object$log_prior <- log_prior
  predict.gau_draws(object, draw_cases(object, x), type = type, cl = cl,
                    far = 0, ...)
}

# What predict()'s `...` may hold for a fit: the per-draw and pass-on
# arguments of the classifier object's predict(), used by the draw-based
# method only (with "exact", `progress` alone).
check_fit_predict_dots <- function(dots, type, method, call) {
  passed_on <- setdiff(
    c(names(formals(predict.gau_draws)), names(formals(pred_gau))),
    c("object", "newdata", "type", "prior", "cl", "...", "x", "mu", "sigma",
      "log_prior")
  )
  check_dots_names(dots, passed_on, "predict() for gau_fit objects", call,
                   takes = union(setdiff(names(formals(predict.gau_fit)),
                                         c("object", "...")), passed_on))
  if (method == "exact") {
    if (type %in% c("draws", "interval")) {
      abort_input(sprintf(paste0(
        "`type = \"%s\"` gives per-draw probabilities, which need ",
        "`method = \"draws\"`"), type), call)
    }
    extra <- setdiff(names(dots), "progress")
    if (length(extra) > 0L || length(dots) > length(names(dots))) {
      abort_input(sprintf(
        "predict() of a fit with `method = \"exact\"` has no use for %s",
        if (length(extra) > 0L) sprintf("the argument `%s`", extra[1L]) else
          "an unnamed argument"
      ), call)
    }
  }
  dots
}

# type = "density": the log predictive density of each case, in the units
# of the cases as given (the transform's log Jacobian added), its tail
# probability and the far flag.
predict_fit_density <- function(object, x, log_prior, cl, progress, far,
                                call) {
  ex <- fit_exact_predictive(object, x, log_prior, cl, progress, NULL, call)
  ex$log_density <- ex$log_density + transform_log_jacobian(object$transform, x)
  data.frame(log_density = ex$log_density, p_far = ex$p_far,
             far = ex$p_far < far, row.names = rownames(x))
}

# type = "prob" or "class": the exact predictive's, which warns of the far
# cases also where the draws give the probabilities (`method = "draws"`:
# there it runs here alone, without `cl` or a progress bar).
predict_fit_prob <- function(object, x, log_prior, type, method, cl,
                             progress, far, call) {
  exact <- method == "exact"
  ex <- fit_exact_predictive(object, x, log_prior, if (exact) cl,
                             if (exact) progress else FALSE, far, call)
  warn_far(!is.na(ex$p_far) & ex$p_far < far, rownames(x), call)
  # (the label noise mixes in the class prior: with_noise())
  prob <- with_noise(ex$prob, log_prior, object$niw$noise)
  dimnames(prob) <- list(rownames(x), object$classes)
  if (type == "class") {
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }
  prob
}

# The exact predictive of the cases x (rows, the input features): in the
# model's units, with the cases that miss a value of a decorrelated fit
# taken through the marginal of their observed features (niw_missing()).
# `far_level` is the level of the far flag (NULL: every case's p_far);
# p_far is the model's tail calibrated against the fit's training cases
# (far_calibrate(), R/fit-far.R), so the model's tails are taken exactly
# where they are below the level that maps to it.
fit_exact_predictive <- function(object, x, log_prior, cl, progress,
                                 far_level, call) {
  ref <- object$far_reference
  level <- if (!is.null(far_level)) far_model_level(ref, far_level)
  na_rows <- if (!is.null(object$map) && anyNA(x)) {
    which(rowSums(is.na(x)) > 0L)
  } else integer()
  z <- model_units(object, if (length(na_rows) > 0L) x[-na_rows, , drop = FALSE] else x)
  ex <- exact_predictive(object, z, log_prior, cl, progress, call, level)
  if (length(na_rows) > 0L) {
    part <- niw_missing(object, x[na_rows, , drop = FALSE], log_prior, level)
    whole <- list(prob = matrix(0, nrow(x), length(object$classes)),
                  log_density = double(nrow(x)), log_far = double(nrow(x)))
    whole$prob[-na_rows, ] <- ex$prob
    whole$prob[na_rows, ] <- part$prob
    whole$log_density[-na_rows] <- ex$log_density
    whole$log_density[na_rows] <- part$log_density
    whole$log_far[-na_rows] <- ex$log_far
    whole$log_far[na_rows] <- log(part$p_far)
    ex <- whole
  }
  ex$p_far <- exp(far_calibrate(ref, ex$log_far))
  ex
}

# The cases of `newdata` as a matrix of the fit's input features, in their
# original units.
fit_cases <- function(object, newdata, call, allow_na = FALSE) {
  if (!is.null(object$terms)) {
    # A formula fit builds its model matrix on newdata as it did on the
    # training data; a numeric matrix whose columns are the model matrix's
    # own (as training_cases() gives it) is that matrix already.
    as_mm <- is_numbers(newdata) && length(dim(newdata)) == 2L &&
      !is.null(colnames(newdata)) && all(object$inputs %in% colnames(newdata))
    if (!as_mm && is.matrix(newdata) && !is.null(colnames(newdata))) {
      newdata <- as.data.frame(newdata)
    }
    if (!as_mm && is.data.frame(newdata)) {
      newdata <- newdata_model_matrix(object, newdata, call)
    }
  }
  inputs <- object$inputs
  all_inputs <- object$dropped$inputs
  if (!is.null(all_inputs) && is.null(object$terms)) {
    # The x/y interface: newdata may have the columns the fit left out (by
    # name, or all columns unnamed); they are ignored.
    cols <- if (is.data.frame(newdata)) names(newdata) else colnames(newdata)
    if (is.null(cols) || !all(inputs %in% cols)) {
      x <- newdata_matrix(newdata, all_inputs, call)
      newdata <- x[, inputs, drop = FALSE]
    }
  }
  x <- newdata_matrix(newdata, inputs, call)
  x <- apply_transform(object$transform, x, call)
  if (!is.null(object$map) && anyNA(x) && !(allow_na && !is.null(object$niw))) {
    # Leaving a feature out integrates it away only when the features are
    # independent given the class; each rotated feature depends on every
    # measured one, so the rotated draws (as the draw-by-draw verbs see
    # them) cannot leave a value out.  predict() can: it takes the marginal
    # of the observed features in their original units, per draw and in
    # the exact predictive.
    has_na <- is.na(x)
    i <- which(rowSums(has_na) > 0L)[1L]
    abort_input(sprintf(
      paste0("`newdata` has a missing value (row %s, `%s`); the stored ",
             "draws of a fit with `decorrelate = TRUE` (which log_lik() and ",
             "the draw-by-draw verbs use) cannot leave a measurement out ",
             "exactly: predict() can, or fill it in, drop the case, or fit ",
             "with `decorrelate = FALSE`"),
      rownames(x)[i] %||% fmt_count(i),
      colnames(x)[has_na[i, ]][1L]
    ), call)
  }
  x
}

# Cases (in the input features, as fit_cases() gives them) in the features
# the fit's draws hold: the same for a fit without the decorrelating map,
# the rotated features z1, z2, ... for one with it.  The verbs that work
# draw by draw (log_lik(), the "draws" method) see the cases through this.
draw_cases <- function(object, x) {
  if (is.null(object$map)) x else model_units(object, x)
}

# newdata's model matrix, built as the fit's: its variables checked by name,
# its factors' levels against the training levels.
newdata_model_matrix <- function(object, newdata, call) {
  tt <- object$feature_terms
  # The variables the features use; others the formula names (removed by
  # `. - a`, say) newdata need not have.
  fac <- attr(tt, "factors")
  used <- rownames(fac)[rowSums(fac != 0) > 0]
  needed <- unique(unlist(lapply(used, function(v) all.vars(str2lang(v)))))
  missing <- setdiff(needed, names(newdata))
  if (length(missing) > 0L) {
    abort_input(sprintf(
      "`newdata` has no column `%s`, a variable of the model's formula",
      missing[1L]
    ), call)
  }
  for (v in setdiff(all.vars(tt), names(newdata))) {
    newdata[[v]] <- rep(NA_real_, nrow(newdata))
  }
  for (v in names(object$xlevels)) {
    if (!v %in% names(newdata)) next
    given <- newdata[[v]]
    seen <- unique(as.character(given[!is.na(given)]))
    new <- setdiff(seen, object$xlevels[[v]])
    if (length(new) > 0L) {
      abort_input(sprintf(
        "column `%s` of `newdata` has the level \"%s\", which the training data do not have (%s)",
        v, new[1L], paste0("\"", object$xlevels[[v]], "\"", collapse = ", ")
      ), call)
    }
  }
  # A column of NA alone is logical in R; where the training variable was
  # numeric it holds missing numbers.
  classes <- attr(object$terms, "dataClasses")
  for (v in intersect(names(classes)[classes == "numeric"], names(newdata))) {
    col <- newdata[[v]]
    if (is.logical(col) && all(is.na(col))) newdata[[v]] <- as.double(col)
  }
  mf <- tryCatch({
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = object$xlevels)
    known <- classes[intersect(names(classes), names(mf))]
    if (length(known) > 0L) stats::.checkMFClasses(known, mf)
    mf
  }, error = function(e) abort_input(sprintf(
    "`newdata` does not hold the features of the model: %s",
    conditionMessage(e)
  ), call))
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  X <- X[, attr(X, "assign") != 0L, drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  dropped <- object$dropped
  if (!is.null(dropped)) {
    # Columns the fit left out, constant in its training cases.  A case
    # whose value differs there (a level of a factor no training case had)
    # says nothing the fit can use about that term: its term's other
    # columns are made missing, so that the prediction marginalises the
    # term (as it does a measurement left out) instead of reading the case
    # as the reference level.
    out <- setdiff(dropped$inputs, object$inputs)
    for (d in out) {
      differs <- which(!is.na(X[, d]) & X[, d] != dropped$value[[d]])
      if (length(differs) == 0L) next
      same_term <- dropped$assign == dropped$assign[match(d, dropped$inputs)]
      kin <- intersect(dropped$inputs[same_term], object$inputs)
      X[differs, kin] <- NA
    }
    X <- X[, object$inputs, drop = FALSE]
  }
  X
}

# R's model methods for a fit.

# The log marginal likelihood of the training data (labels and features)
# under the conjugate model, in closed form.
#' @rdname gau_fit
#' @method logLik gau_fit
#' @export
logLik.gau_fit <- function(object, ...) {
  p <- length(object$inputs)
  n_classes <- length(object$classes)
  structure(object$log_evidence,
            df = p * n_classes + p + n_classes - 1L,
            nobs = object$n_obs, class = "logLik")
}

#' @rdname gau_fit
#' @method fitted gau_fit
#' @export
fitted.gau_fit <- function(object, ...) {
  predict(object, type = "prob", method = "exact")
}
