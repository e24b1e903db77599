# Converters: draws as samplers and the posterior and coda packages hand them
# out, into the classifier object.  Each method reads its object into a table
# of variables (the readers are in R/draws-tables.R), and gau_from_table()
# (R/draws-from-table.R) picks the class means, standard deviations and,
# when asked, per-draw class priors and weights out of the table by name.
#
# The options are the methods' formals after `...`, so R binds them by their
# full name only: a positional or misspelled option is left in `...`, which
# check_no_options() refuses, naming it.

#' The classifier object from a sampler's draws
#'
#' @description
#' Makes a \code{\link{gau_draws}} object from posterior draws as samplers
#' and the posterior and coda packages hand them out: named variables
#' \code{mu[j,c]} (the mean of feature \eqn{j} in class \eqn{c}) and
#' \code{sigma[j]} (the standard deviation of feature \eqn{j}; or its
#' variance or precision, as stated), one column or element per variable,
#' one draw per row, chain after chain, and when the model has them a class
#' prior and a weight per draw. Nothing needs reshaping by hand.
#'
#' @details
#' Layouts and names are never guessed, and nothing is dropped:
#' \itemize{
#'   \item Every mean \code{mu[j,c]}, for \eqn{j = 1, \dots, P} and
#'     \eqn{c = 1, \dots, C} (the largest indices present), and every
#'     \code{sigma[j]} must be present exactly once; a missing or repeated
#'     variable stops with an error that names it. The indices are checked
#'     against the number of variables before anything of their size is
#'     made, so a stray \code{mu[1000000000,1]} stops at once, named.
#'   \item Index order: the number of features read from the means must be
#'     that of \code{sigma}, so means whose indices are the other way round
#'     are caught and the error says to set \code{index}. When P equals C
#'     (and P > 1) the sizes cannot tell, and without \code{index} the call
#'     stops, unless the draws name their dimensions (posterior rvars whose
#'     dimnames give the feature names of \code{sigma} for exactly one
#'     index of the means).
#'   \item Chains: the variables of every chain of a \code{draws_list} or
#'     \code{mcmc.list} are matched by name; a chain lacking a variable of
#'     the first chain or holding one it lacks, a variable with fewer draws
#'     than the others of its chain, or chains of a \code{draws_list} of
#'     different lengths stop with an error naming the chain and the
#'     variable. Variables other than those asked for (\code{lp__},
#'     \code{deviance}, \dots) are never read.
#'   \item Data frames: \code{.chain}, \code{.iteration} and \code{.draw}
#'     must hold whole numbers (no \code{NA}); character or factor labels of
#'     whole numbers are read as the numbers, so iteration \code{"10"}
#'     comes after \code{"9"}. With \code{.chain} the rows are put chain
#'     after chain, each chain by \code{.iteration} (or \code{.draw}); two
#'     rows at the same place stop. Without \code{.chain} the rows are put
#'     in \code{.draw} order when there is one, else taken as they come.
#'     A matrix column stops: each variable needs a column of its own.
#'   \item Names: the dimnames of a posterior rvar, or indices that are
#'     names, become the feature and class names; \code{features} or
#'     \code{classes} given as well must be the same. Names of the wrong
#'     length stop, suggesting \code{index} only where the other order
#'     would give their number.
#'   \item Unread draws: when neither \code{prior} is given nor
#'     \code{prior[c]} read, \code{C} variables \code{v[1]}, \dots,
#'     \code{v[C]} of a usual name for class proportions (\code{pi},
#'     \code{theta}, \code{p}), or of any name whose every draw is a
#'     simplex, give a warning (class \code{"tarvik_warning_input"}) that
#'     names them and the \code{prior} that reads them (JAGS draws with a
#'     sampled \code{pi[c]} read with an equal prior); likewise a bare
#'     variable \code{w}, \code{wt}, \code{weight} or \code{weights}
#'     when \code{weights} is not given. One warning says both.
#' }
#' Standard deviations (or the precisions or variances given) must be
#' positive and finite and means finite; a bad draw is named by variable
#' and draw (draws counted chain after chain).
#'
#' The objects of the posterior package are read through its own
#' \code{posterior::as_draws_df()} (posterior is installed whenever one of
#' its objects exists); coda objects, data frames, matrices and arrays need
#' no package. The draws stay in chain order, and the number of chains is
#' kept.
#'
#' A table that holds full covariances \code{Sigma[j,k]} or
#' \code{Sigma[j,k,c]} beside \code{mu[j,c]}, as a decorrelated fit's draws
#' leave it (\code{posterior::as_draws_df(fit)}), is read as such: the
#' result is a \code{\link[=predict.gau_cov_draws]{gau_cov_draws}} object,
#' which predicts raw cases as the fit's draws do.
#'
#' @param x the draws: a \code{draws_df}, \code{draws_array},
#'       \code{draws_matrix}, \code{draws_list} or \code{draws_rvars} of the
#'       posterior package; a coda \code{mcmc} or \code{mcmc.list}; a data frame
#'       or a numeric matrix with one column per variable and one row per draw
#'       (a data frame's \code{.chain}, \code{.iteration} and \code{.draw}
#'       columns put the rows in order); or an iterations x chains x variables
#'       array, as a sampler's \code{as.array()} gives. A \code{gau_draws}
#'       object is returned as it is (and takes no options). Every format
#'       takes the options shown for the data frame method in Usage.
#'
#' @param ... not used: the options come after it and are taken by their
#'       full name only. An argument after \code{x} without a name, a name that
#'       is no option, and an option given twice are refused.
#'
#' @param mu,sigma the base names of the variables of the
#'       class means and standard deviations (\code{"mu"} and
#'       \code{"sigma"}). Indices are written \code{mu[1,2]} or
#'       \code{mu.1.2}, and may be names (\code{mu[Sepal.Length,setosa]},
#'       as posterior writes an rvar with dimnames): a dimension with an
#'       index that is not a whole number is named, its names numbered in
#'       order of first appearance (the names of \code{sigma[j]} and
#'       \code{prior[c]} are matched to those of the means). A single
#'       variable \code{sigma} without index is one standard deviation
#'       shared by all features; nothing then counts the features, so
#'       \code{index} must be given (or \code{classes} or \code{features},
#'       whose number is checked).
#'
#' @param index \code{"feature_class"} (\code{mu[j,c]}, feature
#'       first) or \code{"class_feature"} (\code{mu[c,j]}). Without it the
#'       means are read feature first, unless both indices run equally far
#'       (as many features as classes): then the sizes cannot tell, and
#'       \code{index} must be given (names the draws carry may settle it,
#'       below).
#'
#' @param sigma_is what the variables \code{sigma} hold:
#'       \code{"sd"} (standard deviations, the default),
#'       \code{"variance"} or \code{"precision"}. Variances and precisions
#'       are turned into standard deviations on the way in,
#'       \code{sqrt(v)} and \code{1 / sqrt(tau)}, each one correctly rounded
#'       operation on the value read. A base name that by wide convention
#'       holds precisions or variances (\code{tau}, \code{prec},
#'       \code{precision}, \code{var}, \code{variance}, \code{sigma2},
#'       \code{sigmasq}, \code{s2}, \dots, also with a suffix such as
#'       \code{tau_y}) stops unless \code{sigma_is} is given. JAGS's and
#'       BUGS's \code{dnorm(mu, tau)} takes a precision: their \code{tau}
#'       is read with \code{sigma_is = "precision"}, i.e.
#'       \code{sigma = 1 / sqrt(tau)}.
#'
#' @param classes,features the class and feature names,
#'       in index order. Without them classes are called \code{"1"},
#'       \code{"2"}, \dots and features stay unnamed (or take the names an
#'       rvar carries).
#'
#' @param prior the class prior: class probabilities, as in
#'       \code{\link{gau_draws}}; or the base name of variables
#'       \code{prior[c]} holding one simplex per draw, as a model that
#'       fits the class proportions samples them (e.g. \code{prior =
#'       "theta"} for a Dirichlet prior \code{theta[c]}), matched to the
#'       classes by index (or by name). Without \code{prior}, variables
#'       \code{prior[c]} are read when \code{x} has them (as
#'       \code{\link[=as_draws.gau_draws]{as_draws_df()}} of a classifier
#'       writes them), else the classes are equally likely;
#'       \code{prior = NULL} says equal on purpose. Each draw's
#'       probabilities must be non-negative and sum to 1 within
#'       \eqn{10^{-6}} (as a sampler's output written with six
#'       significant digits does); a draw more than \eqn{10^{-8}} off is
#'       then divided by its sum (closer, it is taken as
#'       \code{\link{gau_draws}} takes it). They are passed to
#'       \code{\link{gau_draws}} as a classes x draws matrix. A classes x
#'       draws matrix may also be given, one column per draw of \code{x}
#'       in the order of its rows; \code{thin} and \code{ndraws} keep the
#'       columns of the draws they keep.
#'
#' @param weights one non-negative weight per draw (not all of
#'       those kept 0): the name of a variable of \code{x} (a bare name,
#'       e.g. \code{"w"}), or a numeric vector with one weight per draw of
#'       \code{x}, in the order of its rows (it follows them when a data
#'       frame's rows are reordered); \code{thin} and \code{ndraws} keep
#'       the weights of the draws they keep. Without \code{weights},
#'       posterior's reserved variable \code{.log_weight} (as
#'       \code{posterior::weight_draws()} stores log weights) is read when
#'       \code{x} has it, as \code{exp(.log_weight)} scaled to a largest
#'       weight of 1, or as the variable \code{weight} where
#'       \code{.log_weight} is exactly its log (as
#'       \code{as_draws_df()} of a classifier writes them, so that they
#'       read back to the bit); \code{weights = NULL} weighs the draws
#'       equally on purpose.
#'
#' @param thin keep every \code{thin}-th draw of each chain,
#'       from its first (of all draws in their order, when the chains are
#'       not known).
#'
#' @param ndraws keep this many draws, spread evenly over those
#'       left (the first and last kept).
#'
#' @param n_chains for a plain matrix, whose rows do not say
#'       their chain: the number of equal chains stacked in it.
#'
#' @param n_obs,origin as in \code{\link{gau_draws}}; the
#'       origin says by default what \code{x} was and which variables were
#'       read.
#'
#' @return
#' A \code{\link{gau_draws}} object (of class \code{gau_cov_draws} too for
#' full covariances).
#'
#' @seealso
#' \code{\link{gau_draws}}, \code{\link{predict.gau_draws}};
#' \code{demo("sampler", package = "tarvik")}.
#'
#' @examples
#' # Draws as a sampler names them: two features, two classes, three chains
#' # of 100 draws each, in a data frame with posterior's chain columns.
#' set.seed(2)
#' S <- 300
#' draws <- data.frame(
#'   "mu[1,1]" = rnorm(S, 0, 0.1), "mu[2,1]" = rnorm(S, 0, 0.1),
#'   "mu[1,2]" = rnorm(S, 2, 0.1), "mu[2,2]" = rnorm(S, 1, 0.1),
#'   "sigma[1]" = exp(rnorm(S, 0, 0.05)), "sigma[2]" = exp(rnorm(S, 0, 0.05)),
#'   .chain = rep(1:3, each = 100), .iteration = rep(1:100, 3),
#'   check.names = FALSE
#' )
#' # As many features as classes: the order of the indices is stated.
#' g <- as_gau_draws(draws, index = "feature_class",
#'                   classes = c("healthy", "ill"),
#'                   features = c("marker", "score"), ndraws = 200)
#' g
#' predict(g, data.frame(marker = c(0.1, 1.9), score = c(0, 1.2)))
#'
#' # The same model as JAGS names it: means m[c,j] class first, precisions
#' # tau[j] (JAGS's dnorm takes a precision) and a class prior theta[c] per
#' # draw (read with prior = "theta").  Each is stated; with as many features
#' # as classes nothing else tells the order of m's indices.
#' jags <- data.frame(
#'   "m[1,1]" = rnorm(S, 0, 0.1), "m[1,2]" = rnorm(S, 0, 0.1),
#'   "m[2,1]" = rnorm(S, 2, 0.1), "m[2,2]" = rnorm(S, 1, 0.1),
#'   "tau[1]" = rgamma(S, 100, 100), "tau[2]" = rgamma(S, 100, 100),
#'   check.names = FALSE
#' )
#' jags$"theta[1]" <- rbeta(S, 30, 70)
#' jags$"theta[2]" <- 1 - jags$"theta[1]"
#' g2 <- as_gau_draws(jags, mu = "m", sigma = "tau", sigma_is = "precision",
#'                    index = "class_feature", prior = "theta")
#' predict(g2, cbind(c(0.1, 1.9), c(0, 1.2)), type = "class")
#'
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   d <- posterior::as_draws_df(draws)
#'   as_gau_draws(d, index = "feature_class", classes = c("healthy", "ill"))
#' }
#' @export
as_gau_draws <- function(x, ...) {
  # An option given twice would stop R's matching of the method's formals
  # with an error that names neither the call nor the option.
  check_options_once(...)
  UseMethod("as_gau_draws")
}

#' @rdname as_gau_draws
#' @method as_gau_draws default
#' @export
as_gau_draws.default <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  not_draws(x, call)
}

not_draws <- function(x, call) {
  abort_input(sprintf(paste0(
    "`x` must hold posterior draws: a posterior draws object, a coda mcmc ",
    "or mcmc.list, a data frame or a matrix with one column per variable, ",
    "or an iterations x chains x variables array; not %s"),
    describe_value(x)
  ), call)
}

# Returned as it is; options would have nothing to act on, so they stop
# rather than be dropped.
#' @rdname as_gau_draws
#' @method as_gau_draws gau_draws
#' @export
as_gau_draws.gau_draws <- function(x, ...) {
  if (...length() > 0L) {
    call <- generic_call(as_gau_draws)
    abort_input(sprintf(paste0(
      "`x` is a gau_draws object already, which as_gau_draws() returns as ",
      "it is; it takes no options (%s given)"),
      n_of(...length(), "argument")), call)
  }
  x
}

# Every format's method: its table (draws_table_of(), R/draws-tables.R),
# then the object picked out of it.
#' @rdname as_gau_draws
#' @method as_gau_draws data.frame
#' @export
as_gau_draws.data.frame <- function(x, ..., mu = "mu", sigma = "sigma",
                                    index = NULL, sigma_is = NULL,
                                    classes = NULL, features = NULL,
                                    prior = NULL, weights = NULL, thin = 1,
                                    ndraws = NULL, n_chains = NULL,
                                    n_obs = NA, origin = NULL) {
  call <- generic_call(as_gau_draws)
  check_no_options(..., call = call)
  tab <- draws_table_of(x, "x", call)
  # A matrix or array not of numbers, or an array not iterations x chains
  # x variables.
  if (is.null(tab)) not_draws(x, call)
  gau_from_table(tab, given_options(), call)
}

#' @rdname as_gau_draws
#' @method as_gau_draws draws_df
#' @export
#' @usage NULL
as_gau_draws.draws_df <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws matrix
#' @export
#' @usage NULL
as_gau_draws.matrix <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws array
#' @export
#' @usage NULL
as_gau_draws.array <- as_gau_draws.data.frame
# posterior's draws_array, draws_matrix, draws_list and draws_rvars.
#' @rdname as_gau_draws
#' @method as_gau_draws draws_matrix
#' @export
#' @usage NULL
as_gau_draws.draws_matrix <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws draws_array
#' @export
#' @usage NULL
as_gau_draws.draws_array <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws draws_list
#' @export
#' @usage NULL
as_gau_draws.draws_list <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws draws_rvars
#' @export
#' @usage NULL
as_gau_draws.draws_rvars <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws mcmc
#' @export
#' @usage NULL
as_gau_draws.mcmc <- as_gau_draws.data.frame
#' @rdname as_gau_draws
#' @method as_gau_draws mcmc.list
#' @export
#' @usage NULL
as_gau_draws.mcmc.list <- as_gau_draws.data.frame

# The options of as_gau_draws(), the formals after `...` of its methods.
draws_option_names <- c("mu", "sigma", "index", "sigma_is", "classes",
                        "features", "prior", "weights", "thin", "ndraws",
                        "n_chains", "n_obs", "origin")

# An option given twice in the generic's `...`, refused with the generic's
# call (the caller of this), read before any argument is evaluated.
check_options_once <- function(...) {
  given <- names(substitute(list(...)))[-1L]
  dup <- given[duplicated(given) & given %in% draws_option_names]
  if (length(dup) > 0L) {
    call <- sys.call(-1L)
    call[[1L]] <- quote(as_gau_draws)
    abort_input(sprintf("`%s` is given more than once", dup[1L]), call)
  }
}

# What is left in a method's `...`: arguments without a name, which would
# bind to whatever option came first were they taken by position, and names
# that are no option.  The position is counted among all the arguments after
# `x` in the call, options included.
check_no_options <- function(..., call) {
  if (...length() == 0L) return(invisible())
  dots <- list(...)
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  unnamed <- which(given == "")
  if (length(unnamed) > 0L) {
    at <- unnamed_position(sys.call(-1L), parent.frame(2L)) %||% unnamed[1L]
    abort_input(sprintf(paste0(
      "as_gau_draws() takes its options by name, as in `mu = \"m\"`; ",
      "argument %d after `x` (%s) has no name"),
      at, describe_value(dots[[unnamed[1L]]])), call)
  }
  check_dots_names(dots, draws_option_names, "as_gau_draws()", call)
}

# The place of the first unnamed argument after `x` of `method_call`, a
# method's call as its generic as_gau_draws(x, ...) matches it (`env`
# expands a `...` the call passes on); NULL where it cannot be matched.
unnamed_position <- function(method_call, env) {
  matched <- tryCatch(match.call(as_gau_draws, method_call, envir = env),
                      error = function(e) NULL)
  if (is.null(matched)) return(NULL)
  given <- names(as.list(matched))[-1L]
  given <- given[-match("x", given, nomatch = 0L)]
  at <- which(given == "")
  if (length(at) == 0L) NULL else at[1L]
}

# The options of the method calling this, by name, and which of them its
# call gave (`given`): the others hold their defaults, and a default is not
# a choice (prior = NULL given says equal on purpose; left out, the draws
# may say).
given_options <- function(env = parent.frame()) {
  given <- vapply(draws_option_names, function(arg) {
    !eval(call("missing", as.name(arg)), env)
  }, logical(1))
  list(values = mget(draws_option_names, envir = env),
       given = draws_option_names[given])
}
