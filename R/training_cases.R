# provisional: replaced by the fit's own.
#
# The training cases of a fit, found again from its call as MASS::lda does:
# the data are not kept in the fit but evaluated anew, the formula
# interface's in the formula's environment, the x / y interface's in `env`
# (the caller's frame), with the fit's subset and na.action applied.  Gives
# list(x = what predict() takes as newdata, y = the factor of labels).
training_cases <- function(object, env = parent.frame(), call = NULL) {
  fc <- object$call
  if (is.null(fc)) {
    abort_input("the fit has no call to find its training data from", call)
  }
  found <- tryCatch({
    if (!is.null(object$terms)) {
      tenv <- environment(object$terms)
      mf <- fc[c(1L, match(c("formula", "data", "subset", "na.action"),
                           names(fc), 0L))]
      mf$drop.unused.levels <- FALSE
      mf[[1L]] <- quote(stats::model.frame)
      mf <- eval(mf, tenv)
      data <- if (is.null(fc$data)) NULL else eval(fc$data, tenv)
      x <- stats::get_all_vars(object$feature_terms,
                               data = if (is.null(data)) tenv else data)
      if (!is.data.frame(x)) x <- as.data.frame(x)
      x <- x[match(row.names(mf), row.names(x)), , drop = FALSE]
      list(x = x, y = mf[[1L]])
    } else {
      x <- eval(fc$x, env)
      y <- eval(fc$y, env)
      x <- if (is.data.frame(x)) x else
        as.data.frame(unclass(if (is.null(dim(x))) matrix(x) else x),
                      optional = TRUE)
      names(x) <- object$inputs
      rows <- seq_len(nrow(x))
      if (!is.null(fc$subset)) rows <- rows[eval(fc$subset, env)]
      frame <- x[rows, , drop = FALSE]
      frame[[".class"]] <- y[rows]
      na <- if (is.null(fc$na.action)) stats::na.omit else
        eval(fc$na.action, env)
      frame <- match.fun(na)(frame)
      list(x = frame[object$inputs], y = frame[[".class"]])
    }
  }, error = function(e) NULL)
  if (is.null(found) || length(found$y) != sum(object$counts)) {
    abort_input(paste0(
      "the training data of the fit cannot be found again as they were ",
      "(they are evaluated anew from the fit's call); pass `newdata` and ",
      "`truth`"
    ), call)
  }
  found$y <- factor(as.character(found$y), levels = object$classes)
  found
}
