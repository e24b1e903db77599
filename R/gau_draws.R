# The classifier object: posterior draws of a Gaussian classifier in the
# layout the native routine reads, with the names and facts that travel with
# them.
#
# A "gau_draws" object is a list with
#   mu         P x C x S double array of class means, dimnames
#              list(features, classes, NULL)
#   sigma      P x S double matrix of standard deviations, every one finite
#              and positive, dimnames list(features, NULL)
#   log_prior  length-C double vector of log class probabilities (they
#              sum to 1 on the probability scale), named by class
#   classes    character vector of the C class names
#   features   character vector of the P feature names, or NULL when the
#              draws came without any
#   n_chains   number of chains the draws came from (draws stored chain after
#              chain, each chain's draws in order), or NA when not known
#   origin     one line saying where the draws came from
# Objects made by a fit add fields of their own and put their own class in
# front of "gau_draws".

# The low-level constructor: arguments already checked and in the layout
# above; it only assembles the object.
new_gau_draws <- function(mu, sigma, log_prior, classes, features = NULL,
                          n_chains = NA_integer_, origin = "draws",
                          ..., class = character()) {
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  names(log_prior) <- classes
  structure(
    list(
      mu = mu, sigma = sigma, log_prior = log_prior, classes = classes,
      features = features, n_chains = as.integer(n_chains), origin = origin,
      ...
    ),
    class = c(class, "gau_draws")
  )
}

# The cases of `newdata` (a data frame or a numeric matrix) as a double
# matrix whose columns are `features` in order.  Named columns are matched by
# name (order free, extra columns ignored, a missing one named); unnamed ones
# are taken in feature order and checked by count.  Missing values stay NA.
newdata_matrix <- function(newdata, features, call, arg = "newdata") {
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
  n_features <- length(features)
  if (!is.null(cols) && !is.null(features)) {
    missing <- setdiff(features, cols)
    if (length(missing) > 0L) {
      abort_input(sprintf(
        "`%s` has no column `%s`, a feature of the model",
        arg, missing[1L]
      ), call)
    }
    pick <- match(features, cols)
  } else {
    if (ncol(newdata) != n_features) {
      abort_input(sprintf(
        "`%s` must have %s, one per feature, not %s",
        arg, n_of(n_features, "column"), fmt_count(ncol(newdata))
      ), call)
    }
    pick <- seq_len(n_features)
  }
  if (is.data.frame(newdata)) {
    for (j in pick) {
      if (!is_numbers(newdata[[j]]) || !is.null(dim(newdata[[j]]))) {
        abort_input(sprintf(
          "column `%s` of `%s` must be numeric, not %s",
          cols[j], arg, describe_value(newdata[[j]])
        ), call)
      }
    }
    rn <- if (.row_names_info(newdata) > 0L) row.names(newdata) else NULL
    m <- matrix(as.double(unlist(newdata[pick], use.names = FALSE)),
                nrow = nrow(newdata), ncol = length(pick),
                dimnames = list(rn, features))
  } else {
    m <- newdata[, pick, drop = FALSE]
    storage.mode(m) <- "double"
    colnames(m) <- features
  }
  m
}
