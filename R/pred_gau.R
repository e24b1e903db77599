pred_gau <- function(x, mu, sigma, log_prior = NULL, cl = NULL,
                     progress = NULL) {
  call <- sys.call()

  # The sizes are checked from the dimensions before x is copied: a copy
  # of a too-large x could itself exhaust memory.
  mu_dims <- if (length(dim(mu)) %in% 2:3) dim(mu)
  x <- as_case_matrix(x, call, one_feature = isTRUE(mu_dims[1L] == 1L),
                      n_classes = mu_dims[2L])
  mu <- as_mean_array(mu, call)
  sigma <- as_sd_matrix(sigma, call)

  n <- nrow(x)
  p <- ncol(x)
  d <- dim(mu)
  n_classes <- d[2L]
  n_draws <- d[3L]

  if (d[1L] != p) {
    abort_input(sprintf(
      "`mu` must have %s, one per feature (column of `x`), not %s",
      n_of(p, "row"), fmt_count(d[1L])
    ), call)
  }
  if (nrow(sigma) != p) {
    abort_input(sprintf(
      "`sigma` must have %s, one per feature, not %s",
      n_of(p, "row"), fmt_count(nrow(sigma))
    ), call)
  }
  if (ncol(sigma) != n_draws) {
    abort_input(sprintf(
      "`sigma` must have %s, one per draw of `mu`, not %s",
      n_of(n_draws, "column"), fmt_count(ncol(sigma))
    ), call)
  }
  features_x <- colnames(x)
  features_mu <- dimnames(mu)[[1L]]
  if (!is.null(features_x) && !is.null(features_mu) &&
      !identical(features_x, features_mu)) {
    abort_input(paste0(
      "the column names of `x` must be the feature names of `mu` ",
      "(its row names), in the same order"
    ), call)
  }

  log_prior <- as_log_prior(log_prior, n_classes, dimnames(mu)[[2L]], call)
  cl <- check_cl(cl, call)
  check_result_length(n, n_classes, call)

  prob <- if (is.null(cl)) {
    gau_local(x, mu, sigma, log_prior, result_names(x, mu, log_prior),
              progress, call)
  } else {
    gau_parallel(x, mu, sigma, log_prior, cl,
                 result_names(x, mu, log_prior), progress, call)
  }
  prob
}

# The result's dimnames: cases from the rows of x, classes from mu or else
# from log_prior; NULL when there are neither.
result_names <- function(x, mu, log_prior) {
  classes <- dimnames(mu)[[2L]]
  if (is.null(classes)) classes <- names(log_prior)
  cases <- rownames(x)
  if (is.null(cases) && is.null(classes)) return(NULL)
  list(cases, classes)
}

# x: an N x P numeric matrix, a data frame of numeric columns, or a numeric
# vector holding one case; for a model of one feature (`one_feature`), a
# vector holds N cases, its names the case names.  With `n_classes` (mu's,
# when its shape is right) the result's size is checked too, before x is
# copied.
as_case_matrix <- function(x, call, one_feature = FALSE, n_classes = NULL) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is_numbers(col) && is.null(dim(col)),
                 logical(1))
    if (!all(ok)) {
      bad <- names(x)[!ok][1L]
      abort_input(sprintf(
        "`x` must have numeric columns only; column `%s` is %s",
        bad, describe_value(x[[bad]])
      ), call)
    }
    check_c_length(as.double(nrow(x)) * ncol(x), "x", call)
    if (!is.null(n_classes)) check_result_length(nrow(x), n_classes, call)
    rn <- if (.row_names_info(x) > 0L) row.names(x) else NULL
    m <- matrix(as.double(unlist(x, use.names = FALSE)),
                nrow = nrow(x), ncol = ncol(x),
                dimnames = list(rn, names(x)))
    return(m)
  }
  if (!is_numbers(x)) {
    abort_input(sprintf(
      "`x` must be a numeric matrix, a data frame or a numeric vector, not %s",
      describe_value(x)
    ), call)
  }
  d <- dim(x)
  if (length(d) == 1L) {
    # A 1-d array is a vector; its dimnames are the feature names.
    x <- structure(as.vector(x), names = names(x))
    d <- NULL
  }
  if (is.null(d)) {
    check_c_length(length(x), "x", call)
    if (!is.null(n_classes)) {
      check_result_length(if (one_feature) length(x) else 1, n_classes, call)
    }
    if (one_feature) {
      return(matrix(as.double(x), ncol = 1L, dimnames = list(names(x), NULL)))
    }
    return(matrix(as.double(x), nrow = 1L, dimnames = list(NULL, names(x))))
  }
  if (length(d) != 2L) {
    abort_input(sprintf(
      "`x` must be a matrix of cases by features, not %s",
      describe_value(x)
    ), call)
  }
  check_c_length(length(x), "x", call)
  x
}

# mu: a P x C x S array of class means; a P x C matrix is a single draw.
as_mean_array <- function(mu, call) {
  if (!is_numbers(mu) || !(length(dim(mu)) %in% 2:3)) {
    abort_input(sprintf(
      "`mu` must be a numeric P x C x S array (or a P x C matrix), not %s",
      describe_value(mu)
    ), call)
  }
  check_c_length(length(mu), "mu", call)
  d <- dim(mu)
  if (length(d) == 2L) {
    mu <- array(mu, dim = c(d, 1L), dimnames = c(dimnames(mu), list(NULL)))
  }
  mu
}

# sigma: a P x S matrix of standard deviations; a length-P vector is a single
# draw.
as_sd_matrix <- function(sigma, call) {
  if (!is_numbers(sigma) || length(dim(sigma)) > 2L) {
    abort_input(sprintf(
      "`sigma` must be a numeric P x S matrix (or a length-P vector), not %s",
      describe_value(sigma)
    ), call)
  }
  check_c_length(length(sigma), "sigma", call)
  if (length(dim(sigma)) < 2L) sigma <- matrix(sigma, ncol = 1L)
  sigma
}

# log_prior: one log weight per class; NULL gives equal weights.  Names, when
# both log_prior and mu (`classes`) have them, must be the class names in
# mu's order: a vector in another order is refused rather than reordered, as
# the feature names of x are, so a positional vector never changes meaning.
# Probabilities passed where log weights are meant are warned about.
as_log_prior <- function(log_prior, n_classes, classes, call) {
  if (is.null(log_prior)) return(double(n_classes))
  if (!is_numbers(log_prior) || length(dim(log_prior)) > 1L) {
    abort_input(sprintf(
      "`log_prior` must be a numeric vector or NULL, not %s",
      describe_value(log_prior)
    ), call)
  }
  if (length(log_prior) != n_classes) {
    abort_input(sprintf(
      "`log_prior` must have length %s, one per class, not %s",
      fmt_count(n_classes), fmt_count(length(log_prior))
    ), call)
  }
  named <- names(log_prior)
  if (!is.null(named) && !is.null(classes) && !identical(named, classes)) {
    fix <- if (setequal(named, classes) && !anyDuplicated(named)) {
      "; reorder it with `log_prior[dimnames(mu)[[2]]]`"
    } else {
      "; name it by the classes of `mu` or drop its names"
    }
    abort_input(sprintf(
      "the names of `log_prior` (%s) must be the class names of `mu` (%s), in the same order%s",
      shorten(named), shorten(classes), fix
    ), call)
  }
  # The sum first: it is cheap on any length, and a finite sum means every
  # element is finite.
  p <- as.vector(log_prior)
  total <- sum(p)
  if (n_classes > 1L && is.finite(total) && abs(total - 1) < 1e-8 &&
      min(p) >= 0 && max(p) <= 1 && any(p != p[1L])) {
    warn_input(paste0(
      "`log_prior` looks like class probabilities (all in [0, 1], summing ",
      "to 1), but is read as log weights; pass `log()` of the probabilities"
    ), call)
  }
  log_prior
}
