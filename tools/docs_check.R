# Fails when man/ or NAMESPACE are not what roxygen2 writes from the
# roxygen blocks in R/: the docs are regenerated in a copy of the tree and
# compared file by file.  Docs written by another version of roxygen2 than
# the installed one can differ in layout alone, so then the check is
# skipped with a note.
#
#   Rscript tools/docs_check.R        (make docs-check; make docs rewrites)

if (!requireNamespace("roxygen2", quietly = TRUE)) {
  stop("the docs check needs roxygen2: install.packages(\"roxygen2\")")
}
desc <- read.dcf("DESCRIPTION")
field <- "Config/roxygen2/version"
written <- if (field %in% colnames(desc)) desc[, field] else NA_character_
installed <- as.character(utils::packageVersion("roxygen2"))
if (!identical(unname(written), installed)) {
  message(sprintf(paste0(
    "docs check skipped: man/ was written by roxygen2 %s, this is %s; ",
    "`make docs` rewrites it with this one"), written, installed))
  quit(status = 0)
}

tree <- tempfile("docs-")
dir.create(tree)
file.copy(c("DESCRIPTION", "R"), tree, recursive = TRUE)
dir.create(file.path(tree, "man"))
suppressMessages(roxygen2::roxygenise(tree, load_code = roxygen2::load_source))

compare <- function(a, b) {
  identical(readLines(a, warn = FALSE), readLines(b, warn = FALSE))
}
ours <- c("NAMESPACE", file.path("man", list.files("man", "[.]Rd$")))
fresh <- c("NAMESPACE",
           file.path("man", list.files(file.path(tree, "man"), "[.]Rd$")))
stale <- c(
  setdiff(ours, fresh), setdiff(fresh, ours),
  Filter(function(f) !compare(f, file.path(tree, f)), intersect(ours, fresh))
)
if (length(stale)) {
  message("stale docs (run `make docs` and commit the result):\n  ",
          paste(sort(unique(stale)), collapse = "\n  "))
  quit(status = 1)
}
message("docs: man/ and NAMESPACE are what roxygen2 writes from R/")
