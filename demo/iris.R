# tarvik on real data: a Gaussian classifier fitted to iris flowers in one
# call, its class probabilities from posterior draws and from the exact
# predictive, checked against MASS::lda and the naive Bayes classifiers of
# e1071 and naivebayes, with three pictures; then forensic glass
# (MASS::fgl), where the peers' probabilities collapse to 0 and 1; then an
# adjustment factor under posterior draws of a Poisson rate.
#
# Run it with demo("iris", package = "tarvik"), or `make demo` from a clone.
# The pictures go to the folder named by the environment variable
# TARVIK_DEMO_DIR (`make demo` sets build/demo), else to a folder in
# tempdir().
library(tarvik)

# Prints a warning where it happens instead of at the end.
show_warnings <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    cat("warning:", conditionMessage(w), "\n")
    invokeRestart("muffleWarning")
  })
}
# Mean of -log probability of the true class.
log_loss <- function(prob, truth) {
  -mean(log(prob[cbind(seq_along(truth), as.integer(truth))]))
}
accuracy <- function(prob, truth) {
  mean(max.col(prob, ties.method = "first") == as.integer(truth))
}
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

## 1. Data: half of each species to learn from, the other half to test on ----

set.seed(20240601)
features <- c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")
classes <- levels(iris$Species)
train_rows <- unlist(lapply(split(seq_len(nrow(iris)), iris$Species),
                            function(rows) sample(rows, length(rows) / 2)))
train <- iris[sort(train_rows), ]
test <- iris[-train_rows, ]
truth <- test$Species
cat(sprintf("iris: %d flowers to learn from, %d to classify (%d per species)\n",
            nrow(train), nrow(test), nrow(test) / nlevels(iris$Species)))

## 2. The fit: one call ---------------------------------------------------------
#
# gau_fit() fits the model pred_gau() evaluates (each feature normal given
# the species, one standard deviation per feature shared by the species) under
# a weak conjugate prior that follows the units of the data, and draws 4000
# parameter sets exactly from the posterior.  By default it first rotates the
# features by their pooled within-species covariance, since the four
# measurements are correlated (see ?gau_fit).
fit <- gau_fit(Species ~ ., data = train)
print(fit)

## 3. Class probabilities for the test half, two ways -------------------------
#
# "exact" (the default) is the closed-form posterior predictive: for this
# decorrelated fit a multivariate t that carries the uncertainty of the
# within-species covariance.  "draws" averages the class densities over the
# 4000 draws (pred_gau()), as for a sampler's draws: draws of the model given
# the rotation, so the two differ by that uncertainty and Monte Carlo error.
exact <- predict(fit, test)
drawn <- predict(fit, test, method = "draws")
prob <- exact
cat("\nPredictive class probabilities, first rows (row names are iris rows):\n")
print(signif(head(prob), 3))
cat(sprintf("\ndraws against exact: largest difference %.1e, mean %.1e\n",
            max(abs(drawn - exact)), mean(abs(drawn - exact))))

predicted <- predict(fit, test, type = "class")
cat(sprintf("accuracy: %.3f (%d of %d); log loss %.4f\n",
            mean(predicted == truth), sum(predicted == truth), length(truth),
            log_loss(prob, truth)))
cat("\nconfusion matrix:\n")
print(table(truth, predicted))

least_sure <- order(apply(prob, 1, max))[1:5]
cat("\nthe five test flowers the classifier is least sure about:\n")
print(data.frame(round(prob[least_sure, ], 3), truth = truth[least_sure],
                 predicted = predicted[least_sure]))

## 4. How many draws are enough ------------------------------------------------
#
# The draw-based probabilities carry a Monte Carlo error that shrinks as one
# over the square root of the number of draws; the exact predictive of the
# same model shows how large it is.  Without the rotation the draws and the
# exact predictive are of one model, so the fits here are those.  Each row
# refits five times with that many draws (the posterior is the same, only
# the draws differ) and pools the errors.
exact_ind <- predict(gau_fit(Species ~ ., data = train, draws = 10,
                             decorrelate = FALSE), test)
mc_draws <- c(100, 400, 1600, 6400)
mc <- t(vapply(mc_draws, function(S) {
  err <- unlist(lapply(1:5, function(rep) {
    predict(gau_fit(Species ~ ., data = train, draws = S,
                    decorrelate = FALSE), test, method = "draws") - exact_ind
  }))
  c(draws = S, mean = mean(abs(err)), rms = sqrt(mean(err^2)),
    max = max(abs(err)))
}, numeric(4)))
cat("\nMonte Carlo error of the draw-based probabilities (against exact),",
    "5 fits each:\n")
print(data.frame(draws = mc[, "draws"],
                 mean_abs = signif(mc[, "mean"], 2),
                 rms = signif(mc[, "rms"], 2),
                 max_abs = signif(mc[, "max"], 2),
                 rms_x_sqrt_draws = signif(mc[, "rms"] * sqrt(mc[, "draws"]), 2)))
cat("(a constant last column is the 1 / sqrt(draws) law)\n")

## 5. Peers: MASS::lda and naive Bayes -----------------------------------------
#
# lda fits one full covariance matrix shared by the species with point
# estimates; naive Bayes fits a variance per feature and species, features
# independent.  tarvik is lda's model family with the parameters' uncertainty
# averaged over.
peers <- list(`tarvik (draws)` = drawn, `tarvik (exact)` = exact)
if (has("MASS")) {
  peers$`MASS::lda` <- predict(MASS::lda(Species ~ ., data = train), test)$posterior
}
if (has("e1071")) {
  peers$`e1071::naiveBayes` <- predict(e1071::naiveBayes(Species ~ ., data = train),
                                       test, type = "raw")
}
if (has("naivebayes")) {
  peers$`naivebayes` <- predict(naivebayes::naive_bayes(Species ~ ., data = train),
                                test[features], type = "prob")
}
cat("\nthe test half, each classifier:\n")
print(data.frame(
  accuracy = round(vapply(peers, accuracy, numeric(1), truth = truth), 3),
  log_loss = round(vapply(peers, log_loss, numeric(1), truth = truth), 4),
  same_class_as_tarvik = round(vapply(peers, function(p) {
    mean(max.col(p, ties.method = "first") == as.integer(predicted))
  }, numeric(1)), 3)
))

## 6. A flower far from every species -----------------------------------------
#
# The first test flower measured in millimetres by mistake.  Its density
# under every draw of every species underflows to 0, so averaging densities
# directly gives 0 / 0; tarvik works on the log scale and still says which
# species is least unlikely, and its log predictive density says that the
# flower is unlike any it learnt from.
far <- test[1, ]
far[features] <- far[features] * 10
z <- sweep(as.matrix(far[features]), 2, fit$map$center) %*% fit$map$rotation
direct <- vapply(seq_along(classes), function(c) {
  mean(apply(dnorm(as.vector(z), fit$mu[, c, ], fit$sigma), 2, prod))
}, numeric(1))
cat("\nthe first test flower in millimetres, averaging densities directly:\n")
print(setNames(direct / sum(direct), classes))
cat("and with predict():\n")
print(signif(show_warnings(predict(fit, far)), 4))
cat("its log predictive density, against the test flowers' range:\n")
dens <- predict(fit, test, type = "density")
print(predict(fit, far, type = "density"))
cat(sprintf("(test flowers: log density %.1f to %.1f, none flagged far)\n",
            min(dens$log_density), max(dens$log_density)))

## 7. Pictures ----------------------------------------------------------------

out_dir <- Sys.getenv("TARVIK_DEMO_DIR",
                      unset = file.path(tempdir(), "tarvik-demo"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
map_png <- file.path(out_dir, "iris-probability-map.png")
conf_png <- file.path(out_dir, "iris-confidence.png")
rel_png <- file.path(out_dir, "iris-reliability.png")

# Probability of each species over petal length x petal width, the sepal
# measurements held at their training means.
sepal <- colMeans(train[c("Sepal.Length", "Sepal.Width")])
pl <- seq(0.5, 7.5, length.out = 90)
pw <- seq(0, 2.8, length.out = 70)
grid <- expand.grid(Petal.Length = pl, Petal.Width = pw)
grid$Sepal.Length <- sepal[["Sepal.Length"]]
grid$Sepal.Width <- sepal[["Sepal.Width"]]
grid_prob <- suppressWarnings(predict(fit, grid))

palette_p <- hcl.colors(100, "YlGnBu", rev = TRUE)
shape <- c(21, 24, 22)                 # setosa, versicolor, virginica
wrong <- predicted != truth

png(map_png, width = 1500, height = 560, res = 110)
layout(matrix(1:4, 1), widths = c(1, 1, 1, 0.32))
par(oma = c(0, 0, 2.2, 0))
for (k in seq_along(classes)) {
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
           pch = c(shape, 21), pt.bg = c(rep("white", length(classes)), "red"))
  }
}
par(mar = c(4.2, 0.6, 2.2, 3.6))
image(1, seq(0, 1, length.out = 100), matrix(seq(0, 1, length.out = 100), 1),
      col = palette_p, axes = FALSE, xlab = "", ylab = "", main = "probability")
axis(4, las = 1)
box()
mtext(sprintf(paste("Exact predictive probability of each species;",
                    "sepal length %.2f cm and width %.2f cm (training means)"),
              sepal[["Sepal.Length"]], sepal[["Sepal.Width"]]),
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

## 8. Forensic glass: where the peers' probabilities collapse ------------------
#
# MASS::fgl: 214 glass fragments of 6 types, 9 measurements (refractive
# index and the oxides of 8 elements).  Several oxides are exactly 0 in
# every training fragment of a small type: naive Bayes then fits a variance
# of 0 there, and lda's single covariance cannot see it; qda refuses the
# small types outright.  tarvik's weak prior and its averaging over the
# parameters keep every probability proper.
glass_fit <- glass_test <- glass_peers <- NULL
if (has("MASS")) {
  fgl <- MASS::fgl
  set.seed(7)
  rows <- unlist(lapply(split(seq_len(nrow(fgl)), fgl$type),
                        function(r) sample(r, ceiling(length(r) / 2))))
  glass_train <- fgl[sort(rows), ]
  glass_test <- fgl[-rows, ]
  glass_fit <- gau_fit(type ~ ., data = glass_train)
  cat(sprintf("\nforensic glass: %d fragments to learn from, %d to classify, ",
              nrow(glass_train), nrow(glass_test)),
      "types: ", paste(sprintf("%s %d", levels(fgl$type),
                               table(glass_train$type)), collapse = ", "),
      "\n", sep = "")
  glass_peers <- list(
    `tarvik (exact)` = suppressWarnings(
      predict(glass_fit, glass_test)),
    `MASS::lda` = predict(MASS::lda(type ~ ., glass_train), glass_test)$posterior
  )
  if (has("e1071")) {
    glass_peers$`e1071::naiveBayes` <-
      predict(e1071::naiveBayes(type ~ ., glass_train), glass_test, type = "raw")
  }
  if (has("naivebayes")) {
    glass_peers$naivebayes <- suppressWarnings(predict(
      naivebayes::naive_bayes(type ~ ., glass_train),
      glass_test[names(fgl)[1:9]], type = "prob"))
  }
  qda_try <- tryCatch(MASS::qda(type ~ ., glass_train),
                      error = function(e) conditionMessage(e))
  if (is.character(qda_try)) cat("MASS::qda:", qda_try, "\n")
  gt <- glass_test$type
  p_true <- function(p) p[cbind(seq_along(gt), as.integer(gt))]
  cat("\nthe test fragments, each classifier:\n")
  print(data.frame(
    accuracy = round(vapply(glass_peers, accuracy, numeric(1), truth = gt), 3),
    log_loss = round(vapply(glass_peers, log_loss, numeric(1), truth = gt), 3),
    true_type_below_1e_6 = vapply(glass_peers, function(p) {
      sum(p_true(p) < 1e-6)
    }, numeric(1)),
    smallest_p_true = signif(vapply(glass_peers, function(p) {
      min(p_true(p))
    }, numeric(1)), 2)
  ))

  # Three fragments with every measurement ten times too large, as if
  # recorded in other units: the peers give exact zeros and ones, tarvik
  # gives proper probabilities and says the fragments are unlike any it saw.
  wild <- glass_test[1:3, ]
  wild[1:9] <- wild[1:9] * 10
  cat("\nthree fragments with every measurement ten times too large:\n")
  for (name in c("MASS::lda", "e1071::naiveBayes")) {
    if (is.null(glass_peers[[name]])) next
    p <- if (name == "MASS::lda") {
      predict(MASS::lda(type ~ ., glass_train), wild)$posterior
    } else {
      predict(e1071::naiveBayes(type ~ ., glass_train), wild, type = "raw")
    }
    cat(sprintf("  %-18s probabilities exactly 0: %2d of %d, exactly 1: %d\n",
                name, sum(p == 0), length(p), sum(p == 1)))
  }
  p <- show_warnings(predict(glass_fit, wild))
  cat(sprintf("  %-18s probabilities exactly 0: %2d of %d, exactly 1: %d; smallest %.1e\n",
              "tarvik", sum(p == 0), length(p), sum(p == 1), min(p)))
}

# The third picture: a reliability diagram.  The test predictions (each
# class's probability for each case, one against the rest) are binned by
# predicted probability; in each bin the share of cases that were of that
# class is plotted against the mean predicted probability.  A calibrated
# classifier lies on the diagonal; the point areas follow the bin counts.
reliability <- function(prob, truth, breaks = c(0, 0.02, 0.1, 0.3, 0.5,
                                                0.7, 0.9, 0.98, 1)) {
  hit <- outer(as.integer(truth), seq_len(ncol(prob)), "==")
  bin <- cut(as.vector(prob), breaks, include.lowest = TRUE)
  data.frame(predicted = tapply(as.vector(prob), bin, mean),
             observed = tapply(as.vector(hit), bin, mean),
             n = as.vector(table(bin)))
}
sets <- list(list(name = "iris, test half", peers = peers, truth = truth))
if (!is.null(glass_peers)) {
  sets[[2]] <- list(name = "forensic glass, test half", peers = glass_peers,
                    truth = glass_test$type)
}
peer_col <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e")
png(rel_png, width = 560 * length(sets), height = 580, res = 110)
par(mfrow = c(1, length(sets)), mar = c(4.5, 4.5, 3, 1))
for (set in sets) {
  shown <- set$peers[names(set$peers) != "tarvik (draws)"]
  plot(c(0, 1), c(0, 1), type = "n", asp = 1, xlab = "predicted probability",
       ylab = "observed frequency", main = set$name)
  abline(0, 1, col = "grey60", lty = 2)
  for (k in seq_along(shown)) {
    r <- reliability(shown[[k]], set$truth)
    r <- r[r$n > 0, ]
    lines(r$predicted, r$observed, col = peer_col[k], lwd = 1.5, lty = k)
    points(r$predicted, r$observed, pch = 21, bg = peer_col[k], col = "grey20",
           cex = 0.6 + 2 * sqrt(r$n / max(r$n)))
  }
  legend("topleft", legend = names(shown), col = peer_col[seq_along(shown)],
         lwd = 1.5, lty = seq_along(shown), pch = 21, pt.bg = peer_col[seq_along(shown)], bg = "white",
         cex = 0.85)
}
invisible(dev.off())

cat("\npictures:\n")
cat(sprintf("  %s\n", normalizePath(c(map_png, conf_png, rel_png))), sep = "")

## 9. An adjustment factor under posterior draws of a Poisson rate ------------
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
exact_nb <- sum(pmin(k, 3) * dnbinom(k, size = 1 + sum(calls),
                                     prob = (0.1 + length(calls)) /
                                       (1.1 + length(calls))))
cat("\nhelp desk: calls answered per hour by one agent (at most 3):\n")
cat(sprintf("  %-38s %.4f\n", c(
  sprintf("comp_adjfactor over %d rate draws:", length(rate)),
  "exact negative binomial predictive:",
  sprintf("plugging in the mean rate %.2f:", mean(rate))
), c(answered, exact_nb, sum(pmin(k, 3) * dpois(k, mean(rate))))), sep = "")
# Weights of 1 for counts 0 .. 3 and none above: the factor is then the
# probability of an hour with at most 3 calls.
cat(sprintf("  %-38s %.4f\n", "share of hours with more than 3 calls:",
            1 - comp_adjfactor(rep(1, 4), rate)))
