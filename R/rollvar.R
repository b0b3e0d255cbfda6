#' Exact rolling variances and standard deviations
#'
#' `exact_rollvar()` and `exact_rollsd()` give, for every window, the sample
#' variance (or standard deviation) that `var()` (or `sd()`) of the window's
#' values would give if it worked exactly: the window's exact sum \eqn{S_1}
#' and exact sum of exact squares \eqn{S_2} of its \eqn{n} values make
#' \eqn{(n S_2 - S_1^2) / (n (n - 1))}, rounded once to the nearest double
#' (ties to even); the standard deviation is the square root of that exact
#' value, rounded once. The windows slide: each value enters and leaves the
#' exact sums once, so no window inherits an error from the ones before it,
#' and a large mean or a spike that has left the window costs nothing.
#'
#' Windows, `fill`, `align` and `adaptive` work as in [exact_rollsum()].
#' A window with an `NA` or a `NaN` gives `NA`, one with fewer than two values
#' `NA`, one with an infinity `NaN`, as `var()` does for the window. With
#' `na.rm = TRUE`, `NA` and `NaN` are left out first, so a window with fewer
#' than two values left is `NA`. An integer64 vector (bit64's class) is read
#' as the integers it holds, every one exact (not through doubles); the
#' result is double.
#'
#' Every finite input is exact, from subnormals to the largest doubles; a
#' variance beyond the double range is `Inf`. The speed depends on the span
#' of the values: while those near a window lie within about \eqn{2^{70}} of
#' each other (less the bits of the width), the sums are integers at one
#' scale; wider spans go through exact accumulators, some ten times slower.
#'
#' @inheritParams exact_rollsum
#' @param fill The value of the elements whose window is incomplete: a
#'   single number or `NA`.
#' @param nthreads The number of threads to share a long vector's windows
#'   among (fixed widths only; see [exact_threads()]): the outputs are cut
#'   into blocks of their own, each starting from its own exact window, so
#'   the result is the same for every value.
#' @return A double vector as long as `x`, with its names, when `x` is a
#'   vector and one width (or one vector of adaptive widths) is given;
#'   otherwise an unnamed list of such vectors, for each vector of `x` in
#'   turn one per width.
#' @seealso [exact_rollsum()], [exact_var()].
#' @export
#' @examples
#' x <- c(1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 5)
#' exact_rollvar(x, 3)  # NA NA 1 2.333333
#' exact_rollsd(x, 3)
#'
#' # A spike that cancels leaves nothing behind once it has left the window.
#' y <- c(1, 2, 1e300, -1e300, 3, 4, 6)
#' exact_rollvar(y, 2)
#'
#' exact_rollvar(c(1, 2, NA, 4, 5, 7), 3)                # NA where the window has NA
#' exact_rollvar(c(1, 2, NA, 4, 5, 7), 3, na.rm = TRUE)
#' exact_rollsd(1:6, c(2, 3), align = "left", fill = 0)
#' exact_rollvar(c(1, 4, 9, 16), c(1, 2, 3, 2), adaptive = TRUE)
exact_rollvar <- function(x, n, fill = NA, align = c("right", "left", "center"),
                          na.rm = FALSE, adaptive = FALSE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  rollvar(x, n, fill, align, na.rm, adaptive, sd = FALSE, threads)
}

#' @rdname exact_rollvar
#' @export
exact_rollsd <- function(x, n, fill = NA, align = c("right", "left", "center"),
                         na.rm = FALSE, adaptive = FALSE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  rollvar(x, n, fill, align, na.rm, adaptive, sd = TRUE, threads)
}

# The arguments as roll() checks them; every result is double.
rollvar <- function(x, n, fill, align, na.rm, adaptive, sd, nthreads) {
  roll_each(x, n, fill, align, na.rm, adaptive, function(v, w, code, fill, na.rm, adaptive) {
    int64 <- is_int64(v)
    .Call(C_mrv_rollvar, if (int64) unclass(v) else v, w, code, fill, sd, na.rm, adaptive,
          int64, nthreads)
  })
}
