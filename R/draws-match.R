# Picking the model's variables out of a table of draws by name: the class
# means, the standard deviations and the class and feature names (the
# per-draw prior, the weights and the draws kept are in
# R/draws-match-prior.R).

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
