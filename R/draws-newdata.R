# The cases of `newdata` (a data frame or a numeric matrix) as a double
# matrix whose columns are `features` in order.  Named columns are matched by
# name (order free, extra columns ignored, a missing or twice-named one
# named); unnamed ones are taken in feature order and checked by count.  A
# model without feature names (`n_features` then gives the count) takes only
# unnamed columns: matching names it does not have by position would
# silently reorder them.  Missing values stay NA; infinite values are
# refused.  The size is checked from the dimensions before anything is
# copied; `spare` columns more are counted in (the caller adds them).
newdata_matrix <- function(newdata, features, call, arg = "newdata",
                           n_features = length(features), spare = 0L) {
  pick <- newdata_columns(newdata, features, n_features, arg, call)
  size <- as.double(nrow(newdata)) * (length(pick) + spare)
  if (size > max_c_length) {
    abort_input(sprintf(paste0(
      "`%s` holds %s values in the columns the model reads (%s x %s), more ",
      "than the %s a native call can take; pass fewer cases at a time"),
      arg, fmt_count(size), n_of(nrow(newdata), "case"),
      n_of(length(pick) + spare, "column"), fmt_count(max_c_length)
    ), call)
  }
  m <- if (is.data.frame(newdata)) {
    data_frame_cases(newdata, pick, features, arg, call)
  } else {
    m <- newdata[, pick, drop = FALSE]
    storage.mode(m) <- "double"
    colnames(m) <- features
    m
  }
  # An infinite value has density 0 under every class and draw, which leaves
  # no class to prefer: refused rather than turned into NaN.
  inf <- which(is.infinite(m))
  if (length(inf) > 0L) {
    at <- arrayInd(inf[1L], dim(m))
    abort_input(sprintf(
      "`%s` must hold finite values or NA; row %s, %s, is %s",
      arg, fmt_count(at[1L]),
      if (is.null(features)) sprintf("column %d", at[2L]) else
        sprintf("column `%s`", features[at[2L]]),
      format(m[inf[1L]])
    ), call)
  }
  m
}

# The columns of `newdata` that hold the features, in feature order: by
# name, or by position for unnamed columns (then checked by count).
newdata_columns <- function(newdata, features, n_features, arg, call) {
  if (is.data.frame(newdata)) {
    cols <- names(newdata)
  } else if (is_numbers(newdata) && length(dim(newdata)) == 2L) {
    cols <- colnames(newdata)
  } else {
    abort_input(sprintf(
      "`%s` must be a data frame or a numeric matrix of cases, not %s",
      arg, describe_value(newdata)
    ), call)
  }
  if (!is.null(cols) && is.null(features)) {
    abort_input(sprintf(paste0(
      "`%s` has column names, but the model has no feature names to match ",
      "them to; build the object with `features =`, or pass an unnamed ",
      "matrix whose columns are in feature order (`unname(as.matrix(%s))`)"),
      arg, arg), call)
  }
  if (is.null(cols)) {
    if (ncol(newdata) != n_features) {
      abort_input(sprintf(
        "`%s` must have %s, one per feature, not %s",
        arg, n_of(n_features, "column"), fmt_count(ncol(newdata))
      ), call)
    }
    return(seq_len(n_features))
  }
  missing <- setdiff(features, cols)
  if (length(missing) > 0L) {
    abort_input(sprintf(
      "`%s` has no column `%s`, a feature of the model",
      arg, missing[1L]
    ), call)
  }
  twice <- features[features %in% cols[duplicated(cols)]]
  if (length(twice) > 0L) {
    abort_input(sprintf(
      "`%s` has more than one column named `%s`; keep one",
      arg, twice[1L]
    ), call)
  }
  match(features, cols)
}

# The columns `pick` of a data frame of cases as a double matrix, each
# checked to be numeric; the row names kept where the frame has its own.
data_frame_cases <- function(newdata, pick, features, arg, call) {
  cols <- names(newdata)
  for (j in pick) {
    # A column of NA alone is logical in R; it holds missing values.
    all_na <- is.logical(newdata[[j]]) && all(is.na(newdata[[j]]))
    if (!(is_numbers(newdata[[j]]) || all_na) ||
        !is.null(dim(newdata[[j]]))) {
      abort_input(sprintf(
        "column `%s` of `%s` must be numeric, not %s",
        cols[j], arg, describe_value(newdata[[j]])
      ), call)
    }
  }
  rn <- if (.row_names_info(newdata) > 0L) row.names(newdata) else NULL
  matrix(as.double(unlist(newdata[pick], use.names = FALSE)),
         nrow = nrow(newdata), ncol = length(pick),
         dimnames = list(rn, features))
}
