# The packages DESCRIPTION imports, at the versions it asks for: those this
# R cannot load at that version are installed from CRAN into the library
# given (by `make install`, the repository's build/lib), so that a new
# machine needs no step of its own before `make demo`.
#
#   Rscript tools/r_deps.R LIBRARY

lib <- commandArgs(trailingOnly = TRUE)[1L]
stopifnot(!is.na(lib), dir.exists(lib))
imports <- read.dcf("DESCRIPTION", fields = "Imports")[1L, 1L]
entries <- trimws(strsplit(gsub("\\s+", " ", imports), ",")[[1L]])
name <- sub("\\s*\\(.*$", "", entries)
need <- ifelse(grepl("\\(", entries),
               sub("^.*\\(\\s*>=\\s*([^) ]+)\\s*\\).*$", "\\1", entries), NA)
base <- rownames(installed.packages(priority = "base"))
satisfied <- function(i, lib.loc = NULL) {
  have <- tryCatch(utils::packageVersion(name[[i]], lib.loc = lib.loc),
                   error = function(e) NULL)
  !is.null(have) && (is.na(need[[i]]) || have >= need[[i]])
}
todo <- which(!name %in% base)
todo <- todo[!vapply(todo, satisfied, logical(1))]
if (length(todo)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  message("installing from CRAN into ", lib, ": ",
          paste(name[todo], collapse = ", "))
  utils::install.packages(name[todo], lib = lib, repos = repos, quiet = TRUE)
  still <- todo[!vapply(todo, satisfied, logical(1),
                        lib.loc = c(lib, .libPaths()))]
  if (length(still)) {
    stop("could not install ", paste(entries[still], collapse = ", "),
         call. = FALSE)
  }
}
