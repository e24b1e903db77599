# Fitting the Gaussian classifier from data: the conjugate posterior, exact
# draws from it, and the exact Student-t posterior predictive.
#
# The model is the one pred_gau() evaluates.  Feature j of a case of class c
# is normal with mean mu[j, c] and standard deviation sigma[j], features
# independent given the class, one sigma per feature shared by all classes.
# Prior, independently per feature:
#
#   sigma[j]^2          ~ inverse-gamma(a0[j], b0[j])
#   mu[j, c] | sigma[j] ~ normal(m0[j], sigma[j]^2 / k0[j])
#   class proportions   ~ Dirichlet(alpha)
#
# Given n_c cases of class c with feature means xbar[j, c], the posterior is
# again of this form:
#
#   k[j, c]  = k0[j] + n_c
#   m[j, c]  = (k0[j] m0[j] + n_c xbar[j, c]) / k[j, c]
#   a[j]     = a0[j] + n / 2
#   b[j]     = b0[j] + SSW[j] / 2
#              + sum_c k0[j] n_c / k[j, c] (xbar[j, c] - m0[j])^2 / 2
#
# SSW[j] the pooled within-class sum of squares.  (Each class mean brings a
# factor sigma^-1 in its prior and takes one away when integrated out, so
# the shape grows by n / 2, not (n - C) / 2.)  The class proportions are
# Dirichlet(alpha + n_c) a posteriori, and their posterior mean is the exact
# predictive probability of a new case's class.
#
# The posterior predictive of feature j of a new case of class c is a
# Student-t with 2 a[j] degrees of freedom, location m[j, c] and squared
# scale b[j] / a[j] (1 + 1 / k[j, c]); the features' posteriors are
# independent, so a case's predictive density under class c is the product
# of these.

gau_fit <- function(x, ...) UseMethod("gau_fit")

gau_fit.formula <- function(formula, data = NULL, subset, na.action,
                            draws = 4000, decorrelate = TRUE,
                            k0 = 0.01, a0 = 0.01, b0 = NULL, m0 = NULL,
                            alpha = 1, ...) {
  call <- fit_call(match.call())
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
  # Each term is one feature, a column of the model frame (log(a), say);
  # an interaction is not.  Terms removed from the formula (`. - a`) are in
  # the frame but not among the terms.
  labels <- attr(mt, "term.labels")
  if (length(labels) == 0L) {
    abort_input("`formula` names no features: give at least one", call)
  }
  vars <- sub("^`(.*)`$", "\\1", labels)
  bad <- setdiff(vars, names(mf)[-1L])
  if (length(bad) > 0L) {
    abort_input(sprintf(
      paste0("`formula` may name features only, without interactions: ",
             "the term `%s` is not a single feature"),
      bad[1L]
    ), call)
  }
  x <- mf[vars]
  fit <- fit_conjugate(
    x, mf[[1L]], y_arg = deparse1(formula[[2L]]), x_arg = NULL,
    draws = draws, decorrelate = decorrelate,
    k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha, call = call
  )
  fit$terms <- mt
  # The terms predict() evaluates on newdata: the features alone, so that
  # newdata needs neither the response nor variables the formula removed.
  fit$feature_terms <- stats::delete.response(stats::terms(
    stats::reformulate(labels, env = environment(mt))
  ))
  fit$na_action <- attr(mf, "na.action")
  fit$call <- call
  fit
}

gau_fit.default <- function(x, y, subset = NULL, na.action = stats::na.omit,
                            draws = 4000, decorrelate = TRUE,
                            k0 = 0.01, a0 = 0.01, b0 = NULL, m0 = NULL,
                            alpha = 1, ...) {
  call <- fit_call(match.call())
  check_no_dots(..., fun = "gau_fit()", call = call)
  x_arg <- deparse1(substitute(x))
  y_arg <- deparse1(substitute(y))
  if (is.data.frame(x)) {
    cols <- names(x)
  } else if (is_numbers(x) && length(dim(x)) == 2L) {
    cols <- colnames(x)
    x <- as.data.frame(unclass(x), optional = TRUE)
  } else if (is_numbers(x) && length(dim(x)) < 2L) {
    # One feature: named as the user named it when that is a plain name.
    cols <- if (make.names(x_arg) == x_arg) x_arg else "x"
    x <- data.frame(as.vector(x))
  } else {
    abort_input(sprintf(
      "`%s` must be a numeric matrix or a data frame of features, not %s",
      x_arg, describe_value(x)
    ), call)
  }
  if (is.null(cols)) cols <- paste0("x", seq_along(x))
  names(x) <- cols
  if (anyDuplicated(cols)) {
    abort_input(sprintf("`%s` has two columns named `%s`",
                        x_arg, cols[anyDuplicated(cols)]), call)
  }
  if (length(cols) == 0L) {
    abort_input(sprintf("`%s` has no columns: give at least one feature",
                        x_arg), call)
  }
  if (!is.factor(y) && !is.character(y) ||
      !is.null(dim(y)) && !is.factor(y)) {
    abort_input(sprintf(
      "`%s` must be a factor or a character vector of classes, not %s",
      y_arg, describe_value(y)
    ), call)
  }
  if (length(y) != nrow(x)) {
    abort_input(sprintf(
      "`%s` must have %s, one per row of `%s`, not %s",
      y_arg, n_of(nrow(x), "element"), x_arg, fmt_count(length(y))
    ), call)
  }
  rows <- seq_len(nrow(x))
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
  frame <- x[rows, , drop = FALSE]
  frame[[".class"]] <- y[rows]
  frame <- match.fun(na.action)(frame)
  fit <- fit_conjugate(
    frame[cols], frame[[".class"]], y_arg = y_arg, x_arg = x_arg,
    draws = draws, decorrelate = decorrelate,
    k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha, call = call
  )
  fit$na_action <- attr(frame, "na.action")
  fit$call <- call
  fit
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

# The common work of both interfaces: `x` a data frame of the features (the
# rows already subset and freed of missing values), `y` the classes.
fit_conjugate <- function(x, y, y_arg, x_arg, draws, decorrelate,
                          k0, a0, b0, m0, alpha, call) {
  draws <- check_draws(draws, call)
  features <- names(x)
  col_name <- function(f) {
    if (is.null(x_arg)) sprintf("`%s`", f) else
      sprintf("column `%s` of `%s`", f, x_arg)
  }
  for (f in features) {
    v <- x[[f]]
    if (!is_numbers(v) || !is.null(dim(v))) {
      abort_input(sprintf(
        "%s must be %s, not %s; tarvik models numeric features only",
        col_name(f), if (is.null(dim(v))) "numeric" else
          "a single numeric column", describe_value(v)
      ), call)
    }
    if (any(is.infinite(v))) {
      abort_input(sprintf(
        "%s has an infinite value (row %s); features must be finite",
        col_name(f), fmt_count(which(is.infinite(v))[1L])
      ), call)
    }
  }
  if (!is.factor(y) && !is.character(y)) {
    abort_input(sprintf(
      "the response `%s` must be a factor or a character vector, not %s",
      y_arg, describe_value(y)
    ), call)
  }
  if (!is.factor(y)) y <- factor(y)
  classes <- levels(y)
  if (length(classes) < 2L) {
    abort_input(sprintf(
      "the response `%s` must have at least 2 classes, not %s",
      y_arg, fmt_count(length(classes))
    ), call)
  }
  if (anyNA(y) || any(vapply(x, anyNA, logical(1)))) {
    abort_input(paste0(
      "the training data have missing values; drop them ",
      "(`na.action = na.omit`) or fill them in first"
    ), call)
  }
  n_c <- tabulate(as.integer(y), length(classes))
  if (any(n_c == 0L)) {
    abort_input(sprintf(
      paste0("class `%s` of the response `%s` has no training case; drop ",
             "the unused level with droplevels()"),
      classes[n_c == 0L][1L], y_arg
    ), call)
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
  X <- matrix(as.double(unlist(x, use.names = FALSE)), n, length(features),
              dimnames = list(NULL, features))
  if (!isTRUE(decorrelate) && !isFALSE(decorrelate)) {
    abort_input(sprintf("`decorrelate` must be TRUE or FALSE, not %s",
                        describe_value(decorrelate)), call)
  }

  # A feature with one value in every case says nothing about the class, and
  # its variance would be 0: refuse it, whatever the prior.
  spread <- apply(X, 2L, function(v) max(v) - min(v))
  if (any(spread == 0)) {
    abort_input(sprintf(
      "%s has the same value in every training case; drop it, it carries no information about the class",
      col_name(features[spread == 0][1L])
    ), call)
  }
  g <- as.integer(y)
  within <- X - (rowsum(X, g) / n_c)[g, , drop = FALSE]

  map <- NULL
  if (decorrelate) {
    map <- decorrelating_map(within, colMeans(X), n, length(classes),
                             features, call)
    X <- sweep(X, 2L, map$center) %*% map$rotation
    within <- within %*% map$rotation
    features <- colnames(map$rotation)
  } else {
    ssw <- colSums(within^2)
    if (any(ssw == 0)) {
      warning(warningCondition(sprintf(
        paste0("%s is constant within every class: it separates the classes ",
               "perfectly, and its standard deviation rests on the prior alone"),
        col_name(features[ssw == 0][1L])
      ), class = "tarvik_warning_input", call = call))
    }
  }

  p <- length(features)
  n_classes <- length(classes)
  k0 <- per_feature(k0, "k0", features, positive = TRUE, call = call)
  a0 <- per_feature(a0, "a0", features, positive = TRUE, call = call)
  # The default prior is centred on the data and scaled by them: m0 the
  # overall mean, b0 = a0 times the overall variance, so that the prior
  # guess of sigma^2 (1 / E[1 / sigma^2] = b0 / a0) is the total variance
  # and carries the weight of 2 a0 cases.  Measuring a feature in other
  # units rescales m0 and b0 with it and leaves every probability as it is.
  total_var <- apply(X, 2L, stats::var)
  m0 <- if (is.null(m0)) colMeans(X) else
    per_feature(m0, "m0", features, call = call)
  b0 <- if (is.null(b0)) a0 * total_var else
    per_feature(b0, "b0", features, positive = TRUE, call = call)
  alpha <- per_class(alpha, classes, call)

  xbar <- t(rowsum(X, g) / n_c)                          # p x C
  ssw <- colSums(within^2)
  k <- outer(k0, n_c, "+")                               # p x C
  m <- (k0 * m0 + xbar * rep(n_c, each = p)) / k
  shrink <- k0 * (xbar - m0)^2 * rep(n_c, each = p) / k
  a_n <- a0 + n / 2
  b_n <- b0 + ssw / 2 + rowSums(shrink) / 2
  dimnames(k) <- dimnames(m) <- list(features, classes)
  names(a_n) <- names(b_n) <- features
  class_prob <- (alpha + n_c) / sum(alpha + n_c)

  # Exact draws: sigma^2 from its inverse-gamma, then the means given it.
  sigma2 <- matrix(1 / stats::rgamma(p * draws, shape = a_n, rate = b_n),
                   p, draws)
  sigma <- sqrt(sigma2)
  mu <- array(
    as.vector(m) + stats::rnorm(p * n_classes * draws) *
      sigma[rep(seq_len(p), n_classes), , drop = FALSE] / sqrt(as.vector(k)),
    dim = c(p, n_classes, draws)
  )

  new_gau_draws(
    mu, sigma, log(class_prob), classes, features, n_chains = 1L,
    origin = "gau_fit()",
    posterior = list(m = m, k = k, a = a_n, b = b_n,
                     alpha = alpha + n_c),
    prior = list(k0 = k0, a0 = a0, b0 = b0, m0 = m0, alpha = alpha),
    counts = stats::setNames(n_c, classes),
    map = map,
    inputs = names(x),
    class = "gau_fit"
  )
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

# A prior setting: one number for every feature, or one per feature (by
# name when named, else in feature order).
per_feature <- function(value, arg, features, positive = FALSE, call) {
  p <- length(features)
  if (!is_numbers(value) || !is.null(dim(value)) ||
      !(length(value) %in% c(1L, p))) {
    abort_input(sprintf(
      "`%s` must be one number or %s, one per feature, not %s",
      arg, fmt_count(p),
      if (is_numbers(value)) n_of(length(value), "number") else
        describe_value(value)
    ), call)
  }
  if (!is.null(names(value)) && length(value) == p && p > 1L) {
    if (!setequal(names(value), features)) {
      abort_input(sprintf(
        "the names of `%s` must be the features (%s)",
        arg, paste0("`", features, "`", collapse = ", ")
      ), call)
    }
    value <- value[features]
  }
  bad <- !is.finite(value) | (positive & value <= 0)
  if (any(bad)) {
    abort_input(sprintf(
      "`%s` must be %s, not %s",
      arg, if (positive) "positive and finite" else "finite",
      format(value[bad][1L])
    ), call)
  }
  stats::setNames(rep_len(as.double(value), p), features)
}

per_class <- function(alpha, classes, call) {
  n_classes <- length(classes)
  if (!is_numbers(alpha) || !is.null(dim(alpha)) ||
      !(length(alpha) %in% c(1L, n_classes))) {
    abort_input(sprintf(
      "`alpha` must be one number or %s, one per class, not %s",
      fmt_count(n_classes),
      if (is_numbers(alpha)) n_of(length(alpha), "number") else
        describe_value(alpha)
    ), call)
  }
  if (!is.null(names(alpha)) && length(alpha) == n_classes) {
    if (!setequal(names(alpha), classes)) {
      abort_input(sprintf(
        "the names of `alpha` must be the classes (%s)",
        paste0("`", classes, "`", collapse = ", ")
      ), call)
    }
    alpha <- alpha[classes]
  }
  if (any(!is.finite(alpha) | alpha <= 0)) {
    abort_input(sprintf("`alpha` must be positive and finite, not %s",
                        format(alpha[!is.finite(alpha) | alpha <= 0][1L])),
                call)
  }
  stats::setNames(rep_len(as.double(alpha), n_classes), classes)
}

# The decorrelating map z = (x - center) %*% rotation.  It scales each
# feature by its pooled within-class standard deviation and then applies the
# symmetric inverse square root of the pooled within-class correlation
# matrix, so the rotated features are uncorrelated with unit variance within
# the classes.  Of the maps that do this, this one is unchanged by a change
# of units of a feature and follows a reordering of the features, so the
# fit depends on neither.
decorrelating_map <- function(within, center, n, n_classes, features, call) {
  p <- length(features)
  if (n - n_classes < p) {
    abort_input(sprintf(
      paste0("`decorrelate = TRUE` needs at least as many training cases as ",
             "classes plus features (%s), not %s; use `decorrelate = FALSE`"),
      fmt_count(n_classes + p), fmt_count(n)
    ), call)
  }
  cov_w <- crossprod(within) / (n - n_classes)
  sd_w <- sqrt(diag(cov_w))
  if (any(sd_w == 0)) {
    abort_input(sprintf(
      paste0("`%s` is constant within every class, so the within-class ",
             "covariance cannot be inverted; use `decorrelate = FALSE`"),
      features[sd_w == 0][1L]
    ), call)
  }
  cor_w <- cov_w / outer(sd_w, sd_w)
  e <- eigen(cor_w, symmetric = TRUE)
  if (min(e$values) <= max(e$values) * 1e-10) {
    abort_input(paste0(
      "the features are linearly dependent within the classes, so ",
      "`decorrelate = TRUE` cannot invert their covariance; drop a ",
      "redundant feature or use `decorrelate = FALSE`"
    ), call)
  }
  inv_sqrt <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  rotation <- inv_sqrt / sd_w
  dimnames(rotation) <- list(features, paste0("z", seq_len(p)))
  list(center = center, rotation = rotation,
       log_det = -sum(log(sd_w)) - sum(log(e$values)) / 2)
}

# predict() for a fit.  The cases are taken by the original feature names
# and mapped through the decorrelating map if the fit has one; "draws" then
# averages over the fit's draws with pred_gau() (the predict method of the
# classifier object), "exact" evaluates the Student-t predictive in R on the
# log scale.
predict.gau_fit <- function(object, newdata,
                            type = c("prob", "class", "density", "draws",
                                     "interval"),
                            method = c("draws", "exact"), prior = NULL,
                            cl = NULL, far = 1e-6, ...) {
  call <- generic_call(predict)
  type <- check_choice(type, c("prob", "class", "density", "draws",
                               "interval"), "type", call)
  method <- check_choice(method, c("draws", "exact"), "method", call)
  # What `...` may hold: the per-draw and pass-on arguments of the
  # classifier object's predict(), used by the draw-based method only.
  passed_on <- setdiff(
    c(names(formals(predict.gau_draws)), names(formals(pred_gau))),
    c("object", "newdata", "type", "prior", "cl", "...", "x", "mu", "sigma",
      "log_prior")
  )
  check_dots_names(list(...), passed_on, "predict() for gau_fit objects",
                   call)
  if (method == "exact") {
    check_no_dots(..., fun = "predict() of a fit with `method = \"exact\"`",
                  call = call)
    if (type %in% c("draws", "interval")) {
      abort_input(sprintf(paste0(
        "`type = \"%s\"` gives per-draw probabilities, which need ",
        "`method = \"draws\"`"), type), call)
    }
  }
  if (!is_numbers(far) || length(far) != 1L || is.na(far) || far < 0 ||
      far >= 1) {
    abort_input(sprintf("`far` must be one probability in [0, 1), not %s",
                        describe_value(far)), call)
  }
  z <- fit_cases(object, newdata, call)
  log_prior <- object$log_prior
  if (!is.null(prior)) log_prior <- prior_log_weights(prior, object$classes, call)
  ex <- exact_predictive(object, z, log_prior)

  if (type == "density") {
    return(data.frame(log_density = ex$log_density, p_far = ex$p_far,
                      far = ex$p_far < far, row.names = rownames(z)))
  }
  is_far <- !is.na(ex$p_far) & ex$p_far < far
  if (any(is_far)) {
    rows <- rownames(z)[is_far] %||% as.character(which(is_far))
    warning(warningCondition(sprintf(
      paste0("%s of `newdata` lie%s far outside the training data ",
             "(row%s %s); %s class probabilities are proper but say little: ",
             "see `type = \"density\"`"),
      n_of(sum(is_far), "case"), if (sum(is_far) == 1L) "s" else "",
      if (sum(is_far) == 1L) "" else "s",
      paste(utils::head(rows, 5L), collapse = ", "),
      if (sum(is_far) == 1L) "its" else "their"
    ), class = "tarvik_warning_far", call = call))
  }
  if (method == "draws") {
    # The prior, checked here once, goes in as the object's own.
    object$log_prior <- log_prior
    # The fit has warned about far cases itself, from its exact predictive.
    return(predict.gau_draws(object, z, type = type, cl = cl, far = 0, ...))
  }
  prob <- ex$prob
  if (type == "class") {
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }
  prob
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The cases of `newdata` as a matrix of the fit's features (the rotated ones
# when the fit decorrelates).
fit_cases <- function(object, newdata, call) {
  if (!is.null(object$terms)) {
    # A formula fit takes its features as the formula made them (log(a),
    # say), from a data frame or a matrix with named columns.
    if (is.matrix(newdata) && !is.null(colnames(newdata))) {
      newdata <- as.data.frame(newdata)
    }
    if (is.data.frame(newdata)) {
      tt <- object$feature_terms
      missing <- setdiff(all.vars(tt), names(newdata))
      if (length(missing) > 0L) {
        abort_input(sprintf(
          "`newdata` has no column `%s`, a feature of the model",
          missing[1L]
        ), call)
      }
      newdata <- tryCatch(
        stats::model.frame(tt, newdata, na.action = stats::na.pass),
        error = function(e) abort_input(sprintf(
          "`newdata` does not hold the features of the model: %s",
          conditionMessage(e)
        ), call)
      )
    }
  }
  x <- newdata_matrix(newdata, object$inputs, call)
  if (is.null(object$map)) return(x)
  has_na <- is.na(x)
  if (any(has_na)) {
    # Leaving a feature out integrates it away only when the features are
    # independent given the class; the rotated features each depend on
    # every measured one, and the predictive of the observed ones has no
    # closed form in this model.
    i <- which(rowSums(has_na) > 0L)[1L]
    abort_input(sprintf(
      paste0("`newdata` has a missing value (row %s, `%s`); a fit with ",
             "`decorrelate = TRUE` cannot leave a measurement out exactly: ",
             "fill it in, drop the case, or fit with `decorrelate = FALSE`"),
      rownames(x)[i] %||% fmt_count(i),
      colnames(x)[has_na[i, ]][1L]
    ), call)
  }
  z <- sweep(x, 2L, object$map$center) %*% object$map$rotation
  dimnames(z) <- list(rownames(x), object$features)
  z
}


# The exact posterior predictive of the cases `z` (rows) under every class:
# the normalised class probabilities, the log predictive density of each
# case (in the units of the original features), and the tail probability of
# the case under the class it fits best.  A missing feature's term is left
# out, which integrates it away since the features are independent given
# the class.
#
# The tail probability: under class c each feature's standardised residual
# r = (z - m) / s follows a Student-t with 2 a degrees of freedom,
# independently, so q = qnorm(pt(r)) is standard normal and sum(q^2) over
# the observed features is chi-square with as many degrees of freedom.  The
# case's p_far is the largest over classes of the chi-square upper tail: the
# probability that a case of its best-fitting class lies at least this far
# from the class centre.  Both steps run on the log scale, so a case
# hundreds of scales away still gets a finite q.
exact_predictive <- function(object, z, log_prior) {
  post <- object$posterior
  n <- nrow(z)
  n_classes <- length(object$classes)
  nu <- 2 * post$a
  observed <- !is.na(z)
  n_obs <- rowSums(observed)
  log_f <- matrix(0, n, n_classes)
  log_tail <- matrix(0, n, n_classes)
  for (c in seq_len(n_classes)) {
    s <- sqrt(post$b / post$a * (1 + 1 / post$k[, c]))
    r <- t((t(z) - post$m[, c]) / s)
    ld <- t(stats::dt(t(r), df = nu, log = TRUE) - log(s))
    q <- -stats::qnorm(t(stats::pt(-abs(t(r)), df = nu, log.p = TRUE)),
                       log.p = TRUE)
    ld[!observed] <- 0
    q[!observed] <- 0
    log_f[, c] <- rowSums(ld)
    log_tail[, c] <- ifelse(n_obs > 0L, stats::pchisq(
      rowSums(q^2), df = pmax(n_obs, 1L), lower.tail = FALSE, log.p = TRUE
    ), 0)
  }
  joint <- t(t(log_f) + log_prior)
  top <- apply(joint, 1L, max)
  lse <- top + log(rowSums(exp(joint - top)))
  prob <- exp(joint - lse)
  dimnames(prob) <- list(rownames(z), object$classes)
  log_det <- if (is.null(object$map)) 0 else object$map$log_det
  list(prob = prob, log_density = unname(lse) + log_det,
       p_far = exp(apply(log_tail, 1L, max)))
}

print.gau_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                          ...) {
  cat("Gaussian classifier fitted by gau_fit()\n")
  if (!is.null(x$call)) {
    cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  }
  cat(sprintf("%s, %s: %s\n",
              n_of(sum(x$counts), "training case"),
              n_of(length(x$classes), "class", "classes"),
              paste(sprintf("%s (%d)", x$classes, x$counts),
                    collapse = ", ")))
  cat(sprintf("%s: %s%s\n", n_of(length(x$inputs), "feature"),
              paste(x$inputs, collapse = ", "),
              if (is.null(x$map)) "" else
                ", decorrelated by the pooled within-class covariance"))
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
  call <- sys.call()
  if (!is_numbers(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1) {
    abort_input(sprintf("`level` must be one number in (0, 1), not %s",
                        describe_value(level)), call)
  }
  post <- object$posterior
  tail <- (1 - level) / 2
  p <- length(object$features)
  classes <- object$classes
  scale_mu <- sqrt(post$b / post$a / post$k)
  t_q <- stats::qt(1 - tail, df = 2 * post$a)
  mu <- data.frame(
    feature = rep(object$features, length(classes)),
    class = rep(classes, each = p),
    mean = as.vector(post$m),
    lower = as.vector(post$m - t_q * scale_mu),
    upper = as.vector(post$m + t_q * scale_mu)
  )
  sigma <- data.frame(
    feature = object$features,
    mean = sqrt(post$b) * exp(lgamma(post$a - 0.5) - lgamma(post$a)),
    lower = sqrt(post$b / stats::qgamma(1 - tail, post$a)),
    upper = sqrt(post$b / stats::qgamma(tail, post$a)),
    row.names = NULL
  )
  structure(list(
    call = object$call, mu = mu, sigma = sigma, level = level,
    prior = object$prior, counts = object$counts,
    class_prob = exp(object$log_prior), decorrelated = !is.null(object$map),
    draws = dim(object$mu)[3L]
  ), class = "summary.gau_fit")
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
  cat("\nClass counts and posterior mean class probabilities:\n")
  print(data.frame(n = x$counts, probability = x$class_prob), digits = digits)
  cat(sprintf("\nClass means mu[feature, class]: posterior mean, %s interval\n",
              pct))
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
