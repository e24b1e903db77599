# Time and peak extra memory of gau_fit() against MASS::lda() on one large
# data set, and of predict()'s exact predictive against lda's predict(), in
# one run.
#
#   Rscript bench/fit_speed.R [n] [p] [C]     (default 1e6 50 20)
suppressPackageStartupMessages(library(tarvik))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e6
p <- if (length(args) >= 2) args[2] else 50
n_classes <- if (length(args) >= 3) args[3] else 20
set.seed(1)
y <- factor(sample(sprintf("c%02d", seq_len(n_classes)), n, replace = TRUE))
x <- matrix(rnorm(n * p), n, p) + as.integer(y) / n_classes
colnames(x) <- sprintf("f%02d", seq_len(p))
size_mb <- object.size(x) / 2^20

# Peak memory of an expression beyond what is in use before it, from R's
# high-water mark of the heap (gc(reset = TRUE) resets it).
measure <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  t <- system.time(value <- force(expr))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  list(value = value, time = t, peak_mb = peak)
}
cat(sprintf("x: %s cases x %d features, %d classes (%.0f MB)\n",
            format(n, big.mark = ","), p, n_classes, size_mb))
fit <- measure(gau_fit(x, y, draws = 1000))
cat(sprintf("gau_fit():   %6.2f s, peak extra %6.0f MB (%.1fx x)\n",
            fit$time, fit$peak_mb, fit$peak_mb / size_mb))
if (requireNamespace("MASS", quietly = TRUE)) {
  lda <- measure(MASS::lda(x, y))
  cat(sprintf("MASS::lda(): %6.2f s, peak extra %6.0f MB (%.1fx x)\n",
              lda$time, lda$peak_mb, lda$peak_mb / size_mb))
}
new <- x[seq_len(min(n, if (p * n_classes <= 100) 1e6 else 1e5)), ]
pr <- measure(predict(fit$value, new))
cat(sprintf("predict() exact, %s cases: %6.2f s\n",
            format(nrow(new), big.mark = ","), pr$time))
if (requireNamespace("MASS", quietly = TRUE)) {
  lp <- measure(predict(lda$value, new))
  cat(sprintf("predict() of lda, %s cases: %6.2f s\n",
              format(nrow(new), big.mark = ","), lp$time))
}
