# Draws of a Gaussian classifier as a sampler hands them out: draws first,
# mu S x P x C and sigma S x P, and the same as named variables (`mu[j,c]`,
# `sigma[j]`) in a data frame with posterior's .chain/.iteration/.draw columns.

sampler_draws <- function(n_draws = 12, n_features = 2, n_classes = 3,
                          seed = 1) {
  set.seed(seed)
  centre <- rep(seq_len(n_features * n_classes), each = n_draws)
  list(
    mu = array(rnorm(n_draws * n_features * n_classes, centre, 0.2),
               c(n_draws, n_features, n_classes)),
    sigma = matrix(exp(rnorm(n_draws * n_features, sd = 0.1)),
                   n_draws, n_features)
  )
}

# The draws as a data frame of named variables; `order` "feature_class"
# names means mu[j,c], "class_feature" mu[c,j].
draws_data_frame <- function(d, n_chains = 1, order = "feature_class",
                             mu = "mu", sigma = "sigma") {
  dims <- dim(d$mu)
  vars <- list()
  for (c in seq_len(dims[3])) for (j in seq_len(dims[2])) {
    name <- if (order == "feature_class") sprintf("%s[%d,%d]", mu, j, c) else
      sprintf("%s[%d,%d]", mu, c, j)
    vars[[name]] <- d$mu[, j, c]
  }
  for (j in seq_len(dims[2])) vars[[sprintf("%s[%d]", sigma, j)]] <- d$sigma[, j]
  out <- as.data.frame(vars, check.names = FALSE)
  per_chain <- dims[1] / n_chains
  out$.chain <- rep(seq_len(n_chains), each = per_chain)
  out$.iteration <- rep(seq_len(per_chain), n_chains)
  out$.draw <- seq_len(dims[1])
  out
}
