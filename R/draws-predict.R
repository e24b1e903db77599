# predict() for the classifier object: class probabilities or labels of new
# cases, their log predictive density, and the per-draw probabilities with
# their intervals, all but the density computed by pred_gau() on the
# object's draws.
#
# A missing feature value is integrated out: features are independent
# given the class, so cases are grouped by their pattern of missing
# features and each group is one pred_gau() call on the features it has.
# Per-draw class priors and weights fold into one more feature of known
# value, whose mean m(c, s) = sqrt(-2 (L(c, s) - M)) adds
# L(c, s) = log(w_s pi(c, s)) to each draw's score, up to a constant that
# cancels (notes/design.md has the derivation and its rounding).

#' Class probabilities and labels of new cases
#'
#' @description
#' Classifies new cases with a \code{\link{gau_draws}} object: the
#' predictive probability of every class, the most probable class, each
#' case's log predictive density, or each draw's class probabilities and
#' their central intervals. The probabilities are computed by
#' \code{\link{pred_gau}}, in one call per pattern of missing features,
#' also when the prior varies by draw or the draws are weighted. Cases far
#' from every class are warned about.
#'
#' @details
#' \code{type = "prob"} and \code{"class"} give, for complete cases,
#' exactly what \code{pred_gau(x, object$mu, object$sigma,
#' object$log_prior)} gives, to the bit; with an equal prior, exactly what
#' \code{pred_gau(x, object$mu, object$sigma)} gives (no log prior: a
#' constant added to every score cancels, but not in the last bit).
#'
#' \strong{Predictive probability and per-draw probabilities.}
#' \code{type = "prob"} averages each class's density over the draws and
#' then normalises over the classes: that is the posterior predictive
#' probability of the class under the generative model, the answer to
#' "which class did this case come from". \code{type = "draws"} instead
#' normalises within each draw, giving one probability vector per draw;
#' their spread shows how uncertain the classifier itself is, and
#' \code{"interval"} summarises it per case and class. The mean of the
#' per-draw probabilities is \emph{not} the predictive probability: a draw
#' in which the case is very likely under one class counts for more in the
#' average of densities than in the average of probabilities, so the two
#' can differ visibly when the draws disagree.
#'
#' \strong{Missing values.} Features are independent given the class, so a
#' missing feature value is integrated out by leaving that feature's term
#' out of the case's density. Cases are grouped by their pattern of missing
#' features and each group is one \code{pred_gau()} call on the features
#' it has; a case with every feature missing gets the prior. \code{NaN} is
#' missing too.
#'
#' \strong{A prior per draw and weighted draws.} The predictive
#' probability is then
#' \deqn{p(c \mid x) \propto \sum_s w_s \pi_{c,s} \prod_j
#'   N(x_j; \mu_{j,c,s}, \sigma_{j,s}),}{p(c | x) proportional to
#'   sum_s w_s pi[c, s] prod_j N(x_j; mu[j, c, s], sigma[j, s]),}
#' exactly, in one \code{pred_gau()} call: the log weights
#' \eqn{L_{c,s} = \log(w_s \pi_{c,s})}{L[c, s] = log(w_s pi[c, s])} go in
#' as one more feature with value 0, sd 1 in every draw and mean
#' \eqn{\sqrt{-2 (L_{c,s} - M)}}{sqrt(-2 (L[c, s] - M))}, \eqn{M}{M} the
#' largest \eqn{L}{L}. Its log density is \eqn{L_{c,s} - M -
#' \log\sqrt{2\pi}}{L[c, s] - M - log(sqrt(2 pi))}, and the constant
#' cancels. A weight or prior of 0 gives an infinite mean, whose density
#' is 0. The square root and its square round once each: the term is
#' \eqn{L - M}{L - M} to within a few ulps of \eqn{\max(|L - M|, 1)}{max(|L
#' - M|, 1)} (checked on a grid from 0 to 1e300), so the probabilities
#' agree with a direct computation on the log scale to about 1e-13 and
#' may differ in the last bits from an object whose prior is one vector.
#' \code{"draws"} gives each draw's probabilities under that draw's own
#' prior; weights do not change them, but they weigh the intervals:
#' \code{"interval"} then takes, for probability \eqn{p}{p}, the smallest
#' per-draw value whose draws at or below it hold at least \eqn{p}{p} of
#' the total weight (the inverse of the weighted empirical distribution
#' function), so a draw of weight 0 is never an end. Equally weighted
#' draws take \code{quantile()}'s default.
#'
#' \strong{Cases beyond double precision.} A case's scores round to
#' about \eqn{2^{-52}}{2^-52} times its squared distances from the means in
#' sds, bounded per feature by the farthest mean over classes and draws and
#' the smallest sd. Where that rounding (at least \eqn{10^{-6}}{1e-6}) is
#' as large as the log ratio of the case's two most probable classes, the
#' rounding alone may have made the ratio: far enough out every class gets
#' the same score (two classes 3 sds apart give 0.5/0.5 at
#' \eqn{x = 10^{100}}{x = 1e100}, where the answer is about 0/1), and from
#' about \eqn{10^{154}}{1e154} sds on the squares overflow and the row is
#' \code{NaN}. \code{type = "prob"} and \code{"class"} warn about such
#' cases (and NaN rows) with a warning of class
#' \code{"tarvik_warning_unresolved"} (also \code{"tarvik_warning_far"}),
#' besides the far-case warning. A case resolved to 0 and 1 (\eqn{10^{10}}{1e10}
#' sds out, say), or a tie by symmetry, is not warned about.
#'
#' \strong{Far cases.} A case far from every class has class probabilities
#' driven by the tails of the model: they say little, and between classes
#' that share the huge part of their scores they are no more accurate than
#' the scores' own rounding (their ratios are accurate to about
#' \eqn{|score| \times 2^{-52}}{|score| x 2^-52}). The check takes, per
#' class and feature, a Gaussian with the moments of the class's
#' predictive over the draws (the posterior mean of the means, and the
#' mean of \eqn{\sigma^2}{sigma^2} plus the variance of the means, the
#' draws weighted by \eqn{w_s \pi_{c,s}}{w_s pi[c, s]}), sums the case's
#' squared standardised residuals over its observed features, and takes
#' the chi-square upper tail with as many degrees of freedom. The largest
#' tail over the classes of positive prior is \code{p_far}; a case with
#' \code{p_far < far} (1e-6 by default, about 5 sds on one feature) is
#' warned about with a \code{"tarvik_warning_far"} warning, for every type
#' but \code{"density"}. A case with no observed feature has
#' \code{p_far} 1; with \code{missing_values = "na"} incomplete cases are
#' not checked. The moments take one pass over the draws and the tail one
#' over cases and classes: measured, 4\% to 13\% of the time of
#' \code{"prob"} (N cases, P features, C classes, S draws from (1000, 20,
#' 4, 1000) to (10000, 5, 3, 400)). The moment-matched Gaussian has lighter
#' tails than the mixture over draws, so the check is a screen, not an
#' exact tail probability.
#'
#' \strong{Log predictive density.} \code{type = "density"} gives each
#' case's \eqn{\log \sum_s \tilde w_s \sum_c \pi_{c,s} \prod_j
#' N(x_j; \mu_{j,c,s}, \sigma_{j,s})}{log sum_s w~_s sum_c pi[c, s] prod_j
#' N(x_j; mu[j, c, s], sigma[j, s])}, the log of the (weighted) mean over
#' the draws of the mixture density, in the units of the features, with
#' missing features integrated out (\code{NA} for incomplete cases with
#' \code{missing_values = "na"}); \eqn{\tilde w}{w~} are the weights
#' normalised to sum 1. It is computed in R on the log scale, in chunks of
#' cases, the squared distances from matrix products on features centred
#' at the mean of the means (exact to about \eqn{2^{-52}}{2^-52} times the
#' centred squares), and is slower than \code{"prob"}: measured 4x to 7x
#' at P = 20, C = 4 and S = 1000 to 10000, 5x at (N, P, C, S) = (200, 2,
#' 2, 4000), 11x at (10000, 5, 3, 400).
#'
#' @param object a \code{gau_draws} object.
#'
#' @param newdata the cases: a data frame or a numeric matrix. Named columns
#'       are matched to the features by name (order free, other columns
#'       ignored; a feature named by two columns is refused); unnamed ones are
#'       taken in feature order. An object without feature names takes only an
#'       unnamed matrix, so that columns are never matched by position while
#'       they have names: build the object with \code{features =} to match by
#'       name. Values must be numbers (a factor or character feature column is
#'       refused) and finite or \code{NA}. Sizes are checked before anything
#'       is copied.
#'
#' @param type \code{"prob"}: the N x C matrix of predictive
#'       probabilities; \code{"class"}: a factor of the most probable class
#'       (the first on a tie), with the object's classes as levels;
#'       \code{"density"}: a data frame with a row per case, \code{log_density}
#'       (see Details), \code{p_far} (the tail probability of the far-case
#'       check) and \code{far} (\code{p_far < far}), and no warning;
#'       \code{"draws"}: the S x N x C array of each draw's class
#'       probabilities (for weighted draws with the draws' weights as
#'       attribute \code{"weights"}); \code{"interval"}: an N x C x 2 array of
#'       the central intervals of those per-draw probabilities, computed a
#'       chunk of cases at a time (about 2^24 per-draw probabilities, 128 MB),
#'       so that it never holds all S x N x C of them: measured, 1e5 cases (5
#'       features), 3 classes and 4000 draws peak at 282 MB more than before
#'       the call.
#'
#' @param prior the class prior for this call, as probabilities, one
#'       vector or one simplex per draw (see \code{\link{gau_draws}});
#'       \code{NULL} uses the object's.
#'
#' @param cl where to compute, as in \code{\link{pred_gau}} (see Big jobs
#'       there: the kinds of worker, faults, interrupts). For \code{"draws"} the
#'       draws, and for \code{"interval"} chunks of cases (each with every
#'       draw, reduced to its intervals where it is computed), are spread over
#'       the workers in one pool per call, the model and the cases sent to each
#'       worker once; the result is identical to the call without \code{cl}. A
#'       worker of \code{"interval"} holds one chunk of per-draw probabilities
#'       at a time.
#'
#' @param missing_values \code{"integrate"} (the default) integrates
#'       missing feature values out; \code{"na"} gives cases with a missing
#'       value \code{NA} rows.
#'
#' @param ndraws for \code{"draws"} and \code{"interval"}: use this many
#'       draws, spread evenly over the object's, to bound memory. The kept
#'       draws keep their weights.
#'
#' @param level the probability mass of the intervals.
#'
#' @param far the tail probability below which a case counts as far from
#'       every class and is warned about, in [0, 1); 0 turns the check off, and
#'       that of cases beyond double precision (Details).
#'
#' @param ... further arguments of \code{\link{pred_gau}}, passed on to
#'       it; a name neither function takes is refused.
#'
#' @return
#' A matrix, factor or array as described under \code{type}, with the
#' row names of \code{newdata} as case names and the classes as column
#' names.
#'
#' @seealso
#' \code{\link{gau_draws}}, \code{\link{as_gau_draws}},
#' \code{\link{pred_gau}}.
#'
#' @examples
#' set.seed(1)
#' S <- 400
#' centre <- c(0, 0,  3, 0,  0, 3)
#' mu <- array(rnorm(S * 6, mean = rep(centre, each = S), sd = 0.3),
#'             dim = c(S, 2, 3))
#' sigma <- matrix(exp(rnorm(S * 2, sd = 0.1)), S, 2)
#' g <- gau_draws(mu, sigma, classes = c("a", "b", "c"),
#'                features = c("f1", "f2"))
#' cases <- data.frame(f2 = c(-0.1, 1.5, 2.7, NA), f1 = c(0.2, 1.5, NA, 2.8))
#' predict(g, cases)
#' predict(g, cases, type = "class")
#' predict(g, cases, prior = c(a = 0.1, b = 0.1, c = 0.8))
#' predict(g, cases, missing_values = "na")
#' # A case far from every class: warned about; its density says why.
#' far_case <- data.frame(f1 = 40, f2 = 0)
#' predict(g, far_case)
#' predict(g, rbind(cases, far_case), type = "density")
#' # Uncertainty of the classifier: per-draw probabilities and intervals.
#' dim(predict(g, cases, type = "draws", ndraws = 100))
#' predict(g, cases, type = "interval", level = 0.8)[, , "90%"]
#' @method predict gau_draws
#' @export
predict.gau_draws <- function(object, newdata,
                              type = c("prob", "class", "density", "draws",
                                       "interval"),
                              prior = NULL, cl = NULL,
                              missing_values = c("integrate", "na"),
                              ndraws = NULL, level = 0.9, far = 1e-6, ...) {
  call <- generic_call(predict)
  check_newdata_given(missing(newdata), call)
  passed_on <- setdiff(names(formals(pred_gau)),
                       c("x", "mu", "sigma", "log_prior", "cl"))
  check_dots_names(list(...), passed_on,
                   "predict() for gau_draws objects nor of pred_gau()", call,
                   takes = union(setdiff(names(formals(predict.gau_draws)),
                                         c("object", "...")), passed_on))
  type <- check_predict_type(type, call)
  # Here, so that a bad `cl` is reported against predict().
  checked_cl <- check_cl(cl, call)
  missing_values <- check_choice(missing_values, c("integrate", "na"),
                                 "missing_values", call)
  check_far(far, call)
  pr <- if (is.null(prior)) {
    list(log_prior = object$log_prior, draws = object$prior_draws)
  } else {
    class_prior(prior, object$classes, dim(object$mu)[3L], object$weights,
                call)
  }
  switch(type,
    prob = , class = predict_draws_prob(object, newdata, type, pr, cl,
                                        missing_values, far, call, ...),
    density = predict_draws_density(object, newdata, pr, missing_values, far,
                                    call),
    predict_draws_per_draw(object, newdata, type, pr, checked_cl,
                           missing_values, ndraws, level, far, call, ...)
  )
}

# The types of predict() of the classifier object and of fits, the first
# the default.
predict_types <- c("prob", "class", "density", "draws", "interval")

check_predict_type <- function(type, call) {
  check_choice(type, predict_types, "type", call)
}

# predict() of draws has no training cases to fall back on.
check_newdata_given <- function(newdata_missing, call) {
  if (newdata_missing) {
    abort_input(paste0(
      "`newdata` is needed: a data frame or numeric matrix of the cases to ",
      "classify"
    ), call)
  }
}

# Whether the call's prior or the object's weights vary by draw, so that
# they are folded into the model (see the top of this file).
prior_folded <- function(object, pr) {
  !is.null(pr$draws) || !is.null(object$weights)
}

# The cases, and L(c, s) of every class and draw.
draws_cases <- function(object, newdata, pr, spare, call) {
  d <- dim(object$mu)
  list(x = newdata_matrix(newdata, object$features, call,
                          n_features = d[1L], spare = spare),
       log_weight = draw_log_weights(pr, object$weights, d[2L], d[3L]))
}

# The warning for cases far from every class (with `far` > 0), those that
# miss a feature left out with missing_values = "na".
warn_far_cases <- function(object, cases, far, missing_values, call) {
  x <- cases$x
  if (far > 0 && nrow(x) > 0L) {
    p_far <- exp(far_log_tail(x, object$mu, object$sigma, cases$log_weight))
    if (missing_values == "na") p_far[rowSums(is.na(x)) > 0L] <- NA_real_
    warn_far(!is.na(p_far) & p_far < far, rownames(x), call)
  }
}

# type = "density": each case's log predictive density and tail probability.
predict_draws_density <- function(object, newdata, pr, missing_values, far,
                                  call) {
  cases <- draws_cases(object, newdata, pr,
                       as.integer(prior_folded(object, pr)), call)
  x <- cases$x
  log_density <- log_predictive_density(x, object$mu, object$sigma,
                                        cases$log_weight)
  p_far <- exp(far_log_tail(x, object$mu, object$sigma, cases$log_weight))
  if (missing_values == "na") {
    incomplete <- rowSums(is.na(x)) > 0L
    log_density[incomplete] <- NA_real_
    p_far[incomplete] <- NA_real_
  }
  data.frame(log_density = log_density, p_far = p_far, far = p_far < far,
             row.names = rownames(x))
}

# type = "prob" and "class": pred_gau() on the draws, the prior and weights
# folded in where they vary by draw, each pattern of missing features on
# the features it has.
predict_draws_prob <- function(object, newdata, type, pr, cl, missing_values,
                               far, call, ...) {
  folded <- prior_folded(object, pr)
  cases <- draws_cases(object, newdata, pr, as.integer(folded), call)
  x <- cases$x
  warn_far_cases(object, cases, far, missing_values, call)
  if (!folded) {
    log_prior <- native_log_prior(pr$log_prior)
    prob <- by_missing_pattern(x, object, missing_values, function(rows, j) {
      pred_gau(x[rows, j, drop = FALSE], object$mu[j, , , drop = FALSE],
               object$sigma[j, , drop = FALSE], log_prior, cl = cl, ...)
    })
  } else {
    fold <- fold_weights(object$mu, object$sigma, x, cases$log_weight)
    last <- dim(object$mu)[1L] + 1L
    prob <- by_missing_pattern(x, object, missing_values, function(rows, j) {
      j <- c(j, last)
      pred_gau(fold$x[rows, j, drop = FALSE], fold$mu[j, , , drop = FALSE],
               fold$sigma[j, , drop = FALSE], NULL, cl = cl, ...)
    })
  }
  if (far > 0) warn_unresolved(unresolved_cases(x, object$mu, object$sigma,
                                                prob), call)
  if (type == "prob") return(prob)
  factor(object$classes[max.col(prob, ties.method = "first")],
         levels = object$classes)
}

# type = "draws" and "interval": each draw's pred_gau() probabilities under
# that draw's own prior, in one pass over the draws here, or spread over the
# workers of `cl` in one pool for the call.  The draws kept and the size of
# the result are checked before the cases are read.
predict_draws_per_draw <- function(object, newdata, type, pr, cl,
                                   missing_values, ndraws, level, far, call,
                                   ...) {
  weights <- object$weights
  d <- dim(object$mu)
  draws <- kept_draws(d[3L], ndraws, call)
  if (type == "interval") {
    check_mass(level, "level", call)
    if (!is.null(weights) && all(weights[draws] == 0)) {
      abort_input(sprintf(paste0(
        "the %s kept by `ndraws` all have weight 0, so they give no ",
        "interval; keep more draws"), n_of(length(draws), "draw")), call)
    }
  }
  check_per_draw_size(type, NROW(newdata), length(draws), d[2L], call)
  cases <- draws_cases(object, newdata, pr, 0L, call)
  x <- cases$x
  warn_far_cases(object, cases, far, missing_values, call)
  show <- check_progress(list(...)$progress, call)
  model <- list(run = "draws", mu = object$mu, sigma = object$sigma,
                log_prior = native_log_prior(pr$log_prior),
                prior_draws = pr$draws, missing_values = missing_values,
                n_classes = d[2L])
  names <- list(rownames(x), object$classes)
  if (type == "draws") {
    out <- per_draw_type(model, x, draws, cl, names, show, call)
    if (!is.null(weights)) attr(out, "weights") <- weights[draws]
    return(out)
  }
  model$draws <- draws
  model$level <- level
  model$weights <- if (!is.null(weights)) weights[draws]
  interval_type(model, x, cl, names, show, call)
}

# The draws `ndraws` keeps of n_draws, spread evenly (all when NULL or NA).
kept_draws <- function(n_draws, ndraws, call) {
  draws <- seq_len(n_draws)
  if (!is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", n_draws, call)
    if (!is.na(ndraws)) draws <- spread_draws(n_draws, ndraws)
  }
  draws
}

# From the dimensions, before anything of that size is made.  Intervals are
# reduced a chunk of cases at a time, so only "draws" holds every draw's
# probabilities at once.
check_per_draw_size <- function(type, n, n_draws, n_classes, call) {
  per_draw <- type == "draws"
  size <- as.double(n) * n_classes * if (per_draw) n_draws else 2
  if (size > max_c_length) {
    abort_input(sprintf(paste0(
      "the %s would have %s elements (%s x %s x %s), more than R's %s; ",
      "pass %sfewer cases"),
      if (per_draw) "per-draw probabilities" else "intervals",
      fmt_count(size),
      fmt_count(if (per_draw) n_draws else n),
      fmt_count(if (per_draw) n else n_classes),
      fmt_count(if (per_draw) n_classes else 2),
      fmt_count(max_c_length),
      if (per_draw) "a smaller `ndraws` or " else ""
    ), call)
  }
}

# type = "draws": the S x N x C array.  With workers, the draws are cut into
# groups (all cases each), one task a group: a draw's probabilities cost a
# fixed overhead beside their work (the call, the copies of the draw's
# model), and a group of draws pays it once per draw, where cutting the
# cases would pay it once per draw and chunk.  The cases go with the model.
per_draw_type <- function(model, x, draws, cl, names, show, call) {
  out_names <- c(list(NULL), names)
  if (is.null(cl) || nrow(x) == 0L || length(draws) == 0L) {
    return(per_draw_probs(model, x, draws, out_names, call))
  }
  # Filled as a draws x (cases, classes) matrix, whose rows a group's part
  # fills faster than the array's.
  out <- matrix(NA_real_, length(draws), nrow(x) * model$n_classes)
  groups <- plan_draw_groups(nrow(x), dim(model$mu), length(draws),
                             pool_size(cl))
  model$x <- unname(x)
  tick <- progress_ticker(show, length(groups))
  run_pool(cl, model, function(k) list(draws = draws[groups[[k]]]),
           length(groups), function(k, part) out[groups[[k]], ] <<- part,
           tick, call)
  dim(out) <- c(length(draws), nrow(x), model$n_classes)
  dimnames(out) <- out_names
  out
}

# type = "interval": the N x C x 2 array, a chunk of cases at a time, each
# chunk's per-draw probabilities (about 2^24 values, 128 MB) reduced to
# their ends and dropped, so the extra memory is the result and one chunk
# (one chunk per worker, in the workers' processes, with `cl`).  Workers
# take chunks of cases with every draw, so that each reduces its own.
interval_type <- function(model, x, cl, names, show, call) {
  level <- model$level
  ends <- c((1 - level) / 2, (1 + level) / 2)
  out <- array(NA_real_, c(nrow(x), model$n_classes, 2L),
               dimnames = c(names, list(paste0(format(100 * ends, trim = TRUE),
                                                 "%"))))
  n <- nrow(x)
  if (n == 0L) return(out)
  per_chunk <- interval_chunk_cases(length(model$draws), model$n_classes)
  if (!is.null(cl)) {
    per_chunk <- min(per_chunk, plan_interval_cases(n, dim(model$mu),
                                                    length(model$draws),
                                                    pool_size(cl)))
  }
  starts <- seq(1L, n, by = per_chunk)
  chunks <- lapply(starts, function(first) first:min(n, first + per_chunk - 1L))
  put <- function(k, q) {
    rows <- chunks[[k]]
    out[rows, , 1L] <<- q[1L, ]
    out[rows, , 2L] <<- q[2L, ]
  }
  run_pool(cl, model, function(k) list(x = chunk_cases(x, chunks[[k]])),
           length(chunks), put, progress_ticker(show, length(chunks)), call)
  out
}

# What a draw's native call costs besides its cases, in work units (see
# R/chunks.R): the R side of a per-draw call and .C's copies, some 10 to
# 20 microseconds.
draw_call_units <- 4e4

# Groups of positions in 1..n_draws, contiguous, one task each, for n cases
# of a model whose mu has dimensions d on n_workers workers: as many groups
# per worker as chunks_per_worker, fewer where a group would fall below
# worker_chunk_units of work, at least one per worker while there are draws.
plan_draw_groups <- function(n, d, n_draws, n_workers) {
  per_draw <- n * case_units(c(d[1L], d[2L], 1)) + draw_call_units
  each <- min(max(floor(per_draw * n_draws / n_workers / worker_chunk_units),
                  1), chunks_per_worker)
  k <- min(n_draws, n_workers * each)
  ends <- floor(seq(0, n_draws, length.out = k + 1L))
  lapply(seq_len(k), function(i) seq(ends[i] + 1, ends[i + 1L]))
}

# Cases per interval task on n_workers workers: chunks_per_worker chunks per
# worker, fewer where a chunk's work would fall below worker_chunk_units or
# below eight times what its draws' calls cost, at least one chunk per
# worker while there are cases.
plan_interval_cases <- function(n, d, n_draws, n_workers) {
  per_case <- case_units(c(d[1L], d[2L], n_draws))
  least <- max(worker_chunk_units, call_share * n_draws * draw_call_units)
  each <- min(max(floor(n * per_case / n_workers / least), 1),
              chunks_per_worker)
  max(1L, ceiling(n / (n_workers * each)))
}

# The cases of one chunk of intervals: about 2^24 per-draw probabilities
# (128 MB); fewer would cost more in per-call overhead than they save.
interval_chunk_cases <- function(n_draws, n_classes) {
  max(1L, floor(2^24 / (n_draws * n_classes)))
}

# L(c, s) = log(w_s pi(c, s)), a C x S matrix, normalised so that the
# w_s pi(c, s) sum to 1 over classes and draws.
draw_log_weights <- function(pr, weights, n_classes, n_draws) {
  log_w <- if (is.null(weights)) rep(-log(n_draws), n_draws) else {
    w <- weights / max(weights)
    log(w / sum(w))
  }
  log_pi <- if (is.null(pr$draws)) {
    matrix(pr$log_prior, n_classes, n_draws)
  } else log(pr$draws)
  log_pi + rep(log_w, each = n_classes)
}

# The model and cases with the folded feature (see the top of this file)
# added as feature P + 1: x = 0, sigma = 1, means sqrt(-2 (L - M)).
fold_weights <- function(mu, sigma, x, log_weight) {
  d <- dim(mu)
  shift <- log_weight - max(log_weight)
  means <- sqrt(-2 * shift)
  names <- if (is.null(dimnames(mu)[[1L]])) NULL else
    c(dimnames(mu)[[1L]], "(prior and weight)")
  list(
    mu = array(rbind(matrix(mu, d[1L]), as.vector(means)),
               c(d[1L] + 1L, d[2L], d[3L]),
               dimnames = list(names, dimnames(mu)[[2L]], NULL)),
    sigma = rbind(unname(sigma), 1, deparse.level = 0),
    x = `colnames<-`(cbind(unname(x), 0, deparse.level = 0), names)
  )
}

# The N x C result of `fun(rows, features)` over the groups of cases that
# miss the same features, each called with the features the group has.
# Without missing values that is one call on every case and feature, whose
# result is returned as it is.  With missing_values = "na", cases that miss
# any feature get NA rows.
by_missing_pattern <- function(x, object, missing_values, fun) {
  if (!anyNA(x)) return(fun(seq_len(nrow(x)), seq_len(ncol(x))))
  out <- matrix(NA_real_, nrow(x), length(object$classes),
                dimnames = list(rownames(x), object$classes))
  for (g in missing_groups(x, missing_values)) {
    out[g$rows, ] <- fun(g$rows, g$features)
  }
  out
}
