# The classifier object from a table of draws (R/draws-tables.R), as
# as_gau_draws() (R/draws-convert.R) asks for it: its options checked, the
# variables matched by name (R/draws-match.R, R/draws-match-prior.R), the
# values read and checked, and the object built.

# The object from a table of draws, in named steps: the options, the
# variables of the means, sds, prior and weights matched by name (their
# sizes checked before anything of their size is made), the draws kept, then
# the values read and checked.  `opts` is given_options() of the method.
gau_from_table <- function(tab, opts, call) {
  # Means and full covariances, as a decorrelated fit's draws leave it.
  if (any(startsWith(tab$names, "Sigma["))) {
    return(cov_from_table(tab, opts, call))
  }
  o <- conversion_options(opts$values, call)
  if (tab$n == 0L) abort_input("`x` has no draws", call)
  if (all(tab$names == "")) {
    abort_input(sprintf(paste0(
      "`x` must name its variables (%s[j,c] for the mean of feature j in ",
      "class c, %s[j] for the standard deviation of feature j)"),
      o$mu, o$sigma), call)
  }
  tab <- named_indices(tab, c(o$mu, o$sigma))
  o <- stored_options(tab, o, opts$given)
  m <- match_table(tab, o, call)
  tab <- m$tab
  o <- m$o
  keep <- m$kept$keep
  column <- table_column(tab, keep, call)
  par <- table_parameters(tab, o, m$means, m$sds, m$names, keep, column, call)
  prior <- table_prior(tab, o, m$prior_cols, keep, par$classes, column, call)
  weights <- if (!is.null(o$weights)) {
    read_weights(tab, o, m$weight_col, keep, column, call)
  }
  origin <- o$origin
  if (is.null(origin)) {
    origin <- conversion_origin(tab, o, m$sds$shared, !is.null(m$prior_cols),
                                !is.null(m$weight_col), length(keep))
  }
  warn_unread(tab, opts$given, o, m$means$n_classes, call)
  chain <- m$kept$chain
  n_kept_chains <- if (is.null(chain)) NA else length(unique(chain[keep]))
  if (is.matrix(prior) || !is.null(weights)) {
    return(per_draw_gau_draws(par$mu, par$sigma, prior, weights, par$classes,
                              par$features, n_kept_chains, o$n_obs, origin,
                              call))
  }
  build_gau_draws(par$mu, par$sigma, prior, par$classes, par$features,
                  n_kept_chains, o$n_obs, origin, call)
}

# The variables of the table matched to the model by name, before any value
# is read: the means (which settle `index`), the sds (whose labels become
# the table's names of that base), the class and feature names, the
# columns of a prior per draw and of the weights, and the draws kept.
match_table <- function(tab, o, call) {
  means <- match_means(tab, o, call)
  o$index <- means$index
  sds <- match_sds(tab, o, means, call)
  if (!is.null(sds$labels)) tab$dimnames[[o$sigma]] <- list(sds$labels)
  names_ <- carried_names(tab, o, means, sds, call)
  prior_cols <- if (is.character(o$prior)) {
    match_prior(tab, o, means$n_classes, names_$classes, call)
  }
  weight_col <- match_weights(tab, o, call)
  kept <- keep_draws(tab, o, call)
  list(tab = tab, o = o, means = means, sds = sds, names = names_,
       prior_cols = prior_cols, weight_col = weight_col, kept = kept)
}

# The kept draws of variable k, as doubles.
table_column <- function(tab, keep, call) {
  function(k) {
    v <- tab$get(k)
    if (!is_numbers(v)) {
      abort_input(sprintf("variable `%s` of `x` must be numeric, not %s",
                          tab$names[k], describe_value(v)), call)
    }
    as.double(v)[keep]
  }
}

# The draws of the means (P x C x S) and standard deviations (P x S), named,
# with the class and feature names.
table_parameters <- function(tab, o, means, sds, names_, keep, column, call) {
  n_draws <- length(keep)
  n_features <- means$n_features
  n_classes <- means$n_classes
  mu_draws <- array(
    t(matrix(unlist(lapply(means$cols, column)), n_draws, length(means$cols))),
    c(n_features, n_classes, n_draws)
  )
  sigma_draws <- t(matrix(unlist(lapply(sds$cols, column)), n_draws,
                          n_features))
  classes <- names_$classes
  if (is.null(classes)) classes <- as.character(seq_len(n_classes))
  classes <- check_names(classes, n_classes, "classes", "class", call)
  features <- check_names(names_$features, n_features, "features", "feature",
                          call)
  dimnames(mu_draws) <- list(features, classes, NULL)
  dimnames(sigma_draws) <- list(features, NULL)
  # Precisions and variances are checked as given (positive and finite),
  # then turned into standard deviations: 1 / sqrt(tau) and sqrt(v), each
  # one correctly rounded operation on the value given.
  check_draw_values(mu_draws, sigma_draws, function(at) {
    var <- if (at$arg == "sigma") tab$names[sds$cols[at$feature]] else
      tab$names[means$cols[at$feature + n_features * (at$class - 1L)]]
    sprintf("variable `%s` of `x` in draw %s", var, fmt_count(keep[at$draw]))
  }, call)
  if (o$sigma_is == "precision") sigma_draws[] <- 1 / sqrt(sigma_draws)
  if (o$sigma_is == "variance") sigma_draws[] <- sqrt(sigma_draws)
  list(mu = mu_draws, sigma = sigma_draws, classes = classes,
       features = features)
}

# The class prior: as given (class probabilities or NULL), a classes x draws
# matrix given with the draws (one column per draw of `x`, in the order of
# its rows, kept with the draws), or read from the variables `prior_cols`.
table_prior <- function(tab, o, prior_cols, keep, classes, column, call) {
  prior <- o$prior
  n_classes <- length(classes)
  if (is_numbers(prior) && length(dim(prior)) == 2L) {
    if (nrow(prior) != n_classes || ncol(prior) != tab$n) {
      abort_input(sprintf(paste0(
        "`prior` as a matrix must be classes x draws of `x`, %d x %d, not ",
        "%d x %d"), n_classes, tab$n, nrow(prior), ncol(prior)), call)
    }
    prior <- prior[, if (is.null(tab$rows)) keep else tab$rows[keep],
                   drop = FALSE]
    dimnames(prior) <- list(class = rownames(prior), draw = NULL)
  }
  if (!is.null(prior_cols)) {
    prior <- prior_draws(
      matrix(unlist(lapply(prior_cols, column)), length(keep), n_classes),
      tab$names[prior_cols], keep, classes, call)
  }
  prior
}

# The options, each checked on its own, with what follows from them.
conversion_options <- function(o, call) {
  for (arg in c("mu", "sigma")) {
    check_string(o[[arg]], arg, call,
                 "the base name of a variable, one string")
  }
  o$index_given <- !is.null(o$index)
  o$index <- if (o$index_given) {
    check_choice(o$index, c("feature_class", "class_feature"), "index", call)
  } else "feature_class"
  if (is.null(o$sigma_is)) {
    if (grepl(not_sd_name, o$sigma, ignore.case = TRUE)) {
      abort_input(sprintf(paste0(
        "`sigma = \"%s\"` names variables that usually hold precisions or ",
        "variances, not standard deviations; say which with ",
        "`sigma_is = \"precision\"`, `\"variance\"` or `\"sd\"`"), o$sigma),
        call)
    }
    o$sigma_is <- "sd"
  } else {
    o$sigma_is <- check_choice(o$sigma_is, c("sd", "variance", "precision"),
                               "sigma_is", call)
  }
  o$what_sd <- switch(o$sigma_is, sd = "standard deviations",
                      variance = "variances", precision = "precisions")
  if (is.character(o$prior)) {
    check_string(o$prior, "prior", call, paste(
      "class probabilities or the base name of a variable of them,",
      "one string"))
  }
  if (is.character(o$weights)) {
    check_string(o$weights, "weights", call, paste(
      "one weight per draw or the base name of a variable of them,",
      "one string"))
  }
  o
}

# What the draws say of themselves where the call does not: variables
# `prior[c]` are the class prior (as as_draws_df() of a classifier object
# writes a prior that is not equal), and posterior's `.log_weight` the
# draws' weights (as posterior::weight_draws() stores them).
stored_options <- function(tab, o, given) {
  if (!"prior" %in% given) {
    ind <- variable_indices(tab$names, "prior")
    ind <- ind[!vapply(ind, is.null, logical(1))]
    if (length(ind) > 0L && all(lengths(ind) == 1L)) {
      o$prior <- "prior"
      o$prior_unasked <- TRUE
    }
  }
  if (!"weights" %in% given && sum(tab$names == ".log_weight") == 1L) {
    o$weights <- ".log_weight"
  }
  o
}

# The default origin: what `x` was, which variables were read, which draws
# kept.
conversion_origin <- function(tab, o, shared_sd, prior_per_draw,
                              weight_variable, n_draws) {
  origin <- sprintf("%s, %s and %s", tab$origin,
                    if (o$index == "feature_class") paste0(o$mu, "[j,c]") else
                      paste0(o$mu, "[c,j]"),
                    if (shared_sd) o$sigma else paste0(o$sigma, "[j]"))
  if (o$sigma_is != "sd") origin <- paste0(origin, sprintf(" (%s)", o$what_sd))
  if (prior_per_draw) {
    origin <- paste0(origin, sprintf(", class prior %s[c] per draw", o$prior))
  }
  if (weight_variable) origin <- paste0(origin, sprintf(", weights %s", o$weights))
  thin <- if (is.na(o$thin)) 1L else o$thin
  if (thin > 1L) origin <- paste0(origin, sprintf(", every %s draw",
                                                  ordinal(thin)))
  if (!is.null(o$ndraws)) origin <- paste0(origin, sprintf(
    ", %s of %s draws", fmt_count(n_draws), fmt_count(tab$n)))
  origin
}

# The object of draws with a class prior per draw or a weight per draw, as
# gau_draws() takes them; its errors are the user's call's.
per_draw_gau_draws <- function(mu, sigma, prior, weights, classes, features,
                               n_chains, n_obs, origin, call) {
  if (!"weights" %in% names(formals(gau_draws))) {
    abort_input(paste0(
      "this build of tarvik takes no class prior per draw nor weights; ",
      "give `prior` as one probability per class and leave `weights` out"),
      call)
  }
  args <- list(mu, sigma, prior = prior, layout = "draws_last",
               classes = classes, features = features, n_chains = n_chains,
               n_obs = n_obs, origin = origin)
  if (!is.null(weights)) args$weights <- weights
  with_caller(do.call(gau_draws, args), call)
}

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else
    switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}
