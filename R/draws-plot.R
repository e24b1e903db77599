# plot() of a draws object, and the reliability diagram.

# plot(x): one panel per feature, each class's mean as its posterior mean
# and central interval.  plot(x, newdata, truth): the reliability diagram of
# x's predictions for labelled cases.
#' @rdname methods.gau_draws
#' @method plot gau_draws
#' @export
plot.gau_draws <- function(x, newdata, truth, level = 0.9, ...) {
  call <- generic_call(plot)
  if (!missing(newdata) || !missing(truth)) {
    cases <- labelled_cases(x, newdata, truth, call, missing(newdata),
                            missing(truth))
    rel <- reliability_table(x, cases, 10L, level)
    graphics::plot(rel, ...)
    return(invisible(rel))
  }
  check_mass(level, "level", call)
  d <- original_draws(x)
  n_classes <- length(x$classes)
  ends <- c((1 - level) / 2, (1 + level) / 2)
  cols <- class_colours(n_classes)
  p <- length(d$features)
  old <- graphics::par(mfrow = grDevices::n2mfrow(min(p, 12L)),
                       mar = c(4, 6, 2, 1))
  on.exit(graphics::par(old))
  for (j in seq_len(min(p, 12L))) {
    draws <- matrix(d$mu[j, , ], n_classes)
    est <- rowMeans(draws)
    q <- apply(draws, 1L, stats::quantile, probs = ends, names = FALSE)
    q <- matrix(q, 2L)
    graphics::plot(est, seq_len(n_classes), xlim = range(q),
                   ylim = c(0.5, n_classes + 0.5), yaxt = "n", pch = 19,
                   col = cols, xlab = sprintf("mean of %s", d$features[j]),
                   ylab = "", main = d$features[j], ...)
    graphics::segments(q[1L, ], seq_len(n_classes), q[2L, ],
                       seq_len(n_classes), col = cols, lwd = 2)
    graphics::axis(2L, at = seq_len(n_classes), labels = x$classes, las = 1L)
  }
  invisible(x)
}

class_colours <- function(n) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e",
            "#e6ab02", "#a6761d", "#666666")
  if (n <= length(base)) base[seq_len(n)] else grDevices::hcl.colors(n)
}

# Every predicted class probability of labelled cases against whether the
# case was of that class, pooled over classes and binned: in each bin the
# mean predicted probability, the share of hits, the count, and a central
# interval for the share.
# A well calibrated classifier's bins lie on the diagonal.
#' Reliability diagram of predicted class probabilities
#'
#' @description
#' Compares the class probabilities a classifier predicts for labelled cases
#' with how often the cases were of that class: every predicted probability
#' (all cases, all classes) is binned, and each bin gives its mean
#' prediction and the share of hits. A well calibrated classifier's bins lie
#' on the diagonal.
#'
#' @param object a classifier object (\code{\link{gau_draws}}) or a fit
#'       (\code{\link{gau_fit}}).
#'
#' @param newdata the cases, as \code{predict()} takes them.
#'
#' @param truth their known classes: a factor or character vector, one per
#'       case, every value a class of \code{object}. A fit given neither
#'       \code{newdata} nor \code{truth} uses the training cases it keeps (the
#'       rows of its model matrix it was fitted on).
#'
#' @param bins the number of equal-width bins of [0, 1].
#'
#' @param level the mass of the interval for each bin's share of hits.
#'
#' @param ... for \code{reliability()}, further arguments of
#'       \code{predict()}; for \code{plot()}, graphical arguments.
#'
#' @param x a table from \code{reliability()}.
#'
#' @return
#' A data frame of class \code{"tarvik_reliability"}, one row per bin:
#' \code{bin}, \code{predicted} (the mean predicted probability),
#' \code{observed} (the share of hits), \code{n} (the number of predicted
#' probabilities in the bin), and \code{lower}, \code{upper}, the central
#' interval of the share (Jeffreys' interval for a binomial proportion, its
#' end set to 0 or 1 for a bin with no or only hits). Empty bins have
#' \code{NA}. The predictions of one case are not independent, so the
#' intervals are a guide, not a test. \code{plot()} draws the bins (point
#' area growing with \code{n}) with their intervals and the diagonal, and
#' returns \code{x} invisibly.
#'
#' @examples
#' set.seed(1)
#' train <- iris[c(TRUE, FALSE), ]
#' test <- iris[c(FALSE, TRUE), ]
#' fit <- gau_fit(Species ~ ., data = train, draws = 1000)
#' rel <- reliability(fit, test, test$Species, bins = 5)
#' rel
#' plot(rel)
#' @export
reliability <- function(object, newdata, truth, bins = 10, level = 0.9,
                        ...) {
  call <- sys.call()
  if (!inherits(object, "gau_draws")) {
    abort_input(sprintf(
      "`object` must be a tarvik classifier (gau_draws or gau_fit), not %s",
      describe_value(object)), call)
  }
  check_whole(bins, "bins", call)
  check_mass(level, "level", call)
  cases <- labelled_cases(object, newdata, truth, call,
                          missing(newdata), missing(truth))
  reliability_table(object, cases, bins, level, ...)
}

reliability_table <- function(object, cases, bins, level, ...) {
  prob <- predict(object, cases$x, type = "prob", ...)
  hit <- outer(as.integer(cases$y), seq_along(object$classes), "==")
  p <- as.vector(prob)
  h <- as.vector(hit)
  ok <- !is.na(p)
  bin <- cut(p[ok], seq(0, 1, length.out = bins + 1L), include.lowest = TRUE)
  n <- as.vector(table(bin))
  k <- as.vector(tapply(h[ok], bin, sum))
  k[is.na(k)] <- 0
  out <- data.frame(
    bin = levels(bin),
    predicted = as.vector(tapply(p[ok], bin, mean)),
    observed = ifelse(n > 0, k / pmax(n, 1), NA_real_),
    n = n,
    # Jeffreys' interval, its end set to 0 (or 1) when no case (or every
    # case) of the bin was a hit.
    lower = ifelse(n > 0, ifelse(k == 0, 0, stats::qbeta(
      (1 - level) / 2, k + 0.5, n - k + 0.5)), NA_real_),
    upper = ifelse(n > 0, ifelse(k == n, 1, stats::qbeta(
      (1 + level) / 2, k + 0.5, n - k + 0.5)), NA_real_),
    stringsAsFactors = FALSE
  )
  structure(out, level = level, cases = length(cases$y),
            class = c("tarvik_reliability", "data.frame"))
}

#' @rdname reliability
#' @method plot tarvik_reliability
#' @export
plot.tarvik_reliability <- function(x, ...) {
  used <- x$n > 0
  old <- graphics::par(mar = c(4.2, 4.2, 2, 1))
  on.exit(graphics::par(old))
  graphics::plot(c(0, 1), c(0, 1), type = "n", asp = 1,
                 xlab = "predicted probability",
                 ylab = "observed frequency of the class",
                 main = sprintf("Reliability (%s)",
                                n_of(attr(x, "cases"), "case")), ...)
  graphics::abline(0, 1, lty = 2, col = "grey50")
  graphics::segments(x$predicted[used], x$lower[used], x$predicted[used],
                     x$upper[used], col = "#7570b3")
  graphics::points(x$predicted[used], x$observed[used], pch = 21,
                   bg = "#7570b3",
                   cex = 0.8 + 2 * sqrt(x$n[used] / max(x$n[used])))
  invisible(x)
}

# Labelled cases: newdata and truth as given, or a fit's training cases
# when both are left out.
labelled_cases <- function(object, newdata, truth, call, no_newdata,
                           no_truth) {
  if (no_newdata && no_truth) {
    if (!inherits(object, "gau_fit")) {
      abort_input(paste0(
        "`newdata` and `truth` are needed: the cases and their classes ",
        "(only a fit knows its training cases)"
      ), call)
    }
    return(training_cases(object))
  }
  if (no_newdata || no_truth) {
    abort_input(sprintf(
      "`%s` is needed with `%s`: the cases and their known classes",
      if (no_newdata) "newdata" else "truth",
      if (no_newdata) "truth" else "newdata"), call)
  }
  n <- if (is.data.frame(newdata) || length(dim(newdata)) == 2L)
    nrow(newdata) else NA
  list(x = newdata, y = check_truth(truth, n, object$classes, call))
}

# Known classes: a factor or character vector, one per case, every value a
# class of the model.
check_truth <- function(truth, n, classes, call, arg = "truth") {
  if (!(is.factor(truth) || is.character(truth)) || !is.null(dim(truth))) {
    abort_input(sprintf(
      "`%s` must be a factor or character vector of classes, not %s",
      arg, describe_value(truth)), call)
  }
  if (!is.na(n) && length(truth) != n) {
    abort_input(sprintf("`%s` must have %s, one per case of `newdata`, not %s",
                        arg, n_of(n, "element"), fmt_count(length(truth))),
                call)
  }
  truth <- as.character(truth)
  if (anyNA(truth)) {
    abort_input(sprintf("`%s` must not have missing values", arg), call)
  }
  bad <- setdiff(truth, classes)
  if (length(bad) > 0L) {
    abort_input(sprintf(
      "`%s` holds `%s`, which is not a class of the model (%s)",
      arg, bad[1L], shorten(classes)), call)
  }
  factor(truth, levels = classes)
}
