#' Exact weighted mean
#'
#' The exact counterpart of [weighted.mean()]: the exact value of
#' `sum(w * x) / sum(w)`, rounded once to the nearest double (ties to even).
#' Every product `w[i] * x[i]` is exact (split into its rounded value and
#' its rounding error, as [exact_dot()] does), both sums are exact, and the
#' quotient is rounded once. Base R rounds every product and every partial
#' sum, so a weighted mean of values that cancel can be entirely wrong.
#'
#' The arguments follow [weighted.mean()]: without `w` the result is
#' [exact_mean()] of `x`; pairs with a zero weight are left out of the
#' products (so `x[i] = Inf` with `w[i] = 0` does no harm); `na.rm = TRUE`
#' drops the `NA` and `NaN` values of `x` with their weights (never a
#' missing weight). A zero total weight gives what base R gives, `NaN` for a
#' zero numerator and an infinity otherwise. When a product or a weight is
#' not finite the result is base R's: the two sums, each resolved as
#' [exact_sum()] resolves them (an `NA` wins), divided.
#'
#' integer64 values and weights (package bit64) are read as the exact
#' integers: each enters as its two exact halves, so the result is the exact
#' quotient rounded once even beyond 2^53. When a value or weight kept is
#' missing or not finite, the result is that of the values rounded to
#' doubles (as `as.double()` rounds them), by the rules above.
#'
#' Every product of finite doubles is exact, however far beyond or below the
#' double range it lies, so the result for finite values and weights is the
#' exact quotient rounded once: `Inf` only when that quotient is beyond the
#' largest double.
#'
#' `Date`, `POSIXct`, `POSIXlt` and `difftime` values are read as
#' [weighted.mean()]'s methods read them: the weighted mean of the stored
#' numbers, given back with the class, the time zone or the units of `x`.
#'
#' @param x A double, integer, logical or integer64 vector of values, or a
#'   `Date`, `POSIXct`, `POSIXlt` or `difftime` vector.
#' @param w A double, integer, logical or integer64 vector of weights, as long
#'   as `x`.
#' @param ... Ignored, as in [weighted.mean()].
#' @param na.rm `TRUE` to drop the `NA` and `NaN` values of `x` and their
#'   weights.
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number; see [exact_threads()]. The result has the same bits for
#'   every thread count.
#' @return A double scalar; a `Date`, `POSIXct`, `POSIXlt` or `difftime`
#'   for those classes of `x`.
#' @seealso [exact_mean()], [exact_dot()].
#' @export
#' @examples
#' weighted.mean(c(1e20, 1, -1e20), c(1, 1, 1))       # 0
#' exact_weighted_mean(c(1e20, 1, -1e20), c(1, 1, 1)) # 1/3
#'
#' # Products rounded before the sum lose what cancels:
#' weighted.mean(c(3, 1), c(1 / 3, -1)) # 0
#' exact_weighted_mean(c(3, 1), c(1 / 3, -1)) # the exact (3 * (1/3) - 1) / (1/3 - 1)
#'
#' exact_weighted_mean(c(1, NA, 3), c(1, 2, 1), na.rm = TRUE) # 2
#' exact_weighted_mean(c(1, Inf), c(1, 0))                   # 1
exact_weighted_mean <- function(x, w, ..., na.rm = FALSE, nthreads = exact_threads()) {
  if (missing(w)) {
    if (missing(nthreads)) return(exact_mean(x, na.rm = na.rm))
    return(exact_mean(x, na.rm = na.rm, nthreads = nthreads))
  }
  # The methods of weighted.mean() for times: the weighted mean of the
  # numbers, with the class, time zone or units back.
  if (inherits(x, c("Date", "POSIXt", "difftime"))) {
    default <- missing(nthreads)
    again <- function(v) {
      if (default) exact_weighted_mean(v, w, na.rm = na.rm)
      else exact_weighted_mean(v, w, na.rm = na.rm, nthreads = nthreads)
    }
    if (inherits(x, "Date")) return(.Date(again(as.vector(unclass(x)))))
    if (inherits(x, "POSIXlt")) return(as.POSIXlt(again(as.POSIXct(x))))
    if (inherits(x, "POSIXct")) return(.POSIXct(again(as.vector(unclass(x))), attr(x, "tzone")))
    return(.difftime(again(as.vector(unclass(x))), attr(x, "units")))
  }
  x <- plain_1d(x)
  w <- plain_1d(w)
  int64 <- is_int64(x) || is_int64(w)
  if (!is_int64(x)) check_numeric_arg(x, "x")
  if (!is_int64(w)) check_numeric_arg(w, "w")
  na.rm <- check_flag(na.rm, "na.rm")
  if (length(w) != length(x)) {
    stop_arg("w", "'x' and 'w' must have the same length")
  }
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  if (int64) {
    # The exact integers; a value or weight that is not finite (an NA or a
    # double's infinity) decides the result as for the rounded doubles.
    halves <- function(v) if (is_int64(v)) int64_halves(v) else c(as.double(v), numeric(length(v)))
    z <- .Call(C_mrv_halves_weighted_mean, halves(x), halves(w), na.rm, threads)
    if (!is.null(z)) {
      return(z)
    }
    if (is_int64(x)) x <- int64_as_double(x)
    if (is_int64(w)) w <- int64_as_double(w)
  }
  .Call(C_mrv_weighted_mean, x, w, na.rm, threads)
}
