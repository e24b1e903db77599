comp_adjfactor <- function(weight, rate) {
  call <- sys.call()
  check_numeric_values(weight, "weight", call)
  rate <- rate_draws(rate, call)
  check_numeric_values(rate, "rate", call)
  bad <- which(is.na(rate) | rate < 0)
  if (length(bad) > 0L) {
    abort_input(sprintf(
      "`rate` must hold Poisson rates, numbers of 0 or more; element %s is %s",
      fmt_count(bad[1L]), format(rate[bad[1L]])
    ), call)
  }
  out <- .C("comp_adjfactor",
    as.integer(length(weight)), as.integer(length(rate)),
    as.double(weight), as.double(rate),
    adjfactor = double(1),
    NAOK = TRUE, PACKAGE = "tarvik"
  )$adjfactor
  check_native_memory(out, "comp_adjfactor()", call, list(weight, rate))
  out
}

# A plain numeric vector (a 1-d array is one too).  A matrix is refused rather
# than read column by column: its cells are not a sequence of counts or rates.
check_numeric_values <- function(value, arg, call) {
  if (!is_numbers(value) || length(dim(value)) > 1L) {
    abort_input(sprintf(
      "`%s` must be a numeric vector, not %s", arg, describe_value(value)
    ), call)
  }
  check_c_length(length(value), arg, call)
}
