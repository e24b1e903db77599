# predict() for the classifier object: class probabilities or labels of new
# cases, and the per-draw probabilities with their intervals, all computed by
# pred_gau() on the object's draws.
#
# A missing feature value is integrated out.  Features are independent given
# the class, so integrating feature j's density over its value leaves the
# product of the other features' densities: the case's scores are those of
# the model without feature j.  Cases are therefore grouped by their pattern
# of missing features, and each group is one pred_gau() call on the features
# it has; a case with every feature missing gets the prior (pred_gau() with
# no features).

predict.gau_draws <- function(object, newdata, type = c("prob", "class", "draws", "interval"),
                              prior = NULL, cl = NULL,
                              missing_values = c("integrate", "na"),
                              ndraws = NULL, level = 0.9, ...) {
  call <- generic_call(predict)
  if (missing(newdata)) {
    abort_input(paste0(
      "`newdata` is needed: a data frame or numeric matrix of the cases to ",
      "classify"
    ), call)
  }
  check_dots_names(list(...), setdiff(names(formals(pred_gau)),
                                      c("x", "mu", "sigma", "log_prior", "cl")),
                   "predict() for gau_draws objects nor of pred_gau()", call)
  type <- check_choice(type, c("prob", "class", "draws", "interval"), "type",
                       call)
  check_cl(cl, call)  # here, so that a bad `cl` is reported against predict()
  missing_values <- check_choice(missing_values, c("integrate", "na"),
                                 "missing_values", call)
  x <- newdata_matrix(newdata, object$features, call,
                      n_features = dim(object$mu)[1L])
  log_prior <- if (is.null(prior)) object$log_prior else
    prior_log_weights(prior, object$classes, call)

  if (type %in% c("prob", "class")) {
    prob <- by_missing_pattern(x, object, missing_values, function(rows, j) {
      pred_gau(x[rows, j, drop = FALSE], object$mu[j, , , drop = FALSE],
               object$sigma[j, , drop = FALSE], log_prior, cl = cl, ...)
    })
    if (type == "prob") return(prob)
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }

  # Per-draw probabilities: pred_gau() on one draw at a time.
  n_draws <- dim(object$mu)[3L]
  draws <- seq_len(n_draws)
  if (!is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", n_draws, call)
    if (!is.na(ndraws)) draws <- spread_draws(n_draws, ndraws)
  }
  if (type == "interval") check_mass(level, "level", call)
  n_classes <- length(object$classes)
  size <- as.double(length(draws)) * nrow(x) * n_classes
  if (size > max_c_length) {
    abort_input(sprintf(paste0(
      "the per-draw probabilities would have %s elements (%s x %s x %s), ",
      "more than R's %s; pass a smaller `ndraws` or fewer cases"),
      fmt_count(size), fmt_count(length(draws)), fmt_count(nrow(x)),
      fmt_count(n_classes), fmt_count(max_c_length)
    ), call)
  }
  out <- array(NA_real_, c(length(draws), nrow(x), n_classes),
               dimnames = list(NULL, rownames(x), object$classes))
  for (k in seq_along(draws)) {
    s <- draws[k]
    out[k, , ] <- by_missing_pattern(x, object, missing_values,
                                     function(rows, j) {
      pred_gau(x[rows, j, drop = FALSE], object$mu[j, , s, drop = FALSE],
               object$sigma[j, s, drop = FALSE], log_prior, cl = cl, ...)
    })
  }
  if (type == "draws") return(out)
  # One column per (case, class), case fastest, as out's last two indices.
  q <- central_interval(matrix(out, nrow = length(draws)), level)
  ends <- c((1 - level) / 2, (1 + level) / 2)
  array(t(q), c(nrow(x), n_classes, 2L),
        dimnames = list(rownames(x), object$classes,
                        paste0(format(100 * ends, trim = TRUE), "%")))
}

# The N x C result of `fun(rows, features)` over the groups of cases that
# miss the same features, each called with the features the group has.
# Without missing values that is one call on every case and feature, whose
# result is returned as it is.  With missing_values = "na", cases that miss
# any feature get NA rows.
by_missing_pattern <- function(x, object, missing_values, fun) {
  na <- is.na(x)
  all_features <- seq_len(ncol(x))
  if (!any(na)) return(fun(seq_len(nrow(x)), all_features))
  out <- matrix(NA_real_, nrow(x), length(object$classes),
                dimnames = list(rownames(x), object$classes))
  if (missing_values == "na") {
    rows <- which(rowSums(na) == 0L)
    if (length(rows) > 0L) out[rows, ] <- fun(rows, all_features)
    return(out)
  }
  pattern <- apply(na, 1L, function(r) paste(which(r), collapse = ","))
  for (p in unique(pattern)) {
    rows <- which(pattern == p)
    out[rows, ] <- fun(rows, which(!na[rows[1L], ]))
  }
  out
}
