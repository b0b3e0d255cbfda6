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
#' Only products so tiny that their partial products underflow (below about
#' `2^-969` in magnitude) may lose their lowest bits, and a product beyond
#' the double range counts as an infinity.
#'
#' @param x A double, integer or logical vector of values.
#' @param w A double, integer or logical vector of weights, as long as `x`.
#' @param ... Ignored, as in [weighted.mean()].
#' @param na.rm `TRUE` to drop the `NA` and `NaN` values of `x` and their
#'   weights.
#' @return A double scalar.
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
exact_weighted_mean <- function(x, w, ..., na.rm = FALSE) {
  if (missing(w)) {
    return(exact_mean(x, na.rm = na.rm))
  }
  check_numeric_arg(x, "x")
  check_numeric_arg(w, "w")
  na.rm <- check_flag(na.rm, "na.rm")
  if (length(w) != length(x)) {
    stop("'x' and 'w' must have the same length", call. = FALSE)
  }
  .Call(C_mrv_weighted_mean, x, w, na.rm)
}
