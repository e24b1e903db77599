# The draws as the posterior package holds them, under the names that
# as_gau_draws() reads back: `mu[j,c]` (feature j, class c, by number) and
# `sigma[j]`, draws chain after chain.  The class prior of a tarvik
# classifier is one vector for every draw, so it travels as an argument of
# as_gau_draws(), not as a variable.

as_draws_array.gau_draws <- function(x, ...) {
  # Draws with a full covariance each leave in the original units.
  if (!is.null(x$niw) || inherits(x, "gau_cov_draws")) {
    return(posterior::as_draws_array(
      cov_draws_array(x, foreign_call("as_draws_array"))))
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
# with j fastest, then `sigma[j]`.
gau_variable_array <- function(x) {
  d <- dim(x$mu)
  n_chains <- usable_chains(x, foreign_call("as_draws"))
  vars <- c(sprintf("mu[%d,%d]", rep(seq_len(d[1L]), d[2L]),
                    rep(seq_len(d[2L]), each = d[1L])),
            sprintf("sigma[%d]", seq_len(d[1L])))
  values <- cbind(t(matrix(x$mu, d[1L] * d[2L], d[3L])), t(x$sigma))
  array(values, c(d[3L] %/% n_chains, n_chains, length(vars)),
        dimnames = list(iteration = NULL, chain = NULL, variable = vars))
}
