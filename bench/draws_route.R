# The draws route of a decorrelated fit (predict(method = "draws") and
# type = "draws") against the matrix products it needs, side by side:
# time (median of rounds) and the R heap's peak during the call.
#
#   R_LIBS=build/lib Rscript bench/draws_route.R
#
# Cases: 5000 MASS crabs cases (the 200 repeated) under a fit to crabs,
# and 50 cases of a synthetic fit with P = 100 features, C = 10 classes
# and 3000 training cases. Each against the BLAS products of the sizes
# the route needs, in blocks of columns: the N x K features of the cases
# (K = P(P+1)/2 + P + 1) times K x (classes x draws), and the N x P
# cases times the P x (P x M) stacked factors (M covariances over all
# draws).

suppressPackageStartupMessages(library(tarvik))
rounds <- as.integer(Sys.getenv("TARVIK_BENCH_ROUNDS", "3"))

measure <- function(f) {
  f()                                                 # warm
  times <- numeric(rounds)
  peak <- 0
  for (r in seq_len(rounds)) {
    gc(reset = TRUE)
    before <- sum(gc()[, 2L])
    times[r] <- system.time(f())[["elapsed"]]
    peak <- max(peak, sum(gc()[, 6L]) - before)
  }
  c(seconds = stats::median(times), peak_mb = peak)
}

cases_crabs <- function() {
  stopifnot(requireNamespace("MASS", quietly = TRUE))
  set.seed(1)
  fit <- gau_fit(sp ~ FL + RW + CL + CW + BD, MASS::crabs)
  list(name = "crabs, 5000 cases", fit = fit,
       x = MASS::crabs[rep(1:200, 25), ])
}

cases_wide <- function() {
  set.seed(2)
  p <- 100
  n_classes <- 10
  n <- 3000
  y <- factor(sample(seq_len(n_classes), n, replace = TRUE))
  mix <- matrix(rnorm(p * p, sd = 0.3), p) + diag(p)
  centres <- matrix(rnorm(n_classes * p, sd = 0.4), n_classes)
  x <- matrix(rnorm(n * p), n) %*% mix + centres[as.integer(y), ]
  colnames(x) <- sprintf("x%d", seq_len(p))
  fit <- gau_fit(x, y)
  list(name = "P = 100, C = 10, 50 cases", fit = fit, x = x[1:50, ])
}

row <- function(what, m) {
  cat(sprintf("  %-46s %9.3f s %9.1f MB\n", what, m[["seconds"]],
              m[["peak_mb"]]))
}

for (make in list(cases_crabs, cases_wide)) {
  case <- make()
  fit <- case$fit
  x <- case$x
  n <- nrow(x)
  p <- length(fit$inputs)
  n_classes <- length(fit$classes)
  S <- dim(fit$mu)[3L]
  spread <- if (is.null(fit$spread)) "shared" else
    paste(format(fit$spread$lambda), collapse = "/")
  cat(sprintf("\n%s (P = %d, C = %d, S = %d draws; spread %s)\n",
              case$name, p, n_classes, S, spread))
  row("predict(method = \"exact\")", measure(function() predict(fit, x)))
  row("predict(method = \"draws\")",
      measure(function() predict(fit, x, method = "draws")))
  row("predict(type = \"draws\")",
      measure(function() predict(fit, x, type = "draws")))
  row("predict(type = \"draws\", ndraws = 100)",
      measure(function() predict(fit, x, type = "draws", ndraws = 100)))
  # The products the route needs, in blocks of columns as it makes them
  # (about 2^22 results each): the features times the coefficients of
  # every class and draw, and the whitened cases times the Bartlett factor
  # of every covariance of every draw (M of them: S, or S C with class
  # spreads).
  prep <- tarvik:::niw_prepare(fit$niw, S)
  n_fac <- vapply(prep$part_facs, function(f) length(unique(f)), 1L)
  m <- sum(n_fac[prep$part])
  blocked <- function(a, width, total) {
    per <- max(1L, floor(2^22 / max(nrow(a), ncol(a))))
    b <- matrix(rnorm(ncol(a) * min(per, total)), ncol(a))
    function() {
      left <- total
      while (left > 0) {
        w <- min(per, left)
        r <- if (w == ncol(b)) a %*% b else a %*% b[, seq_len(w), drop = FALSE]
        left <- left - w
      }
      r
    }
  }
  k <- p * (p + 1) / 2 + p + 1
  row(sprintf("BLAS: %d x %d times %d x %d", n, k, k, n_classes * S),
      measure(blocked(matrix(rnorm(n * k), n), k, n_classes * S)))
  row(sprintf("BLAS: %d x %d times %d x %d", n, p, p, p * m),
      measure(blocked(matrix(rnorm(n * p), n), p, p * m)))
}
