# Time and peak extra memory of gau_fit() against MASS::lda() on large data
# sets, and of predict()'s exact predictive against the predict() of lda
# (for a fit with one covariance, spread = "shared") and of qda (for the
# default fit, whose stack has class-specific covariances where it keeps
# them), in one run.
#
#   Rscript bench/fit_speed.R               (the shapes (1e5, 50, 20), (1e6, 10, 3))
#   Rscript bench/fit_speed.R n p C         (one shape: n training cases)
#   Rscript bench/fit_speed.R mlbench       (LetterRecognition and Satellite only)
#
# OPENBLAS_NUM_THREADS and R_LD_LIBRARY_PATH=<dir of an OpenBLAS libblas.so.3>
# run it on OpenBLAS in this process alone (bench/README.md).
#
# With mlbench installed, the default fit + predict on its full
# LetterRecognition and Satellite data against lda's come first (medians
# of three runs).
suppressPackageStartupMessages(library(tarvik))
args <- commandArgs(trailingOnly = TRUE)
only_mlbench <- identical(args, "mlbench")
args <- suppressWarnings(as.numeric(args))
shapes <- if (only_mlbench) list() else if (length(args) >= 3) list(args[1:3]) else
  list(c(1e5, 50, 20), c(1e6, 10, 3))
has_mass <- requireNamespace("MASS", quietly = TRUE)
# (the BLAS and LAPACK this process runs on: an optimised BLAS is taken by
# one run with R_LD_LIBRARY_PATH pointing at it, bench/README.md)
cat(sprintf("BLAS: %s; LAPACK: %s\n", extSoftVersion()[["BLAS"]], La_library()))

# The default fit and its exact predict() of the training cases against
# lda's, on two public data sets of many cases (every case, no split).
if (requireNamespace("mlbench", quietly = TRUE) && has_mass &&
    (only_mlbench || length(args) < 3)) {
  e <- new.env()
  utils::data("LetterRecognition", "Satellite", package = "mlbench", envir = e)
  sets <- list(LetterRecognition = list(lettr ~ ., e$LetterRecognition),
               Satellite = list(classes ~ ., e$Satellite))
  med <- function(run) {
    stats::median(replicate(3L, system.time(run())[["elapsed"]]))
  }
  for (nm in names(sets)) {
    fo <- sets[[nm]][[1]]
    d <- sets[[nm]][[2]]
    fit <- gau_fit(fo, d)
    lda <- MASS::lda(fo, d)
    # (predict() warns of the few cases far from every class)
    t_fit <- med(function() gau_fit(fo, d))
    t_pred <- med(function() suppressWarnings(predict(fit, d)))
    t_lda <- med(function() MASS::lda(fo, d))
    t_lda_pred <- med(function() predict(lda, d))
    cat(sprintf(paste0(
      "\n%s (%d cases): gau_fit() %.2f s, predict() %.2f s; lda() %.2f s, ",
      "predict() %.2f s; fit + predict %.1fx lda's; spread %s\n"),
      nm, nrow(d), t_fit, t_pred, t_lda, t_lda_pred,
      (t_fit + t_pred) / (t_lda + t_lda_pred),
      paste(format(fit$spread$lambda), collapse = " + ")))
  }
}

# Peak memory of an expression beyond what is in use before it, from R's
# high-water mark of the heap (gc(reset = TRUE) resets it).
measure <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  t <- system.time(value <- force(expr))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  list(value = value, time = t, peak_mb = peak)
}

for (shape in shapes) {
  n <- shape[1]
  p <- shape[2]
  n_classes <- shape[3]
  set.seed(1)
  y <- factor(sample(sprintf("c%02d", seq_len(n_classes)), n, replace = TRUE))
  x <- matrix(rnorm(n * p), n, p) + as.integer(y) / n_classes
  colnames(x) <- sprintf("f%02d", seq_len(p))
  size_mb <- object.size(x) / 2^20
  cat(sprintf("\nx: %s cases x %d features, %d classes (%.0f MB)\n",
              format(n, big.mark = ","), p, n_classes, size_mb))
  fit <- measure(gau_fit(x, y, draws = 1000))
  cat(sprintf("gau_fit():                %6.2f s, peak extra %6.0f MB (%.1fx x); spread %s\n",
              fit$time, fit$peak_mb, fit$peak_mb / size_mb,
              paste(format(fit$value$spread$lambda), collapse = " + ")))
  shared <- measure(gau_fit(x, y, draws = 1000, spread = "shared"))
  cat(sprintf("gau_fit(spread = shared): %6.2f s\n", shared$time))
  if (has_mass) {
    lda <- measure(MASS::lda(x, y))
    cat(sprintf("MASS::lda():              %6.2f s, peak extra %6.0f MB (%.1fx x)\n",
                lda$time, lda$peak_mb, lda$peak_mb / size_mb))
    qda <- measure(MASS::qda(x, y))
    cat(sprintf("MASS::qda():              %6.2f s\n", qda$time))
  }
  new <- x[seq_len(min(n, if (p * n_classes <= 100) 1e6 else 1e5)), ]
  m <- format(nrow(new), big.mark = ",")
  pr <- measure(predict(fit$value, new))
  ps <- measure(predict(shared$value, new))
  cat(sprintf("predict() exact, default, %s cases: %6.2f s\n", m, pr$time))
  cat(sprintf("predict() exact, shared,  %s cases: %6.2f s\n", m, ps$time))
  if (has_mass) {
    lp <- measure(predict(lda$value, new))
    qp <- measure(predict(qda$value, new))
    cat(sprintf("predict() of lda,         %s cases: %6.2f s (shared / lda %.2fx)\n",
                m, lp$time, ps$time / lp$time))
    cat(sprintf("predict() of qda,         %s cases: %6.2f s (default / qda %.2fx)\n",
                m, qp$time, pr$time / qp$time))
  }
}
