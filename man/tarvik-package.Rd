\name{tarvik-package}
\alias{tarvik-package}
\alias{tarvik}
\docType{package}
\title{Exact class probabilities from posterior draws of Gaussian classifiers}
\description{
  \code{\link{pred_gau}} turns a Gaussian classification model given as
  posterior draws into class probabilities for new cases, exactly and on the
  log scale.
}
