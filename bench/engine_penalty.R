# Which setting of gau_fit() the tidymodels engine's `penalty` should be:
# the held-out log loss on the four groups of MASS::crabs (species by sex,
# five body measurements) over a log grid of penalty values, for three
# mappings: k0 in cases, k0 as a fraction of the training cases, and the
# shrinkage of the within-class correlations.  The same 10 folds, repeated
# `reps` times, for every mapping and value; exact predictive, one
# covariance for all classes, as discrim_linear() fits.
#
#   Rscript bench/engine_penalty.R [reps]
suppressPackageStartupMessages(library(tarvik))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
crabs <- MASS::crabs
d <- data.frame(y = interaction(crabs$sp, crabs$sex),
                crabs[c("FL", "RW", "CL", "CW", "BD")])
splits <- lapply(seq_len(reps), function(r) {
  set.seed(r)
  sample(rep(1:10, length.out = nrow(d)))
})
held_out_loss <- function(setting) {
  loss <- unlist(lapply(splits, function(folds) {
    lapply(1:10, function(k) {
      train <- d[folds != k, ]
      test <- d[folds == k, ]
      fit <- do.call(gau_fit, c(list(y ~ ., data = train, draws = 1,
                                     spread = "shared"), setting(train)))
      p <- predict(fit, test, method = "exact", far = 0)
      -log(p[cbind(seq_len(nrow(test)), as.integer(test$y))])
    })
  }))
  mean(loss)
}
mappings <- list(
  "k0 (cases)" = function(v) function(train) list(k0 = v),
  "k0 / n" = function(v) function(train) list(k0 = v * nrow(train)),
  "shrink" = function(v) function(train) list(shrink = v)
)
grid <- 10^seq(-10, 0)
table <- vapply(mappings, function(m) {
  vapply(grid, function(v) held_out_loss(m(v)), numeric(1))
}, numeric(length(grid)))
rownames(table) <- format(grid, digits = 1)
cat(sprintf("Held-out log loss, crabs (4 groups), 10 folds x %d\n", reps))
cat(sprintf("gau_fit()'s default (shrink chosen by the data): %.4f\n\n",
            held_out_loss(function(train) list())))
print(round(table, 4))
