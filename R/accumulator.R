#' Exact accumulators
#'
#' An accumulator holds an exact sum that outlives one call: it can be
#' extended with more values, merged with other accumulators, negated, saved
#' with [saveRDS()] or [serialize()], sent to another R process and read out
#' later as a sum or a mean. Whatever way the values reach it, in one call or
#' many, in any order and split in any way, its sum and mean are bit for bit
#' those of [exact_sum()] and [exact_mean()] over all the values it holds.
#'
#' An accumulator is a raw vector of 568 bytes (the exact partial sum and the
#' kinds of non-finite values met) of class `morvane_accumulator`, with an
#' attribute `count`: the number of values it holds, that is the values added
#' minus the missing values removed. Every operation returns a new
#' accumulator; none changes its arguments.
#'
#' * `accumulator()` makes one, holding the values of `x` if given.
#' * `acc_add()` adds the values of `x`; `acc + x` and `x + acc` do the same
#'   (without NA removal).
#' * `acc_merge()` adds any number of accumulators together, given one by
#'   one or in lists (none gives an empty one); so does `a + b`.
#' * `-acc` holds the negated sum; `a - b` and `acc - x` subtract, `x - acc`
#'   subtracts the accumulator from the values. The counts add up in every
#'   case (negation keeps the count), so `mean(a - b)` divides by the values
#'   of both.
#' * `as.double()` (or `as.numeric()`) gives the exact sum rounded once,
#'   `mean()` the exact sum divided exactly by the count, rounded once.
#' * `format()` describes the accumulator in one line and `print()` prints
#'   that line: the sum (with the fewest significant digits, 15 to 17, that
#'   read back as the same double), the count, the kinds of non-finite values
#'   met and whether the sum overflowed.
#' * `is_accumulator()` tells whether `x` has the class; it does not check the
#'   record.
#'
#' Accumulators take integer64 values (bit64's class) exactly, as
#' `acc_add(acc, x)`; once bit64 is loaded (attached or not), `acc + x` and
#' `acc - x` for an integer64 `x` meet R's "Incompatible methods" dispatch
#' (both classes have methods) and fail, so use `acc_add(acc, x)` and
#' `acc_add(acc, -x)`.
#'
#' Only `+` and `-` are defined for accumulators; other operators are errors,
#' and so are [sum()] and the other Summary functions (`as.double()` gives the
#' sum).
#'
#' @section Collecting accumulators:
#' An accumulator is one object, not a vector of values: `c(a, b)` gives a
#' plain list of accumulators (a list among the arguments is spliced in), and
#' `acc_merge()` takes accumulators as separate arguments, as lists of them,
#' or both, so a list from any apply function merges in one call. Functions
#' that simplify their results would bind the records' bytes into a raw
#' matrix and drop the counts, so collect accumulators as a list:
#'
#' * `lapply(X, accumulator)` and `Map()`;
#' * `sapply(X, accumulator, simplify = FALSE)`;
#' * `vapply(X, function(x) list(accumulator(x)), list(NULL))`: `vapply()`
#'   with the type of a list of one element, which checks each result's shape
#'   and gives a list;
#' * `future.apply::future_lapply(X, morvane::accumulator)`, or
#'   `future_sapply()` with `simplify = FALSE`;
#' * `furrr::future_map(X, morvane::accumulator)`.
#'
#' `acc_merge()` of a raw matrix says that it was flattened. [exact_reduce()]
#' maps a function over shards and merges in one call, on any backend.
#'
#' Missing values and infinities follow [exact_sum()]: once an `NA` has been
#' added the sum is `NA`, a `NaN` makes it `NaN` (unless an `NA` was also
#' met), and `Inf` and `-Inf` together give `NaN`; this is remembered through
#' merges and negation. A finite sum beyond the double range reads as `Inf`
#' or `-Inf` and can come back into range with later values. A sum that
#' reaches the range of the accumulator itself (about `2^1069`, so `2^45`
#' times the largest double) overflows for good: from then on it reads as
#' `NaN`, with a warning of class `morvane_overflow`, whatever is added
#' later. A mean over more than 4294967295 values cannot be divided exactly:
#' it is `NA` with a warning of class `morvane_count`.
#'
#' The record carries a checksum (CRC-32C) over its bytes and its `count`,
#' so that a record damaged anywhere, or given another count, is refused.
#' Records written by earlier versions of the package (layout version 1)
#' carry none and are still read, with every other check. An object that is
#' not a valid accumulator (a damaged record, a `count` that is not a whole
#' number from 0 to 2^53 or that does not match the record, one written by
#' a machine of the other byte order or by another layout, a state that no
#' operation makes, or anything but a raw vector of 568 bytes) is refused
#' with an error of class `morvane_invalid_accumulator`, whose message says
#' what is wrong. See
#' [morvane-conditions] for these classes.
#'
#' @param x For `accumulator()` and `acc_add()`: a double, integer or logical
#'   vector of values (a matrix or array is read as a vector; `NULL` for
#'   none). For `is_accumulator()`: any object. For the methods: an
#'   accumulator.
#' @param acc An accumulator.
#' @param na.rm `TRUE` to leave out missing values (`NA` and `NaN`); they
#'   then do not count either. Infinities are kept. `FALSE` or `NA` keeps
#'   them. Anything but a single logical value is an error.
#' @param ... For `acc_merge()` and `c()`: accumulators, or lists of
#'   accumulators. Ignored by the other methods. `acc_add()` and
#'   `acc_merge()` also take [moments()] objects, as `moments_add()` and
#'   `moments_merge()` do.
#' @return `accumulator()`, `acc_add()`, `acc_merge()` and the operators: a
#'   new accumulator. `c()`: a plain list of accumulators. `as.double()` and `mean()`: a double without
#'   attributes; the mean of an accumulator with a count of 0 is `NaN`.
#'   `is_accumulator()`: `TRUE` or `FALSE`. `format()`: a string. `print()`:
#'   `x`, invisibly.
#' @seealso [cluster_accumulator()] for exact sums over a parallel cluster,
#'   [exact_sum()], [morvane-conditions].
#' @name accumulator
#' @examples
#' # Sums of pieces computed apart lose what cancels; accumulators do not:
#' x <- c(1e20, 1, -1e20, 2)
#' sum(x[1:2]) + sum(x[3:4])                   # 0: the 1 and the 2 are lost
#' b <- accumulator(x[1:2]) + accumulator(x[3:4])
#' as.double(b)                                # 3
#' identical(as.double(b), exact_sum(x))       # TRUE
#' identical(mean(b), exact_mean(x))           # TRUE
#' b
#'
#' # Built up over several calls, in any order:
#' a <- accumulator(c(0.1, 0.2))
#' a <- acc_add(a, 0.3)
#' as.double(a) == 0.6 # TRUE
#' mean(a) == 0.2      # TRUE
#' as.double(acc_merge(accumulator(x[3:4]), accumulator(x[1:2]))) # 3
#'
#' # Accumulators survive serialisation, so they can be stored or sent:
#' identical(unserialize(serialize(b, NULL)), b)
#'
#' as.double(-b)                            # -3
#' as.double(b - 3)                         # 0
#' accumulator(c(1, NA, 3), na.rm = TRUE)   # sum 4 over 2 values
#' accumulator(c(1, NA, Inf))               # sum NA; met NA, Inf
#' is_accumulator(b)
#'
#' # Collected from an apply function and merged in one call:
#' parts <- split(x, c(1, 1, 2, 2))
#' acc_merge(lapply(parts, accumulator))
#' acc_merge(vapply(parts, function(p) list(accumulator(p)), list(NULL)))
#' acc_merge(c(accumulator(x[1:2]), accumulator(x[3:4])))
NULL

#' @rdname accumulator
#' @export
accumulator <- function(x = NULL, na.rm = FALSE) {
  make_object(.Call(C_mrv_acc_new), accumulator_kind, x, na.rm)
}

#' @rdname accumulator
#' @export
acc_add <- function(acc, x, na.rm = FALSE) {
  if (is_moments(acc)) return(add_moment_values(acc, x, na.rm, "acc"))
  add_values(acc, x, na.rm, "acc")
}

# `arg` names the accumulator's argument in the error for a damaged record.
# The routine works out the count of the result.
add_values <- function(acc, x, na.rm, arg) {
  if (inherits(x, "integer64")) return(add_int64_values(acc, x, na.rm, arg))
  if (is.null(x)) x <- numeric(0)
  check_numeric_arg(x, "x")
  na.rm <- check_flag(na.rm, "na.rm")
  object_of(.Call(C_mrv_acc_add, acc, x, na.rm), accumulator_kind, arg)
}

#' @rdname accumulator
#' @export
acc_merge <- function(...) {
  accs <- list(...)
  if (length(accs) > 0L && is_moments(accs[[1L]])) return(moments_merge(...))
  out <- accumulator()
  for (i in seq_along(accs)) {
    arg <- paste0("..", i)
    a <- accs[[i]]
    if (is_accumulator(a) || !is.list(a)) {
      check_not_flattened(a, arg)
      out <- merge_objects(out, a, accumulator_kind, "accumulator", arg)
      next
    }
    for (j in seq_along(a)) {
      item <- sprintf("%s[[%d]]", arg, j)
      check_not_flattened(a[[j]], item)
      out <- merge_objects(out, a[[j]], accumulator_kind, "accumulator", item)
    }
  }
  out
}

#' @rdname accumulator
#' @export
c.morvane_accumulator <- function(...) {
  accs <- list(...)
  out <- vector("list", length(accs))
  for (i in seq_along(accs)) {
    a <- accs[[i]]
    out[[i]] <- if (is.null(a)) list() else if (is_accumulator(a)) list(a) else if (is.list(a)) a else {
      stop_arg(paste0("..", i), sprintf("'..%d' must be an accumulator or a list of accumulators", i))
    }
  }
  names(out) <- names(accs)
  unlist(out, recursive = FALSE, use.names = TRUE)
}

# sapply() and vapply() drop the class and the count of accumulators and bind
# their bytes into a raw matrix; say so rather than report a bad record.
check_not_flattened <- function(a, arg) {
  if (is.raw(a) && is.matrix(a) && !is_accumulator(a)) {
    stop_arg(arg, sprintf(paste(
      "'%s' is a raw matrix, not accumulators: sapply() and vapply() flatten accumulators",
      "and drop their counts; collect them with lapply() or sapply(simplify = FALSE)"
    ), arg))
  }
}

#' @rdname accumulator
#' @export
is_accumulator <- function(x) {
  inherits(x, "morvane_accumulator")
}

#' @rdname accumulator
#' @export
as.double.morvane_accumulator <- function(x, ...) {
  take_status(acc_value(x, -1, "x"))
}

#' @rdname accumulator
#' @export
mean.morvane_accumulator <- function(x, ...) {
  # The routine checks the count with the record: a bad one is an error.
  take_status(acc_value(x, acc_count(x), "x"))
}

# sum(acc) would otherwise add up the record's bytes, or fail on its type.
#' @rdname accumulator
#' @export
Summary.morvane_accumulator <- function(..., na.rm = FALSE) {
  stop_unsupported(sprintf(
    "'%s' is not defined for accumulators: as.double() gives the sum, acc_merge() or '+' merges",
    .Generic
  ), arg = "..1")
}

#' @rdname accumulator
#' @param e1,e2 Two accumulators, or an accumulator and a double, integer or
#'   logical vector (in either order). For unary `-` and `+`, `e1` alone.
#' @export
Ops.morvane_accumulator <- function(e1, e2) {
  object_ops(accumulator_kind, .Generic, e1, e2)
}

#' @rdname accumulator
#' @export
format.morvane_accumulator <- function(x, ...) {
  value <- acc_value(x, -1, "x")
  overflow <- identical(attr(value, "mrv_status", exact = TRUE), "overflow")
  # The record is known to be valid here; byte 7 holds the flags of the
  # non-finite values met.
  flags <- as.integer(unclass(x)[7L])
  met <- c("NA", "NaN", "Inf", "-Inf")[bitwAnd(flags, c(1L, 2L, 4L, 8L)) != 0L]
  held <- count_text(acc_count(x))
  out <- sprintf("<exact accumulator: sum %s over %s", shortest_double(value), held)
  if (length(met) > 0L) out <- paste0(out, "; met ", paste(met, collapse = ", "))
  if (overflow) out <- paste0(out, "; the sum overflowed")
  paste0(out, ">")
}

#' @rdname accumulator
#' @export
print.morvane_accumulator <- function(x, ...) {
  print_object(x, ...)
}

# What the S3 layer of R/objects.R needs to know of accumulators.
accumulator_kind <- list(
  class = "morvane_accumulator",
  invalid = "morvane_invalid_accumulator",
  merge = function(a, b) .Call(C_mrv_acc_merge, a, b),
  read = function(x) .Call(C_mrv_acc_value, x, -1),
  add = function(acc, x, na.rm) acc_add(acc, x, na.rm = na.rm),
  operators = c("+", "-"),
  negate = function(acc, arg) negate_accumulator(acc, arg),
  # The values are checked first, before the accumulator is negated.
  add_operand = function(acc, values, minus, acc_arg, values_arg, values_first) {
    check_numeric_arg(values, values_arg)
    if (!minus) return(add_values(acc, values, FALSE, acc_arg))
    if (values_first) return(add_values(negate_accumulator(acc, acc_arg), values, FALSE, acc_arg))
    if (inherits(values, "integer64")) {
      return(add_int64_values(acc, values, FALSE, acc_arg, negate = TRUE))
    }
    add_values(acc, -values, FALSE, acc_arg)
  },
  operator_error = "'%s' is not defined for accumulators: '+' merges or adds, '-' negates or subtracts"
)

# The count an accumulator carries, NA when it carries none that makes sense
# (the routines then refuse the accumulator).
acc_count <- function(acc) {
  n <- attr(acc, "count", exact = TRUE)
  if (is.numeric(n) && length(n) == 1L && !is.na(n) && n >= 0) as.double(n) else NA_real_
}

# The values of x that an accumulator holds once they are added (the
# routines count them alike). Counted in C: sum(is.na(x)) would allocate a
# logical vector as long as x.
values_held <- function(x, na.rm) {
  if (na.rm && anyNA(x)) length(x) - .Call(C_mrv_count_na, x) else length(x)
}

acc_value <- function(acc, n, arg) {
  checked_object(.Call(C_mrv_acc_value, acc, n), accumulator_kind, arg)
}

negate_accumulator <- function(acc, arg) {
  object_of(.Call(C_mrv_acc_negate, acc), accumulator_kind, arg)
}
