# The settings of gau_fit() as two objects, the prior (gau_prior()) and the
# within-class spread (gau_spread()), each checked once where it is made:
# gau_fit() takes them whole, or builds them from the old arguments of the
# same names in its `...`.

#' The conjugate prior of a fit
#'
#' \code{gau_prior()} gathers the settings of the conjugate prior that
#' \code{\link{gau_fit}()} puts on the class means, the within-class spread
#' and the class proportions, and checks them. Give it as
#' \code{gau_fit(prior = )}; the same settings may still be given to
#' \code{gau_fit()} by name (\code{k0 = }, \code{a0 = }, ...), which builds
#' the prior from them.
#'
#' Per feature, \eqn{\sigma^2 \sim \mathrm{InvGamma}(a_0, b_0)}{sigma^2 ~
#' inverse-gamma(a0, b0)} and \eqn{\mu \mid \sigma \sim N(m_0, \sigma^2 /
#' k_0)}{mu | sigma ~ normal(m0, sigma^2 / k0)}; the class proportions are
#' Dirichlet(\code{alpha}) (see The model and Default prior in
#' \code{\link{gau_fit}}). Each setting is one number for every feature or
#' one per feature (per class for \code{alpha}), matched by name when
#' named; how many there must be is known only from the data, so
#' \code{gau_fit()} checks that.
#'
#' @param k0,a0,b0,m0 the prior of each feature's mean and standard
#'       deviation: \code{k0} the weight of the prior mean in cases (one
#'       number with \code{decorrelate = TRUE}), \code{a0} the shape of the
#'       variance's prior, both positive; \code{b0} its scale, positive, and
#'       \code{m0} the prior mean, finite, both in the units of the features
#'       (the rotated ones with \code{decorrelate = TRUE}). \code{NULL} for
#'       \code{b0} and \code{m0} gives the defaults that follow the data:
#'       \code{a0} times each feature's total variance, and its mean.
#' @param alpha the Dirichlet prior of the class proportions: one positive
#'       number for every class or one per class (by name when named).
#' @return An object of class \code{"gau_prior"}: a list of the five
#'   settings.
#' @seealso \code{\link{gau_spread}}, \code{\link{gau_fit}}.
#' @examples
#' p <- gau_prior(k0 = 1, alpha = 2)
#' p
#' fit <- gau_fit(Species ~ ., iris, prior = p, draws = 100)
#' @export
gau_prior <- function(k0 = 0.01, a0 = 0.01, b0 = NULL, m0 = NULL,
                      alpha = 1) {
  new_gau_prior(k0, a0, b0, m0, alpha, sys.call())
}

new_gau_prior <- function(k0, a0, b0, m0, alpha, call) {
  check_prior_setting(k0, "k0", "feature", positive = TRUE, call = call)
  check_prior_setting(a0, "a0", "feature", positive = TRUE, call = call)
  check_prior_setting(b0, "b0", "feature", positive = TRUE, null = TRUE,
                      call = call)
  check_prior_setting(m0, "m0", "feature", null = TRUE, call = call)
  check_prior_setting(alpha, "alpha", "class", positive = TRUE, call = call)
  structure(list(k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha),
            class = "gau_prior")
}

# A prior setting as far as it can be checked without the data: numbers
# (finite, and positive where `positive`), not a matrix.  How many, and
# their names, are checked against the features or classes by
# per_element() when the fit knows them.
check_prior_setting <- function(value, arg, noun, positive = FALSE,
                                null = FALSE, call) {
  if (null && is.null(value)) return(invisible(value))
  if (!is_numbers(value) || !is.null(dim(value))) {
    abort_input(sprintf(
      "`%s` must be %sone number or one per %s, not %s",
      arg, if (null) "NULL, " else "", noun, describe_value(value)
    ), call)
  }
  bad <- !is.finite(value) | (positive & value <= 0)
  if (any(bad)) {
    abort_input(sprintf(
      "`%s` must be %s, not %s",
      arg, if (positive) "positive and finite" else "finite",
      format(value[bad][1L])
    ), call)
  }
  invisible(value)
}

#' @param x a \code{"gau_prior"} object.
#' @param ... not used.
#' @rdname gau_prior
#' @export
print.gau_prior <- function(x, ...) {
  cat("Conjugate prior for gau_fit()\n")
  show <- function(v, default) {
    if (is.null(v)) return(default)
    text <- format(v)
    if (!is.null(names(v))) text <- paste0(names(v), " = ", text)
    paste(text, collapse = ", ")
  }
  rows <- c(
    k0 = show(x$k0), a0 = show(x$a0),
    b0 = show(x$b0, "a0 times each feature's variance in the data"),
    m0 = show(x$m0, "each feature's mean in the data"),
    alpha = show(x$alpha)
  )
  cat(sprintf("  %-5s %s\n", names(rows), rows), sep = "")
  invisible(x)
}

#' The within-class spread of a fit
#'
#' \code{gau_spread()} gathers the settings of \code{\link{gau_fit}()} that
#' shape the within-class covariance, and checks them: whether the
#' features are decorrelated, how far their correlations are shrunk,
#' whether the classes share one covariance, and the calibration of its
#' scale. Give it as \code{gau_fit(spread = )}; the same settings may still
#' be given to \code{gau_fit()} by name (\code{decorrelate = },
#' \code{shrink = }, \code{calibrate = }), and \code{gau_fit(spread =
#' "class")}, a value rather than an object, means \code{gau_spread(spread =
#' "class")}.
#'
#' @param spread with \code{decorrelate = TRUE}, whether the classes share
#'       one within-class covariance: \code{"auto"} (the default) stacks the
#'       shared covariance and class-specific ones shrunk towards it, with
#'       weights chosen by cross-validation on the training data;
#'       \code{"shared"} one covariance for all classes; \code{"class"} the
#'       stack of the class-specific ones only; a number
#'       \eqn{\lambda}{lambda} in (0, 1) class-specific covariances with that
#'       pooling strength (see Class-specific spreads in
#'       \code{\link{gau_fit}}). With \code{decorrelate = FALSE} only
#'       \code{"auto"} and \code{"shared"} (the same there) are allowed.
#' @param calibrate \code{TRUE} (the default) multiplies the within-class
#'       covariance's posterior scale by the factor that the spread's
#'       cross-validation scores best (from 1 to 20; see Calibration in
#'       \code{\link{gau_fit}}), where that cross-validation runs
#'       (\code{spread = "auto"} or \code{"class"} with \code{decorrelate =
#'       TRUE}), and leaves it alone elsewhere; \code{FALSE} never scales
#'       it; a positive number is the factor itself (below 1 too), for any
#'       fit.
#' @param noise the label noise, the share of cases whose class is drawn
#'       from the class prior whatever their features (see Calibration in
#'       \code{\link{gau_fit}}): \code{TRUE} lets the spread's
#'       cross-validation choose it (from 0 to 0.5) where that runs, and
#'       leaves none elsewhere; \code{FALSE} none; a number in [0, 1) is
#'       the share itself, for a fit with \code{decorrelate = TRUE};
#'       \code{NULL} (the default) is \code{TRUE} unless \code{calibrate =
#'       FALSE}, which so still gives the fit without either calibration.
#' @param decorrelate \code{TRUE} (the default) fits the model to the
#'       features rotated by their pooled within-class covariance;
#'       \code{FALSE} to the features as given (see Decorrelating in
#'       \code{\link{gau_fit}}).
#' @param shrink with \code{decorrelate = TRUE}, how far the pooled
#'       within-class correlation matrix is shrunk towards the identity
#'       before it is inverted: \code{NULL} (the default) lets the data
#'       choose, by the evidence, and with \code{spread = "auto"} or
#'       \code{"class"} between the evidence's amount and none by
#'       cross-validation, a number in [0, 1] fixes it (\code{0}, no
#'       shrinkage, needs at least as many training cases as classes plus
#'       features).
#' @return An object of class \code{"gau_spread"}: a list of the four
#'   settings.
#' @seealso \code{\link{gau_prior}}, \code{\link{gau_fit}}.
#' @examples
#' s <- gau_spread(spread = "shared", shrink = 0.1)
#' s
#' fit <- gau_fit(Species ~ ., iris, spread = s, draws = 100)
#' @export
gau_spread <- function(spread = "auto", calibrate = TRUE, decorrelate = TRUE,
                       shrink = NULL, noise = NULL) {
  new_gau_spread(spread, calibrate, decorrelate, shrink, call = sys.call(),
                 noise = noise)
}

# (`noise` NULL, the default, and that of a control saved before it had
# the setting: chosen unless `calibrate` is FALSE)
new_gau_spread <- function(spread, calibrate, decorrelate, shrink, call,
                           noise = NULL) {
  check_spread_value(spread, call)
  decorrelate <- check_flag(decorrelate, "decorrelate", call)
  if (!decorrelate && !identical(spread, "auto") &&
      !identical(spread, "shared")) {
    abort_input(paste0(
      "`spread` other than \"shared\" needs `decorrelate = TRUE`: with ",
      "`decorrelate = FALSE` every class shares each feature's sd"), call)
  }
  noise <- check_noise(noise %||% !isFALSE(calibrate), call)
  if (!decorrelate && is.numeric(noise) && noise > 0) {
    abort_input(paste0(
      "`noise` above 0 needs `decorrelate = TRUE`: the label noise is a ",
      "part of the decorrelated fit's posterior"), call)
  }
  structure(list(
    spread = if (is.numeric(spread)) as.double(spread) else spread,
    calibrate = check_calibrate(calibrate, call),
    decorrelate = isTRUE(decorrelate),
    shrink = check_shrink(shrink, call),
    noise = noise
  ), class = "gau_spread")
}

# `noise`: TRUE or FALSE, or the share itself (one number in [0, 1)).
check_noise <- function(noise, call) {
  check_flag_or_number(noise, "noise", function(v) v >= 0 && v < 1,
                       "one number in [0, 1) (the share of labels drawn from the class prior)",
                       call)
}

# TRUE, FALSE, or one number that `valid` takes (as a double); anything
# else stops, saying that `arg` must be one of those (the number as
# `what` describes it).
check_flag_or_number <- function(x, arg, valid, what, call) {
  if (isTRUE(x) || isFALSE(x)) return(x)
  if (!is_numbers(x) || length(x) != 1L || !is.null(dim(x)) || is.na(x) ||
      !valid(x)) {
    abort_input(sprintf("`%s` must be TRUE, FALSE or %s, not %s", arg, what,
                        if (is_numbers(x) && length(x) == 1L) format(x)
                        else describe_value(x)), call)
  }
  as.double(x)
}

# The spread the fit is made with: the shared one where the features are
# independent given the class (their sds are shared by the classes).
spread_choice <- function(control) {
  if (control$decorrelate) control$spread else "shared"
}

# `spread`: "auto", "shared", "class" or one number in (0, 1).
check_spread_value <- function(spread, call) {
  ok <- (is.character(spread) && length(spread) == 1L && !is.na(spread) &&
           spread %in% c("auto", "shared", "class")) ||
    (is_numbers(spread) && length(spread) == 1L && !is.na(spread) &&
       spread > 0 && spread < 1)
  if (!ok) {
    abort_input(sprintf(paste0(
      "`spread` must be \"auto\", \"shared\", \"class\" or one number ",
      "in (0, 1), not %s"),
      if (is.character(spread) && length(spread) == 1L) sprintf("\"%s\"", spread)
      else if (is_numbers(spread) && length(spread) == 1L) format(spread)
      else describe_value(spread)), call)
  }
  invisible(spread)
}

# `calibrate`: TRUE or FALSE, or the covariance factor itself (one
# positive finite number).
check_calibrate <- function(calibrate, call) {
  check_flag_or_number(calibrate, "calibrate", function(v) is.finite(v) && v > 0,
                       "one positive number (the factor of the within-class covariance)",
                       call)
}

# `shrink`: NULL (the data's choice) or one number in [0, 1].
check_shrink <- function(shrink, call) {
  if (is.null(shrink)) return(NULL)
  if (!is_shrinkage(shrink)) {
    abort_scalar("`shrink`", "NULL (chosen by the data) or one number in [0, 1]",
                 shrink, "number", call)
  }
  as.double(shrink)
}

# One number in [0, 1]: a shrinkage of the within-class correlations.
is_shrinkage <- function(value) {
  is_numbers(value) && length(value) == 1L && !is.na(value) &&
    value >= 0 && value <= 1
}

#' @param x a \code{"gau_spread"} object.
#' @param ... not used.
#' @rdname gau_spread
#' @export
print.gau_spread <- function(x, ...) {
  cat("Within-class spread for gau_fit()\n")
  shown <- function(v) if (is.character(v)) sprintf("\"%s\"", v) else format(v)
  rows <- c(
    spread = if (x$decorrelate) shown(x$spread) else
      sprintf("%s (the shared spread: features independent)", shown(x$spread)),
    calibrate = shown(x$calibrate),
    decorrelate = format(x$decorrelate),
    shrink = if (!x$decorrelate) "none (features independent)" else
      if (is.null(x$shrink)) "NULL (chosen by the data)" else format(x$shrink),
    noise = shown(x$noise %||% !isFALSE(x$calibrate))
  )
  cat(sprintf("  %-11s %s\n", names(rows), rows), sep = "")
  invisible(x)
}

# The settings of each control that gau_fit() also takes by name in `...`.
prior_settings <- c("k0", "a0", "b0", "m0", "alpha")
spread_settings <- c("spread", "calibrate", "decorrelate", "shrink", "noise")

# gau_fit()'s controls from what it was given, as glm() takes its control:
# `given` the controls gau_fit() was given, by name (`prior` a gau_prior()
# object; `spread` a gau_spread() object or a value of its `spread`
# setting); `dots` gau_fit()'s `...`, whose settings of the same names
# build a control not given whole and clash with one that is.  Any other
# argument in `dots` is refused.  Returns list(prior, spread), both checked
# (a control given whole is checked again, so that one edited by hand
# cannot pass unchecked).
fit_controls <- function(given, dots, call) {
  nm <- names(dots) %||% rep("", length(dots))
  own <- nm %in% c(prior_settings, spread_settings)
  refuse_dots(dots[!own], "gau_fit()", call)
  dots <- dots[own]
  twice <- anyDuplicated(names(dots))
  if (twice > 0L) {
    abort_input(sprintf("`%s` is given twice; give it once",
                        names(dots)[twice]), call)
  }
  list(
    prior = prior_control(given, dots[names(dots) %in% prior_settings], call),
    spread = spread_control(given, dots[names(dots) %in% spread_settings],
                            call)
  )
}

prior_control <- function(given, settings, call) {
  p <- unclass(gau_prior())
  if ("prior" %in% names(given)) {
    prior <- given$prior
    if (!inherits(prior, "gau_prior")) {
      abort_input(sprintf(
        "`prior` must be a gau_prior() object, not %s", describe_value(prior)
      ), call)
    }
    refuse_clash(settings, "prior", "gau_prior", call)
    p <- unclass(prior)
  }
  # (`[<-` with a list keeps a NULL setting, b0 = NULL, in its place)
  p[names(settings)] <- settings
  new_gau_prior(p$k0, p$a0, p$b0, p$m0, p$alpha, call)
}

spread_control <- function(given, settings, call) {
  s <- unclass(gau_spread())
  # (the default noise follows the `calibrate` the fit is given)
  s["noise"] <- list(NULL)
  if ("spread" %in% names(given)) {
    spread <- given$spread
    if (inherits(spread, "gau_spread")) {
      refuse_clash(settings, "spread", "gau_spread", call)
      s <- unclass(spread)
    } else {
      s["spread"] <- list(spread)
    }
  }
  s[names(settings)] <- settings
  new_gau_spread(s$spread, s$calibrate, s$decorrelate, s$shrink, call,
                 s$noise)
}

# A setting given both inside a control and by its own name.
refuse_clash <- function(settings, control, maker, call) {
  if (length(settings) == 0L) return(invisible())
  abort_input(sprintf(paste0(
    "`%s` is given twice: as the argument `%s` and in `%s = %s()`; give it ",
    "in one of them"), names(settings)[1L], names(settings)[1L], control,
    maker), call)
}

# Arguments left in a function's `...` that it has no use for (`dots` a
# list): refused, the first named, or said to be unnamed.
refuse_dots <- function(dots, fun, call) {
  if (length(dots) > 0L) {
    nm <- names(dots)
    what <- if (is.null(nm) || nm[1L] == "") "an unnamed argument" else
      sprintf("the argument `%s`", nm[1L])
    abort_input(sprintf("%s has no use for %s", fun, what), call)
  }
}
