# Transformations of the features that a fit chooses for itself
# (`transform = "auto"`): per model-matrix column, the identity, log1p (for
# counts) or a Yeo-Johnson power of the column over its sd.
# The fit is then the Gaussian classifier of the transformed features; the
# transform is applied to every case before anything else, and its log
# Jacobian turns a log density of the transformed case into one of the case
# as given.  Class probabilities need no Jacobian: it is the same for every
# class.

# `transform`: "none" keeps the features as they are, "auto" chooses.
check_transform <- function(transform, call) {
  check_choice(transform, c("none", "auto"), "transform", call)
}

transform_lambda_range <- c(-2, 3)

# Yeo-Johnson's power of z, written through expm1() and log1p() so that it
# is accurate near lambda = 0 and lambda = 2 (the log limits).
yeo_johnson <- function(z, lambda) {
  if (lambda == 1) return(z)
  out <- z
  pos <- !is.na(z) & z >= 0
  neg <- !is.na(z) & z < 0
  out[pos] <- if (lambda == 0) log1p(z[pos]) else
    expm1(lambda * log1p(z[pos])) / lambda
  out[neg] <- if (lambda == 2) -log1p(-z[neg]) else
    -expm1((2 - lambda) * log1p(-z[neg])) / (2 - lambda)
  out
}

# Its inverse, t -> z; a value beyond the transform's range (a class mean's
# interval end, say) goes to the infinity it approaches.
yeo_johnson_inverse <- function(t, lambda) {
  if (lambda == 1) return(t)
  out <- t
  pos <- !is.na(t) & t >= 0
  neg <- !is.na(t) & t < 0
  out[pos] <- if (lambda == 0) expm1(t[pos]) else
    expm1(log1p(pmax(lambda * t[pos], -1)) / lambda)
  out[neg] <- if (lambda == 2) -expm1(-t[neg]) else
    -expm1(log1p(pmax(-(2 - lambda) * t[neg], -1)) / (2 - lambda))
  out
}

# The log1p of counts, reflected for negative values: sign(x) log1p(|x|).
# Training values of a log1p feature are counts, but a case to predict may
# hold a value below 0 (or -1, where log1p itself ends); the reflection is
# a smooth, increasing map of the whole line (slope 1 at 0 from both
# sides), so such a case has a value and an exact density.
signed_log1p <- function(x) sign(x) * log1p(abs(x))

signed_expm1 <- function(t) sign(t) * expm1(abs(t))

# The log of d transform / dx at each value x.
log_derivative <- function(x, kind, lambda, scale) {
  switch(kind,
    log1p = -log1p(abs(x)),
    `yeo-johnson` = {
      z <- x / scale
      -log(scale) + (lambda - 1) * sign(z) * log1p(abs(z))
    }
  )
}

# The same from the transformed value t (what predict() holds).
log_derivative_at <- function(t, kind, lambda, scale) {
  switch(kind,
    log1p = -abs(t),
    `yeo-johnson` = {
      pos <- !is.na(t) & t >= 0
      out <- rep(-log(scale), length(t))
      out[is.na(t)] <- NA_real_
      lz <- if (lambda == 0) t[pos] else log1p(lambda * t[pos]) / lambda
      out[pos] <- out[pos] + (lambda - 1) * lz
      neg <- !is.na(t) & t < 0
      lz <- if (lambda == 2) -t[neg] else
        log1p(-(2 - lambda) * t[neg]) / (2 - lambda)
      out[neg] <- out[neg] + (1 - lambda) * lz
      out
    }
  )
}

transform_values <- function(x, kind, lambda, scale) {
  switch(kind,
    identity = x,
    log1p = signed_log1p(x),
    `yeo-johnson` = yeo_johnson(x / scale, lambda)
  )
}

untransform_values <- function(t, kind, lambda, scale) {
  switch(kind,
    identity = t,
    log1p = signed_expm1(t),
    `yeo-johnson` = scale * yeo_johnson_inverse(t, lambda)
  )
}

# The profile log likelihood of the within-class normal model (class means
# of their own, one variance) for the values t of one feature, in the units
# of x: -n/2 log(SSW / n) plus the log Jacobian (the constants the
# candidates share left out).
# `g` the classes as 1, 2, ..., K (every one present), `log_jac` the sum.
profile_log_lik <- function(t, g, n_c, log_jac) {
  means <- rowsum(t, g, reorder = TRUE) / n_c
  ssw <- sum((t - means[g])^2)
  -length(t) / 2 * log(ssw / length(t)) + log_jac
}

# Per column of X (N x P, NA allowed) the transform the training data
# choose: candidates the identity, log1p (whole numbers from 0 up: counts)
# and Yeo-Johnson of x / sd(x) with lambda in [-2, 3], by the profile log
# likelihood with its Jacobian.  (No plain log: a held-out 0 or negative
# value of a feature positive in training would have no transform.)
# Each step away from the identity (to log1p, then to a fitted lambda)
# must gain more than half log n, BIC's price of a parameter.  A column of
# fewer than three distinct values (a 0/1 dummy, a constant) is left
# alone: every monotone map of two values is affine, so nothing could be
# gained; so is one constant within every class.
# Returns a data frame, one row per column considered (kind "identity"
# where nothing was chosen), with the log likelihood gained over the
# identity.
choose_transform <- function(X, g) {
  rows <- lapply(seq_len(ncol(X)), function(j) {
    v <- X[, j]
    ok <- !is.na(v)
    v <- v[ok]
    gj <- match(g[ok], sort(unique(g[ok])))
    n_c <- tabulate(gj)
    if (length(unique(v)) < 3L) return(NULL)
    base <- profile_log_lik(v, gj, n_c, 0)
    if (!is.finite(base)) return(NULL)
    price <- log(length(v)) / 2
    best <- list(kind = "identity", lambda = NA_real_, scale = NA_real_,
                 ll = base)
    if (min(v) >= 0 && all(v == round(v))) {
      lv <- log1p(v)
      ll <- profile_log_lik(lv, gj, n_c, -sum(lv))
      if (is.finite(ll) && ll - best$ll > price) {
        best <- list(kind = "log1p", lambda = NA_real_, scale = NA_real_,
                     ll = ll)
      }
    }
    # The power from log1p(|z|), taken once: each lambda costs one expm1()
    # per value, and its log Jacobian is (lambda - 1) sum(sign(z) log1p|z|)
    # - n log(s).
    s <- stats::sd(v)
    z <- v / s
    pos <- z >= 0
    lp <- log1p(abs(z))
    signed <- sum(lp[pos]) - sum(lp[!pos])
    yj <- function(lambda) {
      t <- z
      t[pos] <- if (lambda == 0) lp[pos] else expm1(lambda * lp[pos]) / lambda
      t[!pos] <- if (lambda == 2) -lp[!pos] else
        -expm1((2 - lambda) * lp[!pos]) / (2 - lambda)
      profile_log_lik(t, gj, n_c, (lambda - 1) * signed - length(z) * log(s))
    }
    opt <- stats::optimize(function(l) {
      ll <- yj(l)
      if (is.finite(ll)) ll else -Inf
    }, transform_lambda_range, maximum = TRUE, tol = 1e-4)
    if (is.finite(opt$objective) && opt$objective - best$ll > price) {
      best <- list(kind = "yeo-johnson", lambda = opt$maximum, scale = s,
                   ll = opt$objective)
    }
    data.frame(feature = colnames(X)[j], kind = best$kind,
               lambda = best$lambda, scale = best$scale,
               gain = best$ll - base, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  if (is.null(out)) {
    out <- data.frame(feature = character(), kind = character(),
                      lambda = double(), scale = double(), gain = double(),
                      stringsAsFactors = FALSE)
  }
  rownames(out) <- NULL
  out
}

# The transform of a fit's training features: the chosen table (NULL for
# "none"), the transformed matrix, and the training data's total log
# Jacobian (which makes the evidence that of the features as given).
#
# The per-feature choice weighs each feature's fit alone, and a transform
# that makes a feature's classes more normal need not separate them
# better.  So the transformed features are kept only where they score
# better than the features as given (`cv`: the prior and spread controls
# the fit is made with, and its classes) in the cross-validation of the
# spread: the same folds, the log score of the training labels, for a
# decorrelated fit its stack of spreads (the shared covariance alone for `spread = "shared"`).
fit_transform <- function(transform, X, y, call, cv = NULL) {
  transform <- check_transform(transform, call)
  if (transform == "none") return(list(transform = NULL, x = X, log_jac = 0))
  g <- as.integer(y)
  tf <- choose_transform(X, g)
  if (!any(tf$kind != "identity")) return(list(transform = tf, x = X, log_jac = 0))
  x <- apply_transform(tf, X, call)
  if (!is.null(cv)) {
    none <- transform_cv_loss(X, g, cv)
    auto <- transform_cv_loss(x, g, cv)
    d <- auto - none
    attr(tf, "cv") <- c(none = mean(none), auto = mean(auto))
    # Kept where the paired gain exceeds twice its standard error: a gain
    # within the folds' noise would trade a sure cost for a likely nothing.
    if (anyNA(d) || !(mean(d) < -2 * stats::sd(d) / sqrt(length(d)))) {
      tf$kind <- "identity"
      tf$lambda <- tf$scale <- NA_real_
      tf$gain <- 0
      return(list(transform = tf, x = X, log_jac = 0))
    }
  }
  list(transform = tf, x = x,
       log_jac = sum(transform_log_jacobian(tf, x), na.rm = TRUE))
}

# The cross-validated log loss of each training label (those of the cases
# the spread's cross-validation scores), the candidate spreads stacked as the
# fit stacks them (NA where a fold cannot be fitted).
transform_cv_loss <- function(X, g, cv) {
  if (!cv$spread$decorrelate) return(diagonal_cv_loss(X, g, cv))
  spread <- spread_choice(cv$spread)
  grid <- if (identical(spread, "shared")) double() else
    if (is.numeric(spread)) spread else spread_grid
  cvr <- spread_cv(spread_cases(X, g), cv$classes, cv$prior, cv$spread$shrink,
                   grid)
  if (is.null(cvr)) return(NA_real_)
  loss <- cvr$loss
  # "class" stacks the class-specific spreads only; a given lambda is alone.
  if (identical(spread, "class") || is.numeric(spread)) {
    loss <- loss[, -1L, drop = FALSE]
  }
  p <- exp(-loss)
  -log(drop(p %*% stack_weights(p)))
}

# The same for the model of independent features (decorrelate = FALSE):
# per fold its conjugate posterior, and the held-out labels scored by the
# Student-t predictive of each feature (missing values left out).
diagonal_cv_loss <- function(X, g, cv) {
  cases <- spread_cases(X, g)
  classes <- cv$classes
  n_classes <- length(classes)
  features <- colnames(X)
  loss <- rep(NA_real_, length(cases$g))
  for (k in seq_len(cases$folds)) {
    train <- cases$fold != k
    test <- !train & cases$score
    tr_g <- cases$g[train]
    if (!any(test) || any(tabulate(tr_g, n_classes) < 1L)) return(NA_real_)
    post <- tryCatch({
      st <- class_statistics(cases$X[train, , drop = FALSE], tr_g, n_classes,
                             cross = FALSE, col_name = function(j) features[j],
                             call = NULL)
      prior <- conjugate_prior(st, features, classes, cv$prior, NULL)
      c(conjugate_posterior(st, prior, features, classes, NULL),
        list(unit = st$unit))
    }, error = function(e) NULL, warning = function(w) NULL)
    if (is.null(post)) return(NA_real_)
    z <- t(cases$X[test, , drop = FALSE]) / post$unit             # P x N
    joint <- vapply(seq_len(n_classes), function(c) {
      s <- sqrt(post$b / post$a * (1 + 1 / post$k[, c]))
      ld <- stats::dt((z - post$m[, c]) / s, df = 2 * post$a, log = TRUE) - log(s)
      ld[is.na(ld)] <- 0
      colSums(ld) + log(post$alpha[c])
    }, numeric(sum(test)))
    joint <- matrix(joint, sum(test))
    top <- apply(joint, 1L, max)
    y <- cases$g[test]
    loss[test] <- top + log(rowSums(exp(joint - top))) -
      joint[cbind(seq_along(y), y)]
  }
  loss[cases$score]
}

# Cases (N x P, the fit's input columns) through the fit's transform;
# missing values stay missing.
apply_transform <- function(tf, x, call) {
  if (is.null(tf)) return(x)
  for (i in which(tf$kind != "identity")) {
    f <- tf$feature[i]
    j <- match(f, colnames(x))
    v <- x[, j]
    t <- transform_values(v, tf$kind[i], tf$lambda[i], tf$scale[i])
    over <- which(is.finite(v) & !is.finite(t))
    if (length(over) > 0L) {
      abort_input(sprintf(paste0(
        "`newdata` has %s in row %s of `%s`, too far out for the fit's ",
        "Yeo-Johnson transform (lambda %s) to give a finite value"),
        format(v[over[1L]]), rownames(x)[over[1L]] %||% fmt_count(over[1L]),
        f, format(tf$lambda[i], digits = 3)), call)
    }
    x[, j] <- t
  }
  x
}

# Per case, the log Jacobian of the transform at transformed cases `t`
# (missing values add nothing): the log density of a case as given is that
# of its transform plus this.
transform_log_jacobian <- function(tf, t) {
  out <- double(nrow(t))
  if (is.null(tf)) return(out)
  for (i in which(tf$kind != "identity")) {
    d <- log_derivative_at(t[, match(tf$feature[i], colnames(t))],
                           tf$kind[i], tf$lambda[i], tf$scale[i])
    d[is.na(d)] <- 0
    out <- out + d
  }
  out
}

# Rows of `values` (one per input feature, named by `features`) mapped back
# to the features' original units.
untransform_rows <- function(tf, values, features) {
  if (is.null(tf)) return(values)
  for (i in which(tf$kind != "identity")) {
    j <- match(tf$feature[i], features)
    values[j, ] <- untransform_values(values[j, ], tf$kind[i], tf$lambda[i],
                                      tf$scale[i])
  }
  values
}

# The columns mean, lower and upper of a table of class means (a `feature`
# column naming the input) mapped back to original units; the map is
# increasing, so an interval's ends map to the ends of its image.
untransform_table <- function(tf, table) {
  if (is.null(tf)) return(table)
  for (i in which(tf$kind != "identity")) {
    at <- table$feature == tf$feature[i]
    for (v in intersect(c("mean", "lower", "upper"), names(table))) {
      table[[v]][at] <- untransform_values(table[[v]][at], tf$kind[i],
                                           tf$lambda[i], tf$scale[i])
    }
  }
  table
}

# One line for print(): the transformed features, or that none was chosen.
format_transform <- function(tf, digits = 3L) {
  if (is.null(tf)) return(character())
  used <- tf$kind != "identity"
  if (!any(used)) {
    cv <- attr(tf, "cv")
    return(sprintf("transform: none chosen (every feature kept as it is%s)\n",
                   if (is.null(cv)) "" else sprintf(paste0(
                     "; cross-validated log loss %s, against %s transformed"),
                     format(cv[["none"]], digits = digits),
                     format(cv[["auto"]], digits = digits))))
  }
  what <- ifelse(tf$kind[used] == "yeo-johnson",
                 sprintf("Yeo-Johnson lambda %s of x / %s",
                         trimws(formatC(tf$lambda[used], digits = digits,
                                        format = "g")),
                         trimws(formatC(tf$scale[used], digits = digits,
                                        format = "g"))),
                 tf$kind[used])
  # (summary() lists them all.)
  sprintf("transform: %s\n", shorten(sprintf("%s %s", tf$feature[used], what)))
}

# summary()'s table of the transform: every column considered, its kind,
# lambda and scale, and the log likelihood it gained over the identity.
print_transform_table <- function(tf, digits) {
  if (is.null(tf)) return(invisible())
  if (!any(tf$kind != "identity")) {
    cat("\n", sub("^transform: ", "Transform (`transform = \"auto\"`): ",
                  format_transform(tf, digits)), sep = "")
    return(invisible())
  }
  cat(paste0("\nFeatures transformed before the fit (`transform = \"auto\"`): ",
             "the parameters below are\nof the transformed features; class ",
             "means in original units are the inverse\ntransform of the ",
             "transformed means and of their interval ends\n"))
  print(tf, digits = digits, row.names = FALSE)
  invisible()
}
