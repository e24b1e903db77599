# The class prior of a draws object: one vector, or one per draw.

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
  dn <- dimnames(prior)
  if (prior_draws_first(prior, classes, n_draws, arg, call)) {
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
  check_simplexes(matrix(as.double(prior), n, n_draws), arg, call)
}

# Whether a matrix of one simplex per draw is draws x classes (FALSE for
# classes x draws), by its sizes, or when they fit both ways by its
# dimnames or, for classes numbered as the draws are, its sums.
prior_draws_first <- function(prior, classes, n_draws, arg, call) {
  n <- length(classes)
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
  if (!(fits_cs && fits_sc)) return(fits_sc)
  sides <- c(side(1L), side(2L))
  if (identical(sides[1L], "class") || identical(sides[2L], "draw")) {
    return(FALSE)
  }
  if (identical(sides[2L], "class") || identical(sides[1L], "draw")) {
    return(TRUE)
  }
  if (!"number" %in% sides) {
    abort_input(sprintf(paste0(
      "`%s` is %s x %s with as many classes as draws, so its sizes do not ",
      "tell which side holds the classes; name that side by the classes ",
      "(`rownames(%s) <- classes` for classes x draws, or `colnames()` ",
      "for draws x classes)"), arg, d[1L], d[2L], arg), call)
  }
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
  !by_cols
}

# A classes x draws matrix of class probabilities: no missing or negative
# value, and every column summing to 1 within 1e-8.
check_simplexes <- function(p, arg, call) {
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
