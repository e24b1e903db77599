# print() and summary() of a fit.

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

#' @rdname gau_fit
#' @method print gau_fit
#' @export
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
  noise <- x$niw$noise %||% 0
  if (noise > 0) {
    cat(sprintf("label noise %s (classes drawn from the class prior; %s)\n",
                format(noise, digits = digits),
                if (is.numeric(x$controls$spread$noise)) "given" else
                  "chosen by cross-validation"))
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
#' @rdname gau_fit
#' @method summary gau_fit
#' @export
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

#' @rdname gau_fit
#' @method print summary.gau_fit
#' @export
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
