# Draws with a full covariance per draw: how a decorrelated fit's draws
# leave it, and the classifier object they come back as.
#
# A decorrelated fit's draws (its NIW posterior, R/fit-conjugate.R) have a full
# covariance per draw, shared by the classes or one per class, in the
# rotated units of the fit's map.  They cannot be written as the frame's
# `mu[j,c]` and `sigma[j]`, so they leave the fit in the original units of
# its features, where they need no map:
#
#   mu[j,c]       the mean of feature j in class c;
#   Sigma[j,k]    the covariance of features j and k (shared by the classes),
#   Sigma[j,k,c]  or that of class c where the classes have their own;
#   pi[c]         the class prior (the fit's, the same in every draw; read
#                 back, it may vary by draw);
#   part, part_weight   for a stacked spread: the part of each draw and its
#                 weight in the stack;
#   label_noise   where the fit has label noise, its share (the same in
#                 every draw): each draw's class probabilities are mixed
#                 with the class prior by it (with_noise(), R/fit-stack.R).
#
# j, k and c are the feature and class names (numbers where a name holds a
# comma or a bracket).  as_gau_draws() reads such a table back into a
# "gau_cov_draws" object, whose predict() evaluates each draw's
# multivariate normal by the route the fit's own draws take (with an
# identity map), so it predicts what the fit's draws predict.

# The draws of a decorrelated fit in the original units: mu (P x C x S),
# Sigma (P x P x S, or P x P x C x S with class spreads; with `full =
# FALSE` only its diagonal, P x S or P x C x S), part and its weight per
# draw.  Made a few draws at a time: what is held is the result.
fit_cov_draws <- function(object, call, full = TRUE) {
  n_draws <- dim(object$mu)[3L]
  prep <- niw_prepare(object$niw, n_draws)
  map <- object$map
  p <- prep$p
  n_classes <- prep$n_classes
  shared <- all(vapply(prep$part_facs, function(f) all(f == f[1L]), NA))
  per_draw <- if (full) p^2 else p
  check_memory(8 * as.double(n_draws) * per_draw *
                 if (shared) 1 else n_classes,
               "the draws' covariances", call,
               hint = "use the fit itself, or fewer draws")
  B <- solve(map$unit_rotation)
  unit <- map$unit
  mu <- array(0, c(p, n_classes, n_draws))
  Sigma <- array(0, c(if (full) p, p, if (!shared) n_classes, n_draws))
  ids <- seq_len(n_draws)
  streams <- split(ids, (ids - 1L) %/% niw_stream_draws)
  for (b in seq_along(streams)) {
    nd <- niw_block_draws(prep, streams[[b]])
    for (i in seq_along(streams[[b]])) {
      s <- streams[[b]][i]
      for (c in seq_len(n_classes)) {
        f <- nd$idx[c, i]
        new <- c == 1L || f != nd$idx[c - 1L, i]
        if (new) {
          R <- t(nd$facs[[nd$fac[f]]]$L %*% matrix(nd$A[, , f], p, p))
          G <- backsolve(R, B, transpose = TRUE)
        }
        mu[, c, s] <- (drop(crossprod(B, prep$m[, c] +
                                        backsolve(R, nd$e[, c, i]))) +
                         map$unit_center) * unit
        if (!new && shared) next
        v <- if (full) crossprod(G) * tcrossprod(unit) else
          colSums(G^2) * unit^2
        if (shared) {
          if (full) Sigma[, , s] <- v else Sigma[, s] <- v
        } else {
          if (full) Sigma[, , c, s] <- v else Sigma[, c, s] <- v
        }
      }
    }
  }
  w <- prep$weights
  list(mu = mu, Sigma = Sigma, shared = shared, part = prep$part,
       part_weight = w[prep$part], prior = exp(unname(object$log_prior)),
       features = object$inputs, classes = object$classes,
       stacked = length(w) > 1L, noise = prep$noise)
}

# The same draws as an iterations x chains x variables array (one chain),
# named as the header says.
cov_variable_array <- function(d) {
  p <- length(d$features)
  n_classes <- length(d$classes)
  n_draws <- dim(d$mu)[3L]
  lab <- function(names) {
    if (any(grepl("[],[]", names))) as.character(seq_along(names)) else names
  }
  f <- lab(d$features)
  cl <- lab(d$classes)
  vars <- sprintf("mu[%s,%s]", rep(f, n_classes), rep(cl, each = p))
  values <- t(matrix(d$mu, p * n_classes, n_draws))
  if (d$shared) {
    vars <- c(vars, sprintf("Sigma[%s,%s]", rep(f, p), rep(f, each = p)))
    values <- cbind(values, t(matrix(d$Sigma, p * p, n_draws)))
  } else {
    vars <- c(vars, sprintf("Sigma[%s,%s,%s]", rep(f, p * n_classes),
                            rep(rep(f, each = p), n_classes),
                            rep(cl, each = p * p)))
    values <- cbind(values, t(matrix(d$Sigma, p * p * n_classes, n_draws)))
  }
  vars <- c(vars, sprintf("pi[%s]", cl))
  values <- cbind(values, if (is.matrix(d$prior)) d$prior else
    matrix(d$prior, n_draws, n_classes, byrow = TRUE))
  if (d$stacked) {
    vars <- c(vars, "part", "part_weight")
    values <- cbind(values, d$part, d$part_weight)
  }
  if (!is.null(d$noise) && d$noise > 0) {
    vars <- c(vars, "label_noise")
    values <- cbind(values, d$noise)
  }
  array(values, c(n_draws, 1L, length(vars)),
        dimnames = list(iteration = NULL, chain = NULL, variable = vars))
}

# as_gau_draws() of a table (R/draws-tables.R) that holds `Sigma[...]`:
# the full-covariance object.  Options that have no meaning for it stop.
cov_from_table <- function(tab, opts, call) {
  extra <- setdiff(opts$given, c("classes", "features", "prior", "origin"))
  o <- opts$values
  if (length(extra) > 0L) {
    abort_input(sprintf(paste0(
      "`x` holds full covariances `Sigma[...]`, read as they are: ",
      "as_gau_draws() takes `classes`, `features`, `prior` and `origin` ",
      "for them, not `%s`"), extra[1L]), call)
  }
  n <- tab$n
  col <- function(k) as.double(tab$get(k))
  parse <- function(base) {
    at <- which(startsWith(tab$names, paste0(base, "[")) &
                  endsWith(tab$names, "]"))
    inner <- substr(tab$names[at], nchar(base) + 2L, nchar(tab$names[at]) - 1L)
    list(at = at, idx = strsplit(inner, ",", fixed = TRUE))
  }
  m <- parse("mu")
  S <- parse("Sigma")
  dims <- unique(lengths(S$idx))
  if (length(m$at) == 0L || any(lengths(m$idx) != 2L) || length(dims) != 1L ||
      !dims %in% 2:3) {
    abort_input(paste0(
      "`x` holds `Sigma[...]` but not as a fit's draws leave it: means ",
      "`mu[j,c]` and covariances `Sigma[j,k]` or `Sigma[j,k,c]`"), call)
  }
  features <- unique(vapply(m$idx, `[`, "", 1L))
  classes <- unique(vapply(m$idx, `[`, "", 2L))
  p <- length(features)
  n_classes <- length(classes)
  shared <- dims == 2L
  mu <- array(NA_real_, c(p, n_classes, n))
  for (i in seq_along(m$at)) {
    mu[match(m$idx[[i]][1L], features), match(m$idx[[i]][2L], classes), ] <-
      col(m$at[i])
  }
  n_cov <- if (shared) 1L else n_classes
  Sigma <- array(NA_real_, c(p, p, n_cov, n))
  for (i in seq_along(S$at)) {
    ix <- S$idx[[i]]
    Sigma[match(ix[1L], features), match(ix[2L], features),
          if (shared) 1L else match(ix[3L], classes), ] <- col(S$at[i])
  }
  if (anyNA(mu) || anyNA(Sigma)) {
    abort_input(sprintf(paste0(
      "`x` must hold every `mu[j,c]` and `Sigma[j,k%s]` of its %s and %s"),
      if (shared) "" else ",c", n_of(p, "feature"), n_of(n_classes, "class",
                                                          "classes")), call)
  }
  part <- rep(1L, n)
  part_weight <- rep(1, n)
  if ("part" %in% tab$names) {
    part <- as.integer(col(match("part", tab$names)))
    part_weight <- col(match("part_weight", tab$names))
  }
  noise <- 0
  if ("label_noise" %in% tab$names) {
    noise <- col(match("label_noise", tab$names))
    if (!all(is.finite(noise)) || any(noise != noise[1L]) ||
        !(noise[1L] >= 0 && noise[1L] < 1)) {
      abort_input(paste0(
        "`label_noise` in `x` must be one number in [0, 1), the same in ",
        "every draw"), call)
    }
    noise <- noise[1L]
  }
  # The class prior, where the table holds one and `prior` does not say:
  # one per draw (draws x classes), which may be the same in every draw.
  pi_at <- match(sprintf("pi[%s]", classes), tab$names)
  prior_arg <- "prior"
  if (is.null(o$prior) && !anyNA(pi_at)) {
    o$prior <- matrix(vapply(pi_at, function(k) col(k), numeric(n)), n)
    prior_arg <- "pi[c]"
  }
  if (!is.null(o$features)) features <- as.character(o$features)
  if (!is.null(o$classes)) classes <- as.character(o$classes)
  if (length(features) != p || length(classes) != n_classes) {
    abort_input(sprintf(
      "`features` and `classes` must have %s and %s, as `x` has",
      n_of(p, "name"), n_of(n_classes, "name")), call)
  }
  if (is.matrix(o$prior) && prior_arg == "pi[c]") {
    dimnames(o$prior) <- list(draw = NULL, class = classes)
  }
  new_cov_draws(mu, Sigma, o$prior, classes, features, part, part_weight,
                o$origin %||% sprintf("%s, mu[j,c] and Sigma", tab$origin),
                call, prior_arg, noise)
}

# The full-covariance object from means mu (P x C x S, original units) and
# covariances Sigma (P x P x K x S, K = 1 shared or C): each draw's normal
# is kept as the draws route of a fit keeps its own (niw_block_density()),
# in features centred and scaled by the draws' own centre and spread, with
# an identity rotation, the precision's upper Cholesky factor R as the
# Bartlett factor's place A = R' (L = I) and t = R mu in the means' place.
# `prior`: NULL, class probabilities, or one simplex per draw (class_prior()).
new_cov_draws <- function(mu, Sigma, prior, classes, features, part,
                          part_weight, origin, call, prior_arg = "prior",
                          noise = 0) {
  d <- dim(mu)
  p <- d[1L]
  n_classes <- d[2L]
  n <- d[3L]
  n_cov <- dim(Sigma)[3L]
  pooled <- matrix(0, p, n)
  for (k in seq_len(n_cov)) {
    pooled <- pooled + Sigma[cbind(rep(seq_len(p), n), rep(seq_len(p), n),
                                   k, rep(seq_len(n), each = p))] / n_cov
  }
  unit <- sqrt(rowMeans(pooled))
  unit[!(unit > 0 & is.finite(unit))] <- 1
  center <- rowMeans(matrix(mu, p)) / unit
  A <- array(0, c(p, p, n_cov * n))
  e <- array(0, c(p, n_classes, n))
  idx <- matrix(0L, n_classes, n)
  for (s in seq_len(n)) {
    for (k in seq_len(n_cov)) {
      v <- Sigma[, , k, s] / tcrossprod(unit)
      R <- tryCatch(chol(chol2inv(chol(v))), error = function(err) NULL)
      if (is.null(R)) {
        abort_input(sprintf(paste0(
          "`Sigma` of draw %s%s is not a positive definite covariance"),
          fmt_count(s), if (n_cov > 1L) sprintf(" (class %s)", classes[k])
          else ""), call)
      }
      at <- (s - 1L) * n_cov + k
      A[, , at] <- t(R)
      cs <- if (n_cov == 1L) seq_len(n_classes) else k
      idx[cs, s] <- at
      e[, cs, s] <- R %*% (mu[, cs, s] / unit - center)
    }
  }
  n_parts <- max(part)
  weights <- vapply(seq_len(n_parts), function(k) {
    w <- part_weight[part == k]
    if (length(w) == 0L) 0 else w[1L]
  }, numeric(1))
  nd <- list(A = A, fac = rep(1L, n_cov * n), idx = idx, e = e, part = part,
             ids = seq_len(n), m = matrix(0, p, n_classes),
             facs = list(list(L = diag(p), mt = matrix(0, p, n_classes),
                              log_det = 0)))
  prep <- list(nd = nd, p = p, n_classes = n_classes, n_draws = n,
               part = part, weights = weights / sum(weights), noise = noise)
  pr <- class_prior(prior, classes, n, cov_draw_weights(prep), call, prior_arg)
  refuse_noise_draw_prior(noise, pr, prior_arg, call)
  prep$log_pi <- cov_log_pi(pr)
  cov <- list(
    map = list(unit = unit, unit_center = center, unit_rotation = diag(p)),
    prep = prep, Sigma = Sigma, part_weight = part_weight)
  sigma <- sqrt(pooled)
  new_gau_draws(mu, sigma, pr$log_prior, classes, features, n_chains = 1L,
                origin = origin, cov = cov, prior_draws = pr$draws,
                class = "gau_cov_draws")
}

# Each draw's weight in the predictive: its part's weight shared by the
# part's draws.
cov_draw_weights <- function(prep) {
  n_in <- tabulate(prep$part, length(prep$weights))
  prep$weights[prep$part] / n_in[prep$part]
}

# A prior that varies by draw (class_prior()'s `draws`, C x S) as the block
# route adds it (niw_density()): each draw's log prior less the mean's,
# which the callers add; 0 where both are -Inf.  NULL for one prior.
# The label noise mixes each draw's class probabilities with the class
# prior, one for all draws; a prior that varies by draw would need each
# draw's own there, which the draws' probabilities do not carry.
refuse_noise_draw_prior <- function(noise, pr, prior_arg, call) {
  if (!is.null(pr$draws) && !is.null(noise) && noise > 0) {
    abort_input(sprintf(paste0(
      "`%s` must be the same in every draw for draws with label noise ",
      "(`label_noise` %s): give one class prior"),
      prior_arg, format(noise, digits = 3)), call)
  }
}

cov_log_pi <- function(pr) {
  if (is.null(pr$draws)) return(NULL)
  out <- log(pr$draws) - pr$log_prior
  out[is.nan(out)] <- 0
  out
}

# predict() of full-covariance draws: class probabilities and labels from
# the densities averaged over the draws (per part of a stack, mixed by the
# parts' weights), the log predictive density, the per-draw probabilities
# and their intervals.  A prior that varies by draw goes into each draw's
# densities (cov_log_pi()).
#' Draws with a full covariance each: a decorrelated fit's draws read back
#'
#' @description
#' \code{\link{as_gau_draws}()} of a table that holds \code{Sigma[...]}
#' variables, as \code{posterior::as_draws_df()} of a decorrelated
#' \code{\link{gau_fit}} writes them, gives a \code{gau_cov_draws} object:
#' per draw the class means and a full covariance (shared by the classes,
#' or one per class) in the original units of the features. Its
#' \code{predict()} evaluates each draw's multivariate normal by the route
#' the fit's own draws take, so it predicts what the fit's draws predict.
#'
#' @details
#' The table's variables: \code{mu[j,c]}, \code{Sigma[j,k]} or
#' \code{Sigma[j,k,c]}, and optionally \code{pi[c]} (the class prior of
#' each draw, the same in every draw or not), \code{part} and
#' \code{part_weight} (a stacked spread's part
#' of each draw and its weight); \code{j}, \code{k}, \code{c} are names or
#' numbers, taken in the order they first appear (\code{features} and
#' \code{classes} of \code{as_gau_draws()} rename them; \code{prior} and
#' \code{origin} are taken too, other options are refused). A covariance
#' that is not positive definite is an error naming its draw. The draws
#' are kept as the fit's draws route keeps its own, each precision's
#' Cholesky factor in features centred and scaled by the draws' own centre
#' and within-class spread (no rotation): \eqn{S K P^2}{S K P^2} numbers
#' for \eqn{K}{K} covariances per draw. \code{rstantools::log_lik()},
#' \code{loo()}, \code{posterior_epred()} and \code{as_draws_df()} take
#' the same draws; \code{mu} and \code{sigma} (each feature's within-class
#' sd, averaged over the classes) serve \code{coef()}, \code{tidy()} and
#' \code{plot()}.
#'
#' A class prior that varies by draw enters each draw's densities: the
#' class probabilities are those of
#' \eqn{\sum_s w_s \pi_{cs} N(x; \mu_{cs}, \Sigma_{cs})}{sum_s w_s pi(c, s)
#' N(x; mu_cs, Sigma_cs)} (\eqn{w_s}{w_s} the draw's weight: its part's
#' weight shared by the part's draws, else \eqn{1/S}{1/S}); the object's
#' \code{log_prior} is then the log of the weighted mean prior, and
#' \code{prior_draws} holds the classes x draws probabilities.
#'
#' \code{type = "density"}: \code{log_density} is the log of
#' \eqn{\sum_s w_s \sum_c \pi_{cs} N(x_O; \mu_{cs}, \Sigma_{cs})}{sum_s
#' w_s sum_c pi(c, s) N(x_O; mu_cs, Sigma_cs)} over the features \eqn{O}{O}
#' the case observes, in the features' units (0 for a case that observes
#' nothing), the quantity \code{\link{predict.gau_draws}} gives. Its
#' \code{p_far} is taken, as there, from a normal per class with the
#' moments of the class's predictive: mean the weighted mean of the
#' \eqn{\mu_{cs}}{mu_cs}, covariance the weighted mean of the
#' \eqn{\Sigma_{cs}}{Sigma_cs} plus the weighted covariance of the
#' \eqn{\mu_{cs}}{mu_cs} (draws weighted by \eqn{w_s \pi_{cs}}{w_s pi(c,
#' s)}); the case's squared Mahalanobis distance to it over its observed
#' features is referred to the chi-square distribution with as many
#' degrees of freedom, and \code{p_far} is the largest upper tail over the
#' classes of positive prior (1 for a case that observes nothing). This
#' normal's tails are lighter than a fit's exact Student-t predictive
#' (whose model tail is an F tail), so far out it flags a case a little
#' sooner than that tail would; \code{\link{predict.gau_fit}} besides
#' calibrates its tail against the fit's training cases, which draws do
#' not carry. Cases so far out that
#' rounding decides their classes warn as for \code{\link{predict.gau_draws}}
#' (class \code{tarvik_warning_unresolved}), the scores bounded by the
#' draws' narrowest sd.
#'
#' @param object,x a \code{gau_cov_draws} object.
#'
#' @param newdata the cases: a data frame or numeric matrix of the
#'       features, by name when it names its columns, else in order. Missing
#'       values are left out by each draw's marginal over the observed
#'       features.
#'
#' @param type \code{"prob"} and \code{"class"} from the class densities
#'       averaged over the draws (per part of a stacked spread, the parts'
#'       class probabilities mixed by their weights, as the fit mixes them);
#'       \code{"density"} a data frame of each case's log predictive density
#'       \code{log_density}, its tail probability \code{p_far} and the flag
#'       \code{far} (see Details);
#'       \code{"draws"} the draws x cases x classes per-draw probabilities;
#'       \code{"interval"} their central intervals.
#'
#' @param prior \code{NULL} (the object's class prior: the table's
#'       \code{pi[c]}, else equal), or for this call class probabilities or
#'       one simplex per draw (a classes x draws or draws x classes matrix), as
#'       in \code{\link{predict.gau_draws}}.
#'
#' @param cl where to compute, as in \code{\link{predict.gau_fit}}.
#'
#' @param ndraws,level as in \code{\link{predict.gau_draws}}.
#'
#' @param far the tail probability \code{p_far} below which a case is far
#'       from every class: other types warn about such cases (class
#'       \code{tarvik_warning_far}), \code{"density"} flags them; 0 never
#'       warns.
#'
#' @param ... \code{progress}, as in \code{\link{pred_gau}}.
#'
#' @return
#' \code{predict()}: as \code{\link{predict.gau_fit}} gives the same type.
#'
#' @examples
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- gau_fit(Species ~ ., data = iris, draws = 100)
#'   back <- as_gau_draws(posterior::as_draws_df(fit))
#'   back
#'   predict(back, unname(as.matrix(iris[c(1, 51, 101), 1:4])))
#' }
#'
#' @aliases gau_cov_draws
#' @method predict gau_cov_draws
#' @export
predict.gau_cov_draws <- function(object, newdata,
                                  type = c("prob", "class", "density",
                                           "draws", "interval"),
                                  prior = NULL, cl = NULL, ndraws = NULL,
                                  level = 0.9, far = 1e-6, ...) {
  call <- generic_call(predict)
  check_newdata_given(missing(newdata), call)
  type <- check_predict_type(type, call)
  check_dots_names(list(...), "progress", "predict() for gau_cov_draws objects",
                   call)
  cl <- check_cl(cl, call)
  check_far(far, call)
  prep <- object$cov$prep
  pr <- if (is.null(prior)) {
    list(log_prior = object$log_prior, draws = object$prior_draws)
  } else {
    class_prior(prior, object$classes, prep$n_draws, cov_draw_weights(prep),
                call)
  }
  refuse_noise_draw_prior(prep$noise, pr, "prior", call)
  prep$log_pi <- cov_log_pi(pr)
  log_prior <- unname(pr$log_prior)
  x <- newdata_matrix(newdata, object$features, call,
                      n_features = length(object$features))
  if (type == "density" || (far > 0 && nrow(x) > 0L)) {
    p_far <- exp(cov_far_log_tail(object, x, pr))
  }
  if (type == "density") {
    return(data.frame(
      log_density = cov_log_density(prep, object$cov$map, x, log_prior),
      p_far = p_far, far = p_far < far, row.names = rownames(x)))
  }
  if (far > 0 && nrow(x) > 0L) warn_far(p_far < far, rownames(x), call)
  model <- list(mu = object$mu, classes = object$classes,
                map = object$cov$map)
  out <- niw_draws_predict(model, x, log_prior,
                           if (type == "class") "prob" else type, ndraws,
                           level, cl, check_progress(list(...)$progress, call),
                           call, prep = prep)
  if (!type %in% c("prob", "class")) return(out)
  if (far > 0) {
    warn_unresolved(unresolved_cases(x, object$mu, cov_least_sd(object), out),
                    call)
  }
  if (type == "prob") return(out)
  factor(object$classes[max.col(out, ties.method = "first")],
         levels = object$classes)
}

# Each case's log predictive density in the units of the features: the log
# of sum_s w_s sum_c pi(c, s) N(x; mu_cs, Sigma_s) (w_s the draw's weight,
# cov_draw_weights()), over the features it observes.  The block route's
# densities of complete cases are in the standardised units x / unit -
# center, hence the log Jacobian; those of the others are in the features'
# units already, and a case that observes nothing has density 1.
cov_log_density <- function(prep, map, x, log_prior) {
  cases <- niw_cases(map, x)
  n <- cases$n
  out <- rep(-Inf, n)
  if (n == 0L) return(double())
  log_w <- log(cov_draw_weights(prep))
  draws <- seq_len(prep$n_draws)
  for (b in niw_blocks(draws, n, prep$n_classes)) {
    l <- niw_density(prep, cases, draws[b]) +
      rep(log_prior, each = n) +
      rep(log_w[b], each = n * prep$n_classes)
    dim(l) <- c(n, length(l) / n)
    top <- row_extreme(l, pmax)
    top[top == -Inf] <- 0
    out <- log_add(out, top + log(rowSums(exp(l - top))))
  }
  out[cases$full] <- out[cases$full] - sum(log(map$unit))
  out
}

# Each case's log tail probability under the class it fits best, as for
# the plain object (far_log_tail()) with full covariances: per class the
# normal with the moments of the class's predictive, mean m_c the weighted
# mean of the mu_cs and covariance the weighted mean of the Sigma_s plus
# that of the mu_cs about m_c (draws weighted by w_s pi(c, s)); the case's
# squared Mahalanobis distance to it over its observed features, roughly
# chi-square with as many degrees of freedom, and its upper tail, largest
# over the classes of positive prior.  One P x P moment per class and one
# pass over cases and classes.  A case with no observed feature gets 0.
cov_far_log_tail <- function(object, x, pr) {
  d <- dim(object$mu)
  p <- d[1L]
  Sigma <- object$cov$Sigma
  n_cov <- dim(Sigma)[3L]
  lp <- if (is.null(pr$draws)) matrix(pr$log_prior, d[2L], d[3L]) else
    log(pr$draws)
  w <- exp(lp) * rep(cov_draw_weights(object$cov$prep), each = d[2L])
  groups <- Filter(function(g) length(g$features) > 0L,
                   missing_groups(x, "integrate"))
  out <- rep(-Inf, nrow(x))
  for (c in seq_len(d[2L])) {
    total <- sum(w[c, ])
    if (!(total > 0)) next
    wc <- w[c, ] / total
    mc <- matrix(object$mu[, c, ], p, d[3L])
    m <- drop(mc %*% wc)
    dev <- mc - m
    V <- matrix(matrix(Sigma[, , if (n_cov == 1L) 1L else c, ], p * p,
                       d[3L]) %*% wc, p, p) + tcrossprod(dev * rep(sqrt(wc),
                                                                   each = p))
    for (g in groups) {
      O <- g$features
      U <- chol(V[O, O, drop = FALSE])
      r <- backsolve(U, t(x[g$rows, O, drop = FALSE]) - m[O],
                     transpose = TRUE)
      tail <- stats::pchisq(colSums(r^2), df = length(O), lower.tail = FALSE,
                            log.p = TRUE)
      out[g$rows] <- pmax(out[g$rows], tail)
    }
  }
  out[rowSums(!is.na(x)) == 0L] <- 0
  out
}

# For the check of unresolved cases (unresolved_cases()), which bounds a
# case's scores by its distance in per-feature sds: the sd along each
# draw's narrowest direction, which bounds its Mahalanobis distances, as a
# P x S matrix.
cov_least_sd <- function(object) {
  d <- dim(object$mu)
  Sigma <- object$cov$Sigma
  least <- vapply(seq_len(d[3L]), function(s) {
    min(vapply(seq_len(dim(Sigma)[3L]), function(k) {
      min(eigen(Sigma[, , k, s], symmetric = TRUE, only.values = TRUE)$values)
    }, 1))
  }, 1)
  matrix(sqrt(pmax(least, 0)), d[1L], d[3L], byrow = TRUE)
}

#' @rdname predict.gau_cov_draws
#' @method print gau_cov_draws
#' @export
print.gau_cov_draws <- function(x, ...) {
  shared <- dim(x$cov$Sigma)[3L] == 1L
  writeLines(c(describe_gau_draws(x), sprintf(
    "covariance: full, %s", if (shared) "shared by the classes" else
      "one per class")))
  invisible(x)
}

# as_draws_*() of a decorrelated fit or of full-covariance draws: the array
# of cov_variable_array().
cov_draws_array <- function(x, call) {
  if (!inherits(x, "gau_cov_draws")) {
    return(cov_variable_array(fit_cov_draws(x, call)))
  }
  stacked <- length(unique(x$cov$prep$part)) > 1L
  cov_variable_array(list(
    mu = x$mu, Sigma = x$cov$Sigma, shared = dim(x$cov$Sigma)[3L] == 1L,
    part = x$cov$prep$part, part_weight = x$cov$part_weight,
    prior = if (is.null(x$prior_draws)) exp(unname(x$log_prior)) else
      unname(t(x$prior_draws)),
    features = x$features, classes = x$classes, stacked = stacked,
    noise = x$cov$prep$noise))
}
