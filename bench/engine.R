# The engine of `cl`, against a serial call, run by `make bench-r` after
# bench/bench.R (or alone: Rscript bench/engine.R, tarvik installed):
#
#   1. the engines on the same work: tarvik on mirai daemons (cl = "mirai"
#      on daemons(8) kept, and cl = 8, started per call) against futures on
#      a kept multisession plan of 8 (cl = "future"), and on future.mirai's
#      plan where installed, for a short call (20 ms in one process), a
#      kept pool on a 0.1 s job, and a 2 s job: efficiency (speed-up over
#      8) and the cost beyond serial;
#   2. eight workers that dial this session over TCP on 127.0.0.1, as
#      workers on other machines would, against the local ones;
#   3. ns per term of one call at N = 100, P = 10, C = 3 from S = 1e3 to
#      1e6, and how soon Ctrl-C stops a call at S = 1e6.
#
# Every timed call is checked identical to the serial one first.  Methods
# are timed in alternating rounds (TARVIK_BENCH_ROUNDS, default 7), the
# medians compared.  Goals, on eight kept local daemons (cl = "mirai"):
# efficiency >= 0.8 on the 2 s job and >= 0.6 on the 0.1 s job; the short
# call no more than 20 ms slower than serial; the S ratio <= 1.15x; Ctrl-C
# answered within 3 s.

suppressPackageStartupMessages(library(tarvik))
options(warn = 1)
rounds <- as.integer(Sys.getenv("TARVIK_BENCH_ROUNDS", "7"))

rule <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n",
                            sep = "")
fmt_time <- function(s) {
  if (s < 1e-3) sprintf("%6.1f us", s * 1e6) else if (s < 1) {
    sprintf("%6.1f ms", s * 1e3)
  } else sprintf("%6.2f s ", s)
}

model <- function(n, p, n_classes, s, seed = 1) {
  set.seed(seed)
  list(x = matrix(rnorm(n * p), n, p),
       mu = array(rnorm(p * n_classes * s), c(p, n_classes, s)),
       sigma = matrix(exp(rnorm(p * s, sd = 0.2)), p, s),
       log_prior = log(rep(1 / n_classes, n_classes)))
}

# Median seconds of each function over rounds in rotating order; each run
# repeated until it has taken min_time.
time_rounds <- function(fns, n_rounds, min_time = 0.3) {
  reps <- vapply(fns, function(f) {
    t0 <- Sys.time()
    f()
    one <- as.double(Sys.time() - t0, units = "secs")
    max(1L, ceiling(min_time / max(one, 1e-6)))
  }, numeric(1))
  times <- matrix(NA_real_, n_rounds, length(fns),
                  dimnames = list(NULL, names(fns)))
  for (r in seq_len(n_rounds)) {
    order <- (seq_along(fns) + r - 2L) %% length(fns) + 1L
    for (k in order) {
      t0 <- Sys.time()
      for (i in seq_len(reps[k])) fns[[k]]()
      times[r, k] <- as.double(Sys.time() - t0, units = "secs") / reps[k]
    }
  }
  apply(times, 2, median)
}

n_workers <- 8
p_scale <- 20
c_scale <- 4
s_scale <- 1000
probe <- model(10000, p_scale, c_scale, s_scale)
invisible(pred_gau(probe$x, probe$mu, probe$sigma, progress = FALSE))
per_case <- median(replicate(3, system.time(
  pred_gau(probe$x, probe$mu, probe$sigma, progress = FALSE)
)[["elapsed"]])) / 10000
jobs <- c(short = 0.02, kept = 0.1, long = 2)
job_models <- lapply(jobs, function(t) {
  model(max(50, round(t / per_case)), p_scale, c_scale, s_scale, seed = 5)
})

# The workers: tarvik's own (cl = 8), the user's daemons (cl = "mirai"),
# futures on a kept multisession plan, and on future.mirai's.
# future.mirai's plan takes mirai's default profile, and ends its daemons
# when it is replaced: they are started again where they are gone.
user_daemons <- function() {
  if (mirai::daemons_set()) return(invisible())
  mirai::daemons(n_workers)
  invisible(mirai::everywhere(.libPaths(libs),
                              .args = list(libs = .libPaths()),
                              .min = n_workers))
}
have_future <- requireNamespace("future", quietly = TRUE)
have_future_mirai <- have_future &&
  requireNamespace("future.mirai", quietly = TRUE)

run <- function(m, cl) {
  force(m)
  force(cl)
  function() pred_gau(m$x, m$mu, m$sigma, m$log_prior, cl = cl,
                      progress = FALSE)
}

rule(sprintf(paste0("The engines on pred_gau(): %d workers, P = %d, C = %d, ",
                    "S = %d, %d cores"), n_workers, p_scale, c_scale, s_scale,
             parallel::detectCores()))
cat(sprintf("  %-26s %-12s %s\n", "job (one process)", "serial",
            "time, speed-up, efficiency"))
figures <- list()
bounds <- list()
for (job in names(jobs)) {
  m <- job_models[[job]]
  user_daemons()
  fns <- list(serial = run(m, NULL), `cl = 8` = run(m, n_workers),
              `cl = "mirai"` = run(m, "mirai"))
  want <- fns$serial()
  for (k in names(fns)[-1]) {  # the first call on each, checked
    if (!identical(fns[[k]](), want)) stop(k, " is not identical to serial")
  }
  # What the machine allows: the eight shares computed at once on the
  # daemons, each timed where it runs (no chunks, no transfers in the
  # time), the slowest share's time recorded in the same rounds.
  share_times <- c()
  shares <- split(seq_len(nrow(m$x)),
                  cut(seq_len(nrow(m$x)), n_workers, labels = FALSE))
  fns[["bound"]] <- function() {
    got <- mirai::collect_mirai(lapply(shares, function(rows) {
      mirai::mirai({
        t0 <- Sys.time()
        tarvik::pred_gau(xs, mu, sigma, lp, progress = FALSE)
        as.double(Sys.time() - t0, units = "secs")
      }, xs = m$x[rows, , drop = FALSE], mu = m$mu, sigma = m$sigma,
      lp = m$log_prior)
    }))
    share_times <<- c(share_times, max(unlist(got)))
  }
  med <- time_rounds(fns, if (job == "long") 3L else rounds,
                     min_time = if (job == "long") 0 else 0.3)
  med <- med[names(med) != "bound"]
  bound_eff <- med[["serial"]] / median(share_times) / n_workers
  for (plan in c("multisession", if (have_future_mirai) "future.mirai")) {
    if (!have_future) break
    old <- future::plan()
    if (plan == "multisession") {
      future::plan(future::multisession, workers = n_workers)
    } else {
      future::plan(future.mirai::mirai_multisession, workers = n_workers)
    }
    f <- run(m, "future")
    if (!identical(f(), want)) stop("cl = \"future\" is not identical to serial")
    key <- if (plan == "multisession") "future multisession" else "future.mirai"
    med[[key]] <- time_rounds(list(f), if (job == "long") 3L else rounds,
                              min_time = if (job == "long") 0 else 0.3)
    future::plan(old)
  }
  one <- med[["serial"]]
  cells <- vapply(names(med)[-1], function(k) {
    sprintf("%s %s %.2fx %.2f", k, trimws(fmt_time(med[[k]])), one / med[[k]],
            one / med[[k]] / n_workers)
  }, character(1))
  cat(sprintf("  %-26s %-12s %s\n",
              sprintf("%s (N = %d)", job, nrow(m$x)), trimws(fmt_time(one)),
              paste(cells, collapse = "\n                                          ")))
  cat(sprintf(paste0("  %-26s the machine's bound (eight shares at once, ",
                     "each timed on its daemon): efficiency %.2f\n"), "",
              bound_eff))
  figures[[job]] <- med
  bounds[[job]] <- bound_eff
}

short <- figures$short
kept <- "cl = \"mirai\""
cat(sprintf(paste0("  short call: cl = \"mirai\" %+.1f ms beyond serial ",
                   "(goal <= +20 ms: %s); cl = 8, its workers started for ",
                   "the call, %+.1f ms\n"),
            1e3 * (short[[kept]] - short[["serial"]]),
            if (short[[kept]] - short[["serial"]] <= 0.02) "met" else "NOT MET",
            1e3 * (short[["cl = 8"]] - short[["serial"]])))
for (job in c("kept", "long")) {
  goal <- c(kept = 0.6, long = 0.8)[[job]]
  eff <- figures[[job]][["serial"]] / figures[[job]][[kept]] / n_workers
  cat(sprintf(paste0("  %g s job, cl = \"mirai\": efficiency %.2f (goal >= %g: %s), ",
                     "%.2f of the machine's bound\n"),
              jobs[[job]], eff, goal, if (eff >= goal) "met" else "NOT MET",
              eff / bounds[[job]]))
}

# ---------------------------------------------------------------------------
# TCP workers: separate R processes that dial 127.0.0.1, as daemons on
# other hosts would, against the local daemons above (abstract sockets).

rule("Workers over TCP on 127.0.0.1 against local ones (cl = \"mirai\")")
local_med <- vapply(c("kept", "long"), function(job) {
  figures[[job]][["cl = \"mirai\""]]
}, numeric(1))
if (mirai::daemons_set()) mirai::daemons(0)
port <- 20000L + Sys.getpid() %% 20000L
url <- sprintf("tcp://127.0.0.1:%d", port)
mirai::daemons(url = url)
for (i in seq_len(n_workers)) {
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", "-e", shQuote(sprintf("mirai::daemon('%s')", url))),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
}
invisible(mirai::collect_mirai(mirai::everywhere(Sys.getpid(),
                                                 .min = n_workers)))
for (job in c("kept", "long")) {
  m <- job_models[[job]]
  f <- run(m, "mirai")
  if (!identical(f(), run(m, NULL)())) stop("TCP workers: not identical")
  tcp <- time_rounds(list(f), if (job == "long") 3L else rounds,
                     min_time = if (job == "long") 0 else 0.3)
  cat(sprintf(paste0("  %4g s job: TCP %s, local %s (TCP / local %.2f), ",
                     "efficiency %.2f\n"), jobs[[job]], trimws(fmt_time(tcp)),
              trimws(fmt_time(local_med[[job]])), tcp / local_med[[job]],
              figures[[job]][["serial"]] / tcp / n_workers))
}
mirai::daemons(0)

# ---------------------------------------------------------------------------
# One call from S = 1e3 to 1e6 draws: the model's copy counted in the
# chunks (a 229 MB model at S = 1e6 is one native call, not seven).

rule("ns per term at N = 100, P = 10, C = 3, one process")
ns <- c()
for (s in c(1e3, 1e4, 1e5, 1e6)) {
  m <- model(100, 10, 3, s, seed = 3)
  reps <- max(1, round(1e6 / s))
  t <- min(replicate(if (s >= 1e6) 3 else 5, system.time(
    for (i in seq_len(reps)) pred_gau(m$x, m$mu, m$sigma, progress = FALSE)
  )[["elapsed"]])) / reps
  ns[[format(s)]] <- t / (100 * 10 * 3 * s) * 1e9
  cat(sprintf("  S = %-7g %s  %.3f ns/term  (%d native calls)\n", s,
              fmt_time(t), ns[[format(s)]],
              length(tarvik:::plan_chunks(100, dim(m$mu)))))
}
ratio <- ns[[format(1e6)]] / ns[[format(1e3)]]
cat(sprintf("  S = 1e6 over S = 1e3: %.2fx (goal <= 1.15x: %s)\n", ratio,
            if (ratio <= 1.15) "met" else "NOT MET"))
# The same job in the 7 calls the planning made before it counted the copy.
parts <- tarvik:::block_chunks(100, 7)
before <- min(replicate(3, system.time(for (rows in parts) {
  pred_gau(m$x[rows, , drop = FALSE], m$mu, m$sigma, progress = FALSE)
})[["elapsed"]]))
cat(sprintf(paste0("  S = 1e6 in %d calls, as planned before: %s, %.3f ns/term, ",
                   "%.2fx S = 1e3\n"), length(parts), fmt_time(before),
            before / 3e9 * 1e9, before / 3e9 * 1e9 / ns[[format(1e3)]]))
# The longest wait Ctrl-C can have there: the longest native call of a
# larger job (N = 1000: chunks of whole blocks).
rows <- length(tarvik:::plan_chunks(1000, c(10, 3, 1e6))[[1L]])
xs <- matrix(rnorm(rows * 10), rows, 10)
longest <- system.time(pred_gau(xs, m$mu, m$sigma, progress = FALSE))[[3L]]
cat(sprintf(paste0("  longest native call at S = 1e6 (%d cases): %.2f s, the ",
                   "longest Ctrl-C can wait\n"), rows, longest))
rm(m)
invisible(gc())

# Ctrl-C at S = 1e6 (N = 1000, some 25 s): a child R sent SIGINT 2 s in.
dir <- tempfile("tarvik-bench-")
dir.create(dir)
script <- file.path(dir, "child.R")
writeLines(c(
  "suppressPackageStartupMessages(library(tarvik))",
  "set.seed(1)",
  "x <- matrix(rnorm(1000 * 10), 1000, 10)",
  "mu <- array(rnorm(10 * 3 * 1e6), c(10, 3, 1e6))",
  "sigma <- matrix(1, 10, 1e6)",
  sprintf("invisible(file.create('%s'))", file.path(dir, "started")),
  "r <- tryCatch(pred_gau(x, mu, sigma, progress = FALSE),",
  "              interrupt = function(e) 'interrupted')",
  sprintf("invisible(file.create('%s'))", file.path(dir, "stopped"))
), script)
pid_file <- file.path(dir, "pid")
system2("sh", c("-c", shQuote(sprintf("echo $$ > %s; exec %s --vanilla %s",
                                      pid_file,
                                      file.path(R.home("bin"), "Rscript"),
                                      script))),
        env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
        wait = FALSE)
t0 <- Sys.time()
while (!file.exists(file.path(dir, "started")) &&
       as.double(Sys.time() - t0, units = "secs") < 120) Sys.sleep(0.02)
Sys.sleep(2)
tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
t0 <- Sys.time()
while (!file.exists(file.path(dir, "stopped")) &&
       as.double(Sys.time() - t0, units = "secs") < 60) Sys.sleep(0.01)
waited <- as.double(Sys.time() - t0, units = "secs")
cat(sprintf("  Ctrl-C at S = 1e6 answered in %.2f s (goal <= 3 s: %s)\n",
            waited, if (waited <= 3) "met" else "NOT MET"))
tools::pskill(as.integer(readLines(pid_file)), tools::SIGKILL)
unlink(dir, recursive = TRUE)
