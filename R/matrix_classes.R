# Objects of the Matrix package, read from their slots and never made dense:
# memory of the order of the stored entries plus the result. Matrix need not
# be loaded: classes are told by name (a class's "package" attribute says
# whether it is one of Matrix's) and slots read with methods::slot().

# Classes read directly: column-compressed, triplet and row-compressed
# general matrices, dense general matrices, and diagonal ones.
MATRIX_SPARSE_C <- c("dgCMatrix", "lgCMatrix", "ngCMatrix")
MATRIX_SPARSE_T <- c("dgTMatrix", "lgTMatrix", "ngTMatrix")
MATRIX_SPARSE_R <- c("dgRMatrix", "lgRMatrix", "ngRMatrix")
MATRIX_DENSE <- c("dgeMatrix", "lgeMatrix", "ngeMatrix")
MATRIX_DIAGONAL <- c("ddiMatrix", "ldiMatrix")
MATRIX_VECTOR <- c("dsparseVector", "lsparseVector", "nsparseVector")

# TRUE for an object of one of Matrix's classes, or of a class extending one.
is_matrix_object <- function(x) {
  isS4(x) && (identical(attr(class(x), "package"), "Matrix") ||
    methods::is(x, "Matrix") || methods::is(x, "sparseVector"))
}

# Whether any argument of exact_sum() is one. (list() raises base's error
# for a missing argument, as exact_sum() itself would.)
has_matrix_object <- function(...) {
  for (a in list(...)) {
    if (is_matrix_object(a)) return(TRUE)
  }
  FALSE
}

slot_of <- function(x, name) methods::slot(x, name)

# A Matrix object as its parts: `kind` "d", "l" or "n" (double, logical or
# pattern values), `nrow`, `ncol` and `dimnames`, and either `layout`
# "sparse" with the stored entries column by column (`i` the 0-based rows,
# nondecreasing within a column, `p` the column pointers, `x` the values or
# NULL for a pattern), or `layout` "dense" with `x` holding every value
# column-major. A numeric triplet matrix's duplicated entries are kept: each
# counts, so that an entry is the exact sum of its duplicates. A logical or
# pattern triplet's duplicates are one entry, their `|` (as Matrix reads
# them: TRUE twice is TRUE, not 2).
matrix_parts <- function(x, arg = "x") {
  cls <- as.vector(class(x))[1L]
  if (cls %in% MATRIX_VECTOR) {
    stop_arg(arg, sprintf("'%s' must be a matrix, not a sparse vector of class '%s'", arg, cls))
  }
  kind <- substr(cls, 1L, 1L)
  dim <- slot_of(x, "Dim")
  nrow <- dim[1L]
  ncol <- dim[2L]
  parts <- list(kind = kind, nrow = nrow, ncol = ncol,
    dimnames = unname(slot_of(x, "Dimnames")), layout = "sparse", diagonal = FALSE)
  values <- function() if (kind == "n") NULL else slot_of(x, "x")
  if (cls %in% MATRIX_SPARSE_C) {
    parts$i <- slot_of(x, "i")
    parts$p <- slot_of(x, "p")
    parts$x <- values()
  } else if (cls %in% c(MATRIX_SPARSE_T, MATRIX_SPARSE_R)) {
    if (cls %in% MATRIX_SPARSE_T) {
      i <- slot_of(x, "i")
      j <- slot_of(x, "j")
    } else {
      i <- rep.int(seq_len(nrow) - 1L, diff(slot_of(x, "p")))
      j <- slot_of(x, "j")
    }
    o <- order(j, i, method = "radix")
    i <- i[o]
    j <- j[o]
    v <- if (kind == "n") NULL else slot_of(x, "x")[o]
    if (kind != "d" && length(i) > 1L) {
      n <- length(i)
      repeated <- c(FALSE, i[-1L] == i[-n] & j[-1L] == j[-n])
      if (any(repeated)) {
        if (kind == "l") v <- or_by_entry(v, cumsum(!repeated))
        i <- i[!repeated]
        j <- j[!repeated]
      }
    }
    parts$i <- i
    parts$p <- c(0L, cumsum(tabulate(j + 1L, ncol)))
    parts$x <- v
  } else if (cls %in% MATRIX_DIAGONAL) {
    parts$diagonal <- TRUE
    parts$i <- seq_len(nrow) - 1L
    parts$p <- 0:nrow
    unit <- identical(slot_of(x, "diag"), "U")
    parts$x <- if (unit) rep(if (kind == "l") TRUE else 1, nrow) else slot_of(x, "x")
  } else if (cls %in% MATRIX_DENSE) {
    parts$layout <- "dense"
    v <- slot_of(x, "x")
    # A pattern's NA stands for TRUE.
    parts$x <- if (kind == "n") v | is.na(v) else v
  } else if (methods::is(x, "Matrix")) {
    # Symmetric, triangular, packed and other classes: Matrix's own coercion
    # to a general matrix, of the same number of stored entries or fewer
    # than twice as many.
    general <- as_general_matrix(x)
    if (identical(as.vector(class(general)), as.vector(class(x)))) {
      stop_arg(arg, sprintf("'%s' is a Matrix object of class '%s', which is not supported",
        arg, cls))
    }
    return(matrix_parts(general, arg))
  } else {
    stop_arg(arg, sprintf("'%s' must be an object of the Matrix package, not of class '%s'",
      arg, cls))
  }
  parts
}

# The `|` of the logical values v within each run of equal `entry` (runs
# numbered 1, 2, ...): TRUE if any is TRUE, else NA if any is NA.
or_by_entry <- function(v, entry) {
  runs <- entry[length(entry)]
  any_true <- tabulate(entry[v %in% TRUE], runs) > 0L
  any_na <- tabulate(entry[is.na(v)], runs) > 0L
  out <- any_true
  out[!any_true & any_na] <- NA
  out
}

as_general_matrix <- function(x) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop_package("Matrix", "x", paste0("package 'Matrix' is needed to read an object of class '",
      class(x)[1L], "'"))
  }
  if (methods::is(x, "denseMatrix")) {
    return(methods::as(x, "generalMatrix"))
  }
  methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
}

# The dense parts as a base matrix (a copy of the x slot with a dim).
dense_matrix <- function(m) {
  dn <- if (is.null(m$dimnames[[1L]]) && is.null(m$dimnames[[2L]])) NULL else m$dimnames
  structure(m$x, dim = c(m$nrow, m$ncol), dimnames = dn)
}

# The values exact_sum() and exact_mean() see: the stored ones (implicit
# zeros add nothing), or for a pattern its number of entries.
stored_values <- function(x) {
  cls <- as.vector(class(x))[1L]
  if (cls %in% MATRIX_VECTOR) {
    if (cls == "nsparseVector") return(list(values = length(slot_of(x, "i")), pattern = TRUE))
    return(list(values = slot_of(x, "x"), pattern = FALSE))
  }
  m <- matrix_parts(x)
  if (m$kind == "n" && m$layout == "sparse") return(list(values = length(m$i), pattern = TRUE))
  list(values = m$x, pattern = FALSE)
}

# How many values a Matrix object or sparse vector stands for.
full_length <- function(x) {
  if (as.vector(class(x))[1L] %in% MATRIX_VECTOR) return(as.double(slot_of(x, "length")))
  dim <- slot_of(x, "Dim")
  as.double(dim[1L]) * dim[2L]
}

matrix_sum <- function(args, na.rm) {
  for (k in seq_along(args)) {
    if (is_matrix_object(args[[k]])) args[k] <- list(stored_values(args[[k]])$values)
  }
  do.call(exact_sum, c(args, list(na.rm = na.rm)))
}

# na.rm arrives read as exact_mean() reads it. A trimmed mean would need
# the implicit zeros sorted among the stored values: not offered.
matrix_mean <- function(x, na.rm, trim = 0) {
  if (!identical(as.numeric(trim), 0)) {
    stop_arg("trim", "'trim' must be 0 for a Matrix object: its trimmed mean is not offered")
  }
  stored <- stored_values(x)
  values <- stored$values
  total <- full_length(x)
  if (stored$pattern) return(pattern_means(values, total))
  if (length(values) == total) return(exact_mean(values, na.rm = na.rm))
  take_status(.Call(C_mrv_sparse_sums, values, NULL, c(0, length(values)), total, isTRUE(na.rm)))
}

# Counts of entries divided exactly by a length, each rounded once by the
# core (whatever the floating-point modes).
pattern_means <- function(counts, length) {
  bounds <- as.double(seq.int(0, length.out = length(counts) + 1L))
  .Call(C_mrv_sparse_sums, as.double(counts), NULL, bounds, as.double(length), FALSE)
}

# colSums, rowSums, colMeans or rowMeans of a Matrix object. As Matrix's own
# methods give them: named by the column or row names, integer sums for
# logical and pattern matrices, doubles otherwise.
matrix_margin <- function(x, na.rm, dims, what) {
  # As colSums() reads it: NA is refused.
  na.rm <- check_flag(na.rm, "na.rm", na = NULL)
  if (!is.numeric(dims) || length(dims) != 1L || is.na(dims) || dims != 1) {
    stop_arg("dims", "'dims' must be a whole number from 1 to 1")
  }
  columns <- what %in% c("colSums", "colMeans")
  mean <- what %in% c("colMeans", "rowMeans")
  m <- matrix_parts(x)
  counts <- m$kind != "d" && !mean
  if (m$layout == "dense") {
    f <- switch(what, colSums = exact_colSums, rowSums = exact_rowSums,
      colMeans = exact_colMeans, rowMeans = exact_rowMeans)
    z <- f(dense_matrix(m), na.rm = na.rm)
    if (counts) {
      labels <- names(z)
      z <- as.integer(z)
      names(z) <- labels
    }
    return(z)
  }
  length <- if (columns) m$nrow else m$ncol
  if (m$kind == "n") {
    z <- if (columns) diff(m$p) else tabulate(m$i + 1L, m$nrow)
    if (mean) z <- pattern_means(z, length)
  } else if (columns) {
    full <- if (mean) as.double(length)
    z <- take_status(.Call(C_mrv_sparse_sums, m$x, NULL, as.double(m$p), full, na.rm))
    if (counts) z <- as.integer(z)
  } else {
    # Each row the grouped sum of the stored values by their row indices:
    # no sort, memory of the result and a block of rows.
    z <- take_status(.Call(C_mrv_sparse_row_sums, m$x, m$i, m$p, m$nrow, mean, na.rm))
    if (counts) z <- as.integer(z)
  }
  names(z) <- m$dimnames[[if (columns) 2L else 1L]]
  z
}

# exact_rowsum() of a Matrix object: a base matrix of groups by columns, as
# exact_rowsum() gives for the same matrix made dense.
matrix_rowsum <- function(x, group, reorder, na.rm) {
  reorder <- check_flag(reorder, "reorder", na = NULL)
  na.rm <- check_flag(na.rm, "na.rm", na = NULL)
  m <- matrix_parts(x)
  if (m$layout == "dense") {
    return(exact_rowsum(dense_matrix(m), group, reorder = reorder, na.rm = na.rm))
  }
  if (!is.atomic(group) || is.null(group)) {
    stop_arg("group", "'group' must be an atomic vector")
  }
  if (length(group) != m$nrow) {
    stop_arg("group", sprintf("'group' must have one value per row of 'x' (%.0f), not %.0f",
      as.double(m$nrow), as.double(length(group))))
  }
  if (is.array(group)) dim(group) <- NULL
  if (anyNA(group)) warn_plain("missing values for 'group'")
  groups <- unique(group)
  if (reorder) groups <- sort(groups, na.last = TRUE, method = "quick")
  codes <- match(group, groups)
  ngroups <- length(groups)
  if (as.double(ngroups) * m$ncol > .Machine$integer.max) {
    stop_arg("group", "'x' has too many groups times columns for a sparse grouped sum")
  }
  # Each stored entry's cell of the result, 1-based and column-major.
  column <- rep.int(seq_len(m$ncol) - 1L, diff(m$p))
  cell <- codes[m$i + 1L] + ngroups * column
  bounds <- c(0, cumsum(as.double(tabulate(cell, ngroups * m$ncol))))
  values <- if (m$kind == "n") rep(1, length(m$i)) else m$x
  z <- take_status(.Call(C_mrv_sparse_sums, values, order(cell, method = "radix"), bounds,
    NULL, na.rm))
  dim(z) <- c(ngroups, m$ncol)
  dimnames(z) <- list(as.character(groups), m$dimnames[[2L]])
  z
}

# A product operand: a Matrix object's parts (values as doubles), or a base
# vector or matrix, checked.
product_operand <- function(v, arg) {
  if (is_matrix_object(v)) {
    m <- matrix_parts(v, arg)
    if (m$layout == "dense") {
      return(list(sparse = FALSE, dense = dense_matrix(m)))
    }
    m$x <- if (is.null(m$x)) rep(1, length(m$i)) else as.double(m$x)
    m$sparse <- TRUE
    return(m)
  }
  check_numeric_arg(v, arg)
  list(sparse = FALSE, dense = v)
}

# A dense operand as every entry stored, of shape nrow x ncol.
full_columns <- function(v, nrow, ncol) {
  if (as.double(nrow) * ncol > .Machine$integer.max) {
    stop_arg("y", paste("a dense operand of more than 2^31 - 1 values cannot be multiplied",
      "with a sparse one"))
  }
  dn <- if (length(dim(v)) == 2L) unname(dimnames(v)) else NULL
  list(nrow = nrow, ncol = ncol, dimnames = if (is.null(dn)) list(NULL, NULL) else dn,
    i = rep.int(seq_len(nrow) - 1L, ncol),
    p = as.integer(seq.int(0, by = nrow, length.out = ncol + 1)),
    x = as.double(v), sparse = FALSE, diagonal = FALSE)
}

# The shape of a dense operand against the other's: a matrix keeps its own;
# a vector is a column or a row, whichever conforms ("lead" is the side the
# product needs to match: "rows" or "cols" of this operand).
dense_shape <- function(v, other, lead) {
  if (length(dim(v)) == 2L) return(dim(v))
  len <- length(v)
  if (lead == "rows") {
    if (len == other || other != 1) c(len, 1L) else c(1L, len)
  } else {
    if (len == other || other != 1) c(1L, len) else c(len, 1L)
  }
}

matrix_product <- function(x, y, op) {
  a <- product_operand(x, "x")
  b <- if (!is.null(y)) product_operand(y, "y")
  if (!a$sparse && (is.null(b) || !b$sparse)) {
    f <- switch(op, crossprod = exact_crossprod, tcrossprod = exact_tcrossprod,
      matmul = exact_matmul)
    return(if (is.null(b)) f(a$dense) else f(a$dense, b$dense))
  }
  # The shapes: a dense side takes the orientation that conforms.
  lead_a <- switch(op, crossprod = "rows", tcrossprod = "cols", matmul = "cols")
  lead_b <- switch(op, crossprod = "rows", tcrossprod = "cols", matmul = "rows")
  side <- function(m, lead) if (lead == "rows") m$nrow else m$ncol
  if (!a$sparse) {
    s <- dense_shape(a$dense, side(b, lead_b), lead_a)
    a <- full_columns(a$dense, s[1L], s[2L])
  }
  if (!is.null(b) && !b$sparse) {
    s <- dense_shape(b$dense, side(a, lead_a), lead_b)
    b <- full_columns(b$dense, s[1L], s[2L])
    b$dense_side <- TRUE
  }
  if (!is.null(b) && side(a, lead_a) != side(b, lead_b)) {
    stop_arg("y", "non-conformable arguments")
  }
  dense_result <- !isTRUE(a$sparse) || (!is.null(b) && !isTRUE(b$sparse))
  diagonal <- a$diagonal && (is.null(b) || b$diagonal)
  # Every product is t(A) %*% B with A and B column-compressed.
  A <- if (op == "crossprod") a else transpose_parts(a)
  B <- if (is.null(b)) NULL else if (op == "tcrossprod") transpose_parts(b) else b
  sym <- is.null(B)
  r <- .Call(C_mrv_sparse_crossprod, A$i, A$p, A$x, B$i, B$p, B$x, A$nrow, sym)
  nc <- if (sym) A$ncol else B$ncol
  dn <- list(A$dimnames[[2L]], if (sym) A$dimnames[[2L]] else B$dimnames[[2L]])
  if (dense_result) {
    z <- matrix(0, A$ncol, nc)
    column <- rep.int(seq_len(nc), diff(r$p))
    z[cbind(r$i + 1L, column)] <- r$x
    if (!is.null(dn[[1L]]) || !is.null(dn[[2L]])) dimnames(z) <- dn
    return(z)
  }
  if (diagonal) {
    d <- numeric(A$ncol)
    d[r$i + 1L] <- r$x
    return(new_matrix_object("ddiMatrix", Dim = c(A$ncol, nc), Dimnames = dn, diag = "N", x = d))
  }
  if (sym) {
    return(new_matrix_object("dsCMatrix", i = r$i, p = r$p, x = r$x, Dim = c(A$ncol, nc),
      Dimnames = dn, uplo = "U"))
  }
  new_matrix_object("dgCMatrix", i = r$i, p = r$p, x = r$x, Dim = c(A$ncol, nc), Dimnames = dn)
}

# The parts of t(m): its rows become columns, each column's entries in
# increasing row order (a stable sort by row keeps the columns in order).
transpose_parts <- function(m) {
  column <- rep.int(seq_len(m$ncol) - 1L, diff(m$p))
  o <- order(m$i, method = "radix")
  counts <- tabulate(m$i + 1L, m$nrow)
  m$i <- column[o]
  m$x <- m$x[o]
  m$p <- c(0L, cumsum(counts))
  m$dimnames <- rev(m$dimnames)
  nrow <- m$nrow
  m$nrow <- m$ncol
  m$ncol <- nrow
  m
}

new_matrix_object <- function(cls, ...) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop_package("Matrix", NULL, "package 'Matrix' is needed for a sparse result")
  }
  methods::new(methods::getClass(cls, where = asNamespace("Matrix")), ...)
}

# The help pages' sections on Matrix objects, merged into each page.

#' @name exact_sum
#' @rdname exact_sum
#' @section Matrix objects:
#' Objects of the \pkg{Matrix} package may be among the arguments: sparse
#' matrices (column-compressed such as `dgCMatrix`, `lgCMatrix` and the
#' pattern `ngCMatrix`, triplet `dgTMatrix`, row-compressed `dgRMatrix`, and
#' symmetric and triangular ones), dense `dgeMatrix` and diagonal
#' `ddiMatrix` objects, and sparse vectors. Only their stored values are
#' read (implicit zeros add exact zeros), so a matrix is never made dense. A
#' logical or pattern matrix counts as logical (a pattern's entries are
#' `TRUE`), so that the sum is an integer, as [sum()] gives it through
#' Matrix's methods (`NA` with a warning beyond the integer range). Matrix need not be attached or even loaded.
NULL

#' @name exact_mean
#' @rdname exact_mean
#' @section Matrix objects:
#' For an object of the \pkg{Matrix} package (the classes of [exact_sum()],
#' and sparse vectors), the mean is the exact sum of the stored values
#' divided exactly by the number of values the object stands for,
#' `nrow * ncol` (or the vector's length) less the `NA` and `NaN` values
#' dropped by `na.rm = TRUE`: implicit zeros count. The object is never made
#' dense, but above 4294967295 values the division cannot be exact and the
#' result is `NA` with a warning of class `morvane_count`. A pattern
#' matrix's mean is its number of entries divided by its size. A trimmed
#' mean of a Matrix object is not offered (`trim` must be 0).
NULL

#' @name exact_colSums
#' @rdname exact_colSums
#' @section Matrix objects:
#' `x` may be an object of the \pkg{Matrix} package: a sparse matrix
#' (`dgCMatrix`, `lgCMatrix`, the pattern `ngCMatrix`, `dgTMatrix`,
#' `dgRMatrix`, symmetric and triangular ones, which are read as general
#' matrices through Matrix's coercion), a dense `dgeMatrix` or a diagonal
#' `ddiMatrix`. Only the stored entries are read, so memory is of the order
#' of their number plus the result. The result is what Matrix's own
#' [Matrix::colSums()] gives in shape and names: a vector named by the
#' column (or row) names; sums of logical and pattern matrices are integers,
#' all other results doubles. `dims` must be 1. A mean divides the exact sum
#' by the whole column length `nrow(x)` (or row length `ncol(x)`), implicit
#' zeros counted, less the `NA` and `NaN` values that `na.rm = TRUE` drops.
#' A numeric triplet matrix's duplicated entries each count, so an entry is
#' the exact sum of its duplicates; a logical or pattern triplet's
#' duplicates are one entry, TRUE if any of them is (as Matrix reads them).
#' @examples
#'
#' # A sparse matrix of the Matrix package, read without making it dense:
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   s <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 1, 2),
#'     x = c(1e20, 1, -1e20, 0.5), dims = c(4, 2))
#'   print(exact_colSums(s))  # 1 and 0.5
#'   print(exact_colMeans(s)) # 0.25 and 0.125: implicit zeros count
#' }
NULL

#' @name exact_rowsum
#' @rdname exact_rowsum
#' @section Matrix objects:
#' `x` may be an object of the \pkg{Matrix} package (the classes of
#' [exact_colSums()]). Its stored entries are summed by group without making
#' it dense; the result is a base double matrix of groups by columns, with
#' the groups as row names and the column names of `x`, as `exact_rowsum()`
#' gives for the same matrix made dense (Matrix has no method of its own:
#' [rowsum()] refuses its objects).
NULL

#' @name exact_dot
#' @rdname exact_dot
#' @section Matrix objects:
#' `exact_crossprod()`, `exact_tcrossprod()` and `exact_matmul()` take
#' objects of the \pkg{Matrix} package (the classes of [exact_colSums()]) as
#' either operand. Each entry is the exact dot product of two sparse rows or
#' columns, over the positions where both have a stored entry: an implicit
#' zero contributes an exact zero, also against an infinity or `NA`, as in
#' Matrix's own sparse products, while a stored zero times an infinity is
#' `NaN`. Nothing is made dense, and only entries where the two share a
#' stored position are computed. Results, with dimnames as Matrix gives them
#' (without names of the dimnames):
#'
#' * two sparse operands: a `dgCMatrix`; `exact_crossprod(x)` and
#'   `exact_tcrossprod(x)` a symmetric `dsCMatrix`; two diagonal matrices a
#'   `ddiMatrix`. Logical and pattern matrices are multiplied as 0 and 1, so
#'   their products count exactly and are numeric, where Matrix gives a
#'   pattern of which entries are nonzero.
#' * a sparse operand and a dense one (a base matrix or vector, or a
#'   `dgeMatrix`): a base double matrix, the exact result being dense, where
#'   Matrix gives a `dgeMatrix`. The dense operand is read as every entry
#'   stored.
#' * only dense Matrix operands: the same base matrix as for their values as
#'   base matrices.
#'
#' Matrix is loaded (not attached) to build a sparse result.
#' @examples
#'
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   s <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 1, 2),
#'     x = c(1e20, 1, -1e20, 3), dims = c(3, 2))
#'   print(exact_crossprod(s))             # a symmetric sparse matrix
#'   print(exact_crossprod(s, c(1, 1, 1))) # a base matrix: 1 and 3
#' }
NULL

# Column (rows FALSE) or row variances or sds of a Matrix object, from its
# stored entries: a sparse column's implicit zeros count as values but add
# nothing, so nothing is made dense. A dense class is read as a base matrix.
# Duplicated triplet entries stand for their sum, which is no stored value:
# such a matrix is made dense by Matrix first.
matrix_spread <- function(x, na.rm, useNames, rows, sd, threads) {
  m <- matrix_parts(x)
  if (m$layout == "dense") {
    return(margin_spread(dense_matrix(m), na.rm, useNames, rows, sd, threads))
  }
  if (has_duplicate_entries(m)) {
    return(margin_spread(as.matrix(x), na.rm, useNames, rows, sd, threads))
  }
  if (rows) m <- transpose_parts(m)
  z <- sparse_spreads(m, m$nrow, m$ncol, m$p, na.rm, sd, threads)
  if (useNames) names(z) <- m$dimnames[[2L]]
  z
}

# The sd (or variance) of all the values of a Matrix object, as sd() reads
# them.
matrix_values_spread <- function(x, na.rm, sd, threads) {
  m <- matrix_parts(x)
  if (m$layout == "dense") {
    return(.Call(C_mrv_colvars, m$x, length(m$x), 1, na.rm, sd, threads))
  }
  if (has_duplicate_entries(m)) {
    v <- as.matrix(x)
    return(.Call(C_mrv_colvars, v, length(v), 1, na.rm, sd, threads))
  }
  sparse_spreads(m, as.double(m$nrow) * m$ncol, 1, c(0, length(m$i)), na.rm, sd, threads)
}

sparse_spreads <- function(m, nrow, ncol, pointers, na.rm, sd, threads) {
  values <- if (is.null(m$x)) rep(1, length(m$i)) else m$x
  .Call(C_mrv_sparse_spreads, values, as.double(pointers), nrow, ncol, na.rm, sd, threads)
}

has_duplicate_entries <- function(m) {
  column <- rep.int(seq_len(m$ncol), diff(m$p))
  anyDuplicated(as.double(column) * m$nrow + m$i) > 0L
}
