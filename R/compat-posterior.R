# The draws as the posterior package holds them, under the names that
# as_gau_draws() reads back: `mu[j,c]` (feature j, class c, by name as
# posterior writes an rvar with dimnames, else by number) and `sigma[j]`,
# a prior that is not equal as `prior[c]` (one simplex per draw), weights
# as `weight` and posterior's `.log_weight`, draws chain after chain.

as_draws_array.gau_draws <- function(x, ...) {
  call <- foreign_call("as_draws_array")
  check_untransformed(x, call)
  # Draws with a full covariance each leave in the original units.
  if (!is.null(x$niw) || inherits(x, "gau_cov_draws")) {
    return(posterior::as_draws_array(
      cov_draws_array(x, call)))
  }
  posterior::as_draws_array(gau_variable_array(x))
}

as_draws_df.gau_draws <- function(x, ...) {
  posterior::as_draws_df(as_draws_array.gau_draws(x))
}

as_draws_matrix.gau_draws <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.gau_draws(x))
}

as_draws.gau_draws <- function(x, ...) as_draws_array.gau_draws(x)

# rvars carry the feature and class names as dimnames, whatever they are
# (whole numbers included, which variable names would take as indices).
as_draws_rvars.gau_draws <- function(x, ...) {
  call <- foreign_call("as_draws_rvars")
  check_untransformed(x, call)
  d <- dim(x$mu)
  n_chains <- usable_chains(x, call)
  rvar <- function(a) posterior::rvar(a, nchains = n_chains)
  out <- list(
    mu = rvar(array(aperm(x$mu, c(3L, 1L, 2L)), d[c(3L, 1L, 2L)],
                    dimnames = list(NULL, x$features, x$classes))),
    sigma = rvar(array(t(x$sigma), d[c(3L, 1L)],
                       dimnames = list(NULL, x$features)))
  )
  p <- prior_variables(x)
  if (!is.null(p)) {
    out$prior <- rvar(array(p, d[c(3L, 2L)], dimnames = list(NULL, x$classes)))
  }
  if (!is.null(x$weights)) out$weight <- rvar(x$weights)
  out <- do.call(posterior::draws_rvars, out)
  if (!is.null(x$weights)) out <- posterior::weight_draws(out, x$weights)
  out
}

# coda's chains: an mcmc object of the same variables per chain.
as.mcmc.list.gau_draws <- function(x, ...) {
  call <- foreign_call("as.mcmc.list")
  check_untransformed(x, call)
  a <- gau_variable_array(x)
  coda::mcmc.list(lapply(seq_len(dim(a)[2L]), function(i) {
    coda::mcmc(matrix(a[, i, ], dim(a)[1L],
                      dimnames = list(NULL, dimnames(a)[[3L]])))
  }))
}

# A fit of transformed features has its draws on the transformed scale,
# which no draws format records: read back, they would take raw cases for
# transformed ones.  Refused rather than written.
check_untransformed <- function(x, call) {
  kinds <- x$transform$kind
  if (is.null(kinds) || all(kinds == "identity")) return(invisible())
  abort_input(sprintf(paste0(
    "`x` is a fit of transformed features (%s): its draws are on the ",
    "transformed scale, which the draws formats cannot record, so read back ",
    "they would predict raw cases wrongly; predict with the fit itself, or ",
    "fit with `transform = \"none\"` to export its draws"),
    paste(x$transform$feature[kinds != "identity"], collapse = ", ")), call)
}

# The number of chains to split the draws into: the object's, or one when
# it does not know them or they do not split its draws into equal parts.
usable_chains <- function(x, call) {
  n <- x$n_chains
  s <- dim(x$mu)[3L]
  if (is.null(n) || is.na(n)) return(1L)
  if (s %% n != 0L) {
    warn_input(sprintf(paste0(
      "the object says its draws come from %s, but its %s do not split ",
      "into equal chains; they are taken as one chain"),
      n_of(n, "chain"), n_of(s, "draw")), call)
    return(1L)
  }
  n
}

# iterations x chains x variables: the draws of `x` split into its chains
# (one chain when it has one or they are not known), the means `mu[j,c]`
# with j fastest, then `sigma[j]`, the prior `prior[c]` unless it is equal,
# and with unequal weights `weight` (as given, which reads back to the
# bit) and `.log_weight` (its log, for posterior's weights()).
gau_variable_array <- function(x) {
  d <- dim(x$mu)
  call <- foreign_call("as_draws")
  n_chains <- usable_chains(x, call)
  f <- index_labels(x$features, d[1L], "feature", call)
  k <- index_labels(x$classes, d[2L], "class", call)
  vars <- c(sprintf("mu[%s,%s]", rep(f, d[2L]), rep(k, each = d[1L])),
            sprintf("sigma[%s]", f))
  values <- cbind(t(matrix(x$mu, d[1L] * d[2L], d[3L])), t(x$sigma))
  p <- prior_variables(x)
  if (!is.null(p)) {
    vars <- c(vars, sprintf("prior[%s]", k))
    values <- cbind(values, p)
  }
  if (!is.null(x$weights)) {
    vars <- c(vars, "weight", ".log_weight")
    values <- cbind(values, x$weights, log(x$weights))
  }
  array(values, c(d[3L] %/% n_chains, n_chains, length(vars)),
        dimnames = list(iteration = NULL, chain = NULL, variable = vars))
}

# The class prior as draws x classes values, or NULL for an equal prior: a
# prior per draw as it is, one prior in every draw as the probabilities
# whose log() is the object's log prior to the bit: exp() of it, or where
# that misses (a few in ten million), the neighbouring double that hits.
prior_variables <- function(x) {
  lp <- unname(x$log_prior)
  if (!is.null(x$prior_draws)) return(t(x$prior_draws))
  if (all(lp == lp[1L])) return(NULL)
  p <- exp(lp)
  for (k in which(log(p) != lp)) {
    near <- p[k] + c(-2, -1, 1, 2) * 2^(floor(log2(p[k])) - 52)
    hit <- near[log(near) == lp[k]]
    if (length(hit) > 0L) p[k] <- hit[1L]
  }
  matrix(p, dim(x$mu)[3L], length(lp), byrow = TRUE)
}

# The indices of the features or classes in variable names: their names
# where as_gau_draws() reads them back as the same names (no brackets nor
# commas, no spaces at the ends, not all whole numbers, which read as
# indices: class names "1".."C" are those numbers), else the numbers, with
# a warning when that loses names.
index_labels <- function(names, n, noun, call) {
  numbers <- as.character(seq_len(n))
  if (is.null(names) || identical(names, numbers)) return(numbers)
  if (all(nzchar(names)) && !any(grepl("[][,]", names)) &&
      all(names == trimws(names)) && !all(grepl("^[0-9]+$", names))) {
    return(names)
  }
  plural <- if (noun == "class") "classes" else "features"
  warn_input(sprintf(paste0(
    "the %s names of `x` (%s) cannot be written as indices of variable ",
    "names that read back as the same names (they hold brackets, commas or ",
    "end spaces, or are all whole numbers); the draws number the %s, so ",
    "give the names back with `as_gau_draws(%s = )`"),
    noun, shorten(names), plural, plural), call)
  numbers
}
