# Picking the model's variables out of a table of draws by name: the class
# means, the standard deviations, a per-draw prior and weights.

# The indices of the variables of base name `base` among `names`: `base[i,j]`
# (Stan's and JAGS's naming) or `base.i.j` (as in CSV headers of samplers),
# integer(0) for the bare name, NULL for the names of other variables.  NA
# marks an index that is not a whole number of 1 or more, nor a name.
# Indices may be names, as posterior writes an rvar with dimnames
# (`mu[Sepal.Length,setosa]`): a dimension with any label that is not a
# whole number is named, and its labels are numbered by `refs[[k]]` when
# given (the names the means set), else in order of first appearance, as
# posterior numbers them.  The names of the named dimensions (NULL for the
# numbered ones) come in the attribute "labels".
variable_indices <- function(names, base, refs = list()) {
  n <- nchar(base)
  ours <- substr(names, 1L, n) == base
  rest <- substring(names, n + 1L)
  out <- vector("list", length(names))
  bracket <- ours & grepl("^\\[[^]]*\\]$", rest)
  dotted <- ours & grepl("^(\\.[0-9]+)+$", rest)
  bare <- ours & rest == ""
  out[bracket] <- strsplit(substr(rest[bracket], 2L, nchar(rest[bracket]) - 1L),
                           ",", fixed = TRUE)
  out[dotted] <- strsplit(substring(rest[dotted], 2L), ".", fixed = TRUE)
  found <- which(bracket | dotted | bare)
  # Every label at once: its variable and its place among the indices.
  counts <- lengths(out[found])
  lab <- trimws(unlist(out[found], use.names = FALSE))
  place <- sequence(counts)
  whole <- grepl("^[0-9]+$", lab)
  labels <- vector("list", max(c(0L, counts)))
  index <- rep(NA_integer_, length(lab))
  index[whole] <- suppressWarnings(as.integer(lab[whole]))
  for (k in seq_along(labels)) {
    here <- place == k
    ref <- if (k <= length(refs)) refs[[k]]
    if (is.null(ref) && all(whole[here] | lab[here] == "")) next
    labels[[k]] <- if (is.null(ref)) unique(lab[here & lab != ""]) else ref
    index[here] <- match(lab[here], labels[[k]])
  }
  index[!is.na(index) & index < 1L] <- NA_integer_
  out[found] <- unname(split(index, factor(rep(seq_along(found), counts),
                                           levels = seq_along(found))))
  structure(out, labels = labels)
}

# Base names of variables that by wide convention hold precisions or
# variances rather than standard deviations.
not_sd_name <- paste0("^(tau|tau2|tausq|prec|precision|precisions|var|",
                      "variance|variances|sigma2|sigmasq|sigma_sq|sig2|sigsq|",
                      "s2)([._].*)?$")

# The variables of base name `base` (`form` shows their indices, `what`
# says what they hold, `hint` how to name them otherwise): their columns and
# their parsed indices, or an error listing the variables there are.
indexed_variables <- function(tab, base, form, what, hint, call,
                              refs = list()) {
  ind <- variable_indices(tab$names, base, refs)
  at <- which(!vapply(ind, is.null, logical(1)))
  if (length(at) == 0L) {
    abort_input(sprintf(
      "`x` has no variables `%s%s` of %s; its variables are %s; %s",
      base, form, what, base_names(tab), hint), call)
  }
  list(at = at, ind = ind[at], labels = attr(ind, "labels"))
}

# Every variable found by indexed_variables() has `n_index` (1 or 2)
# whole-number indices; `meaning` says what one variable is.
check_index_count <- function(tab, found, base, n_index, form, meaning,
                              call) {
  ind <- found$ind
  bad <- which(lengths(ind) != n_index | vapply(ind, anyNA, logical(1)))
  if (length(bad) > 0L) {
    abort_input(sprintf(
      "variable `%s` of `x` must have %s, `%s%s` for %s",
      tab$names[found$at[bad[1L]]],
      if (n_index == 1L) "one whole-number index" else
        "two whole-number indices",
      base, form, meaning), call)
  }
}

# The columns of the class means in the object's order (feature fastest),
# the numbers of features and classes, and the index order.
match_means <- function(tab, o, call) {
  mu <- o$mu
  index <- o$index
  found <- indexed_variables(tab, mu, "[j,c]", "class means",
                             "give the base name of the means with `mu`", call)
  check_index_count(tab, found, mu, 2L, "[j,c]",
                    "the mean of feature j in class c", call)
  mu_at <- found$at
  mu_ind <- found$ind
  ab <- do.call(rbind, mu_ind)
  n_a <- max(ab[, 1L])
  n_b <- max(ab[, 2L])
  # Completeness does not depend on which index is the feature; with both
  # indices running equally far, the sizes cannot tell it.
  open_order <- !o$index_given && n_a == n_b && n_a > 1L
  if (open_order) {
    # Names the draws carry can settle it: the feature names of a
    # per-feature sd are those of one index of the means only.
    dn_a <- tab$dimnames[[mu]][[1L]]
    dn_b <- tab$dimnames[[mu]][[2L]]
    dn_sd <- tab$dimnames[[o$sigma]][[1L]]
    if (!is.null(dn_sd) && !setequal(dn_a, dn_b)) {
      if (setequal(dn_a, dn_sd)) {
        index <- "feature_class"
        open_order <- FALSE
      } else if (setequal(dn_b, dn_sd)) {
        index <- "class_feature"
        open_order <- FALSE
      }
    }
  }
  check_once(ab[, 1L] + as.double(n_a) * (ab[, 2L] - 1), as.double(n_a) * n_b,
             tab$names[mu_at], function(k) {
    sprintf("%s[%d,%d]", mu, (k - 1) %% n_a + 1, (k - 1) %/% n_a + 1)
  }, if (open_order) {
    sprintf("every mean %s[i,k], i = 1..%d and k = 1..%d", mu, n_a, n_b)
  } else if (index == "feature_class") {
    sprintf("every mean %s[j,c], feature j = 1..%d and class c = 1..%d",
            mu, n_a, n_b)
  } else {
    sprintf("every mean %s[c,j], class c = 1..%d and feature j = 1..%d",
            mu, n_a, n_b)
  }, call)
  if (open_order) {
    abort_input(sprintf(paste0(
      "both indices of the means `%1$s` run to %2$d, so the sizes cannot ",
      "tell which is the feature; say `index = \"feature_class\"` for ",
      "%1$s[j,c] (feature first) or `index = \"class_feature\"` for ",
      "%1$s[c,j] (class first)"), mu, n_a), call)
  }
  jc <- if (index == "class_feature") ab[, 2:1, drop = FALSE] else ab
  n_features <- max(jc[, 1L])
  key <- jc[, 1L] + n_features * (jc[, 2L] - 1L)
  list(cols = mu_at[order(key)], n_features = n_features,
       n_classes = max(jc[, 2L]), index = index)
}

# The columns of the standard deviations (or precisions, variances) by
# feature: one index each, or one bare variable shared by every feature.
match_sds <- function(tab, o, means, call) {
  sigma <- o$sigma
  named <- all(c(o$mu, sigma) %in% tab$parsed)
  mu_form <- if (o$index == "feature_class") paste0(o$mu, "[j,c]") else
    paste0(o$mu, "[c,j]")
  # Named sds are numbered by the feature names of the means.
  dn_mu <- tab$dimnames[[o$mu]]
  refs <- list(if (length(dn_mu) == 2L) {
    dn_mu[[if (o$index == "feature_class") 1L else 2L]]
  })
  found <- indexed_variables(tab, sigma, "[j]", o$what_sd,
                             "give their base name with `sigma`", call,
                             refs = if (named) refs)
  sd_at <- found$at
  sd_ind <- found$ind
  if (length(sd_at) == 1L && length(sd_ind[[1L]]) == 0L) {
    # One sd for every feature: nothing else counts the features, so which
    # index of the means is the feature must be stated (or follow from the
    # names given, checked in carried_names()).
    if (!o$index_given && is.null(o$classes) && is.null(o$features) &&
        is.null(dn_mu)) {
      abort_input(sprintf(paste0(
        "`x` has one %s `%s` shared by every feature, so nothing tells ",
        "whether the means `%s` are %s[j,c] of %s and %s or %s[c,j] of ",
        "%s and %s; say `index = \"feature_class\"` or ",
        "`index = \"class_feature\"`"),
        sub("s$", "", o$what_sd), sigma, o$mu, o$mu,
        n_of(means$n_features, "feature"),
        n_of(means$n_classes, "class", "classes"), o$mu,
        n_of(means$n_features, "class", "classes"),
        n_of(means$n_classes, "feature")), call)
    }
    return(list(cols = rep(sd_at, means$n_features), shared = TRUE))
  }
  if (named) {
    stray <- which(vapply(sd_ind, anyNA, logical(1)) & lengths(sd_ind) == 1L)
    if (length(stray) > 0L) {
      abort_input(sprintf(paste0(
        "variable `%s` of `x` names a feature that the means `%s` do not ",
        "have (their features are %s)"),
        tab$names[sd_at[stray[1L]]], mu_form, shorten(refs[[1L]])), call)
    }
  }
  one <- sub("s$", "", o$what_sd)
  check_index_count(tab, found, sigma, 1L, "[j]",
                    sprintf("the %s of feature j", one), call)
  j <- unlist(sd_ind)
  if (max(j) != means$n_features) {
    hint <- if (max(j) == means$n_classes) {
      sprintf('; if the first index of the means is the %s, say `index = "%s"`',
              if (o$index == "feature_class") "class" else "feature",
              if (o$index == "feature_class") "class_feature" else
                "feature_class")
    } else ""
    abort_input(sprintf(
      "`x` has %s `%s[j]` of %s but means `%s` of %s%s",
      o$what_sd, sigma, n_of(max(j), "feature"), mu_form,
      n_of(means$n_features, "feature"), hint
    ), call)
  }
  check_once(j, means$n_features, tab$names[sd_at],
             function(k) sprintf("%s[%d]", sigma, k),
             sprintf("every %s %s[j], j = 1..%d", one, sigma,
                     means$n_features), call)
  list(cols = sd_at[order(j)], shared = FALSE,
       labels = found$labels[[1L]])
}

# Class and feature names: as given, or as the variables carry them
# (posterior's rvars), in index order; given names must agree with carried
# ones, and both must fit the sizes of the means.
carried_names <- function(tab, o, means, sds, call) {
  out <- list(classes = o$classes, features = o$features)
  dn_mu <- tab$dimnames[[o$mu]]
  dn_sd <- if (sds$shared) NULL else tab$dimnames[[o$sigma]][[1L]]
  if (!is.null(dn_mu)) {
    if (o$index == "class_feature") dn_mu <- rev(dn_mu)
    if (!is.null(dn_mu[[1L]]) && !is.null(dn_sd) &&
        !identical(dn_mu[[1L]], dn_sd)) {
      abort_input(sprintf(paste0(
        "the feature names of `%s` (%s) and `%s` (%s) in `x` differ; if ",
        "the first index of the means is the class, say `index = \"%s\"`"),
        o$mu, shorten(dn_mu[[1L]]), o$sigma, shorten(dn_sd),
        if (o$index == "feature_class") "class_feature" else "feature_class"),
        call)
    }
    for (what in c("features", "classes")) {
      from_x <- dn_mu[[if (what == "features") 1L else 2L]]
      given <- out[[what]]
      if (is.null(from_x)) next
      if (is.null(given)) {
        out[[what]] <- from_x
      } else if (!identical(as.character(given), from_x)) {
        abort_input(sprintf(paste0(
          "`%s` (%s) differs from the names `x` gives its %s (%s); leave ",
          "`%s` out, or give the same names in the same order"),
          what, shorten(as.character(given)), what, shorten(from_x), what),
          call)
      }
    }
  }
  if (is.null(out$features)) out["features"] <- list(dn_sd)
  for (what in c("classes", "features")) {
    value <- out[[what]]
    n <- if (what == "classes") means$n_classes else means$n_features
    if (!is.null(value) && length(value) != n) {
      which_index <- if ((what == "classes") == (o$index == "feature_class"))
        "second" else "first"
      other <- if (what == "classes") means$n_features else means$n_classes
      # Swapping the indices is the cure only where it gives the count.
      cure <- if (length(value) == other && !o$index_given) {
        sprintf(paste0("if the indices of the means are the other way ",
                       "round, say `index = \"%s\"`"),
                if (o$index == "feature_class") "class_feature" else
                  "feature_class")
      } else {
        sprintf("give one name per %s",
                if (what == "classes") "class" else "feature")
      }
      abort_input(sprintf(
        "`%s` names %s but the %s index of `%s` (the %s) runs to %d; %s",
        what, fmt_count(length(value)),
        if (what == "classes") "class" else "feature", o$mu,
        which_index, n, cure), call)
    }
  }
  out
}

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

# Indices that are names (`mu[Sepal.Length,setosa]`, as posterior writes an
# rvar with dimnames) become the dimnames of their base name, for the bases
# in `bases` whose dimnames `tab` does not carry already; `tab$parsed` lists
# the bases so named.
named_indices <- function(tab, bases) {
  tab$parsed <- character()
  for (base in unique(bases)) {
    if (!is.null(tab$dimnames[[base]])) next
    labels <- attr(variable_indices(tab$names, base), "labels")
    if (any(!vapply(labels, is.null, logical(1)))) {
      tab$dimnames[[base]] <- labels
      tab$parsed <- c(tab$parsed, base)
    }
  }
  tab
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

# The base names of the variables of a table, for messages.
base_names <- function(tab) {
  shorten(unique(sub("(\\[|\\.).*$", "", tab$names)))
}

# Every key 1..n present exactly once among `keys` (one per variable named in
# `vars`; keys are whole numbers from 1 up, possibly beyond n), else an error
# naming a duplicated or missing variable.  Works on the keys alone, so a
# huge n costs nothing.
check_once <- function(keys, n, vars, name_of, what, call) {
  dup <- which(duplicated(keys))
  if (length(dup) > 0L) {
    twins <- vars[keys == keys[dup[1L]]]
    abort_input(sprintf(
      "`x` has %s more than once: %s; keep one of them",
      name_of(keys[dup[1L]]), paste0("`", twins, "`", collapse = " and ")
    ), call)
  }
  n_missing <- n - sum(keys <= n)
  if (n_missing > 0) {
    # The first key absent: the first place where the sorted keys skip one.
    s <- sort(keys[keys <= n])
    gap <- which(s != seq_along(s))
    first <- if (length(gap) > 0L) gap[1L] else length(s) + 1
    # An index beyond the number of variables is the likely culprit when
    # most of the set is missing: it is named.
    big <- which.max(keys)
    abort_input(sprintf(
      "`x` has no variable `%s`%s; %s must be present%s",
      name_of(first),
      if (n_missing > 1) sprintf(" (nor %s more)",
                                 fmt_count(n_missing - 1)) else "",
      what,
      if (n_missing >= length(keys)) sprintf(
        "; `%s` has an index beyond the %s of its base name", vars[big],
        n_of(length(keys), "variable")) else ""
    ), call)
  }
}
