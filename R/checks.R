# Argument checks shared by the functions users call.  Every check names the
# argument as it appears in the user's call and says what was expected and
# what was given; the messages end without a period, as in base R.

# The largest vector .C passes (it does not take long vectors), and the
# largest count that fits the native routines' int.
max_c_length <- .Machine$integer.max

abort_input <- function(message, call) {
  cond <- structure(
    class = c("tarvik_error_input", "error", "condition"),
    list(message = message, call = call)
  )
  stop(cond)
}

# "a numeric matrix", "a character vector", "a data frame", "NULL", ...
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.factor(value)) return("a factor")
  if (is.list(value)) return("a list")
  kind <- if (is.numeric(value)) "numeric" else typeof(value)
  d <- dim(value)
  shape <- if (is.null(d)) "vector" else if (length(d) == 2L) "matrix" else
    sprintf("%d-dimensional array", length(d))
  article <- if (grepl("^[aeiou]", kind)) "an" else "a"
  paste(article, kind, shape)
}

check_c_length <- function(n, arg, call) {
  if (n > max_c_length) {
    abort_input(sprintf(
      "`%s` has %s elements, more than the %s a native call can take",
      arg, format(n, big.mark = ",", scientific = FALSE),
      format(max_c_length, big.mark = ",")
    ), call)
  }
}

fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE)

# "1 row", "20 rows"
n_of <- function(n, noun) {
  paste(fmt_count(n), if (n == 1) noun else paste0(noun, "s"))
}
