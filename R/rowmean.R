#' Exact means of rows by group
#'
#' The grouped means beside [exact_rowsum()]: for every group and every
#' column, the exact sum of the column over the rows of that group divided
#' exactly by the number of values, rounded once to the nearest double (ties
#' to even). `exact_rowsum(x, g) / counts` rounds twice, and base R's
#' `rowsum(x, g) / counts` rounds at every step.
#'
#' Groups, row names, column names, data frames and the rules for missing
#' and non-finite values are those of [exact_rowsum()]. With `na.rm = TRUE`
#' the `NA` and `NaN` values are dropped and do not count, so a cell with no
#' values left is `NaN`.
#'
#' @inheritParams exact_rowsum
#' @param nthreads The number of threads to share the rows of a long `x`
#'   among; see [exact_threads()]. The result does not depend on it.
#' @return A double matrix with one row per group and one column per column
#'   of `x`, with the groups as row names and the column names of `x`; or,
#'   when `x` is a data frame, a data frame.
#' @seealso [exact_rowsum()], [exact_colMeans()].
#' @export
#' @examples
#' x <- cbind(a = c(1e20, 1, 2, -1e20), b = 1:4)
#' g <- c("u", "u", "v", "u")
#' rowsum(x, g) / c(3, 1)  # group "u" of column a: 0
#' exact_rowmean(x, g)     # u: 1/3 and 7/3; v: 2 and 3
#'
#' exact_rowmean(c(0.1, 0.2, 0.4), c(1, 1, 1)) == 0.7 / 3
#' exact_rowmean(c(1, NA, 3, 4), c(1, 1, 2, 2), na.rm = TRUE)
exact_rowmean <- function(x, group, reorder = TRUE, na.rm = FALSE, nthreads = exact_threads()) {
  a <- grouped_args(x, group, reorder, na.rm)
  if (is_int64(a$m)) {
    stop_arg("x", "'x' must be a double, integer or logical vector, not integer64")
  }
  nc <- a$nc
  frame <- a$frame
  coded <- group_codes(a$group, a$reorder)
  ugroup <- coded$groups
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  z <- take_status(.Call(
    C_mrv_grouped, a$m, a$nr, nc, coded$codes, length(ugroup), a$na.rm, TRUE, threads
  ))
  labels <- as.character(ugroup)
  if (frame) {
    columns <- lapply(seq_len(nc), function(j) z[, j])
    return(structure(columns, names = names(x), row.names = labels, class = "data.frame"))
  }
  dimnames(z) <- list(labels, colnames(a$m))
  z
}
