#' Class probabilities from posterior draws of a Gaussian classifier
#'
#' @description
#' Computes, for each new case, the predictive probability of every class
#' under a Gaussian classifier whose parameters are given as equally weighted
#' posterior draws. In draw \eqn{s}, feature \eqn{j} of a case from class
#' \eqn{c} is normal with mean \code{mu[j, c, s]} and standard deviation
#' \code{sigma[j, s]} (shared by all classes), features independent. The
#' probability of class \eqn{c} for case \eqn{i} is
#' \deqn{w_c / \sum_{c'} w_{c'}, \qquad
#'       w_c = e^{\mathrm{log\_prior}_c} \sum_s \prod_j
#'             \phi(x_{ij}; \mu_{jcs}, \sigma_{js}).}{
#'       w[c] / sum(w),  w[c] = exp(log_prior[c]) * sum_s prod_j
#'       dnorm(x[i, j], mu[j, c, s], sigma[j, s]).}
#' Everything is computed on the log scale, so cases far from every class
#' still get probabilities summing to 1 instead of \code{NaN} or 0.5/0.5
#' (see Details for how accurate they are very far out).
#'
#' @details
#' Structure is checked before any computation: dimensions must agree, and
#' when both \code{x} has column names and \code{mu} has row names they must
#' match. Values are not checked: they go to R's normal density
#' (\code{\link[stats]{dnorm}}) as they are, and the probabilities follow
#' from the log densities it gives (see Non-finite values).
#'
#' The density of a case is averaged over the draws, not its log density, so
#' the result is the posterior predictive probability of each class (up to
#' the Monte Carlo error of using S draws). The sums over draws and the
#' normalisation over classes are done with the log-sum-exp shift by the
#' largest term, so densities that underflow to 0 in double precision still
#' give proper probabilities.
#'
#' Every row sums to 1 within about \eqn{10^{-14}}{1e-14}, however large
#' the scores (a class's log density plus its log prior) are. A row is
#' normalised by subtracting the log of its total from each score, as
#' above, wherever the rounding of that log total leaves the row's sum
#' within \eqn{2^{-47}}{2^-47} of 1 (always when the scores are below
#' about 128 in magnitude), and divided by its total where it would not:
#' from scores of about \eqn{2^{53}}{2^53} on, the log total is lost in
#' rounding altogether and every class at the top score would get 1.
#'
#' No normalisation restores what the scores themselves lose to rounding.
#' A case far out on a feature where classes share their mean has huge
#' scores that differ only in their small part: between such classes the
#' probabilities sum to 1, but their ratios are accurate to about
#' \eqn{|score| \times 2^{-52}}{|score| x 2^-52} on the log scale. A case
#' \eqn{10^6}{1e6} standard deviations out has scores near
#' \eqn{-5 \times 10^{11}}{-5e11}, and ratios good to about
#' \eqn{10^{-4}}{1e-4}; at \eqn{10^8}{1e8} they tell the classes apart no
#' more.
#'
#' The result is computed in chunks of cases (see Big jobs) and is
#' identical to that of a single call, names included, whichever \code{cl}
#' computes it.
#'
#' Each array handed to the compiled code, the result included, must have
#' fewer than \eqn{2^{31}} elements: \code{.C} takes no longer vectors, and
#' a larger request stops with an error before any computation. If the
#' compiled code cannot allocate its working storage, the call stops with an
#' error of class \code{tarvik_error_memory}.
#'
#' @param x the new cases, N x P: a numeric matrix with one row per case and
#'       one column per feature, a data frame of numeric columns, or a numeric
#'       vector holding a single case. When \code{mu} has a single feature, a
#'       vector holds N cases, one value each, and its names are the case
#'       names.
#'
#' @param mu class means, P x C x S: a numeric array indexed
#'       \code{mu[feature, class, draw]}; a P x C matrix is a single draw. Its
#'       dimnames name the features (checked against \code{colnames(x)}) and
#'       the classes (used as the column names of the result).
#'
#' @param sigma standard deviations, P x S: a numeric matrix indexed
#'       \code{sigma[feature, draw]}, one column per draw of \code{mu}, shared by
#'       all classes; a length-P vector is a single draw.
#'
#' @param log_prior the log prior weight of each class, a numeric vector of
#'       length C; \code{NULL} (the default) gives all classes equal weight. The
#'       weights need not be normalised: adding a constant changes nothing.
#'       When both \code{log_prior} and \code{mu} name the classes, the names
#'       must be the same in the same order; another order is refused, not
#'       reordered, so a vector means the same with or without names. Values
#'       that look like probabilities (all in [0, 1], summing to 1, not all
#'       equal) give a warning: pass \code{log()} of them.
#'
#' @param cl where to compute: \code{NULL} (the default) in this R process;
#'       a positive whole number of local worker processes (\code{1} computes
#'       in this process); \code{"mirai"}, the daemons set with
#'       \code{mirai::daemons()}, on this machine or others; a cluster from
#'       \code{parallel::makeCluster()}; or \code{"future"}, whatever
#'       \code{future::plan()} is set (needs the \pkg{future} package).
#'       See Big jobs, which every other function taking \code{cl} points to.
#'
#' @param progress whether to show a progress bar on long calls:
#'       \code{TRUE}, \code{FALSE}, or \code{NULL} (the default) for the option
#'       \code{tarvik.progress}, and when that is not set, only in an
#'       interactive session.
#'
#' @return
#' An N x C matrix of probabilities, each row summing to 1. Column names are
#' taken from \code{dimnames(mu)[[2]]}, else from \code{names(log_prior)};
#' row names from \code{rownames(x)}.
#'
#' @section Big jobs:
#' A call whose work (about \eqn{N (P + 10) C S}{N * (P + 10) * C * S} terms)
#' takes more than a tenth of a second or so is cut into chunks of cases,
#' each one native call of about a tenth of a second, of whole blocks of 8
#' cases (the unit of the vector paths). Each native call copies the model
#' and checks it, so for a model of tens of megabytes a chunk is longer, up
#' to some 0.4 s, to keep that cost a small part of its work, and for a
#' model of hundreds of megabytes (whose copy alone takes some 0.4 s) up to
#' about 3 s, copy included, so that a job is never cut into more calls
#' than its work pays for (Ctrl-C then waits up to that long). Every case's
#' probabilities depend on that case alone, so the chunks give the one-call
#' result to the bit.
#'
#' \strong{Workers.} \code{cl} says where the chunks are computed; all
#' kinds give the result of \code{cl = NULL} to the bit, and the same holds
#' for every function that takes \code{cl} (\code{\link{predict.gau_draws}},
#' \code{\link{predict.gau_fit}}, their per-draw types included). The work
#' goes to the workers through \pkg{mirai}, which does the scheduling, the
#' transport and the detection of lost workers:
#' \itemize{
#'   \item \code{cl = k}: \code{k} local workers, \pkg{mirai} daemons of
#'     their own compute profile (\code{"tarvik"}), started for the call
#'     (some 0.2 to 0.4 s) and stopped when it ends, however it ends. They
#'     run on Windows too. For many calls, set daemons once and pass
#'     \code{cl = "mirai"}.
#'   \item \code{cl = "mirai"}: the daemons the user set in
#'     \pkg{mirai}'s default profile, e.g. \code{mirai::daemons(8)}, or
#'     daemons on other machines (\code{mirai::daemons(url =
#'     mirai::host_url(), remote = mirai::ssh_config(...))}, or
#'     \code{mirai::cluster_config()} for Slurm, SGE, PBS and LSF; the
#'     package's README has the recipe). Use them with \pkg{mirai}'s
#'     dispatcher (its default), which is what cancels the tasks of an
#'     interrupted call. While daemons are set, do not fork this session
#'     (\code{parallel::mclapply()}, \code{parallel::makeForkCluster()}):
#'     the forks inherit \pkg{mirai}'s connections and fail.
#'   \item a cluster from \pkg{parallel} (\code{makePSOCKcluster()},
#'     \code{makeForkCluster()}, or another package's cluster built on
#'     \pkg{parallel}'s, such as \code{mirai::make_cluster()}): used through
#'     \pkg{parallel}'s own calls, the model sent to every node once per
#'     call (\code{clusterCall()}), the chunks handed out as nodes finish
#'     them (\code{clusterApplyLB()}).
#'   \item \code{cl = "future"}: futures on the plan the user set
#'     (multisession, multicore or cluster workers, or a batch scheduler
#'     through \pkg{future.batchtools}), one per worker holding a run of
#'     chunks, no more in flight than the plan has workers; each future
#'     carries the model.
#' }
#' Every worker must be able to load the same version of tarvik (local
#' workers are given this session's libraries; a socket cluster's nodes get
#' them with \code{parallel::clusterCall(cl, ".libPaths", .libPaths())}).
#' The model goes to each worker once per call; a worker holds one model
#' at a time (a cluster's nodes drop it when the call ends). The user's
#' \pkg{mirai} daemons keep it until a call brings another: a call with
#' the same model (new cases for the same draws) sends them only the
#' cases, and daemons that lack it (set again since) are sent it.
#'
#' \strong{Faults.} A chunk that fails on its worker, a worker that dies,
#' or no chunk finishing for \code{getOption("tarvik.worker_timeout")}
#' seconds (60 by default; \code{Inf} for no bound) while some are owed, a
#' worker that stalls among them, stops the call with an error of class
#' \code{tarvik_error_worker} naming the worker (its host and process where
#' it answered) and the cause. The bound holds for local workers,
#' \code{cl = "mirai"} and \code{cl = "future"}: a future reports as it
#' starts and after each chunk, and none finishing or reporting for that
#' long stops the call, naming the futures waited on and the process each
#' reported from (the plan's stalled worker is left as it is: set the plan
#' again). The clock runs from a future's creation on multisession,
#' multicore and cluster plans, and from its first report on others, where
#' a batch scheduler may queue it first. A socket cluster's bound is its
#' own read timeout, set when it is made
#' (\code{parallel::makePSOCKcluster(2, timeout = 60)}; 30 days by
#' default). A cluster with a node that was killed, or one that was stopped, gives the
#' same error, saying to start it again.
#'
#' \strong{Interrupts.} R answers Ctrl-C between two native calls, so a
#' long call in this process stops within a chunk's time. On local workers
#' and \code{cl = "mirai"} the chunks still queued or running are
#' cancelled (and local workers stopped), so that no worker stays busy
#' with the call. \pkg{parallel}'s calls cannot be cancelled: an
#' interrupted call on a cluster leaves its nodes owing replies, and the
#' next call on it stops with a \code{tarvik_error_worker} saying to start
#' the cluster again (it never takes them for its own). With
#' \code{cl = "future"} the futures already sent run to their end.
#'
#' A cluster, or \pkg{mirai} daemons, must not be shared by calls in
#' flight: while a call runs, no other work may use its nodes (a pending
#' future on \code{future::plan(cluster, workers = cl)}, another R process
#' or a forked child holding the same cluster). tarvik does not guard
#' against it; the replies can be taken by the wrong caller.
#'
#' \strong{Progress.} With \code{progress} (or the option
#' \code{tarvik.progress}) true, or by default in an interactive session, a
#' call of more than one chunk shows a \pkg{cli} progress bar that ticks as
#' chunks finish, on every kind of worker (on a cluster the chunks then
#' go out in rounds of two per worker, and with futures in two futures per
#' worker, so that it can tick). cli draws it only once the call has run for
#' \code{getOption("cli.progress_show_after")} seconds (2 by default), so
#' short calls never show one.
#'
#' \strong{Costs.} Handed to workers, a call is cut into up to eight chunks
#' per worker, fewer where a chunk's work would not pay for its native
#' call and its transfer. On a kept pool (\code{cl = "mirai"}) a call
#' costs a few milliseconds beyond its work; \code{cl = k} adds the start
#' of its workers. Figures in \file{bench/README.md} of the sources.
#'
#' \strong{Memory.} The R side copies nothing beyond what \code{.C} copies:
#' doubles go to the native routine as they are (integers are converted
#' once), and the result gets its dimensions and names before the call. A
#' call of one chunk hands \code{x} to \code{.C} whole; a chunked call
#' takes the rows of one chunk (about 8 MB at most) at a time and fills the
#' result in place, and \code{.C} copies \code{mu} and \code{sigma} once
#' per chunk.
#'
#' A failed worker or node stops the call with an error of class
#' \code{tarvik_error_worker} that names it.
#'
#' @section Draws-first arrays:
#' \code{\link{gau_draws}} takes draws in either layout, and
#' \code{\link{as_gau_draws}} takes a sampler's named variables directly;
#' \code{\link{predict.gau_draws}} then classifies. By hand:
#' samplers and posterior-draw containers often put the draw index first:
#' the class means as an S x P x C array and the standard deviations as an
#' S x P matrix. Move the draw index last with \code{\link{aperm}} and
#' \code{\link{t}}:
#' \preformatted{
#' mu    <- aperm(mu_draws, c(2, 3, 1))  # S x P x C  ->  P x C x S
#' sigma <- t(sigma_draws)               # S x P      ->  P x S
#' }
#' Means stored as S x C x P (class before feature) take
#' \code{aperm(mu_draws, c(3, 2, 1))}. Draws kept as a list of S matrices of
#' P x C become one array with \code{simplify2array(draw_list)}.
#'
#' @section Non-finite values:
#' What unusual values give, as R's \code{dnorm} defines the densities:
#' \itemize{
#'   \item \code{NA} or \code{NaN} in a row of \code{x} gives \code{NA} (or
#'     \code{NaN}) in that row of the result only. \code{NA} or \code{NaN}
#'     in \code{mu}, \code{sigma} or \code{log_prior} reaches every case.
#'   \item A standard deviation of 0 gives density 0 unless the feature
#'     equals the mean; then the density, and so the class's score, is
#'     \code{+Inf}, and that class's probability is \code{NaN} (the other
#'     classes' are 0). A negative standard deviation gives a \code{NaN}
#'     density and a \code{NaN} row. An infinite standard deviation, or an
#'     infinite feature value or mean (not both), gives density 0; a feature
#'     and a mean both infinite give \code{NaN}.
#'   \item A draw with density 0 only drops out of its class's average, and a
#'     class with density 0 in every draw gets probability exactly 0, as long
#'     as some other class has a positive density. A case with density 0
#'     under every class has no probabilities to give: its row is
#'     \code{NaN}.
#'   \item A class whose \code{log_prior} is \code{-Inf} gets probability
#'     exactly 0 (as long as another class has a finite score); all
#'     \code{-Inf} gives \code{NaN}.
#'   \item With no draws (S = 0) every probability is \code{NaN}. With no
#'     features (P = 0) the probabilities are the normalised prior weights.
#' }
#'
#' @seealso
#' \code{demo("iris", package = "tarvik")} runs the whole job on the iris
#' data: posterior draws from a conjugate prior, probabilities for a test
#' set, a comparison with \code{MASS::lda} and pictures.
#' \code{\link{gau_draws}} and \code{\link{predict.gau_draws}} for the
#' classifier object; \code{\link{comp_adjfactor}} for expectations under
#' posterior draws of a Poisson rate; \code{\link{tarvik-package}} for an overview.
#'
#' @examples
#' library(tarvik)
#'
#' # Two classes (a, b), one feature (f), two posterior draws.
#' # Shapes: x is N cases x P features, mu is P features x C classes x S draws,
#' # sigma is P features x S draws, log_prior has one entry per class.
#' mu <- array(c(0, 3,      # draw 1: means of class a and b
#'               0.2, 2.8), # draw 2
#'             dim = c(1, 2, 2), dimnames = list("f", c("a", "b"), NULL))
#' sigma <- matrix(c(1, 1.1), nrow = 1)
#' x <- matrix(c(-1, 1.5, 4), ncol = 1)
#' pred_gau(x, mu, sigma)
#'
#' # Prior weights 1 : 4 for classes a and b.
#' pred_gau(x, mu, sigma, log_prior = log(c(1, 4)))
#'
#' # A case 40 standard deviations from both classes: both densities underflow
#' # to 0 in double precision, the probabilities are still proper.
#' pred_gau(matrix(-40), mu, sigma)
#'
#' # Draws first, as samplers return them: S = 500 draws of the means of
#' # P = 2 features for C = 3 classes (S x P x C) and of the standard
#' # deviations (S x P).
#' set.seed(1)
#' S <- 500
#' centre <- c(0, 0,  3, 0,  0, 3)  # class 1, 2, 3: means of feature 1, 2
#' mu_draws <- array(rnorm(S * 6, mean = rep(centre, each = S), sd = 0.1),
#'                   dim = c(S, 2, 3))
#' sigma_draws <- matrix(exp(rnorm(S * 2, sd = 0.05)), S, 2)
#' cases <- rbind(c(0.2, -0.1), c(1.5, 1.5), c(0.1, 2.7))
#' round(pred_gau(cases, aperm(mu_draws, c(2, 3, 1)), t(sigma_draws)), 4)
#' @export
pred_gau <- function(x, mu, sigma, log_prior = NULL, cl = NULL,
                     progress = NULL) {
  call <- sys.call()

  # The sizes are checked from the dimensions before x is copied: a copy
  # of a too-large x could itself exhaust memory.
  mu_dims <- if (length(dim(mu)) %in% 2:3) dim(mu)
  x <- as_case_matrix(x, call, one_feature = isTRUE(mu_dims[1L] == 1L),
                      n_classes = mu_dims[2L])
  mu <- as_mean_array(mu, call)
  sigma <- as_sd_matrix(sigma, call)

  n <- nrow(x)
  p <- ncol(x)
  d <- dim(mu)
  n_classes <- d[2L]
  n_draws <- d[3L]

  if (d[1L] != p) {
    abort_input(sprintf(
      "`mu` must have %s, one per feature (column of `x`), not %s",
      n_of(p, "row"), fmt_count(d[1L])
    ), call)
  }
  if (nrow(sigma) != p) {
    abort_input(sprintf(
      "`sigma` must have %s, one per feature, not %s",
      n_of(p, "row"), fmt_count(nrow(sigma))
    ), call)
  }
  if (ncol(sigma) != n_draws) {
    abort_input(sprintf(
      "`sigma` must have %s, one per draw of `mu`, not %s",
      n_of(n_draws, "column"), fmt_count(ncol(sigma))
    ), call)
  }
  features_x <- colnames(x)
  features_mu <- dimnames(mu)[[1L]]
  if (!is.null(features_x) && !is.null(features_mu) &&
      !identical(features_x, features_mu)) {
    abort_input(paste0(
      "the column names of `x` must be the feature names of `mu` ",
      "(its row names), in the same order"
    ), call)
  }

  log_prior <- as_log_prior(log_prior, n_classes, dimnames(mu)[[2L]], call)
  cl <- check_cl(cl, call)
  check_result_length(n, n_classes, call)

  prob <- if (is.null(cl)) {
    gau_local(x, mu, sigma, log_prior, result_names(x, mu, log_prior),
              progress, call)
  } else {
    gau_parallel(x, mu, sigma, log_prior, cl,
                 result_names(x, mu, log_prior), progress, call)
  }
  prob
}

# The result's dimnames: cases from the rows of x, classes from mu or else
# from log_prior; NULL when there are neither.
result_names <- function(x, mu, log_prior) {
  classes <- dimnames(mu)[[2L]]
  if (is.null(classes)) classes <- names(log_prior)
  cases <- rownames(x)
  if (is.null(cases) && is.null(classes)) return(NULL)
  list(cases, classes)
}

# x: an N x P numeric matrix, a data frame of numeric columns, or a numeric
# vector holding one case; for a model of one feature (`one_feature`), a
# vector holds N cases, its names the case names.  With `n_classes` (mu's,
# when its shape is right) the result's size is checked too, before x is
# copied.
as_case_matrix <- function(x, call, one_feature = FALSE, n_classes = NULL) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is_numbers(col) && is.null(dim(col)),
                 logical(1))
    if (!all(ok)) {
      bad <- names(x)[!ok][1L]
      abort_input(sprintf(
        "`x` must have numeric columns only; column `%s` is %s",
        bad, describe_value(x[[bad]])
      ), call)
    }
    check_c_length(as.double(nrow(x)) * ncol(x), "x", call)
    if (!is.null(n_classes)) check_result_length(nrow(x), n_classes, call)
    rn <- if (.row_names_info(x) > 0L) row.names(x) else NULL
    m <- matrix(as.double(unlist(x, use.names = FALSE)),
                nrow = nrow(x), ncol = ncol(x),
                dimnames = list(rn, names(x)))
    return(m)
  }
  if (!is_numbers(x)) {
    abort_input(sprintf(
      "`x` must be a numeric matrix, a data frame or a numeric vector, not %s",
      describe_value(x)
    ), call)
  }
  d <- dim(x)
  if (length(d) == 1L) {
    # A 1-d array is a vector; its dimnames are the feature names.
    x <- structure(as.vector(x), names = names(x))
    d <- NULL
  }
  if (is.null(d)) {
    check_c_length(length(x), "x", call)
    if (!is.null(n_classes)) {
      check_result_length(if (one_feature) length(x) else 1, n_classes, call)
    }
    if (one_feature) {
      return(matrix(as.double(x), ncol = 1L, dimnames = list(names(x), NULL)))
    }
    return(matrix(as.double(x), nrow = 1L, dimnames = list(NULL, names(x))))
  }
  if (length(d) != 2L) {
    abort_input(sprintf(
      "`x` must be a matrix of cases by features, not %s",
      describe_value(x)
    ), call)
  }
  check_c_length(length(x), "x", call)
  x
}

# mu: a P x C x S array of class means; a P x C matrix is a single draw.
as_mean_array <- function(mu, call) {
  if (!is_numbers(mu) || !(length(dim(mu)) %in% 2:3)) {
    abort_input(sprintf(
      "`mu` must be a numeric P x C x S array (or a P x C matrix), not %s",
      describe_value(mu)
    ), call)
  }
  check_c_length(length(mu), "mu", call)
  d <- dim(mu)
  if (length(d) == 2L) {
    mu <- array(mu, dim = c(d, 1L), dimnames = c(dimnames(mu), list(NULL)))
  }
  mu
}

# sigma: a P x S matrix of standard deviations; a length-P vector is a single
# draw.
as_sd_matrix <- function(sigma, call) {
  if (!is_numbers(sigma) || length(dim(sigma)) > 2L) {
    abort_input(sprintf(
      "`sigma` must be a numeric P x S matrix (or a length-P vector), not %s",
      describe_value(sigma)
    ), call)
  }
  check_c_length(length(sigma), "sigma", call)
  if (length(dim(sigma)) < 2L) sigma <- matrix(sigma, ncol = 1L)
  sigma
}

# log_prior: one log weight per class; NULL gives equal weights.  Names, when
# both log_prior and mu (`classes`) have them, must be the class names in
# mu's order: a vector in another order is refused rather than reordered, as
# the feature names of x are, so a positional vector never changes meaning.
# Probabilities passed where log weights are meant are warned about.
as_log_prior <- function(log_prior, n_classes, classes, call) {
  if (is.null(log_prior)) return(double(n_classes))
  if (!is_numbers(log_prior) || length(dim(log_prior)) > 1L) {
    abort_input(sprintf(
      "`log_prior` must be a numeric vector or NULL, not %s",
      describe_value(log_prior)
    ), call)
  }
  if (length(log_prior) != n_classes) {
    abort_input(sprintf(
      "`log_prior` must have length %s, one per class, not %s",
      fmt_count(n_classes), fmt_count(length(log_prior))
    ), call)
  }
  named <- names(log_prior)
  if (!is.null(named) && !is.null(classes) && !identical(named, classes)) {
    fix <- if (setequal(named, classes) && !anyDuplicated(named)) {
      "; reorder it with `log_prior[dimnames(mu)[[2]]]`"
    } else {
      "; name it by the classes of `mu` or drop its names"
    }
    abort_input(sprintf(
      "the names of `log_prior` (%s) must be the class names of `mu` (%s), in the same order%s",
      shorten(named), shorten(classes), fix
    ), call)
  }
  # The sum first: it is cheap on any length, and a finite sum means every
  # element is finite.
  p <- as.vector(log_prior)
  total <- sum(p)
  if (n_classes > 1L && is.finite(total) && abs(total - 1) < 1e-8 &&
      min(p) >= 0 && max(p) <= 1 && any(p != p[1L])) {
    warn_input(paste0(
      "`log_prior` looks like class probabilities (all in [0, 1], summing ",
      "to 1), but is read as log weights; pass `log()` of the probabilities"
    ), call)
  }
  log_prior
}
