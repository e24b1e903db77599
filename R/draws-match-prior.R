# Picking the rest of the model out of a table of draws, once the means and
# sds are matched (R/draws-match.R): a class prior per draw, the draws'
# weights, the draws kept by `thin`, `ndraws` and `n_chains`, and the
# warning for a prior or weights the draws hold but the call does not read.

# The columns of a class prior per draw, `prior[c]` by class.
match_prior <- function(tab, o, n_classes, classes, call) {
  prior <- o$prior
  found <- indexed_variables(tab, prior, "[c]", "class probabilities",
                             "give their base name with `prior`", call)
  if (!is.null(found$labels[[1L]])) {
    # Named by class (`prior[setosa]`): matched to the class names.
    if (is.null(classes)) classes <- as.character(seq_len(n_classes))
    found <- indexed_variables(tab, prior, "[c]", "class probabilities", "",
                               call, refs = list(classes))
    stray <- which(vapply(found$ind, anyNA, logical(1)) &
                     lengths(found$ind) == 1L)
    if (length(stray) > 0L) {
      abort_input(sprintf(paste0(
        "variable `%s` of `x` names a class that the means `%s` do not ",
        "have (their classes are %s)"),
        tab$names[found$at[stray[1L]]], o$mu, shorten(classes)), call)
    }
  }
  check_index_count(tab, found, prior, 1L, "[c]",
                    "the probability of class c", call)
  p_at <- found$at
  p_ind <- found$ind
  cc <- unlist(p_ind)
  if (max(cc) != n_classes) {
    abort_input(sprintf(
      "`x` has class probabilities `%s[c]` of %s but means `%s` of %s%s",
      prior, n_of(max(cc), "class", "classes"), o$mu,
      n_of(n_classes, "class", "classes"),
      if (isTRUE(o$prior_unasked)) {
        "; variables `prior[c]` are read as the class prior unless `prior` is given"
      } else ""), call)
  }
  check_once(cc, n_classes, tab$names[p_at],
             function(k) sprintf("%s[%d]", prior, k),
             sprintf("every class probability %s[c], c = 1..%d", prior,
                     n_classes), call)
  p_at[order(cc)]
}

# Base names that samplers' models give a class prior, and bare names they
# give draw weights.
prior_names <- c("pi", "theta", "p", "prior")
weight_names <- c("weight", "weights", "w", "wt")

# A warning, once, for draws that hold what looks like a class prior or
# draw weights when the call neither reads them nor gives `prior` or
# `weights` (NULL included, which says equal on purpose): C variables
# `v[1]`..`v[C]` of a usual name, or of any name whose draws are each a
# simplex, read with an equal prior; or a bare variable of a usual name for
# weights.
warn_unread <- function(tab, given, o, n_classes, call) {
  found <- character()
  if (!"prior" %in% given && !is.character(o$prior)) {
    bases <- unique(sub("(\\[|\\.).*$", "", tab$names))
    bases <- setdiff(bases[bases != ""], c(o$mu, o$sigma))
    bases <- c(intersect(prior_names, bases), setdiff(bases, prior_names))
    for (base in bases) {
      ind <- variable_indices(tab$names, base)
      at <- which(!vapply(ind, is.null, logical(1)))
      k <- unlist(ind[at])
      if (length(at) != n_classes || n_classes < 2L ||
          any(lengths(ind[at]) != 1L) || anyNA(k) ||
          !setequal(k, seq_len(n_classes))) next
      if (!base %in% prior_names) {
        v <- lapply(at, tab$get)
        if (!all(vapply(v, is_numbers, logical(1)))) next
        p <- matrix(as.double(unlist(v)), tab$n)
        if (anyNA(p) || any(p < 0) || any(abs(rowSums(p) - 1) > 1e-6)) next
      }
      found <- sprintf(paste0(
        "`x` holds `%s[c]`, %s per draw that look like a class prior, ",
        "which this call does not read (it takes the classes as equally ",
        "likely); read them with `prior = \"%s\"`, or give `prior`"),
        base, n_of(n_classes, "entry", "entries"), base)
      break
    }
  }
  if (!"weights" %in% given && is.null(o$weights)) {
    w <- intersect(weight_names, tab$names)
    if (length(w) > 0L) {
      found <- c(found, sprintf(paste0(
        "`x` holds `%s`, which looks like draw weights, which this call ",
        "does not read (it weighs the draws equally); read them with ",
        "`weights = \"%s\"`"), w[1L], w[1L]))
    }
  }
  if (length(found) > 0L) warn_input(paste(found, collapse = "; and "), call)
}

# The column of a weight per draw, NULL for a vector of weights (checked
# here by length) or no weights.
match_weights <- function(tab, o, call) {
  weights <- o$weights
  if (is.character(weights)) {
    w_at <- which(tab$names == weights)
    if (length(w_at) != 1L) {
      abort_input(sprintf(if (length(w_at) == 0L) paste0(
        "`x` has no variable `%s` of weights; its variables are %s; give ",
        "its name with `weights`") else
          "`x` has variable `%s` more than once%s; keep one of them",
        weights, if (length(w_at) == 0L) base_names(tab) else ""), call)
    }
    return(w_at)
  }
  if (!is.null(weights) &&
      (!is_numbers(weights) || !is.null(dim(weights)) ||
       length(weights) != tab$n)) {
    abort_input(sprintf(paste0(
      "`weights` must be the name of a variable of `x` or a numeric vector ",
      "of %s, one per draw of `x`, not %s"), n_of(tab$n, "weight"),
      if (is_numbers(weights) && is.null(dim(weights)))
        paste("one of", fmt_count(length(weights))) else
        describe_value(weights)), call)
  }
  NULL
}

# The draws kept (positions in the table), chain after chain, and the chain
# of every draw of the table (NULL when not known).
keep_draws <- function(tab, o, call) {
  thin <- check_count(o$thin, "thin", Inf, call)
  if (is.na(thin)) thin <- 1L
  chain <- tab$chain
  n_chains <- o$n_chains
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
  ndraws <- o$ndraws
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
  list(keep = keep, chain = chain)
}

# The weights of the draws kept, non-negative and finite, not all 0.  A
# vector of weights is in the order of the rows of `x`.
read_weights <- function(tab, o, weight_col, keep, column, call) {
  w <- if (!is.null(weight_col)) column(weight_col) else if
    (is.null(tab$rows)) as.double(o$weights)[keep] else
      as.double(o$weights)[tab$rows[keep]]
  if (identical(o$weights, ".log_weight")) {
    # posterior's log weights.  A variable `weight` beside them whose log
    # they are (as as_draws_df() of a classifier object writes them) gives
    # the weights to the bit, which their exp() would not.
    exact <- which(tab$names == "weight")
    w <- if (length(exact) == 1L && identical(log(column(exact)), w)) {
      column(exact)
    } else if (anyNA(w) || all(w == -Inf)) w else exp(w - max(w))
  }
  what_w <- if (is.null(weight_col)) "`weights`" else
    sprintf("variable `%s` of `x`", o$weights)
  bad <- which(!is.finite(w) | w < 0)
  if (length(bad) > 0L) {
    at <- keep[bad[1L]]
    abort_input(sprintf(
      "every weight must be a non-negative finite number; %s is %s",
      if (!is.null(weight_col)) {
        sprintf("%s in draw %s", what_w, fmt_count(at))
      } else {
        sprintf("element %s of `weights`",
                fmt_count(if (is.null(tab$rows)) at else tab$rows[at]))
      }, format(w[bad[1L]])), call)
  }
  if (all(w == 0)) {
    abort_input(sprintf("%s must not weigh every draw kept 0", what_w), call)
  }
  w
}

# One simplex per draw (a draws x classes matrix from the variables `vars`):
# non-negative, summing to 1 within 1e-6 (as a sampler's output written with
# six significant digits sums), then divided by its sum where that is more
# than 1e-8 from 1.  Closer to 1 it is taken as gau_draws() takes it, so that
# draws written from a classifier object read back to the bit.  Returned
# classes x draws.
prior_draws <- function(p, vars, keep, classes, call) {
  bad <- which(!is.finite(p) | p < 0, arr.ind = TRUE)
  if (length(bad) > 0L) {
    abort_input(sprintf(paste0(
      "every draw of `prior` must be a class probability, a non-negative ",
      "finite number; variable `%s` of `x` in draw %s is %s"),
      vars[bad[1L, 2L]], fmt_count(keep[bad[1L, 1L]]),
      format(p[bad[1L, , drop = FALSE]])), call)
  }
  total <- rowSums(p)
  off <- which(abs(total - 1) > 1e-6)
  if (length(off) > 0L) {
    abort_input(sprintf(paste0(
      "every draw of `prior` must be a simplex, class probabilities that sum ",
      "to 1; the variables %s of `x` in draw %s sum to %s"),
      shorten(paste0("`", vars, "`")), fmt_count(keep[off[1L]]),
      format(total[off[1L]], digits = 15)), call)
  }
  total[abs(total - 1) <= 1e-8] <- 1
  out <- t(p / total)
  dimnames(out) <- list(class = classes, draw = NULL)
  out
}
