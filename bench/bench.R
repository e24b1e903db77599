# Benchmarks of tarvik against the literal algorithm and against what an R
# user would write, run by `make bench` from the repository root:
#
#   1. pred_gau() against the literal per-term algorithm (one Rf_dnorm4 call
#      per term), pure R with dnorm() and a log-sum-exp over draws, pure R
#      with matrix products, and e1071's naiveBayes prediction per draw, at
#      three shapes (N, P, C, S);
#   2. comp_adjfactor() against the literal K x G table; long calls in
#      chunks of rates against one native call, and how soon Ctrl-C stops
#      one;
#   3. the peak memory of comp_adjfactor() at K = 1000, G = 10^6, read from
#      the kernel in a child R process (gc() cannot see native allocations);
#   4. the peak memory of two large pred_gau() calls, with the R side as it
#      was (copying every array) and as it is;
#   5. pred_gau() ns per term at equal work for few cases and many draws
#      against many cases and few draws, through R and as one native call;
#   6. pred_gau(cl = ): speed-up and efficiency at 2, 4, 8 and all cores for
#      jobs of 0.1 s, 2 s and (with TARVIK_BENCH_LONG=1) 20 s, for kept
#      socket and fork clusters and cl = "future" (local workers, cl = k,
#      and the engines against each other: bench/engine.R); and
#      predict(type = "draws" / "interval", cl = ) against the call without.
#
# Every peer is checked against pred_gau() before it is timed.  Methods are
# timed in alternating rounds in this one process (each round runs every
# method once, the order rotating from round to round), so that a drift in
# the machine's speed hits them all alike, and the medians over the rounds
# are compared.
#
# Environment: TARVIK_BENCH_DIR (default build/bench) holds literal.so, built
# by `make bench`, and the library e1071 is installed into when it is
# missing; TARVIK_BENCH_ROUNDS (default 7) sets the rounds of the main
# comparisons; TARVIK_BENCH_LONG=1 adds the 20 s job to the worker table;
# TARVIK_BENCH_SECTIONS (say "shapes,workers") runs only those parts.

suppressPackageStartupMessages(library(tarvik))
options(warn = 1)

bench_dir <- Sys.getenv("TARVIK_BENCH_DIR", "build/bench")
rounds <- as.integer(Sys.getenv("TARVIK_BENCH_ROUNDS", "7"))
results <- list()

# TARVIK_BENCH_SECTIONS (default all): a comma-separated choice of peers,
# adjfactor, memory, shapes and workers (perdraw: only the per-draw part of
# workers).
sections <- strsplit(Sys.getenv("TARVIK_BENCH_SECTIONS",
                                "peers,adjfactor,memory,shapes,workers"),
                     ",", fixed = TRUE)[[1]]
section <- function(name) name %in% trimws(sections)

# ---------------------------------------------------------------------------
# Peak memory

# Runs `lines` of R in a fresh R process with tarvik loaded and a function
# hwm() that reads the process's high-water mark (VmHWM, in MB) from
# /proc/self/status; returns the numbers on the last line it prints.
hwm_child <- function(lines) {
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child), add = TRUE)
  writeLines(c(
    'hwm <- function() {',
    '  l <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)',
    '  as.numeric(gsub("[^0-9]", "", l)) / 1024',
    '}',
    'suppressPackageStartupMessages(library(tarvik))',
    lines
  ), child)
  out <- system2(file.path(R.home("bin"), "Rscript"), child, stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

# ---------------------------------------------------------------------------
# Timing

# Seconds for reps calls of f, on the microsecond clock of Sys.time()
# (proc.time() counts milliseconds).
time_calls <- function(f, reps) {
  t0 <- Sys.time()
  for (i in seq_len(reps)) f()
  as.double(Sys.time() - t0, units = "secs")
}

# Seconds per call of each function in fns, one row per round.  Each
# measurement repeats a fast function until it takes at least min_time, so
# that the clock's resolution does not matter.
time_rounds <- function(fns, rounds, min_time = 0.05) {
  reps <- vapply(fns, function(f) {
    t <- time_calls(f, 1L)                          # warm-up and calibration
    max(1L, as.integer(ceiling(min_time / max(t, 1e-6))))
  }, integer(1))
  times <- matrix(NA_real_, rounds, length(fns),
                  dimnames = list(NULL, names(fns)))
  m <- length(fns)
  for (r in seq_len(rounds)) {
    for (k in (seq_len(m) + r - 2L) %% m + 1L) {
      invisible(gc(verbose = FALSE))
      times[r, k] <- time_calls(fns[[k]], reps[[k]]) / reps[[k]]
    }
  }
  times
}

fmt_time <- function(sec) {
  ifelse(sec >= 1, sprintf("%7.2f s ", sec),
         ifelse(sec >= 1e-3, sprintf("%7.1f ms", sec * 1e3),
                sprintf("%7.1f us", sec * 1e6)))
}

# "9.8x (target >= 9x: met)"
fmt_ratio <- function(ratio, target = NA) {
  s <- sprintf("%6.2fx", ratio)
  if (!is.na(target)) {
    s <- sprintf("%s  (target >= %gx: %s)", s, target,
                 if (ratio >= target) "met" else "NOT MET")
  }
  s
}

rule <- function(title) {
  cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")
}

# ---------------------------------------------------------------------------
# Peers

dyn.load(file.path(bench_dir, "literal.so"))

literal_pred_gau <- function(x, mu, sigma, log_prior) {
  d <- dim(mu)
  prob <- .C("bench_literal_pred_gau",
    as.integer(nrow(x)), as.integer(d[1]), as.integer(d[2]), as.integer(d[3]),
    as.double(x), as.double(mu), as.double(sigma), as.double(log_prior),
    prob = double(nrow(x) * d[2]),
    NAOK = TRUE, PACKAGE = "literal"
  )$prob
  matrix(prob, nrow(x), d[2])
}

literal_comp_adjfactor <- function(weight, rate) {
  .C("bench_literal_comp_adjfactor",
    as.integer(length(weight)), as.integer(length(rate)),
    as.double(weight), as.double(rate), adjfactor = double(1),
    NAOK = TRUE, PACKAGE = "literal"
  )$adjfactor
}

# Row-wise probabilities from an N x C matrix of log scores.
normalise_rows <- function(score) {
  m <- score[cbind(seq_len(nrow(score)), max.col(score, "first"))]
  w <- exp(score - m)
  w / rowSums(w)
}

# Pure R, term by term with dnorm(): the log densities of one class in every
# draw (features down the columns of t(x), so mu and sigma recycle), then a
# log-sum-exp over the draws.
r_dnorm_pred_gau <- function(x, mu, sigma, log_prior) {
  n <- nrow(x)
  n_classes <- dim(mu)[2]
  n_draws <- dim(mu)[3]
  xt <- t(x)
  score <- matrix(0, n, n_classes)
  for (k in seq_len(n_classes)) {
    ld <- matrix(0, n, n_draws)
    for (s in seq_len(n_draws)) {
      ld[, s] <- colSums(dnorm(xt, mu[, k, s], sigma[, s], log = TRUE))
    }
    m <- ld[cbind(seq_len(n), max.col(ld, "first"))]
    score[, k] <- m + log(rowSums(exp(ld - m))) + log_prior[k]
  }
  normalise_rows(score)
}

# Pure R with matrix products: expanding the square,
#   sum_j (x_j - mu_j)^2 / sigma_j^2
#     = x^2 %*% w - 2 x %*% (mu * w) + sum_j mu_j^2 w_j,   w = 1 / sigma^2,
# puts all the work of a draw into one N x P by P x C product.  The draws'
# log densities are kept until their running maximum is known, so the
# log-sum-exp takes one exp per (case, class, draw).
r_matrix_pred_gau <- function(x, mu, sigma, log_prior) {
  n <- nrow(x)
  p <- ncol(x)
  n_classes <- dim(mu)[2]
  n_draws <- dim(mu)[3]
  x2 <- x * x
  ld <- vector("list", n_draws)
  m <- matrix(-Inf, n, n_classes)
  for (s in seq_len(n_draws)) {
    w <- 1 / sigma[, s]^2
    mu_s <- matrix(mu[, , s], p, n_classes)
    mw <- mu_s * w
    quad <- drop(x2 %*% w) - 2 * (x %*% mw) +
      rep(colSums(mu_s * mw), each = n)
    ld[[s]] <- -0.5 * quad - (p * log(sqrt(2 * pi)) + sum(log(sigma[, s])))
    m <- pmax(m, ld[[s]])
  }
  acc <- matrix(0, n, n_classes)
  for (s in seq_len(n_draws)) acc <- acc + exp(ld[[s]] - m)
  normalise_rows(m + log(acc) + rep(log_prior, each = n))
}

# e1071's naiveBayes prediction, one model per draw.  predict() gives each
# draw's posterior class probabilities, normalised within the draw, and those
# cannot simply be averaged: the draws are to be averaged on the density
# scale.  So every draw's model gets one extra reference class whose mean
# and standard deviation are the same in all draws (the spread of the data
# overall, so that its posterior does not underflow).  The ratio of a class's
# posterior to the reference's is then prior * density / (the reference's
# prior * density), with the same denominator in every draw, and the ratios
# summed over the draws are proportional to the class weights.
e1071_pred_gau <- function(x, mu, sigma, log_prior) {
  n <- nrow(x)
  p <- ncol(x)
  n_classes <- dim(mu)[2]
  n_draws <- dim(mu)[3]
  features <- sprintf("f%d", seq_len(p))
  newdata <- as.data.frame(x)
  names(newdata) <- features
  classes <- c(sprintf("c%d", seq_len(n_classes)), "reference")
  ref_mean <- apply(mu, 1, mean)
  ref_sd <- sqrt(rowMeans(sigma^2) +
                   apply(mu, 1, function(v) var(as.vector(v))))
  apriori <- as.table(setNames(exp(c(log_prior, 0)), classes))
  w <- matrix(0, n, n_classes)
  for (s in seq_len(n_draws)) {
    tables <- lapply(seq_len(p), function(j) {
      cbind(c(mu[j, , s], ref_mean[j]),
            c(rep(sigma[j, s], n_classes), ref_sd[j]))
    })
    names(tables) <- features
    model <- structure(list(
      apriori = apriori, tables = tables, levels = classes,
      isnumeric = setNames(rep(TRUE, p), features), call = NULL
    ), class = "naiveBayes")
    post <- predict(model, newdata, type = "raw")
    w <- w + post[, seq_len(n_classes)] / post[, n_classes + 1]
  }
  unname(w / rowSums(w))
}

# e1071 from a library under the benchmark directory; installed from CRAN
# there when it is missing and the CRAN mirror set in R can be reached.
have_e1071 <- function() {
  lib <- file.path(bench_dir, "lib")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  if (requireNamespace("e1071", quietly = TRUE)) return(TRUE)
  repos <- getOption("repos")
  cran <- if ("CRAN" %in% names(repos)) unname(repos[["CRAN"]]) else "@CRAN@"
  if (identical(cran, "@CRAN@")) {
    message("e1071 is not installed and no CRAN mirror is set ",
            "(options(repos)); skipping that peer")
    return(FALSE)
  }
  message("installing e1071 into ", lib, " from ", cran)
  options(timeout = 60)
  # Warnings are only reported: a mirror without PACKAGES.rds warns, then
  # install.packages() falls back to PACKAGES.gz and goes on.
  tryCatch(
    withCallingHandlers(
      utils::install.packages("e1071", lib = lib, repos = repos, quiet = TRUE),
      warning = function(cond) {
        message("while installing e1071: ", conditionMessage(cond))
        invokeRestart("muffleWarning")
      }
    ),
    error = function(cond) {
      message("installing e1071 failed: ", conditionMessage(cond))
    }
  )
  if (requireNamespace("e1071", quietly = TRUE)) return(TRUE)
  message("e1071 is not available; skipping that peer")
  FALSE
}

# ---------------------------------------------------------------------------
# Inputs

gau_model <- function(n, p, n_classes, n_draws, seed = 1) {
  set.seed(seed)
  list(
    x = matrix(rnorm(n * p), n, p),
    mu = array(rnorm(p * n_classes * n_draws), c(p, n_classes, n_draws)),
    sigma = matrix(exp(rnorm(p * n_draws, sd = 0.3)), p, n_draws),
    log_prior = rnorm(n_classes)
  )
}

run_gau <- function(m, f) f(m$x, m$mu, m$sigma, m$log_prior)

# Stops unless got agrees with want; returns how far apart they are.
check_agrees <- function(got, want, what, tolerance = 1e-9) {
  got <- unname(got)
  want <- unname(want)
  if (identical(got, want)) return("identical")
  diff <- max(abs(got - want))
  if (!is.finite(diff) || diff > tolerance) {
    stop(sprintf("%s disagrees with pred_gau: largest difference %g",
                 what, diff), call. = FALSE)
  }
  sprintf("max |diff| %.1e", diff)
}

# ---------------------------------------------------------------------------
# Run

cat("tarvik benchmarks,", format(Sys.time(), "%Y-%m-%d %H:%M"), "\n")
cpu <- if (file.exists("/proc/cpuinfo")) {
  grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
}
cpu <- if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[1]) else "CPU ?"
cat(sprintf("machine: %s, %d cores; %s; BLAS %s\n", cpu,
            parallel::detectCores(), R.version.string,
            basename(extSoftVersion()[["BLAS"]])))
cat(sprintf("%d rounds per comparison, medians shown\n", rounds))

if (section("peers")) {
  e1071_ok <- have_e1071()
  if (e1071_ok) suppressPackageStartupMessages(library(e1071))

  shapes <- list(
    list(n = 500, p = 20, c = 4, s = 400,
         targets = c(literal = 9, matrix = 3.5)),
    list(n = 2000, p = 2, c = 3, s = 1000, targets = c(literal = 3)),
    list(n = 200, p = 200, c = 10, s = 100, targets = c(literal = 12))
  )
  labels <- c(
    pred_gau = "pred_gau",
    literal = "literal (Rf_dnorm4 per term)",
    dnorm = "R: dnorm + log-sum-exp",
    matrix = "R: matrix products",
    e1071 = "e1071 naiveBayes per draw"
  )

  for (sh in shapes) {
    m <- gau_model(sh$n, sh$p, sh$c, sh$s)
    terms <- sh$n * sh$p * sh$c * sh$s
    rule(sprintf("pred_gau at N = %d, P = %d, C = %d, S = %d (%.1fM terms)",
                 sh$n, sh$p, sh$c, sh$s, terms / 1e6))
    fns <- list(
      pred_gau = function() run_gau(m, pred_gau),
      literal = function() run_gau(m, literal_pred_gau),
      dnorm = function() run_gau(m, r_dnorm_pred_gau),
      matrix = function() run_gau(m, r_matrix_pred_gau)
    )
    want <- fns$pred_gau()
    agree <- vapply(names(fns)[-1], function(k) {
      check_agrees(fns[[k]](), want, labels[[k]])
    }, character(1))

    # e1071 predicts a draw at a time at R speed: it is timed on a subset of
    # the draws and scaled up, its cost being the same for every draw.
    scale <- c(pred_gau = 1, literal = 1, dnorm = 1, matrix = 1)
    if (e1071_ok) {
      s_sub <- max(1L, sh$s %/% 100L)
      sub <- m
      sub$mu <- m$mu[, , seq_len(s_sub), drop = FALSE]
      sub$sigma <- m$sigma[, seq_len(s_sub), drop = FALSE]
      agree[["e1071"]] <- check_agrees(run_gau(sub, e1071_pred_gau),
                                       run_gau(sub, pred_gau), labels[["e1071"]])
      fns$e1071 <- function() run_gau(sub, e1071_pred_gau)
      scale[["e1071"]] <- sh$s / s_sub
    }

    times <- time_rounds(fns, rounds)
    med <- apply(times, 2, median) * scale[colnames(times)]
    cat(sprintf("  %-30s %10s %9s   %s\n", "method", "median", "ns/term",
                "pred_gau is faster by"))
    for (k in names(med)) {
      note <- if (k == "pred_gau") "" else
        fmt_ratio(med[[k]] / med[["pred_gau"]],
                  if (k %in% names(sh$targets)) sh$targets[[k]] else NA)
      label <- labels[[k]]
      if (k == "e1071" && scale[["e1071"]] != 1) {
        label <- sprintf("%s *", label)
      }
      cat(sprintf("  %-30s %10s %9.2f   %s\n", label, fmt_time(med[[k]]),
                  med[[k]] / terms * 1e9, note))
    }
    cat("  agreement with pred_gau:",
        paste(sprintf("%s %s", names(agree), agree), collapse = "; "), "\n")
    if (e1071_ok && scale[["e1071"]] != 1) {
      cat(sprintf("  * timed on %d of the %d draws, times %g\n",
                  sh$s %/% scale[["e1071"]], sh$s, scale[["e1071"]]))
    }
    results[[length(results) + 1]] <- data.frame(
      benchmark = sprintf("pred_gau %d,%d,%d,%d", sh$n, sh$p, sh$c, sh$s),
      method = names(med), median_s = unname(med),
      ratio = unname(med / med[["pred_gau"]])
    )
  }
}

if (section("adjfactor")) {
  # comp_adjfactor: rates below 700, where exp(-rate) is a normal double and
  # the library runs the same recurrence as the literal table, bit for bit.
  rule("comp_adjfactor at K = 2000, G = 500 (1.0M terms)")
  set.seed(2)
  weight <- log1p(0:1999)
  rate <- runif(500, 0.5, 600)
  fns <- list(
    comp_adjfactor = function() comp_adjfactor(weight, rate),
    literal = function() literal_comp_adjfactor(weight, rate)
  )
  agree <- check_agrees(fns$literal(), fns$comp_adjfactor(),
                        "literal comp_adjfactor")
  times <- time_rounds(fns, rounds)
  med <- apply(times, 2, median)
  cat(sprintf("  %-30s %10s\n", "comp_adjfactor",
              fmt_time(med[["comp_adjfactor"]])))
  cat(sprintf("  %-30s %10s   %s\n", "literal (K x G table)",
              fmt_time(med[["literal"]]),
              fmt_ratio(med[["literal"]] / med[["comp_adjfactor"]], 4)))
  cat("  agreement with the literal:", agree, "\n")
  results[[length(results) + 1]] <- data.frame(
    benchmark = "comp_adjfactor 2000,500", method = names(med),
    median_s = unname(med), ratio = unname(med / med[["comp_adjfactor"]])
  )

  # Peak memory: the process's high-water mark (VmHWM) in a fresh R process,
  # read before and after the call.
  rule("comp_adjfactor peak memory at K = 1000, G = 10^6")
  if (file.exists("/proc/self/status")) {
    v <- hwm_child(c(
      'set.seed(3)',
      'weight <- log1p(0:999)',
      'rate <- runif(1e6, 0.5, 600)',
      'invisible(gc())',
      'before <- hwm()',
      't <- system.time(a <- comp_adjfactor(weight, rate))[["elapsed"]]',
      'cat(before, hwm(), t, a, "\\n")'
    ))
    cat(sprintf("  process peak before the call %7.1f MB\n", v[1]))
    cat(sprintf(
      "  process peak after the call  %7.1f MB (target: well under 300 MB: %s)\n",
      v[2], if (v[2] < 300) "met" else "NOT MET"
    ))
    cat(sprintf(
      "  added by the call            %7.1f MB (the literal table: %.0f MB)\n",
      v[2] - v[1], 1000 * 1e6 * 8 / 2^20
    ))
    cat(sprintf("  one call took %.2f s\n", v[3]))
    results[[length(results) + 1]] <- data.frame(
      benchmark = "comp_adjfactor peak MB 1000,1e6",
      method = c("before", "after"), median_s = v[1:2], ratio = NA
    )
  } else {
    cat("  skipped: no /proc/self/status on this system\n")
  }
}

# comp_adjfactor() calls long enough to be cut into chunks of rates (so that
# Ctrl-C is answered): their time against one native call on all the rates,
# how far apart the two results are, and how long a call of some 20 s takes
# to stop after SIGINT, in a child R process.
adjfactor_interrupt <- function() {
  dir <- tempfile("tarvik-bench-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf('dir <- "%s"', dir),
    'suppressPackageStartupMessages(library(tarvik))',
    'set.seed(1)',
    'rate <- runif(20000, 0.99e5, 1.01e5)',
    'w <- rep(1, 2e5)',
    'writeLines(as.character(Sys.getpid()), file.path(dir, "pid"))',
    'r <- tryCatch(comp_adjfactor(w, rate), interrupt = function(e) NULL)',
    'file.create(file.path(dir, if (is.null(r)) "stopped" else "finished"))'
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  t0 <- Sys.time()
  while (!file.exists(file.path(dir, "pid")) &&
         difftime(Sys.time(), t0, units = "secs") < 60) Sys.sleep(0.01)
  Sys.sleep(1)
  tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
  t1 <- Sys.time()
  while (!file.exists(file.path(dir, "stopped")) &&
         !file.exists(file.path(dir, "finished")) &&
         difftime(Sys.time(), t1, units = "secs") < 60) Sys.sleep(0.005)
  waited <- as.double(difftime(Sys.time(), t1, units = "secs"))
  if (!file.exists(file.path(dir, "stopped"))) {
    tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGKILL)
    return(Inf)
  }
  waited
}

if (section("adjfactor")) {
  rule("comp_adjfactor in chunks of rates against one native call")
  set.seed(7)
  native_adj <- function(weight, rate) {
    .C("comp_adjfactor", length(weight), length(rate), weight, rate,
       adjfactor = double(1), NAOK = TRUE, PACKAGE = "tarvik")$adjfactor
  }
  cases <- list(
    list("2e5 rates on (0.5, 600), K = 10^4", runif(2e5, 0.5, 600), 1e4),
    list("2000 rates near 10^5, K = 2e5", runif(2000, 0.99e5, 1.01e5), 2e5)
  )
  for (case in cases) {
    rate <- case[[2]]
    w <- log1p(seq_len(case[[3]]) - 1)
    fns <- list(chunked = function() comp_adjfactor(w, rate),
                one = function() native_adj(w, rate))
    med <- apply(time_rounds(fns, 3L), 2, median)
    a <- fns$one()
    ulps <- (fns$chunked() - a) / 2^(floor(log2(abs(a))) - 52)
    n_chunks <- length(tarvik:::plan_rate_chunks(rate, length(w)))
    cat(sprintf("  %-36s %3d chunks %s, one call %s: %.3fx; %+.0f ulps\n",
                case[[1]], n_chunks, fmt_time(med[["chunked"]]),
                fmt_time(med[["one"]]), med[["chunked"]] / med[["one"]], ulps))
    results[[length(results) + 1]] <- data.frame(
      benchmark = sprintf("comp_adjfactor chunks %s", case[[1]]),
      method = names(med), median_s = unname(med),
      ratio = unname(med / med[["one"]])
    )
  }
  if (.Platform$OS.type != "windows") {
    stops <- replicate(3, adjfactor_interrupt())
    cat(sprintf(paste0("  Ctrl-C during 20000 rates near 10^5, K = 2e5 ",
                       "(about 20 s): stopped %s s after SIGINT ",
                       "(3 runs; goal <= 0.5 s: %s)\n"),
                paste(sprintf("%.2f", stops), collapse = ", "),
                if (median(stops) <= 0.5) "met" else "NOT MET"))
    results[[length(results) + 1]] <- data.frame(
      benchmark = "comp_adjfactor Ctrl-C", method = "seconds to stop",
      median_s = median(stops), ratio = NA
    )
  }
}

# ---------------------------------------------------------------------------
# Peak memory of large pred_gau() calls, before and after the R side stopped
# copying: each call in a fresh R process that reads its high-water mark
# before and after.  "before" is the R side as it was (as.double() of every
# array, then matrix() of the result), calling the same native routine.

child_peak <- function(lines) {
  hwm_child(c(
    'before_path <- function(x, mu, sigma, log_prior) {',
    '  d <- dim(mu)',
    '  prob <- .C("pred_gau",',
    '    as.integer(nrow(x)), as.integer(d[1L]), as.integer(d[2L]),',
    '    as.integer(d[3L]),',
    '    as.double(x), as.double(mu), as.double(sigma), as.double(log_prior),',
    '    prob = double(nrow(x) * d[2L]),',
    '    NAOK = TRUE, PACKAGE = "tarvik"',
    '  )$prob',
    '  matrix(prob, nrow = nrow(x), ncol = d[2L])',
    '}',
    lines,
    'invisible(gc())',
    # Building the inputs peaked above what they keep; "5" resets the
    # high-water mark to the present size (Linux 4.0 and later).
    'try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)',
    'start <- hwm()',
    't <- system.time(p <- run(x, mu, sigma, log_prior), gcFirst = FALSE)[["elapsed"]]',
    'cat(start, hwm(), t, sum(p), "\\n")'
  ))
}

memory_case <- function(label, n, p, n_classes, n_draws) {
  model <- c(
    'set.seed(4)',
    sprintf('x <- matrix(rnorm(%.0f), %.0f, %d)', n * p, n, p),
    sprintf('mu <- array(rnorm(%.0f), c(%d, %d, %d))',
            p * n_classes * n_draws, p, n_classes, n_draws),
    sprintf('sigma <- matrix(1, %d, %d)', p, n_draws),
    sprintf('log_prior <- double(%d)', n_classes)
  )
  mb <- function(k) k * 8 / 2^20
  sizes <- c(x = mb(n * p), mu = mb(p * n_classes * n_draws),
             result = mb(n * n_classes))
  cat(sprintf("  %s: N = %.0f, P = %d, C = %d, S = %d (x %.0f MB, mu %.0f MB, result %.0f MB)\n",
              label, n, p, n_classes, n_draws, sizes[["x"]], sizes[["mu"]],
              sizes[["result"]]))
  for (path in c("before", "after")) {
    run <- if (path == "before") "run <- before_path" else "run <- pred_gau"
    peaks <- replicate(3, child_peak(c(model, run)))
    added <- median(peaks[2, ] - peaks[1, ])
    cat(sprintf("    %-6s added %7.1f MB at its peak (median of 3), one call %.2f s\n",
                path, added, median(peaks[3, ])))
    results[[length(results) + 1]] <<- data.frame(
      benchmark = sprintf("pred_gau peak MB %s", label), method = path,
      median_s = added, ratio = NA
    )
  }
}

if (section("memory")) {
  rule("pred_gau peak memory of large calls (MB added to the process's peak)")
  if (file.exists("/proc/self/status")) {
    memory_case("many cases", 2e6, 10, 2, 2)
    memory_case("a large model", 200, 50, 10, 20000)
  } else {
    cat("  skipped: no /proc/self/status on this system\n")
  }

}

# ---------------------------------------------------------------------------
# pred_gau at the shapes Bayesian users have, through R: ns per term at equal
# work for many cases and few draws against few cases and many draws.  At
# P = 20, C = 4: (N, S) = (20000, 200), (400, 10^4) and (40, 10^5), 3.2e8
# terms each.  Across P and C: (40, S) against (40 S / 200, 200) with S as
# large as keeps mu within 10^7 numbers (80 MB), at most 10^5.  Beside
# pred_gau(), one .C call of the native routine on the whole problem, so
# that what the R side adds (its chunks' extra native calls, their copies
# and checks) shows apart from the kernel.

native_pred_gau <- function(m) {
  d <- dim(m$mu)
  .C("pred_gau",
    nrow(m$x), d[1], d[2], d[3], m$x, m$mu, m$sigma, m$log_prior,
    prob = double(nrow(m$x) * d[2]),
    NAOK = TRUE, PACKAGE = "tarvik"
  )$prob
}

# Times each shape of `group` (a list of c(n, p, c, s)) through pred_gau()
# and one native call, in rotating rounds; prints ns per term and each
# shape's ratio to the first; returns the ratios.
#
# Also timed: one native call with the shape's first case only, the cost of
# a call that does not grow with its cases (.C copying mu and sigma in and
# out, the logs of sigma and the finiteness checks of the draws, one block's
# pass over the model).  "floor" is the ratio the shape would have if its
# cases cost per term what the first shape's do and only that fixed cost
# differed: (T_1 - F_1 + F_k) / T_1, T_1 the first shape's time (the
# smaller of pred_gau() and one native call, the two doing the same work).
# A goal below the floor cannot be met by the kernel's speed per term.
shape_group <- function(group, n_rounds, goal, goal_label) {
  models <- lapply(group, function(sh) gau_model(sh[1], sh[2], sh[3], sh[4]))
  fns <- list()
  for (k in seq_along(group)) {
    local({
      m <- models[[k]]
      one <- m
      one$x <- m$x[1L, , drop = FALSE]
      fns[[sprintf("R %d", k)]] <<- function() run_gau(m, pred_gau)
      fns[[sprintf("C %d", k)]] <<- function() native_pred_gau(m)
      fns[[sprintf("F %d", k)]] <<- function() native_pred_gau(one)
    })
  }
  for (k in seq_along(group)) {
    if (!identical(as.vector(fns[[sprintf("R %d", k)]]()),
                   fns[[sprintf("C %d", k)]]())) {
      stop("pred_gau() is not one native call at ", toString(group[[k]]),
           call. = FALSE)
    }
  }
  med <- apply(time_rounds(fns, n_rounds), 2, median)
  terms <- vapply(group, prod, double(1))
  ns_r <- med[sprintf("R %d", seq_along(group))] / terms * 1e9
  ns_c <- med[sprintf("C %d", seq_along(group))] / terms * 1e9
  ratio <- ns_r / ns_r[1]
  fixed <- med[sprintf("F %d", seq_along(group))]
  first <- min(med[["R 1"]], med[["C 1"]])
  floor <- (first - fixed[[1]] + fixed) / first
  for (k in seq_along(group)) {
    sh <- group[[k]]
    chunks <- length(tarvik:::plan_chunks(sh[1], sh[2:4]))
    note <- if (k == 1) "" else sprintf("%5.2fx  (%s %.2fx: %s)", ratio[k],
                                        goal_label, goal,
                                        if (ratio[k] <= goal) "met" else "NOT MET")
    cat(sprintf("  (%6d, %3d, %2d, %6d) %10s %7.3f %7.3f %6.3f %3d %10s %5.2fx  %s\n",
                sh[1], sh[2], sh[3], sh[4], fmt_time(med[[sprintf("R %d", k)]]),
                ns_r[k], ns_c[k], ns_r[k] / ns_c[k], chunks,
                fmt_time(fixed[[k]]), floor[[k]], note))
    results[[length(results) + 1]] <<- data.frame(
      benchmark = sprintf("pred_gau shape %s", paste(sh, collapse = ",")),
      method = c("pred_gau", "one native call", "one case"),
      median_s = c(med[[sprintf("R %d", k)]], med[[sprintf("C %d", k)]],
                   fixed[[k]]),
      ratio = c(ratio[k], ns_c[k] / ns_c[1], floor[[k]])
    )
  }
  ratio
}

shape_header <- function() {
  cat(sprintf("  %-24s %10s %7s %7s %6s %3s %10s %6s  %s\n", "(N, P, C, S)",
              "pred_gau", "ns/term", "one .C", "R/.C", "chk", "one case",
              "floor", "against the first"))
}

if (section("shapes")) {
  n_rounds <- max(3L, rounds %/% 2L)
  rule("pred_gau ns per term at equal work (P = 20, C = 4, 3.2e8 terms)")
  shape_header()
  shape_group(list(c(20000, 20, 4, 200), c(400, 20, 4, 1e4),
                   c(40, 20, 4, 1e5)), n_rounds, 1.10, "goal <=")

  rule("pred_gau ns per term at (40, S) against (40 S / 200, 200), P and C across")
  shape_header()
  worst <- 0
  for (p in c(2, 20, 200)) {
    for (n_classes in c(2, 10, 50)) {
      s <- min(1e5, floor(1e7 / (p * n_classes) / 100) * 100)
      r <- shape_group(list(c(40 * s / 200, p, n_classes, 200),
                            c(40, p, n_classes, s)), n_rounds, 1.2, "goal <=")
      worst <- max(worst, r[2])
    }
  }
  cat(sprintf("  largest ratio %.2fx (goal <= 1.2x: %s)\n", worst,
              if (worst <= 1.2) "met" else "NOT MET"))
  cat("  (R/.C: pred_gau() against one native call on the whole problem;",
      "chk: its native calls;\n   one case: one native call with the first",
      "case only; floor: the ratio that call's cost alone gives, see",
      "shape_group)\n")
}

# pred_gau over workers: speed-up and efficiency (speed-up / workers) for
# jobs of about 0.1 s, 2 s and 20 s in one process, at 2, 4 and 8 workers
# and as many as the machine has cores, for forked workers (cl = k), the
# first k nodes of a kept local socket cluster and of a kept fork cluster
# (parallel::makeForkCluster()) after a first call has put the model on
# them, and cl = "future" on a multisession plan of k workers
# (after a first call, which starts the workers).  The 20 s job runs when
# TARVIK_BENCH_LONG=1.
if (section("workers")) {

  n_cores <- parallel::detectCores()
  workers <- sort(unique(c(2, 4, 8, n_cores)))
  workers <- workers[workers <= max(2, n_cores)]
  p_scale <- 20
  c_scale <- 4
  s_scale <- 1000
  m_full <- gau_model(1, p_scale, c_scale, s_scale)
  # Seconds per case in one process, from a call of about 0.2 s.
  probe <- gau_model(3000, p_scale, c_scale, s_scale)
  per_case <- median(replicate(3, system.time(
    run_gau(probe, pred_gau)
  )[["elapsed"]])) / 3000
  jobs <- c(0.1, 2, if (nzchar(Sys.getenv("TARVIK_BENCH_LONG"))) 20)

  # The socket cluster: no-delay sockets at both ends (see ?pred_gau).
  old_opt <- options(socketOptions = "no-delay")
  cl <- parallel::makePSOCKcluster(
    max(workers),
    rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))
  )
  options(old_opt)
  invisible(parallel::clusterCall(cl, ".libPaths", .libPaths()))
  # The fork cluster's sockets take the option when they are made, as the
  # socket cluster's do.
  fork_cl <- if (.Platform$OS.type != "windows") {
    old_opt <- options(socketOptions = "no-delay")
    on_fork <- parallel::makeForkCluster(max(workers))
    options(old_opt)
    on_fork
  }

  # What the machine allows: the k shares of the job computed at once, each
  # node timing its own share (no chunks, no hand-outs), against one
  # process.  Cores that slow each other down (a shared or hot machine, or
  # two hardware threads of one core) show here, apart from tarvik's costs.
  # Timed in the same rotating rounds as the calls it bounds (the machine's
  # load changes from second to second): each run records the slowest
  # share's time here, and the bound is one process's median time over k
  # times the median of those.
  bound_times <- new.env()
  machine_share <- function(m, k) {
    force(m)
    nodes <- cl[seq_len(k)]
    shares <- split(seq_len(nrow(m$x)), cut(seq_len(nrow(m$x)), k, labels = FALSE))
    key <- as.character(k)
    bound_times[[key]] <- numeric(0)
    function() {
      got <- parallel::clusterApply(nodes, shares, function(rows, cases, mu,
                                                            sigma, lp) {
        xs <- cases[rows, , drop = FALSE]
        t0 <- Sys.time()
        tarvik::pred_gau(xs, mu, sigma, lp, progress = FALSE)
        as.double(difftime(Sys.time(), t0, units = "secs"))
      }, cases = m$x, mu = m$mu, sigma = m$sigma, lp = m$log_prior)
      bound_times[[key]] <- c(bound_times[[key]], max(unlist(got)))
    }
  }
  have_future <- requireNamespace("future.apply", quietly = TRUE)

  scale_rows <- list()
  for (job in jobs) {
    n_job <- max(100, round(job / per_case))
    m <- gau_model(n_job, p_scale, c_scale, s_scale, seed = 5)
    rule(sprintf(paste0("pred_gau(cl = ) on a %g s job: N = %d, P = %d, ",
                        "C = %d, S = %d, %d cores"),
                 job, n_job, p_scale, c_scale, s_scale, n_cores))
    with_cl <- function(k) {
      force(k)
      function() pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = k)
    }
    fns <- list(`one process` = function() run_gau(m, pred_gau))
    if (8 %in% workers) fns[["bound 8"]] <- machine_share(m, 8)
    # Local workers (cl = k) are timed by bench/engine.R: a pool kept for
    # one k at a time, started again when k changes, as here it would.
    for (k in workers) fns[[sprintf("socket %d", k)]] <- with_cl(cl[seq_len(k)])
    if (!is.null(fork_cl)) {
      for (k in workers) {
        fns[[sprintf("forkcl %d", k)]] <- with_cl(fork_cl[seq_len(k)])
      }
    }
    want <- fns[[1]]()
    for (k in setdiff(names(fns)[-1], "bound 8")) {  # also the first call on the cluster
      if (!identical(fns[[k]](), want)) {
        stop("cl: ", k, " is not identical to one call", call. = FALSE)
      }
    }
    n_rounds <- if (job < 1) rounds else 3L
    times <- time_rounds(fns, n_rounds, min_time = if (job < 1) 0.3 else 0)
    med <- apply(times, 2, median)
    med <- med[names(med) != "bound 8"]
    if (have_future) {
      old_plan <- future::plan()
      for (k in workers) {
        future::plan(future::multisession, workers = k)
        f <- with_cl("future")
        if (!identical(f(), want)) {
          stop("cl = \"future\" with ", k, " workers is not identical to one call",
               call. = FALSE)
        }
        med[[sprintf("future %d", k)]] <- median(
          time_rounds(list(f), n_rounds, min_time = if (job < 1) 0.3 else 0)
        )
      }
      future::plan(old_plan)
    }
    one <- med[["one process"]]
    cat(sprintf("  one process: %s\n", fmt_time(one)))
    cat(sprintf("  %-8s %s\n", "workers",
                paste(sprintf("%-24s", c("(cl = k: engine.R)", "kept socket cluster",
                                         "kept fork cluster",
                                         if (have_future) "future")),
                      collapse = "")))
    for (k in workers) {
      cells <- vapply(c("fork", "socket", "forkcl", if (have_future) "future"),
                      function(kind) {
        key <- sprintf("%s %d", kind, k)
        if (!key %in% names(med)) return(sprintf("%-24s", "-"))
        sp <- one / med[[key]]
        scale_rows[[length(scale_rows) + 1]] <<- data.frame(
          job = job, backend = kind, workers = k, median_s = med[[key]],
          speedup = sp, efficiency = sp / k
        )
        sprintf("%-24s", sprintf("%s %5.2fx %4.2f", fmt_time(med[[key]]), sp,
                                 sp / k))
      }, character(1))
      cat(sprintf("  %-8d %s\n", k, paste(cells, collapse = "")))
    }
    # Goals for a kept cluster of 8: 0.6 on the 0.1 s job, 0.88 on the 2 s one.
    goal <- c(`0.1` = 0.6, `2` = 0.88)[as.character(job)]
    if (!is.na(goal) && 8 %in% workers) {
      bound <- one / (8 * median(bound_times[["8"]]))
      cat(sprintf(paste0("  the machine's bound at 8 (eight shares computed ",
                         "at once, each timed by its node, in the same ",
                         "rounds): efficiency %.2f\n"),
                  bound))
      results[[length(results) + 1]] <- data.frame(
        benchmark = sprintf("pred_gau cl %g s job", job),
        method = "machine bound 8", median_s = NA, ratio = bound * 8
      )
      for (kind in c("socket", "forkcl")) {
        key <- sprintf("%s 8", kind)
        if (!key %in% names(med)) next
        eff <- one / med[[key]] / 8
        cat(sprintf(paste0("  kept %s cluster, 8 workers: efficiency %.2f ",
                           "(goal >= %g: %s), %.2f of the machine's bound\n"),
                    if (kind == "socket") "socket" else "fork", eff, goal,
                    if (eff >= goal) "met" else "NOT MET", eff / bound))
      }
    }
    cat("  (cells: median time, speed-up, efficiency); every result identical to one call\n")
    results[[length(results) + 1]] <- data.frame(
      benchmark = sprintf("pred_gau cl %g s job", job), method = names(med),
      median_s = unname(med), ratio = unname(one / med)
    )
  }
  parallel::stopCluster(cl)
  if (!is.null(fork_cl)) parallel::stopCluster(fork_cl)
  if (n_cores < 8) {
    cat(sprintf("  (%d cores here: 8 workers would share them)\n", n_cores))
  }
  utils::write.csv(do.call(rbind, scale_rows),
                   file.path(bench_dir, "parallel.csv"), row.names = FALSE)
}

# Per-draw types with workers (part of "workers", or alone as "perdraw"):
# predict(type = "draws" / "interval") with `cl` against the same call
# without, whose time is the unit.  One pool (one round of hand-outs on a
# kept cluster) per call, the draws (for "draws") or chunks of cases (for
# "interval") spread over the workers.  A short call of 400 draws (where
# workers cannot gain, but must not cost much), and calls of about a second
# where they should: eight local workers (cl = 8, kept) and a kept socket
# cluster of 2 and 8 nodes, timed after a first call has put the model on
# them.
if (section("workers") || section("perdraw")) {
  old_opt <- options(socketOptions = "no-delay")
  draw_cl <- parallel::makePSOCKcluster(
    8, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))
  )
  options(old_opt)
  invisible(parallel::clusterCall(draw_cl, ".libPaths", .libPaths()))
  per_draw_shapes <- list(
    list(type = "draws", n = 100, p = 20, c = 4, s = 400),
    list(type = "interval", n = 100, p = 20, c = 4, s = 400),
    list(type = "draws", n = 1000, p = 20, c = 4, s = 4000),
    list(type = "interval", n = 10000, p = 20, c = 3, s = 400)
  )
  rule(paste0("predict(type = \"draws\" / \"interval\", cl = ): time ",
              "against the call without `cl`"))
  cat(sprintf("  %-30s %-10s %s\n", "call (N, P, C, S)", "no cl",
              "with cl: median time, speed-up over no cl"))
  for (sh in per_draw_shapes) {
    m <- gau_model(sh$n, sh$p, sh$c, sh$s, seed = 9)
    g <- gau_draws(m$mu, m$sigma, layout = "draws_last")
    call_with <- function(k) {
      force(k)
      function() predict(g, m$x, type = sh$type, cl = k, far = 0)
    }
    fns <- list(`no cl` = call_with(NULL))
    fns[["local 8"]] <- call_with(8)
    fns[["socket 2"]] <- call_with(draw_cl[1:2])
    fns[["socket 8"]] <- call_with(draw_cl)
    want <- fns[[1]]()
    for (k in names(fns)[-1]) {  # also the first call on the cluster
      if (!identical(fns[[k]](), want)) {
        stop("predict(type = \"", sh$type, "\") with ", k,
             " is not identical to the call without cl", call. = FALSE)
      }
    }
    short <- sh$n * (sh$p + 10) * sh$c * sh$s < 1e8
    times <- time_rounds(fns, if (short) rounds else 3L,
                         min_time = if (short) 0.3 else 0)
    med <- apply(times, 2, median)
    none <- med[["no cl"]]
    cells <- vapply(names(med)[-1], function(k) {
      sprintf("%s %s %.2fx", k, trimws(fmt_time(med[[k]])), none / med[[k]])
    }, character(1))
    cat(sprintf("  %-30s %-10s %s\n",
                sprintf("%s (%d, %d, %d, %d)", sh$type, sh$n, sh$p, sh$c,
                        sh$s),
                trimws(fmt_time(none)), paste(cells, collapse = "  ")))
    results[[length(results) + 1]] <- data.frame(
      benchmark = sprintf("predict %s cl (%d, %d, %d, %d)", sh$type, sh$n,
                          sh$p, sh$c, sh$s),
      method = names(med), median_s = unname(med), ratio = unname(none / med)
    )
  }
  cat("  (speed-up: time without cl over time with it; every result",
      "identical to the call without cl)\n")
  parallel::stopCluster(draw_cl)
}

csv <- file.path(bench_dir, "results.csv")
utils::write.csv(do.call(rbind, results), csv, row.names = FALSE)
cat("\nfigures written to", csv, "\n")
