# The draws as the posterior package holds them, under the names that
# as_gau_draws() reads back: `mu[j,c]` (feature j, class c, by name as
# posterior writes an rvar with dimnames, else by number) and `sigma[j]`,
# a prior that is not equal as `prior[c]` (one simplex per draw), weights
# as `weight` and posterior's `.log_weight`, draws chain after chain.

#' @rdname as_draws.gau_draws
#' @exportS3Method posterior::as_draws_array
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

#' @rdname as_draws.gau_draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.gau_draws <- function(x, ...) {
  posterior::as_draws_df(as_draws_array.gau_draws(x))
}

#' @rdname as_draws.gau_draws
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.gau_draws <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.gau_draws(x))
}

#' Draws of a tarvik classifier as posterior draws objects
#'
#' @description
#' Methods of the \pkg{posterior} package's converters for classifier
#' objects and fits, so that \code{summarise_draws()}, \code{rhat()},
#' \pkg{bayesplot} and the rest see their draws, and of \pkg{coda}'s
#' \code{as.mcmc.list()}. They are registered when \pkg{posterior} (or
#' \pkg{coda}) is loaded.
#'
#' @details
#' \code{as_gau_draws(as_draws_df(g))} is \code{g} again, with the same
#' names, prior, weights, chains and draws, so its predictions are the same
#' to the bit; so is the round trip through \code{as_draws_array()},
#' \code{as_draws_matrix()}, \code{as_draws_list()},
#' \code{as_draws_rvars()}, \code{as.data.frame()} of a \code{draws_df}
#' and \code{coda::as.mcmc.list()} (a plain matrix, which does not
#' record its chains, needs \code{n_chains}). \code{\link{as_gau_draws}}
#' reads the variables \code{prior[c]} and \code{.log_weight} without being
#' asked (\code{weight} gives the weights to the bit where
#' \code{.log_weight} is its log; otherwise \code{exp(.log_weight)}).
#'
#' A fit's draws are the ones all its verbs use (\code{\link{gau_fit}},
#' Draws of a fit). Those of a fit with \code{decorrelate = TRUE} have a
#' full covariance each (shared by the classes, or one per class), which
#' \code{mu[j,c]} and \code{sigma[j]} cannot hold: they are given in the
#' original units of the fit's features, where they need no map, as
#' \code{mu[j,c]}, \code{Sigma[j,k]} (shared) or \code{Sigma[j,k,c]} (one
#' per class), the class prior \code{pi[c]} (the same in every draw) and,
#' for a stacked spread, \code{part} and \code{part_weight}, named by
#' feature and class (by number where a name holds a comma or a bracket),
#' one chain. \code{as_gau_draws()} reads such draws back into a
#' \code{\link[=predict.gau_cov_draws]{gau_cov_draws}} object that
#' predicts raw cases as the fit's draws do (to about 1e-12; see
#' Examples). The fit's \code{S C P^2} covariances are then held at once:
#' beyond \code{getOption("tarvik.max_memory", 4e9)} bytes the export
#' stops with a \code{tarvik_error_memory}. A fit of transformed features
#' (\code{transform = "auto"} where it chose a transform) holds its draws
#' on the transformed scale, which no draws format records: its export
#' stops with a \code{tarvik_error_input} rather than write draws that,
#' read back, would take raw cases for transformed ones.
#'
#' @param x a classifier object from \code{\link{gau_draws}} or
#'       \code{\link{as_gau_draws}}, or a fit from \code{\link{gau_fit}}.
#'
#' @param ... unused.
#'
#' @return
#' A \code{draws_df}, \code{draws_array} (also for \code{as_draws()}),
#' \code{draws_matrix} or \code{draws_rvars} (\code{as.mcmc.list()}: a coda \code{mcmc.list},
#' one \code{mcmc} per chain) with the variables \code{mu[j,c]}, the mean of
#' feature \eqn{j} in class \eqn{c} (\eqn{j} fastest), then
#' \code{sigma[j]}; when the prior is not equal, \code{prior[c]}, the
#' class probabilities of each draw (the same in every draw for a prior
#' that does not vary by draw); and for draws of unequal weights,
#' \code{weight}, the weights as the object holds them, and posterior's
#' reserved \code{.log_weight}, their log, so that posterior's
#' \code{weights()} and \code{resample_draws()} see them. Features and
#' classes are indexed by name, as posterior writes an rvar with dimnames
#' (\code{mu[Sepal.Length,setosa]}), and by number where the object has
#' no names (features) or the default ones (classes \code{"1"},
#' \code{"2"}, \dots). Names that would not read back as the same names
#' (holding brackets, commas or spaces at either end, or all whole
#' numbers, which read as indices) are replaced by numbers, with a warning
#' of class \code{"tarvik_warning_input"}. \code{as_draws_rvars()} gives
#' rvars \code{mu} (features x classes), \code{sigma}, \code{prior} and
#' \code{weight} with any names as dimnames, and the log weights as
#' posterior's \code{weight_draws()} sets them. The draws are split into the object's
#' chains when it knows them (a fit's exact draws are one chain), else
#' taken as one chain; chains that do not split the draws into equal parts
#' are taken as one chain with a warning (class
#' \code{"tarvik_warning_input"}).
#'
#' @examples
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- gau_fit(Species ~ ., data = iris, draws = 1000, decorrelate = FALSE)
#'   draws <- posterior::as_draws_df(fit)
#'   posterior::summarise_draws(draws)
#'   back <- as_gau_draws(draws)
#'   all.equal(predict(back, iris[1:3, 1:4]),
#'             predict(fit, iris[1:3, ], method = "draws"))
#'
#'   # A prior per draw and weights travel as variables.
#'   g <- gau_draws(fit$mu[, , 1:4], fit$sigma[, 1:4],
#'                  prior = matrix(c(0.2, 0.3, 0.5, 0.5, 0.3, 0.2), 3, 4),
#'                  weights = c(1, 2, 1, 0.5))
#'   d <- posterior::as_draws_df(g)
#'   posterior::variables(d)
#'   identical(predict(as_gau_draws(d), iris[1:3, 1:4]),
#'             predict(g, iris[1:3, 1:4]))
#'
#'
#'   # Decorrelated: full covariances, in the features' own units.
#'   dfit <- gau_fit(Species ~ ., data = iris, draws = 200)
#'   dback <- as_gau_draws(posterior::as_draws_df(dfit))
#'   dback
#'   all.equal(predict(dback, as.matrix(iris[1:3, 1:4])),
#'             predict(dfit, iris[1:3, ], method = "draws"))
#' }
#' @exportS3Method posterior::as_draws
as_draws.gau_draws <- function(x, ...) as_draws_array.gau_draws(x)

# rvars carry the feature and class names as dimnames, whatever they are
# (whole numbers included, which variable names would take as indices).
#' @rdname as_draws.gau_draws
#' @exportS3Method posterior::as_draws_rvars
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
#' @rdname as_draws.gau_draws
#' @exportS3Method coda::as.mcmc.list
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
