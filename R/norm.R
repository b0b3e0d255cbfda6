#' Exact matrix and vector norms
#'
#' `exact_norm()` is an exact counterpart of base R's `norm()`: each norm is
#' the exact value over the given doubles, rounded once to the nearest double
#' (ties to even). The one norm (`"O"` or `"1"`) is the largest exact column
#' sum of absolute values, the infinity norm (`"I"`) the largest exact row
#' sum of absolute values, the maximum modulus (`"M"`) the largest absolute
#' value, and the Frobenius norm (`"F"` or `"E"`) the square root of the
#' exact sum of the exact squares, rounded once. `"2"` is the Euclidean norm
#' of a vector, or of a matrix of one row or one column (the same root of the
#' exact sum of squares). Squares never overflow or underflow on the way:
#' `exact_norm(c(1e300, 1e300), "2")` is `sqrt(2) * 1e300` correctly rounded,
#' and `exact_norm(c(3, 4) * 2^-1074, "2")` is `5 * 2^-1074`.
#'
#' As in `norm()`, only the first character of `type` counts, in either
#' case; a vector `x` takes only `type = "2"`. An `NA` in `x` gives `NA`;
#' otherwise a `NaN` gives `NaN`, and an infinity `Inf` (for `"2"`, any
#' `NA` or `NaN` gives `NA`, as `norm()` does). The norm of an empty matrix
#' is 0 (where `norm(x, "2")` refuses one).
#'
#' Departures from `norm()`: the 2-norm of a matrix with more than one row
#' and more than one column (its largest singular value) is not offered; it is
#' an error of class `morvane_error_unsupported`.
#'
#' @param x A double, integer or logical matrix; for `type = "2"` also a
#'   vector.
#' @param type The norm: `"O"` (or `"1"`, the default), `"I"`, `"F"` (or
#'   `"E"`), `"M"` or `"2"`.
#' @return A single double.
#' @seealso [exact_colSums()], [exact_rowSums()], [exact_sum()].
#' @export
#' @examples
#' m <- matrix(c(1, -2, 3, 4), 2)
#' exact_norm(m)        # 7, the largest column sum of |m|
#' exact_norm(m, "I")   # 6, the largest row sum
#' exact_norm(m, "M")   # 4
#' exact_norm(m, "F")   # sqrt(30), rounded once
#' exact_norm(c(3, 4), "2")                 # 5
#' exact_norm(c(1e300, 1e300), "2")         # no overflow in the squares
#' sqrt(sum(c(1e300, 1e300)^2))             # Inf
#' exact_norm(c(3, 4) * 2^-1074, "2") == 5 * 2^-1074  # TRUE; base R gives 0
exact_norm <- function(x, type = c("O", "I", "F", "M", "2")) {
  check_rollable(x, "x")
  if (!is.character(type) || length(type) == 0L || is.na(type[[1L]])) {
    stop_arg("type", "'type' must be one of \"O\", \"1\", \"I\", \"F\", \"E\", \"M\" or \"2\"")
  }
  code <- toupper(substr(type[[1L]], 1L, 1L))
  if (!code %in% c("O", "1", "I", "F", "E", "M", "2")) {
    stop_arg("type", "'type' must be one of \"O\", \"1\", \"I\", \"F\", \"E\", \"M\" or \"2\"")
  }
  d <- dim(x)
  if (code == "2") {
    if (length(d) == 2L && min(d) > 1L) {
      stop_unsupported(
        "the exact 2-norm of a matrix with more than one row and column (its largest singular value) is not offered",
        arg = "type"
      )
    }
    if (length(d) > 2L) stop_arg("x", "'x' must be a vector or a matrix")
    if (anyNA(x)) return(NA_real_)
    return(.Call(C_mrv_norm2, x))
  }
  if (length(d) != 2L) stop_arg("x", sprintf("'x' must be a numeric matrix for type \"%s\"", code))
  if (length(x) == 0L) return(0)
  if (code %in% c("F", "E")) return(.Call(C_mrv_norm2, x))
  values <- switch(code,
    O = , "1" = exact_colSums(abs(x)),
    I = exact_rowSums(abs(x)),
    M = abs(as.double(x))
  )
  largest(values)
}

# The largest of exact values, by morvane's rule for what is not finite:
# NA over NaN over the largest.
largest <- function(values) {
  values <- as.double(values)
  if (anyNA(values)) {
    nas <- is.na(values) & !is.nan(values)
    return(if (any(nas)) NA_real_ else NaN)
  }
  max(values)
}
