# The settings of gau_fit() as two objects, the prior (gau_prior()) and the
# within-class spread (gau_spread()), each checked once where it is made:
# gau_fit() takes them whole, or builds them from the old arguments of the
# same names in its `...`.

#' The conjugate prior of a fit
#'
#' `gau_prior()` gathers the settings of the conjugate prior that
#' [gau_fit()] puts on the class means, the within-class spread and the
#' class proportions, and checks them. Give it as `gau_fit(prior = )`;
#' the same settings may still be given to [gau_fit()] by name (`k0 = `,
#' `a0 = `, ...), which builds the prior from them.
#'
#' Per feature, `sigma^2 ~ inverse-gamma(a0, b0)` and
#' `mu | sigma ~ normal(m0, sigma^2 / k0)`; the class proportions are
#' `Dirichlet(alpha)`. Each setting is one number or one per feature (per
#' class for `alpha`), by name when named; how many there must be is known
#' only from the data, so [gau_fit()] checks that. `m0` and `b0` are in
#' the units of the features (with `decorrelate = TRUE`, the rotated ones).
#'
#' @param k0 The weight of the prior class mean, in cases: positive.
#' @param a0 The shape of the variance's prior, half its weight in cases:
#'   positive.
#' @param b0 The scale of the variance's prior: positive, or `NULL` for
#'   `a0` times each feature's total variance in the training data (the
#'   prior guess of the variance is then that variance).
#' @param m0 The prior class mean: finite, or `NULL` for each feature's
#'   mean in the training data.
#' @param alpha The Dirichlet weights of the class proportions: positive.
#' @return An object of class `"gau_prior"`: a list of the five settings.
#' @seealso [gau_spread()], [gau_fit()].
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

#' @param x A `"gau_prior"` or `"gau_spread"` object.
#' @param ... Not used.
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
#' `gau_spread()` gathers the settings of [gau_fit()] that shape the
#' within-class covariance: whether the features are decorrelated, how
#' much their correlations are shrunk, whether each class has its own
#' covariance, and the calibration of its scale; and checks them. Give it
#' as `gau_fit(spread = )`; the same settings may still be given to
#' [gau_fit()] by name (`decorrelate = `, `shrink = `, ...), and
#' `gau_fit(spread = "class")` (a value, not an object) means
#' `gau_spread(spread = "class")`.
#'
#' @param spread The class covariances, with `decorrelate = TRUE`:
#'   `"auto"` (the stack of the shared covariance and class-specific ones
#'   pooled towards it whose cross-validated log score of the training
#'   labels is best), `"shared"` (one covariance, a linear discriminant),
#'   `"class"` (class-specific ones only), or one number in (0, 1) (the
#'   share of the shared covariance in each class's). With
#'   `decorrelate = FALSE` only `"auto"` and `"shared"` are taken, and
#'   mean the shared spread.
#' @param calibrate The factor of the within-class covariance: `TRUE` (the
#'   one the spread's cross-validation scores best, at least 1), `FALSE`
#'   (none), or the factor itself, one positive number.
#' @param decorrelate `TRUE` to model the within-class correlations of the
#'   features (decorrelating them by the pooled within-class covariance),
#'   `FALSE` for features independent given the class.
#' @param shrink The shrinkage of the decorrelating map's within-class
#'   correlations towards 0: one number in \[0, 1\], or `NULL` for the
#'   amount the data make most probable (and, with a cross-validated
#'   spread, none where that scores better).
#' @return An object of class `"gau_spread"`: a list of the four settings.
#' @seealso [gau_prior()], [gau_fit()].
#' @examples
#' s <- gau_spread(spread = "shared", shrink = 0.1)
#' s
#' fit <- gau_fit(Species ~ ., iris, spread = s, draws = 100)
#' @export
gau_spread <- function(spread = "auto", calibrate = TRUE, decorrelate = TRUE,
                       shrink = NULL) {
  new_gau_spread(spread, calibrate, decorrelate, shrink, sys.call())
}

new_gau_spread <- function(spread, calibrate, decorrelate, shrink, call) {
  check_spread_value(spread, call)
  decorrelate <- check_flag(decorrelate, "decorrelate", call)
  if (!decorrelate && !identical(spread, "auto") &&
      !identical(spread, "shared")) {
    abort_input(paste0(
      "`spread` other than \"shared\" needs `decorrelate = TRUE`: with ",
      "`decorrelate = FALSE` every class shares each feature's sd"), call)
  }
  structure(list(
    spread = if (is.numeric(spread)) as.double(spread) else spread,
    calibrate = check_calibrate(calibrate, call),
    decorrelate = isTRUE(decorrelate),
    shrink = check_shrink(shrink, call)
  ), class = "gau_spread")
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
  if (isTRUE(calibrate) || isFALSE(calibrate)) return(calibrate)
  if (!is_numbers(calibrate) || length(calibrate) != 1L || !is.null(dim(calibrate)) ||
      !is.finite(calibrate) || calibrate <= 0) {
    abort_input(sprintf(paste0(
      "`calibrate` must be TRUE, FALSE or one positive number (the factor ",
      "of the within-class covariance), not %s"),
      if (is_numbers(calibrate) && length(calibrate) == 1L) format(calibrate)
      else describe_value(calibrate)), call)
  }
  as.double(calibrate)
}

# `shrink`: NULL (the data's choice) or one number in [0, 1].
check_shrink <- function(shrink, call) {
  if (is.null(shrink)) return(NULL)
  if (!is_shrinkage(shrink)) {
    abort_input(sprintf(
      "`shrink` must be NULL (chosen by the data) or one number in [0, 1], not %s",
      if (is_numbers(shrink) && length(shrink) == 1L) format(shrink) else
        describe_value(shrink)
    ), call)
  }
  as.double(shrink)
}

# One number in [0, 1]: a shrinkage of the within-class correlations.
is_shrinkage <- function(value) {
  is_numbers(value) && length(value) == 1L && !is.na(value) &&
    value >= 0 && value <= 1
}

#' @rdname gau_spread
#' @param x A `"gau_spread"` object.
#' @param ... Not used.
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
      if (is.null(x$shrink)) "NULL (chosen by the data)" else format(x$shrink)
  )
  cat(sprintf("  %-11s %s\n", names(rows), rows), sep = "")
  invisible(x)
}

# The settings of each control that gau_fit() also takes by name in `...`.
prior_settings <- c("k0", "a0", "b0", "m0", "alpha")
spread_settings <- c("spread", "calibrate", "decorrelate", "shrink")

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
  new_gau_spread(s$spread, s$calibrate, s$decorrelate, s$shrink, call)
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
