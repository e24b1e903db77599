# The far-case flag of predict() for fits on held-out cases of the
# training distribution: repeated stratified 70 / 30 splits, and per split
# the fraction of held-out cases with p_far below each level, the held-out
# log loss of the cases flagged at 1e-6 (the default) and at 0.01 against
# the rest's, and any warning of R's own that predict() let through.
#
#   Rscript bench/far_flag.R [splits] [datasets...]
#
# Data sets: cells (modeldata), satellite and shuttle (mlbench; shuttle
# subsampled to 6000 cases and fitted with spread = "shared", its stacked
# spread's cross-validation failing on its classes of a few cases).
suppressPackageStartupMessages(library(tarvik))
args <- commandArgs(trailingOnly = TRUE)
n_splits <- if (length(args) >= 1L) as.integer(args[1L]) else 20L
which_sets <- if (length(args) >= 2L) args[-1L] else
  c("cells", "satellite", "shuttle")

from_mlbench <- function(name, y) {
  e <- new.env()
  utils::data(list = name, package = "mlbench", envir = e)
  d <- e[[name]]
  list(x = as.matrix(d[setdiff(names(d), y)]), y = droplevels(d[[y]]))
}
datasets <- list(
  cells = function() {
    d <- modeldata::cells
    list(x = as.matrix(d[setdiff(names(d), c("case", "class"))]),
         y = d$class, args = list())
  },
  satellite = function() c(from_mlbench("Satellite", "classes"),
                           list(args = list())),
  shuttle = function() {
    d <- from_mlbench("Shuttle", "Class")
    set.seed(99)
    keep <- sample(nrow(d$x), 6000)
    list(x = d$x[keep, ], y = droplevels(d$y[keep]),
         args = list(spread = "shared"))
  }
)

levels <- c(0.05, 0.01, 1e-3, 1e-4, 1e-6)
one_split <- function(d, s) {
  set.seed(s)
  train <- unlist(lapply(split(seq_along(d$y), d$y), function(i) {
    i[sample.int(length(i)) <= round(0.7 * length(i))]
  }))
  test <- setdiff(seq_along(d$y), train)
  fit <- suppressMessages(do.call(gau_fit, c(list(d$x[train, ], d$y[train],
                                                  draws = 10), d$args)))
  own <- character()
  keep_own <- function(w) {
    if (!inherits(w, "tarvik_warning")) own <<- c(own, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  prob <- withCallingHandlers(predict(fit, d$x[test, ]), warning = keep_own)
  p_far <- withCallingHandlers(
    predict(fit, d$x[test, ], type = "density")$p_far, warning = keep_own)
  truth <- match(as.character(d$y[test]), colnames(prob))
  loss <- -log(pmax(prob[cbind(seq_along(test), truth)], 1e-15))
  split_loss <- function(level) {
    c(mean(loss[p_far < level]), mean(loss[p_far >= level]))
  }
  c(stats::setNames(vapply(levels, function(a) mean(p_far < a), 0),
                    paste0("rate_", levels)),
    flagged_1e6 = sum(p_far < 1e-6),
    loss_far_1e6 = split_loss(1e-6)[1], loss_rest_1e6 = split_loss(1e-6)[2],
    loss_far_0.01 = split_loss(0.01)[1], loss_rest_0.01 = split_loss(0.01)[2],
    own_warnings = length(own))
}

for (name in intersect(which_sets, names(datasets))) {
  needs <- if (name == "cells") "modeldata" else "mlbench"
  if (!requireNamespace(needs, quietly = TRUE)) next
  d <- datasets[[name]]()
  res <- do.call(rbind, lapply(seq_len(n_splits), function(s) one_split(d, s)))
  cat(sprintf("\n%s: %d cases, %d features, %d splits\n", name,
              length(d$y), ncol(d$x), n_splits))
  out <- colMeans(res, na.rm = TRUE)
  out["own_warnings"] <- sum(res[, "own_warnings"])
  print(signif(out, 3))
}
