#' Exact sums of rows by group
#'
#' The exact counterpart of [rowsum()]: for every group and every column, the
#' exact sum of the column over the rows of that group, rounded once to the
#' nearest double (ties to even). Base R adds each group's values one after
#' another in double precision, which loses digits when values cancel.
#'
#' Groups are the distinct values of `group`, in sorted order (as [sort()]
#' orders them; a factor by its levels) or, with `reorder = FALSE`, in the
#' order they first appear; groups that no row has are not kept. As in base
#' R, a missing value of `group` gives the warning "missing values for
#' 'group'" and forms a group of its own, placed last when sorting (`NA` and
#' `NaN` are distinct groups of a double `group`). The result's row names are
#' the groups as character strings, and the column names of `x` are kept.
#'
#' Missing values in `x` follow [exact_colSums()], cell by cell: an `NA`
#' makes its cell `NA`, a `NaN` makes it `NaN`, `Inf` and `-Inf` together give
#' `NaN`, and `na.rm = TRUE` drops `NA` and `NaN` values (never infinities).
#' An exact sum beyond the range of the accumulator (about `2^1069`) makes its
#' cell `NaN` and gives a warning of class `morvane_overflow`; see
#' [morvane-conditions]. Complex input is not supported.
#'
#' Result types follow base R: double input gives doubles, integer input
#' integers (and so do logical values, which base R refuses), each column of
#' a data frame its own type; an integer sum beyond R's integer range is `NA`,
#' as in base R, but with a warning of class `morvane_integer_overflow`. An
#' integer64 `x` (a vector, a matrix with a `dim`, or a data frame of
#' integer64 columns) gives integer64 sums, `NA` with a warning of class
#' `morvane_int64_overflow` where one does not fit in 64 bits. An `x` without
#' rows gives base R's own result (with `character(0)` row names). An array
#' of more than two dimensions is an error: base R sums its first column
#' only, which is rarely what was meant.
#'
#' @param x A double, integer, logical or integer64 vector or matrix, or a
#'   data frame of such columns. A vector is one column.
#' @param group An atomic vector (or factor) with one value per row of `x`.
#' @param reorder `TRUE` to sort the groups, `FALSE` to keep them in the
#'   order of first appearance.
#' @param na.rm `TRUE` to drop `NA` and `NaN` values of `x`; `FALSE` keeps
#'   them (`NA` is an error, as in base R). `NA` values of `group` are never
#'   dropped.
#' @param ... Ignored, as by [rowsum()].
#' @param nthreads The number of threads to share the rows of a long `x`
#'   among; see [exact_threads()]. The result does not depend on it. Not
#'   used for integer64 input.
#' @return A matrix (of the type described above) with one row per group and one column per column
#'   of `x` (one column for a vector), with the groups as row names and the
#'   column names of `x`; or, when `x` is a data frame, a data frame with the
#'   groups as row names.
#' @seealso [exact_colSums()] for sums over whole columns.
#' @export
#' @examples
#' x <- cbind(a = c(1e20, 1, 2, -1e20), b = 1:4)
#' g <- c("u", "u", "v", "u")
#' rowsum(x, g)       # group "u" of column a loses the 1
#' exact_rowsum(x, g) # u: 1 and 7; v: 2 and 3
#'
#' # rowsum() adds in double precision, so even short sums can be off:
#' rowsum(c(0.1, 0.2, 0.3), c(1, 1, 1)) == 0.6       # FALSE
#' exact_rowsum(c(0.1, 0.2, 0.3), c(1, 1, 1)) == 0.6 # TRUE
#'
#' exact_rowsum(c(3, 1, 2), c(2, 1, 2), reorder = FALSE)
#' exact_rowsum(c(1, NA, 3, 4), c(1, 1, 2, 2), na.rm = TRUE)
#' exact_rowsum(data.frame(p = c(0.1, 0.2, 0.3)), c(1, 1, 2))
exact_rowsum <- function(x, group, reorder = TRUE, na.rm = FALSE, ..., nthreads = exact_threads()) {
  if (is_matrix_object(x)) return(one_thread(matrix_rowsum(x, group, reorder, na.rm), missing(nthreads)))
  a <- grouped_args(x, group, reorder, na.rm)
  m <- a$m
  frame <- a$frame
  nc <- a$nc
  if (a$nr == 0L) {
    # Nothing to sum; base R's result has the attributes that R code cannot
    # set (character(0) row names).
    empty <- rowsum(if (frame) x else unclass(m), a$group, reorder = a$reorder)
    return(one_thread(if (is_int64(m)) new_int64(empty) else empty, missing(nthreads)))
  }
  coded <- group_codes(a$group, a$reorder)
  ugroup <- coded$groups
  if (is_int64(m)) {
    one_thread(NULL, missing(nthreads))
    z <- new_int64(take_status(.Call(C_mrv_int64_by, m, a$nr, nc, coded$codes, length(ugroup), a$na.rm)))
  } else {
    threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
    z <- take_status(.Call(
      C_mrv_grouped, m, a$nr, nc, coded$codes, length(ugroup), a$na.rm, FALSE, threads
    ))
    if (!is.double(m)) z <- integer_group_sums(z)
  }
  labels <- as.character(ugroup)
  if (frame) {
    plain <- unclass(z)
    columns <- lapply(seq_len(nc), function(j) plain[, j])
    # Each column keeps its type, as in base R: integer columns of a mixed
    # frame give integer sums.
    if (is.double(m) && !is_int64(m)) {
      whole <- vapply(x, function(col) is.integer(col) || is.logical(col), NA)
      columns[whole] <- lapply(columns[whole], integer_group_sums)
    }
    if (is_int64(z)) columns <- lapply(columns, new_int64)
    return(structure(columns, names = names(x), row.names = labels, class = "data.frame"))
  }
  dimnames(z) <- list(labels, colnames(m))
  z
}

# As rowsum() of integers: an integer matrix, NA where a sum leaves the
# integer range (with a warning, where base gives none).
integer_group_sums <- function(z) {
  over <- !is.na(z) & abs(z) > .Machine$integer.max
  if (any(over)) {
    z[over] <- NA
    warn_integer_overflow("rowsum")
  }
  storage.mode(z) <- "integer"
  z
}

# The arguments of exact_rowsum() and exact_rowmean(), checked: x as a
# vector or matrix m (a data frame's columns bound), its rows nr and
# columns nc, the group as a plain vector, and the flags.
grouped_args <- function(x, group, reorder, na.rm) {
  frame <- is.data.frame(x)
  m <- if (frame) data_frame_matrix(x) else plain_1d(x)
  check_numeric_arg(m, "x")
  if (length(dim(m)) > 2L) {
    stop_arg("x", "'x' must be a vector, a matrix or a data frame")
  }
  if (!is.atomic(group) || is.null(group)) {
    stop_arg("group", "'group' must be an atomic vector")
  }
  reorder <- check_flag(reorder, "reorder", na = NULL)
  na.rm <- check_flag(na.rm, "na.rm", na = NULL)
  nr <- NROW(m)
  if (length(group) != nr) {
    stop_arg("group", sprintf("'group' must have one value per row of 'x' (%.0f), not %.0f",
      as.double(nr), as.double(length(group))))
  }
  if (is.array(group)) {
    dim(group) <- NULL
  }
  list(m = m, frame = frame, nr = nr, nc = if (is.matrix(m)) ncol(m) else 1L,
    group = group, reorder = reorder, na.rm = na.rm)
}

# The groups in the order rowsum() gives them (sorted, NA last, or in order
# of first appearance) and each row's 1-based code among them, with base
# R's warning for missing groups. Hashing every row (unique() and match())
# costs more than the exact sums themselves, so plain integer groups
# without NA spanning a range not much wider than the number of rows are
# coded by counting instead (in one routine): which integers occur, and
# each one's rank among them. The result is the same.
group_codes <- function(group, reorder) {
  if (reorder && is.integer(group) && !is.object(group)) {
    coded <- .Call(C_mrv_group_codes, group)
    if (!is.null(coded)) return(coded)
  }
  if (anyNA(group)) {
    warn_plain("missing values for 'group'")
  }
  groups <- unique(group)
  if (reorder) {
    groups <- sort(groups, na.last = TRUE, method = "quick")
  }
  list(groups = groups, codes = match(group, groups))
}
