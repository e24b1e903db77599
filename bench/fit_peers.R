# Held-out log loss, accuracy and calibration of gau_fit() against its
# peers on public data sets with several features and small classes:
# repeated stratified 2/3 : 1/3 splits, the same splits for every method.
#
#   Rscript bench/fit_peers.R [splits] [datasets...]
#
# Prints one table per data set and a summary table in Markdown (for
# bench/README.md).  Needs MASS, klaR, nnet, naivebayes, e1071, glmnet,
# ranger, mlbench, modeldata and palmerpenguins; a method or data set a
# package is missing for is left out.
suppressPackageStartupMessages(library(tarvik))
args <- commandArgs(trailingOnly = TRUE)
n_splits <- if (length(args) >= 1L) as.integer(args[1L]) else 10L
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
if (length(args) >= 2L) datasets <- datasets[args[-1L]]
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
    x <- stats::model.matrix(f, train)[, -1L, drop = FALSE]
    xt <- stats::model.matrix(stats::delete.response(stats::terms(f, data = train)),
                              test)[, -1L, drop = FALSE]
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

summary_rows <- list()
for (name in names(datasets)) {
  d <- datasets[[name]]()
  data <- d$data
  data[[d$y]] <- droplevels(as.factor(data[[d$y]]))
  f <- stats::reformulate(".", response = d$y)
  set.seed(20261224)
  splits <- replicate(n_splits, stratified_split(data[[d$y]]),
                      simplify = FALSE)
  res <- lapply(names(methods), function(m) {
    held_out <- lapply(splits, function(rows) {
      train <- data[rows, ]
      test <- data[-rows, ]
      truth <- test[[d$y]]
      p <- tryCatch(suppressWarnings(methods[[m]](f, train, test)),
                    error = function(e) NULL)
      if (is.null(p)) return(list(vals = c(NA, NA, NA)))
      p <- as.matrix(p)[, levels(truth), drop = FALSE]
      list(vals = c(log_loss(p, truth), accuracy(p, truth), ece(p, truth)),
           log_p = log(pmax(p, 1e-300)), truth = as.integer(truth))
    })
    vals <- vapply(held_out, `[[`, numeric(3), "vals")
    ok <- !vapply(held_out, function(h) is.null(h$log_p), logical(1))
    list(row = data.frame(method = m, log_loss = mean(vals[1, ]),
                          accuracy = mean(vals[2, ]), ece = mean(vals[3, ]),
                          slope = if (any(ok)) calibration_slope(
                            do.call(rbind, lapply(held_out[ok], `[[`, "log_p")),
                            unlist(lapply(held_out[ok], `[[`, "truth")))
                          else NA,
                          failed = sum(is.na(vals[1, ]))),
         per_split = vals)
  })
  per_split <- stats::setNames(lapply(res, `[[`, "per_split"), names(methods))
  tab <- do.call(rbind, lapply(res, `[[`, "row"))
  cat(sprintf("\n%s: %d cases, %d features, classes %s; %d splits\n", name,
              nrow(data), ncol(data) - 1L,
              paste(table(data[[d$y]]), collapse = "/"), n_splits))
  print(format(tab, digits = 3), row.names = FALSE)
  # The default against the best peer (log loss) and against lda plug-in
  # (ECE): the mean of the paired per-split differences and its standard
  # error, which says how much of a difference the splits can resolve.
  paired <- function(a, b, row) {
    d <- per_split[[a]][row, ] - per_split[[b]][row, ]
    sprintf("%+.4f (se %.4f)", mean(d), stats::sd(d) / sqrt(length(d)))
  }
  peers <- setdiff(names(methods), grep("^tarvik", names(methods),
                                        value = TRUE))
  ll <- vapply(peers, function(m) mean(per_split[[m]][1, ]), numeric(1))
  best <- names(which.min(ll[is.finite(ll)]))
  if (length(best) == 1L && n_splits > 1L) {
    cat(sprintf("default - %s (best peer): log loss %s, %+.1f %%\n", best,
                paired("tarvik (default)", best, 1L),
                100 * (tab$log_loss[1L] / ll[[best]] - 1)))
  }
  gauss <- intersect(gaussian_family, peers)
  best_g <- names(which.min(ll[gauss][is.finite(ll[gauss])]))
  if (length(best_g) == 1L && n_splits > 1L) {
    cat(sprintf("default - %s (best Gaussian-family peer): log loss %s, %+.1f %%\n",
                best_g, paired("tarvik (default)", best_g, 1L),
                100 * (tab$log_loss[1L] / ll[[best_g]] - 1)))
  }
  if ("tarvik (calibrate = FALSE)" %in% names(methods) && n_splits > 1L) {
    cat(sprintf("default - calibrate = FALSE: log loss %s, accuracy %s\n",
                paired("tarvik (default)", "tarvik (calibrate = FALSE)", 1L),
                paired("tarvik (default)", "tarvik (calibrate = FALSE)", 2L)))
  }
  if (all(c("tarvik (default)", "tarvik (transform = \"auto\")") %in%
          names(methods)) && n_splits > 1L) {
    cat(sprintf("transform = \"auto\" - default: log loss %s\n",
                paired("tarvik (transform = \"auto\")", "tarvik (default)", 1L)))
  }
  if ("lda plug-in" %in% peers && n_splits > 1L) {
    cat(sprintf("default - lda plug-in: ECE %s\n",
                paired("tarvik (default)", "lda plug-in", 3L)))
  }
  tab$data <- name
  summary_rows[[name]] <- tab
}

all <- do.call(rbind, summary_rows)
# One Markdown table: a row per method, a column per data set, each cell
# cell(r) of that method's summary row r.
markdown_table <- function(title, cell) {
  cat("\n", title, "\n\n", sep = "")
  cat("| method |", paste(names(datasets), collapse = " | "), "|\n")
  cat("|---|", paste(rep("---", length(datasets)), collapse = "|"), "|\n")
  for (m in names(methods)) {
    cells <- vapply(names(datasets), function(dn) {
      cell(all[all$data == dn & all$method == m, ])
    }, character(1))
    cat("|", m, "|", paste(cells, collapse = " | "), "|\n")
  }
}
markdown_table("Mean held-out log loss (ECE of the top class in brackets):",
               function(r) {
  if (!is.finite(r$log_loss) && r$failed == n_splits) return("fails")
  fig <- function(v, d) trimws(formatC(v, digits = d, format = "fg",
                                       flag = "#"))
  sprintf("%s (%s)%s", fig(r$log_loss, 3), fig(r$ece, 2),
          if (r$failed > 0) sprintf(" [%d failed]", r$failed) else "")
})
markdown_table("Mean held-out accuracy:", function(r) {
  if (is.na(r$accuracy)) "fails" else sprintf("%.3f", r$accuracy)
})
markdown_table(paste("Calibration slope of the held-out predictions, splits",
                     "pooled (1 is calibrated, below 1 too confident):"),
               function(r) {
  if (is.na(r$slope)) "fails" else sprintf("%.3f", r$slope)
})
