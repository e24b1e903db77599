# From a sampler's draws to class probabilities, without reshaping anything.
#
# A sampler hands out draws as named variables, `mu[j,c]` for the mean of
# feature j in class c and `sigma[j]` for the standard deviation of feature
# j, one row per draw, several chains.  Here a small Gibbs sampler written in
# base R plays the sampler: four chains on the iris measurements, its output
# a data frame in the layout of posterior's draws_df (and, when posterior and
# coda are installed, a real draws_df and mcmc.list).  as_gau_draws() turns
# it into the classifier object, predict() classifies.
library(tarvik)

set.seed(42)
features <- names(iris)[1:4]
species <- levels(iris$Species)
train <- sort(c(sapply(split(seq_len(150), iris$Species), sample, 25)))
x <- as.matrix(iris[train, features])
y <- as.integer(iris$Species[train])
test <- iris[-train, ]

# The Gibbs sampler of the model: x[i, j] ~ N(mu[j, y[i]], sigma[j]^2),
# mu[j, c] ~ N(m0[j], s0[j]^2), sigma[j]^2 ~ inverse gamma(1, 1).
gibbs_chain <- function(n_iter, n_warmup) {
  P <- ncol(x); C <- length(species)
  m0 <- colMeans(x); s0 <- 10 * apply(x, 2, sd)
  n_c <- tabulate(y, C)
  sum_c <- rowsum(x, y)                     # C x P sums per class
  sigma2 <- apply(x, 2, var)
  out <- matrix(NA_real_, n_iter, P * C + P)
  for (it in seq_len(n_warmup + n_iter)) {
    prec <- outer(n_c, 1 / sigma2) + rep(1 / s0^2, each = C)     # C x P
    mean <- (rep(m0 / s0^2, each = C) + sweep(sum_c, 2, sigma2, "/")) / prec
    mu <- matrix(rnorm(C * P, mean, 1 / sqrt(prec)), C, P)
    resid <- x - mu[y, , drop = FALSE]
    sigma2 <- 1 / rgamma(P, 1 + nrow(x) / 2, 1 + colSums(resid^2) / 2)
    if (it > n_warmup) out[it - n_warmup, ] <- c(t(mu), sqrt(sigma2))
  }
  # Stan's names, column-major: mu[1,1], mu[2,1], ..., then sigma[j].
  colnames(out) <- c(sprintf("mu[%d,%d]", rep(seq_len(P), C),
                             rep(seq_len(C), each = P)),
                     sprintf("sigma[%d]", seq_len(P)))
  out
}

n_chains <- 4
n_iter <- 250
chains <- lapply(seq_len(n_chains), function(k) gibbs_chain(n_iter, 200))
draws <- data.frame(do.call(rbind, chains), check.names = FALSE)
draws$.chain <- rep(seq_len(n_chains), each = n_iter)
draws$.iteration <- rep(seq_len(n_iter), n_chains)
draws$.draw <- seq_len(nrow(draws))
if (requireNamespace("posterior", quietly = TRUE)) {
  draws <- posterior::as_draws_df(draws)
}
cat("The sampler's output, first variables:\n")
print(head(as.data.frame(draws)[c(1:3, 13, 17:19)], 3))

# Call 1: the classifier object.  Call 2: predict().
g <- as_gau_draws(draws, classes = species, features = features)
cat("\n")
print(g)
prob <- predict(g, test)
label <- predict(g, test, type = "class")

cat("\nClass probabilities of the first test flowers:\n")
print(round(head(prob), 4))
cat(sprintf("\nAccuracy on %d test flowers: %.3f\n", nrow(test),
            mean(label == test$Species)))
print(table(predicted = label, species = test$Species))

cat("\n")
print(summary(g))

# The same draws as coda hands them out: one mcmc per chain.
if (requireNamespace("coda", quietly = TRUE)) {
  mcmc_chains <- coda::mcmc.list(lapply(chains, coda::mcmc))
  same <- identical(predict(as_gau_draws(mcmc_chains, classes = species,
                                         features = features), test), prob)
  cat("\nFrom a coda mcmc.list of the same chains, the same probabilities:",
      same, "\n")
}

# The same chains as a JAGS model names them: means m[c,j] class first and
# precisions tau[j] = 1 / sigma[j]^2 (JAGS's dnorm takes a precision).
# Stated with index and sigma_is, they give the same classifier; left
# unstated, the precisions would stop rather than be read as sds.
P <- length(features)
C <- length(species)
jags <- data.frame(lapply(seq_len(C * P), function(k) {
  c <- (k - 1) %% C + 1
  j <- (k - 1) %/% C + 1
  unlist(lapply(chains, function(ch) ch[, sprintf("mu[%d,%d]", j, c)]))
}), check.names = FALSE)
names(jags) <- sprintf("m[%d,%d]", rep(seq_len(C), P), rep(seq_len(P), each = C))
for (j in seq_len(P)) {
  jags[[sprintf("tau[%d]", j)]] <-
    1 / unlist(lapply(chains, function(ch) ch[, sprintf("sigma[%d]", j)]))^2
}
jags$.chain <- rep(seq_len(n_chains), each = n_iter)
jags$.iteration <- rep(seq_len(n_iter), n_chains)
unstated <- tryCatch(as_gau_draws(jags, mu = "m", sigma = "tau"),
                     tarvik_error = conditionMessage)
cat("\nJAGS's names, unstated:", unstated, "\n")
g_jags <- as_gau_draws(jags, mu = "m", sigma = "tau", sigma_is = "precision",
                       index = "class_feature", classes = species,
                       features = features)
cat("Stated, largest difference in probability from the Stan-named draws:",
    format(max(abs(predict(g_jags, test) - prob)), digits = 2), "\n")

# A flower whose petal width was not measured: the feature is integrated out.
flower <- test[1, features]
flower$Petal.Width <- NA
cat("\nA flower without its petal width:\n")
print(round(predict(g, flower), 4))

# The uncertainty of the classifier itself: per-draw probabilities of the
# least certain test flower, and their central 90% interval.
unsure <- which.min(apply(prob, 1, max))
cat(sprintf("\nThe least certain test flower (row %s), predictive probability\n",
            rownames(test)[unsure]))
print(round(prob[unsure, ], 4))
cat("and the central 90% interval of its per-draw probabilities:\n")
print(round(predict(g, test[unsure, ], type = "interval")[1, , ], 4))
