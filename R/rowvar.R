#' Exact variances and standard deviations of rows by group
#'
#' The grouped variances beside [exact_rowmean()]: for every group and every
#' column, the sample variance of the column over the rows of that group,
#' \eqn{(n S_2 - S_1^2) / (n (n - 1))} from the exact sum \eqn{S_1} and the
#' exact sum of exact squares \eqn{S_2} of its \eqn{n} values, rounded once to
#' the nearest double (ties to even); the standard deviation is the square
#' root of that exact value, rounded once. Every finite input is exact, from
#' subnormals to the largest doubles.
#'
#' Groups, row names, column names and data frames are those of
#' [exact_rowsum()]. A cell follows `var()` of its values: `NA` when they
#' hold an `NA` or a `NaN`, or fewer than two values; `NaN` when they hold an
#' infinity. With `na.rm = TRUE` the `NA` and `NaN` values are dropped first
#' and do not count.
#'
#' @inheritParams exact_rowsum
#' @return A double matrix with one row per group and one column per column
#'   of `x`, with the groups as row names and the column names of `x`; or,
#'   when `x` is a data frame, a data frame.
#' @seealso [exact_rowmean()], [exact_var()], [exact_rollvar()].
#' @export
#' @examples
#' x <- cbind(a = c(1e9 + 1, 1e9 + 2, 5, 1e9 + 4), b = 1:4)
#' g <- c("u", "u", "v", "u")
#' exact_rowvar(x, g)   # u: 7/3 and 7/3; v: NA (one value)
#' exact_rowsd(x, g)
#' exact_rowvar(c(1, NA, 3, 4, 6), c(1, 1, 2, 2, 2), na.rm = TRUE)
exact_rowvar <- function(x, group, reorder = TRUE, na.rm = FALSE) {
  grouped_moments(x, group, reorder, na.rm, sd = FALSE)
}

#' @rdname exact_rowvar
#' @export
exact_rowsd <- function(x, group, reorder = TRUE, na.rm = FALSE) {
  grouped_moments(x, group, reorder, na.rm, sd = TRUE)
}

grouped_moments <- function(x, group, reorder, na.rm, sd) {
  a <- grouped_args(x, group, reorder, na.rm)
  if (is_int64(a$m)) {
    stop_arg("x", "'x' must be a double, integer or logical vector, not integer64")
  }
  nc <- a$nc
  coded <- group_codes(a$group, a$reorder)
  ugroup <- coded$groups
  z <- .Call(C_mrv_grouped_moments, a$m, a$nr, nc, as.integer(coded$codes), length(ugroup),
             isTRUE(a$na.rm), sd)
  labels <- as.character(ugroup)
  if (a$frame) {
    columns <- lapply(seq_len(nc), function(j) z[, j])
    return(structure(columns, names = names(x), row.names = labels, class = "data.frame"))
  }
  dimnames(z) <- list(labels, colnames(a$m))
  z
}
