# gau_fit(): the Gaussian classifier fitted from data by its conjugate
# posterior (R/conjugate.R), with its formula and x/y interfaces, predict(),
# print(), summary() and R's model methods.

gau_fit <- function(x, ...) UseMethod("gau_fit")

gau_fit.formula <- function(formula, data = NULL, subset, na.action,
                            draws = 4000, decorrelate = TRUE,
                            k0 = 0.01, a0 = 0.01, b0 = NULL, m0 = NULL,
                            alpha = 1, shrink = NULL, spread = "auto",
                            calibrate = TRUE, contrasts = NULL,
                            transform = "none", ...) {
  call <- fit_call(match.call())
  refuse_weights(names(match.call(expand.dots = FALSE)$...), call)
  check_no_dots(..., fun = "gau_fit()", call = call)
  # The model frame as lm() builds it: `subset` and `na.action` evaluated
  # in `data`, the formula's environment behind it.
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    abort_input("`formula` must have a response: the class, as in `y ~ .`",
                call)
  }
  if (!is.null(attr(mt, "offset"))) {
    abort_input(paste0(
      "`formula` has an offset(), which has no meaning for a classifier of ",
      "this kind; drop it"
    ), call)
  }
  if (length(attr(mt, "term.labels")) == 0L) {
    abort_input("`formula` names no features: give at least one", call)
  }
  y <- stats::model.response(mf)
  # A factor with a single value in the training cases has no contrasts:
  # its terms are left out of the model (newdata's values of it ignored).
  single <- single_valued(mf)
  if (length(single) > 0L) {
    factors <- attr(mt, "factors")
    gone <- which(colSums(factors[single, , drop = FALSE] != 0) > 0)
    if (length(gone) == length(attr(mt, "term.labels"))) {
      abort_input(sprintf(paste0(
        "`%s` takes one value only in the training data, and the formula ",
        "names no other feature: give at least one that varies"),
        single[1L]), call)
    }
    inform_dropped(sprintf(
      "`%s` takes one value only in the training data: left out of the model",
      single), call)
    mt <- stats::drop.terms(mt, gone, keep.response = TRUE)
  }
  # The model matrix as lm() and lda() build it, without the intercept:
  # factors and logicals dummy-coded by the contrasts (treatment contrasts
  # for unordered factors by default), transformations, poly(),
  # interactions.
  X <- tryCatch(
    stats::model.matrix(mt, mf, contrasts.arg = contrasts),
    error = function(e) abort_input(sprintf(
      "`formula` does not give a model matrix: %s", conditionMessage(e)
    ), call)
  )
  assign <- attr(X, "assign")
  keep <- assign != 0L
  far_columns <- numeric_columns(mt, mf, assign[keep])
  contr <- attr(X, "contrasts")
  X <- X[, keep, drop = FALSE]
  attr(X, "assign") <- NULL
  fit <- fit_conjugate(
    X, y, y_arg = deparse1(formula[[2L]]), x_arg = NULL,
    draws = draws, decorrelate = decorrelate,
    k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha, shrink = shrink,
    spread = spread, calibrate = calibrate, missing_ok = TRUE, call = call,
    transform = transform
  )
  # The full model matrix's columns that the fit left out, by their term,
  # for newdata_model_matrix().
  if (!is.null(fit$dropped)) {
    fit$dropped$assign <- assign[keep]
    far_columns <- far_columns[match(fit$inputs, fit$dropped$inputs)]
  }
  fit$terms <- mt
  # The terms predict() evaluates on newdata, with the training data's
  # poly() coefficients and the like (their "predvars").
  fit$feature_terms <- stats::delete.response(mt)
  fit$contrasts <- contr
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$far_columns <- if (any(far_columns)) far_columns else NULL
  fit$na_action <- attr(mf, "na.action")
  fit$call <- call
  fit
}

# The factor, character or logical variables of the model frame with one
# value (or none) in every training case.
single_valued <- function(mf) {
  vars <- names(mf)[-1L]
  vars[vapply(vars, function(v) {
    col <- mf[[v]]
    (is.factor(col) || is.character(col) || is.logical(col)) &&
      length(unique(col[!is.na(col)])) < 2L
  }, logical(1))]
}

# Says that features were left out of the model (a message of class
# "tarvik_message_dropped"; the call is gau_fit()'s).
inform_dropped <- function(text, call) {
  for (t in text) inform_tarvik(t, "tarvik_message_dropped", call)
}

# The model-matrix columns that come from numeric variables alone: the far
# test runs over these (a dummy column's 0/1 is no measurement).
numeric_columns <- function(mt, mf, assign) {
  classes <- attr(mt, "dataClasses")
  factors <- attr(mt, "factors")
  if (is.null(classes) || length(factors) == 0L) {
    return(rep(TRUE, length(assign)))
  }
  vars <- rownames(factors)
  discrete <- vars %in% names(classes)[classes %in%
                                         c("factor", "ordered", "logical",
                                           "character")]
  term_numeric <- colSums(factors[discrete, , drop = FALSE] != 0) == 0
  unname(term_numeric[assign])
}

refuse_weights <- function(dot_names, call) {
  if ("weights" %in% dot_names) {
    abort_input(paste0(
      "`weights` are not supported: every training case counts once; ",
      "repeat or drop cases instead"
    ), call)
  }
}

gau_fit.default <- function(x, y, subset = NULL, na.action = stats::na.omit,
                            draws = 4000, decorrelate = TRUE,
                            k0 = 0.01, a0 = 0.01, b0 = NULL, m0 = NULL,
                            alpha = 1, shrink = NULL, spread = "auto",
                            calibrate = TRUE, transform = "none", ...) {
  call <- fit_call(match.call())
  refuse_weights(names(match.call(expand.dots = FALSE)$...), call)
  check_no_dots(..., fun = "gau_fit()", call = call)
  x_arg <- deparse1(substitute(x))
  y_arg <- deparse1(substitute(y))
  if (is.data.frame(x)) {
    cols <- names(x)
    check_column_names(cols, x_arg, call)
    for (j in seq_along(x)) {
      f <- cols[j]
      v <- x[[j]]
      if (!is_numbers(v) || !is.null(dim(v))) {
        abort_input(sprintf(
          paste0("column `%s` of `%s` must be %s, not %s; give factors ",
                 "through the formula interface, which dummy-codes them"),
          f, x_arg, if (is.null(dim(v))) "numeric" else
            "a single numeric column", describe_value(v)
        ), call)
      }
    }
    X <- matrix(as.double(unlist(x, use.names = FALSE)), nrow(x), ncol(x))
  } else if (is_numbers(x) && length(dim(x)) == 2L) {
    cols <- colnames(x)
    X <- x
    # Only a matrix with more than its dimensions and names is copied.
    if (!all(names(attributes(x)) %in% c("dim", "dimnames")) ||
        !is.null(rownames(x))) {
      attributes(X) <- list(dim = dim(x), dimnames = list(NULL, cols))
    }
  } else if (is_numbers(x) && length(dim(x)) < 2L) {
    # One feature: named as the user named it when that is a plain name.
    cols <- if (make.names(x_arg) == x_arg) x_arg else "x"
    X <- matrix(as.vector(x), ncol = 1L)
  } else {
    abort_input(sprintf(
      "`%s` must be a numeric matrix or a data frame of features, not %s",
      x_arg, describe_value(x)
    ), call)
  }
  if (is.null(cols)) cols <- paste0("x", seq_len(ncol(X)))
  check_column_names(cols, x_arg, call)
  if (length(cols) == 0L) {
    abort_input(sprintf("`%s` has no columns: give at least one feature",
                        x_arg), call)
  }
  if (!identical(colnames(X), cols)) colnames(X) <- cols
  if (!is.factor(y) && !is.character(y) ||
      !is.null(dim(y)) && !is.factor(y)) {
    abort_input(sprintf(
      "`%s` must be a factor or a character vector of classes, not %s",
      y_arg, describe_value(y)
    ), call)
  }
  if (length(y) != nrow(X)) {
    abort_input(sprintf(
      "`%s` must have %s, one per row of `%s`, not %s",
      y_arg, n_of(nrow(X), "element"), x_arg, fmt_count(length(y))
    ), call)
  }
  rows <- seq_len(nrow(X))
  if (!is.null(subset)) {
    keep <- tryCatch(rows[subset], error = function(e) NULL)
    if (is.null(keep) || anyNA(keep)) {
      abort_input(sprintf(
        "`subset` must pick rows of `%s` by logical or whole-number index",
        x_arg
      ), call)
    }
    rows <- keep
  }
  # Missing values: na.pass keeps them (used feature by feature), na.fail
  # refuses them, and any other na.action drops the cases that have one, as
  # na.omit does.
  na_fun <- match.fun(na.action)
  keep_na <- identical(na_fun, stats::na.pass)
  # Rows are copied only when some are left out.
  if (!identical(rows, seq_len(nrow(X)))) {
    X <- X[rows, , drop = FALSE]
    y <- y[rows]
  }
  has_na <- anyNA(y) || anyNA(X)
  if (identical(na_fun, stats::na.fail) && has_na) {
    abort_input("`na.action = na.fail` and the training data have missing values",
                call)
  }
  na_rows <- integer()
  if (!keep_na && has_na) {
    bad <- is.na(y) | rowSums(is.na(X)) > 0
    na_rows <- rows[bad]
    X <- X[!bad, , drop = FALSE]
    y <- y[!bad]
  }
  fit <- fit_conjugate(
    X, y, y_arg = y_arg, x_arg = x_arg,
    draws = draws, decorrelate = decorrelate,
    k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha, shrink = shrink,
    spread = spread, calibrate = calibrate, missing_ok = keep_na,
    call = call, transform = transform
  )
  if (length(na_rows) > 0L) {
    fit$na_action <- structure(na_rows, class = "omit")
  }
  fit$call <- call
  fit
}

check_column_names <- function(cols, x_arg, call) {
  if (anyNA(cols) || any(cols == "")) {
    abort_input(sprintf(
      "`%s` has a column without a name (column %s); name every column or none",
      x_arg, fmt_count(which(is.na(cols) | cols == "")[1L])
    ), call)
  }
  if (anyDuplicated(cols)) {
    abort_input(sprintf("`%s` has two columns named `%s`",
                        x_arg, cols[anyDuplicated(cols)]), call)
  }
}

# The call as the user wrote it, gau_fit(...), for errors and print().
fit_call <- function(call) {
  call[[1L]] <- quote(gau_fit)
  call
}

check_no_dots <- function(..., fun, call) {
  dots <- list(...)
  if (length(dots) > 0L) {
    nm <- names(dots)
    what <- if (is.null(nm) || nm[1L] == "") "an unnamed argument" else
      sprintf("the argument `%s`", nm[1L])
    abort_input(sprintf("%s has no use for %s", fun, what), call)
  }
}

# `spread`: "auto", "shared", "class" or one number in (0, 1); anything but
# "shared" (and "auto", which is then "shared") needs the decorrelated
# model, whose covariance is what the classes would have of their own.
check_spread <- function(spread, decorrelate, call) {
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
  if (!isTRUE(decorrelate)) {
    if (!is.character(spread) || spread == "class") {
      abort_input(paste0(
        "`spread` other than \"shared\" needs `decorrelate = TRUE`: with ",
        "`decorrelate = FALSE` every class shares each feature's sd"), call)
    }
    return("shared")
  }
  if (is.numeric(spread)) as.double(spread) else spread
}

# The spread of a decorrelated fit: a given lambda, or the stack of the
# candidates (the shared covariance, lambda = 1, and the class-specific
# ones of spread_grid; "class": these only) whose mixture of predictive
# class probabilities has the best cross-validated log score of the
# training labels (stack_weights()).  The `stack_parts` largest weights
# are kept (each part costs about one shared predictive, times the classes,
# at predict time), those below 1 % dropped, the rest rescaled.
#
# With `shrink = NULL` two decorrelating maps compete as well: the
# correlations shrunk by the evidence's amount, and not shrunk.  The
# evidence weighs how well the prior explains the features; where the
# cases are many against the features it can still shrink a correlation
# the labels depend on, so each map stacks its own candidates on the same
# folds and the better stacked score wins (the evidence's on a tie, and
# alone where a fold cannot be fitted unshrunk).  Returns the parts'
# lambdas and weights, the chosen map's candidates' cross-validated log
# losses, the shrinkage to fit with (NULL: the evidence's), each map's
# stacked loss and the covariance factor (`calibrate`).
#
# The factor t multiplies every candidate's within-class scale matrix:
# the folds' predictives are multivariate t, so that of any t follows
# from the folds' squared distances (spread_cv()).  With `calibrate =
# TRUE` it is the t that scores best given the chosen map's stacking
# weights (choose_calibration()), and the weights are then chosen again
# given t where that scores better; a given t is used as it is, with the
# same second choice of weights, so a fit given the factor it chose is
# the same fit.  The maps compete uncalibrated (`shrink_cv`), which
# leaves the choice of map as it was and calibrates one stack only.  Tails heavier than the model's, or classes too few to
# estimate their covariance, show as t > 1.
stack_parts <- 3L
choose_spread <- function(spread, X, g, classes, shrink, k0, a0, m0, alpha,
                          calibrate, call, floor = NULL) {
  if (is.numeric(spread)) {
    return(list(choice = "given", lambda = spread, weight = 1,
                shrink = shrink))
  }
  lambdas <- c(1, spread_grid)
  use <- if (spread == "class") -1L else seq_along(lambdas)
  cases <- spread_cases(X, g)
  # (the whole data's variance floor: a fold may miss a rare level)
  cases$floor <- floor
  weights_of <- function(loss) {
    w <- numeric(length(lambdas))
    w[use] <- stack_weights(exp(-loss[, use, drop = FALSE]))
    w[w < 0.01 | rank(-w, ties.method = "first") > stack_parts] <- 0
    w <- w / sum(w)
    names(w) <- c("shared", format(spread_grid))
    w
  }
  stack_score <- function(loss, w) -mean(log(exp(-loss) %*% w))
  stacked <- function(s) {
    cvr <- spread_cv(cases, classes, s, k0, a0, m0, alpha, spread_grid)
    if (is.null(cvr)) return(NULL)
    w <- weights_of(cvr$loss)
    list(loss = cvr$loss, w = w, score = stack_score(cvr$loss, w), cvr = cvr)
  }
  # The chosen map's stack calibrated: t given its weights, then the
  # weights again given t where they score better.
  calibrated <- function(best) {
    t <- if (isTRUE(calibrate)) choose_calibration(best$cvr, best$w) else
      if (isFALSE(calibrate)) 1 else calibrate
    if (t != 1) {
      loss <- cv_loss(best$cvr, t)
      w_t <- weights_of(loss)
      best$w <- if (stack_score(loss, w_t) < stack_score(loss, best$w)) w_t else
        best$w
      best$loss <- loss
    }
    best$t <- t
    best
  }
  best <- stacked(shrink)
  if (is.null(best)) {
    if (spread == "class") {
      abort_input(paste0(
        "`spread = \"class\"` could not cross-validate the pooling ",
        "strength (a class too small to split, or a fold that cannot be ",
        "fitted); give it as a number in (0, 1)"), call)
    }
    return(list(choice = "shared", lambda = 1, weight = 1, cv = NULL,
                shrink = shrink))
  }
  shrink_cv <- NULL
  if (is.null(shrink)) {
    none <- stacked(0)
    shrink_cv <- c(evidence = best$score,
                   none = if (is.null(none)) NA_real_ else none$score)
    if (!is.null(none) && none$score < best$score) {
      best <- none
      shrink <- 0
    }
  }
  best <- calibrated(best)
  cv <- colMeans(best$loss)
  names(cv) <- names(best$w)
  keep <- best$w > 0
  list(choice = if (!any(keep[-1L])) "shared" else "stacked",
       lambda = lambdas[keep], weight = unname(best$w[keep]), cv = cv,
       weights = best$w, shrink = shrink, shrink_cv = shrink_cv,
       calibration = if (isTRUE(calibrate)) best$t)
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

# The covariance factor of a fit and how it came: "cv" (chosen by the
# spread's cross-validation), "given", "off" (`calibrate = FALSE`) or
# "none" (`calibrate = TRUE` where no cross-validation ran: a given or
# shared spread, `decorrelate = FALSE`, folds that cannot be fitted).
fit_calibration <- function(calibrate, spread_fit) {
  if (is.numeric(calibrate)) return(list(factor = calibrate, by = "given"))
  if (isFALSE(calibrate)) return(list(factor = 1, by = "off"))
  t <- spread_fit$calibration
  if (is.null(t)) list(factor = 1, by = "none") else
    list(factor = t, by = "cv")
}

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

# The columns of X with one value (or none) in all their observed cases.
constant_columns <- function(X) {
  vapply(seq_len(ncol(X)), function(j) {
    r <- suppressWarnings(range(X[, j], na.rm = TRUE))
    !is.finite(r[1L]) || r[1L] == r[2L]
  }, logical(1))
}

# What predict() needs as newdata to give the training cases' predictions,
# and their labels: the model matrix of the cases the fit used (in the
# features' original units, missing values kept where the fit used the
# others) and the factor of their classes.  Other verbs pass their own
# frame and call in `...`: the fit keeps its cases, so they are not needed.
training_cases <- function(object, ...) {
  object$training
}

# predict() for a fit.  The cases are taken by the original feature names
# (for a formula fit, the formula's model matrix is built on them) and
# mapped through the decorrelating map if the fit has one; "exact"
# evaluates the Student-t predictive on the log scale in chunks, "draws"
# averages over the fit's draws with pred_gau() (the predict method of the
# classifier object), the route a sampler's draws take.
predict.gau_fit <- function(object, newdata,
                            type = c("prob", "class", "density", "draws",
                                     "interval"),
                            method = c("exact", "draws"), prior = NULL,
                            cl = NULL, far = 1e-6, ...) {
  call <- generic_call(predict)
  type <- check_choice(type, c("prob", "class", "density", "draws",
                               "interval"), "type", call)
  per_draw <- type %in% c("draws", "interval")
  # Per-draw types are the draws' own: they take that route unless told
  # otherwise, and are refused with method = "exact" said outright.
  method <- if (missing(method) && per_draw) "draws" else
    check_choice(method, c("exact", "draws"), "method", call)
  cl <- check_cl(cl, call)
  # What `...` may hold: the per-draw and pass-on arguments of the
  # classifier object's predict(), used by the draw-based method only.
  passed_on <- setdiff(
    c(names(formals(predict.gau_draws)), names(formals(pred_gau))),
    c("object", "newdata", "type", "prior", "cl", "...", "x", "mu", "sigma",
      "log_prior")
  )
  dots <- list(...)
  check_dots_names(dots, passed_on, "predict() for gau_fit objects", call,
                   takes = union(setdiff(names(formals(predict.gau_fit)),
                                         c("object", "...")), passed_on))
  progress <- dots$progress
  if (method == "exact") {
    if (per_draw) {
      abort_input(sprintf(paste0(
        "`type = \"%s\"` gives per-draw probabilities, which need ",
        "`method = \"draws\"`"), type), call)
    }
    extra <- setdiff(names(dots), "progress")
    if (length(extra) > 0L || length(dots) > length(names(dots))) {
      abort_input(sprintf(
        "predict() of a fit with `method = \"exact\"` has no use for %s",
        if (length(extra) > 0L) sprintf("the argument `%s`", extra[1L]) else
          "an unnamed argument"
      ), call)
    }
  }
  check_far(far, call)
  if (missing(newdata) || is.null(newdata)) {
    newdata <- training_cases(object)$x
  }
  # A decorrelated fit's exact predictive and its draws both take the
  # marginal over the observed features.
  x <- fit_cases(object, newdata, call, allow_na = TRUE)
  log_prior <- object$log_prior
  if (!is.null(prior)) log_prior <- prior_log_weights(prior, object$classes, call)
  na_rows <- if (!is.null(object$map) && anyNA(x)) {
    which(rowSums(is.na(x)) > 0L)
  } else integer()
  z <- model_units(object, if (length(na_rows) > 0L) x[-na_rows, , drop = FALSE] else x)
  need_far <- !per_draw || method == "exact"
  # The far flag needs the tail probability only where it is below `far`.
  far_level <- if (type == "density") NULL else far
  ex <- if (method == "exact" || type == "density") {
    exact_predictive(object, z, log_prior, cl, progress, call, far_level)
  } else {
    exact_predictive(object, z, log_prior, NULL, FALSE, call, far_level)
  }
  if (length(na_rows) > 0L) {
    part <- niw_missing(object, x[na_rows, , drop = FALSE], log_prior,
                        far_level)
    whole <- list(prob = matrix(0, nrow(x), length(object$classes)),
                  log_density = double(nrow(x)), p_far = double(nrow(x)))
    whole$prob[-na_rows, ] <- ex$prob
    whole$prob[na_rows, ] <- part$prob
    for (v in c("log_density", "p_far")) {
      whole[[v]][-na_rows] <- ex[[v]]
      whole[[v]][na_rows] <- part[[v]]
    }
    ex <- whole
  }

  if (type == "density") {
    # In the units of the cases as given: the transform's log Jacobian added.
    ex$log_density <- ex$log_density + transform_log_jacobian(object$transform, x)
    return(data.frame(log_density = ex$log_density, p_far = ex$p_far,
                      far = ex$p_far < far, row.names = rownames(x)))
  }
  is_far <- need_far & !is.na(ex$p_far) & ex$p_far < far
  warn_far(is_far, rownames(x), call)
  if (method == "draws" && !is.null(object$niw)) {
    # A decorrelated fit's draws are those of its NIW posterior, which do
    # not share one rotation: evaluated in R, draw by draw.
    return(niw_draws_predict(object, x, log_prior, type, dots$ndraws,
                             dots$level %||% 0.9, cl,
                             check_progress(progress, call), call))
  }
  if (method == "draws") {
    # The prior, checked here once, goes in as the object's own; the draws
    # are of the features the object holds (the rotated ones when the fit
    # decorrelates).
    object$log_prior <- log_prior
    cases <- if (is.null(object$map)) x else z
    # The fit has warned about far cases itself, from its exact predictive.
    return(predict.gau_draws(object, cases, type = type, cl = cl, far = 0, ...))
  }
  prob <- ex$prob
  dimnames(prob) <- list(rownames(x), object$classes)
  if (type == "class") {
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }
  prob
}

# The cases of `newdata` as a matrix of the fit's input features, in their
# original units.
fit_cases <- function(object, newdata, call, allow_na = FALSE) {
  if (!is.null(object$terms)) {
    # A formula fit builds its model matrix on newdata as it did on the
    # training data; a numeric matrix whose columns are the model matrix's
    # own (as training_cases() gives it) is that matrix already.
    as_mm <- is_numbers(newdata) && length(dim(newdata)) == 2L &&
      !is.null(colnames(newdata)) && all(object$inputs %in% colnames(newdata))
    if (!as_mm && is.matrix(newdata) && !is.null(colnames(newdata))) {
      newdata <- as.data.frame(newdata)
    }
    if (!as_mm && is.data.frame(newdata)) {
      newdata <- newdata_model_matrix(object, newdata, call)
    }
  }
  inputs <- object$inputs
  all_inputs <- object$dropped$inputs
  if (!is.null(all_inputs) && is.null(object$terms)) {
    # The x/y interface: newdata may have the columns the fit left out (by
    # name, or all columns unnamed); they are ignored.
    cols <- if (is.data.frame(newdata)) names(newdata) else colnames(newdata)
    if (is.null(cols) || !all(inputs %in% cols)) {
      x <- newdata_matrix(newdata, all_inputs, call)
      newdata <- x[, inputs, drop = FALSE]
    }
  }
  x <- newdata_matrix(newdata, inputs, call)
  x <- apply_transform(object$transform, x, call)
  if (!is.null(object$map) && anyNA(x) && !(allow_na && !is.null(object$niw))) {
    # Leaving a feature out integrates it away only when the features are
    # independent given the class; each rotated feature depends on every
    # measured one, so the rotated draws (as the draw-by-draw verbs see
    # them) cannot leave a value out.  predict() can: it takes the marginal
    # of the observed features in their original units, per draw and in
    # the exact predictive.
    has_na <- is.na(x)
    i <- which(rowSums(has_na) > 0L)[1L]
    abort_input(sprintf(
      paste0("`newdata` has a missing value (row %s, `%s`); the stored ",
             "draws of a fit with `decorrelate = TRUE` (which log_lik() and ",
             "the draw-by-draw verbs use) cannot leave a measurement out ",
             "exactly: predict() can, or fill it in, drop the case, or fit ",
             "with `decorrelate = FALSE`"),
      rownames(x)[i] %||% fmt_count(i),
      colnames(x)[has_na[i, ]][1L]
    ), call)
  }
  x
}

# Cases (in the input features, as fit_cases() gives them) in the features
# the fit's draws hold: the same for a fit without the decorrelating map,
# the rotated features z1, z2, ... for one with it.  The verbs that work
# draw by draw (log_lik(), the "draws" method) see the cases through this.
draw_cases <- function(object, x) {
  if (is.null(object$map)) x else model_units(object, x)
}

# newdata's model matrix, built as the fit's: its variables checked by name,
# its factors' levels against the training levels.
newdata_model_matrix <- function(object, newdata, call) {
  tt <- object$feature_terms
  # The variables the features use; others the formula names (removed by
  # `. - a`, say) newdata need not have.
  fac <- attr(tt, "factors")
  used <- rownames(fac)[rowSums(fac != 0) > 0]
  needed <- unique(unlist(lapply(used, function(v) all.vars(str2lang(v)))))
  missing <- setdiff(needed, names(newdata))
  if (length(missing) > 0L) {
    abort_input(sprintf(
      "`newdata` has no column `%s`, a variable of the model's formula",
      missing[1L]
    ), call)
  }
  for (v in setdiff(all.vars(tt), names(newdata))) {
    newdata[[v]] <- rep(NA_real_, nrow(newdata))
  }
  for (v in names(object$xlevels)) {
    if (!v %in% names(newdata)) next
    given <- newdata[[v]]
    seen <- unique(as.character(given[!is.na(given)]))
    new <- setdiff(seen, object$xlevels[[v]])
    if (length(new) > 0L) {
      abort_input(sprintf(
        "column `%s` of `newdata` has the level \"%s\", which the training data do not have (%s)",
        v, new[1L], paste0("\"", object$xlevels[[v]], "\"", collapse = ", ")
      ), call)
    }
  }
  # A column of NA alone is logical in R; where the training variable was
  # numeric it holds missing numbers.
  classes <- attr(object$terms, "dataClasses")
  for (v in intersect(names(classes)[classes == "numeric"], names(newdata))) {
    col <- newdata[[v]]
    if (is.logical(col) && all(is.na(col))) newdata[[v]] <- as.double(col)
  }
  mf <- tryCatch({
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = object$xlevels)
    known <- classes[intersect(names(classes), names(mf))]
    if (length(known) > 0L) stats::.checkMFClasses(known, mf)
    mf
  }, error = function(e) abort_input(sprintf(
    "`newdata` does not hold the features of the model: %s",
    conditionMessage(e)
  ), call))
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  X <- X[, attr(X, "assign") != 0L, drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  dropped <- object$dropped
  if (!is.null(dropped)) {
    # Columns the fit left out, constant in its training cases.  A case
    # whose value differs there (a level of a factor no training case had)
    # says nothing the fit can use about that term: its term's other
    # columns are made missing, so that the prediction marginalises the
    # term (as it does a measurement left out) instead of reading the case
    # as the reference level.
    out <- setdiff(dropped$inputs, object$inputs)
    for (d in out) {
      differs <- which(!is.na(X[, d]) & X[, d] != dropped$value[[d]])
      if (length(differs) == 0L) next
      same_term <- dropped$assign == dropped$assign[match(d, dropped$inputs)]
      kin <- intersect(dropped$inputs[same_term], object$inputs)
      X[differs, kin] <- NA
    }
    X <- X[, object$inputs, drop = FALSE]
  }
  X
}

# R's model methods for a fit.

# The log marginal likelihood of the training data (labels and features)
# under the conjugate model, in closed form.
logLik.gau_fit <- function(object, ...) {
  p <- length(object$inputs)
  n_classes <- length(object$classes)
  structure(object$log_evidence,
            df = p * n_classes + p + n_classes - 1L,
            nobs = object$n_obs, class = "logLik")
}

fitted.gau_fit <- function(object, ...) {
  predict(object, type = "prob", method = "exact")
}

# How many training cases and values the fit used, and what it dropped.
print_used <- function(used, na_action) {
  if (length(na_action) > 0L) {
    cat(sprintf("%s dropped for missing values (`na.action`)\n",
                n_of(length(na_action), "case")))
  }
  if (is.null(used)) return(invisible())
  if (used$dropped_class > 0L) {
    cat(sprintf("%s dropped: class missing\n",
                n_of(used$dropped_class, "case")))
  }
  if (used$missing > 0L) {
    cat(sprintf("%s of %s used; %s missing, left out feature by feature\n",
                n_of(used$values, "value"), fmt_count(used$values + used$missing),
                fmt_count(used$missing)))
  }
}

print.gau_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                          ...) {
  cat("Gaussian classifier fitted by gau_fit()\n")
  if (!is.null(x$call)) {
    cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  }
  print_used(x$used, x$na_action)
  cat(sprintf("%s, %s: %s\n",
              n_of(sum(x$counts), "training case"),
              n_of(length(x$classes), "class", "classes"),
              paste(sprintf("%s (%d)", x$classes, x$counts),
                    collapse = ", ")))
  if (!is.null(x$dropped)) {
    gone <- setdiff(x$dropped$inputs, x$inputs)
    cat(sprintf("left out (one value in every training case): %s\n",
                paste(gone, collapse = ", ")))
  }
  cat(sprintf("%s: %s%s\n", n_of(length(x$inputs), "feature"),
              paste(x$inputs, collapse = ", "),
              if (is.null(x$map)) "" else
                ", decorrelated by the pooled within-class covariance"))
  cat(format_transform(x$transform, digits), sep = "")
  if (!is.null(x$map)) {
    by <- x$map$shrink_by %||% "given"
    cat(if (by == "cv") {
      paste0("within-class correlations not shrunk (cross-validated ",
             "better than by the evidence's amount)\n")
    } else {
      sprintf("within-class correlations shrunk by %s (%s)\n",
              format(x$map$shrink, digits = digits),
              if (by == "evidence") "the evidence's amount" else "given")
    })
  }
  sp <- x$spread
  if (!is.null(sp) && !identical(sp$choice, "shared")) {
    parts <- sprintf("%s%s", ifelse(sp$lambda >= 1, "shared",
                                    paste0("class lambda ", format(sp$lambda))),
                     if (length(sp$lambda) > 1L)
                       sprintf(" (%s)", format(sp$weight, digits = 2)) else "")
    cat(sprintf("spread: %s%s\n",
                if (length(sp$lambda) > 1L) "stacked, " else "",
                paste(parts, collapse = ", ")))
  }
  cal <- x$calibration
  if (!is.null(cal) && cal$by %in% c("cv", "given")) {
    cat(sprintf("within-class covariance scaled by %s (%s)\n",
                format(cal$factor, digits = digits),
                if (cal$by == "cv") "calibration chosen by cross-validation"
                else "given"))
  }
  cat(sprintf("%s drawn from the exact posterior\n",
              n_of(dim(x$mu)[3L], "draw")))
  cat("class probabilities (posterior mean):",
      paste(sprintf("%s %s", x$classes,
                    format(exp(x$log_prior), digits = digits)),
            collapse = ", "), "\n")
  invisible(x)
}

# Posterior means and central intervals from the exact posterior: mu[j, c]
# is Student-t with 2 a[j] degrees of freedom, location m[j, c] and squared
# scale b[j] / (a[j] k[j, c]); sigma[j]^2 is inverse-gamma(a[j], b[j]), so
# E[sigma] = sqrt(b) Gamma(a - 1/2) / Gamma(a) and its quantiles are those
# of sqrt(b / gamma(a, 1)).
summary.gau_fit <- function(object, level = 0.95, ...) {
  call <- generic_call(summary)
  check_mass(level, "level", call)
  # In the units of the fit's statistics, multiplied back at the end, so
  # that nothing overflows for data at the edge of double range.
  post <- object$std
  unit <- if (is.null(object$map)) object$unit else rep(1, length(post$a))
  tail <- (1 - level) / 2
  p <- length(object$features)
  classes <- object$classes
  scale_mu <- sqrt(post$b / post$a / post$k) * unit
  t_q <- stats::qt(1 - tail, df = 2 * post$a)
  mu <- data.frame(
    feature = rep(object$features, length(classes)),
    class = rep(classes, each = p),
    mean = as.vector(post$m * unit),
    lower = as.vector(post$m * unit - t_q * scale_mu),
    upper = as.vector(post$m * unit + t_q * scale_mu)
  )
  sigma <- data.frame(
    feature = object$features,
    mean = sqrt(post$b) * exp(lgamma(post$a - 0.5) - lgamma(post$a)) * unit,
    lower = sqrt(post$b / stats::qgamma(1 - tail, post$a)) * unit,
    upper = sqrt(post$b / stats::qgamma(tail, post$a)) * unit,
    row.names = NULL
  )
  structure(list(
    call = object$call, mu = mu, sigma = sigma, level = level,
    mu_inputs = if (!is.null(object$map)) input_means(object, tail),
    prior = object$prior, counts = object$counts,
    class_prob = exp(object$log_prior), decorrelated = !is.null(object$map),
    draws = dim(object$mu)[3L], used = object$used,
    transform = object$transform
  ), class = "summary.gau_fit")
}

# The class means of a decorrelated fit in the original features' units:
# x = center + z %*% solve(rotation), a linear map, so the posterior mean is
# the map of the rotated means' posterior mean; the intervals are taken
# from the fit's own draws (those of its normal-inverse-Wishart posterior,
# as coef() and tidy() read them), whose combinations of Student-t
# coordinates have no closed-form quantiles.
input_means <- function(object, tail) {
  map <- object$map
  back <- solve(map$unit_rotation)                      # P x P
  to_inputs <- function(z) (sweep(z %*% back, 2L, -map$unit_center)) *
    rep(map$unit, each = nrow(z))
  classes <- object$classes
  draws_mu <- if (!is.null(object$niw)) {
    fit_cov_draws(object, NULL, full = FALSE)$mu
  }
  rows <- lapply(seq_along(classes), function(c) {
    mean <- to_inputs(t(object$std$m[, c]))
    drawn <- if (is.null(draws_mu)) to_inputs(t(object$mu[, c, ])) else
      t(matrix(draws_mu[, c, ], dim(draws_mu)[1L]))
    q <- apply(drawn, 2L, stats::quantile, c(tail, 1 - tail), names = FALSE)
    data.frame(feature = object$inputs, class = classes[c],
               mean = as.vector(mean), lower = q[1L, ], upper = q[2L, ])
  })
  untransform_table(object$transform, do.call(rbind, rows))
}

print.summary.gau_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  pct <- paste0(format(100 * x$level), "%")
  cat("Gaussian classifier fitted by gau_fit()\n")
  if (!is.null(x$call)) {
    cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  }
  if (x$decorrelated) {
    cat("Features decorrelated: parameters below are of the rotated",
        "features z1, z2, ...\n")
  }
  print_transform_table(x$transform, digits)
  cat("\nClass counts and posterior mean class probabilities:\n")
  print(data.frame(n = x$counts, probability = x$class_prob), digits = digits)
  if (!is.null(x$mu_inputs)) {
    cat(sprintf(paste0("\nClass means in the original features' units: ",
                       "posterior mean, %s interval (from the %s)\n"),
                pct, n_of(x$draws, "draw")))
    print(x$mu_inputs, digits = digits, row.names = FALSE)
  }
  cat(sprintf("\nClass means mu[feature, class]%s: posterior mean, %s interval\n",
              if (x$decorrelated) " of the rotated features" else "", pct))
  print(x$mu, digits = digits, row.names = FALSE)
  cat(sprintf("\nStandard deviations sigma[feature]: posterior mean, %s interval\n",
              pct))
  print(x$sigma, digits = digits, row.names = FALSE)
  cat("\nPrior: sigma^2 ~ inverse-gamma(a0, b0), mu | sigma ~ normal(m0,",
      "sigma^2 / k0),\n  class proportions ~ Dirichlet(alpha)\n")
  pr <- x$prior
  print(data.frame(k0 = pr$k0, a0 = pr$a0, b0 = pr$b0, m0 = pr$m0),
        digits = digits)
  cat("alpha:", paste(sprintf("%s %s", names(pr$alpha),
                              format(pr$alpha, digits = digits)),
                      collapse = ", "), "\n")
  cat(sprintf("(%s drawn from this posterior)\n", n_of(x$draws, "draw")))
  invisible(x)
}
