# The readers of the formats draws come in: each reads its object into a
# table of variables (draws chain after chain, each chain in order) that
# gau_from_table() in R/draws-convert.R picks the model out of.  Objects of the
# posterior package are read through its own as_draws_df() (posterior is
# installed whenever one of its objects exists); coda objects, data frames,
# matrices and arrays need no package.

# A table of draws: `names` of the variables (as given, duplicates kept),
# `get(k)` the draws of variable k, `n` the number of draws, `chain` the
# chain of each draw (NULL when not known), `origin`, a few words on where it
# came from, and `dimnames`, the names of the dimensions of variables that
# came with them (a list by base name; posterior's rvars carry them), and
# `rows`, the object's rows in table order when it reorders them (NULL when
# it does not), so that values given alongside the object follow its draws.
draws_table <- function(names, get, n, chain, origin, dimnames = list(),
                        rows = NULL) {
  list(names = names, get = get, n = n, chain = chain, origin = origin,
       dimnames = dimnames, rows = rows)
}

# The table of any object the converters know, or NULL: a generic, one
# method per format.  A plain or classed numeric matrix or 3-d array that no
# method claims (an AsIs matrix, say) is read as the matrix or array it is.
# Registered (S3method() in NAMESPACE) though the generic is internal, so
# that dispatch finds the methods from any frame.
draws_table_of <- function(x, arg, call) UseMethod("draws_table_of")

#' @export
draws_table_of.default <- function(x, arg, call) {
  if (is_numbers(x) && length(dim(x)) == 2L) return(table_matrix(x, arg, call))
  if (is_numbers(x) && length(dim(x)) == 3L) return(table_array(x, arg, call))
  NULL
}

#' @export
draws_table_of.data.frame <- function(x, arg, call) {
  table_data_frame(x, arg, call)
}

#' @export
draws_table_of.draws_df <- draws_table_of.data.frame

#' @export
draws_table_of.matrix <- function(x, arg, call) {
  if (is_numbers(x)) table_matrix(x, arg, call)
}

#' @export
draws_table_of.array <- function(x, arg, call) {
  if (is_numbers(x) && length(dim(x)) == 3L) table_array(x, arg, call)
}

#' @export
draws_table_of.draws_array <- function(x, arg, call) {
  table_posterior(x, arg, call)
}

#' @export
draws_table_of.draws_matrix <- draws_table_of.draws_array
#' @export
draws_table_of.draws_list <- draws_table_of.draws_array
#' @export
draws_table_of.draws_rvars <- draws_table_of.draws_array

#' @export
draws_table_of.mcmc <- function(x, arg, call) {
  table_mcmc_list(list(x), arg, "coda mcmc", call)
}

#' @export
draws_table_of.mcmc.list <- function(x, arg, call) {
  table_mcmc_list(x, arg, "coda mcmc.list", call)
}

# Data frames (posterior's draws_df among them): a column per variable; the
# columns .chain, .iteration and .draw say where each draw belongs.  With
# .chain the rows are put chain after chain, each chain by .iteration (or by
# .draw without it); without .chain, by .draw when there is one, else as
# they come.  Those columns must hold whole numbers (character or factor
# labels of whole numbers are read as the numbers, so "10" comes after "9");
# a pair of rows at the same place stops.
table_data_frame <- function(x, arg, call, origin = NULL) {
  meta <- c(".chain", ".iteration", ".draw")
  vars <- setdiff(names(x), meta)
  at <- match(vars, names(x))
  for (k in at) {
    d <- dim(x[[k]])
    if (!is.null(d)) {
      abort_input(sprintf(paste0(
        "column `%s` of `%s` must be one variable, not a matrix of %s; give ",
        "each variable a column of its own"),
        names(x)[k], arg, n_of(if (length(d) >= 2L) d[2L] else 1L, "column")),
        call)
    }
  }
  place <- lapply(meta, function(m) {
    if (m %in% names(x)) draw_places(x[[m]], m, arg, call)
  })
  names(place) <- c("chain", "iteration", "draw")
  n <- nrow(x)
  rows <- seq_len(n)
  chain <- NULL
  within <- place$iteration
  within_name <- ".iteration"
  if (is.null(within)) {
    within <- place$draw
    within_name <- ".draw"
  }
  if (!is.null(place$chain)) {
    if (is.null(within)) within <- rows
    rows <- order(place$chain, within)
    twin <- which(duplicated(cbind(place$chain, within)))
    if (length(twin) > 0L && within_name %in% names(x)) {
      abort_input(sprintf(
        "`%s` has two rows of chain %s at %s %s; each draw must have a place of its own",
        arg, format(place$chain[twin[1L]]), within_name,
        format(within[twin[1L]])), call)
    }
    chain <- place$chain[rows]
  } else if (!is.null(place$draw)) {
    rows <- order(place$draw)
    twin <- which(duplicated(place$draw))
    if (length(twin) > 0L) {
      abort_input(sprintf("`%s` has two rows at .draw %s; each draw must have a place of its own",
                          arg, format(place$draw[twin[1L]])), call)
    }
  }
  if (is.null(origin)) {
    origin <- if (inherits(x, "draws_df")) "posterior draws_df" else
      "data frame of draws"
  }
  draws_table(vars, function(k) x[[at[k]]][rows], n, chain, origin,
              rows = rows)
}

# The places of the draws given by column `name`: whole numbers, or labels
# of whole numbers.
draw_places <- function(v, name, arg, call) {
  if (!is.null(dim(v))) {
    abort_input(sprintf("column `%s` of `%s` must be a vector, not %s",
                        name, arg, describe_value(v)), call)
  }
  if (is.factor(v)) v <- as.character(v)
  if (is.character(v)) {
    ok <- !is.na(v) & grepl("^[[:space:]]*[0-9]+[[:space:]]*$", v)
    if (all(ok)) return(as.double(v))
    bad <- which(!ok)[1L]
  } else if (is_numbers(v)) {
    ok <- is.finite(v) & v == trunc(v)
    if (all(ok)) return(as.double(v))
    bad <- which(!ok)[1L]
  } else {
    abort_input(sprintf(
      "column `%s` of `%s` must hold whole numbers, not %s",
      name, arg, describe_value(v)), call)
  }
  abort_input(sprintf(
    "column `%s` of `%s` must hold whole numbers; row %s is %s",
    name, arg, fmt_count(bad),
    if (is.character(v) && !is.na(v[bad])) sprintf('"%s"', v[bad]) else
      format(v[bad])), call)
}

# A draws x variables matrix.
table_matrix <- function(x, arg, call) {
  vars <- colnames(x)
  if (is.null(vars)) vars <- rep("", ncol(x))
  draws_table(vars, function(k) x[, k], nrow(x), NULL, "matrix of draws")
}

# An iterations x chains x variables array, as samplers' as.array() holds
# draws.
table_array <- function(x, arg, call) {
  d <- dim(x)
  vars <- dimnames(x)[[3L]]
  if (is.null(vars)) vars <- rep("", d[3L])
  draws_table(vars, function(k) as.vector(x[, , k]), d[1L] * d[2L],
              rep(seq_len(d[2L]), each = d[1L]),
              "iterations x chains x variables array")
}

# posterior's formats through posterior's own as_draws_df().  A draws_list
# is checked first, chain by chain, since as_draws_df() fills a variable
# missing from one chain with NA.  The dimnames of rvars are kept aside (they
# name classes and features), and the variables indexed by number.
table_posterior <- function(x, arg, call) {
  if (!requireNamespace("posterior", quietly = TRUE)) {
    abort_input(sprintf(
      "`%s` is a posterior %s; install the posterior package to read it",
      arg, class(x)[1L]), call)
  }
  kind <- intersect(class(x), c("draws_array", "draws_matrix", "draws_list",
                                "draws_rvars"))[1L]
  dn <- list()
  if (identical(kind, "draws_list")) check_draws_list(x, arg, call)
  if (identical(kind, "draws_rvars")) {
    for (v in names(x)) {
      if (!is.null(dimnames(x[[v]]))) {
        dn[[v]] <- dimnames(x[[v]])
        dimnames(x[[v]]) <- NULL
      }
    }
  }
  df <- posterior::as_draws_df(x)
  tab <- table_data_frame(df, arg, call,
                          origin = paste("posterior", if (is.na(kind)) "draws" else kind))
  tab$dimnames <- dn
  tab
}

# Every chain of a draws_list holds the variables of the first chain, each
# with as many draws as the others of the chain, and every chain as many
# draws as the first.
check_draws_list <- function(x, arg, call) {
  if (length(x) == 0L) {
    abort_input(sprintf("`%s` has no chains", arg), call)
  }
  first <- names(x[[1L]])
  n_first <- NA_integer_
  for (i in seq_along(x)) {
    vars <- names(x[[i]])
    lacking <- setdiff(first, vars)
    extra <- setdiff(vars, first)
    if (length(lacking) > 0L || length(extra) > 0L) {
      abort_input(if (length(lacking) > 0L) sprintf(
        paste0("chain %d of `%s` has no variable `%s`, which chain 1 has; ",
               "every chain must hold the same variables"),
        i, arg, lacking[1L]) else sprintf(
        paste0("chain %d of `%s` has a variable `%s` that chain 1 lacks; ",
               "every chain must hold the same variables"),
        i, arg, extra[1L]), call)
    }
    dup <- vars[duplicated(vars)]
    if (length(dup) > 0L) {
      abort_input(sprintf("chain %d of `%s` has variable `%s` more than once",
                          i, arg, dup[1L]), call)
    }
    lens <- lengths(x[[i]])
    if (length(lens) > 0L) {
      short <- which(lens != lens[1L])
      if (length(short) > 0L) {
        abort_input(sprintf(paste0(
          "variable `%s` of chain %d of `%s` has %s, variable `%s` %s; ",
          "every variable of a chain must have one draw per iteration"),
          vars[short[1L]], i, arg, n_of(lens[short[1L]], "draw"), vars[1L],
          fmt_count(lens[1L])), call)
      }
      if (i == 1L) n_first <- lens[1L]
      if (lens[1L] != n_first) {
        abort_input(sprintf(
          "chain %d of `%s` has %s, chain 1 %s; a draws_list holds chains of equal length",
          i, arg, n_of(lens[1L], "draw"), fmt_count(n_first)), call)
      }
    }
  }
}

# coda: an mcmc object is a draws x variables matrix (or a vector for one
# variable) of one chain; an mcmc.list a list of such chains.
table_mcmc_list <- function(x, arg, origin, call) {
  chains <- lapply(x, function(ch) {
    m <- unclass(ch)
    attr(m, "mcpar") <- NULL
    if (is.null(dim(m))) m <- matrix(m, ncol = 1L, dimnames = list(NULL, "var1"))
    m
  })
  if (length(chains) == 0L) {
    abort_input(sprintf("`%s` has no chains", arg), call)
  }
  vars <- colnames(chains[[1L]])
  if (is.null(vars)) vars <- rep("", ncol(chains[[1L]]))
  # Variables matched by name in every chain.
  for (i in seq_along(chains)[-1L]) {
    vi <- colnames(chains[[i]])
    if (is.null(vi)) vi <- rep("", ncol(chains[[i]]))
    if (identical(vi, vars)) next
    if (anyDuplicated(vars) > 0L || anyDuplicated(vi) > 0L ||
        !setequal(vi, vars)) {
      lacking <- setdiff(vars, vi)
      abort_input(if (length(lacking) > 0L) sprintf(
        paste0("chain %d of `%s` has no variable `%s`, which chain 1 has; ",
               "every chain must hold the same variables"),
        i, arg, lacking[1L]) else sprintf(
        "chain %d of `%s` must hold the variables of chain 1, each once; it has `%s`",
        i, arg, c(setdiff(vi, vars), vi[duplicated(vi)])[1L]), call)
    }
    chains[[i]] <- chains[[i]][, match(vars, vi), drop = FALSE]
  }
  lens <- vapply(chains, nrow, integer(1))
  draws_table(vars,
              function(k) unlist(lapply(chains, function(m) m[, k]),
                                 use.names = FALSE),
              sum(lens), rep(seq_along(chains), lens), origin)
}
