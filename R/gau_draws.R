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
#              sum to 1 on the probability scale), named by class; with
#              per-draw priors or weights, the log of the weighted mean over
#              the draws of the per-draw priors
#   prior_draws  (only when the class prior varies by draw) C x S matrix of
#              the class probabilities of each draw, dimnames
#              list(classes, NULL)
#   weights    (only when the draws have unequal weights) length-S vector of
#              the draws' non-negative weights, as given
#   classes    character vector of the C class names
#   features   character vector of the P feature names, or NULL when the
#              draws came without any
#   n_chains   number of chains the draws came from (draws stored chain after
#              chain, each chain's draws in order), or NA when not known
#   origin     one line saying where the draws came from
#   n_obs      number of cases the draws were learnt from, or NA when not
#              known (what nobs() gives)
# Objects made by a fit add fields of their own and put their own class in
# front of "gau_draws".

# The low-level constructor: arguments already checked and in the layout
# above; it only assembles the object.
# prior_draws and weights come after `...`, so that a field of a subclass
# (a fit's `prior`, say) never matches them partially.
new_gau_draws <- function(mu, sigma, log_prior, classes, features = NULL,
                          n_chains = NA_integer_, origin = "draws",
                          ..., prior_draws = NULL, weights = NULL,
                          class = character()) {
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  names(log_prior) <- classes
  if (!is.null(prior_draws)) dimnames(prior_draws) <- list(classes, NULL)
  out <- list(
    mu = mu, sigma = sigma, log_prior = log_prior, classes = classes,
    features = features, n_chains = as.integer(n_chains), origin = origin,
    ...
  )
  # Present only when they say something, so that objects of equally
  # weighted draws with one prior keep the fields they always had.
  if (!is.null(prior_draws)) out$prior_draws <- prior_draws
  if (!is.null(weights)) out$weights <- weights
  structure(out, class = c(class, "gau_draws"))
}

# The constructor users call: draws of the class means and standard
# deviations in either layout, checked, with the class prior as
# probabilities.
gau_draws <- function(mu, sigma, prior = NULL, layout = NULL, classes = NULL,
                      features = NULL, n_chains = NA, n_obs = NA,
                      origin = "draws given as arrays", weights = NULL) {
  call <- sys.call()
  if (!is_numbers(mu) || length(dim(mu)) != 3L) {
    abort_input(sprintf(
      paste0("`mu` must be a numeric 3-dimensional array of class means ",
             "(features x classes x draws, or draws x features x classes), ",
             "not %s"),
      describe_value(mu)
    ), call)
  }
  if (!is_numbers(sigma) || length(dim(sigma)) != 2L) {
    abort_input(sprintf(
      paste0("`sigma` must be a numeric matrix of standard deviations ",
             "(features x draws, or draws x features), not %s"),
      describe_value(sigma)
    ), call)
  }
  layout <- draws_layout(mu, sigma, layout, call)
  if (layout == "draws_first") {
    mu <- aperm(mu, c(2L, 3L, 1L))
    sigma <- t(sigma)
  }
  storage.mode(mu) <- "double"
  storage.mode(sigma) <- "double"
  d <- dim(mu)
  if (nrow(sigma) != d[1L] || ncol(sigma) != d[3L]) {
    abort_input(sprintf(
      "`sigma` must hold %s and %s, as `mu` does with `layout = \"%s\"`, not %s and %s",
      n_of(d[1L], "feature"), n_of(d[3L], "draw"), layout,
      n_of(nrow(sigma), "feature"), n_of(ncol(sigma), "draw")
    ), call)
  }
  if (d[2L] < 1L || d[3L] < 1L) {
    abort_input(sprintf(
      "`mu` must hold at least one class and one draw, not %s and %s",
      n_of(d[2L], "class", "classes"), n_of(d[3L], "draw")
    ), call)
  }
  features_sigma <- rownames(sigma)
  features_mu <- dimnames(mu)[[1L]]
  if (!is.null(features_mu) && !is.null(features_sigma) &&
      !identical(features_mu, features_sigma)) {
    abort_input(paste0(
      "the feature names of `mu` and `sigma` differ; give both the same ",
      "names in the same order, or name the features with `features`"
    ), call)
  }
  features <- check_names(
    if (is.null(features)) {
      if (is.null(features_mu)) features_sigma else features_mu
    } else features,
    d[1L], "features", "feature", call
  )
  classes <- check_names(
    if (is.null(classes)) dimnames(mu)[[2L]] else classes,
    d[2L], "classes", "class", call
  )
  if (is.null(classes)) classes <- as.character(seq_len(d[2L]))
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  check_draw_values(mu, sigma, position_of, call)
  build_gau_draws(mu, sigma, prior, classes, features, n_chains, n_obs,
                  origin, call, weights = weights)
}

# Checked prior, chains and counts, then the object.  mu and sigma are in
# the object's layout, with names, and their values checked.
build_gau_draws <- function(mu, sigma, prior, classes, features, n_chains,
                            n_obs, origin, call, weights = NULL) {
  n_draws <- dim(mu)[3L]
  weights <- check_weights(weights, n_draws, call)
  prior <- class_prior(prior, classes, n_draws, weights, call)
  n_chains <- check_count(n_chains, "n_chains", n_draws, call)
  # nobs() gives an integer, so the count must fit one.
  n_obs <- check_count(n_obs, "n_obs", max_c_length, call)
  check_string(origin, "origin", call, empty = TRUE)
  new_gau_draws(mu, sigma, prior$log_prior, classes, features, n_chains,
                origin, n_obs = n_obs, prior_draws = prior$draws,
                weights = weights)
}

# Which end of mu holds the draws.  Stated by `layout`, else by a dimension
# of mu named "draw" (as as.array() of the object gives), else by the sizes;
# when the sizes fit both layouts it is never guessed.
draws_layout <- function(mu, sigma, layout, call) {
  layouts <- c("draws_last", "draws_first")
  if (!is.null(layout)) return(check_choice(layout, layouts, "layout", call))
  at <- match("draw", names(dimnames(mu)))
  if (!is.na(at) && at != 2L) return(if (at == 3L) layouts[1L] else layouts[2L])
  d <- dim(mu)
  ds <- dim(sigma)
  last <- ds[1L] == d[1L] && ds[2L] == d[3L]
  first <- ds[1L] == d[1L] && ds[2L] == d[2L]
  if (last && first) {
    abort_input(sprintf(paste0(
      "the sizes of `mu` (%s) and `sigma` (%s) fit both layouts, ",
      "features x classes x draws and draws x features x classes; say which ",
      'with `layout = "draws_last"` or `layout = "draws_first"`'),
      paste(d, collapse = " x "), paste(ds, collapse = " x ")
    ), call)
  }
  if (!last && !first) {
    abort_input(sprintf(paste0(
      "`sigma` must be %s (features x draws) for `mu` of features x classes ",
      "x draws, or %s (draws x features) for `mu` of draws x features x ",
      "classes, not %s"),
      paste(d[c(1L, 3L)], collapse = " x "), paste(d[1:2], collapse = " x "),
      paste(ds, collapse = " x ")
    ), call)
  }
  if (last) layouts[1L] else layouts[2L]
}

# Class or feature names: NULL, or n distinct non-empty strings.
check_names <- function(value, n, arg, noun, call) {
  if (is.null(value)) return(NULL)
  if (!(is.character(value) || is.numeric(value) || is.factor(value)) ||
      !is.null(dim(value))) {
    abort_input(sprintf("`%s` must be a character vector, not %s",
                        arg, describe_value(value)), call)
  }
  value <- as.character(value)
  if (length(value) != n) {
    abort_input(sprintf(
      "`%s` must name %s, one per %s of the draws, not %s",
      arg, n_of(n, noun, arg), noun, fmt_count(length(value))
    ), call)
  }
  if (anyNA(value) || any(value == "")) {
    abort_input(sprintf("`%s` must not hold empty or missing names", arg),
                call)
  }
  dup <- value[duplicated(value)]
  if (length(dup) > 0L) {
    abort_input(sprintf("`%s` must hold distinct names; `%s` appears twice",
                        arg, dup[1L]), call)
  }
  value
}

# Every mean finite, every standard deviation positive and finite.  `where`
# turns a description of the bad draw into the wording of the caller (a
# constructor names array positions, a converter names variables).
check_draw_values <- function(mu, sigma, where, call) {
  bad <- which(!is.finite(sigma) | sigma <= 0)
  if (length(bad) > 0L) {
    js <- arrayInd(bad[1L], dim(sigma))
    abort_input(sprintf(
      "every draw of `sigma` must be a positive finite number; %s is %s",
      where(list(arg = "sigma", feature = js[1L], draw = js[2L],
                 features = rownames(sigma))),
      format(sigma[bad[1L]])
    ), call)
  }
  bad <- which(!is.finite(mu))
  if (length(bad) > 0L) {
    jcs <- arrayInd(bad[1L], dim(mu))
    abort_input(sprintf(
      "every draw of `mu` must be a finite number; %s is %s",
      where(list(arg = "mu", feature = jcs[1L], class = jcs[2L],
                 draw = jcs[3L], features = dimnames(mu)[[1L]],
                 classes = dimnames(mu)[[2L]])),
      format(mu[bad[1L]])
    ), call)
  }
}

# The position of a bad value in the object's layout, for the constructor.
position_of <- function(at) {
  if (at$arg == "sigma") {
    sprintf("element [%d, %d] of the features x draws matrix (%s, draw %d)",
            at$feature, at$draw, feature_label(at), at$draw)
  } else {
    sprintf(paste0("element [%d, %d, %d] of the features x classes x draws ",
                   "array (%s, class `%s`, draw %d)"),
            at$feature, at$class, at$draw, feature_label(at),
            at$classes[at$class], at$draw)
  }
}

feature_label <- function(at) {
  if (is.null(at$features)) sprintf("feature %d", at$feature) else
    sprintf("feature `%s`", at$features[at$feature])
}

# prior: NULL (equal) or one probability per class, in class order or named
# by class (matched by name).  Log weights are refused: a prior with negative
# values or one that does not sum to 1 is not a set of probabilities.
prior_log_weights <- function(prior, classes, call, arg = "prior") {
  n <- length(classes)
  if (is.null(prior)) return(rep(-log(n), n))
  if (!is_numbers(prior) || length(dim(prior)) > 1L) {
    abort_input(sprintf(
      "`%s` must be a numeric vector of class probabilities or NULL, not %s",
      arg, describe_value(prior)
    ), call)
  }
  if (length(prior) != n) {
    abort_input(sprintf(
      "`%s` must have %s, one per class, not %s",
      arg, n_of(n, "probability", "probabilities"), fmt_count(length(prior))
    ), call)
  }
  if (anyNA(prior)) {
    abort_input(sprintf("`%s` must not have missing values", arg), call)
  }
  if (any(prior < 0)) {
    abort_input(sprintf(paste0(
      "`%s` must hold class probabilities, not log weights, and has ",
      "negative values; pass `exp(w) / sum(exp(w))` of log weights `w`"),
      arg), call)
  }
  total <- sum(prior)
  if (!is.finite(total) || abs(total - 1) > 1e-8) {
    abort_input(sprintf(paste0(
      "`%s` must hold class probabilities, which sum to 1, not to %s; ",
      "pass `w / sum(w)` of weights `w`"),
      arg, format(total)), call)
  }
  nm <- names(prior)
  if (!is.null(nm)) {
    if (!setequal(nm, classes) || anyDuplicated(nm) > 0L) {
      abort_input(sprintf(
        "the names of `%s` must be the class names (%s), not %s",
        arg, paste0("`", classes, "`", collapse = ", "),
        paste0("`", nm, "`", collapse = ", ")
      ), call)
    }
    prior <- prior[classes]
  }
  stats::setNames(log(as.double(prior)), classes)
}

# The class prior of an object or of one predict() call: NULL (equal), one
# probability per class (a vector), or one simplex per draw (a matrix).  A
# list of `log_prior` (length C: the log class probabilities, or with
# per-draw priors the log of their weighted mean over the draws) and `draws`
# (NULL, or the C x S matrix of per-draw probabilities).  A matrix whose
# columns are all the same is that one prior: it gives the bits of the
# vector.
class_prior <- function(prior, classes, n_draws, weights, call,
                        arg = "prior") {
  if (is.null(prior) || length(dim(prior)) < 2L) {
    return(list(log_prior = prior_log_weights(prior, classes, call, arg),
                draws = NULL))
  }
  p <- per_draw_prior(prior, classes, n_draws, call, arg)
  if (all(p == p[, 1L])) {
    return(list(log_prior = stats::setNames(log(p[, 1L]), classes),
                draws = NULL))
  }
  w <- if (is.null(weights)) rep(1, n_draws) else weights / max(weights)
  mean_prior <- as.vector(p %*% w) / sum(w)
  list(log_prior = stats::setNames(log(mean_prior), classes), draws = p)
}

# One simplex per draw: C x S (classes x draws) or S x C, as the sizes tell,
# or when C = S as the dimnames tell (names of the dimensions "class" and
# "draw", or the class names along one side); never guessed.  Class names
# "1".."C", the default, are also the numbers of draws, so along one side
# they tell only with the sums: the side whose every slice sums to 1 holds
# the simplexes, and when rows and columns both do, nothing tells.  Rows
# named by class are matched by name.  The C x S double matrix.
per_draw_prior <- function(prior, classes, n_draws, call, arg = "prior") {
  n <- length(classes)
  if (!is_numbers(prior) || length(dim(prior)) != 2L) {
    abort_input(sprintf(paste0(
      "`%s` must be a numeric vector of class probabilities, a numeric ",
      "matrix of one simplex per draw, or NULL, not %s"),
      arg, describe_value(prior)), call)
  }
  d <- dim(prior)
  dn <- dimnames(prior)
  side <- function(k) {
    tag <- names(dn)[k]
    if (!is.null(tag) && tag %in% c("class", "draw")) return(tag)
    nm <- dn[[k]]
    if (!is.null(nm) && setequal(nm, classes) && !anyDuplicated(nm)) {
      if (identical(sort(nm), sort(as.character(seq_len(n))))) "number" else
        "class"
    } else NA_character_
  }
  fits_cs <- d[1L] == n && d[2L] == n_draws
  fits_sc <- d[1L] == n_draws && d[2L] == n
  if (!fits_cs && !fits_sc) {
    abort_input(sprintf(paste0(
      "`%s` of one simplex per draw must be %s x %s (classes x draws) or ",
      "%s x %s (draws x classes), not %s x %s"),
      arg, n, n_draws, n_draws, n, d[1L], d[2L]), call)
  }
  if (fits_cs && fits_sc) {
    sides <- c(side(1L), side(2L))
    if (identical(sides[1L], "class") || identical(sides[2L], "draw")) {
      fits_sc <- FALSE
    } else if (identical(sides[2L], "class") || identical(sides[1L], "draw")) {
      fits_cs <- FALSE
    } else if ("number" %in% sides) {
      sums_to_1 <- function(v) all(is.finite(v) & abs(v - 1) <= 1e-8)
      by_cols <- sums_to_1(colSums(prior))
      by_rows <- sums_to_1(rowSums(prior))
      if (by_cols == by_rows) {
        abort_input(sprintf(paste0(
          "`%s` is %s x %s with as many classes as draws, named \"1\"..\"%s\" ",
          "along one side, which may number the classes or the draws, and ",
          "%s; say which side holds the classes with ",
          "`dimnames(%s) <- list(class = NULL, draw = NULL)` (or ",
          "`list(draw = NULL, class = NULL)`)"), arg, d[1L], d[2L], n,
          if (by_cols) "both its rows and its columns sum to 1" else
            "neither its rows nor its columns all sum to 1", arg), call)
      }
      if (by_cols) fits_sc <- FALSE else fits_cs <- FALSE
    } else {
      abort_input(sprintf(paste0(
        "`%s` is %s x %s with as many classes as draws, so its sizes do not ",
        "tell which side holds the classes; name that side by the classes ",
        "(`rownames(%s) <- classes` for classes x draws, or `colnames()` ",
        "for draws x classes)"), arg, d[1L], d[2L], arg), call)
    }
  }
  if (fits_sc && !fits_cs) {
    prior <- t(prior)
    dn <- rev(dn)
  }
  nm <- dn[[1L]]
  if (!is.null(nm)) {
    if (!setequal(nm, classes) || anyDuplicated(nm) > 0L) {
      abort_input(sprintf(
        "the class names of `%s` must be the class names (%s), not %s",
        arg, shorten(paste0("`", classes, "`")), shorten(paste0("`", nm, "`"))
      ), call)
    }
    prior <- prior[match(classes, nm), , drop = FALSE]
  }
  p <- matrix(as.double(prior), n, n_draws)
  if (anyNA(p)) {
    abort_input(sprintf("`%s` must not have missing values", arg), call)
  }
  if (any(p < 0)) {
    abort_input(sprintf(paste0(
      "`%s` must hold class probabilities, not log weights, and has ",
      "negative values; pass `exp(w) / sum(exp(w))` of each draw's log ",
      "weights `w`"), arg), call)
  }
  total <- colSums(p)
  bad <- which(!is.finite(total) | abs(total - 1) > 1e-8)
  if (length(bad) > 0L) {
    abort_input(sprintf(paste0(
      "`%s` must hold one simplex per draw, class probabilities that sum ",
      "to 1; those of draw %s sum to %s"),
      arg, fmt_count(bad[1L]), format(total[bad[1L]])), call)
  }
  p
}

# weights: NULL (equal), or one non-negative finite weight per draw, not all
# zero.  Equal weights are no weights (NULL), and give the same bits.
check_weights <- function(weights, n_draws, call) {
  if (is.null(weights)) return(NULL)
  if (!is_numbers(weights) || length(dim(weights)) > 1L) {
    abort_input(sprintf(
      "`weights` must be a numeric vector of draw weights or NULL, not %s",
      describe_value(weights)), call)
  }
  if (length(weights) != n_draws) {
    abort_input(sprintf(
      "`weights` must have %s, one per draw, not %s",
      n_of(n_draws, "value"), fmt_count(length(weights))), call)
  }
  w <- as.double(weights)
  bad <- which(is.na(w) | !is.finite(w) | w < 0)
  if (length(bad) > 0L) {
    abort_input(sprintf(paste0(
      "`weights` must be non-negative finite numbers (weights, not log ",
      "weights); that of draw %s is %s"),
      fmt_count(bad[1L]), format(w[bad[1L]])), call)
  }
  if (all(w == 0)) {
    abort_input("`weights` must not all be 0", call)
  }
  if (all(w == w[1L])) return(NULL)
  w
}

print.gau_draws <- function(x, ...) {
  writeLines(describe_gau_draws(x))
  invisible(x)
}

# The lines print() shows: counts, names, prior, weights, origin.
describe_gau_draws <- function(x) {
  d <- dim(x$mu)
  chains <- if (is.na(x$n_chains)) "" else
    sprintf(" (%s)", n_of(x$n_chains, "chain"))
  prior <- unname(exp(x$log_prior))
  by_class <- shorten(sprintf("%s %s", x$classes, format(prior, digits = 3)))
  c(
    sprintf("<%s> Gaussian classifier: %s, %s, %s%s", class(x)[1L],
            n_of(d[2L], "class", "classes"), n_of(d[1L], "feature"),
            n_of(d[3L], "draw"), chains),
    paste("classes: ", shorten(x$classes)),
    if (!is.null(x$features)) paste("features:", shorten(x$features)),
    paste("prior:   ", if (!is.null(x$prior_draws)) {
      paste0("varies by draw; mean ", by_class)
    } else if (isTRUE(all.equal(prior, rep(prior[1L], d[2L])))) {
      "equal"
    } else by_class),
    if (!is.null(x$weights)) {
      w <- x$weights / max(x$weights)
      sprintf("weights:  unequal; effective number of draws %s of %s",
              format(sum(w)^2 / sum(w^2), digits = 4), fmt_count(d[3L]))
    },
    paste("origin:  ", x$origin)
  )
}

# A row per class mean (feature, class), per standard deviation (feature)
# and, when the prior varies by draw, per class probability (class):
# posterior mean, sd and the central interval holding `level` of the draws,
# all weighted by the draws' weights when they have any.  The mass is called
# `level` as in predict() and the fit's summary(); `prob`, its earlier name,
# still works.
summary.gau_draws <- function(object, level = 0.9, ..., prob = NULL) {
  call <- generic_call(summary)
  if (!is.null(prob)) {
    if (!missing(level)) {
      abort_input("give `level` or `prob`, not both", call)
    }
    check_mass(prob, "prob", call)
  } else {
    check_mass(level, "level", call)
    prob <- level
  }
  d <- dim(object$mu)
  features <- if (is.null(object$features)) as.character(seq_len(d[1L])) else
    object$features
  draws <- rbind(matrix(object$mu, d[1L] * d[2L], d[3L]), object$sigma,
                 unname(object$prior_draws))
  n_prior <- if (is.null(object$prior_draws)) 0L else d[2L]
  w <- object$weights
  q <- central_interval(t(draws), prob, w)
  if (is.null(w)) {
    centre <- rowMeans(draws)
    spread <- apply(draws, 1L, stats::sd)
  } else {
    w <- w / max(w)
    w <- w / sum(w)
    centre <- as.vector(draws %*% w)
    spread <- sqrt(as.vector((draws - centre)^2 %*% w))
  }
  out <- data.frame(
    parameter = rep(c("mu", "sigma", "prior"),
                    c(d[1L] * d[2L], d[1L], n_prior)),
    feature = c(rep(features, d[2L]), features, rep(NA, n_prior)),
    class = c(rep(object$classes, each = d[1L]), rep(NA, d[1L]),
              object$classes[seq_len(n_prior)]),
    mean = centre,
    sd = spread,
    lower = q[1L, ],
    upper = q[2L, ],
    stringsAsFactors = FALSE
  )
  structure(out, prob = prob, level = prob, header = describe_gau_draws(object),
            class = c("summary.gau_draws", "data.frame"))
}

print.summary.gau_draws <- function(x, digits = 3, ...) {
  writeLines(attr(x, "header"))
  cat(sprintf("\nPosterior means, sds and central %s intervals (lower, upper):\n",
              paste0(format(100 * attr(x, "prob")), "%")))
  y <- x
  attr(y, "header") <- NULL
  attr(y, "prob") <- NULL
  class(y) <- "data.frame"
  print(y, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

dim.gau_draws <- function(x) {
  d <- dim(x$mu)
  c(features = d[1L], classes = d[2L], draws = d[3L])
}

nobs.gau_draws <- function(object, ...) {
  if (is.null(object$n_obs)) NA_integer_ else object$n_obs
}

# The draws as arrays, draws first (as samplers give them, with dimnames
# named "draw", "feature", "class", which gau_draws() reads back) or in the
# object's layout.
as.array.gau_draws <- function(x, which = c("mu", "sigma"),
                               layout = c("draws_first", "draws_last"), ...) {
  call <- generic_call(as.array)
  which <- check_choice(which, c("mu", "sigma"), "which", call)
  layout <- check_choice(layout, c("draws_first", "draws_last"), "layout", call)
  d <- dim(x$mu)
  if (which == "mu") {
    a <- x$mu
    dimnames(a) <- list(feature = x$features, class = x$classes,
                        draw = as.character(seq_len(d[3L])))
    if (layout == "draws_first") a <- aperm(a, c(3L, 1L, 2L))
  } else {
    a <- x$sigma
    dimnames(a) <- list(feature = x$features,
                        draw = as.character(seq_len(d[3L])))
    if (layout == "draws_first") a <- t(a)
  }
  a
}

# The central interval holding `mass` of the draws in each column of `draws`
# (a draws x quantities matrix): a 2 x quantities matrix of the lower and
# upper quantiles; NA for a column with a missing value.  Equally weighted
# draws take R's default quantiles (type 7).  Weighted draws take the
# inverse of the weighted empirical distribution function: the quantile at
# probability p is the smallest value whose draws at or below it hold at
# least p of the total weight, so a draw of weight 0 is never an end.
central_interval <- function(draws, mass, weights = NULL) {
  probs <- c((1 - mass) / 2, (1 + mass) / 2)
  if (is.null(weights)) return(type7_interval(draws, probs))
  w <- weights / max(weights)
  w <- w / sum(w)
  vapply(seq_len(ncol(draws)), function(k) {
    p <- draws[, k]
    if (anyNA(p)) return(c(NA_real_, NA_real_))
    o <- order(p)
    cum <- cumsum(w[o])
    # The last cumulative weight is 1 up to rounding; no end beyond it.
    at <- pmin(findInterval(probs * cum[length(cum)], cum, left.open = TRUE) + 1L,
               length(o))
    p[o][at]
  }, numeric(2))
}

# stats::quantile(type = 7) of each column, to the bit: per column only
# the partial sort quantile() makes (the order statistics at floor and
# ceiling of 1 + (n - 1) p), then quantile()'s own interpolation between
# them where they differ, for all columns at once.  A call of quantile()
# per column costs some 40 microseconds beside its sort, which for the
# intervals of 10^4 cases and 3 classes over 400 draws was two thirds of
# their time.
type7_interval <- function(draws, probs) {
  n <- nrow(draws)
  k <- ncol(draws)
  out <- matrix(NA_real_, length(probs), k)
  if (k == 0L || n == 0L) return(out)
  probs <- pmax(0, pmin(1, probs))
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  at <- unique(c(lo, hi))
  ends <- c(lo, hi)
  stats <- vapply(seq_len(k), function(j) {
    p <- draws[, j]
    if (anyNA(p)) return(rep(NA_real_, length(ends)))
    sort.int(p, partial = at)[ends]
  }, numeric(length(ends)))
  stats <- matrix(stats, nrow = length(ends))
  for (i in seq_along(probs)) {
    qs <- stats[i, ]
    if (index[i] > lo[i]) {
      up <- stats[length(probs) + i, ]
      j <- which(up != qs)
      h <- index[i] - lo[i]
      qs[j] <- (1 - h) * qs[j] + h * up[j]
    }
    out[i, ] <- qs
  }
  out
}

# Draws kept: every `thin`-th draw of each chain (from its first), then, with
# `ndraws`, that many spread evenly over what is left (first and last kept).
# Deterministic, so a converted object is the same every time.
spread_draws <- function(n, ndraws) {
  if (ndraws >= n) return(seq_len(n))
  round(seq(1, n, length.out = ndraws))
}

# The cases whose class probabilities double precision no longer resolves.
# A case's scores are sums over features of -(x_j - mu)^2 / (2 sigma^2)
# and smaller terms, so their rounding is about 2^-52 times the squared
# standardised distance, here bounded per feature by the farthest mean over
# classes and draws and the smallest sd.  Where that rounding, at least
# 1e-6 on the log scale, reaches the log ratio of the case's two most
# probable classes, the rounding alone may have made that ratio: far enough
# out, every class gets the same score (0.5/0.5 where the answer is about
# 0/1).  Squares beyond the largest double give NaN rows, lost altogether.
# A logical per case; cases with missing probabilities (NA) are not flagged.
unresolved_cases <- function(x, mu, sigma, prob) {
  d <- dim(mu)
  n <- nrow(x)
  if (n == 0L || d[2L] < 2L || d[1L] == 0L) return(logical(n))
  m <- matrix(mu, d[1L])
  lo <- apply(m, 1L, min)
  hi <- apply(m, 1L, max)
  xt <- t(x)
  reach <- pmax(abs(xt - lo), abs(xt - hi)) / apply(sigma, 1L, min)
  rounding <- colSums(reach^2, na.rm = TRUE) * 2^-52
  lost <- rowSums(is.nan(prob)) > 0L
  check <- which(!lost & rounding >= 1e-6 & !is.na(rowSums(prob)))
  if (length(check) > 0L) {
    p <- prob[check, , drop = FALSE]
    top <- max.col(p, ties.method = "first")
    first <- p[cbind(seq_along(check), top)]
    p[cbind(seq_along(check), top)] <- -Inf
    second <- p[cbind(seq_along(check), max.col(p, ties.method = "first"))]
    lost[check] <- rounding[check] >= log(first) - log(second)
  }
  lost
}

# The warning about those cases, named by row number.
warn_unresolved <- function(lost, call) {
  n <- sum(lost)
  if (n == 0L) return(invisible())
  rows <- which(lost)
  one <- n == 1L
  warn_tarvik(sprintf(paste0(
    "%s of `newdata` %s so far out (row%s %s%s) that double precision no ",
    "longer tells the classes apart: the rounding of %s scores, about ",
    "2^-52 times %s squared distances in sds, is as large as the ",
    "difference between %s two most probable classes (the squares of a ",
    "NaN row overflow); %s class probabilities are the rounding's, not ",
    "the model's"),
    n_of(n, "case"), if (one) "lies" else "lie", if (one) "" else "s",
    paste(utils::head(rows, 5L), collapse = ", "), if (n > 5L) ", ..." else "",
    if (one) "its" else "their", if (one) "its" else "their",
    if (one) "its" else "their", if (one) "its" else "their"),
    c("tarvik_warning_unresolved", "tarvik_warning_far"), call)
}
