# gau_fit(): the Gaussian classifier fitted from data by its conjugate
# posterior (R/fit-conjugate.R), through its formula and x/y interfaces.

#' @rdname gau_fit
#' @export
gau_fit <- function(x, ...) UseMethod("gau_fit")

# The formula interface, as MASS::lda.formula() is written: the model frame
# (`subset` and `na.action` applied by model.frame()), its model matrix,
# then the fit of those columns that the x/y interface makes too.
#' @rdname gau_fit
#' @method gau_fit formula
#' @export
gau_fit.formula <- function(formula, data = NULL, subset, na.action,
                            draws = 4000, prior = gau_prior(),
                            spread = gau_spread(), contrasts = NULL,
                            transform = "none", ...) {
  call <- fit_call(match.call())
  refuse_weights(names(match.call(expand.dots = FALSE)$...), call)
  controls <- fit_controls(
    c(if (!missing(prior)) list(prior = prior),
      if (!missing(spread)) list(spread = spread)),
    list(...), call)
  # The model frame as lm() builds it: `subset` and `na.action` evaluated
  # in `data`, the formula's environment behind it.
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  design <- formula_design(mf, contrasts, call)
  fit <- fit_conjugate(design$X, stats::model.response(mf),
                       y_arg = deparse1(formula[[2L]]), x_arg = NULL,
                       draws = draws, prior = controls$prior,
                       control = controls$spread, missing_ok = TRUE,
                       call = call, transform = transform)
  fit <- formula_parts(fit, design, mf)
  fit$far_reference <- far_reference(fit, call)
  fit$call <- call
  fit
}

# The model matrix of a formula's model frame as lm() and lda() build it,
# without the intercept: factors and logicals dummy-coded by the contrasts
# (treatment contrasts for unordered factors by default), transformations,
# poly(), interactions.  Returns it (`X`) with the terms it was built from
# (`mt`, less those of single-valued factors), its columns' terms
# (`assign`), which of them are numeric (`far_columns`) and the contrasts.
formula_design <- function(mf, contrasts, call) {
  mt <- check_formula_terms(attr(mf, "terms"), call)
  mt <- drop_single_valued(mf, mt, call)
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
  list(X = X, mt = mt, assign = assign[keep], far_columns = far_columns,
       contrasts = contr)
}

check_formula_terms <- function(mt, call) {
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
  mt
}

# A factor with a single value in the training cases has no contrasts:
# its terms are left out of the model (newdata's values of it ignored).
drop_single_valued <- function(mf, mt, call) {
  single <- single_valued(mf)
  if (length(single) == 0L) return(mt)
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
  stats::drop.terms(mt, gone, keep.response = TRUE)
}

# What a formula fit keeps besides the fit of its model matrix, for
# predict() on newdata.
formula_parts <- function(fit, design, mf) {
  mt <- design$mt
  far_columns <- design$far_columns
  # The full model matrix's columns that the fit left out, by their term,
  # for newdata_model_matrix().
  if (!is.null(fit$dropped)) {
    fit$dropped$assign <- design$assign
    far_columns <- far_columns[match(fit$inputs, fit$dropped$inputs)]
  }
  fit$terms <- mt
  # The terms predict() evaluates on newdata, with the training data's
  # poly() coefficients and the like (their "predvars").
  fit$feature_terms <- stats::delete.response(mt)
  fit$contrasts <- design$contrasts
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$far_columns <- if (any(far_columns)) far_columns else NULL
  fit$na_action <- attr(mf, "na.action")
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

# The x/y interface: the features a numeric matrix or a data frame of
# numeric columns, the classes a factor or character vector; `subset` and
# `na.action` applied by model.frame() as the formula interface applies
# them.
#' @rdname gau_fit
#' @method gau_fit default
#' @export
gau_fit.default <- function(x, y, subset = NULL, na.action = stats::na.omit,
                            draws = 4000, prior = gau_prior(),
                            spread = gau_spread(), transform = "none", ...) {
  call <- fit_call(match.call())
  refuse_weights(names(match.call(expand.dots = FALSE)$...), call)
  controls <- fit_controls(
    c(if (!missing(prior)) list(prior = prior),
      if (!missing(spread)) list(spread = spread)),
    list(...), call)
  x_arg <- deparse1(substitute(x))
  y_arg <- deparse1(substitute(y))
  X <- feature_matrix(x, x_arg, call)
  check_classes(y, nrow(X), y_arg, x_arg, call)
  cases <- xy_frame(X, y, subset, na.action, x_arg, call)
  fit <- fit_conjugate(cases$X, cases$y, y_arg = y_arg, x_arg = x_arg,
                       draws = draws, prior = controls$prior,
                       control = controls$spread,
                       missing_ok = cases$keep_na, call = call,
                       transform = transform)
  if (length(cases$na_rows) > 0L) {
    fit$na_action <- structure(cases$na_rows, class = "omit")
  }
  fit$far_reference <- far_reference(fit, call)
  fit$call <- call
  fit
}

# `x` as the numeric matrix of the features, each column named.
feature_matrix <- function(x, x_arg, call) {
  if (is.data.frame(x)) {
    cols <- names(x)
    check_column_names(cols, x_arg, call)
    for (j in seq_along(x)) {
      v <- x[[j]]
      if (!is_numbers(v) || !is.null(dim(v))) {
        abort_input(sprintf(
          paste0("column `%s` of `%s` must be %s, not %s; give factors ",
                 "through the formula interface, which dummy-codes them"),
          cols[j], x_arg, if (is.null(dim(v))) "numeric" else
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
  X
}

# `y`: a factor or character vector, one class per row of the features.
check_classes <- function(y, n, y_arg, x_arg, call) {
  if (!is.factor(y) && !is.character(y) ||
      !is.null(dim(y)) && !is.factor(y)) {
    abort_input(sprintf(
      "`%s` must be a factor or a character vector of classes, not %s",
      y_arg, describe_value(y)
    ), call)
  }
  if (length(y) != n) {
    abort_input(sprintf(
      "`%s` must have %s, one per row of `%s`, not %s",
      y_arg, n_of(n, "element"), x_arg, fmt_count(length(y))
    ), call)
  }
}

# The training cases of the x/y interface through model.frame(), the
# features one matrix variable of it: the rows of `subset` (checked here,
# since model.frame() would read an index past the end as a case of
# missing values), and the missing values as `na.action` says: na.pass
# keeps them (used feature by feature), na.fail refuses them, and any
# other na.action drops the cases that have one, as na.omit does.  Rows
# are copied only when some are left out.  Returns the features `X`, the
# classes `y`, the rows dropped for missing values (`na_rows`, as rows of
# `x`) and whether missing values are kept (`keep_na`).
xy_frame <- function(X, y, subset, na.action, x_arg, call) {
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
  na_fun <- match.fun(na.action)
  keep_na <- identical(na_fun, stats::na.pass)
  act <- if (keep_na) stats::na.pass else if (identical(na_fun, stats::na.fail)) {
    function(object) {
      if (anyNA(object)) {
        abort_input(
          "`na.action = na.fail` and the training data have missing values",
          call)
      }
      object
    }
  } else {
    stats::na.omit
  }
  frame <- xy_model_frame(X, y, if (!identical(rows, seq_len(nrow(X)))) rows,
                          act)
  na_rows <- attr(frame, "na.action")
  list(X = frame$X, y = frame$y, keep_na = keep_na,
       na_rows = if (is.null(na_rows)) integer() else rows[unclass(na_rows)])
}

# model.frame() of the classes and the feature matrix (`subset` the rows,
# NULL for all).
xy_model_frame <- function(X, y, subset, na.action) {
  stats::model.frame(~ y + X, data = list(y = y, X = X), subset = subset,
                     na.action = na.action, drop.unused.levels = FALSE)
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
  refuse_dots(list(...), fun, call)
}

# What predict() needs as newdata to give the training cases' predictions,
# and their labels: the model matrix of the cases the fit used (in the
# features' original units, missing values kept where the fit used the
# others) and the factor of their classes.  Other verbs pass their own
# frame and call in `...`: the fit keeps its cases, so they are not needed.
training_cases <- function(object, ...) {
  object$training
}
