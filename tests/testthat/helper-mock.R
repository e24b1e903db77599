# Replaces functions of tarvik's namespace until the calling test (or
# function, or local() block) ends: through testthat::local_mocked_bindings()
# where testthat has it (3.1.7 on), else by the same means by hand, the
# binding unlocked, set, and restored and locked again on the way out.
local_tarvik_mock <- function(..., .env = parent.frame()) {
  if (exists("local_mocked_bindings", envir = asNamespace("testthat"))) {
    mock <- get("local_mocked_bindings", envir = asNamespace("testthat"))
    return(mock(..., .env = .env))
  }
  ns <- asNamespace("tarvik")
  new <- list(...)
  old <- mget(names(new), envir = ns)
  for (name in names(new)) {
    unlockBinding(name, ns)
    assign(name, new[[name]], envir = ns)
  }
  restore <- function() {
    for (name in names(old)) {
      unlockBinding(name, ns)
      assign(name, old[[name]], envir = ns)
      lockBinding(name, ns)
    }
  }
  # An exit handler of the frame of .env, run before those registered
  # earlier (so that nested mocks unwind in order).
  do.call(base::on.exit, list(as.call(list(restore)), TRUE, FALSE),
          envir = .env)
  invisible()
}
