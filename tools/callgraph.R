# File-to-file call graph of the package's R code.
#
# Reads every file in R/, finds for each top-level function the package
# functions it refers to (codetools::findGlobals, so calls and functions
# passed by name both count), and prints the edges between files. Exits with
# status 1 when two files call each other, directly or through a longer
# cycle, so the layering can be checked in CI.
#
# Run from the top of the source tree: Rscript tools/callgraph.R

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1L]] else "R"
files <- sort(list.files(dir, pattern = "[.][Rr]$", full.names = TRUE))
if (!length(files)) {
  stop("no R files in ", dir, call. = FALSE)
}

# Top-level assignments of functions: name -> file, name -> function.
owner <- character()
defs <- list()
for (f in files) {
  for (e in as.list(parse(f, keep.source = FALSE))) {
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") &&
        is.name(e[[2L]]) && is.call(e[[3L]]) &&
        identical(e[[3L]][[1L]], as.name("function"))) {
      nm <- as.character(e[[2L]])
      owner[[nm]] <- basename(f)
      defs[[nm]] <- eval(e[[3L]], baseenv())
    }
  }
}

# Function-level edges, then collapsed to files.
calls <- data.frame(from = character(), to = character(),
                    caller = character(), callee = character())
for (nm in names(defs)) {
  used <- codetools::findGlobals(defs[[nm]], merge = TRUE)
  used <- intersect(used, names(owner))
  used <- setdiff(used, nm)
  if (length(used)) {
    calls <- rbind(calls, data.frame(from = owner[[nm]], to = owner[used],
                                     caller = nm, callee = used))
  }
}
calls <- calls[calls$from != calls$to, , drop = FALSE]
edges <- unique(calls[c("from", "to")])
edges <- edges[order(edges$from, edges$to), , drop = FALSE]

cat("File-to-file calls (", nrow(edges), " edges):\n", sep = "")
for (i in seq_len(nrow(edges))) {
  via <- calls$callee[calls$from == edges$from[i] & calls$to == edges$to[i]]
  cat(sprintf("  %-18s -> %-18s %s\n", edges$from[i], edges$to[i],
              paste(sort(unique(via)), collapse = ", ")))
}

# Pairs of files that reach each other (transitive closure of the edges).
nodes <- sort(unique(c(edges$from, edges$to)))
reach <- matrix(FALSE, length(nodes), length(nodes),
                dimnames = list(nodes, nodes))
reach[cbind(edges$from, edges$to)] <- TRUE
for (k in nodes) {
  reach <- reach | outer(reach[, k], reach[k, ], `&`)
}
both <- which(reach & t(reach) & upper.tri(reach), arr.ind = TRUE)
direct <- paste(edges$from, edges$to) %in% paste(edges$to, edges$from)

cat("\nFiles that call each other directly:\n")
d <- edges[direct & edges$from < edges$to, , drop = FALSE]
if (nrow(d)) {
  for (i in seq_len(nrow(d))) {
    cat(sprintf("  %s <-> %s\n", d$from[i], d$to[i]))
  }
} else {
  cat("  none\n")
}
cat("\nFiles in a cycle (each reaches the other):\n")
if (nrow(both)) {
  for (i in seq_len(nrow(both))) {
    cat(sprintf("  %s <-> %s\n", nodes[both[i, 1L]], nodes[both[i, 2L]]))
  }
  quit(status = 1L)
}
cat("  none\n")
