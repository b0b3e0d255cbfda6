#' Exact variances, standard deviations, covariances and correlations
#'
#' The exact counterparts of [var()], [sd()], [cov()] and [cor()]. The
#' sample variance of `n` values is the exact rational number
#' `(n * sum(x^2) - sum(x)^2) / (n * (n - 1))`, formed from exact sums of the
#' values and of their exact squares, and rounded once to the nearest double
#' (ties to even); the standard deviation is the exact square root of that
#' exact variance, rounded once. Covariances and correlations are formed in
#' the same way from exact sums of exact products. The results therefore do
#' not depend on the order of the values. Base R's two passes in long double
#' lose most digits on offset data (values far from zero with a small
#' spread), and so do Welford's updates and the peers' one-pass formulas.
#'
#' The arguments follow base R. For a vector `x` (and `y = NULL`),
#' `exact_var()` gives one variance; for a matrix or data frame, the
#' covariance matrix of its columns, each entry correctly rounded, with the
#' column names as dimnames; with `y`, the covariances between the columns of
#' `x` and those of `y` (two vectors give one number). `exact_cor()` needs a
#' matrix-like `x` or a `y`. `exact_sd()` takes the values of `x` as one
#' vector, as [sd()] does. A data frame is converted with [as.matrix()].
#' A 1-d array (as [table()] and [tapply()] give) is a vector, and the
#' variance of no values is `NA`, as in [var()].
#'
#' `use` is as in [cov()]: `"everything"` (the default) makes an entry `NA`
#' when its columns hold an `NA` or `NaN`; `"all.obs"` makes that an error;
#' `"complete.obs"` and `"na.or.complete"` keep the rows with no missing
#' value (when there are none, an error or `NA` respectively);
#' `"pairwise.complete.obs"` keeps, for each entry, the rows where both of
#' its columns are present. `na.rm = TRUE` means `use = "na.or.complete"`.
#' Fewer than two values give `NA`, an infinity gives `NaN`, and a
#' correlation with a constant column is `NA` with the warning "the standard
#' deviation is zero", all as in base R; a column's correlation with itself
#' is 1.
#'
#' Squares and products are exact for every finite value, however far
#' beyond the double range (above about `1.3e154`) or below it (under about
#' `1.5e-162`) they lie: the result is `Inf` only when the exact variance or
#' covariance itself is beyond the largest double, and `0` only when it is
#' below half the smallest subnormal. A correlation always lies in `[-1, 1]`.
#'
#' integer64 values (package bit64) are read as the exact integers by
#' `exact_var()` of one vector and by `exact_sd()`: each value enters as its
#' two exact halves, so the result is the exact variance of the integers,
#' rounded once, even beyond 2^53; covariances and correlations of integer64
#' vectors and matrices (with each other or with doubles) are exact in the
#' same way. A data frame that mixes integer64 with other columns rounds its
#' integer64 values to the nearest double first (as `as.double()` does). Objects of the Matrix
#' package are read as the matrix they stand for: `exact_sd()` of a sparse
#' one from its stored entries (the implicit zeros count as values but add
#' nothing); covariances and correlations of a dense copy.
#'
#' `exact_cov()` is [cov()]'s counterpart: `exact_var()` with `y` and
#' `use`, and base R's `method`. `method` is as in [cor()] and [cov()]:
#' `"pearson"` (the default) as above; `"spearman"`, the exact Pearson
#' correlation (covariance) of the ranks, as [rank()] gives them with ties
#' averaged; `"kendall"`, Kendall's tau-b `(C - D) / sqrt((n0 - n1) (n0 -
#' n2))` from the exact integer counts of concordant and discordant pairs
#' and of the pairs tied in each column (counted in O(n log n)), rounded
#' once; for `exact_cov()`, the sum of the sign products over all ordered
#' pairs, `2 (C - D)`, as [cov()] gives it. The rows that `use` keeps are
#' chosen before ranking, as in base R (with `"pairwise.complete.obs"`,
#' each entry of a correlation ranks the rows that both of its columns
#' have; a covariance by ranks refuses it, as [cov()] does). An integer64
#' operand is ranked as the doubles nearest its values.
#'
#' `exact_var()` and `exact_sd()` also take a [moments()] object, whose
#' variance is bit for bit that of all its values at once.
#'
#' @param x A double, integer, logical or integer64 vector, matrix or data
#'   frame, an object of the Matrix package, or (for `exact_var()` and
#'   `exact_sd()`) a [moments()] object.
#' @param y `NULL` (the default), or a vector, matrix or data frame with as
#'   many rows as `x`.
#' @param na.rm `TRUE` to drop missing values.
#' @param use One of `"everything"`, `"all.obs"`, `"complete.obs"`,
#'   `"na.or.complete"` and `"pairwise.complete.obs"` (abbreviations allowed).
#' @param method `"pearson"` (the default), `"kendall"` or `"spearman"`
#'   (abbreviations allowed), as in [cor()].
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number; see [exact_threads()]. Each thread forms the exact sums of
#'   a contiguous part of the rows (or whole entries), and the exact parts
#'   are merged, so the result has the same bits for every thread count.
#' @return A double scalar, or a double matrix with the dimnames that base R
#'   gives it.
#' @seealso [exact_colVars()] for variances of every column or row,
#'   [moments()] for mergeable moments, [exact_mean()].
#' @export
#' @examples
#' # Offset data: base R's two passes are off in the fourth digit
#' set.seed(1)
#' x <- 1e15 + rnorm(1000)
#' var(x) - exact_var(x)
#' exact_sd(x)
#'
#' m <- cbind(a = c(1, 2, 4), b = c(1e16, 1e16 + 2, 1e16 + 6))
#' cov(m)       # the b entry is 10
#' exact_var(m) # a: 7/3, b: 28/3, ab: 14/3
#' exact_cor(m) # exactly 1 everywhere
#'
#' exact_var(c(1, NA, 3))                             # NA
#' exact_var(c(1, NA, 3), na.rm = TRUE)               # 2
#' exact_var(cbind(c(1, NA, 3, 4), 1:4), use = "pairwise")
#'
#' # By ranks, as cor() and cov() have them:
#' exact_cor(m, method = "spearman")
#' exact_cor(c(1, 2, 2, 5), c(3, 1, 4, 4), method = "kendall") # 0.4
#' exact_cov(m, method = "kendall")
exact_var <- function(x, y = NULL, na.rm = FALSE, use, nthreads = exact_threads()) {
  # The commonest call, one plain double vector, at the least R-level cost
  # (for a short vector the checks below cost more than the variance).
  if (missing(y) && missing(use) && missing(nthreads) && is.double(x) && is.null(attributes(x)) &&
      length(x) > 0L && is.logical(na.rm) && length(na.rm) == 1L && !is.na(na.rm)) {
    return(.Call(C_mrv_colvars, x, length(x), 1, na.rm, FALSE, NULL))
  }
  if (inherits(x, "morvane_moments")) {
    return(one_thread(moments_value(x, 3L), missing(nthreads)))
  }
  na.rm <- check_flag(na.rm, "na.rm")
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  if (missing(use)) {
    use <- if (na.rm) "na.or.complete" else "everything"
  }
  # Checked before `use` meets == and %in% (the defaults need no check).
  if (!identical(use, "everything") && !identical(use, "na.or.complete")) check_use(use)
  x <- plain_1d(x)
  y <- plain_1d(y)
  if (is.null(y) && is_empty_values(x)) return(one_thread(NA_real_, missing(nthreads)))
  if (is.null(y) && is_int64(x) && is.null(dim(x))) {
    if (use == "all.obs" && .Call(C_mrv_int64_count_na, x) > 0) {
      stop_arg("x", "missing observations in cov/cor")
    }
    if (use == "complete.obs" && .Call(C_mrv_int64_count_na, x) == length(x)) {
      stop_arg("x", "no complete element pairs")
    }
    return(int64_values_spread(x, use != "everything", sd = FALSE, threads))
  }
  # One plain vector: the variance routine itself drops or keeps the NAs,
  # with no pass to look for them first.
  if (is.null(y) && is.null(dim(x)) && !is.object(x) && length(x) > 0L &&
      (is.double(x) || is.integer(x) || is.logical(x)) &&
      use %in% c("everything", "na.or.complete", "pairwise.complete.obs")) {
    return(.Call(C_mrv_colvars, x, length(x), 1, use != "everything", FALSE, threads))
  }
  covariances(x, y, use, cor = FALSE, threads)
}

#' @rdname exact_var
#' @export
exact_sd <- function(x, na.rm = FALSE, nthreads = exact_threads()) {
  if (missing(nthreads) && is.double(x) && is.null(attributes(x)) && length(x) > 0L &&
      is.logical(na.rm) && length(na.rm) == 1L && !is.na(na.rm)) {
    return(.Call(C_mrv_colvars, x, length(x), 1, na.rm, TRUE, NULL))
  }
  if (inherits(x, "morvane_moments")) {
    return(one_thread(moments_value(x, 4L), missing(nthreads)))
  }
  na.rm <- check_flag(na.rm, "na.rm")
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  if (is_matrix_object(x)) {
    return(matrix_values_spread(x, na.rm, sd = TRUE, threads))
  }
  if (is.data.frame(x)) x <- frame_matrix(x)
  if (is_int64(x)) {
    return(int64_values_spread(x, na.rm, sd = TRUE, threads))
  }
  check_numeric_arg(x, "x")
  .Call(C_mrv_colvars, x, length(x), 1, na.rm, TRUE, threads)
}

# An operand as an n x 2p matrix of exact halves, high then low (see
# mrv_halves_cov): an integer64 one's, or a double and 0.
halves_operand <- function(v) {
  if (is_int64(v)) {
    h <- int64_halves(v)
  } else {
    h <- c(as.double(v), numeric(length(v)))
  }
  matrix(h, nrow = NROW(v))
}

# A data frame as a matrix: an integer64 one when every column is
# integer64 (read exactly), else as.matrix() with integer64 columns rounded
# to doubles first.
frame_matrix <- function(x) {
  int64 <- vapply(x, is_int64, logical(1))
  if (length(x) > 0L && all(int64)) {
    z <- new_int64(unlist(lapply(x, unclass), use.names = FALSE))
    dim(z) <- c(nrow(x), length(x))
    dimnames(z) <- list(if (.row_names_info(x) > 0L) row.names(x), names(x))
    return(z)
  }
  x[int64] <- lapply(x[int64], int64_as_double)
  as.matrix(x)
}

# The variance or sd of integer64 values: of the exact integers.
int64_values_spread <- function(x, na.rm, sd, threads) {
  .Call(C_mrv_int64_spreads, int64_halves(x), length(x), 1, FALSE, na.rm, sd, threads)
}

#' @rdname exact_var
#' @export
exact_cor <- function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman"),
                      nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- plain_1d(x)
  y <- plain_1d(y)
  method <- check_choice(method, "method", c("pearson", "kendall", "spearman"))
  if (method != "pearson") return(rank_covariances(x, y, use, method, cor = TRUE, threads))
  covariances(x, y, use, cor = TRUE, threads)
}

#' @rdname exact_var
#' @export
exact_cov <- function(x, y = NULL, use = "everything", method = c("pearson", "kendall", "spearman"),
                      nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- plain_1d(x)
  y <- plain_1d(y)
  method <- check_choice(method, "method", c("pearson", "kendall", "spearman"))
  if (method != "pearson") return(rank_covariances(x, y, use, method, cor = FALSE, threads))
  covariances(x, y, use, cor = FALSE, threads)
}

# The rows of x (and y) that cov() keeps for `use`, then the exact entries.
covariances <- function(x, y, use, cor, threads) {
  use <- check_use(use)
  x <- moment_operand(x, "x")
  if (is.null(y)) {
    if (cor && !is.matrix(x)) {
      stop_arg("y", "supply both 'x' and 'y' or a matrix-like 'x'")
    }
  } else {
    y <- moment_operand(y, "y")
    if (NROW(y) != NROW(x)) stop_arg("y", "incompatible dimensions")
  }
  if (length(x) == 0L && is.null(y) && !is.matrix(x)) stop_arg("x", "'x' is empty")
  scalar <- !is.matrix(x) && (is.null(y) || !is.matrix(y))
  rows <- colnames(x)
  cols <- if (is.null(y)) rows else colnames(y)
  p <- NCOL(x)
  q <- if (is.null(y)) p else NCOL(y)
  # integer64 operands (and any other beside them) as their exact halves:
  # the rows keep their NAs, so the selection below works as for doubles.
  halves <- is_int64(x) || is_int64(y)
  if (halves) {
    x <- halves_operand(x)
    if (!is.null(y)) y <- halves_operand(y)
  }
  missing <- anyNA(x) || (!is.null(y) && anyNA(y))
  if (use == "all.obs" && missing) {
    stop_arg(if (!is.null(y) && !anyNA(x)) "y" else "x", "missing observations in cov/cor")
  }
  if (missing && use %in% c("complete.obs", "na.or.complete")) {
    keep <- if (is.null(y)) stats::complete.cases(x) else stats::complete.cases(x, y)
    if (use == "complete.obs" && !any(keep)) {
      stop_arg("x", "no complete element pairs")
    }
    x <- if (is.matrix(x)) x[keep, , drop = FALSE] else x[keep]
    if (!is.null(y)) y <- if (is.matrix(y)) y[keep, , drop = FALSE] else y[keep]
  }
  n <- NROW(x)
  pairwise <- use == "pairwise.complete.obs"
  z <- if (halves) {
    .Call(C_mrv_halves_cov, x, y, n, p, q, pairwise, cor, threads)
  } else {
    .Call(C_mrv_cov, x, y, n, p, q, pairwise, cor, threads)
  }
  if (identical(attr(z, "mrv_status", exact = TRUE), "sd_zero")) {
    attr(z, "mrv_status") <- NULL
    warn_plain("the standard deviation is zero")
  }
  if (scalar) {
    return(z[1L])
  }
  if (!is.null(rows) || !is.null(cols)) dimnames(z) <- list(rows, cols)
  z
}

moment_operand <- function(x, arg) {
  if (is_matrix_object(x)) x <- as.matrix(x)
  if (is.data.frame(x)) x <- frame_matrix(x)
  if (is_int64(x)) {
    if (length(dim(x)) > 2L) {
      stop_arg(arg, sprintf("'%s' must be a vector, a matrix or a data frame", arg))
    }
    return(x)
  }
  check_numeric_arg(x, arg)
  if (length(dim(x)) > 2L) {
    stop_arg(arg, sprintf("'%s' must be a vector, a matrix or a data frame", arg))
  }
  x
}

#' Exact variances and standard deviations of columns and rows
#'
#' The exact counterparts of `matrixStats::colVars()`, `rowVars()`,
#' `colSds()` and `rowSds()`: each element is the sample variance of its
#' column or row, the exact value `(n * sum(x^2) - sum(x)^2) / (n * (n - 1))`
#' rounded once to the nearest double (ties to even), or the correctly
#' rounded square root of that exact value. The peers' one- and two-pass
#' formulas lose digits on offset data.
#'
#' An `NA` or `NaN` in a column or row makes its element `NA`, unless
#' `na.rm = TRUE` drops them; fewer than two values give `NA`; an infinity
#' gives `NaN`. Squares are exact for every finite value (see [exact_var()]).
#'
#' An integer64 matrix (package bit64: an integer64 vector with a `dim`), or
#' a data frame whose columns are all integer64, gives the exact spreads of
#' the integers (see [exact_var()]); integer64 columns among others are
#' rounded to doubles. A sparse matrix of the Matrix package is read from
#' its stored entries and never made dense: each column's implicit zeros
#' count as values (and add nothing to the sums). Dense Matrix classes are
#' read as the base matrix of their values.
#'
#' The arguments are matrixStats': `rows` and `cols` pick the rows and
#' columns used (as `x[rows, cols]`) before anything is computed; `dim.`
#' reads a vector as a matrix. `center`, when given, holds the known mean of
#' each column (row) of `x`, one per column (row) of `x` before `cols`
#' (`rows`) picks them, or a single value for all when no `cols` (`rows`)
#' are given: the variance is then `sum((x - center)^2) / (n - 1)` over the
#' `n` values used, computed exactly (each difference split exactly into two
#' doubles, whose exact squares and products are summed exactly) and rounded
#' once; the standard deviation is its correctly rounded root. A `NA`
#' center gives `NA`, an infinite one `NaN`.
#'
#' @param x A double, integer, logical or integer64 matrix, a data frame of
#'   such columns, or an object of the Matrix package; with `dim.`, a vector.
#' @param rows,cols Indices (or logical vectors, or names) of the rows and
#'   columns to use; `NULL` for all.
#' @param na.rm `TRUE` to drop `NA` and `NaN` values.
#' @param center `NULL` (the default), or the known means: a double vector
#'   with one value per column (for the column functions) or row of `x`.
#' @param dim. The dimensions of `x`: two whole numbers whose product is its
#'   length, to read a vector (or a matrix) as a matrix of that shape.
#' @param ... Not used (as in matrixStats).
#' @param useNames `TRUE` to name the result by the column (or row) names of
#'   `x`, as matrixStats does; `NA` (matrixStats' default before 1.0.0) keeps
#'   them as well, `FALSE` drops them.
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number; see [exact_threads()]. Many columns (rows) are shared out
#'   whole, few long columns cut into parts whose exact sums are merged: the
#'   result has the same bits for every thread count.
#' @return A double vector with one element per column (or row).
#' @seealso [exact_var()], [exact_colMeans()].
#' @export
#' @examples
#' set.seed(1)
#' x <- cbind(a = 1e15 + rnorm(1000), b = rnorm(1000))
#' exact_colVars(x)
#' if (requireNamespace("matrixStats", quietly = TRUE)) {
#'   matrixStats::colVars(x) - exact_colVars(x) # the offset column is off
#' }
#' exact_rowSds(t(x))
#' exact_colVars(cbind(c(1, NA, 3), 1:3), na.rm = TRUE)
#'
#' # matrixStats' arguments: a part of x, and the known means as center
#' exact_colVars(x, rows = 1:500, cols = "a", center = c(1e15, 0))
#' exact_rowSds(1:12, dim. = c(3, 4))
exact_colVars <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL,
                          dim. = dim(x), ..., useNames = TRUE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- spread_view(x, rows, cols, dim., missing(dim.))
  if (!is.null(center)) {
    return(centered_spread(x, rows, cols, na.rm, center, useNames, by_rows = FALSE, sd = FALSE))
  }
  margin_spread(x$x, na.rm, useNames, rows = FALSE, sd = FALSE, threads)
}

#' @rdname exact_colVars
#' @export
exact_rowVars <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL,
                          dim. = dim(x), ..., useNames = TRUE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- spread_view(x, rows, cols, dim., missing(dim.))
  if (!is.null(center)) {
    return(centered_spread(x, rows, cols, na.rm, center, useNames, by_rows = TRUE, sd = FALSE))
  }
  margin_spread(x$x, na.rm, useNames, rows = TRUE, sd = FALSE, threads)
}

#' @rdname exact_colVars
#' @export
exact_colSds <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL,
                         dim. = dim(x), ..., useNames = TRUE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- spread_view(x, rows, cols, dim., missing(dim.))
  if (!is.null(center)) {
    return(centered_spread(x, rows, cols, na.rm, center, useNames, by_rows = FALSE, sd = TRUE))
  }
  margin_spread(x$x, na.rm, useNames, rows = FALSE, sd = TRUE, threads)
}

#' @rdname exact_colVars
#' @export
exact_rowSds <- function(x, rows = NULL, cols = NULL, na.rm = FALSE, center = NULL,
                         dim. = dim(x), ..., useNames = TRUE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  x <- spread_view(x, rows, cols, dim., missing(dim.))
  if (!is.null(center)) {
    return(centered_spread(x, rows, cols, na.rm, center, useNames, by_rows = TRUE, sd = TRUE))
  }
  margin_spread(x$x, na.rm, useNames, rows = TRUE, sd = TRUE, threads)
}

margin_spread <- function(x, na.rm, useNames, rows, sd, threads) {
  if (is_matrix_object(x)) {
    na.rm <- check_flag(na.rm, "na.rm")
    useNames <- check_flag(useNames, "useNames", na = TRUE)
    return(matrix_spread(x, na.rm, useNames, rows, sd, threads))
  }
  if (is.data.frame(x)) x <- frame_matrix(x)
  if (is_int64(x) && length(dim(x)) == 2L) {
    na.rm <- check_flag(na.rm, "na.rm")
    useNames <- check_flag(useNames, "useNames", na = TRUE)
    z <- .Call(C_mrv_int64_spreads, int64_halves(x), nrow(x), ncol(x), rows, na.rm, sd, threads)
    if (useNames) names(z) <- if (rows) rownames(x) else colnames(x)
    return(z)
  }
  check_numeric_arg(x, "x")
  if (!is.matrix(x)) stop_arg("x", "'x' must be a matrix or a data frame")
  na.rm <- check_flag(na.rm, "na.rm")
  useNames <- check_flag(useNames, "useNames", na = TRUE)
  z <- if (rows) {
    .Call(C_mrv_rowvars, x, nrow(x), ncol(x), na.rm, sd, threads)
  } else {
    .Call(C_mrv_colvars, x, nrow(x), ncol(x), na.rm, sd, threads)
  }
  if (useNames) names(z) <- if (rows) rownames(x) else colnames(x)
  z
}
