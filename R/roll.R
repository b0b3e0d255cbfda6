#' Exact rolling sums and means
#'
#' `exact_rollsum()` and `exact_rollmean()` are exact counterparts of
#' `data.table::frollsum()` and `data.table::frollmean()`: every element of
#' the result is the exact sum (or the exact mean) of the values in its
#' window, rounded once to the nearest double (ties to even). A rolling sum
#' that adds the new value and subtracts the old one in floating point
#' carries every rounding error into all the windows after it, so one large
#' value that cancels ruins the rest of the series; here each window is
#' exact on its own, whatever came before.
#'
#' The arguments follow `frollsum()`. Element `i` of a result with
#' `align = "right"` covers `x[(i - n + 1):i]`; with `"left"`, `x[i:(i + n -
#' 1)]`; with `"center"`, the window of `n` values whose end is `i +
#' floor(n / 2)`. Elements whose window does not lie entirely within `x`
#' are `fill`. With `adaptive = TRUE`, `n` gives a width for every element
#' of `x` (`align` must then be `"right"`): element `i` covers the last
#' `n[i]` values up to `i`, and is `fill` when `n[i] > i`; a width of 0 is an
#' empty window, whose sum is 0 and mean `NaN`.
#'
#' Missing and non-finite values follow morvane's rules in every window on
#' its own: an `NA` in the window gives `NA` (whatever `NaN` it also holds),
#' a `NaN` gives `NaN`, `Inf` and `-Inf` together give `NaN`, one infinity
#' gives that infinity. Once the window has slid past them, the result is
#' the exact finite sum again. A finite exact sum beyond the double range is
#' `Inf` or `-Inf` (the mean of the same values may be finite). With
#' `na.rm = TRUE`, `NA` and `NaN` are left out (infinities are kept): a sum
#' of none left is 0, and a mean divides by the number of values kept, so a
#' window with none is `NaN`.
#'
#' An integer64 vector (bit64's class) is read as the integers it holds:
#' `exact_rollsum()` gives integer64 sums, each window summed exactly, and
#' `NA` with a warning of class `morvane_int64_overflow` (see
#' [morvane-conditions]) where a window's sum does not fit in 64 bits; its
#' `fill` must then be `NA` or a whole number in the integer64 range.
#' `exact_rollmean()` gives doubles: each window's exact sum divided by the
#' number of its values, rounded once. `NA` and `na.rm` are as above.
#'
#' `algo` and `hasNA` only tune `frollsum()`'s own floating-point
#' algorithm; here they are checked as `frollsum()` checks them and change
#' nothing: the result is exact whatever they are (`hasNA = FALSE` on input
#' with `NA` values gives the same exact windows, with no warning).
#'
#' Departures from `frollsum()`: names of a vector `x` are kept on its
#' results; widths must be whole numbers; `NA` wins over `NaN`; and
#' infinities are kept under `na.rm = TRUE`.
#'
#' @param x A double, integer, logical or integer64 vector (a matrix is read
#'   as a vector), or a list or data frame of such vectors.
#' @param n The window width: one or more whole numbers of at least 1. With
#'   `adaptive = TRUE`, a vector of widths (whole numbers of at least 0), one
#'   per element of `x`, or a list of such vectors.
#' @param fill The value of the elements whose window is incomplete: a
#'   single number or `NA`.
#' @param algo `"fast"` (the default) or `"exact"`, as in `frollsum()`
#'   (abbreviations allowed): accepted for the peer's sake, the result is the
#'   same exact one for both.
#' @param align `"right"` (the default), `"left"` or `"center"`: where the
#'   window lies relative to its element.
#' @param na.rm `TRUE` to leave out `NA` and `NaN` values, `FALSE` to keep
#'   them; anything else (`NA` too) is an error, as in `frollsum()`.
#' @param hasNA `TRUE`, `FALSE` or `NA` (the default): whether `x` is known to
#'   hold missing values, as in `frollsum()`; it changes nothing here.
#'   `hasNA = FALSE` with `na.rm = TRUE` is refused, as `frollsum()` refuses it.
#' @param adaptive `TRUE` when `n` gives a width per element, `FALSE`
#'   otherwise; anything else (`NA` too) is an error, as in `frollsum()`.
#' @param nthreads The number of threads to share a long vector's windows
#'   among (fixed widths only; see [exact_threads()]): each thread takes a
#'   contiguous part of the result and builds its first window exactly, so
#'   the result is the same for every value.
#' @return A double vector (integer64 for the sums of an integer64 vector)
#'   as long as `x`, with its names, when `x` is a
#'   vector and one width (or one vector of adaptive widths) is given;
#'   otherwise an unnamed list of such vectors, for each vector of `x` in
#'   turn one per width, as `frollsum()` returns them.
#' @seealso [exact_cumsum()], [exact_colCumsums()], [exact_sum()].
#' @export
#' @examples
#' x <- c(1e20, 1, -1e20, 2, 3, 4)
#' exact_rollsum(x, 3)  # NA NA 1 -1e20 -1e20 9
#' if (requireNamespace("data.table", quietly = TRUE)) {
#'   # The fast algorithm never recovers from the cancellation:
#'   print(data.table::frollsum(x, 3))
#' }
#'
#' # A series with one large pair that cancels: every later window of the
#' # floating-point rolling sum is off, the exact ones are not.
#' set.seed(1)
#' y <- c(rnorm(20), 1e17, -1e17, rnorm(20))
#' exact <- exact_rollsum(y, 5)
#' if (requireNamespace("data.table", quietly = TRUE)) {
#'   fast <- data.table::frollsum(y, 5)
#'   print(range(fast - exact, na.rm = TRUE))
#' }
#'
#' exact_rollmean(c(1, 2, NA, 4, 5), 2)               # NA 1.5 NA NA 4.5
#' exact_rollmean(c(1, 2, NA, 4, 5), 2, na.rm = TRUE) # NA 1.5 2 4 4.5
#' exact_rollsum(1:6, c(2, 3), align = "left", fill = 0)
#' exact_rollsum(c(1, Inf, 1, 1, 1), 2)               # Inf, then finite again
#' exact_rollsum(1:5, c(1, 2, 3, 2, 1), adaptive = TRUE)
#' exact_rollmean(data.frame(a = 1:4, b = c(0.1, 0.2, 0.3, 0.4)), 2)
#' if (requireNamespace("bit64", quietly = TRUE)) {
#'   big <- bit64::as.integer64(c("9223372036854775807", "-9223372036854775806", "5"))
#'   print(exact_rollsum(big, 2))  # NA 1 -9223372036854775801
#'   print(exact_rollmean(big, 2)) # NA 0.5 -4611686018427387904
#' }
exact_rollsum <- function(x, n, fill = NA, algo = c("fast", "exact"),
                          align = c("right", "left", "center"), na.rm = FALSE, hasNA = NA,
                          adaptive = FALSE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  check_roll_tuning(algo, hasNA, na.rm)
  roll(x, n, fill, align, na.rm, adaptive, mean = FALSE, threads)
}

#' @rdname exact_rollsum
#' @export
exact_rollmean <- function(x, n, fill = NA, algo = c("fast", "exact"),
                           align = c("right", "left", "center"), na.rm = FALSE, hasNA = NA,
                           adaptive = FALSE, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  check_roll_tuning(algo, hasNA, na.rm)
  roll(x, n, fill, align, na.rm, adaptive, mean = TRUE, threads)
}

# The arguments that only steer frollsum()'s inexact algorithm, checked as
# it checks them; every window is exact whatever they say.
check_roll_tuning <- function(algo, hasNA, na.rm) {
  check_choice(algo, "algo", c("fast", "exact"))
  if (!is.logical(hasNA) || length(hasNA) != 1L) {
    stop_arg("hasNA", "'hasNA' must be TRUE, FALSE or NA")
  }
  if (isFALSE(hasNA) && isTRUE(na.rm)) {
    stop_arg("hasNA", "'hasNA' FALSE with 'na.rm' TRUE does not make sense: leave 'hasNA' NA, or set it TRUE")
  }
  invisible()
}

# nthreads: NULL for the default, else the count checked.
roll <- function(x, n, fill, align, na.rm, adaptive, mean, nthreads) {
  roll_each(x, n, fill, align, na.rm, adaptive, function(v, w, code, fill, na.rm, adaptive) {
    if (is_int64(v)) {
      one_thread(roll_int64(v, w, code, fill, mean, na.rm, adaptive), is.null(nthreads))
    } else {
      .Call(C_mrv_roll, v, w, code, fill, mean, na.rm, adaptive, nthreads)
    }
  })
}

# The rolling functions' shared frame: their arguments checked as
# frollsum() checks them (NA refused for the flags), then window(v, w, code,
# fill, na.rm, adaptive) for every vector of x and every width, names kept;
# one result for one vector and one width, else a list.
roll_each <- function(x, n, fill, align, na.rm, adaptive, window) {
  align <- check_choice(align, "align", c("right", "left", "center"))
  na.rm <- check_flag(na.rm, "na.rm", na = NULL)
  adaptive <- check_flag(adaptive, "adaptive", na = NULL)
  if (!(is.numeric(fill) || (is.logical(fill) && is.na(fill))) || length(fill) != 1L) {
    stop_arg("fill", "'fill' must be a single number or NA")
  }
  fill <- as.double(fill)
  single <- !is.list(x)
  xs <- if (single) list(x) else unclass(x)
  for (i in seq_along(xs)) {
    if (!is_int64(xs[[i]])) check_rollable(xs[[i]], if (single) "x" else sprintf("x[[%d]]", i))
  }
  widths <- roll_widths(n, xs, adaptive)
  if (adaptive && align != "right") {
    stop_arg("align", "'align' must be \"right\" when 'adaptive' is TRUE")
  }
  code <- match(align, c("right", "left", "center")) - 1L
  out <- vector("list", length(xs) * length(widths))
  k <- 0L
  for (v in xs) {
    for (w in widths) {
      k <- k + 1L
      z <- window(v, w, code, fill, na.rm, adaptive)
      if (!is.null(names(v))) names(z) <- names(v)
      out[[k]] <- z
    }
  }
  if (single && length(widths) == 1L) out[[1L]] else out
}

# Sums are integer64 (their fill a whole number in its range, or NA), means
# doubles.
roll_int64 <- function(v, w, code, fill, mean, na.rm, adaptive) {
  if (!mean && !is.na(fill) && (fill != trunc(fill) || abs(fill) >= 2^63)) {
    stop_arg("fill", "'fill' must be a whole number in the integer64 range, or NA")
  }
  z <- take_status(.Call(C_mrv_int64_roll, unclass(v), w, code, fill, mean, na.rm, adaptive))
  if (mean) z else new_int64(z)
}

# The widths as a list: one whole number each, or (adaptive) one integer
# vector per set of widths, as long as every vector of x.
roll_widths <- function(n, xs, adaptive) {
  if (!adaptive) {
    if (!is.numeric(n) || length(n) == 0L || anyNA(n) || any(n < 1) || any(n != trunc(n)) ||
      any(n > .Machine$integer.max)) {
      stop_arg("n", "'n' must be whole numbers of at least 1")
    }
    return(as.list(as.integer(n)))
  }
  ns <- if (is.list(n)) n else list(n)
  lengths <- vapply(xs, length, 1)
  if (length(unique(lengths)) > 1L) {
    stop_arg("x", "with 'adaptive' TRUE, the vectors of 'x' must all have the same length")
  }
  len <- if (length(lengths)) lengths[[1L]] else 0
  if (length(ns) == 0L) stop_arg("n", "'n' must not be empty")
  lapply(ns, function(w) {
    if (!is.numeric(w) || length(w) != len || anyNA(w) || any(w < 0) || any(w != trunc(w)) ||
      any(w > .Machine$integer.max)) {
      stop_arg("n", sprintf(
        "with 'adaptive' TRUE, 'n' must give a whole number of at least 0 for each of the %d elements of 'x'", len
      ))
    }
    as.integer(w)
  })
}

#' Exact running sums down columns and along rows
#'
#' `exact_colCumsums()` and `exact_rowCumsums()` are exact counterparts of
#' `matrixStats::colCumsums()` and `matrixStats::rowCumsums()`: element
#' `[i, j]` is the exact sum of `x[1:i, j]` (or of `x[i, 1:j]`), rounded once
#' to the nearest double (ties to even). Each column (row) is the
#' [exact_cumsum()] of that column (row).
#'
#' Missing values follow [exact_cumsum()] down each column (along each row):
#' from the first `NA` on, `NA`; from the first `NaN` on, `NaN` until an `NA`
#' is met; once `Inf` and `-Inf` have both been met, `NaN`; after one
#' infinity, that infinity.
#'
#' Integer and logical `x` give integers, as matrixStats gives them: the
#' running sums are exact, and down each column (along each row) every
#' element from the first sum beyond R's integer range on is `NA`, with one
#' warning of class `morvane_integer_overflow` (see [morvane-conditions]).
#' These are formed on one thread.
#'
#' @param x A double, integer or logical matrix, or a vector with `dim.`.
#' @param rows,cols Indices (or logical vectors) of the rows and columns to
#'   use, in that order, as `x[rows, cols]`; `NULL` for all.
#' @param dim. The dimensions when `x` is a vector: two whole numbers.
#' @param ... Not used.
#' @param useNames `TRUE` (the default) to keep the dimnames of `x` (of the
#'   rows and columns used); `FALSE` or `NA` drops them.
#' @param group For `exact_colCumsums()`: `NULL`, or the groups of the rows,
#'   one value per row of `x` (taken with `rows` as the rows are), as
#'   [exact_cumsum()] takes them: each column then has a running sum per
#'   group, in the rows of that group. Grouped sums are formed on one
#'   thread.
#' @param nthreads The number of threads to share a large matrix among
#'   (whole columns or row blocks to each, or the parts of a long column, as
#'   [exact_cumsum()] shares a vector); the result is the same for every
#'   value.
#' @return A matrix of the rows and columns used: double for double `x`,
#'   integer for integer and logical `x`.
#' @seealso [exact_cumsum()], [exact_rollsum()], [exact_colSums()].
#' @export
#' @examples
#' m <- cbind(a = c(1e20, 1, -1e20, 2), b = c(0.1, 0.2, 0.3, 0.4))
#' exact_colCumsums(m)      # 1e20 1e20 1 3 in the first column
#' apply(m, 2, cumsum)      # base R loses the 1
#' exact_rowCumsums(t(m))
#' exact_colCumsums(m, rows = 2:4, cols = "a")
#' exact_colCumsums(m, group = c(1, 2, 1, 2)) # by group down each column
exact_colCumsums <- function(x, rows = NULL, cols = NULL, dim. = dim(x), ..., useNames = TRUE,
                             group = NULL, nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  cumsums(x, rows, cols, dim., useNames, along_columns = TRUE, threads, group)
}

#' @rdname exact_colCumsums
#' @export
exact_rowCumsums <- function(x, rows = NULL, cols = NULL, dim. = dim(x), ..., useNames = TRUE,
                             nthreads = exact_threads()) {
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  cumsums(x, rows, cols, dim., useNames, along_columns = FALSE, threads)
}

cumsums <- function(x, rows, cols, dim., useNames, along_columns, nthreads, group = NULL) {
  check_rollable(x, "x")
  if (!is.numeric(dim.) || length(dim.) != 2L || anyNA(dim.) || any(dim. < 0) ||
    any(dim. != trunc(dim.)) || any(dim. > .Machine$integer.max) || prod(dim.) != length(x)) {
    stop_arg("dim.", "'dim.' must be two whole numbers whose product is the length of 'x'")
  }
  if (!identical(as.numeric(dim(x)), as.numeric(dim.))) {
    x <- array(x, dim.) # a vector, or a matrix read with other dimensions
  }
  if (!is.null(group)) group <- group_for_rows(group, x, rows)
  if (!is.null(rows) || !is.null(cols)) {
    x <- tryCatch(x[if (is.null(rows)) TRUE else rows, if (is.null(cols)) TRUE else cols, drop = FALSE],
      error = function(e) stop_index(x, rows, cols, e))
  }
  useNames <- check_flag(useNames, "useNames")
  d <- dim(x)
  z <- if (is.null(group) && !is.double(x)) {
    integer_cumsums(x, along_columns)
  } else if (is.null(group)) {
    .Call(C_mrv_cumsums, x, d[[1L]], d[[2L]], along_columns, nthreads)
  } else {
    grouped_col_cumsums(x, group)
  }
  dim(z) <- d
  if (useNames && !is.null(dimnames(x))) dimnames(z) <- dimnames(x)
  z
}

# Integer running sums of each column (row) as one group of all its rows,
# through the grouped routine's integer sums, which end a column's sums
# with NA at its first overflow only.
integer_cumsums <- function(x, along_columns) {
  m <- if (along_columns) x else t(x)
  d <- dim(m)
  sums <- .Call(C_mrv_grouped_cumsum, m, d[[1L]], d[[2L]], rep.int(1L, d[[1L]]), 1L, 1L)
  if (sums[[2L]]) warn_integer_overflow(if (along_columns) "colCumsums" else "rowCumsums")
  z <- sums[[1L]]
  if (along_columns) return(z)
  dim(z) <- d
  t(z)
}

# integer64 vectors are doubles by type but not by value: refused rather
# than read as their bit patterns.
check_rollable <- function(x, arg) {
  if (inherits(x, "integer64")) {
    stop_arg(arg, sprintf("'%s' of class integer64 is not supported here yet", arg))
  }
  check_numeric_arg(x, arg)
}
