#' Exact row and column sums and means with matrixStats' arguments
#'
#' `exact_rowSums2()`, `exact_colSums2()`, `exact_rowMeans2()` and
#' `exact_colMeans2()` take the arguments of their matrixStats namesakes and
#' give the results of [exact_rowSums()] and its twins: each element is the
#' exact sum of its row or column, rounded once to the nearest double (ties
#' to even), or the exact sum divided exactly by the number of values, also
#' rounded once. Missing values, infinities and `na.rm` are as in
#' [exact_rowSums()].
#'
#' `x` is read as the matrix of `dim.` when that is given, then as
#' `x[rows, cols]`. The results are doubles for double, integer and logical
#' `x`, as matrixStats gives them; an empty row or column sums to 0 and has
#' the mean `NaN`.
#'
#' @param x A double, integer or logical matrix, or a vector with `dim.`.
#' @param rows,cols Indices (or logical vectors) of the rows and columns to
#'   use, as `x[rows, cols]`; `NULL` for all.
#' @param na.rm `TRUE` to drop `NA` and `NaN` values, `FALSE` to keep them;
#'   anything else (`NA` too) is an error.
#' @param dim. The dimensions when `x` is a vector: two whole numbers.
#' @param ... Not used.
#' @param useNames `TRUE` to name the result after the rows (columns) used;
#'   `FALSE` or `NA` (the default, as in matrixStats 0.63) leaves it unnamed.
#' @param nthreads The number of threads to share the work among; the
#'   result is the same for every value (see [exact_threads()]).
#' @return A double vector with one element per row (column) used.
#' @seealso [exact_rowSums()], [exact_rowCumsums()], [exact_rowVars()].
#' @export
#' @examples
#' m <- cbind(a = c(1e20, 0.1), b = c(1, 0.2), c = c(-1e20, 0.3))
#' exact_rowSums2(m)                         # 1 0.6
#' exact_colMeans2(m, rows = 2, useNames = TRUE)
#' exact_rowSums2(1:6, dim. = c(2, 3))       # 9 12, as doubles
exact_rowSums2 <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, dim. = dim(x), ...,
                           useNames = NA, nthreads = exact_threads()) {
  margin2(x, rows, cols, na.rm, dim., missing(dim.), useNames, exact_rowSums, nthreads, missing(nthreads))
}

#' @rdname exact_rowSums2
#' @export
exact_colSums2 <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, dim. = dim(x), ...,
                           useNames = NA, nthreads = exact_threads()) {
  margin2(x, rows, cols, na.rm, dim., missing(dim.), useNames, exact_colSums, nthreads, missing(nthreads))
}

#' @rdname exact_rowSums2
#' @export
exact_rowMeans2 <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, dim. = dim(x), ...,
                            useNames = NA, nthreads = exact_threads()) {
  margin2(x, rows, cols, na.rm, dim., missing(dim.), useNames, exact_rowMeans, nthreads, missing(nthreads))
}

#' @rdname exact_rowSums2
#' @export
exact_colMeans2 <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, dim. = dim(x), ...,
                            useNames = NA, nthreads = exact_threads()) {
  margin2(x, rows, cols, na.rm, dim., missing(dim.), useNames, exact_colMeans, nthreads, missing(nthreads))
}

# The pick of rows and columns first, then the exact margin of a matrix;
# names only when asked for, as matrixStats 0.63 gives them.
margin2 <- function(x, rows, cols, na.rm, dim., dim_missing, useNames, margin, nthreads, default) {
  useNames <- check_flag(useNames, "useNames", na = FALSE)
  view <- spread_view(x, rows, cols, dim., dim_missing)
  z <- if (default) margin(view$x, na.rm) else margin(view$x, na.rm, nthreads = nthreads)
  if (!useNames) names(z) <- NULL
  z
}
