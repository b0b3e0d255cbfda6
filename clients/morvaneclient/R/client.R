# Thin wrappers: they check the arguments, the native code does the rest.

#' morvaneclient: a client of morvane's C-callable table
#'
#' The native code includes `<morvane.h>` (found through `LinkingTo:
#' morvane`) and fetches the tables "morvane_api_v1" and "morvane_api_v2";
#' importing morvane makes R load it first.
#' @import morvane
#' @useDynLib morvaneclient, .registration = TRUE, .fixes = "C_"
#' @keywords internal
"_PACKAGE"

check_double <- function(x, arg) {
  if (!is.double(x)) stop(sprintf("'%s' must be a double vector", arg), call. = FALSE)
  x
}

# Divisors and running counts go to a 32-bit unsigned divisor.
check_count <- function(n, arg) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n > 4294967295 || n != trunc(n))
    stop(sprintf("'%s' must be a whole number from 0 to 4294967295", arg), call. = FALSE)
  as.double(n)
}

#' Exact weighted sum
#'
#' `sum(x * w)` with every product exact and the sum rounded once.
#' @param x,w Double vectors of the same length.
#' @examples
#' weighted_sum(c(1e20, 1, -1e20), c(1, 1, 1))  # 1
#' weighted_sum(c(1e300, -1e299), c(0.1, 1))  # 5.551115e+282, the error of 1e300 * 0.1
#' @export
weighted_sum <- function(x, w) {
  check_double(x, "x")
  check_double(w, "w")
  if (length(x) != length(w)) stop("'x' and 'w' must have the same length", call. = FALSE)
  .Call(C_client_weighted_sum, x, w)
}

#' Exact running mean
#'
#' Element i is the exact mean of `x[1:i]`, rounded once.
#' @param x A double vector of fewer than 2^32 elements.
#' @examples
#' running_mean(c(1e20, 1, -1e20))  # 1e20, 5e19, 1/3
#' @export
running_mean <- function(x) {
  check_double(x, "x")
  if (length(x) > 4294967295) stop("'x' must have fewer than 2^32 elements", call. = FALSE)
  .Call(C_client_running_mean, x)
}

#' Exact accumulators
#'
#' `cacc()` makes an accumulator (a raw vector of 560 bytes) holding the
#' exact sum of `x`; `cacc_add()` adds more values, `cacc_merge()` adds
#' another accumulator (or `a` itself, which doubles it), `cacc_negate()`
#' negates it, and `cacc_value()` gives the sum, or with `n` the sum divided
#' exactly by `n`, rounded once.
#' @param x A double vector.
#' @param acc,a,b Accumulators.
#' @param n `NULL`, or a whole number from 0 to 2^32 - 1.
#' @examples
#' a <- cacc(c(1e20, 0.1))
#' a <- cacc_add(a, -1e20)
#' cacc_value(a)                     # 0.1
#' cacc_value(cacc_merge(a, a), 2)   # 0.1
#' @export
cacc <- function(x = double()) {
  .Call(C_client_acc_new, check_double(x, "x"))
}

#' @rdname cacc
#' @export
cacc_add <- function(acc, x) {
  .Call(C_client_acc_add, acc, check_double(x, "x"))
}

#' @rdname cacc
#' @export
cacc_merge <- function(a, b) {
  .Call(C_client_acc_merge, a, b)
}

#' @rdname cacc
#' @export
cacc_negate <- function(acc) {
  .Call(C_client_acc_negate, acc)
}

#' @rdname cacc
#' @export
cacc_value <- function(acc, n = NULL) {
  if (!is.null(n)) n <- check_count(n, "n")
  .Call(C_client_acc_value, acc, n)
}

#' Native sums as morvane accumulators
#'
#' `native_accumulator()` sums `x` in C and returns the exact sum as a
#' morvane accumulator object (see [morvane::accumulator()]) holding
#' `length(x)` values, so it merges, saves and reads out in R like any
#' other; `native_add()` takes a morvane accumulator into C, adds `x` there
#' and returns the result. Both go through the table "morvane_api_v2".
#' @param x A double vector.
#' @param acc A morvane accumulator.
#' @examples
#' a <- native_accumulator(c(1e20, 0.1)) + morvane::accumulator(-1e20)
#' as.double(a)                               # 0.1
#' mean(native_add(a, 0.2))                   # 0.3 / 3 rounded once
#' @export
native_accumulator <- function(x = double()) {
  .Call(C_client_to_morvane, check_double(x, "x"))
}

#' @rdname native_accumulator
#' @export
native_add <- function(acc, x) {
  .Call(C_client_add_to_morvane, acc, check_double(x, "x"))
}

# x and w split into `threads` parts, each summed on a thread of its own.
threaded_sums <- function(x, w, threads) {
  check_double(x, "x")
  check_double(w, "w")
  stopifnot(length(x) == length(w), threads >= 1, threads <= 64)
  .Call(C_client_threaded_sums, x, w, as.integer(threads))
}

record_round_trip <- function(acc) .Call(C_client_record_round_trip, acc)

# The table's two size fields, and the check a client makes on them.
api_sizes <- function() .Call(C_client_api_sizes)
check_table <- function(table_size, accumulator_size) {
  .Call(C_client_check_table, as.double(table_size), as.double(accumulator_size))
}

api_v2_sizes <- function() .Call(C_client_api_v2_sizes)
check_table_v2 <- function(table_size, record_size) {
  .Call(C_client_check_table_v2, as.double(table_size), as.double(record_size))
}
