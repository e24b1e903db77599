# The classifier object: posterior draws of a Gaussian classifier in the
# layout the native routine reads, with the names and facts that travel with
# them.
#
# The fields of a "gau_draws" object are listed in ?gau_draws (Value) and
# notes/design.md: mu (P x C x S), sigma (P x S), log_prior (C), and when
# they vary, prior_draws (C x S) and weights (S); classes, features,
# n_chains, origin and n_obs.  Objects made by a fit add fields of their
# own and put their own class in front of "gau_draws".

# The low-level constructor: arguments already checked and in the layout
# above; it only assembles the object.
# prior_draws and weights come after `...`, so that a field of a subclass
# (a fit's `prior`, say) never matches them partially.
new_gau_draws <- function(mu, sigma, log_prior, classes, features = NULL,
                          n_chains = NA_integer_, origin = "draws",
                          ..., prior_draws = NULL, weights = NULL,
                          class = character()) {
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  names(log_prior) <- classes
  if (!is.null(prior_draws)) dimnames(prior_draws) <- list(classes, NULL)
  out <- list(
    mu = mu, sigma = sigma, log_prior = log_prior, classes = classes,
    features = features, n_chains = as.integer(n_chains), origin = origin,
    ...
  )
  # Present only when they say something, so that objects of equally
  # weighted draws with one prior keep the fields they always had.
  if (!is.null(prior_draws)) out$prior_draws <- prior_draws
  if (!is.null(weights)) out$weights <- weights
  structure(out, class = c(class, "gau_draws"))
}

# The constructor users call: draws of the class means and standard
# deviations in either layout, checked, with the class prior as
# probabilities.
#' The classifier object: posterior draws of a Gaussian classifier
#'
#' @description
#' \code{gau_draws()} makes the classifier object from arrays of draws of
#' the class means and the standard deviations, in either of two layouts,
#' with the class prior (one for all draws, or one per draw), the draws'
#' weights, and the names of the classes and features. The
#' object is what \code{\link{predict.gau_draws}} classifies new cases with;
#' \code{\link{as_gau_draws}} makes one from a sampler's output.
#'
#' @param mu the draws of the class means, a numeric 3-dimensional array:
#'       P features x C classes x S draws (\code{layout = "draws_last"}), or
#'       S x P x C (\code{"draws_first"}, as samplers give them). Every value
#'       must be finite.
#'
#' @param sigma the draws of the standard deviations, shared by all
#'       classes: P x S (\code{"draws_last"}) or S x P (\code{"draws_first"}).
#'       Every value must be positive and finite.
#'
#' @param prior the prior probability of each class: \code{NULL} (equal),
#'       or C probabilities summing to 1, in class order or named by class
#'       (then matched by name). Log weights are refused: pass
#'       \code{exp(w) / sum(exp(w))} of them. A model that learns the class
#'       proportions with the means (a Dirichlet \code{theta}, say) gives one
#'       simplex per draw: pass them as a C x S matrix (classes x draws) or an
#'       S x C one (draws x classes). Which side holds the classes is read from
#'       the sizes; when there are as many classes as draws it is read from the
#'       dimnames (a side named by the classes, or dimensions named
#'       \code{"class"} and \code{"draw"}), and if they do not tell, the call
#'       stops and asks. A side named \code{"1"}, \dots, \code{"C"} when those
#'       are the class names (the default) may number draws as well as classes:
#'       the side whose every slice sums to 1 holds the simplexes, and when rows
#'       and columns both do, the call stops and asks. Rows named by class in
#'       any order are matched by name. Every draw's prior must sum to 1
#'       within 1e-8. A matrix
#'       whose columns are all the same is that one prior.
#'
#' @param weights \code{NULL} (equally weighted draws), or one
#'       non-negative finite weight per draw, not all 0, on any scale (they
#'       are not normalised): importance weights, say, or smoothed importance
#'       weights, as weights and not log weights. A weight of 0 leaves its
#'       draw out of the predictive. Equal weights are no weights.
#'
#' @param layout \code{"draws_last"} or \code{"draws_first"}; \code{NULL}
#'       reads it from a dimension of \code{mu} named \code{"draw"} (as
#'       \code{as.array()} of an object gives), else from the sizes. When the
#'       sizes fit both layouts (the last two sizes of \code{mu} equal) it must
#'       be given.
#'
#' @param classes,features the class and feature names; by default taken
#'       from the dimnames of \code{mu} (and \code{sigma}). Classes without
#'       names are called \code{"1"}, \code{"2"}, \dots; features may stay
#'       unnamed, and new cases must then come as an unnamed matrix, taken by
#'       column count. Names must be distinct and neither empty nor \code{NA},
#'       from the dimnames as from the arguments.
#'
#' @param n_chains the number of chains the draws came from, stored chain
#'       after chain, or \code{NA}.
#'
#' @param n_obs the number of cases the draws were learnt from, or
#'       \code{NA}; what \code{nobs()} gives. It must fit an integer (at most
#'       2,147,483,647).
#'
#' @param origin one line saying where the draws came from, shown by
#'       \code{print()}.
#'
#' @param x,object a \code{gau_draws} object (or one of a class built on
#'       it).
#'
#' @param level the probability mass of the central intervals of
#'       \code{summary()}, as for \code{predict()}.
#'
#' @param prob the earlier name of \code{level}, still taken; give one or
#'       the other.
#'
#' @param digits significant digits printed.
#'
#' @param which the draws \code{as.array()} gives: \code{"mu"} or
#'       \code{"sigma"}.
#'
#' @param ... not used.
#'
#' @return
#' \code{gau_draws()}: an object of class \code{"gau_draws"}, a list with
#' \code{mu} (P x C x S), \code{sigma} (P x S), \code{log_prior} (the log
#' class probabilities, named by class; with a prior per draw, the log of
#' their mean over the draws, weighted by the draws' weights),
#' \code{classes}, \code{features} (or \code{NULL}), \code{n_chains},
#' \code{origin} and \code{n_obs}; with a prior that varies by draw also
#' \code{prior_draws} (the C x S matrix of class probabilities), and with
#' unequal weights also \code{weights} (as given).
#'
#' \code{print()} shows the classes, features, number of draws and chains,
#' the prior (or that it varies by draw, with its mean), for weighted
#' draws their effective number \eqn{(\sum w)^2 / \sum w^2}{(sum w)^2 /
#' sum w^2}, and the origin, and returns \code{x} invisibly.
#' \code{summary()} gives a data frame of class \code{"summary.gau_draws"}
#' with a row per class mean (\code{parameter} \code{"mu"}, \code{feature},
#' \code{class}), per standard deviation (\code{"sigma"}, \code{class}
#' \code{NA}) and, with a prior per draw, per class probability
#' (\code{"prior"}, \code{feature} \code{NA}): the posterior \code{mean},
#' \code{sd}, and the \code{lower} and \code{upper} ends of the central
#' interval holding \code{level} of the draws (the attributes \code{level}
#' and \code{prob} both hold it). For weighted draws these are
#' the weighted mean, the weighted sd (divisor the total weight) and the
#' weighted quantiles of \code{\link{predict.gau_draws}}. \code{dim()} gives
#' the numbers of features, classes and draws;
#' \code{nobs()} the field \code{n_obs}. \code{as.array()} gives the draws
#' of \code{mu} or \code{sigma}, draws first by default, with dimnames
#' named \code{"draw"}, \code{"feature"} and \code{"class"}.
#'
#' @seealso
#' \code{\link{as_gau_draws}} for a sampler's draws,
#' \code{\link{predict.gau_draws}} to classify, \code{\link{pred_gau}} for
#' the computation itself.
#'
#' @examples
#' set.seed(1)
#' S <- 400
#' # Draws first, as a sampler gives them: means S x P x C, sds S x P.
#' centre <- c(0, 0,  3, 0,  0, 3)  # classes a, b, c: means of features f1, f2
#' mu <- array(rnorm(S * 6, mean = rep(centre, each = S), sd = 0.1),
#'             dim = c(S, 2, 3))
#' sigma <- matrix(exp(rnorm(S * 2, sd = 0.05)), S, 2)
#' g <- gau_draws(mu, sigma, prior = c(0.5, 0.25, 0.25),
#'                classes = c("a", "b", "c"), features = c("f1", "f2"))
#' g
#' summary(g)
#' dim(g)
#' nobs(g)  # NA: not known for these draws
#' # The draws back, draws first, and a new object from them.
#' str(as.array(g))
#' identical(gau_draws(as.array(g), as.array(g, "sigma"),
#'                     prior = exp(g$log_prior))$mu, g$mu)
#'
#' # A class prior per draw (a Dirichlet draw each) and weighted draws.
#' theta <- matrix(rgamma(3 * S, c(4, 2, 2)), 3)
#' theta <- t(t(theta) / colSums(theta))
#' gw <- gau_draws(mu, sigma, prior = theta, weights = runif(S),
#'                 classes = c("a", "b", "c"), features = c("f1", "f2"))
#' gw
#' head(summary(gw)[summary(gw)$parameter == "prior", ])
#'
#' # Three classes and three draws fit both layouts: the layout must be said.
#' try(gau_draws(array(0, c(2, 3, 3)), matrix(1, 2, 3)))
#' gau_draws(array(0, c(2, 3, 3)), matrix(1, 2, 3), layout = "draws_last")
#' @export
gau_draws <- function(mu, sigma, prior = NULL, layout = NULL, classes = NULL,
                      features = NULL, n_chains = NA, n_obs = NA,
                      origin = "draws given as arrays", weights = NULL) {
  call <- sys.call()
  if (!is_numbers(mu) || length(dim(mu)) != 3L) {
    abort_input(sprintf(
      paste0("`mu` must be a numeric 3-dimensional array of class means ",
             "(features x classes x draws, or draws x features x classes), ",
             "not %s"),
      describe_value(mu)
    ), call)
  }
  if (!is_numbers(sigma) || length(dim(sigma)) != 2L) {
    abort_input(sprintf(
      paste0("`sigma` must be a numeric matrix of standard deviations ",
             "(features x draws, or draws x features), not %s"),
      describe_value(sigma)
    ), call)
  }
  layout <- draws_layout(mu, sigma, layout, call)
  if (layout == "draws_first") {
    mu <- aperm(mu, c(2L, 3L, 1L))
    sigma <- t(sigma)
  }
  storage.mode(mu) <- "double"
  storage.mode(sigma) <- "double"
  d <- dim(mu)
  if (nrow(sigma) != d[1L] || ncol(sigma) != d[3L]) {
    abort_input(sprintf(
      "`sigma` must hold %s and %s, as `mu` does with `layout = \"%s\"`, not %s and %s",
      n_of(d[1L], "feature"), n_of(d[3L], "draw"), layout,
      n_of(nrow(sigma), "feature"), n_of(ncol(sigma), "draw")
    ), call)
  }
  if (d[2L] < 1L || d[3L] < 1L) {
    abort_input(sprintf(
      "`mu` must hold at least one class and one draw, not %s and %s",
      n_of(d[2L], "class", "classes"), n_of(d[3L], "draw")
    ), call)
  }
  features_sigma <- rownames(sigma)
  features_mu <- dimnames(mu)[[1L]]
  if (!is.null(features_mu) && !is.null(features_sigma) &&
      !identical(features_mu, features_sigma)) {
    abort_input(paste0(
      "the feature names of `mu` and `sigma` differ; give both the same ",
      "names in the same order, or name the features with `features`"
    ), call)
  }
  features <- check_names(
    if (is.null(features)) {
      if (is.null(features_mu)) features_sigma else features_mu
    } else features,
    d[1L], "features", "feature", call
  )
  classes <- check_names(
    if (is.null(classes)) dimnames(mu)[[2L]] else classes,
    d[2L], "classes", "class", call
  )
  if (is.null(classes)) classes <- as.character(seq_len(d[2L]))
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  check_draw_values(mu, sigma, position_of, call)
  build_gau_draws(mu, sigma, prior, classes, features, n_chains, n_obs,
                  origin, call, weights = weights)
}

# Checked prior, chains and counts, then the object.  mu and sigma are in
# the object's layout, with names, and their values checked.
build_gau_draws <- function(mu, sigma, prior, classes, features, n_chains,
                            n_obs, origin, call, weights = NULL) {
  n_draws <- dim(mu)[3L]
  weights <- check_weights(weights, n_draws, call)
  prior <- class_prior(prior, classes, n_draws, weights, call)
  n_chains <- check_count(n_chains, "n_chains", n_draws, call)
  # nobs() gives an integer, so the count must fit one.
  n_obs <- check_count(n_obs, "n_obs", max_c_length, call)
  check_string(origin, "origin", call, empty = TRUE)
  new_gau_draws(mu, sigma, prior$log_prior, classes, features, n_chains,
                origin, n_obs = n_obs, prior_draws = prior$draws,
                weights = weights)
}

# Which end of mu holds the draws.  Stated by `layout`, else by a dimension
# of mu named "draw" (as as.array() of the object gives), else by the sizes;
# when the sizes fit both layouts it is never guessed.
draws_layout <- function(mu, sigma, layout, call) {
  layouts <- c("draws_last", "draws_first")
  if (!is.null(layout)) return(check_choice(layout, layouts, "layout", call))
  at <- match("draw", names(dimnames(mu)))
  if (!is.na(at) && at != 2L) return(if (at == 3L) layouts[1L] else layouts[2L])
  d <- dim(mu)
  ds <- dim(sigma)
  last <- ds[1L] == d[1L] && ds[2L] == d[3L]
  first <- ds[1L] == d[1L] && ds[2L] == d[2L]
  if (last && first) {
    abort_input(sprintf(paste0(
      "the sizes of `mu` (%s) and `sigma` (%s) fit both layouts, ",
      "features x classes x draws and draws x features x classes; say which ",
      'with `layout = "draws_last"` or `layout = "draws_first"`'),
      paste(d, collapse = " x "), paste(ds, collapse = " x ")
    ), call)
  }
  if (!last && !first) {
    abort_input(sprintf(paste0(
      "`sigma` must be %s (features x draws) for `mu` of features x classes ",
      "x draws, or %s (draws x features) for `mu` of draws x features x ",
      "classes, not %s"),
      paste(d[c(1L, 3L)], collapse = " x "), paste(d[1:2], collapse = " x "),
      paste(ds, collapse = " x ")
    ), call)
  }
  if (last) layouts[1L] else layouts[2L]
}

# Class or feature names: NULL, or n distinct non-empty strings.
check_names <- function(value, n, arg, noun, call) {
  if (is.null(value)) return(NULL)
  if (!(is.character(value) || is.numeric(value) || is.factor(value)) ||
      !is.null(dim(value))) {
    abort_input(sprintf("`%s` must be a character vector, not %s",
                        arg, describe_value(value)), call)
  }
  value <- as.character(value)
  if (length(value) != n) {
    abort_input(sprintf(
      "`%s` must name %s, one per %s of the draws, not %s",
      arg, n_of(n, noun, arg), noun, fmt_count(length(value))
    ), call)
  }
  if (anyNA(value) || any(value == "")) {
    abort_input(sprintf("`%s` must not hold empty or missing names", arg),
                call)
  }
  dup <- value[duplicated(value)]
  if (length(dup) > 0L) {
    abort_input(sprintf("`%s` must hold distinct names; `%s` appears twice",
                        arg, dup[1L]), call)
  }
  value
}

# Every mean finite, every standard deviation positive and finite.  `where`
# turns a description of the bad draw into the wording of the caller (a
# constructor names array positions, a converter names variables).
check_draw_values <- function(mu, sigma, where, call) {
  bad <- which(!is.finite(sigma) | sigma <= 0)
  if (length(bad) > 0L) {
    js <- arrayInd(bad[1L], dim(sigma))
    abort_input(sprintf(
      "every draw of `sigma` must be a positive finite number; %s is %s",
      where(list(arg = "sigma", feature = js[1L], draw = js[2L],
                 features = rownames(sigma))),
      format(sigma[bad[1L]])
    ), call)
  }
  bad <- which(!is.finite(mu))
  if (length(bad) > 0L) {
    jcs <- arrayInd(bad[1L], dim(mu))
    abort_input(sprintf(
      "every draw of `mu` must be a finite number; %s is %s",
      where(list(arg = "mu", feature = jcs[1L], class = jcs[2L],
                 draw = jcs[3L], features = dimnames(mu)[[1L]],
                 classes = dimnames(mu)[[2L]])),
      format(mu[bad[1L]])
    ), call)
  }
}

# The position of a bad value in the object's layout, for the constructor.
position_of <- function(at) {
  if (at$arg == "sigma") {
    sprintf("element [%d, %d] of the features x draws matrix (%s, draw %d)",
            at$feature, at$draw, feature_label(at), at$draw)
  } else {
    sprintf(paste0("element [%d, %d, %d] of the features x classes x draws ",
                   "array (%s, class `%s`, draw %d)"),
            at$feature, at$class, at$draw, feature_label(at),
            at$classes[at$class], at$draw)
  }
}

feature_label <- function(at) {
  if (is.null(at$features)) sprintf("feature %d", at$feature) else
    sprintf("feature `%s`", at$features[at$feature])
}

#' @rdname gau_draws
#' @method print gau_draws
#' @export
print.gau_draws <- function(x, ...) {
  writeLines(describe_gau_draws(x))
  invisible(x)
}

# The lines print() shows: counts, names, prior, weights, origin.
describe_gau_draws <- function(x) {
  d <- dim(x$mu)
  chains <- if (is.na(x$n_chains)) "" else
    sprintf(" (%s)", n_of(x$n_chains, "chain"))
  prior <- unname(exp(x$log_prior))
  by_class <- shorten(sprintf("%s %s", x$classes, format(prior, digits = 3)))
  c(
    sprintf("<%s> Gaussian classifier: %s, %s, %s%s", class(x)[1L],
            n_of(d[2L], "class", "classes"), n_of(d[1L], "feature"),
            n_of(d[3L], "draw"), chains),
    paste("classes: ", shorten(x$classes)),
    if (!is.null(x$features)) paste("features:", shorten(x$features)),
    paste("prior:   ", if (!is.null(x$prior_draws)) {
      paste0("varies by draw; mean ", by_class)
    } else if (isTRUE(all.equal(prior, rep(prior[1L], d[2L])))) {
      "equal"
    } else by_class),
    if (!is.null(x$weights)) {
      w <- x$weights / max(x$weights)
      sprintf("weights:  unequal; effective number of draws %s of %s",
              format(sum(w)^2 / sum(w^2), digits = 4), fmt_count(d[3L]))
    },
    paste("origin:  ", x$origin)
  )
}

# A row per class mean (feature, class), per standard deviation (feature)
# and, when the prior varies by draw, per class probability (class):
# posterior mean, sd and the central interval holding `level` of the draws,
# all weighted by the draws' weights when they have any.  The mass is called
# `level` as in predict() and the fit's summary(); `prob`, its earlier name,
# still works.
#' @rdname gau_draws
#' @method summary gau_draws
#' @export
summary.gau_draws <- function(object, level = 0.9, ..., prob = NULL) {
  call <- generic_call(summary)
  if (!is.null(prob)) {
    if (!missing(level)) {
      abort_input("give `level` or `prob`, not both", call)
    }
    check_mass(prob, "prob", call)
  } else {
    check_mass(level, "level", call)
    prob <- level
  }
  d <- dim(object$mu)
  features <- if (is.null(object$features)) as.character(seq_len(d[1L])) else
    object$features
  draws <- rbind(matrix(object$mu, d[1L] * d[2L], d[3L]), object$sigma,
                 unname(object$prior_draws))
  n_prior <- if (is.null(object$prior_draws)) 0L else d[2L]
  w <- object$weights
  q <- central_interval(t(draws), prob, w)
  if (is.null(w)) {
    centre <- rowMeans(draws)
    spread <- apply(draws, 1L, stats::sd)
  } else {
    w <- w / max(w)
    w <- w / sum(w)
    centre <- as.vector(draws %*% w)
    spread <- sqrt(as.vector((draws - centre)^2 %*% w))
  }
  out <- data.frame(
    parameter = rep(c("mu", "sigma", "prior"),
                    c(d[1L] * d[2L], d[1L], n_prior)),
    feature = c(rep(features, d[2L]), features, rep(NA, n_prior)),
    class = c(rep(object$classes, each = d[1L]), rep(NA, d[1L]),
              object$classes[seq_len(n_prior)]),
    mean = centre,
    sd = spread,
    lower = q[1L, ],
    upper = q[2L, ],
    stringsAsFactors = FALSE
  )
  structure(out, prob = prob, level = prob, header = describe_gau_draws(object),
            class = c("summary.gau_draws", "data.frame"))
}

#' @rdname gau_draws
#' @method print summary.gau_draws
#' @export
print.summary.gau_draws <- function(x, digits = 3, ...) {
  writeLines(attr(x, "header"))
  cat(sprintf("\nPosterior means, sds and central %s intervals (lower, upper):\n",
              paste0(format(100 * attr(x, "prob")), "%")))
  y <- x
  attr(y, "header") <- NULL
  attr(y, "prob") <- NULL
  class(y) <- "data.frame"
  print(y, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

#' @rdname gau_draws
#' @method dim gau_draws
#' @export
dim.gau_draws <- function(x) {
  d <- dim(x$mu)
  c(features = d[1L], classes = d[2L], draws = d[3L])
}

#' @rdname gau_draws
#' @method nobs gau_draws
#' @export
nobs.gau_draws <- function(object, ...) {
  if (is.null(object$n_obs)) NA_integer_ else object$n_obs
}

# The draws as arrays, draws first (as samplers give them, with dimnames
# named "draw", "feature", "class", which gau_draws() reads back) or in the
# object's layout.
#' @rdname gau_draws
#' @method as.array gau_draws
#' @export
as.array.gau_draws <- function(x, which = c("mu", "sigma"),
                               layout = c("draws_first", "draws_last"), ...) {
  call <- generic_call(as.array)
  which <- check_choice(which, c("mu", "sigma"), "which", call)
  layout <- check_choice(layout, c("draws_first", "draws_last"), "layout", call)
  d <- dim(x$mu)
  if (which == "mu") {
    a <- x$mu
    dimnames(a) <- list(feature = x$features, class = x$classes,
                        draw = as.character(seq_len(d[3L])))
    if (layout == "draws_first") a <- aperm(a, c(3L, 1L, 2L))
  } else {
    a <- x$sigma
    dimnames(a) <- list(feature = x$features,
                        draw = as.character(seq_len(d[3L])))
    if (layout == "draws_first") a <- t(a)
  }
  a
}
