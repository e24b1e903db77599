# From checked data to the fitted object: the work both interfaces of
# gau_fit() share.

# The common work of both interfaces: `X` the N x P numeric matrix of the
# features (rows already subset; NA only where `missing_ok`), `y` the
# classes.  A case with its class missing is dropped here, always.
fit_conjugate <- function(X, y, y_arg, x_arg, draws, decorrelate,
                          k0, a0, b0, m0, alpha, shrink, spread, calibrate,
                          missing_ok, call, transform = "none") {
  draws <- check_draws(draws, call)
  spread <- check_spread(spread, decorrelate, call)
  calibrate <- check_calibrate(calibrate, call)
  if (!is.null(shrink) && (!is_numbers(shrink) || length(shrink) != 1L ||
                           is.na(shrink) || shrink < 0 || shrink > 1)) {
    abort_input(sprintf(
      "`shrink` must be NULL (chosen by the data) or one number in [0, 1], not %s",
      if (is_numbers(shrink) && length(shrink) == 1L) format(shrink) else
        describe_value(shrink)
    ), call)
  }
  if (!is.null(shrink)) shrink <- as.double(shrink)
  features <- colnames(X)
  col_name <- function(j) {
    f <- features[j]
    if (is.null(x_arg)) sprintf("`%s`", f) else
      sprintf("column `%s` of `%s`", f, x_arg)
  }
  if (!isTRUE(decorrelate) && !isFALSE(decorrelate)) {
    abort_input(sprintf("`decorrelate` must be TRUE or FALSE, not %s",
                        describe_value(decorrelate)), call)
  }
  # min() and max() first: they allocate nothing, and find an infinite
  # value if there is one.
  if (length(X) > 0L && !anyNA(X, recursive = FALSE) &&
      is.finite(min(X)) && is.finite(max(X))) {
    inf <- integer()
  } else if (length(X) > 0L &&
             !all(is.finite(suppressWarnings(c(min(X, na.rm = TRUE),
                                               max(X, na.rm = TRUE)))))) {
    inf <- which(is.infinite(X))
  } else {
    inf <- integer()
  }
  if (length(inf) > 0L) {
    at <- arrayInd(inf[1L], dim(X))
    abort_input(sprintf(
      "%s has an infinite value (row %s); features must be finite",
      col_name(at[2L]), fmt_count(at[1L])
    ), call)
  }
  if (!is.factor(y) && !is.character(y) && !is.logical(y)) {
    abort_input(sprintf(
      "the response `%s` must be a factor or a character vector, not %s",
      y_arg, describe_value(y)
    ), call)
  }
  if (!is.factor(y)) y <- factor(y)
  names(y) <- NULL
  classes <- levels(y)
  if (length(classes) < 2L) {
    abort_input(sprintf(
      "the response `%s` must have at least 2 classes, not %s",
      y_arg, fmt_count(length(classes))
    ), call)
  }
  if (any(classes == "")) {
    abort_input(sprintf(
      "the response `%s` has a class named \"\"; name every class", y_arg
    ), call)
  }
  dropped <- 0L
  if (anyNA(y)) {
    dropped <- sum(is.na(y))
    keep <- !is.na(y)
    X <- X[keep, , drop = FALSE]
    y <- y[keep]
  }
  n_missing <- if (anyNA(X)) sum(is.na(X)) else 0L
  if (n_missing > 0L && !missing_ok) {
    abort_input(paste0(
      "the training data have missing values; drop them ",
      "(`na.action = na.omit`), fill them in, or keep them with ",
      "`na.action = na.pass` and `decorrelate = FALSE`"
    ), call)
  }
  if (n_missing > 0L && decorrelate) {
    abort_input(paste0(
      "the training data have missing values, which `decorrelate = TRUE` ",
      "cannot use: the within-class covariance needs every feature of a ",
      "case; use `decorrelate = FALSE` (each feature from the cases that ",
      "observe it) or `na.action = na.omit`"
    ), call)
  }
  n_c <- tabulate(as.integer(y), length(classes))
  if (any(n_c == 0L)) {
    # As lda() and multinom() do: the fit is of the classes it has seen.
    empty <- classes[n_c == 0L]
    if (length(classes) - length(empty) < 2L) {
      abort_input(sprintf(
        "the response `%s` must have training cases of at least 2 classes, not %s",
        y_arg, fmt_count(length(classes) - length(empty))
      ), call)
    }
    warn_input(sprintf(
      paste0("%s of the response `%s` %s no training case: left out, ",
             "the fit predicts the other classes"),
      if (length(empty) == 1L) sprintf("class `%s`", empty) else
        sprintf("classes %s", paste0("`", empty, "`", collapse = ", ")),
      y_arg, if (length(empty) == 1L) "has" else "have"
    ), call)
    y <- droplevels(y)
    classes <- levels(y)
    n_c <- n_c[n_c > 0L]
  }
  n <- sum(n_c)
  if (as.double(length(features)) * length(classes) * draws > max_c_length) {
    abort_input(sprintf(
      paste0("`draws` is too large: %s draws of %s means would exceed the ",
             "%s numbers a native call can take"),
      fmt_count(draws), fmt_count(length(features) * length(classes)),
      fmt_count(max_c_length)
    ), call)
  }
  # A column with one value in every training case (a feature constant in
  # the data, a level no training case has) carries nothing about the
  # class: left out of the model, as lm() leaves an aliased column without
  # a coefficient.  predict() ignores it in newdata (for a level of a
  # factor: marginalises the factor where a case has that level).
  left_out <- NULL
  flat <- constant_columns(X)
  if (any(flat)) {
    if (all(flat)) {
      abort_input(sprintf(paste0(
        "%s the same value in every training case: no feature is left that ",
        "carries information about the class"),
        if (length(flat) == 1L) paste(col_name(1L), "has") else
          "every feature has"), call)
    }
    inform_dropped(sprintf(
      "%s has the same value in every training case: left out of the model",
      vapply(which(flat), col_name, character(1))), call)
    left_out <- list(inputs = features)
    left_out$value <- apply(X[, flat, drop = FALSE], 2L, function(v) {
      v <- v[!is.na(v)]
      if (length(v) > 0L) v[1L] else NA_real_
    })
    X <- X[, !flat, drop = FALSE]
    features <- features[!flat]
    n_missing <- if (anyNA(X)) sum(is.na(X)) else 0L
  }
  # The transform chosen (R/fit-transform.R); the fit is of its features.
  tr <- fit_transform(transform, X, y, call, cv = list(
    decorrelate = decorrelate, spread = spread, shrink = shrink, k0 = k0,
    a0 = a0, b0 = b0, m0 = m0, alpha = alpha, classes = classes))
  X_input <- X
  X <- tr$x
  g <- as.integer(y)
  stats <- class_statistics(X, g, length(classes), cross = decorrelate,
                            col_name = col_name, call = call,
                            by_class = decorrelate && !identical(spread, "shared"))
  if (any(stats$counts == 0)) {
    at <- which(stats$counts == 0, arr.ind = TRUE)[1L, ]
    abort_input(sprintf(
      "%s has no observed value in class `%s`; it cannot be fitted there",
      col_name(at[2L]), classes[at[1L]]
    ), call)
  }

  map <- NULL
  model_features <- features
  spread_fit <- NULL
  separating <- which(stats$constant)
  if (decorrelate) {
    floor <- variance_floor(stats)
    dm <- decorrelating_map(stats, n, features, shrink, call, floor)
    if (!identical(spread, "shared")) {
      spread_fit <- choose_spread(spread, X, g, classes, shrink, k0, a0, m0,
                                  alpha, calibrate, call, floor)
      # The unshrunk map scored better: the fit is the one with shrink = 0.
      if (is.null(shrink) && identical(spread_fit$shrink, 0)) {
        dm <- decorrelating_map(stats, n, features, 0, call, floor)
      }
    }
    map <- dm$map
    map$shrink_by <- if (!is.null(shrink)) "given" else
      if (identical(spread_fit$shrink, 0)) "cv" else "evidence"
    stats <- dm$stats
    model_features <- colnames(map$rotation)
  }
  if (length(separating) > 0L) {
    warn_input(sprintf(
      paste0("%s is constant within every class: it separates the classes ",
             "perfectly, and its %s rests on the prior alone"),
      col_name(separating[1L]),
      if (decorrelate) "within-class spread" else "standard deviation"
    ), call)
  }

  prior <- conjugate_prior(stats, model_features, classes, k0, a0, b0, m0,
                           alpha, call)
  std <- conjugate_posterior(stats, prior, model_features, classes, call)
  niw <- if (decorrelate) niw_posterior(std, prior, stats, map, n, call)
  if (!is.null(spread_fit)) {
    parts <- lapply(seq_along(spread_fit$lambda), function(i) {
      l <- spread_fit$lambda[i]
      part <- list(lambda = l, weight = spread_fit$weight[i])
      if (l < 1) {
        one <- niw_class_spread(niw, stats, prior, l)
        part$psi_class <- one$psi_class
        part$df_class <- one$df_class
      }
      part
    })
    if (length(parts) == 1L) {
      niw$psi_class <- parts[[1L]]$psi_class
      niw$df_class <- parts[[1L]]$df_class
    } else {
      niw$parts <- parts
    }
  }
  unit <- stats$unit
  log_det_unit <- if (decorrelate) n * map$log_det else
    -sum(colSums(stats$counts) * log(unit))
  evidence <- log_evidence(std, prior, stats, log_det_unit)
  # The calibration: the within-class covariance's posterior scale (psi,
  # every part's psi_class; b, whose draws the fit stores) times the
  # factor, here alone, so that every verb predicts from the same model.
  # The evidence above is the conjugate model's own.
  calibration <- fit_calibration(calibrate, spread_fit)
  if (calibration$factor != 1) {
    t <- calibration$factor
    std$b <- std$b * t
    if (decorrelate) {
      niw$psi <- niw$psi * t
      if (!is.null(niw$psi_class)) niw$psi_class <- niw$psi_class * t
      if (!is.null(niw$parts)) {
        niw$parts <- lapply(niw$parts, function(part) {
          if (!is.null(part$psi_class)) part$psi_class <- part$psi_class * t
          part
        })
      }
    }
  }
  drawn <- draw_posterior(std, stats$unit, draws, call)
  # The NIW draws are made by predict() when it needs them (S P^2 numbers
  # for their covariance factors, held for that call only), from a seed
  # drawn here: a fit gives the same draws every time.
  if (decorrelate) niw$seed <- sample.int(.Machine$integer.max, 1L)
  # The posterior and prior in the features' units (which may overflow for
  # data at the edge of double range; the fit itself works in `std`).
  posterior <- list(m = std$m * unit, k = std$k, a = std$a,
                    b = std$b * unit^2, alpha = std$alpha)
  prior_out <- prior
  prior_out$m0 <- prior$m0 * unit
  prior_out$b0 <- prior$b0 * unit^2
  class_prob <- std$alpha / sum(std$alpha)

  fit <- new_gau_draws(
    drawn$mu, drawn$sigma, log(class_prob), classes, model_features,
    n_chains = 1L, origin = "gau_fit()",
    n_obs = n,
    posterior = posterior, std = std, unit = unit,
    prior = prior_out,
    counts = stats::setNames(n_c, classes),
    map = map,
    niw = niw,
    spread = spread_fit,
    calibration = calibration,
    inputs = features,
    log_evidence = evidence + tr$log_jac,
    used = list(cases = n, dropped_class = dropped,
                values = length(X) - n_missing, missing = n_missing),
    training = list(x = X_input, y = y),
    transform = tr$transform,
    class = "gau_fit"
  )
  if (!is.null(left_out)) fit$dropped <- left_out
  fit
}

# Says that features were left out of the model (a message of class
# "tarvik_message_dropped"; the call is gau_fit()'s).
inform_dropped <- function(text, call) {
  for (t in text) inform_tarvik(t, "tarvik_message_dropped", call)
}

check_draws <- function(draws, call) {
  if (!is_numbers(draws) || length(draws) != 1L || is.na(draws) ||
      draws < 1 || draws != round(draws) || draws > max_c_length) {
    abort_input(sprintf(
      "`draws` must be one positive whole number, not %s",
      if (is_numbers(draws) && length(draws) == 1L) format(draws) else
        describe_value(draws)
    ), call)
  }
  as.integer(draws)
}

# The columns of X with one value (or none) in all their observed cases.
constant_columns <- function(X) {
  vapply(seq_len(ncol(X)), function(j) {
    r <- suppressWarnings(range(X[, j], na.rm = TRUE))
    !is.finite(r[1L]) || r[1L] == r[2L]
  }, logical(1))
}
