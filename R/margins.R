#' Exact column and row sums and means
#'
#' The exact counterparts of [colSums()], [rowSums()], [colMeans()] and
#' [rowMeans()]. Each element of the result is the exact sum of its column or
#' row, rounded once to the nearest double; a mean is the exact sum divided
#' exactly by the number of values, also rounded once. Base R adds the values
#' one after another in extended precision, which still loses digits when
#' large values cancel.
#'
#' Arguments and results follow base R: `x` is an array of two or more
#' dimensions or a data frame (converted with [as.matrix()]); `dims` says how
#' many leading dimensions count as rows; the result has the names, or the
#' dimensions and dimnames, that base R gives it.
#'
#' Missing values follow base R too. An `NA` in a column or row makes its sum
#' `NA`; a `NaN` makes it `NaN`; `Inf` and `-Inf` together give `NaN`. With
#' `na.rm = TRUE`, `NA` and `NaN` are dropped (infinities never are), and a
#' mean divides by the number of values kept, so a column with none left has
#' the mean `NaN`. An exact sum beyond the range of the accumulator gives
#' `NaN` and a warning of class `morvane_overflow`.
#'
#' @param x A double, integer or logical array of two or more dimensions, or
#'   a data frame of such columns.
#' @param na.rm `TRUE` to drop `NA` and `NaN` values.
#' @param dims The number of leading dimensions that form the rows: sums run
#'   over dimensions `1:dims` for the column functions and over the others for
#'   the row functions.
#' @return A double vector, or an array when more than one dimension remains,
#'   with names or dimnames as base R gives them.
#' @seealso [exact_rowsum()] for sums by group.
#' @export
#' @examples
#' m <- cbind(c(0.1, 0.2, 0.3), c(1e20, 1, -1e20))
#' colSums(m)       # the second column loses the 1
#' exact_colSums(m) # 0.6 and 1: the exact sums, rounded once
#' exact_rowSums(t(m))
#'
#' # Means divide the exact sum before rounding, so they never overflow
#' # on the way:
#' exact_colMeans(matrix(1e308, 3, 2))
#'
#' # Arrays and NA removal as in base R:
#' a <- array(c(1, NA, 3:24), c(2, 3, 4))
#' exact_colSums(a, dims = 2, na.rm = TRUE)
#' exact_rowMeans(a, na.rm = TRUE)
exact_colSums <- function(x, na.rm = FALSE, dims = 1L) {
  m <- margin_args(x, na.rm, dims)
  margin_shape(.Call(C_mrv_colsums, m$x, m$rows, m$cols, m$na.rm), m, columns = TRUE)
}

#' @rdname exact_colSums
#' @export
exact_rowSums <- function(x, na.rm = FALSE, dims = 1L) {
  m <- margin_args(x, na.rm, dims)
  margin_shape(.Call(C_mrv_rowsums, m$x, m$rows, m$cols, m$na.rm), m, columns = FALSE)
}

#' @rdname exact_colSums
#' @export
exact_colMeans <- function(x, na.rm = FALSE, dims = 1L) {
  m <- margin_args(x, na.rm, dims)
  margin_shape(.Call(C_mrv_colmeans, m$x, m$rows, m$cols, m$na.rm), m, columns = TRUE)
}

#' @rdname exact_colSums
#' @export
exact_rowMeans <- function(x, na.rm = FALSE, dims = 1L) {
  m <- margin_args(x, na.rm, dims)
  margin_shape(.Call(C_mrv_rowmeans, m$x, m$rows, m$cols, m$na.rm), m, columns = FALSE)
}

# The array is viewed as a matrix of prod(dim[1:dims]) rows, whose columns or
# rows the routines reduce.
margin_args <- function(x, na.rm, dims) {
  if (is.data.frame(x)) {
    x <- as.matrix(x)
  }
  dn <- dim(x)
  if (!is.array(x) || length(dn) < 2L) {
    stop("'x' must be an array of at least two dimensions", call. = FALSE)
  }
  check_numeric_arg(x, "x")
  na.rm <- check_flag(na.rm, "na.rm")
  top <- length(dn) - 1L
  if (!is.numeric(dims) || length(dims) != 1L || is.na(dims) || dims != trunc(dims) ||
    dims < 1 || dims > top) {
    stop(sprintf("'dims' must be a whole number from 1 to %d", top), call. = FALSE)
  }
  id <- seq_len(dims)
  list(x = x, na.rm = na.rm, dims = dims, rows = prod(dn[id]), cols = prod(dn[-id]))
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
