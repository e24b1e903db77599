# A tidymodels engine "tarvik" for parsnip's discrim_linear() (the fit with
# decorrelated features, a linear discriminant since all classes share one
# covariance: `spread = "shared"` unless the engine is given another) and
# naive_Bayes() (the fit with independent features).  The
# engine is added through parsnip's engine API as soon as parsnip is
# loaded, so parsnip stays a suggestion: .onLoad() adds it at once when
# parsnip is already loaded and otherwise when parsnip loads.
#
# Engine arguments are passed on to gau_fit(): the prior (k0, a0, b0, m0,
# alpha), the shrinkage of the within-class correlation (shrink) and the
# number of draws.  Predictions are the exact predictive's.  discrim_linear()'s `penalty` is k0, the
# prior weight of the class means' centre in cases: larger values shrink
# the class means towards the overall mean, as a penalty does, and it tunes
# on dials' penalty() scale.

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("parsnip")) register_parsnip_engine()
  setHook(packageEvent("parsnip", "onLoad"),
          function(...) register_parsnip_engine())
  invisible()
}

register_parsnip_engine <- function() {
  # A second registration (tarvik loaded again in a session) is refused by
  # parsnip; the first one stands.
  tryCatch(add_parsnip_engine(), error = function(e) invisible(FALSE))
}

add_parsnip_engine <- function() {
  parsnip <- asNamespace("parsnip")
  models <- parsnip$get_model_env()$models
  have <- intersect(c("discrim_linear", "naive_Bayes"), models)
  for (model in have) {
    engines <- parsnip$get_model_env()[[model]]
    if ("tarvik" %in% engines$engine) next
    parsnip$set_model_engine(model, "classification", "tarvik")
    parsnip$set_dependency(model, "tarvik", "tarvik", mode = "classification")
    parsnip$set_fit(
      model = model, eng = "tarvik", mode = "classification",
      value = list(
        interface = "data.frame",
        protect = c("x", "y", "decorrelate"),
        func = c(pkg = "tarvik", fun = "gau_fit"),
        defaults = if (model == "discrim_linear") {
          list(decorrelate = TRUE, spread = "shared")
        } else {
          list(decorrelate = FALSE)
        }
      )
    )
    # A formula's factors are dummy-coded by parsnip as gau_fit()'s own
    # formula interface codes them (treatment contrasts, no intercept
    # column), since the engine takes the x/y interface.
    parsnip$set_encoding(
      model = model, eng = "tarvik", mode = "classification",
      options = list(predictor_indicators = "traditional",
                     compute_intercept = TRUE, remove_intercept = TRUE,
                     allow_sparse_x = FALSE)
    )
    parsnip$set_pred(
      model = model, eng = "tarvik", mode = "classification", type = "class",
      value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                   args = list(object = quote(object$fit),
                               newdata = quote(new_data), type = "class",
                               method = "exact"))
    )
    parsnip$set_pred(
      model = model, eng = "tarvik", mode = "classification", type = "prob",
      value = list(pre = NULL, post = parsnip_prob_table,
                   func = c(fun = "predict"),
                   args = list(object = quote(object$fit),
                               newdata = quote(new_data), type = "prob",
                               method = "exact"))
    )
  }
  if ("discrim_linear" %in% have) {
    parsnip$set_model_arg(
      model = "discrim_linear", eng = "tarvik", parsnip = "penalty",
      original = "k0", func = list(pkg = "dials", fun = "penalty"),
      has_submodel = FALSE
    )
  }
  invisible(TRUE)
}

# parsnip takes class probabilities as a data frame with a column per class
# (it adds the .pred_ prefix itself).
parsnip_prob_table <- function(x, object) {
  out <- as.data.frame(x, optional = TRUE)
  rownames(out) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(out) else out
}
