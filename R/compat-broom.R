# The tidy verbs: a row per parameter, a row per model, and the cases with
# their predictions in the tidymodels naming.  Each returns a tibble when
# tibble is installed (it is whenever these generics are), else a data frame.

# Class means (a row per class x feature) and standard deviations (a row per
# feature), in original units: the estimate is coef()'s posterior mean,
# std.error the posterior sd and conf.low, conf.high the central interval
# holding conf.level of the draws.
#' Tidy summaries of a classifier: parameters, model, predictions
#'
#' @description
#' The \pkg{generics} verbs that \pkg{broom} and tidymodels use, registered
#' when \pkg{generics} is loaded: \code{tidy()} a row per parameter,
#' \code{glance()} a row for the model, \code{augment()} the cases with
#' their predictions.
#'
#' @param x a classifier object (\code{\link{gau_draws}}) or a fit
#'       (\code{\link{gau_fit}}).
#'
#' @param conf.level the mass of the central intervals.
#'
#' @param newdata the cases to predict, as \code{predict()} takes them; a
#'       fit given none uses the training cases it keeps: see Value.
#'
#' @param ... for \code{augment()}, further arguments of
#'       \code{predict()}; unused by the others.
#'
#' @return
#' A tibble (a data frame when \pkg{tibble} is not installed).
#'
#' \code{tidy()}: one row per class x feature for the class means, then one
#' per feature for the standard deviations, with columns \code{term} (the
#' names of \code{\link[=coef.gau_draws]{coef}}), \code{parameter}
#' (\code{"mu"} or \code{"sigma"}), \code{class} (\code{NA} for the
#' standard deviations, which all classes share), \code{feature},
#' \code{estimate} (the posterior mean, as \code{coef()}), \code{std.error}
#' (the posterior standard deviation over the draws) and \code{conf.low},
#' \code{conf.high} (the central interval holding \code{conf.level} of the
#' draws), all in the units of the original features.
#'
#' \code{glance()}: one row with \code{nobs} (the training cases, or
#' \code{NA} when not known), \code{classes}, \code{features},
#' \code{draws}, and for a fit \code{logLik}, its log marginal
#' likelihood \code{logLik(x)} (draws from elsewhere have none).
#'
#' \code{augment()}: \code{newdata} with \code{.pred_class}, the most
#' probable class, and \code{.pred_<class>}, the probability of each class,
#' as tidymodels names them. A fit given no \code{newdata} augments its
#' training cases as it keeps them: the columns of the model matrix it was
#' fitted on (a factor appears as its dummy columns, a transformed variable
#' as the transformed column; values in the features' original units, a
#' missing value kept where the fit used the case's others), then the
#' cases' class, named as the formula's response (\code{.truth} for the
#' x / y interface); with \code{predict()}'s defaults the probabilities
#' are \code{fitted(x)}'s.
#'
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- gau_fit(Species ~ ., data = iris, draws = 500)
#'   generics::tidy(fit)
#'   generics::glance(fit)
#'   generics::augment(fit, iris[c(1, 51, 101), ])
#'   head(generics::augment(fit))
#' }
#' @exportS3Method generics::tidy
tidy.gau_draws <- function(x, conf.level = 0.95, ...) {
  call <- foreign_call("tidy")
  check_mass(conf.level, "conf.level", call)
  d <- original_draws(x)
  p <- length(d$features)
  n_classes <- length(x$classes)
  draws <- rbind(matrix(d$mu, p * n_classes), d$sigma)
  q <- central_interval(t(draws), conf.level)
  est <- stats::coef(x)
  as_tidy_table(data.frame(
    term = names(est),
    parameter = rep(c("mu", "sigma"), c(p * n_classes, p)),
    class = c(rep(x$classes, each = p), rep(NA_character_, p)),
    feature = c(rep(d$features, n_classes), d$features),
    estimate = unname(est),
    std.error = apply(draws, 1L, stats::sd),
    conf.low = q[1L, ],
    conf.high = q[2L, ],
    stringsAsFactors = FALSE
  ))
}

#' @rdname tidy.gau_draws
#' @exportS3Method generics::glance
glance.gau_draws <- function(x, ...) {
  d <- dim(x$mu)
  out <- data.frame(nobs = as.integer(stats::nobs(x)), classes = d[2L],
                    features = length(x$inputs %||% seq_len(d[1L])),
                    draws = d[3L])
  # A fit has a log marginal likelihood; draws from elsewhere have none.
  if (!is.null(utils::getS3method("logLik", class(x)[1L], optional = TRUE))) {
    out$logLik <- as.numeric(stats::logLik(x))
  }
  as_tidy_table(out)
}

# newdata with the predicted class and the class probabilities, named as
# tidymodels names them: .pred_class, .pred_<class>.  A fit given no
# newdata augments its training cases: the columns of the model matrix it
# was fitted on (a factor's dummy columns, not the factor), then their
# class under the response's name (`.truth` for the x/y interface).
#' @rdname tidy.gau_draws
#' @exportS3Method generics::augment
augment.gau_draws <- function(x, newdata, ...) {
  call <- foreign_call("augment")
  if (missing(newdata)) {
    if (!inherits(x, "gau_fit")) {
      abort_input(paste0(
        "`newdata` is needed: the cases to predict (only a fit knows its ",
        "training cases)"), call)
    }
    cases <- training_cases(x)
    # The model matrix is predicted as it is: rebuilding it from a data
    # frame of its own columns would look for the formula's variables.
    prob <- predict(x, cases$x, type = "prob", ...)
    out <- as.data.frame(cases$x, optional = TRUE)
    response <- if (is.null(x$terms)) ".truth" else
      deparse1(attr(x$terms, "variables")[[2L]])
    out[[response]] <- cases$y
  } else {
    prob <- predict(x, newdata, type = "prob", ...)
    out <- as.data.frame(newdata)
  }
  out$.pred_class <- factor(x$classes[max.col(prob, ties.method = "first")],
                            levels = x$classes)
  for (k in seq_along(x$classes)) {
    out[[paste0(".pred_", x$classes[k])]] <- unname(prob[, k])
  }
  as_tidy_table(out)
}

as_tidy_table <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
