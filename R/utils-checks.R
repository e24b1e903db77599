# Argument checks shared by the functions users call.  Every check names the
# argument as it appears in the user's call and says what was expected and
# what was given; the messages end without a period, as in base R.
#
# `call` is the call the condition names: the user's call.  It may be given
# as that call or, as rlang's checks take it, as the frame of the function
# the user called (`call = caller_env()`, the default of the helpers here),
# from which the call is read; in an S3 method it names the generic.
#
# The vendored type checks (R/import-standalone-*.R) and these helpers use
# rlang; roxygen writes the imports below into NAMESPACE.

#' @keywords internal
#' @importFrom rlang abort caller_arg caller_env is_call is_character
#' @importFrom rlang is_closure is_environment is_formula is_function is_list
#' @importFrom rlang is_logical is_missing is_na is_null is_symbol is_vector
#' @importFrom rlang stop_input_type
#' @noRd
NULL

# The largest vector .C passes (it does not take long vectors), and the
# largest count that fits the native routines' int.
max_c_length <- .Machine$integer.max

# One condition class per failure family, each also of class
# "tarvik_error": bad input from the caller ("tarvik_error_input"), a worker
# process or cluster node that failed ("tarvik_error_worker"), and memory the
# compiled code could not allocate ("tarvik_error_memory").
abort_input <- function(message, call = caller_env()) {
  abort_tarvik(message, "tarvik_error_input", call)
}

abort_worker <- function(message, call = caller_env()) {
  abort_tarvik(message, "tarvik_error_worker", call)
}

abort_memory <- function(message, call = caller_env()) {
  abort_tarvik(message, "tarvik_error_memory", call)
}

abort_tarvik <- function(message, class, call = caller_env()) {
  stop(errorCondition(message, class = c(class, "tarvik_error"),
                      call = user_call(call)))
}

# The call a condition names, from a call (kept as it is) or from the frame
# of the function the user called.  sys.call() in an S3 method names the
# method (predict.gau_draws); UseMethod() leaves the generic's name in the
# method's frame as .Generic, and the user typed that one.
user_call <- function(call) {
  if (!is.environment(call)) return(call)
  generic <- get0(".Generic", envir = call, inherits = FALSE)
  call <- rlang::frame_call(call)
  if (is.call(call) && is.character(generic) && length(generic) == 1L) {
    call[[1L]] <- as.name(generic)
  }
  call
}

# "a numeric matrix", "a character vector", "a data frame", "NULL",
# "a Date object", "a function", ...
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.factor(value)) return("a factor")
  if (is.function(value)) return("a function")
  # Classed values that are not numbers (dates, times, S4 objects, ...) are
  # named by their class: "a double vector" would not say why it is refused.
  if (is.object(value) && !is.numeric(value)) {
    return(with_article(sprintf("%s object", class(value)[1L])))
  }
  if (is.list(value)) return("a list")
  if (!is.atomic(value)) return(with_article(typeof(value)))
  kind <- if (is.numeric(value)) "numeric" else typeof(value)
  d <- dim(value)
  shape <- if (is.null(d)) "vector" else if (length(d) == 2L) "matrix" else
    sprintf("%d-dimensional array", length(d))
  with_article(paste(kind, shape))
}

with_article <- function(noun) {
  paste(if (grepl("^[aeiou]", noun)) "an" else "a", noun)
}

check_c_length <- function(n, arg, call = caller_env()) {
  if (n > max_c_length) {
    abort_input(sprintf(
      "`%s` has %s elements, more than the %s a native call can take",
      arg, fmt_count(n), fmt_count(max_c_length)
    ), call)
  }
}

# The N x C result of pred_gau(), counted before anything is allocated.
check_result_length <- function(n, n_classes, call = caller_env()) {
  n_prob <- as.double(n) * n_classes
  if (n_prob > max_c_length) {
    abort_input(sprintf(
      paste0("the result would have %s elements (%s of `x` by %s of `mu`), ",
             "more than the %s a native call can take"),
      fmt_count(n_prob), n_of(n, "case"), n_of(n_classes, "class", "classes"),
      fmt_count(max_c_length)
    ), call)
  }
}

# Numbers as the native routines take them: numeric, and neither a factor
# (whose codes are not the values) nor a list.
is_numbers <- function(value) {
  is.numeric(value) && !is.factor(value) && !is.list(value)
}

fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE)

# "1 row", "20 rows", "3 classes"
n_of <- function(n, noun, plural = paste0(noun, "s")) {
  paste(fmt_count(n), if (n == 1) noun else plural)
}

# A warning for input that is legal but almost surely a mistake (class
# "tarvik_warning_input", also "tarvik_warning").
warn_input <- function(message, call = caller_env()) {
  warn_tarvik(message, "tarvik_warning_input", call)
}

# A warning of one of tarvik's families (class, then "tarvik_warning").
warn_tarvik <- function(message, class, call = caller_env()) {
  warning(warningCondition(
    message, class = c(class, "tarvik_warning"), call = user_call(call)
  ))
}

# A message of one of tarvik's families (class, then "tarvik_message"):
# what the function did with legal input that the user should know of.
inform_tarvik <- function(message, class, call = caller_env()) {
  message(structure(
    class = c(class, "tarvik_message", "message", "condition"),
    list(message = paste0(message, "\n"), call = user_call(call))
  ))
}

# A signal of one of tarvik's families (class, then "tarvik_signal") that
# nothing shows: workers report with it to the session waiting on them
# (R/engine-futures.R), where the future package relays it at once as an
# immediate condition.  `...` are its fields.
signal_tarvik <- function(class, ...) {
  signalCondition(structure(
    class = c(class, "tarvik_signal", "immediateCondition", "condition"),
    list(message = "", call = NULL, ...)
  ))
}

# Evaluates `expr`, giving any tarvik error it raises the call `call`: the
# function the user called, where the work is done by another of tarvik's.
with_caller <- function(expr, call = caller_env()) {
  call <- user_call(call)
  tryCatch(expr, tarvik_error = function(e) {
    e$call <- call
    stop(e)
  })
}

# One of a fixed set of strings, the first being the default (as match.arg()
# takes it, but refused with an input error that names the argument).
check_choice <- function(value, choices, arg = caller_arg(value),
                         call = caller_env()) {
  if (identical(value, choices)) return(choices[1L])
  if (!rlang::is_string(value, choices)) {
    abort_scalar(sprintf("`%s`", arg),
                 paste("one of", paste0('"', choices, '"', collapse = ", ")),
                 value, "string", call)
  }
  value
}

# The call of an S3 method as the user wrote it: sys.call() in a method names
# the method (predict.gau_draws), the user typed the generic (predict).
generic_call <- function(generic) {
  call <- sys.call(-1L)
  call[[1L]] <- substitute(generic)
  call
}

# Arguments in `...` that the function they are passed on to does not take:
# refused by name rather than left to R's "unused argument" error, which
# names neither the function the user called nor what it takes.
# `takes` lists, for the message, every argument the caller takes: its own
# formals as well as those its `...` may hold.
check_dots_names <- function(dots, allowed, what, call = caller_env(),
                             takes = allowed) {
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  unknown <- given[given != "" & !(given %in% allowed)]
  if (length(unknown) > 0L) {
    abort_input(paste0(
      sprintf("`%s` is not an argument of %s", unknown[1L], what),
      if (length(takes) > 0L) {
        paste0("; it takes ", paste0("`", takes, "`", collapse = ", "))
      }
    ), call)
  }
}

# The first few of many names, then how many more.
shorten <- function(names, most = 6L) {
  if (length(names) <= most) return(paste(names, collapse = ", "))
  paste0(paste(names[seq_len(most)], collapse = ", "), ", ... (",
         fmt_count(length(names) - most), " more)")
}

# Checks of a single value, one family: a whole number, a fraction, a flag,
# a string.  Each stops with an input error that names the argument (`arg`,
# as the user typed it) and shows what was given: a single value of the kind
# expected as it is, anything else by its kind.
given_value <- function(value, kind) {
  one <- length(value) == 1L && is.null(dim(value))
  if (one && kind == "number" && is.numeric(value)) return(format(value))
  if (one && kind == "flag" && is.logical(value)) return(format(value))
  if (one && kind == "string" && is.character(value)) {
    return(if (is.na(value)) "NA" else sprintf('"%s"', value))
  }
  describe_value(value)
}

abort_scalar <- function(label, expected, value, kind, call = caller_env()) {
  abort_input(sprintf("%s must be %s, not %s", label, expected,
                      given_value(value, kind)), call)
}

# A whole number from `least` to `most`, returned as an integer; with
# `na = TRUE` NA is taken too (and returned as NA_integer_), with
# `null = TRUE` NULL (returned as it is).  Whatever `least` and `most`, the
# number must be an integer: past +-(2^31 - 1) as.integer() would give NA
# (with a warning only), so such a number is refused, the message then
# giving the bounds it met.
check_whole <- function(value, arg = caller_arg(value), call = caller_env(),
                        least = 1, most = Inf, na = FALSE, null = FALSE) {
  if (null && is.null(value)) return(NULL)
  if (na && length(value) == 1L && is.na(value) && !is.nan(value)) {
    return(NA_integer_)
  }
  one <- is_numbers(value) && length(value) == 1L && is.null(dim(value))
  ok <- one && is.finite(value) && value == trunc(value) &&
    value >= max(least, -max_c_length) && value <= min(most, max_c_length)
  if (!ok) {
    if (one && is.finite(value) && abs(value) > max_c_length) {
      least <- max(least, -max_c_length)
      most <- min(most, max_c_length)
    }
    noun <- if (is.finite(most)) {
      sprintf("whole number from %s to %s", fmt_count(least), fmt_count(most))
    } else if (least == 1 && !na) {
      "positive whole number"
    } else if (is.finite(least)) {
      sprintf("whole number from %s up", fmt_count(least))
    } else {
      "whole number"
    }
    expected <- paste0(if (null) "NULL or " else "",
                       if (na) "NA or a " else "one ", noun)
    abort_scalar(sprintf("`%s`", arg), expected, value, "number", call)
  }
  as.integer(value)
}

# NA, or a positive whole number of at most `most`.
check_count <- function(value, arg = caller_arg(value), most,
                        call = caller_env()) {
  check_whole(value, arg, call, most = most, na = TRUE)
}

# A fraction strictly between 0 and 1 (the mass of a central interval, as
# `level` or `prob`), or with `zero = TRUE` in [0, 1) (a tail probability
# below which something is flagged, 0 flagging nothing).
check_fraction <- function(value, arg = caller_arg(value), call = caller_env(),
                           zero = FALSE) {
  ok <- is_numbers(value) && length(value) == 1L && is.finite(value) &&
    (value > 0 || zero && value == 0) && value < 1
  if (!ok) {
    expected <- if (zero) "one probability in [0, 1)" else
      "one number between 0 and 1"
    abort_scalar(sprintf("`%s`", arg), expected, value, "number", call)
  }
  invisible(value)
}

# The mass of a central interval: `level`, `prob` or `conf.level`.
check_mass <- function(value, arg = caller_arg(value), call = caller_env()) {
  check_fraction(value, arg, call)
}

# TRUE or FALSE, and not a 1 x 1 matrix.  `label` is the argument as
# messages name it, `expected` what they say it must be.
check_flag <- function(value, arg = caller_arg(value), call = caller_env(),
                       label = sprintf("`%s`", arg),
                       expected = "TRUE or FALSE") {
  if (!rlang::is_bool(value) || !is.null(dim(value))) {
    abort_scalar(label, expected, value, "flag", call)
  }
  value
}

# One string, neither NA nor (unless `empty`) empty; `expected` says what it
# must be.
check_string <- function(value, arg = caller_arg(value), call = caller_env(),
                         expected = "one string", empty = FALSE) {
  if (!rlang::is_string(value) || !empty && !nzchar(value)) {
    abort_scalar(sprintf("`%s`", arg), expected, value, "string", call)
  }
  value
}

# Whether to show a progress bar: `progress` if given, else the option
# tarvik.progress, else only in an interactive session.  Either way cli
# draws the bar only once a call has run for cli.progress_show_after seconds
# (2 by default), and only calls of more than one chunk have a bar.
check_progress <- function(progress, call = caller_env()) {
  arg <- "`progress`"
  if (is.null(progress)) {
    progress <- getOption("tarvik.progress")
    if (is.null(progress)) return(interactive())
    arg <- "the option `tarvik.progress`"
  }
  check_flag(progress, "progress", call, label = arg,
             expected = "TRUE, FALSE or NULL")
}

# `a`, or `b` where `a` is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# The memory a job may hold at once (bytes, the option `tarvik.max_memory`,
# 4 GB by default): a job that needs more stops before it starts, saying
# how much and what to do instead.
check_memory <- function(bytes, what, call = caller_env(),
                         hint = paste0("use `method = \"exact\"` (no draws), ",
                                       "fewer draws (`ndraws`) or fewer cases")) {
  limit <- getOption("tarvik.max_memory", 4e9)
  if (bytes > limit) {
    abort_memory(sprintf(paste0(
      "%s would take %s of memory, more than the %s allowed ",
      "(`options(tarvik.max_memory = )`, in bytes); %s"),
      what, fmt_bytes(bytes), fmt_bytes(limit), hint), call)
  }
}

fmt_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1000)) + 1L))
  sprintf("%.3g %s", bytes / 1000^(k - 1L), units[k])
}
