#' Warnings, errors and statuses of morvane
#'
#' @description
#' Numerical trouble is never an error in morvane: it gives `NA`, `NaN` or an
#' infinity, as base R does, and in two cases a classed warning as well. The
#' classed errors are the refusal of a damaged accumulator or moments object,
#' of an argument, of a class that base R refuses as well, and of a cluster
#' or worker whose replies do not belong to the call. Every class below inherits from `"morvane_warning"` or `"morvane_error"` and then from
#' R's `"warning"` or `"error"` and `"condition"`, so a handler can catch one
#' class, all of morvane's warnings, or any warning.
#'
#' @section The call of a condition:
#' Every error and warning of morvane carries, as [conditionCall()], the call
#' that was made to the package's exported function, as it was written, even
#' when the fault is found deeper down: `exact_sum(x, na.rm = "yes")` gives
#' `Error in exact_sum(x, na.rm = "yes") : 'na.rm' must be TRUE or FALSE`.
#' A call made through [do.call()] or an apply function has the function's
#' name at its head (`exact_sum(X[[i]], ...)` from [lapply()]); the call of a
#' method is that of its generic (`print(acc)`, `acc * 2`, `sum()` for the
#' Summary functions, whose arguments arrive as values). When one of
#' morvane's functions calls another, the call is still the one the user
#' made. Conditions raised outside any call of the package have no call.
#'
#' @section Missing and non-finite values:
#' These give no condition at all. Every reduction resolves each result (a
#' sum, a mean, a dot product, an element of a column sum, a cell of a
#' grouped sum) in this order, whatever the order of the values:
#'
#' 1. an `NA` met (a double `NA_real_`, or an integer or logical `NA`) gives
#'    `NA`;
#' 2. otherwise a `NaN` met gives `NaN`;
#' 3. otherwise `Inf` and `-Inf` both met give `NaN`;
#' 4. otherwise the exact value, rounded once: an infinity met gives that
#'    infinity, and a finite exact value beyond the double range gives `Inf`
#'    or `-Inf` (a mean of the same values may well be finite).
#'
#' With `na.rm = TRUE` the `NA` and `NaN` values are dropped first (for a
#' complex value, the whole value when either part is one); infinities are
#' never dropped. In [exact_dot()] and the matrix products the rules apply to
#' the products (`Inf * 0` is a `NaN`, and a product too large for a double
#' is an infinity), except that an `NA` in either vector always gives `NA`.
#' [exact_cumsum()] applies them to every prefix. Base R's own functions may
#' give `NaN` where morvane gives `NA` when both were met, depending on their
#' order and on the platform.
#'
#' @section Warning class `morvane_overflow`:
#' The exact accumulator holds any sum of magnitude below about `2^1069`
#' (`2^45` times the largest double). A sum that reaches it overflows: the
#' result is `NaN` and a warning of class `c("morvane_overflow",
#' "morvane_warning", "warning", "condition")` is given, with the message
#' "an exact sum exceeded the accumulator's range (about 2^1069); the result
#' is NaN". The overflow may be recorded as soon as a partial sum leaves the
#' range, and is then permanent: values added later, even ones that would
#' bring the sum back, do not undo it.
#'
#' It takes at least `2^45` values near the largest double, so in practice
#' only accumulators that are merged with themselves over and over reach it.
#' Functions that warn: [exact_sum()], [exact_mean()], [exact_colSums()],
#' [exact_rowSums()], [exact_colMeans()], [exact_rowMeans()] and
#' [exact_rowsum()] (once per result, however many elements overflowed; the
#' others keep their values), and `as.double()` and `mean()` of an
#' [accumulator()]. [exact_cumsum()], [exact_dot()], [exact_crossprod()],
#' [exact_tcrossprod()], [exact_matmul()] and [exact_selftest()] give `NaN`
#' without a warning; `format()` and `print()` of an accumulator say "the sum
#' overflowed" instead. An accumulator that overflowed stays valid: it can
#' still be stored, merged and read.
#'
#' @section Warning class `morvane_count`:
#' A mean is the exact sum divided exactly by a count of at most 4294967295
#' (`2^32 - 1`). A mean over more values is `NA_real_` (a double, also for
#' complex input), with a warning of class `c("morvane_count",
#' "morvane_warning", "warning", "condition")`: "a mean over more than
#' 4294967295 values cannot be computed exactly; the result is NA". It is
#' given by [exact_mean()] (without `na.rm`, the length alone decides, and
#' nothing is summed), by [exact_colMeans()] and [exact_rowMeans()] for a
#' column or row with more values kept (only that element is `NA`; when the
#' same result also overflowed, only the overflow warning is given), and by
#' `mean()` of an [accumulator()] whose count is above the limit. `mean()` of
#' an accumulator whose `count` attribute is missing or not a count gives
#' `NA_real_` with the same class and the message "the accumulator does not
#' record how many values it holds; its mean is NA".
#'
#' @section Error class `morvane_invalid_accumulator`:
#' An argument that should be an accumulator but is not a valid one is
#' refused with an error of class `c("morvane_invalid_accumulator",
#' "morvane_error", "error", "condition")`. Besides `message` and `call` it
#' has the field `arg`, the name of the argument at fault as the function
#' that raised it names it (for instance `"acc"`, `"x"`, `"e2"`, or `"..2"`
#' for the second accumulator given to [acc_merge()]). It is raised by
#' [acc_add()], [acc_merge()], the operators `+` and `-`, and `as.double()`,
#' `mean()`, `format()` and `print()` of an accumulator. The record is
#' checked in this order, and the message names the first fault:
#'
#' * "not an accumulator of this build's size": not a raw vector of 568
#'   bytes.
#' * "bad magic": the record does not start with the bytes of `"MRVA"`.
#' * "unknown layout version": written by a version of the record layout
#'   that this build does not read.
#' * "made on a machine of the other byte order".
#' * "unknown flag bits", "reserved header byte is not zero", "padding is not
#'   zero" (a record of layout version 1, which has no checksum): a damaged
#'   header.
#' * "the count is not a whole number from 0 to 2^53": the `count`
#'   attribute is missing, not a single number, negative, fractional or too
#'   large. Also raised for the result of a merge or an addition whose count
#'   would pass 2^53, where counts stop being exact.
#' * "the checksum does not match: the record or its count was changed": a
#'   record of layout version 2 (the one written since this version of the
#'   package) whose bytes or `count` were changed after it was written.
#' * "the carry counter is out of range", "a chunk is out of range", "the
#'   lowest bit of the lowest chunk is set", "the Inf field holds neither 0,
#'   an infinity nor the NaN of both", "the NaN field holds neither 0 nor a
#'   positive NaN", "an infinity flag without an infinity", "the flags do not
#'   match the Inf and NaN fields", "a count of 0 with a nonzero sum or
#'   non-finite values": a state that no operation makes, from a damaged
#'   record (of version 1, or of version 2 with its checksum recomputed).
#'
#' The operations never write such records; they arise from objects edited
#' by hand, truncated or corrupted files, or records from another machine.
#' [is_accumulator()] only looks at the class and does not check the record.
#'
#' @section Error class `morvane_invalid_moments`:
#' An argument that should be a moments object (see [moments()]) but is not
#' a valid one is refused with an error of class
#' `c("morvane_invalid_moments", "morvane_error", "error", "condition")`, with
#' the field `arg` as for `morvane_invalid_accumulator`. Its record is checked
#' as an accumulator's (size, magic `"MRVM"`, layout version, byte order and
#' the invariants of its two sums; "the checksum does not match: the record
#' was changed" for a record of layout version 2 whose bytes were changed
#' after it was written), and also refused when its count is zero
#' while its sums are not, when its sum of squares is negative, or when it
#' records an infinity that neither sum holds.
#'
#' @section Warning classes `morvane_int64_overflow` and `morvane_integer_overflow`:
#' A sum of integer64 values (see [exact_sum()]) that does not fit in 64 bits
#' is `NA`, with a warning of class `c("morvane_int64_overflow",
#' "morvane_warning", "warning", "condition")`: "NAs produced by integer64
#' overflow", as bit64 says it. Given by [exact_sum()], [exact_cumsum()], the
#' column and row sums, [exact_rowsum()] and [exact_rollsum()], once per
#' result. An integer sum ([exact_sum()] of integer and logical values), or
#' an integer running or grouped sum ([exact_cumsum()], [exact_rowsum()]),
#' beyond R's integer range is `NA`, with a warning of class
#' `morvane_integer_overflow` that says how to get the exact value, such as
#' "integer overflow in 'sum': NA; use exact_sum(as.double(.)) or bit64's
#' integer64 for the exact value" (base R's [cumsum()] suggests doubles as
#' well; its [rowsum()] gives no warning and its [sum()] a double).
#'
#' @section Error classes `morvane_error_argument`, `morvane_error_unsupported` and `morvane_error_package`:
#' An argument that is not what a function expects is refused with an error
#' of class `c("morvane_error_argument", "morvane_error", "error",
#' "condition")`, with the field `arg` naming the argument (`"..2"` for the
#' second of the values of [exact_sum()], `"x[[2]]"` for the second vector
#' of a list). Its message names the argument as well, except where it
#' repeats base R's words for the same fault ("non-conformable arguments",
#' "invalid 'use' argument", "incompatible dimensions", "missing
#' observations in cov/cor", "no complete element pairs"). A choice such as
#' `align` is read as [match.arg()] reads it (abbreviations allowed), but
#' refused with this class: `'align' must be one of "right", "left",
#' "center"`.
#'
#' What base R refuses for a class ([exact_sum()] of a `Date` or `POSIXct`,
#' [exact_cumsum()] of those and of a `difftime`) is refused with base R's
#' message and the class `c("morvane_error_unsupported", "morvane_error",
#' "error", "condition")`, with `arg` naming the argument; so are the
#' operators and Summary functions that accumulators and moments objects do
#' not define (`acc * 2`, `sum(acc)`).
#'
#' A call that needs a suggested package that is not installed (the Matrix
#' package to read or make a sparse matrix of a class it defines, `future`
#' and `future.apply` for `backend = "future"` in [exact_reduce()]) stops
#' with an error of class `c("morvane_error_package", "morvane_error",
#' "error", "condition")`, with the fields `package` (the package's name)
#' and `arg` (the argument that asked for it, or `NULL`).
#'
#' @section Other warnings and errors:
#' Wrong arguments are errors whose messages name the argument and say what
#' was expected, for instance "'x' must be a double, integer or logical vector,
#' not of type 'character'", "'na.rm' must be TRUE or FALSE", "invalid 'type'
#' (character) of argument ..1: expected logical, integer, double or complex
#' values" ([exact_sum()]), "'x' and 'y' must have the same length, not 3 and
#' 2" ([exact_dot()]), "non-conformable arguments" (the matrix products),
#' "'dims' must be a whole number from 1 to 2" (the column and row
#' functions), "'group' must have one value per row of 'x' (3), not 2"
#' ([exact_rowsum()]), "'chunks' must be a positive whole number"
#' ([cluster_accumulator()]) and "'*' is not defined for accumulators: '+'
#' merges or adds, '-' negates or subtracts". Three plain warnings (of class
#' `simpleWarning`, with the call) follow base R: [exact_mean()] of a
#' non-numeric argument warns "argument is not numeric or logical: returning
#' NA", [exact_rowsum()] with missing values in `group` warns "missing values
#' for 'group'", and [exact_cor()] with a constant column warns "the standard
#' deviation is zero". The native routines check their own arguments as
#' well and raise plain (unclassed) errors where the R functions cannot check
#' first (for instance when a result would need more than `2^31 - 1` rows, or
#' a sparse matrix whose slots were damaged); R's own errors, such as a
#' failed allocation or an argument left out that has no default, pass
#' through unchanged.
#'
#' @section Statuses of the native routines:
#' The compiled routines report trouble through an attribute `"mrv_status"`
#' on their result, a single string, which the R functions turn into the
#' conditions above and then remove, so that no result a user sees carries
#' it: `"overflow"` becomes the `morvane_overflow` warning, `"count"` the
#' `morvane_count` warning, `"int64_overflow"` the `morvane_int64_overflow`
#' warning, and a record message (on an empty raw vector
#' that replaces the result) the `morvane_invalid_accumulator` error. The
#' routines behind [exact_cumsum()] of doubles, [exact_dot()] and the matrix products,
#' [exact_info()] and [exact_selftest()] never set a status. Packages that
#' use the C-callable table (see [morvane]) get no statuses: an overflow is
#' the `NaN` whose bits other than the sign are all ones
#' (`MORVANE_OVERFLOW_NAN_BITS` in `morvane.h`).
#'
#' @name morvane-conditions
#' @aliases morvane_overflow morvane_count morvane_invalid_accumulator
#'   morvane_warning morvane_error morvane_int64_overflow
#'   morvane_integer_overflow morvane_error_argument morvane_error_unsupported
#'   morvane_error_package
#' @seealso [morvane] for an overview, [accumulator()], [exact_sum()].
#' @examples
#' # morvane_overflow: an accumulator doubled until its sum leaves the range
#' big <- accumulator(.Machine$double.xmax)
#' for (i in 1:46) big <- big + big
#' tryCatch(as.double(big), morvane_overflow = function(w) conditionMessage(w))
#' big # says that the sum overflowed, without a warning
#'
#' # morvane_count: a mean over more than 4294967295 values (a compact
#' # sequence, so nothing is allocated; its length alone decides)
#' tryCatch(exact_mean(1:5e9), morvane_count = function(w) "too many values")
#' many <- accumulator(1)
#' for (i in 1:33) many <- many + many # 2^33 values
#' withCallingHandlers(
#'   mean(many),
#'   morvane_count = function(w) {
#'     message("count warning: ", conditionMessage(w))
#'     invokeRestart("muffleWarning")
#'   }
#' )
#' as.double(many) # the sum is still exact: 2^33
#'
#' # All of morvane's warnings at once:
#' suppressWarnings(as.double(big), classes = "morvane_warning")
#'
#' # morvane_invalid_accumulator: a damaged record
#' damaged <- accumulator(1:3)
#' damaged[1] <- as.raw(0)
#' tryCatch(as.double(damaged), morvane_invalid_accumulator = function(e) {
#'   paste0("argument '", e$arg, "': ", conditionMessage(e))
#' })
#' tryCatch(acc_merge(accumulator(1), raw(10)), morvane_error = function(e) {
#'   conditionMessage(e)
#' })
#'
#' # No condition at all for missing and non-finite values:
#' exact_sum(c(NaN, 1, NA)) # NA
#' exact_sum(c(Inf, -Inf))  # NaN
#' exact_sum(c(1e308, 1e308)) # Inf: beyond the double range, not an overflow
NULL

# Condition helpers -------------------------------------------------------
# Every error and warning of the package is raised here, so that classes,
# fields and the call are set in one place.

stop_morvane <- function(message, class = NULL, ..., call = user_call()) {
  stop(structure(
    class = c(class, "morvane_error", "error", "condition"),
    list(message = message, call = call, ...)
  ))
}

# An argument that is not what the function expects: the message names it.
stop_arg <- function(arg, message) {
  stop_morvane(message, class = "morvane_error_argument", arg = arg)
}

# What base R would refuse (sum of a Date), with base's own message, and the
# operations that the package's objects do not define.
stop_unsupported <- function(message, arg = NULL) {
  stop_morvane(message, class = "morvane_error_unsupported", arg = arg)
}

# A suggested package that a call needs and that is not installed.
stop_package <- function(package, arg, message) {
  stop_morvane(message, class = "morvane_error_package", package = package, arg = arg)
}

warn_morvane <- function(class, message) {
  warning(structure(
    class = c(class, "morvane_warning", "warning", "condition"),
    list(message = message, call = user_call())
  ))
}

# The older name, kept for the accumulator code.
morvane_warning <- warn_morvane

# The warnings that base R gives with the same words (a simple warning),
# with the user's call.
warn_plain <- function(message) {
  warning(simpleWarning(message, user_call()))
}

# The user's call ---------------------------------------------------------
# Conditions carry the call that the user made to the package, as base R's
# do: the innermost call on the stack of an exported function or of one of
# the package's S3 methods that the package's own code did not make. So a
# check made several frames down in a helper, or in an exported function
# that another one calls, still names the call that was typed. NULL when
# there is none (a helper called from outside).
user_call <- function() {
  ns <- environment(user_call)
  calls <- sys.calls()
  parents <- sys.parents()
  entries <- NULL
  for (i in rev(seq_along(calls))) {
    fn <- sys.function(i)
    if (!identical(environment(fn), ns)) next
    if (is.null(entries)) entries <- entry_points(ns)
    k <- match_function(fn, entries$funs)
    if (k == 0L) next
    # The caller's frame number; i itself when the call was evaluated in an
    # environment that is no function's frame (the top level of a script or
    # a test, eval() in a data mask or a data.table).
    p <- parents[i]
    if (p > 0L && p < i && identical(topenv(environment(sys.function(p))), ns)) next
    return(entry_call(calls[[i]], entries$names[k], entries$generics[k], sys.frame(i)))
  }
  NULL
}

# The exported functions and the registered S3 methods, with their names
# and, for a method, its generic (NA for the others).
entry_points <- function(ns) {
  exports <- getNamespaceExports(ns)
  s3 <- getNamespaceInfo(ns, "S3methods")
  methods <- ifelse(is.na(s3[, 3L]), paste(s3[, 1L], s3[, 2L], sep = "."), s3[, 3L])
  names <- c(exports, methods)
  list(
    funs = mget(names, envir = ns, inherits = FALSE),
    names = names,
    generics = c(rep(NA_character_, length(exports)), s3[, 1L])
  )
}

match_function <- function(fn, funs) {
  for (k in seq_along(funs)) {
    if (identical(fn, funs[[k]])) return(k)
  }
  0L
}

# The call as the user wrote it: an exported function's under its own name
# (do.call() puts the function itself at the head, lapply() FUN), a
# method's as its generic's (`print(acc)`, `acc * 2`).
entry_call <- function(call, name, generic, frame) {
  if (is.na(generic)) {
    head <- call[[1L]]
    named <- (is.name(head) && identical(as.character(head), name)) ||
      (is.call(head) && (identical(head[[1L]], quote(`::`)) || identical(head[[1L]], quote(`:::`))))
    if (!named) call[[1L]] <- as.name(name)
    return(call)
  }
  if (generic %in% c("Ops", "Math", "Summary")) {
    group <- generic
    generic <- get(".Generic", envir = frame, inherits = FALSE)
    # A Summary method gets its arguments as values, not as they were typed.
    if (group == "Summary") return(as.call(list(as.name(generic))))
  }
  call[[1L]] <- as.name(generic)
  call
}

# Argument checks ---------------------------------------------------------

check_numeric_arg <- function(x, arg) {
  if (!(is.double(x) || is.integer(x) || is.logical(x)) || is.factor(x)) {
    what <- if (is.factor(x)) "a factor" else paste0("of type '", typeof(x), "'")
    stop_arg(arg, sprintf("'%s' must be a double, integer or logical vector, not %s", arg, what))
  }
  invisible(x)
}

# A single logical value; NA counts as FALSE unless `na` says what it means
# (NULL: NA is refused, as base refuses it in some functions).
check_flag <- function(x, arg, na = FALSE) {
  if (!is.logical(x) || length(x) != 1L || (is.null(na) && is.na(x))) {
    stop_arg(arg, sprintf("'%s' must be TRUE or FALSE", arg))
  }
  if (is.na(x)) na else x
}

# A whole number in [low, high].
check_whole <- function(x, arg, low, high) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) || x < low || x > high) {
    stop_arg(arg, sprintf("'%s' must be a whole number from %.0f to %.0f", arg, low, high))
  }
  x
}

# One of `choices`, abbreviated or whole, as match.arg() reads it: the
# whole vector (a default left as it is) is the first choice.
check_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    stop_arg(arg, sprintf("'%s' must be one of %s", arg, paste0("\"", choices, "\"", collapse = ", ")))
  }
  choices[i]
}

# The `use` of the covariances, as cov() reads it (abbreviations allowed).
check_use <- function(use) {
  uses <- c("all.obs", "complete.obs", "pairwise.complete.obs", "everything", "na.or.complete")
  method <- if (is.character(use) && length(use) == 1L) pmatch(use, uses) else NA
  if (is.na(method)) stop_arg("use", "invalid 'use' argument")
  uses[method]
}

# A failed x[rows, cols], with base R's reason, named after the index at
# fault.
stop_index <- function(x, rows, cols, e) {
  arg <- if (!is.null(rows) && inherits(tryCatch(x[rows, , drop = FALSE], error = identity), "error")) {
    "rows"
  } else {
    "cols"
  }
  stop_arg(arg, sprintf("'%s' is not a valid index: %s", arg, conditionMessage(e)))
}
