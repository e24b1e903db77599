# A first look at tarvik: class probabilities from posterior draws.
library(tarvik)

# Two features, three classes and 200 posterior draws of a Gaussian
# classifier: mu is features x classes x draws, sigma is features x draws.
set.seed(1)
n_draws <- 200
centres <- cbind(a = c(0, 0), b = c(3, 0), c = c(0, 3))
mu <- array(centres, c(2, 3, n_draws),
            dimnames = list(c("f1", "f2"), colnames(centres), NULL))
mu <- mu + rnorm(length(mu), sd = 0.1)
sigma <- matrix(exp(rnorm(2 * n_draws, sd = 0.05)), 2, n_draws)

x <- rbind(near_a = c(0.2, -0.1), between = c(1.5, 1.5),
           near_c = c(0.1, 2.7), far_away = c(-60, -60))
colnames(x) <- c("f1", "f2")

cat("Class probabilities (rows sum to 1):\n")
print(round(pred_gau(x, mu, sigma), 4))

cat("\nWith prior weights 1 : 1 : 8 for a, b, c:\n")
print(round(pred_gau(x, mu, sigma, log_prior = log(c(1, 1, 8))), 4))
