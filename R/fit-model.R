# From checked data to the fitted object: the work both interfaces of
# gau_fit() share.

# The common work of both interfaces: `X` the N x P numeric matrix of the
# features (rows already subset; NA only where `missing_ok`), `y` the
# classes, `prior` and `control` the gau_prior() and gau_spread() of
# fit_controls().  A case with its class missing is dropped here, always.
fit_conjugate <- function(X, y, y_arg, x_arg, draws, prior, control,
                          missing_ok, call, transform = "none") {
  draws <- check_whole(draws, "draws", call)
  decorrelate <- control$decorrelate
  col_name <- feature_namer(colnames(X), x_arg)
  check_finite_features(X, col_name, call)
  cases <- training_classes(X, check_response(y, y_arg, call), missing_ok,
                            decorrelate, y_arg, call)
  X <- cases$X
  y <- cases$y
  classes <- levels(y)
  n <- sum(cases$n_c)
  check_draws_size(draws, ncol(X), length(classes), call)
  kept <- drop_constant_features(X, col_name, call)
  X <- kept$X
  features <- colnames(X)
  col_name <- feature_namer(features, x_arg)
  n_missing <- if (anyNA(X)) sum(is.na(X)) else 0L
  # The transform chosen (R/fit-transform.R); the fit is of its features.
  tr <- fit_transform(transform, X, y, call, cv = list(
    prior = prior, spread = control, classes = classes))
  X_input <- X
  X <- tr$x
  g <- as.integer(y)
  stats <- fit_statistics(X, g, classes, control, col_name, call)
  model <- fit_map(stats, X, g, n, features, classes, prior, control, call)
  separating <- which(stats$constant)
  if (length(separating) > 0L) {
    many <- length(separating) > 1L
    warn_input(sprintf(
      paste0("%s %s constant within every class: %s the classes ",
             "perfectly, and %s %s rest%s on the prior alone"),
      shorten(vapply(separating, col_name, "")),
      if (many) "are" else "is", if (many) "they separate" else "it separates",
      if (many) "their" else "its",
      if (decorrelate) "within-class spread" else "standard deviation",
      if (many) "" else "s"
    ), call)
  }
  post <- fit_posterior(model, classes, prior, n, decorrelate, call)
  # The calibration: the within-class covariance's posterior scale (psi,
  # every part's psi_class; b, whose draws the fit stores) times the
  # factor, here alone, so that every verb predicts from the same model.
  # The evidence is the conjugate model's own.
  calibration <- fit_calibration(control$calibrate, model$spread_fit)
  post <- calibrate_posterior(post, calibration$factor)
  # The label noise the folds chose, with the NIW posterior that every
  # verb of a decorrelated fit reads (R/fit-stack.R).
  noise <- fit_noise(control$noise, model$spread_fit)
  if (!is.null(post$niw) && noise > 0) post$niw$noise <- noise
  std <- post$std
  drawn <- draw_posterior(std, model$stats$unit, draws, call)
  niw <- post$niw
  # The NIW draws are made by predict() when it needs them (S P^2 numbers
  # for their covariance factors, held for that call only), from a seed
  # drawn here: a fit gives the same draws every time.
  if (decorrelate) niw$seed <- sample.int(.Machine$integer.max, 1L)
  unit <- model$stats$unit
  fit <- new_gau_draws(
    drawn$mu, drawn$sigma, log(std$alpha / sum(std$alpha)), classes,
    model$features, n_chains = 1L, origin = "gau_fit()",
    n_obs = n,
    # The posterior and prior in the features' units (which may overflow
    # for data at the edge of double range; the fit itself works in `std`).
    posterior = list(m = std$m * unit, k = std$k, a = std$a,
                     b = std$b * unit^2, alpha = std$alpha),
    std = std, unit = unit,
    prior = in_feature_units(post$prior, unit),
    counts = stats::setNames(cases$n_c, classes),
    map = model$map,
    niw = niw,
    spread = model$spread_fit,
    calibration = calibration,
    inputs = features,
    log_evidence = post$evidence + tr$log_jac,
    used = list(cases = n, dropped_class = cases$dropped,
                values = length(X) - n_missing, missing = n_missing),
    training = list(x = X_input, y = y),
    transform = tr$transform,
    class = "gau_fit"
  )
  if (!is.null(kept$left_out)) fit$dropped <- kept$left_out
  fit$controls <- list(prior = prior, spread = control)
  fit
}

# How messages name feature j: by itself for a formula's model matrix, as a
# column of `x` for the x/y interface.
feature_namer <- function(features, x_arg) {
  function(j) {
    f <- features[j]
    if (is.null(x_arg)) sprintf("`%s`", f) else
      sprintf("column `%s` of `%s`", f, x_arg)
  }
}

check_finite_features <- function(X, col_name, call) {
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
}

# The response as a factor of at least two named classes.
check_response <- function(y, y_arg, call) {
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
  y
}

# The training cases with a class: those without one dropped (`dropped`
# counts them), missing features refused unless the fit can use them, and
# classes without a case left out with a warning.  Returns X, y, dropped
# and the class counts n_c.
training_classes <- function(X, y, missing_ok, decorrelate, y_arg, call) {
  dropped <- 0L
  if (anyNA(y)) {
    dropped <- sum(is.na(y))
    keep <- !is.na(y)
    X <- X[keep, , drop = FALSE]
    y <- y[keep]
  }
  if (anyNA(X)) {
    if (!missing_ok) {
      abort_input(paste0(
        "the training data have missing values; drop them ",
        "(`na.action = na.omit`), fill them in, or keep them with ",
        "`na.action = na.pass` and `decorrelate = FALSE`"
      ), call)
    }
    if (decorrelate) {
      abort_input(paste0(
        "the training data have missing values, which `decorrelate = TRUE` ",
        "cannot use: the within-class covariance needs every feature of a ",
        "case; use `decorrelate = FALSE` (each feature from the cases that ",
        "observe it) or `na.action = na.omit`"
      ), call)
    }
  }
  classes <- levels(y)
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
    n_c <- n_c[n_c > 0L]
  }
  list(X = X, y = y, dropped = dropped, n_c = n_c)
}

check_draws_size <- function(draws, p, n_classes, call) {
  if (as.double(p) * n_classes * draws > max_c_length) {
    abort_input(sprintf(
      paste0("`draws` is too large: %s draws of %s means would exceed the ",
             "%s numbers a native call can take"),
      fmt_count(draws), fmt_count(p * n_classes), fmt_count(max_c_length)
    ), call)
  }
}

# A column with one value in every training case (a feature constant in
# the data, a level no training case has) carries nothing about the
# class: left out of the model, as lm() leaves an aliased column without
# a coefficient.  predict() ignores it in newdata (for a level of a
# factor: marginalises the factor where a case has that level).  Returns
# the columns kept (`X`) and, where some are left out, `left_out`: all the
# inputs and the left-out columns' values.
drop_constant_features <- function(X, col_name, call) {
  flat <- constant_columns(X)
  if (!any(flat)) return(list(X = X))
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
  left_out <- list(inputs = colnames(X))
  left_out$value <- apply(X[, flat, drop = FALSE], 2L, function(v) {
    v <- v[!is.na(v)]
    if (length(v) > 0L) v[1L] else NA_real_
  })
  list(X = X[, !flat, drop = FALSE], left_out = left_out)
}

# The class statistics the fit is made from (the classes' own scatters
# where a class-specific spread may be chosen); every feature must be
# observed in every class.
fit_statistics <- function(X, g, classes, control, col_name, call) {
  decorrelate <- control$decorrelate
  stats <- class_statistics(X, g, length(classes), cross = decorrelate,
                            col_name = col_name, call = call,
                            by_class = decorrelate &&
                              !identical(spread_choice(control), "shared"))
  if (any(stats$counts == 0)) {
    at <- which(stats$counts == 0, arr.ind = TRUE)[1L, ]
    abort_input(sprintf(
      "%s has no observed value in class `%s`; it cannot be fitted there",
      col_name(at[2L]), classes[at[1L]]
    ), call)
  }
  stats
}

# The model's features: the decorrelating map and the spread chosen with
# it, where the fit decorrelates.  Returns the statistics in the model's
# features, their names, the map and the spread (NULL where none).
fit_map <- function(stats, X, g, n, features, classes, prior, control, call) {
  if (!control$decorrelate) {
    return(list(stats = stats, features = features, map = NULL,
                spread_fit = NULL))
  }
  shrink <- control$shrink
  spread_fit <- NULL
  floor <- variance_floor(stats)
  dm <- decorrelating_map(stats, n, features, shrink, call, floor)
  if (!identical(control$spread, "shared")) {
    spread_fit <- choose_spread(control, X, g, classes, prior, call, floor,
                                stats)
    # The unshrunk map scored better: the fit is the one with shrink = 0.
    if (is.null(shrink) && identical(spread_fit$shrink, 0)) {
      dm <- decorrelating_map(stats, n, features, 0, call, floor)
    }
  }
  map <- dm$map
  map$shrink_by <- if (!is.null(shrink)) "given" else
    if (identical(spread_fit$shrink, 0)) "cv" else "evidence"
  list(stats = dm$stats, features = colnames(map$rotation), map = map,
       spread_fit = spread_fit)
}

# The prior in the model's units, the posterior (its NIW form, and the
# spread's class-specific parts, where the fit decorrelates) and the log
# evidence of the training data.
fit_posterior <- function(model, classes, prior, n, decorrelate, call) {
  stats <- model$stats
  map <- model$map
  pr <- conjugate_prior(stats, model$features, classes, prior, call)
  std <- conjugate_posterior(stats, pr, model$features, classes, call)
  niw <- if (decorrelate) niw_posterior(std, pr, stats, map, n, call)
  spread_fit <- model$spread_fit
  if (!is.null(spread_fit)) {
    parts <- lapply(seq_along(spread_fit$lambda), function(i) {
      l <- spread_fit$lambda[i]
      part <- list(lambda = l, weight = spread_fit$weight[i])
      if (l < 1) {
        one <- niw_class_spread(niw, stats, pr, l)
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
  log_det_unit <- if (decorrelate) n * map$log_det else
    -sum(colSums(stats$counts) * log(stats$unit))
  list(prior = pr, std = std, niw = niw,
       evidence = log_evidence(std, pr, stats, log_det_unit))
}

# The posterior's within-class scale times the covariance factor t: b of
# the conjugate posterior, and psi and every part's psi_class of the NIW
# one.
calibrate_posterior <- function(post, t) {
  if (t == 1) return(post)
  post$std$b <- post$std$b * t
  niw <- post$niw
  if (!is.null(niw)) {
    niw$psi <- niw$psi * t
    if (!is.null(niw$psi_class)) niw$psi_class <- niw$psi_class * t
    if (!is.null(niw$parts)) {
      niw$parts <- lapply(niw$parts, function(part) {
        if (!is.null(part$psi_class)) part$psi_class <- part$psi_class * t
        part
      })
    }
    post$niw <- niw
  }
  post
}

# The prior as the fit reports it: m0 and b0 in the features' units.
in_feature_units <- function(prior, unit) {
  prior$m0 <- prior$m0 * unit
  prior$b0 <- prior$b0 * unit^2
  prior
}

# Says that features were left out of the model (a message of class
# "tarvik_message_dropped"; the call is gau_fit()'s).
inform_dropped <- function(text, call) {
  for (t in text) inform_tarvik(t, "tarvik_message_dropped", call)
}

# The columns of X with one value (or none) in all their observed cases
# (by min() and max(), which allocate nothing: range() copies the column).
constant_columns <- function(X) {
  vapply(seq_len(ncol(X)), function(j) {
    x <- X[, j]
    if (anyNA(x)) x <- x[!is.na(x)]
    if (length(x) == 0L) return(TRUE)
    lo <- min(x)
    !is.finite(lo) || lo == max(x)
  }, logical(1))
}
