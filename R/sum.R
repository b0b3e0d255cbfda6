#' Exact sums
#'
#' `exact_sum()` is the exact counterpart of [sum()]: the result is the exact
#' sum of all the values given, rounded once to the nearest double (ties to
#' even). It does not depend on the order of the values or on how they are
#' spread over the arguments.
#'
#' The arguments may be logical, integer, double or complex vectors, matrices
#' and arrays, and data frames whose columns are all of those types (each
#' column counts as an argument). `NULL` arguments are ignored. Classes are
#' not dispatched on: the values are summed as stored. Anything else
#' (character vectors, factors, lists, ...) is an error, as in [sum()].
#'
#' As with [sum()], the result is an integer when every argument is integer
#' or logical and the sum fits R's integer range. Where [sum()] would give
#' `NA` for an integer overflow, `exact_sum()` gives the exact sum as a
#' double. With a complex argument the result is complex; otherwise double.
#'
#' Missing values follow [sum()]: an `NA` gives `NA` (it wins over `NaN`), a
#' `NaN` gives `NaN`, and `Inf` and `-Inf` together give `NaN`. A sum beyond
#' the double range is `Inf` or `-Inf`; only a sum beyond about `2^1069`
#' becomes `NaN`, with a warning of class `morvane_overflow`.
#'
#' @param ... Logical, integer, double or complex vectors, or data frames of
#'   such columns.
#' @param na.rm `TRUE` to drop missing values (`NA` and `NaN`; a complex value
#'   goes when either part is one) before summing. Infinities are kept.
#'   `FALSE` or `NA` keeps them.
#' @return A single number: integer, double or complex as described above.
#' @seealso [exact_mean()], [exact_cumsum()].
#' @export
#' @examples
#' x <- c(1e20, 1, -1e20)
#' sum(x)       # 0: the 1 is lost
#' exact_sum(x) # 1
#'
#' # The same answer in any order and however the values are split:
#' y <- c(0.1, 0.2, 0.3, -0.6)
#' identical(exact_sum(y), exact_sum(rev(y)))
#' identical(exact_sum(y), exact_sum(y[1:2], y[3:4]))
#'
#' exact_sum(1:10, TRUE)               # integer 56
#' exact_sum(.Machine$integer.max, 1L) # too large for an integer: a double
#' exact_sum(c(1, NA, 3), na.rm = TRUE)
#' exact_sum(1+2i, 3)
exact_sum <- function(..., na.rm = FALSE) {
  # The C routine reads a logical flag as base R does: only TRUE is TRUE.
  if (!is.logical(na.rm) || length(na.rm) != 1L) check_flag(na.rm, "na.rm")
  args <- list(...)
  # The common call, one vector without a class, goes straight to C: it
  # needs neither flattening nor a type check (C ignores the list's names).
  # The status check is written out: for a short vector one more R call
  # is a sizeable part of the time.
  if (length(args) == 1L) {
    x <- args[[1L]]
    if (is.double(x) && !is.object(x)) {
      value <- .Call(C_mrv_sum, args, na.rm)
      if (is.null(attributes(value))) return(value)
      return(take_status(value))
    }
    if ((is.integer(x) || is.logical(x)) && !is.object(x)) {
      return(integer_if_fits(take_status_fast(.Call(C_mrv_sum, args, na.rm))))
    }
  }
  parts <- summable_parts(args)
  integer_only <- TRUE
  for (p in parts) {
    if (!(is.integer(p) || is.logical(p))) {
      integer_only <- FALSE
      break
    }
  }
  value <- take_status_fast(.Call(C_mrv_sum, parts, na.rm))
  if (integer_only) integer_if_fits(value) else value
}

# As base sum() does for integer and logical input: an integer result when
# the sum fits (here instead of NA when it does not, the exact double).
integer_if_fits <- function(value) {
  if (is.na(value) || abs(value) <= .Machine$integer.max) as.integer(value) else value
}

# Most results carry no status: skip the call that would look for one.
take_status_fast <- function(value) {
  if (is.null(attributes(value))) value else take_status(value)
}

#' Exact means
#'
#' `exact_mean()` is the exact counterpart of [mean()] for numeric, logical
#' and complex vectors: the exact sum of the values divided exactly by their
#' number, rounded once to the nearest double. Base R's [mean()] refines a
#' rounded sum; its answer can be off in the last bits or, when the values
#' cancel, entirely.
#'
#' Missing values and infinities follow [exact_sum()]. Since the exact sum is
#' divided before it is rounded, a mean of values near the double's largest
#' is finite even when their sum is not. For input that is not numeric,
#' logical or complex, `exact_mean()` warns and returns `NA_real_`, as
#' [mean()] does. A trimmed mean is not offered.
#'
#' @param x A logical, integer, double or complex vector, matrix or array.
#' @param na.rm `TRUE` to drop missing values (`NA` and `NaN`) first;
#'   `FALSE` or `NA` keeps them.
#' @param ... Further arguments are ignored, except that a nonzero `trim` is
#'   an error.
#' @return A double, or a complex number for a complex `x`. The mean of no
#'   values is `NaN`. A mean over more than 4294967295 values cannot be
#'   divided exactly; it is `NA_real_` with a warning of class
#'   `morvane_count`.
#' @seealso [exact_sum()].
#' @export
#' @examples
#' x <- c(0.1, 0.2, 0.3)
#' exact_mean(x) == 0.2 # TRUE: the exact mean, rounded once
#'
#' # The sum of these is beyond the double range, their mean is not:
#' exact_mean(c(1e308, 1e308, 1e308))
#'
#' exact_mean(c(1, NA, 4), na.rm = TRUE)
#' exact_mean(c(1+1i, 2-3i))
exact_mean <- function(x, na.rm = FALSE, ...) {
  if (...length() > 0L) {
    trim <- list(...)[["trim"]]
    if (!is.null(trim) && !identical(as.numeric(trim), 0)) {
      stop("'trim' is not supported: exact_mean() gives the untrimmed mean", call. = FALSE)
    }
  }
  if (!is.logical(na.rm) || length(na.rm) != 1L) check_flag(na.rm, "na.rm")
  # Without a class only the storage type decides; is.numeric() and its
  # methods matter for objects alone.
  ok <- if (is.object(x)) {
    (is.numeric(x) || is.complex(x) || is.logical(x)) &&
      typeof(x) %in% c("logical", "integer", "double", "complex")
  } else {
    is.double(x) || is.integer(x) || is.logical(x) || is.complex(x)
  }
  if (!ok) {
    warning("argument is not numeric or logical: returning NA", call. = FALSE)
    return(NA_real_)
  }
  value <- .Call(C_mrv_mean, list(x), na.rm)
  if (is.null(attributes(value))) value else take_status(value)
}

#' Compare the two exact accumulators
#'
#' The package holds exact sums in one of two accumulators: a small one for
#' short inputs and a large one, faster per value, from
#' `exact_info()$large_threshold` values on. `exact_selftest()` sums a double
#' vector with both, whatever its length, so that their agreement can be
#' checked on any data. The two results must be identical.
#'
#' No missing-value rules are applied: the two raw results are returned.
#'
#' @param x A double vector.
#' @return A double vector of length 2 with the names `small` and `large`.
#' @export
#' @examples
#' r <- exact_selftest(c(1e100, 1, -1e100, 2^-1074))
#' r
#' identical(r[["small"]], r[["large"]])
exact_selftest <- function(x) {
  if (!is.double(x)) {
    stop(sprintf("'x' must be a double vector, not of type '%s'", typeof(x)), call. = FALSE)
  }
  out <- .Call(C_mrv_selftest, x)
  names(out) <- c("small", "large")
  out
}

# The arguments of exact_sum() as a flat list of vectors, data frames split
# into their columns and NULLs left out. Errors name the offending argument
# the way base R names its type.
summable_parts <- function(args) {
  parts <- vector("list", length(args))
  for (i in seq_along(args)) {
    a <- args[[i]]
    if (is.data.frame(a)) {
      cols <- unclass(a)
      attributes(cols) <- NULL
      for (j in seq_along(cols)) {
        check_summable(cols[[j]], args, i, j)
      }
      parts[[i]] <- cols
    } else if (!is.null(a)) {
      check_summable(a, args, i)
      parts[[i]] <- list(a)
    }
  }
  c(list(), unlist(parts, recursive = FALSE, use.names = FALSE))
}

# Checks argument i (column j of it for a data frame); the label is only
# built for the message.
check_summable <- function(x, args, i, j = NULL) {
  ok <- typeof(x) %in% c("logical", "integer", "double", "complex")
  if (!ok || is.factor(x)) {
    type <- if (is.factor(x)) "factor" else typeof(x)
    label <- names(args)[i]
    if (is.null(label) || label == "") label <- paste0("..", i)
    if (!is.null(j)) label <- sprintf("%s (column %d)", label, j)
    stop(sprintf(
      "invalid 'type' (%s) of argument %s: expected logical, integer, double or complex values",
      type, label
    ), call. = FALSE)
  }
}
