# gau_fit(): the Gaussian classifier fitted from data by its conjugate
# posterior (R/fit-conjugate.R), through its formula and x/y interfaces.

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

# What predict() needs as newdata to give the training cases' predictions,
# and their labels: the model matrix of the cases the fit used (in the
# features' original units, missing values kept where the fit used the
# others) and the factor of their classes.  Other verbs pass their own
# frame and call in `...`: the fit keeps its cases, so they are not needed.
training_cases <- function(object, ...) {
  object$training
}
