# Converters: draws as samplers and the posterior and coda packages hand them
# out, into the classifier object.  Each method reads its object's documented
# structure into a table of variables (draws chain after chain, each chain in
# order), and gau_from_table() picks the class means and standard deviations
# out of the table by name.  No package is needed to read an object: an
# object of a class these methods know has the structure documented by the
# package that made it.

as_gau_draws <- function(x, ...) UseMethod("as_gau_draws")

as_gau_draws.default <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  not_draws(x, call)
}

not_draws <- function(x, call) {
  abort_input(sprintf(paste0(
    "`x` must hold posterior draws: a posterior draws object, a coda mcmc ",
    "or mcmc.list, a data frame or a matrix with one column per variable, ",
    "or an iterations x chains x variables array; not %s"),
    describe_value(x)
  ), call)
}

as_gau_draws.gau_draws <- function(x, ...) x

as_gau_draws.data.frame <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  gau_from_table(table_data_frame(x, "x", call), call, ...)
}

as_gau_draws.draws_df <- as_gau_draws.data.frame

as_gau_draws.matrix <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  if (!is_numbers(x)) not_draws(x, call)
  gau_from_table(table_matrix(x, "x", call), call, ...)
}

as_gau_draws.draws_matrix <- as_gau_draws.matrix

as_gau_draws.array <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  if (!is_numbers(x) || length(dim(x)) != 3L) not_draws(x, call)
  gau_from_table(table_array(x, "x", call), call, ...)
}

as_gau_draws.draws_array <- as_gau_draws.array

as_gau_draws.draws_list <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  gau_from_table(table_draws_list(x, "x", call), call, ...)
}

as_gau_draws.draws_rvars <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  gau_from_table(table_rvars(x, "x", call), call, ...)
}

as_gau_draws.mcmc <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  gau_from_table(table_mcmc_list(list(x), "x", "coda mcmc", call), call, ...)
}

as_gau_draws.mcmc.list <- function(x, ...) {
  call <- generic_call(as_gau_draws)
  gau_from_table(table_mcmc_list(x, "x", "coda mcmc.list", call), call, ...)
}

# A table of draws: `names` of the variables (as given, duplicates kept),
# `get(k)` the draws of variable k, `n` the number of draws, `chain` the
# chain of each draw (NULL when not known) and `origin`, a few words on
# where it came from.
draws_table <- function(names, get, n, chain, origin) {
  list(names = names, get = get, n = n, chain = chain, origin = origin)
}

# The table of any object the converters know, or NULL.
any_draws_table <- function(x, arg, call) {
  if (inherits(x, "draws_rvars")) return(table_rvars(x, arg, call))
  if (inherits(x, "draws_list")) return(table_draws_list(x, arg, call))
  if (inherits(x, "mcmc.list")) {
    return(table_mcmc_list(x, arg, "coda mcmc.list", call))
  }
  if (inherits(x, "mcmc")) {
    return(table_mcmc_list(list(x), arg, "coda mcmc", call))
  }
  if (is.data.frame(x)) return(table_data_frame(x, arg, call))
  if (is_numbers(x) && length(dim(x)) == 2L) return(table_matrix(x, arg, call))
  if (is_numbers(x) && length(dim(x)) == 3L) return(table_array(x, arg, call))
  NULL
}

# Data frames (posterior's draws_df among them): a column per variable; the
# columns .chain, .iteration and .draw say where each draw belongs, and the
# rows are put chain after chain, each chain by iteration.
table_data_frame <- function(x, arg, call) {
  meta <- c(".chain", ".iteration", ".draw")
  vars <- setdiff(names(x), meta)
  chain <- if (".chain" %in% names(x)) as.integer(x[[".chain"]])
  rows <- seq_len(nrow(x))
  if (!is.null(chain)) {
    iteration <- if (".iteration" %in% names(x)) x[[".iteration"]] else rows
    rows <- order(chain, iteration)
    chain <- chain[rows]
  }
  at <- match(vars, names(x))
  draws_table(vars, function(k) x[[at[k]]][rows], nrow(x), chain,
              if (inherits(x, "draws_df")) "posterior draws_df" else
                "data frame of draws")
}

# A draws x variables matrix; posterior's draws_matrix also records its
# number of chains (attribute "nchains"), its rows being chain after chain.
table_matrix <- function(x, arg, call) {
  vars <- colnames(x)
  if (is.null(vars)) vars <- rep("", ncol(x))
  nchains <- attr(x, "nchains")
  chain <- if (!is.null(nchains) && nrow(x) %% nchains == 0) {
    rep(seq_len(nchains), each = nrow(x) %/% nchains)
  }
  draws_table(vars, function(k) x[, k], nrow(x), chain,
              if (inherits(x, "draws_matrix")) "posterior draws_matrix" else
                "matrix of draws")
}

# An iterations x chains x variables array, as posterior's draws_array (and
# samplers' as.array()) hold draws.
table_array <- function(x, arg, call) {
  d <- dim(x)
  vars <- dimnames(x)[[3L]]
  if (is.null(vars)) vars <- rep("", d[3L])
  draws_table(vars, function(k) as.vector(x[, , k]), d[1L] * d[2L],
              rep(seq_len(d[2L]), each = d[1L]),
              if (inherits(x, "draws_array")) "posterior draws_array" else
                "iterations x chains x variables array")
}

# posterior's draws_list: a list of chains, each a named list of variables.
table_draws_list <- function(x, arg, call) {
  if (length(x) == 0L) {
    abort_input(sprintf("`%s` has no chains", arg), call)
  }
  vars <- names(x[[1L]])
  lens <- vapply(x, function(ch) length(ch[[1L]]), integer(1))
  draws_table(vars,
              function(k) unlist(lapply(x, `[[`, k), use.names = FALSE),
              sum(lens), rep(seq_along(x), lens), "posterior draws_list")
}

# posterior's draws_rvars: a list of random variables, each holding its draws
# in attribute "draws" (draws first, then the variable's own dimensions) and
# its number of chains in "nchains".  Elements are named as posterior names
# them when it flattens them: `mu[j,c]`, `sigma[j]`, or the bare name of a
# variable of length one.
table_rvars <- function(x, arg, call) {
  vars <- character()
  cols <- list()
  n <- NA_integer_
  nchains <- 1L
  for (v in names(x)) {
    d <- attr(x[[v]], "draws")
    dd <- dim(d)
    n <- dd[1L]
    nchains <- attr(x[[v]], "nchains")
    m <- matrix(d, nrow = dd[1L])
    inner <- dd[-1L]
    names_v <- if (prod(inner) == 1L && length(inner) <= 1L) v else {
      ind <- arrayInd(seq_len(prod(inner)), inner)
      sprintf("%s[%s]", v, apply(ind, 1L, paste, collapse = ","))
    }
    vars <- c(vars, names_v)
    cols <- c(cols, lapply(seq_len(ncol(m)), function(k) m[, k]))
  }
  if (is.null(nchains) || is.na(n) || n %% nchains != 0) nchains <- NA
  chain <- if (!is.na(nchains)) rep(seq_len(nchains), each = n %/% nchains)
  draws_table(vars, function(k) cols[[k]], if (is.na(n)) 0L else n, chain,
              "posterior draws_rvars")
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
  same <- vapply(chains, function(m) identical(colnames(m), colnames(chains[[1L]])),
                 logical(1))
  if (!all(same)) {
    abort_input(sprintf(
      "the chains of `%s` must hold the same variables; chain %d differs from chain 1",
      arg, which(!same)[1L]
    ), call)
  }
  lens <- vapply(chains, nrow, integer(1))
  draws_table(vars,
              function(k) unlist(lapply(chains, function(m) m[, k]),
                                 use.names = FALSE),
              sum(lens), rep(seq_along(chains), lens), origin)
}

# The indices of the variables of base name `base` among `names`: `base[i,j]`
# (Stan's and JAGS's naming) or `base.i.j` (as in CSV headers of samplers),
# integer(0) for the bare name, NULL for the names of other variables.  NA
# marks an index that is not a whole number of 1 or more.
variable_indices <- function(names, base) {
  n <- nchar(base)
  ours <- substr(names, 1L, n) == base
  rest <- substring(names, n + 1L)
  out <- vector("list", length(names))
  bracket <- ours & grepl("^\\[[^]]*\\]$", rest)
  dotted <- ours & grepl("^(\\.[0-9]+)+$", rest)
  bare <- ours & rest == ""
  to_index <- function(parts) {
    parts <- trimws(parts)
    ok <- grepl("^[0-9]+$", parts)
    i <- suppressWarnings(as.integer(parts))
    i[!ok | is.na(i) | i < 1L] <- NA_integer_
    i
  }
  out[bracket] <- lapply(
    strsplit(substr(rest[bracket], 2L, nchar(rest[bracket]) - 1L), ",",
             fixed = TRUE),
    to_index
  )
  out[dotted] <- lapply(strsplit(substring(rest[dotted], 2L), ".", fixed = TRUE),
                        to_index)
  out[bare] <- list(integer(0))
  out
}

# Draws kept: every `thin`-th draw of each chain (from its first), then, with
# `ndraws`, that many spread evenly over what is left (first and last kept).
# Deterministic, so a converted object is the same every time.
spread_draws <- function(n, ndraws) {
  if (ndraws >= n) return(seq_len(n))
  round(seq(1, n, length.out = ndraws))
}

gau_from_table <- function(tab, call, mu = "mu", sigma = "sigma",
                           index = c("feature_class", "class_feature"),
                           classes = NULL, features = NULL, prior = NULL,
                           thin = 1, ndraws = NULL, n_chains = NULL,
                           n_obs = NA, origin = NULL, ...) {
  extra <- list(...)
  if (length(extra) > 0L) {
    check_dots_names(extra, setdiff(names(formals()), c("tab", "call", "...")),
                     "as_gau_draws()", call)
    abort_input(sprintf(
      "as_gau_draws() takes %s more than it knows; give its options by name",
      n_of(length(extra), "argument")), call)
  }
  for (arg in c("mu", "sigma")) {
    value <- get(arg)
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        value == "") {
      abort_input(sprintf(
        "`%s` must be the base name of a variable, one string, not %s",
        arg, describe_value(value)
      ), call)
    }
  }
  index <- check_choice(index, c("feature_class", "class_feature"), "index",
                        call)
  if (all(tab$names == "")) {
    abort_input(sprintf(paste0(
      "`x` must name its variables (%s[j,c] for the mean of feature j in ",
      "class c, %s[j] for the standard deviation of feature j)"), mu, sigma),
      call)
  }

  # The class means: two indices each, every (j, c) exactly once.
  mu_ind <- variable_indices(tab$names, mu)
  mu_at <- which(!vapply(mu_ind, is.null, logical(1)))
  if (length(mu_at) == 0L) {
    abort_input(sprintf(paste0(
      "`x` has no variables `%s[j,c]` of class means; its variables are %s; ",
      "give the base name of the means with `mu`"),
      mu, shorten(unique(sub("(\\[|\\.).*$", "", tab$names)))
    ), call)
  }
  mu_ind <- mu_ind[mu_at]
  bad <- which(lengths(mu_ind) != 2L | vapply(mu_ind, anyNA, logical(1)))
  if (length(bad) > 0L) {
    abort_input(sprintf(paste0(
      "variable `%s` of `x` must have two whole-number indices, `%s[j,c]` ",
      "for the mean of feature j in class c"),
      tab$names[mu_at[bad[1L]]], mu
    ), call)
  }
  jc <- do.call(rbind, mu_ind)
  if (index == "class_feature") jc <- jc[, 2:1, drop = FALSE]
  n_features <- max(jc[, 1L])
  n_classes <- max(jc[, 2L])
  mu_name <- function(j, c) {
    if (index == "feature_class") sprintf("%s[%d,%d]", mu, j, c) else
      sprintf("%s[%d,%d]", mu, c, j)
  }
  key <- jc[, 1L] + n_features * (jc[, 2L] - 1L)
  check_once(key, n_features * n_classes, tab$names[mu_at], function(k) {
    mu_name((k - 1L) %% n_features + 1L, (k - 1L) %/% n_features + 1L)
  }, sprintf(if (index == "feature_class")
    "every mean %1$s[j,c], feature j = 1..%2$d and class c = 1..%3$d" else
    "every mean %1$s[c,j], class c = 1..%3$d and feature j = 1..%2$d",
    mu, n_features, n_classes), call)
  mu_cols <- mu_at[order(key)]

  # The standard deviations: one index (the feature), or one bare variable
  # shared by every feature.
  sd_ind <- variable_indices(tab$names, sigma)
  sd_at <- which(!vapply(sd_ind, is.null, logical(1)))
  if (length(sd_at) == 0L) {
    abort_input(sprintf(paste0(
      "`x` has no variables `%s[j]` of standard deviations; its variables ",
      "are %s; give their base name with `sigma`"),
      sigma, shorten(unique(sub("(\\[|\\.).*$", "", tab$names)))
    ), call)
  }
  sd_ind <- sd_ind[sd_at]
  if (length(sd_at) == 1L && length(sd_ind[[1L]]) == 0L) {
    sd_cols <- rep(sd_at, n_features)
  } else {
    bad <- which(lengths(sd_ind) != 1L | vapply(sd_ind, anyNA, logical(1)))
    if (length(bad) > 0L) {
      abort_input(sprintf(paste0(
        "variable `%s` of `x` must have one whole-number index, `%s[j]` for ",
        "the standard deviation of feature j"),
        tab$names[sd_at[bad[1L]]], sigma
      ), call)
    }
    j <- unlist(sd_ind)
    if (max(j) != n_features) {
      hint <- if (index == "feature_class" && max(j) == n_classes) {
        '; if the first index of the means is the class, say `index = "class_feature"`'
      } else if (index == "class_feature" && max(j) == n_classes) {
        '; if the first index of the means is the feature, say `index = "feature_class"`'
      } else ""
      abort_input(sprintf(paste0(
        "`x` has standard deviations `%s[j]` of %s but means `%s` of %s%s"),
        sigma, n_of(max(j), "feature"),
        if (index == "feature_class") paste0(mu, "[j,c]") else paste0(mu, "[c,j]"),
        n_of(n_features, "feature"), hint
      ), call)
    }
    check_once(j, n_features, tab$names[sd_at],
               function(k) sprintf("%s[%d]", sigma, k),
               sprintf("every standard deviation %s[j], j = 1..%d",
                       sigma, n_features), call)
    sd_cols <- sd_at[order(j)]
  }

  for (what in c("classes", "features")) {
    value <- get(what)
    n <- if (what == "classes") n_classes else n_features
    if (!is.null(value) && length(value) != n) {
      which_index <- if ((what == "classes") == (index == "feature_class"))
        "second" else "first"
      abort_input(sprintf(paste0(
        "`%s` names %s but the %s index of `%s` (the %s) runs to %d; ",
        "if the indices of the means are the other way round, say `index = \"%s\"`"),
        what, fmt_count(length(value)), sub("es$|s$", "", what), mu,
        which_index, n,
        if (index == "feature_class") "class_feature" else "feature_class"
      ), call)
    }
  }

  # The draws kept, chain after chain.
  thin <- check_count(thin, "thin", Inf, call)
  if (is.na(thin)) thin <- 1L
  chain <- tab$chain
  if (!is.null(n_chains)) {
    if (!is.null(chain)) {
      abort_input(sprintf(paste0(
        "`n_chains` is for draws that do not record their chains; `x` is a ",
        "%s, which has %s"), tab$origin, n_of(length(unique(chain)), "chain")),
        call)
    }
    n_chains <- check_count(n_chains, "n_chains", max(tab$n, 1), call)
    if (!is.na(n_chains)) {
      if (tab$n %% n_chains != 0L) {
        abort_input(sprintf(
          "`n_chains` must divide the %s of `x` into equal chains, not %s",
          n_of(tab$n, "draw"), fmt_count(n_chains)
        ), call)
      }
      chain <- rep(seq_len(n_chains), each = tab$n %/% n_chains)
    }
  }
  keep <- if (is.null(chain)) seq(1L, tab$n, by = thin) else {
    unlist(lapply(split(seq_len(tab$n), chain),
                  function(r) r[seq(1L, length(r), by = thin)]),
           use.names = FALSE)
  }
  if (tab$n == 0L) keep <- integer(0)
  if (!is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", Inf, call)
    if (is.na(ndraws) || ndraws > length(keep)) {
      abort_input(sprintf(
        "`ndraws` must be at most the %s of `x`%s, not %s",
        n_of(length(keep), "draw"),
        if (thin > 1L) " left after thinning" else "", format(ndraws)
      ), call)
    }
    keep <- keep[spread_draws(length(keep), ndraws)]
  }
  n_draws <- length(keep)
  if (n_draws == 0L) abort_input("`x` has no draws", call)

  column <- function(k) {
    v <- tab$get(k)
    if (!is_numbers(v)) {
      abort_input(sprintf("variable `%s` of `x` must be numeric, not %s",
                          tab$names[k], describe_value(v)), call)
    }
    as.double(v)[keep]
  }
  mu_draws <- array(
    t(matrix(unlist(lapply(mu_cols, column)), n_draws, length(mu_cols))),
    c(n_features, n_classes, n_draws)
  )
  sigma_draws <- t(matrix(unlist(lapply(sd_cols, column)), n_draws,
                          n_features))
  if (is.null(classes)) classes <- as.character(seq_len(n_classes))
  classes <- check_names(classes, n_classes, "classes", "class", call)
  features <- check_names(features, n_features, "features", "feature", call)
  dimnames(mu_draws) <- list(features, classes, NULL)
  dimnames(sigma_draws) <- list(features, NULL)
  check_draw_values(mu_draws, sigma_draws, function(at) {
    var <- if (at$arg == "sigma") tab$names[sd_cols[at$feature]] else
      tab$names[mu_cols[at$feature + n_features * (at$class - 1L)]]
    sprintf("variable `%s` of `x` in draw %s", var, fmt_count(keep[at$draw]))
  }, call)

  if (is.null(origin)) {
    origin <- sprintf("%s, %s and %s", tab$origin,
                      if (index == "feature_class") paste0(mu, "[j,c]") else
                        paste0(mu, "[c,j]"),
                      if (length(sd_ind[[1L]]) == 0L) sigma else
                        paste0(sigma, "[j]"))
    if (thin > 1L) origin <- paste0(origin, sprintf(", every %s draw",
                                                    ordinal(thin)))
    if (!is.null(ndraws)) origin <- paste0(origin, sprintf(
      ", %s of %s draws", fmt_count(n_draws), fmt_count(tab$n)))
  }
  n_kept_chains <- if (is.null(chain)) NA else length(unique(chain[keep]))
  build_gau_draws(mu_draws, sigma_draws, prior, classes, features,
                  n_kept_chains, n_obs, origin, call)
}

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else
    switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}

# Every key 1..n present exactly once among `keys` (one per variable named in
# `vars`), else an error naming a duplicated or missing variable.
check_once <- function(keys, n, vars, name_of, what, call) {
  dup <- which(duplicated(keys))
  if (length(dup) > 0L) {
    twins <- vars[keys == keys[dup[1L]]]
    abort_input(sprintf(
      "`x` has %s more than once: %s; keep one of them",
      name_of(keys[dup[1L]]), paste0("`", twins, "`", collapse = " and ")
    ), call)
  }
  missing <- setdiff(seq_len(n), keys)
  if (length(missing) > 0L) {
    abort_input(sprintf(
      "`x` has no variable `%s`%s; %s must be present",
      name_of(missing[1L]),
      if (length(missing) > 1L) sprintf(" (nor %s more)",
                                         fmt_count(length(missing) - 1L)) else "",
      what
    ), call)
  }
}

# rate draws for comp_adjfactor(): a posterior or coda object holding one
# variable, or a one-column matrix of draws, as the plain vector of its
# draws (chain after chain); any other value is returned as it is.
rate_draws <- function(rate, call) {
  draws_object <- inherits(rate, c("draws", "mcmc", "mcmc.list"))
  if (!draws_object && !(is_numbers(rate) && length(dim(rate)) == 2L)) {
    return(rate)
  }
  if (!draws_object && ncol(rate) != 1L) {
    abort_input(sprintf(paste0(
      "`rate` must be a numeric vector, not a numeric matrix of %s; pass the ",
      "one column that holds the rate draws"), n_of(ncol(rate), "column")),
      call)
  }
  tab <- any_draws_table(rate, "rate", call)
  if (is.null(tab)) return(rate)
  if (length(tab$names) != 1L) {
    abort_input(sprintf(paste0(
      "`rate` must hold the draws of one variable, not %s (%s); pick the ",
      "rate, e.g. with posterior::subset_draws()"),
      fmt_count(length(tab$names)), shorten(tab$names)
    ), call)
  }
  as.vector(tab$get(1L))
}
