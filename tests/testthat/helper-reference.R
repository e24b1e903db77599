# Naive references written from the definitions, for moderate inputs where
# nothing underflows.

reference_pred_gau <- function(x, mu, sigma, log_prior = rep(0, dim(mu)[2])) {
  x <- as.matrix(x)
  n_classes <- dim(mu)[2]
  n_draws <- dim(mu)[3]
  w <- matrix(0, nrow(x), n_classes)
  for (i in seq_len(nrow(x))) {
    for (k in seq_len(n_classes)) {
      dens <- vapply(seq_len(n_draws), function(s) {
        prod(dnorm(x[i, ], mu[, k, s], sigma[, s]))
      }, numeric(1))
      w[i, k] <- exp(log_prior[k]) * sum(dens)
    }
  }
  w / rowSums(w)
}

random_model <- function(n, p, n_classes, n_draws, seed = 1) {
  set.seed(seed)
  list(
    x = matrix(rnorm(n * p), n, p),
    mu = array(rnorm(p * n_classes * n_draws), c(p, n_classes, n_draws)),
    sigma = matrix(exp(rnorm(p * n_draws, sd = 0.3)), p, n_draws),
    log_prior = rnorm(n_classes)
  )
}
