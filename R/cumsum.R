#' Exact running sums
#'
#' `exact_cumsum()` is the exact counterpart of [cumsum()]: element `i` of the
#' result is the exact sum of `x[1:i]`, rounded once. Base R adds the rounded
#' partial sums one after another, so its errors accumulate along the vector.
#'
#' Missing values follow [cumsum()]: from the first `NA` on every element is
#' `NA`; from the first `NaN` on every element is `NaN` (until an `NA` is
#' met); once both `Inf` and `-Inf` have been met every element is `NaN`.
#'
#' @param x A double, integer or logical vector (a matrix is read as a vector).
#' @return A double vector of the same length as `x`, with the names of `x`.
#' @seealso [exact_sum()] for a single exact sum.
#' @export
#' @examples
#' x <- c(0.1, 0.2, 0.3)
#' cumsum(x)[3] == 0.6       # FALSE: rounding errors accumulate
#' exact_cumsum(x)[3] == 0.6 # TRUE: the exact sum, rounded once
#'
#' # The exact running sum may leave the double range and come back:
#' exact_cumsum(c(1e308, 1e308, -1e308))
exact_cumsum <- function(x) {
  check_numeric_arg(x, "x")
  out <- .Call(C_mrv_cumsum, x)
  names(out) <- names(x)
  out
}
