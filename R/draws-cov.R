# Draws with a full covariance per draw: how a decorrelated fit's draws
# leave it, and the classifier object they come back as.
#
# A decorrelated fit's draws (its NIW posterior, R/conjugate.R) have a full
# covariance per draw, shared by the classes or one per class, in the
# rotated units of the fit's map.  They cannot be written as the frame's
# `mu[j,c]` and `sigma[j]`, so they leave the fit in the original units of
# its features, where they need no map:
#
#   mu[j,c]       the mean of feature j in class c;
#   Sigma[j,k]    the covariance of features j and k (shared by the classes),
#   Sigma[j,k,c]  or that of class c where the classes have their own;
#   pi[c]         the class prior (the fit's, the same in every draw);
#   part, part_weight   for a stacked spread: the part of each draw and its
#                 weight in the stack.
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
       stacked = length(w) > 1L)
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
  values <- cbind(values, matrix(d$prior, n_draws, n_classes, byrow = TRUE))
  if (d$stacked) {
    vars <- c(vars, "part", "part_weight")
    values <- cbind(values, d$part, d$part_weight)
  }
  array(values, c(n_draws, 1L, length(vars)),
        dimnames = list(iteration = NULL, chain = NULL, variable = vars))
}

# as_gau_draws() of a table (R/draws_tables.R) that holds `Sigma[...]`:
# the full-covariance object.  Options that have no meaning for it stop.
cov_from_table <- function(tab, opts, call) {
  extra <- setdiff(names(opts), c("classes", "features", "prior", "origin"))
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
  # The class prior, where the table holds one and `prior` does not say.
  pi_at <- match(sprintf("pi[%s]", classes), tab$names)
  if (is.null(opts$prior) && !anyNA(pi_at)) {
    pr <- vapply(pi_at, function(k) col(k), numeric(n))
    pr <- matrix(pr, n)
    if (any(abs(pr - rep(pr[1L, ], each = n)) > 1e-12 * max(abs(pr)))) {
      abort_input(paste0(
        "`x` holds a class prior `pi[c]` that varies by draw, which full-",
        "covariance draws do not take; give one as `prior`"), call)
    }
    opts$prior <- pr[1L, ]
  }
  if (!is.null(opts$features)) features <- as.character(opts$features)
  if (!is.null(opts$classes)) classes <- as.character(opts$classes)
  if (length(features) != p || length(classes) != n_classes) {
    abort_input(sprintf(
      "`features` and `classes` must have %s and %s, as `x` has",
      n_of(p, "name"), n_of(n_classes, "name")), call)
  }
  new_cov_draws(mu, Sigma, prior_log_weights(opts$prior, classes, call),
                classes, features, part, part_weight,
                opts$origin %||% sprintf("%s, mu[j,c] and Sigma", tab$origin),
                call)
}

# The full-covariance object from means mu (P x C x S, original units) and
# covariances Sigma (P x P x K x S, K = 1 shared or C): each draw's normal
# is kept as the draws route of a fit keeps its own (niw_block_density()),
# in features centred and scaled by the draws' own centre and spread, with
# an identity rotation, the precision's upper Cholesky factor R as the
# Bartlett factor's place A = R' (L = I) and t = R mu in the means' place.
new_cov_draws <- function(mu, Sigma, log_prior, classes, features, part,
                          part_weight, origin, call) {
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
  cov <- list(
    map = list(unit = unit, unit_center = center, unit_rotation = diag(p)),
    prep = list(nd = nd, p = p, n_classes = n_classes, n_draws = n,
                part = part, weights = weights / sum(weights)),
    Sigma = Sigma, part_weight = part_weight)
  sigma <- sqrt(pooled)
  new_gau_draws(mu, sigma, log_prior, classes, features, n_chains = 1L,
                origin = origin, cov = cov, class = "gau_cov_draws")
}

# predict() of full-covariance draws: class probabilities and labels from
# the densities averaged over the draws (per part of a stack, mixed by the
# parts' weights), the per-draw probabilities and their intervals.
predict.gau_cov_draws <- function(object, newdata,
                                  type = c("prob", "class", "draws",
                                           "interval"),
                                  prior = NULL, cl = NULL, ndraws = NULL,
                                  level = 0.9, ...) {
  call <- generic_call(predict)
  if (missing(newdata)) {
    abort_input(paste0(
      "`newdata` is needed: a data frame or numeric matrix of the cases to ",
      "classify"), call)
  }
  type <- check_choice(type, c("prob", "class", "draws", "interval"), "type",
                       call)
  check_dots_names(list(...), "progress", "predict() for gau_cov_draws objects",
                   call)
  cl <- check_cl(cl, call)
  log_prior <- if (is.null(prior)) object$log_prior else
    prior_log_weights(prior, object$classes, call)
  x <- newdata_matrix(newdata, object$features, call,
                      n_features = length(object$features))
  model <- list(mu = object$mu, classes = object$classes,
                map = object$cov$map)
  niw_draws_predict(model, x, log_prior, type, ndraws, level, cl,
                    check_progress(list(...)$progress, call), call,
                    prep = object$cov$prep)
}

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
    prior = exp(unname(x$log_prior)),
    features = x$features, classes = x$classes, stacked = stacked))
}
