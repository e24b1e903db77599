\name{as_gau_draws}
\alias{as_gau_draws}
\alias{as_gau_draws.default}
\alias{as_gau_draws.gau_draws}
\alias{as_gau_draws.data.frame}
\alias{as_gau_draws.draws_df}
\alias{as_gau_draws.matrix}
\alias{as_gau_draws.draws_matrix}
\alias{as_gau_draws.array}
\alias{as_gau_draws.draws_array}
\alias{as_gau_draws.draws_list}
\alias{as_gau_draws.draws_rvars}
\alias{as_gau_draws.mcmc}
\alias{as_gau_draws.mcmc.list}
\title{The classifier object from a sampler's draws}
\description{
  Makes a \code{\link{gau_draws}} object from posterior draws as samplers
  and the posterior and coda packages hand them out: named variables
  \code{mu[j,c]} (the mean of feature \eqn{j} in class \eqn{c}) and
  \code{sigma[j]} (the standard deviation of feature \eqn{j}), one column
  or element per variable, one draw per row, chain after chain. Nothing
  needs reshaping by hand.
}
\usage{
as_gau_draws(x, ...)

\method{as_gau_draws}{draws_df}(x, ...)
\method{as_gau_draws}{draws_array}(x, ...)
\method{as_gau_draws}{draws_matrix}(x, ...)
\method{as_gau_draws}{draws_list}(x, ...)
\method{as_gau_draws}{draws_rvars}(x, ...)
\method{as_gau_draws}{mcmc}(x, ...)
\method{as_gau_draws}{mcmc.list}(x, ...)
\method{as_gau_draws}{data.frame}(x, ...)
\method{as_gau_draws}{matrix}(x, ...)
\method{as_gau_draws}{array}(x, ...)
\method{as_gau_draws}{gau_draws}(x, ...)
\method{as_gau_draws}{default}(x, ...)
}
\arguments{
  \item{x}{the draws: a \code{draws_df}, \code{draws_array},
    \code{draws_matrix}, \code{draws_list} or \code{draws_rvars} of the
    posterior package; a coda \code{mcmc} or \code{mcmc.list}; a data frame
    or a numeric matrix with one column per variable and one row per draw
    (a data frame's \code{.chain} and \code{.iteration} columns put the rows
    in order); or an iterations x chains x variables array, as a sampler's
    \code{as.array()} gives. A \code{gau_draws} object is returned as it
    is.}
  \item{...}{options, by name (other names are refused):
    \describe{
      \item{\code{mu}, \code{sigma}}{the base names of the variables of the
        class means and standard deviations (\code{"mu"} and
        \code{"sigma"}). Indices are written \code{mu[1,2]} or
        \code{mu.1.2}. A single variable \code{sigma} without index is one
        standard deviation shared by all features.}
      \item{\code{index}}{\code{"feature_class"} (the default:
        \code{mu[j,c]}, feature first) or \code{"class_feature"}
        (\code{mu[c,j]}).}
      \item{\code{classes}, \code{features}}{the class and feature names,
        in index order. Without them classes are called \code{"1"},
        \code{"2"}, \dots and features stay unnamed.}
      \item{\code{prior}}{the class prior as probabilities, as in
        \code{\link{gau_draws}}.}
      \item{\code{thin}}{keep every \code{thin}-th draw of each chain,
        from its first.}
      \item{\code{ndraws}}{keep this many draws, spread evenly over those
        left (the first and last kept).}
      \item{\code{n_chains}}{for a plain matrix, whose rows do not say
        their chain: the number of equal chains stacked in it.}
      \item{\code{n_obs}, \code{origin}}{as in \code{\link{gau_draws}}; the
        origin says by default what \code{x} was and which variables were
        read.}
    }}
}
\details{
  Layouts and names are never guessed. Every mean \code{mu[j,c]}, for
  \eqn{j = 1, \dots, P} and \eqn{c = 1, \dots, C} (the largest indices
  present), and every \code{sigma[j]} must be present exactly once; a
  missing or repeated variable stops with an error that names it. The
  number of features read from the means must be that of \code{sigma},
  so means whose indices are the other way round are caught (unless P
  equals C and no names tell) and the error says to set \code{index}.
  Standard deviations must be positive and finite and means finite; a bad
  draw is named by variable and draw.

  The posterior and coda packages are not needed: the methods read the
  objects' documented structure. The draws stay in chain order, and the
  number of chains is kept.
}
\value{
  A \code{\link{gau_draws}} object.
}
\seealso{
  \code{\link{gau_draws}}, \code{\link{predict.gau_draws}};
  \code{demo("sampler", package = "tarvik")}.
}
\examples{
# Draws as a sampler names them: two features, two classes, three chains
# of 100 draws each, in a data frame with posterior's chain columns.
set.seed(2)
S <- 300
draws <- data.frame(
  "mu[1,1]" = rnorm(S, 0, 0.1), "mu[2,1]" = rnorm(S, 0, 0.1),
  "mu[1,2]" = rnorm(S, 2, 0.1), "mu[2,2]" = rnorm(S, 1, 0.1),
  "sigma[1]" = exp(rnorm(S, 0, 0.05)), "sigma[2]" = exp(rnorm(S, 0, 0.05)),
  .chain = rep(1:3, each = 100), .iteration = rep(1:100, 3),
  check.names = FALSE
)
g <- as_gau_draws(draws, classes = c("healthy", "ill"),
                  features = c("marker", "score"), ndraws = 200)
g
predict(g, data.frame(marker = c(0.1, 1.9), score = c(0, 1.2)))

if (requireNamespace("posterior", quietly = TRUE)) {
  d <- posterior::as_draws_df(draws)
  as_gau_draws(d, classes = c("healthy", "ill"))
}
}
