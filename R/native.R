# The calls into the compiled library, and the helpers that shape their
# arguments and read their results.  This is the only file that calls .C:
# everything above it passes checked R values down to these functions.

# The native routine on checked arguments: the N x C probabilities as a
# matrix with dimnames `names`.  This is the one place pred_gau's native
# routine is called.  .C copies each argument once and returns the copies;
# nothing else is copied: doubles go in as they are, and the output gets its
# dimensions and names before the call, since .C keeps them on its copy
# (setting them on the vector .C returns would copy it again).
gau_native <- function(x, mu, sigma, log_prior, call, names = NULL) {
  d <- dim(mu)
  prob <- .C("pred_gau",
    as.integer(nrow(x)), as.integer(d[1L]), as.integer(d[2L]),
    as.integer(d[3L]),
    as_doubles(x), as_doubles(mu), as_doubles(sigma), as_doubles(log_prior),
    prob = result_matrix(nrow(x), d[2L], names),
    NAOK = TRUE, PACKAGE = "tarvik"
  )$prob
  check_native_memory(prob, "pred_gau()", call,
                      list(x, mu, sigma, log_prior))
  prob
}

# comp_adjfactor()'s native routine on checked arguments: one double.
adjfactor_native <- function(weight, rate, call) {
  out <- .C("comp_adjfactor",
    as.integer(length(weight)), as.integer(length(rate)),
    weight, rate,
    adjfactor = double(1),
    NAOK = TRUE, PACKAGE = "tarvik"
  )$adjfactor
  check_native_memory(out, "comp_adjfactor()", call, list(weight, rate))
  out
}

# An N x C result, dimensions and names set on the fresh vector, where
# setting them does not copy it.
result_matrix <- function(n, n_classes, names) {
  prob <- double(n * n_classes)
  dim(prob) <- c(n, n_classes)
  if (!is.null(names)) dimnames(prob) <- names
  prob
}

# Doubles as the native routine reads them: a double array passes as it is,
# attributes and all; other numbers are converted once.
as_doubles <- function(v) {
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# The bytes of the NaN the compiled code writes into every element of its
# output when its scratch memory cannot be allocated (little-endian, as
# writeBin() gives them on every platform R runs tarvik on).
no_memory_bytes <- as.raw(c(0x6b, 0x76, 0x72, 0x61, 0x74, 0x00, 0xf8, 0x7f))

# Stops with a "tarvik_error_memory" condition when `out`, the output of a
# native call, is the mark of a failed allocation: the first element carries
# the mark, and so does every other.  The mark is a NaN like any other to
# arithmetic, so it can also come from the inputs (`inputs`, the call's
# numeric arguments): a NaN with those bits in them, copied through, is not
# a memory failure.
check_native_memory <- function(out, what, call, inputs = list()) {
  if (length(out) == 0L || !is.nan(out[1L])) return(invisible(out))
  # Element by element: a memory failure is no time for a copy of `out`.
  if (has_mark(out[1L]) && all(vapply(out, has_mark, logical(1))) &&
      !any(vapply(inputs, function(v) any(has_mark(v[is.nan(v)])),
                  logical(1)))) {
    abort_memory(sprintf(
      "%s could not allocate its scratch memory; free memory or split the job",
      what
    ), call)
  }
  invisible(out)
}

# For each element of the double vector v, whether it is the mark.
has_mark <- function(v) {
  if (length(v) == 0L) return(logical(0))
  bytes <- matrix(writeBin(as.double(v), raw(), endian = "little"), 8L)
  colSums(bytes == no_memory_bytes) == 8L
}
