\name{gau_draws}
\alias{gau_draws}
\alias{print.gau_draws}
\alias{summary.gau_draws}
\alias{print.summary.gau_draws}
\alias{dim.gau_draws}
\alias{nobs.gau_draws}
\alias{as.array.gau_draws}
\title{The classifier object: posterior draws of a Gaussian classifier}
\description{
  \code{gau_draws()} makes the classifier object from arrays of draws of
  the class means and the standard deviations, in either of two layouts,
  with the class prior (one for all draws, or one per draw), the draws'
  weights, and the names of the classes and features. The
  object is what \code{\link{predict.gau_draws}} classifies new cases with;
  \code{\link{as_gau_draws}} makes one from a sampler's output.
}
\usage{
gau_draws(mu, sigma, prior = NULL, layout = NULL, classes = NULL,
          features = NULL, n_chains = NA, n_obs = NA,
          origin = "draws given as arrays", weights = NULL)

\method{print}{gau_draws}(x, ...)
\method{summary}{gau_draws}(object, level = 0.9, ..., prob = NULL)
\method{print}{summary.gau_draws}(x, digits = 3, ...)
\method{dim}{gau_draws}(x)
\method{nobs}{gau_draws}(object, ...)
\method{as.array}{gau_draws}(x, which = c("mu", "sigma"),
         layout = c("draws_first", "draws_last"), ...)
}
\arguments{
  \item{mu}{the draws of the class means, a numeric 3-dimensional array:
    P features x C classes x S draws (\code{layout = "draws_last"}), or
    S x P x C (\code{"draws_first"}, as samplers give them). Every value
    must be finite.}
  \item{sigma}{the draws of the standard deviations, shared by all
    classes: P x S (\code{"draws_last"}) or S x P (\code{"draws_first"}).
    Every value must be positive and finite.}
  \item{prior}{the prior probability of each class: \code{NULL} (equal),
    or C probabilities summing to 1, in class order or named by class
    (then matched by name). Log weights are refused: pass
    \code{exp(w) / sum(exp(w))} of them. A model that learns the class
    proportions with the means (a Dirichlet \code{theta}, say) gives one
    simplex per draw: pass them as a C x S matrix (classes x draws) or an
    S x C one (draws x classes). Which side holds the classes is read from
    the sizes; when there are as many classes as draws it is read from the
    dimnames (a side named by the classes, or dimensions named
    \code{"class"} and \code{"draw"}), and if they do not tell, the call
    stops and asks. A side named \code{"1"}, \dots, \code{"C"} when those
    are the class names (the default) may number draws as well as classes:
    the side whose every slice sums to 1 holds the simplexes, and when rows
    and columns both do, the call stops and asks. Rows named by class in
    any order are matched by name. Every draw's prior must sum to 1
    within 1e-8. A matrix
    whose columns are all the same is that one prior.}
  \item{weights}{\code{NULL} (equally weighted draws), or one
    non-negative finite weight per draw, not all 0, on any scale (they
    are not normalised): importance weights, say, or smoothed importance
    weights, as weights and not log weights. A weight of 0 leaves its
    draw out of the predictive. Equal weights are no weights.}
  \item{layout}{\code{"draws_last"} or \code{"draws_first"}; \code{NULL}
    reads it from a dimension of \code{mu} named \code{"draw"} (as
    \code{as.array()} of an object gives), else from the sizes. When the
    sizes fit both layouts (the last two sizes of \code{mu} equal) it must
    be given.}
  \item{classes, features}{the class and feature names; by default taken
    from the dimnames of \code{mu} (and \code{sigma}). Classes without
    names are called \code{"1"}, \code{"2"}, \dots; features may stay
    unnamed, and new cases must then come as an unnamed matrix, taken by
    column count. Names must be distinct and neither empty nor \code{NA},
    from the dimnames as from the arguments.}
  \item{n_chains}{the number of chains the draws came from, stored chain
    after chain, or \code{NA}.}
  \item{n_obs}{the number of cases the draws were learnt from, or
    \code{NA}; what \code{nobs()} gives. It must fit an integer (at most
    2,147,483,647).}
  \item{origin}{one line saying where the draws came from, shown by
    \code{print()}.}
  \item{x, object}{a \code{gau_draws} object (or one of a class built on
    it).}
  \item{level}{the probability mass of the central intervals of
    \code{summary()}, as for \code{predict()}.}
  \item{prob}{the earlier name of \code{level}, still taken; give one or
    the other.}
  \item{digits}{significant digits printed.}
  \item{which}{the draws \code{as.array()} gives: \code{"mu"} or
    \code{"sigma"}.}
  \item{...}{not used.}
}
\value{
  \code{gau_draws()}: an object of class \code{"gau_draws"}, a list with
  \code{mu} (P x C x S), \code{sigma} (P x S), \code{log_prior} (the log
  class probabilities, named by class; with a prior per draw, the log of
  their mean over the draws, weighted by the draws' weights),
  \code{classes}, \code{features} (or \code{NULL}), \code{n_chains},
  \code{origin} and \code{n_obs}; with a prior that varies by draw also
  \code{prior_draws} (the C x S matrix of class probabilities), and with
  unequal weights also \code{weights} (as given).

  \code{print()} shows the classes, features, number of draws and chains,
  the prior (or that it varies by draw, with its mean), for weighted
  draws their effective number \eqn{(\sum w)^2 / \sum w^2}{(sum w)^2 /
  sum w^2}, and the origin, and returns \code{x} invisibly.
  \code{summary()} gives a data frame of class \code{"summary.gau_draws"}
  with a row per class mean (\code{parameter} \code{"mu"}, \code{feature},
  \code{class}), per standard deviation (\code{"sigma"}, \code{class}
  \code{NA}) and, with a prior per draw, per class probability
  (\code{"prior"}, \code{feature} \code{NA}): the posterior \code{mean},
  \code{sd}, and the \code{lower} and \code{upper} ends of the central
  interval holding \code{level} of the draws (the attributes \code{level}
  and \code{prob} both hold it). For weighted draws these are
  the weighted mean, the weighted sd (divisor the total weight) and the
  weighted quantiles of \code{\link{predict.gau_draws}}. \code{dim()} gives the numbers of features, classes and draws;
  \code{nobs()} the field \code{n_obs}. \code{as.array()} gives the draws
  of \code{mu} or \code{sigma}, draws first by default, with dimnames
  named \code{"draw"}, \code{"feature"} and \code{"class"}.
}
\seealso{
  \code{\link{as_gau_draws}} for a sampler's draws,
  \code{\link{predict.gau_draws}} to classify, \code{\link{pred_gau}} for
  the computation itself.
}
\examples{
set.seed(1)
S <- 400
# Draws first, as a sampler gives them: means S x P x C, sds S x P.
centre <- c(0, 0,  3, 0,  0, 3)  # classes a, b, c: means of features f1, f2
mu <- array(rnorm(S * 6, mean = rep(centre, each = S), sd = 0.1),
            dim = c(S, 2, 3))
sigma <- matrix(exp(rnorm(S * 2, sd = 0.05)), S, 2)
g <- gau_draws(mu, sigma, prior = c(0.5, 0.25, 0.25),
               classes = c("a", "b", "c"), features = c("f1", "f2"))
g
summary(g)
dim(g)
nobs(g)  # NA: not known for these draws
# The draws back, draws first, and a new object from them.
str(as.array(g))
identical(gau_draws(as.array(g), as.array(g, "sigma"),
                    prior = exp(g$log_prior))$mu, g$mu)

# A class prior per draw (a Dirichlet draw each) and weighted draws.
theta <- matrix(rgamma(3 * S, c(4, 2, 2)), 3)
theta <- t(t(theta) / colSums(theta))
gw <- gau_draws(mu, sigma, prior = theta, weights = runif(S),
                classes = c("a", "b", "c"), features = c("f1", "f2"))
gw
head(summary(gw)[summary(gw)$parameter == "prior", ])

# Three classes and three draws fit both layouts: the layout must be said.
try(gau_draws(array(0, c(2, 3, 3)), matrix(1, 2, 3)))
gau_draws(array(0, c(2, 3, 3)), matrix(1, 2, 3), layout = "draws_last")
}
