#' Exact column and row sums and means
#'
#' The exact counterparts of [colSums()], [rowSums()], [colMeans()] and
#' [rowMeans()]. Each element of the result is the exact sum of its column or
#' row, rounded once to the nearest double (ties to even); a mean is the
#' exact sum divided exactly by the number of values, also rounded once. Base
#' R adds the values one after another in extended precision, which still
#' loses every digit when large values cancel.
#'
#' Arguments and results follow base R: `x` is an array of two or more
#' dimensions or a data frame (converted with [as.matrix()], so all its
#' columns must be numeric or logical); `dims` says how many leading
#' dimensions count as rows; the result has the names, or the dimensions
#' and dimnames, that base R gives it. Integer and logical input gives
#' double results, as in base R. Complex input, which base R accepts, is not
#' supported.
#'
#' An integer64 array (bit64's class with a `dim`), or a data frame whose
#' columns are all integer64, is read as the 64-bit integers it holds: the
#' sums are integer64, each `NA` when it does not fit in 64 bits (with a
#' warning of class `morvane_int64_overflow`), and the means are doubles,
#' each the exact mean rounded once. bit64 has no methods for these.
#'
#' Missing values follow base R too, element by element: an `NA` in a column
#' or row makes its sum or mean `NA` (whatever `NaN` it also holds); a `NaN`
#' makes it `NaN`; `Inf` and `-Inf` together give `NaN`; one infinity gives
#' that infinity. The other elements are not affected. With `na.rm = TRUE`,
#' `NA` and `NaN` are dropped (infinities never are), and a mean divides by
#' the number of values kept, so a column with none left has the mean `NaN`.
#' A finite sum beyond the double range is `Inf` or `-Inf`, while the mean of
#' the same values is finite when it lies in range.
#'
#' An exact sum beyond the range of the accumulator (about `2^1069`) makes
#' its element `NaN`, and the result comes with a warning of class
#' `morvane_overflow`. A mean of a column or row of more than 4294967295
#' values kept cannot be divided exactly: that element is `NA`, with a
#' warning of class `morvane_count`. A result gives at most one of these
#' warnings, the overflow when both happen. See [morvane-conditions].
#'
#' A complex array gives a complex result whose real and imaginary parts
#' are the exact sums or means of the parts, each taken alone, as base R
#' takes them (with `na.rm = TRUE` each part drops its own `NA` and `NaN`
#' values).
#'
#' @param x A double, integer, logical, complex or integer64 array of two or
#'   more dimensions (such as a matrix), or a data frame of such columns.
#' @param na.rm `TRUE` to drop `NA` and `NaN` values; `FALSE` keeps them.
#'   Anything but `TRUE` or `FALSE` is an error (`NA` too, as in base R).
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number (at most the limits of [exact_threads()], which gives the
#'   default). The result is the same for every thread count. A Matrix
#'   package matrix is reduced on one thread.
#' @param dims A whole number from 1 to `length(dim(x)) - 1`: the number of
#'   leading dimensions that form the rows. The column functions reduce over
#'   dimensions `1:dims`, the row functions over the others.
#' @return A double vector, or an array when more than one dimension remains,
#'   with names or dimnames as base R gives them: for a matrix, the column
#'   names for the column functions and the row names for the row functions.
#' @seealso [exact_rowsum()] for sums by group, [exact_sum()] and
#'   [exact_mean()] for a whole vector.
#' @export
#' @examples
#' m <- cbind(a = c(0.1, 0.2, 0.3), b = c(1e20, 1, -1e20))
#' colSums(m)       # the second column loses the 1
#' exact_colSums(m) # 0.6 and 1: the exact sums, rounded once
#' rowMeans(t(m))   # 0.2 and 0
#' exact_rowMeans(t(m)) # 0.2 and 0.3333333
#'
#' # NA and NaN in one column do not touch the others:
#' z <- cbind(c(1, NA, NaN), c(1, NaN, 2), c(Inf, -Inf, 0), c(Inf, 1, 2))
#' exact_colSums(z)                # NA NaN NaN Inf
#' exact_colSums(z, na.rm = TRUE)  # 1 3 NaN Inf
#' exact_colMeans(z, na.rm = TRUE) # 1 1.5 NaN Inf
#'
#' # Arrays and data frames as in base R:
#' a <- array(c(1, NA, 3:24), c(2, 3, 4))
#' exact_colSums(a, dims = 2, na.rm = TRUE)
#' exact_rowMeans(a, na.rm = TRUE)
#' exact_rowSums(data.frame(p = c(1e20, 2), q = c(1, 3), r = c(-1e20, 4)))
exact_colSums <- function(x, na.rm = FALSE, dims = 1L, nthreads = exact_threads()) {
  if (is_complex_input(x)) return(complex_parts(if (is.data.frame(x)) as.matrix(x) else x, function(p) exact_colSums(p, na.rm, dims, nthreads)))
  if (is_matrix_object(x)) return(one_thread(matrix_margin(x, na.rm, dims, "colSums"), missing(nthreads)))
  margin_result(x, na.rm, dims, kind = 0L, if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_colSums
#' @export
exact_rowSums <- function(x, na.rm = FALSE, dims = 1L, nthreads = exact_threads()) {
  if (is_complex_input(x)) return(complex_parts(if (is.data.frame(x)) as.matrix(x) else x, function(p) exact_rowSums(p, na.rm, dims, nthreads)))
  if (is_matrix_object(x)) return(one_thread(matrix_margin(x, na.rm, dims, "rowSums"), missing(nthreads)))
  margin_result(x, na.rm, dims, kind = 1L, if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_colSums
#' @export
exact_colMeans <- function(x, na.rm = FALSE, dims = 1L, nthreads = exact_threads()) {
  if (is_complex_input(x)) return(complex_parts(if (is.data.frame(x)) as.matrix(x) else x, function(p) exact_colMeans(p, na.rm, dims, nthreads)))
  if (is_matrix_object(x)) return(one_thread(matrix_margin(x, na.rm, dims, "colMeans"), missing(nthreads)))
  margin_result(x, na.rm, dims, kind = 2L, if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_colSums
#' @export
exact_rowMeans <- function(x, na.rm = FALSE, dims = 1L, nthreads = exact_threads()) {
  if (is_complex_input(x)) return(complex_parts(if (is.data.frame(x)) as.matrix(x) else x, function(p) exact_rowMeans(p, na.rm, dims, nthreads)))
  if (is_matrix_object(x)) return(one_thread(matrix_margin(x, na.rm, dims, "rowMeans"), missing(nthreads)))
  margin_result(x, na.rm, dims, kind = 3L, if (missing(nthreads)) NULL else thread_arg(nthreads))
}

# kind: 0 column sums, 1 row sums, 2 column means, 3 row means (the
# routine's `kind`); threads: NULL for the default.
margin_result <- function(x, na.rm, dims, kind, threads = NULL) {
  m <- margin_args(x, na.rm, dims)
  columns <- kind %% 2L == 0L
  z <- margin_shape(.Call(C_mrv_margins, m$x, m$rows, m$cols, m$na.rm, kind, threads), m, columns)
  # The sums of an integer64 matrix are integer64 bits.
  if (is_int64(m$x) && kind < 2L) new_int64(z) else z
}

# The array is viewed as a matrix of prod(dim[1:dims]) rows, whose columns or
# rows the routines reduce.
margin_args <- function(x, na.rm, dims) {
  if (is.data.frame(x)) {
    x <- data_frame_matrix(x)
  }
  dn <- dim(x)
  if (!is.array(x) || length(dn) < 2L) {
    stop_arg("x", "'x' must be an array of at least two dimensions")
  }
  check_numeric_arg(x, "x")
  # As colSums() reads it: NA is refused.
  na.rm <- check_flag(na.rm, "na.rm", na = NULL)
  top <- length(dn) - 1L
  check_whole(dims, "dims", 1, top)
  id <- seq_len(dims)
  list(x = x, na.rm = na.rm, dims = dims, rows = prod(dn[id]), cols = prod(dn[-id]))
}

# A data frame as the matrix base R makes of it, except that integer64
# columns (all of them, or none) give an integer64 matrix.
data_frame_matrix <- function(x) {
  int64 <- vapply(x, is_int64, NA)
  if (length(int64) > 0L && all(int64)) {
    m <- do.call(cbind, lapply(x, unclass))
    if (is.null(dim(m))) dim(m) <- c(nrow(x), 0L)
    dimnames(m) <- list(if (.row_names_info(x) > 0L) row.names(x), names(x))
    return(new_int64(m))
  }
  if (any(int64)) {
    stop_arg("x", "'x' must not mix integer64 columns with columns of other types")
  }
  as.matrix(x)
}

# Gives a routine's result base R's shape: dimensions and dimnames when more
# than one dimension remains, names otherwise.
margin_shape <- function(z, m, columns) {
  z <- take_status(z)
  dn <- dim(m$x)
  id <- seq_len(m$dims)
  kept <- if (columns) -id else id
  if (length(dn[kept]) > 1L) {
    dim(z) <- dn[kept]
    dimnames(z) <- dimnames(m$x)[kept]
  } else {
    names(z) <- dimnames(m$x)[[if (columns) m$dims + 1L else 1L]]
  }
  z
}
