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
#              sum to 1 on the probability scale), named by class
#   classes    character vector of the C class names
#   features   character vector of the P feature names, or NULL when the
#              draws came without any
#   n_chains   number of chains the draws came from (draws stored chain after
#              chain, each chain's draws in order), or NA when not known
#   origin     one line saying where the draws came from
# Objects made by a fit add fields of their own and put their own class in
# front of "gau_draws".

# The low-level constructor: arguments already checked and in the layout
# above; it only assembles the object.
new_gau_draws <- function(mu, sigma, log_prior, classes, features = NULL,
                          n_chains = NA_integer_, origin = "draws",
                          ..., class = character()) {
  dimnames(mu) <- list(features, classes, NULL)
  dimnames(sigma) <- list(features, NULL)
  names(log_prior) <- classes
  structure(
    list(
      mu = mu, sigma = sigma, log_prior = log_prior, classes = classes,
      features = features, n_chains = as.integer(n_chains), origin = origin,
      ...
    ),
    class = c(class, "gau_draws")
  )
}
