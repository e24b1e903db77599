# What the package does when it loads: add its parsnip engine, now or when
# parsnip loads (R/compat-parsnip.R).

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("parsnip")) register_parsnip_engine()
  setHook(packageEvent("parsnip", "onLoad"),
          function(...) register_parsnip_engine())
  invisible()
}
