#' Exact dot products and matrix products
#'
#' `exact_dot(x, y)` is the exact value of `sum(x * y)`, rounded once.
#' `exact_crossprod()`, `exact_tcrossprod()` and `exact_matmul()` are the
#' exact counterparts of [crossprod()], [tcrossprod()] and `%*%`: every entry
#' of the result is an exact dot product, rounded once.
#'
#' Base R rounds every product and every partial sum: `sum(x * y)` rounds
#' each product to a double before adding, and [crossprod()] and `%*%` hand
#' the work to BLAS in double precision, so cancelling terms can leave a
#' result with no correct digit. Here each product is split into two doubles
#' whose sum is the product exactly (the rounded product and its error, found
#' by a fused multiply-add where the processor has one, else by splitting
#' both factors, with the same bits: see [exact_info()]), all of them are
#' added exactly, and the sum is rounded once to the nearest double
#' (ties to even). The result therefore does not depend on the order of the
#' terms. Only products so tiny that their partial products underflow (below
#' about `2^-969` in magnitude) may lose their lowest bits.
#'
#' `exact_dot()` takes two vectors of the same length; a matrix or array is
#' read as a vector and names are ignored. For the matrix products, shapes
#' follow base R: a vector (or an array that is not a matrix) is taken as a
#' one-column matrix, or as a one-row matrix where only that conforms, as
#' [crossprod()] and `%*%` do; arguments that do not conform are rejected
#' with "non-conformable arguments". Dimnames, and the names of the
#' dimnames, are carried to the result as base R carries them. Integer and
#' logical input is read as double; the result is always double. Complex
#' input, which base R accepts, is not supported. Data frames of numeric
#' columns are read as [as.matrix()] makes them (base R refuses them).
#'
#' An integer64 operand (bit64's class; a matrix when it has a `dim`) is read
#' as the 64-bit integers it holds: each value enters as two doubles, its
#' upper and lower 32 bits, whose products are exact, so the result is the
#' exact value rounded once. Such an operand takes two (or, when both are
#' integer64, four) times its own size of temporary memory.
#'
#' Non-finite values follow the products, as in `sum(x * y)`: an `NA` in
#' either vector gives `NA` (it wins over any `NaN`); otherwise a `NaN`
#' product (a `NaN` operand, or `Inf * 0`) gives `NaN`, and so do products of
#' both infinite signs (including products too large for a double, such as
#' `1e200 * 1e200` against `-1e200 * 1e200`); products that are infinite of
#' one sign give that infinity. An exact sum beyond the range of the
#' accumulator (about `2^1069`, which needs at least `2^45` products) gives
#' `NaN` without a warning; see [morvane-conditions].
#'
#' Complex operands (either or both; a real one has a zero imaginary part,
#' as base R reads it) give a complex result: the real part of each product
#' sum, `sum(Re(x) * Re(y)) - sum(Im(x) * Im(y))`, is one exact sum of `2n`
#' exact products rounded once, and so is the imaginary part,
#' `sum(Re(x) * Im(y)) + sum(Im(x) * Re(y))`. An `NA` in either part of an
#' operand makes both parts of the results it enters `NA`.
#'
#' @param x A double, integer, logical, complex or integer64 vector or
#'   matrix (for the matrix products also a data frame).
#' @param y A double, integer, logical, complex or integer64 vector or matrix. For `exact_dot()`
#'   of the same length as `x`. For `exact_crossprod()` and
#'   `exact_tcrossprod()`, `NULL` (the default) means `x`; `exact_matmul()`
#'   needs it.
#' @param nthreads The number of threads to share the work among, a
#'   positive whole number (at most the limits of [exact_threads()], which
#'   gives the default). The result is the same for every thread count: a
#'   dot product is cut into parts whose exact sums are merged, and each
#'   entry of a matrix product is formed whole by one thread (the entries
#'   are shared among them). Matrix-package operands take one thread.
#' @return `exact_dot()`: a double scalar without attributes (complex for a
#'   complex operand). The others: a double (or complex) matrix, `t(x) %*% y` for `exact_crossprod()`, `x %*% t(y)` for
#'   `exact_tcrossprod()` and `x %*% y` for `exact_matmul()`, with the
#'   dimnames that base R gives it.
#' @seealso [exact_sum()], [exact_colSums()].
#' @export
#' @examples
#' # Cancellation beyond the reach of ordinary (even long double) sums:
#' x <- c(1e20, 1, -1e20)
#' sum(x * c(1, 1, 1))       # 0
#' exact_dot(x, c(1, 1, 1))  # 1
#'
#' # Each product is rounded before the sum in sum(x * y):
#' sum(c(3, 1) * c(1/3, -1))       # 0
#' exact_dot(c(3, 1), c(1/3, -1))  # -5.551115e-17, the exact 3 * (1/3) - 1
#'
#' # BLAS loses the small entries of an ill-conditioned product:
#' m <- cbind(c(1e20, 3, -1e20), c(1, 1, 1))
#' crossprod(m)[1, 2]        # 0 (or another wrong value)
#' exact_crossprod(m)[1, 2]  # 3
#' exact_matmul(t(m), m)[1, 2]
#' exact_tcrossprod(t(m))[1, 2]
#'
#' # Dimnames as in base R:
#' a <- matrix(1:6, 2, dimnames = list(c("r1", "r2"), c("p", "q", "s")))
#' exact_crossprod(a)
#' exact_tcrossprod(a, a)
#'
#' exact_dot(c(Inf, 1), c(0, 1)) # NaN: Inf * 0
#' exact_dot(c(1, NA), c(NaN, 1)) # NA wins over NaN
exact_dot <- function(x, y, nthreads = exact_threads()) {
  if (!is.complex(x)) check_numeric_arg(x, "x")
  if (!is.complex(y)) check_numeric_arg(y, "y")
  if (length(x) != length(y)) {
    stop_arg("y", sprintf("'x' and 'y' must have the same length, not %.0f and %.0f",
      length(x), length(y)))
  }
  if (is.complex(x) || is.complex(y)) return(complex_dot(x, y, if (missing(nthreads)) NULL else thread_arg(nthreads)))
  if (is_int64(x) || is_int64(y)) {
    one_thread(NULL, missing(nthreads))
    # (xh + xl) * (yh + yl) term by term, all in one exact sum.
    xs <- if (is_int64(x)) int64_halves(x) else x
    ys <- if (is_int64(y)) int64_halves(y) else y
    if (is_int64(x) && is_int64(y)) {
      return(.Call(C_mrv_dot, c(int64_high(xs), xs, int64_low(xs)), c(ys, ys)))
    }
    if (is_int64(x)) ys <- c(ys, ys) else xs <- c(xs, xs)
    return(.Call(C_mrv_dot, xs, ys))
  }
  .Call(C_mrv_dot_product, x, y, if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_dot
#' @export
exact_crossprod <- function(x, y = NULL, nthreads = exact_threads()) {
  if (is_matrix_object(x) || is_matrix_object(y)) return(one_thread(matrix_product(x, y, "crossprod"), missing(nthreads)))
  exact_product(x, y, "crossprod", if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_dot
#' @export
exact_tcrossprod <- function(x, y = NULL, nthreads = exact_threads()) {
  if (is_matrix_object(x) || is_matrix_object(y)) return(one_thread(matrix_product(x, y, "tcrossprod"), missing(nthreads)))
  exact_product(x, y, "tcrossprod", if (missing(nthreads)) NULL else thread_arg(nthreads))
}

#' @rdname exact_dot
#' @export
exact_matmul <- function(x, y, nthreads = exact_threads()) {
  if (is_matrix_object(x) || is_matrix_object(y)) return(one_thread(matrix_product(x, y, "matmul"), missing(nthreads)))
  exact_product(x, y, "matmul", if (missing(nthreads)) NULL else thread_arg(nthreads))
}

# The native routines read a and b column-major as they are; a NULL b is a
# itself (a symmetric result). threads: NULL for the default.
exact_product <- function(x, y, op, threads = 1L) {
  if (is.data.frame(x)) x <- data_frame_matrix(x)
  if (is.data.frame(y)) y <- data_frame_matrix(y)
  if (!is.complex(x)) check_numeric_arg(x, "x")
  if (!is.null(y) && !is.complex(y)) check_numeric_arg(y, "y")
  s <- operand_shapes(x, if (is.null(y)) x else y, op)
  conform <- switch(op,
    crossprod = s$nrx == s$nry,
    tcrossprod = s$ncx == s$ncy,
    matmul = s$ncx == s$nry
  )
  if (!isTRUE(conform)) stop_arg("y", "non-conformable arguments")
  if (is.complex(x) || is.complex(y)) return(complex_product(x, y, s, op, threads))
  if (is_int64(x) || is_int64(y)) {
    if (is.null(y)) y <- x
    parts <- int64_product_operands(x, y, s, op)
    out <- exact_product(parts$x, parts$y, op, threads)
    dimnames(out) <- product_dimnames(x, y, s, op)
    return(out)
  }

  # Rows are read in place by strides: x %*% t(y) and x %*% y with no copy.
  # The tiles of the result are shared among the threads.
  out <- if (op == "crossprod") {
    .Call(C_mrv_matrix_product, x, y, s$nrx, s$ncx, s$ncy, NULL, threads)
  } else {
    shape <- switch(op,
      tcrossprod = list(n = s$ncx, p = s$nrx, q = s$nry, steps = c(1, s$nrx, 1, s$nry)),
      matmul = list(n = s$ncx, p = s$nrx, q = s$ncy, steps = c(1, s$nrx, s$nry, 1))
    )
    .Call(
      C_mrv_matrix_product, x, y, shape$n, shape$p, shape$q,
      as.double(shape$steps), threads
    )
  }
  dn <- product_dimnames(x, if (is.null(y)) x else y, s, op)
  if (!is.null(dn)) dimnames(out) <- dn
  out
}

# The matrix shapes base R gives its operands (nrx x ncx and nry x ncy): a
# matrix keeps its own; a vector, or an array that is not a matrix, is a
# column or a row by base's rules for each product, else 0 x 0 (which still
# conforms with an empty side) or a shape that conforms with nothing.
operand_shapes <- function(x, y, op) {
  mx <- length(dim(x)) == 2L
  my <- length(dim(y)) == 2L
  lx <- length(x)
  ly <- length(y)
  column <- function(len) c(len, 1)
  row <- function(len) c(1, len)
  none <- c(NA, NA) # conforms with nothing
  if (mx) sx <- dim(x)
  if (my) sy <- dim(y)
  if (!mx && !my) {
    sx <- if (op == "matmul") row(lx) else column(lx)
    # a single value times a vector: the vector as a row (an outer product)
    sy <- if (op != "tcrossprod" && lx == 1 && ly != 1) row(ly) else column(ly)
  } else if (!mx) {
    sx <- switch(op,
      matmul = if (lx == sy[1]) row(lx) else if (sy[1] == 1) column(lx) else c(0, 0),
      crossprod = if (lx == sy[1]) column(lx) else c(0, 0),
      tcrossprod = if (lx == sy[2]) row(lx) else if (sy[2] == 1) column(lx) else c(0, 0)
    )
  } else if (!my) {
    sy <- switch(op,
      matmul = if (ly == sx[2]) column(ly) else if (sx[2] == 1) row(ly) else c(0, 0),
      crossprod = if (ly == sx[1]) column(ly) else if (sx[1] == 1) row(ly) else c(0, 0),
      tcrossprod = if (sx[1] == 1) {
        if (ly == sx[2]) row(ly) else none
      } else if (sx[2] == 1) column(ly) else none
    )
  }
  list(mx = mx, my = my, nrx = sx[1], ncx = sx[2], nry = sy[1], ncy = sy[2])
}

# The dimnames base R gives the result: which side of each operand's
# dimnames becomes the rows and the columns; the names of the dimnames come
# along, with "" for a side that has none.
product_dimnames <- function(x, y, s, op) {
  dnx <- dimnames(x)
  dny <- dimnames(y)
  take <- function(dn, k) list(value = dn[[k]], name = names(dn)[k])
  none <- list(value = NULL, name = NULL)
  rows <- if (is.null(dnx)) {
    none
  } else {
    switch(op,
      matmul = if (s$mx || s$ncx == 1) take(dnx, 1) else none,
      crossprod = if (s$mx) take(dnx, 2) else none,
      tcrossprod = if (s$mx) take(dnx, 1) else none
    )
  }
  cols <- if (is.null(dny)) {
    none
  } else if (op == "tcrossprod") {
    if (s$my) take(dny, 1) else none
  } else if (s$my) {
    take(dny, 2)
  } else if (s$nry == 1) take(dny, 1) else none
  if (is.null(rows$value) && is.null(cols$value)) {
    return(NULL)
  }
  dn <- list(rows$value, cols$value)
  if (!is.null(rows$name) || !is.null(cols$name)) {
    or_empty <- function(name) if (is.null(name)) "" else name
    names(dn) <- c(or_empty(rows$name), or_empty(cols$name))
  }
  dn
}
