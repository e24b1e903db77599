# Held-out log loss, accuracy and calibration of gau_fit() against its
# peers on public data sets with several features and small classes:
# repeated stratified 2/3 : 1/3 splits, the same splits for every method.
#
#   Rscript bench/fit_peers.R [splits] [datasets...]
#   Rscript bench/fit_peers.R summary DIR [datasets...]
#
# Prints one table per data set and summary tables in Markdown (for
# bench/README.md).  With FIT_PEERS_OUT=DIR each data set's results are
# also saved to DIR/<data set>.rds; `summary DIR` prints the summary
# tables of the saved sets (each set run in its own process, then the
# tables of them all).  Needs MASS, klaR, nnet, naivebayes, e1071, glmnet,
# ranger, mlbench, modeldata, HDclassif and palmerpenguins; a method or
# data set a package is missing for is left out.
suppressPackageStartupMessages(library(tarvik))
args <- commandArgs(trailingOnly = TRUE)
n_splits <- if (length(args) >= 1L && args[1L] != "summary") as.integer(args[1L]) else 10L
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

datasets <- list()
datasets$iris <- function() list(data = iris, y = "Species")
if (has("MASS")) {
  datasets$glass <- function() list(data = MASS::fgl, y = "type")
  datasets$crabs <- function() {
    d <- MASS::crabs
    d$group <- interaction(d$sp, d$sex)
    list(data = d[c("group", "FL", "RW", "CL", "CW", "BD")], y = "group")
  }
}
if (has("mlbench")) {
  datasets$sonar <- function() {
    e <- new.env(); utils::data("Sonar", package = "mlbench", envir = e)
    list(data = e$Sonar, y = "Class")
  }
  datasets$ionosphere <- function() {
    e <- new.env(); utils::data("Ionosphere", package = "mlbench", envir = e)
    d <- e$Ionosphere
    d$V1 <- as.numeric(as.character(d$V1))
    d$V2 <- NULL                                     # constant
    list(data = d, y = "Class")
  }
  datasets$pima <- function() {
    e <- new.env()
    utils::data("PimaIndiansDiabetes2", package = "mlbench", envir = e)
    list(data = stats::na.omit(e$PimaIndiansDiabetes2), y = "diabetes")
  }
}
if (has("mlbench")) {
  datasets$BreastCancer <- function() {
    e <- new.env(); utils::data("BreastCancer", package = "mlbench", envir = e)
    d <- stats::na.omit(e$BreastCancer[-1L])         # the Id column dropped
    for (j in 1:9) d[[j]] <- as.numeric(as.character(d[[j]]))
    list(data = d, y = "Class")
  }
  datasets$vehicle <- function() {
    e <- new.env(); utils::data("Vehicle", package = "mlbench", envir = e)
    list(data = e$Vehicle, y = "Class")
  }
}
if (has("modeldata")) {
  datasets$oils <- function() {
    e <- new.env(); utils::data("oils", package = "modeldata", envir = e)
    list(data = as.data.frame(e$oils), y = "class")
  }
  datasets$ad_data <- function() {
    e <- new.env(); utils::data("ad_data", package = "modeldata", envir = e)
    d <- as.data.frame(e$ad_data)
    d$Genotype <- NULL                    # rare levels a split can miss
    list(data = d, y = "Class")
  }
}
if (has("palmerpenguins") || has("modeldata")) {
  datasets$penguins <- function() {
    d <- if (has("palmerpenguins")) palmerpenguins::penguins else {
      e <- new.env(); utils::data("penguins", package = "modeldata", envir = e)
      e$penguins
    }
    d <- stats::na.omit(as.data.frame(d))
    list(data = d[c("species", "bill_length_mm", "bill_depth_mm",
                    "flipper_length_mm", "body_mass_g")], y = "species")
  }
}
# Skewed count features: modeldata's hpc_data (protocol K's 6 cases
# dropped, so that every training split has every level).
if (has("modeldata")) {
  datasets$hpc <- function() {
    d <- as.data.frame(modeldata::hpc_data)
    list(data = droplevels(d[d$protocol != "K", ]), y = "class")
  }
}
# The sets below were added to stress what the default must survive:
# features that separate classes outright, heavy skew, levels of a factor
# so rare that a training split can lack them, and classes of a handful
# of cases.  Large sets are subsampled (stratified, fixed seed) to keep a
# split's fits within seconds.
# A stratified subsample: every class cut to at most `cap` cases, or
# (with `n`) each class in proportion, to about n cases in all.  (The
# seed set here is reset before the splits are drawn.)
subsample <- function(d, y, cap = Inf, n = NULL, seed = 20270101) {
  set.seed(seed)
  rows <- unlist(lapply(split(seq_len(nrow(d)), d[[y]]), function(i) {
    k <- if (is.null(n)) min(cap, length(i)) else round(n * length(i) / nrow(d))
    if (k >= length(i)) i else i[sample.int(length(i), k)]
  }))
  d[sort(rows), , drop = FALSE]
}
mlbench_data <- function(name) {
  e <- new.env(); utils::data(list = name, package = "mlbench", envir = e)
  e[[name]]
}
added_sets <- c("zoo", "hpc_all", "cells", "shuttle", "letter", "satellite",
                "vowel", "wine", "credit", "stackoverflow", "dna")
if (has("mlbench")) {
  # 16 logical features, several of which (feathers, milk, backbone)
  # separate classes outright; amphibian has 4 cases, reptile 5.
  datasets$zoo <- function() list(data = mlbench_data("Zoo"), y = "type")
  # Nine skewed counts; of the 58000 cases every class capped at 700
  # (the rare ones kept whole: 10, 13, 50 and 171 cases), 2344 in all.
  datasets$shuttle <- function() {
    list(data = subsample(mlbench_data("Shuttle"), "Class", cap = 700L), y = "Class")
  }
  # 16 integer features of 26 letters; 2600 of the 20000 cases (each
  # letter in proportion, about 100).
  datasets$letter <- function() {
    list(data = subsample(mlbench_data("LetterRecognition"), "lettr", n = 2600L),
         y = "lettr")
  }
  # 36 spectral values in 0..255; 3000 of the 6435 cases, in proportion.
  datasets$satellite <- function() {
    list(data = subsample(mlbench_data("Satellite"), "classes", n = 3000L),
         y = "classes")
  }
  # 10 features and the speaker (a factor of 15 levels).
  datasets$vowel <- function() list(data = mlbench_data("Vowel"), y = "Class")
  # 180 binary factors; 1600 of the 3186 cases, in proportion.
  datasets$dna <- function() {
    list(data = subsample(mlbench_data("DNA"), "Class", n = 1600L), y = "Class")
  }
}
if (has("modeldata")) {
  # hpc_data with every level of protocol, K's 6 cases included: a
  # training split can miss K, or hold it in a single class.
  datasets$hpc_all <- function() {
    list(data = as.data.frame(modeldata::hpc_data), y = "class")
  }
  # 56 skewed image features (areas, intensities), the train/test flag
  # dropped.
  datasets$cells <- function() {
    d <- as.data.frame(modeldata::cells)
    d$case <- NULL
    list(data = d, y = "class")
  }
  # Complete cases; Assets and Debt mostly 0 with long tails, Home's
  # level "ignore" has 19 cases.
  datasets$credit <- function() {
    list(data = stats::na.omit(as.data.frame(modeldata::credit_data)),
         y = "Status")
  }
  # Remote or not (575 of 5594): a skewed salary, 0/1 features.
  datasets$stackoverflow <- function() {
    list(data = as.data.frame(modeldata::stackoverflow), y = "Remote")
  }
}
if (has("HDclassif")) {
  datasets$wine <- function() {
    e <- new.env(); utils::data("wine", package = "HDclassif", envir = e)
    d <- e$wine
    d$class <- factor(d$class)
    list(data = d, y = "class")
  }
}

summary_dir <- NULL
if (length(args) >= 1L && args[1L] == "summary") {
  summary_dir <- args[2L]
  args <- args[-(1:2)]
  n_splits <- NA_integer_
} else if (length(args) >= 2L) {
  datasets <- datasets[args[-1L]]
}
if (length(args) >= 1L && !is.null(summary_dir)) datasets <- datasets[args]
# (a data set the installed package does not have is left out)
datasets <- Filter(function(d) {
  !inherits(tryCatch(suppressWarnings(d()), error = identity), "error")
}, Filter(Negate(is.null), datasets))

# Each method: function(formula, train, test) -> N x C probabilities.
methods <- list(
  `tarvik (default)` = function(f, train, test) {
    predict(gau_fit(f, train), test)
  },
  `tarvik (calibrate = FALSE)` = function(f, train, test) {
    predict(gau_fit(f, train, calibrate = FALSE), test)
  },
  `tarvik (noise = FALSE)` = function(f, train, test) {
    predict(gau_fit(f, train, noise = FALSE), test)
  },
  `tarvik (spread = "shared")` = function(f, train, test) {
    predict(gau_fit(f, train, spread = "shared"), test)
  },
  `tarvik (no shrink)` = function(f, train, test) {
    predict(gau_fit(f, train, shrink = 0), test)
  },
  `tarvik (decorrelate = FALSE)` = function(f, train, test) {
    predict(gau_fit(f, train, decorrelate = FALSE), test)
  },
  `tarvik (transform = "auto")` = function(f, train, test) {
    predict(gau_fit(f, train, transform = "auto"), test)
  },
  `tarvik (decorrelate = FALSE, transform = "auto")` = function(f, train, test) {
    predict(gau_fit(f, train, decorrelate = FALSE, transform = "auto"), test)
  }
)
if (has("MASS")) {
  methods$`lda plug-in` <- function(f, train, test) {
    predict(MASS::lda(f, train), test)$posterior
  }
  methods$`lda predictive`  <- function(f, train, test) {
    predict(MASS::lda(f, train), test, method = "predictive")$posterior
  }
  methods$qda <- function(f, train, test) {
    predict(MASS::qda(f, train), test)$posterior
  }
}
if (has("klaR")) {
  methods$`klaR::rda` <- function(f, train, test) {
    predict(klaR::rda(f, train), test)$posterior
  }
}
if (has("nnet")) {
  methods$`nnet::multinom` <- function(f, train, test) {
    fit <- nnet::multinom(f, train, trace = FALSE, maxit = 1000,
                          MaxNWts = 1e5)
    p <- stats::predict(fit, test, type = "probs")
    if (is.null(dim(p))) {                          # two classes
      p <- cbind(1 - p, p)
      colnames(p) <- fit$lev
    }
    p
  }
}
if (has("naivebayes")) {
  methods$naivebayes <- function(f, train, test) {
    y <- all.vars(f)[1L]
    suppressWarnings(predict(naivebayes::naive_bayes(f, train),
                             test[setdiff(names(test), y)], type = "prob"))
  }
}
if (has("e1071")) {
  methods$`e1071::naiveBayes` <- function(f, train, test) {
    predict(e1071::naiveBayes(f, train), test, type = "raw")
  }
}

if (has("glmnet")) {
  methods$`glmnet (lambda.min)` <- function(f, train, test) {
    y <- all.vars(f)[1L]
    tt <- stats::terms(f, data = train)
    mf <- stats::model.frame(tt, train)
    x <- stats::model.matrix(tt, mf)[, -1L, drop = FALSE]
    tx <- stats::delete.response(tt)
    xt <- stats::model.matrix(tx, stats::model.frame(
      tx, test, xlev = stats::.getXlevels(tt, mf)))[, -1L, drop = FALSE]
    fit <- glmnet::cv.glmnet(x, train[[y]], family = "multinomial")
    p <- stats::predict(fit, xt, s = "lambda.min", type = "response")
    matrix(p, nrow(xt), dimnames = dimnames(p)[1:2])
  }
}
if (has("ranger")) {
  methods$`ranger (probability)` <- function(f, train, test) {
    fit <- ranger::ranger(f, train, probability = TRUE, num.threads = 1L)
    stats::predict(fit, test, num.threads = 1L)$predictions
  }
}
gaussian_family <- c("lda plug-in", "lda predictive", "qda", "klaR::rda",
                     "naivebayes", "e1071::naiveBayes")
# FIT_PEERS_METHODS: a regular expression, to run only the methods it matches.
pick <- Sys.getenv("FIT_PEERS_METHODS")
if (nzchar(pick)) methods <- methods[grepl(pick, names(methods))]

log_loss <- function(p, truth) {
  -mean(log(p[cbind(seq_along(truth), as.integer(truth))]))
}
accuracy <- function(p, truth) {
  mean(max.col(p, ties.method = "first") == as.integer(truth))
}
# Expected calibration error of the top-class probability (10 equal bins).
ece <- function(p, truth) {
  top <- apply(p, 1, max)
  hit <- max.col(p, ties.method = "first") == as.integer(truth)
  bin <- cut(top, seq(0, 1, 0.1), include.lowest = TRUE)
  sum(tapply(seq_along(top), bin, function(i) {
    length(i) * abs(mean(top[i]) - mean(hit[i]))
  }), na.rm = TRUE) / length(top)
}

# Calibration slope: the b for which the probabilities proportional to
# p^b score the held-out labels best, over every split's held-out cases
# pooled (each held out once per split).  1 is calibrated, below 1 too
# confident, above 1 too timid; pooled, it is far steadier than the
# per-split ECE of a few dozen cases.  Probabilities of 0 count as 1e-300.
calibration_slope <- function(log_p, truth) {
  loss <- function(b) {
    z <- b * log_p
    top <- apply(z, 1L, max)
    sum(top + log(rowSums(exp(z - top))) - z[cbind(seq_along(truth), truth)])
  }
  stats::optimize(loss, c(0.05, 5))$minimum
}

stratified_split <- function(y) {
  unlist(lapply(split(seq_along(y), y), function(i) {
    i[sample.int(length(i), round(2 * length(i) / 3))]
  }))
}

is_tarvik <- function(m) startsWith(m, "tarvik")
first_line <- function(msg) strsplit(msg, "\n", fixed = TRUE)[[1L]][1L]
# The peers get logical features as factors with both levels, so that a
# held-out third with one value only still has every model-matrix column.
peer_data <- function(d) {
  d[] <- lapply(d, function(v) if (is.logical(v)) factor(v, c(FALSE, TRUE)) else v)
  d
}

# One method on one split: the held-out probabilities (columns in the
# order of the levels) or the error, every warning's message, the time.
run_one <- function(fun, f, train, test, truth) {
  warns <- character()
  t0 <- proc.time()[["elapsed"]]
  p <- tryCatch(withCallingHandlers({
    p <- as.matrix(fun(f, train, test))
    p[, levels(truth), drop = FALSE]
  }, warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = identity)
  list(p = p, warns = warns, time = proc.time()[["elapsed"]] - t0)
}

# Messages of one kind counted together: the same text once the counts
# and the lists of rows it names (which change from split to split, and
# with them singular and plural) are taken out.  A data frame of method,
# the kind, the splits it came up in and the first split's message as it
# was.
message_kind <- function(msgs) {
  k <- gsub("[(]rows? [^)]*[)]", "(rows)", msgs)
  k <- gsub("\\b(cases|lies|their class)\\b", "", gsub("\\b(case|lie|its class)\\b", "", k))
  gsub("[0-9]+", "N", k)
}
tally <- function(method, msgs, kind = message_kind(msgs), splits = rep(1L, length(msgs))) {
  if (length(msgs) == 0L) {
    return(data.frame(method = character(), kind = character(),
                      splits = integer(), message = character()))
  }
  first <- !duplicated(kind)
  data.frame(method = method, kind = kind[first],
             splits = as.integer(tapply(splits, kind, sum)[kind[first]]),
             message = msgs[first])
}
# Tallies of several methods merged by kind (results saved by an earlier
# version of this script kept finer kinds).
merge_tally <- function(t) {
  if (NROW(t) == 0L) return(t)
  do.call(rbind, lapply(split(t, factor(t$method, unique(t$method))), function(x) {
    tally(x$method[1L], x$message, message_kind(x$message), x$splits)
  }))
}

evaluate_set <- function(name) {
  t_set <- proc.time()[["elapsed"]]
  d <- datasets[[name]]()
  data <- d$data
  data[[d$y]] <- droplevels(as.factor(data[[d$y]]))
  data_p <- peer_data(data)
  f <- stats::reformulate(".", response = d$y)
  set.seed(20261224)
  splits <- replicate(n_splits, stratified_split(data[[d$y]]),
                      simplify = FALSE)
  errors <- warnings <- list()
  res <- lapply(names(methods), function(m) {
    src <- if (is_tarvik(m)) data else data_p
    out <- lapply(splits, function(rows) {
      test <- src[-rows, ]
      truth <- test[[d$y]]
      r <- run_one(methods[[m]], f, src[rows, ], test, truth)
      if (inherits(r$p, "error")) {
        return(list(vals = c(NA, NA, NA), error = first_line(conditionMessage(r$p)),
                    warns = r$warns, time = r$time))
      }
      list(vals = c(log_loss(r$p, truth), accuracy(r$p, truth), ece(r$p, truth)),
           log_p = log(pmax(r$p, 1e-300)), truth = as.integer(truth),
           warns = r$warns, time = r$time)
    })
    vals <- vapply(out, `[[`, numeric(3), "vals")
    ok <- !vapply(out, function(h) is.null(h$log_p), logical(1))
    # the slope from the splits without NaN probabilities
    fine <- ok & !vapply(out, function(h) anyNA(h$log_p), logical(1))
    errors[[m]] <<- tally(m, unlist(lapply(out, `[[`, "error")))
    # a message counted once per split it came up in
    warnings[[m]] <<- tally(m, unlist(lapply(out, function(h) unique(h$warns))))
    list(row = data.frame(method = m, log_loss = mean(vals[1, ]),
                          accuracy = mean(vals[2, ]), ece = mean(vals[3, ]),
                          slope = if (any(fine)) calibration_slope(
                            do.call(rbind, lapply(out[fine], `[[`, "log_p")),
                            unlist(lapply(out[fine], `[[`, "truth")))
                          else NA,
                          failed = sum(!ok),
                          seconds = sum(vapply(out, `[[`, numeric(1), "time"))),
         per_split = vals)
  })
  list(name = name, added = name %in% added_sets, n_splits = n_splits,
       info = sprintf("%d cases, %d features, classes %s", nrow(data),
                      ncol(data) - 1L, paste(table(data[[d$y]]), collapse = "/")),
       tab = do.call(rbind, lapply(res, `[[`, "row")),
       per_split = stats::setNames(lapply(res, `[[`, "per_split"), names(methods)),
       errors = do.call(rbind, errors), warnings = do.call(rbind, warnings),
       seconds = proc.time()[["elapsed"]] - t_set)
}

# The default against the peers of one set: the best Gaussian-family peer
# and the best peer of all by mean log loss (a peer that failed on any
# split or gave Inf is out), the paired per-split differences of log loss
# and accuracy to each with the standard error of their mean, and the
# default's rank among itself and the peers by mean log loss (a failed or
# infinite mean ranks last).
compare <- function(r, default = "tarvik (default)") {
  tab <- r$tab
  ll <- stats::setNames(tab$log_loss, tab$method)
  ll[!is.finite(ll)] <- Inf
  peers <- tab$method[!is_tarvik(tab$method)]
  paired <- function(b, row) {
    dd <- r$per_split[[default]][row, ] - r$per_split[[b]][row, ]
    dd <- dd[is.finite(dd)]
    c(mean = mean(dd), se = stats::sd(dd) / sqrt(length(dd)))
  }
  against <- function(set) {
    set <- set[is.finite(ll[set])]
    if (length(set) == 0L || !is.finite(ll[[default]])) return(NULL)
    b <- set[which.min(ll[set])]
    list(peer = b, log_loss = ll[[b]], d_ll = paired(b, 1L), d_acc = paired(b, 2L),
         pct = 100 * (ll[[default]] / ll[[b]] - 1))
  }
  rank <- if (is.finite(ll[[default]])) 1L + sum(ll[peers] < ll[[default]])
          else length(peers) + 1L
  slope <- tab$slope[tab$method == default]
  gauss <- against(intersect(gaussian_family, peers))
  list(gauss = gauss, best = against(peers), rank = rank,
       n_methods = length(peers) + 1L, slope = slope,
       within_2pct = !is.null(gauss) && gauss$pct <= 2,
       slope_ok = is.finite(slope) && slope >= 0.8 && slope <= 1.25,
       refused = tab$failed[tab$method == default] > 0L)
}

fmt_d <- function(d, digits = 4L) {
  sprintf("%+.*f (se %.*f)", digits, d[["mean"]], digits, d[["se"]])
}

print_set <- function(r) {
  cat(sprintf("\n%s: %s; %d splits, %.0f s\n", r$name, r$info, r$n_splits,
              r$seconds))
  print(format(r$tab, digits = 3), row.names = FALSE)
  r$errors <- merge_tally(r$errors)
  r$warnings <- merge_tally(r$warnings)
  for (i in seq_len(NROW(r$errors))) {
    cat(sprintf("refusal: %s on %s, %d of %d splits: %s\n", r$errors$method[i],
                r$name, r$errors$splits[i], r$n_splits, r$errors$message[i]))
  }
  w <- r$warnings[is_tarvik(r$warnings$method), , drop = FALSE]
  for (i in seq_len(NROW(w))) {
    cat(sprintf("tarvik warning: %s on %s, %d of %d splits: %s\n", w$method[i],
                r$name, w$splits[i], r$n_splits, w$message[i]))
  }
  cmp <- compare(r)
  for (k in c("gauss", "best")) {
    a <- cmp[[k]]
    if (is.null(a) || r$n_splits < 2L) next
    cat(sprintf("default - %s (%s): log loss %s, %+.1f %%; accuracy %s\n",
                a$peer, if (k == "gauss") "best Gaussian-family peer" else "best peer",
                fmt_d(a$d_ll), a$pct, fmt_d(a$d_acc)))
  }
  cat(sprintf("rank of the default: %d of %d\n", cmp$rank, cmp$n_methods))
}

# Markdown tables over the results: a row per method, a column per set,
# each cell cell(r) of that method's summary row r in the set's table.
markdown_table <- function(results, title, cell) {
  cat("\n", title, "\n\n", sep = "")
  sets <- names(results)
  cat("| method |", paste(sets, collapse = " | "), "|\n")
  cat("|---|", paste(rep("---", length(sets)), collapse = "|"), "|\n")
  ms <- unique(unlist(lapply(results, function(r) r$tab$method)))
  for (m in ms) {
    cells <- vapply(results, function(r) {
      row <- r$tab[r$tab$method == m, ]
      if (nrow(row) == 0L) "" else cell(row, r$n_splits)
    }, character(1))
    cat("|", m, "|", paste(cells, collapse = " | "), "|\n")
  }
}

print_summary <- function(results) {
  # A method that failed on some splits (or gave NaN probabilities) shows
  # its means over the others, flagged; it still ranks last.
  results <- lapply(results, function(r) {
    v <- function(m, i) r$per_split[[m]][i, ]
    ok_mean <- function(m, i) {
      keep <- !is.na(v(m, 1L))
      if (any(keep)) mean(v(m, i)[keep]) else NA
    }
    r$tab$ok_log_loss <- vapply(r$tab$method, ok_mean, numeric(1), i = 1L)
    r$tab$ok_accuracy <- vapply(r$tab$method, ok_mean, numeric(1), i = 2L)
    r$tab$ok_ece <- vapply(r$tab$method, ok_mean, numeric(1), i = 3L)
    r$tab$nan <- vapply(r$tab$method, function(m) sum(is.nan(v(m, 1L))), integer(1))
    r
  })
  fig <- function(v, d) trimws(formatC(v, digits = d, format = "fg", flag = "#"))
  failed <- function(row, n) {
    paste0("", if (row$failed > 0) sprintf(" [%d failed]", row$failed),
           if (row$nan > 0) sprintf(" [%d NaN]", row$nan))
  }
  markdown_table(results, "Mean held-out log loss (ECE of the top class in brackets):",
                 function(row, n) {
    if (row$failed == n) return("fails")
    if (row$nan + row$failed == n) return(sprintf("NaN%s", failed(row, n)))
    sprintf("%s (%s)%s", fig(row$ok_log_loss, 3), fig(row$ok_ece, 2), failed(row, n))
  })
  markdown_table(results, "Mean held-out accuracy:", function(row, n) {
    if (row$failed == n) "fails" else sprintf("%.3f%s", row$ok_accuracy, failed(row, n))
  })
  markdown_table(results, paste("Calibration slope of the held-out predictions,",
                                "splits pooled (1 is calibrated, below 1 too confident):"),
                 function(row, n) {
    if (is.na(row$slope)) "fails" else sprintf("%.3f%s", row$slope, failed(row, n))
  })

  cat("\nThe default against the best Gaussian-family peer and the best peer",
      "(paired per-split differences, default - peer, with their standard errors):\n\n")
  cat("| data | best Gaussian-family peer | log loss | default - it | accuracy,",
      "default - it | best peer | log loss | default - it | accuracy, default - it |",
      "rank | slope |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
  cmps <- lapply(results, compare)
  for (name in names(results)) {
    cmp <- cmps[[name]]
    side <- function(a) {
      if (is.null(a)) return(c("none", "", "", ""))
      c(a$peer, fig(a$log_loss, 3), sprintf("%s, %+.1f %%", fmt_d(a$d_ll), a$pct),
        fmt_d(a$d_acc))
    }
    cat("|", name, "|", paste(c(side(cmp$gauss), side(cmp$best),
                                sprintf("%d of %d", cmp$rank, cmp$n_methods),
                                sprintf("%.3f", cmp$slope)), collapse = " | "), "|\n")
  }
  added <- vapply(results, `[[`, logical(1), "added")
  ranks <- vapply(cmps, `[[`, integer(1), "rank")
  if (any(added)) {
    cat(sprintf("\nMean rank of the default over the %d added sets: %.2f (%s)\n",
                sum(added), mean(ranks[added]),
                paste(sprintf("%s %d", names(ranks)[added], ranks[added]), collapse = ", ")))
  }
  if (any(!added)) {
    cat(sprintf("Mean rank of the default over the other %d sets: %.2f\n",
                sum(!added), mean(ranks[!added])))
  }
  flag <- function(k) paste(names(cmps)[!vapply(cmps, `[[`, logical(1), k)], collapse = ", ")
  cat("Not within 2 % of the best Gaussian-family peer:", flag("within_2pct"), "\n")
  cat("Slope outside 0.8 to 1.25:", flag("slope_ok"), "\n")
  refused <- vapply(cmps, `[[`, logical(1), "refused")
  cat("Default refused on:", paste(names(cmps)[refused], collapse = ", "), "\n")

  cat("\nRefusals (method, set, splits, the message's first line):\n\n")
  results <- lapply(results, function(r) {
    r$errors <- merge_tally(r$errors)
    r$warnings <- merge_tally(r$warnings)
    r
  })
  for (r in results) {
    for (i in seq_len(NROW(r$errors))) {
      cat(sprintf("- %s, %s, %d of %d: %s\n", r$errors$method[i], r$name,
                  r$errors$splits[i], r$n_splits, r$errors$message[i]))
    }
  }
  cat("\nWarnings from tarvik (method, set, splits, message):\n\n")
  for (r in results) {
    w <- r$warnings[is_tarvik(r$warnings$method), , drop = FALSE]
    for (i in seq_len(NROW(w))) {
      cat(sprintf("- %s, %s, %d of %d: %s\n", w$method[i], r$name, w$splits[i],
                  r$n_splits, w$message[i]))
    }
  }
  cat("\nRun time per set (s; the default's share in brackets):\n\n")
  for (r in results) {
    cat(sprintf("- %s: %.0f (%.0f)\n", r$name, r$seconds,
                r$tab$seconds[r$tab$method == "tarvik (default)"]))
  }
}

if (is.null(summary_dir)) {
  out_dir <- Sys.getenv("FIT_PEERS_OUT")
  results <- list()
  for (name in names(datasets)) {
    r <- evaluate_set(name)
    print_set(r)
    if (nzchar(out_dir)) {
      dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
      saveRDS(r, file.path(out_dir, paste0(name, ".rds")))
    }
    results[[name]] <- r
  }
} else {
  files <- file.path(summary_dir, paste0(names(datasets), ".rds"))
  results <- stats::setNames(lapply(files[file.exists(files)], readRDS),
                             names(datasets)[file.exists(files)])
}
print_summary(results)
