# The tidy verbs: a row per parameter, a row per model, and the cases with
# their predictions in the tidymodels naming.  Each returns a tibble when
# tibble is installed (it is whenever these generics are), else a data frame.

# Class means (a row per class x feature) and standard deviations (a row per
# feature), in original units: the estimate is coef()'s posterior mean,
# std.error the posterior sd and conf.low, conf.high the central interval
# holding conf.level of the draws.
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

glance.gau_draws <- function(x, ...) {
  n <- stats::nobs(x)
  if (is.na(n) && !is.null(x$counts)) n <- sum(x$counts)
  d <- dim(x$mu)
  out <- data.frame(nobs = as.integer(n), classes = d[2L],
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
