# `make lint`: lintr over the package's R code, its tests, tools, demos and
# benchmarks, with the .lintr at the top; prints every lint and fails on
# any.

if (!requireNamespace("lintr", quietly = TRUE)) {
  cat("make lint needs the R package lintr: install.packages(\"lintr\"),",
      "or on Debian: sudo apt-get install r-cran-lintr\n")
  quit(status = 1)
}
files <- list.files(c("R", "tests", "tools", "demo", "bench"),
                    pattern = "[.][Rr]$", recursive = TRUE, full.names = TRUE)
lints <- unlist(lapply(files, lintr::lint), recursive = FALSE)
for (l in lints) print(l)
cat(sprintf("lint: %d files, %d lints\n", length(files), length(lints)))
quit(status = if (length(lints) > 0L) 1L else 0L)
