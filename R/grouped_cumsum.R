# Running sums within groups, for exact_cumsum(x, group) and
# exact_colCumsums(x, group = ): each group's running sum in the positions
# of its values, as ave(x, group, FUN = cumsum) lays them out.

# The running sums of a double, integer, logical or integer64 x within the
# groups of `group` (one value per element of x).
grouped_cumsum <- function(x, group) {
  if (is.null(x)) x <- numeric(0)
  if (is_int64(x)) {
    out <- new_int64(take_status(grouped_running(x, length(x), 1L, group, 2L, "element of 'x'")))
    names(out) <- names(x)
    return(out)
  }
  if (is.object(x) && inherits(x, c("Date", "POSIXt", "difftime"))) {
    stop_unsupported(sprintf(
      "running sums by group are not defined for \"%s\" objects", class(x)[[1L]]
    ), "x")
  }
  check_numeric_arg(x, "x")
  n <- length(x)
  out <- grouped_running(x, n, 1L, group, 1L, "element of 'x'")
  if (!is.double(x)) {
    sums <- out
    out <- sums[[1L]]
    if (sums[[2L]]) warn_integer_overflow("cumsum")
  }
  names(out) <- names(x)
  out
}

# The running sums down the columns of the matrix x within the groups of
# `group` (one value per row): doubles for double x, integers (NA in a
# group's column from its first sum beyond the range on) otherwise.
grouped_col_cumsums <- function(x, group) {
  d <- dim(x)
  if (is.double(x)) return(grouped_running(x, d[[1L]], d[[2L]], group, 0L, "row of 'x'"))
  sums <- grouped_running(x, d[[1L]], d[[2L]], group, 1L, "row of 'x'")
  if (sums[[2L]]) warn_integer_overflow("colCumsums")
  sums[[1L]]
}

# The routine's running sums of the nrow x ncol x within the groups of
# `group`: `integers` 0 for doubles, 1 for integer sums of integer and
# logical x, 2 for integer64 x. The groups are formed as ave() forms them,
# through a factor: NA (and only NA, not NaN) is in no group, while a
# factor's own NA level is a group. A factor's codes are its own, and
# plain integers are their own codes unless they span a range much wider
# than nrow; other groups are coded by hashing.
grouped_running <- function(x, nrow, ncol, group, integers, per) {
  check_group(group, nrow, per)
  if (is.factor(group)) {
    return(.Call(C_mrv_grouped_cumsum, x, nrow, ncol, group, nlevels(group), integers))
  }
  if (is.array(group)) dim(group) <- NULL
  if (is.integer(group) && !is.object(group)) {
    out <- .Call(C_mrv_grouped_cumsum, x, nrow, ncol, group, NULL, integers)
    if (!is.null(out)) return(out)
  }
  groups <- unique(group)
  codes <- match(group, groups)
  if (anyNA(groups)) {
    missing <- is.na(group)
    if (is.double(group) || is.complex(group)) missing <- missing & !is.nan(group)
    codes[missing] <- NA_integer_
  }
  .Call(C_mrv_grouped_cumsum, x, nrow, ncol, codes, length(groups), integers)
}

# The groups of the rows of the matrix x that `rows` takes, checked against
# all the rows of x first. A bad `rows` is left for the subsetting of x to
# report.
group_for_rows <- function(group, x, rows) {
  check_group(group, nrow(x), "row of 'x'")
  if (is.null(rows)) return(group)
  keep <- seq_len(nrow(x))
  names(keep) <- rownames(x)
  tryCatch(group[keep[rows]], error = function(e) group)
}

check_group <- function(group, n, per) {
  if (!is.atomic(group) || is.null(group)) {
    stop_arg("group", "'group' must be an atomic vector or a factor")
  }
  if (length(group) != n) {
    stop_arg("group", sprintf("'group' must have one value per %s (%.0f), not %.0f",
      per, as.double(n), as.double(length(group))))
  }
}
