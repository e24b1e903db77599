# tarvik on real data: class probabilities for iris flowers from posterior
# draws of a Gaussian classifier, checked against MASS::lda, with two
# pictures; then an adjustment factor under posterior draws of a Poisson rate.
#
# Run it with demo("iris", package = "tarvik"), or `make demo` from a clone.
# The pictures go to the folder named by the environment variable
# TARVIK_DEMO_DIR (`make demo` sets build/demo), else to a folder in
# tempdir().
library(tarvik)

## 1. Data: half of each species to learn from, the other half to test on ----

set.seed(20240601)
features <- c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")
classes <- levels(iris$Species)
train_rows <- unlist(lapply(split(seq_len(nrow(iris)), iris$Species),
                            function(rows) sample(rows, length(rows) / 2)))
train <- iris[sort(train_rows), ]
test <- iris[-train_rows, ]
cat(sprintf("iris: %d flowers to learn from, %d to classify (%d per species)\n",
            nrow(train), nrow(test), nrow(test) / nlevels(iris$Species)))

## 2. Posterior draws of the classifier ----------------------------------------
#
# The model: feature j of a flower of species c is normal with mean mu[j, c]
# and standard deviation sigma[j], features independent given the species,
# and one sigma per feature shared by all species.  The conjugate prior is
# normal-inverse-gamma, independently per feature:
#
#   sigma[j]^2          ~ inverse-gamma(a0, b0)
#   mu[j, c] | sigma[j] ~ normal(m0[j], sigma[j]^2 / k0)
#
# with a weak prior: k0 = 0.01 (the prior mean counts as a hundredth of a
# flower), m0 the overall training mean, a0 = b0 = 0.001.  Given n_c flowers
# of species c with feature means xbar[j, c], the posterior is again
# normal-inverse-gamma:
#
#   sigma[j]^2 | data ~ inverse-gamma(a0 + n / 2, b0 + SS[j] / 2),
#     SS[j] = pooled within-species sum of squares of feature j
#             + sum_c k0 n_c / (k0 + n_c) (xbar[j, c] - m0[j])^2
#   mu[j, c] | sigma[j], data ~ normal((k0 m0[j] + n_c xbar[j, c]) / (k0 + n_c),
#                                      sigma[j]^2 / (k0 + n_c))
#
# so each draw takes sigma^2 from its inverse-gamma, then the means given it.
# pred_gau() wants mu as features x classes x draws (P x C x S) and sigma as
# features x draws (P x S).  (Samplers that store draws first, S x P x C and
# S x P, convert with aperm(mu_draws, c(2, 3, 1)) and t(sigma_draws).)

S <- 2000
P <- length(features)
C <- length(classes)
X <- as.matrix(train[features])
y <- as.integer(train$Species)
n_c <- tabulate(y, C)
n <- sum(n_c)
k0 <- 0.01
a0 <- b0 <- 0.001
m0 <- colMeans(X)

xbar <- t(rowsum(X, y) / n_c)                          # P x C class means
ss <- colSums((X - t(xbar)[y, ])^2) +
  colSums(t((xbar - m0)^2) * (k0 * n_c / (k0 + n_c)))
sigma2 <- matrix(1 / rgamma(P * S, shape = a0 + n / 2, rate = b0 + ss / 2),
                 P, S, dimnames = list(features, NULL))
sigma <- sqrt(sigma2)                                  # P x S
post_mean <- (k0 * m0 + xbar * rep(n_c, each = P)) / rep(k0 + n_c, each = P)
post_sd <- sigma[rep(seq_len(P), C), ] / sqrt(rep(k0 + n_c, each = P))
mu <- array(as.vector(post_mean) + rnorm(P * C * S) * as.vector(post_sd),
            dim = c(P, C, S), dimnames = list(features, classes, NULL))
cat(sprintf("posterior draws: mu is %s, sigma is %s\n",
            paste(dim(mu), collapse = " x "),
            paste(dim(sigma), collapse = " x ")))

## 3. Class probabilities for the test half ----------------------------------
#
# The log prior of each species is the log of its share of the training data
# (equal here: the split is stratified).
log_prior <- log(n_c / n)
prob <- pred_gau(test[features], mu, sigma, log_prior = log_prior)

cat("\nPredictive class probabilities, first rows (row names are iris rows):\n")
print(signif(head(prob), 3))

truth <- test$Species
predicted <- factor(classes[max.col(prob, ties.method = "first")],
                    levels = classes)
p_truth <- prob[cbind(seq_len(nrow(prob)), as.integer(truth))]
cat(sprintf("\naccuracy: %.3f (%d of %d)\n",
            mean(predicted == truth), sum(predicted == truth), length(truth)))
cat(sprintf("log loss: %.4f (mean of -log probability of the true species)\n",
            -mean(log(p_truth))))
cat("\nconfusion matrix:\n")
print(table(truth, predicted))

least_sure <- order(apply(prob, 1, max))[1:5]
cat("\nthe five test flowers the classifier is least sure about:\n")
print(data.frame(round(prob[least_sure, ], 3), truth = truth[least_sure],
                 predicted = predicted[least_sure]))

## 4. Agreement with MASS::lda -------------------------------------------------
#
# lda fits a normal model too, with point estimates in place of draws and one
# full covariance matrix shared by all species (here: one variance per
# feature, no correlations, and the parameters' uncertainty averaged over).
# The two should be close, not equal.
if (requireNamespace("MASS", quietly = TRUE)) {
  fit <- MASS::lda(Species ~ ., data = train)
  lda_prob <- predict(fit, test)$posterior
  lda_class <- factor(classes[max.col(lda_prob, ties.method = "first")],
                      levels = classes)
  lda_truth <- lda_prob[cbind(seq_along(truth), as.integer(truth))]
  cat("\nagreement with MASS::lda:\n")
  cat(sprintf("  mean absolute difference of probabilities: %.4f\n",
              mean(abs(prob - lda_prob))))
  cat(sprintf("  largest absolute difference:               %.4f\n",
              max(abs(prob - lda_prob))))
  cat(sprintf("  same predicted species:                    %.3f\n",
              mean(predicted == lda_class)))
  cat(sprintf("  lda accuracy %.3f, log loss %.4f\n",
              mean(lda_class == truth), -mean(log(lda_truth))))
} else {
  cat("\n(MASS is not installed: no comparison with MASS::lda)\n")
}

## 5. A flower far from every species -----------------------------------------
#
# The first test flower measured in millimetres by mistake: its density under
# every draw of every species underflows to 0, so averaging densities directly
# gives 0 / 0.  pred_gau() works on the log scale and still says which
# species is least unlikely.
far <- test[1, features] * 10
direct <- vapply(seq_len(C), function(c) {
  dens <- matrix(dnorm(unlist(far), mu[, c, ], sigma), P, S)
  mean(apply(dens, 2, prod))
}, numeric(1))
cat("\nthe first test flower in millimetres, averaging densities directly:\n")
print(setNames(direct / sum(direct), classes))
cat("and with pred_gau():\n")
print(signif(pred_gau(far, mu, sigma, log_prior)[1, ], 4))

## 6. Pictures ----------------------------------------------------------------

out_dir <- Sys.getenv("TARVIK_DEMO_DIR",
                      unset = file.path(tempdir(), "tarvik-demo"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
map_png <- file.path(out_dir, "iris-probability-map.png")
conf_png <- file.path(out_dir, "iris-confidence.png")

# Probability of each species over petal length x petal width, the sepal
# measurements held at their training means.
pl <- seq(0.5, 7.5, length.out = 90)
pw <- seq(0, 2.8, length.out = 70)
grid <- expand.grid(Petal.Length = pl, Petal.Width = pw)
grid$Sepal.Length <- m0[["Sepal.Length"]]
grid$Sepal.Width <- m0[["Sepal.Width"]]
grid_prob <- pred_gau(as.matrix(grid[features]), mu, sigma, log_prior)

palette_p <- hcl.colors(100, "YlGnBu", rev = TRUE)
shape <- c(21, 24, 22)                 # setosa, versicolor, virginica
wrong <- predicted != truth

png(map_png, width = 1500, height = 560, res = 110)
layout(matrix(1:4, 1), widths = c(1, 1, 1, 0.32))
par(oma = c(0, 0, 2.2, 0))
for (k in seq_len(C)) {
  par(mar = c(4.2, 4.2, 2.2, 0.8))
  image(pl, pw, matrix(grid_prob[, k], length(pl)), col = palette_p,
        zlim = c(0, 1), xlab = "petal length (cm)", ylab = "petal width (cm)",
        main = sprintf("P(%s)", classes[k]), useRaster = TRUE)
  contour(pl, pw, matrix(grid_prob[, k], length(pl)), levels = c(0.1, 0.5, 0.9),
          add = TRUE, labcex = 0.8, col = "grey25")
  # Misclassified flowers last, so that a flower with the same petals
  # does not hide them.
  on_top <- order(wrong)
  points(test$Petal.Length[on_top], test$Petal.Width[on_top],
         pch = shape[truth[on_top]], bg = ifelse(wrong[on_top], "red", "white"),
         col = "black", cex = ifelse(wrong[on_top], 1.4, 1.1))
  if (k == 1) {
    legend("bottomright", bg = "white", cex = 0.95, pt.cex = 1.2,
           legend = c(paste("test:", classes), "misclassified"),
           pch = c(shape, 21), pt.bg = c(rep("white", C), "red"))
  }
}
par(mar = c(4.2, 0.6, 2.2, 3.6))
image(1, seq(0, 1, length.out = 100), matrix(seq(0, 1, length.out = 100), 1),
      col = palette_p, axes = FALSE, xlab = "", ylab = "", main = "probability")
axis(4, las = 1)
box()
mtext(sprintf(paste("Predictive probability of each species (%d posterior",
                    "draws); sepal length %.2f cm and width %.2f cm (means)"),
              S, m0[["Sepal.Length"]], m0[["Sepal.Width"]]),
      outer = TRUE, line = 0.6, cex = 1.05, font = 2)
invisible(dev.off())

# How sure the classifier was about each test flower, and whether it was
# right.  Most flowers sit at a highest probability of almost exactly 1, so
# the points are spread up and down within their row, drawn half
# transparent, and those above 0.99 are counted by species.
top <- apply(prob, 1, max)
row_y <- ifelse(wrong, 1, 2) + runif(length(top), -0.3, 0.3)
species_col <- adjustcolor(c("#1b9e77", "#d95f02", "#7570b3"), alpha.f = 0.75)
png(conf_png, width = 1000, height = 560, res = 110)
par(mar = c(4.5, 10, 3, 1))
plot(top, row_y, xlim = c(1 / 3, 1), ylim = c(0.5, 2.5), yaxt = "n",
     pch = shape[truth], bg = species_col[truth], col = "grey20", cex = 1.3,
     xlab = paste("highest class probability of the test flower",
                  "(1/3 would be a blind guess)"),
     ylab = "", main = "Confidence against correctness on the test half")
axis(2, at = 1:2, las = 1, labels = c(sprintf("wrong (%d)", sum(wrong)),
                                      sprintf("right (%d)", sum(!wrong))))
abline(h = 1.5, col = "grey70")
for (r in 1:2) {
  in_row <- wrong == (r == 1)
  sure <- table(truth[in_row & top > 0.99])
  text(0.99, r + 0.4, adj = 1, cex = 0.85, col = "grey30",
       paste("above 0.99:", paste(sure, names(sure), collapse = ", ")))
}
legend("bottomleft", bg = "white", legend = paste("true:", classes),
       pch = shape, pt.bg = species_col, col = "grey20", cex = 0.9,
       pt.cex = 1.3)
invisible(dev.off())

cat("\npictures:\n")
cat(sprintf("  %s\n", normalizePath(c(map_png, conf_png))), sep = "")

## 7. An adjustment factor under posterior draws of a Poisson rate ------------
#
# A help desk counted the calls in each of 8 hours.  With a gamma(1, 0.1)
# prior on the hourly rate, the rate's posterior is
# gamma(1 + total calls, 0.1 + hours); take 2000 draws of it.  One agent can
# answer at most 3 calls an hour, so the expected number answered in a new
# hour is E[min(k, 3)], k the next hour's count: the expectation of the
# weight w(k) = min(k, 3) under the equal mixture of Poisson(rate draw)
# distributions, which is what comp_adjfactor() computes.  The weights cover
# counts 0 .. 59; the mixture's mass beyond is far below rounding here.
calls <- c(2, 4, 1, 3, 5, 2, 3, 4)
rate <- rgamma(2000, shape = 1 + sum(calls), rate = 0.1 + length(calls))
k <- 0:59
answered <- comp_adjfactor(pmin(k, 3), rate)
# The same predictive without draws: the posterior predictive of a gamma
# posterior is negative binomial.
exact <- sum(pmin(k, 3) * dnbinom(k, size = 1 + sum(calls),
                                  prob = (0.1 + length(calls)) /
                                    (1.1 + length(calls))))
cat("\nhelp desk: calls answered per hour by one agent (at most 3):\n")
cat(sprintf("  %-38s %.4f\n", c(
  sprintf("comp_adjfactor over %d rate draws:", length(rate)),
  "exact negative binomial predictive:",
  sprintf("plugging in the mean rate %.2f:", mean(rate))
), c(answered, exact, sum(pmin(k, 3) * dpois(k, mean(rate))))), sep = "")
# Weights of 1 for counts 0 .. 3 and none above: the factor is then the
# probability of an hour with at most 3 calls.
cat(sprintf("  %-38s %.4f\n", "share of hours with more than 3 calls:",
            1 - comp_adjfactor(rep(1, 4), rate)))
