#' Exact running sums
#'
#' `exact_cumsum()` is the exact counterpart of [cumsum()]: element `i` of the
#' result is the exact sum of `x[1:i]`, rounded once to the nearest double
#' (ties to even). Base R keeps a running sum in extended precision and
#' rounds it at every element, so terms that cancel beyond that precision
#' are lost for good and the error carries along the rest of the vector.
#'
#' Missing values follow [cumsum()]: from the first `NA` on, every element is
#' `NA`; from the first `NaN` on, every element is `NaN` until an `NA` is met
#' (which then wins); once both `Inf` and `-Inf` have been met, every
#' element is `NaN`; after an `Inf` of `x` (and no `-Inf`) every element is
#' `Inf`, and likewise for `-Inf`. There is no NA removal. The exact running
#' sum may leave the double range (those elements are `Inf` or `-Inf`) and
#' come back into it. A running sum beyond the range of the exact accumulator
#' (about `2^1069`, which needs at least `2^45` terms) gives `NaN` from there
#' on, without a warning (see [morvane-conditions]).
#'
#' Integer and logical `x` give integers, as in [cumsum()]: the running sums
#' are exact, and from the first one beyond R's integer range on every
#' element is `NA`, with the warning "integer overflow in 'cumsum': NA; use
#' exact_cumsum(as.double(.)) or bit64's integer64 for the exact value" (of
#' class `morvane_integer_overflow`). An
#' integer64 `x` gives integer64 running sums, as bit64's `cumsum()` does:
#' `NA` from the first `NA` or the first sum beyond 64 bits on, with a
#' warning of class `morvane_int64_overflow` for the latter. `Date`, `POSIXct`
#' and `difftime` vectors are refused with base R's messages, as [cumsum()]
#' refuses them.
#'
#' A long double, integer or logical vector is shared among `nthreads`
#' threads: each thread first sums a contiguous part of it exactly, the
#' exact sum of everything before each part is then formed, and each thread
#' writes the running sums of its part from there. Every element is still
#' the exact running sum rounded once, so the result never depends on
#' `nthreads`. From the first part of a double vector that holds an
#' infinity or a `NaN` on, and for integer64 and ALTREP input, the running
#' sums are formed on one thread (see [exact_threads()]).
#'
#' A complex `x` gives the exact running sums of its real and imaginary
#' parts, each by the rules above, as [cumsum()] forms them one part at a
#' time. A data frame is taken column by column, as base R's `Math` method
#' for data frames takes it: the result is a data frame with the same names
#' and row names, and a column that is not numeric, logical or complex is an
#' error with base R's message. A 1-d array (as [table()] gives) keeps its
#' names.
#'
#' @param x A double, integer, logical, complex or integer64 vector (a matrix
#'   or array is read as a vector), or a data frame of such columns. Factors
#'   are errors; `NULL` gives `numeric(0)`, as in base R.
#' @param nthreads The number of threads to share a long vector among; the
#'   result is the same for every value.
#' @return A vector of the same length as `x` with the names of `x` and no
#'   other attributes: double for double `x`, integer for integer and logical
#'   `x`, complex for complex `x`, integer64 for integer64 `x`; a data frame
#'   for a data frame.
#' @seealso [exact_sum()] for a single exact sum, [morvane-conditions].
#' @export
#' @examples
#' x <- c(1e20, 1, -1e20, 2)
#' cumsum(x)       # 1e20 1e20 0 2: the 1 is lost for good
#' exact_cumsum(x) # 1e20 1e20 1 3
#'
#' # The exact running sum may leave the double range and come back:
#' exact_cumsum(c(1e308, 1e308, -1e308))
#'
#' exact_cumsum(c(a = 1, b = NaN, c = NA, d = 2)) # 1 NaN NA NA
#' exact_cumsum(c(TRUE, FALSE, TRUE))             # 1L 1L 2L, as in cumsum()
#'
#' y <- c(1e20, rnorm(1e5), -1e20)
#' identical(exact_cumsum(y, nthreads = 1), exact_cumsum(y, nthreads = 2)) # TRUE
exact_cumsum <- function(x, nthreads = exact_threads()) {
  nthreads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  if (is.null(x)) {
    return(one_thread(numeric(0), is.null(nthreads)))
  }
  if (is.data.frame(x)) {
    return(frame_cumsums(x, nthreads))
  }
  x <- plain_1d(x)
  if (is.object(x)) {
    if (is_int64(x)) {
      out <- one_thread(new_int64(take_status(.Call(C_mrv_int64_cumsum, x))), is.null(nthreads))
      names(out) <- names(x)
      return(out)
    }
    # Base's methods of cumsum() for times refuse them.
    if (inherits(x, "Date")) stop_unsupported("cumsum not defined for \"Date\" objects", "x")
    if (inherits(x, "POSIXt")) stop_unsupported("'cumsum' not defined for \"POSIXt\" objects", "x")
    if (inherits(x, "difftime")) stop_unsupported("'cumsum' not defined for \"difftime\" objects", "x")
  }
  if (is.complex(x)) {
    # Each part's running sums, exact, as base's complex cumsum() forms them.
    out <- complex_parts(as.vector(x), function(p) .Call(C_mrv_running, p, nthreads))
  } else {
    check_numeric_arg(x, "x")
    out <- if (is.double(x)) .Call(C_mrv_running, x, nthreads) else integer_running_sums(x, nthreads)
  }
  names(out) <- names(x)
  out
}

# As base's Math method for data frames: column by column, the frame's
# attributes kept, and base's error when a column is not numeric-like.
frame_cumsums <- function(x, nthreads) {
  ok <- vapply(x, function(v) is.numeric(v) || is.logical(v) || is.complex(v) || is_int64(v), NA)
  if (!all(ok)) {
    labels <- names(x)
    if (is.null(labels)) labels <- seq_along(x)
    stop_arg("x", paste0("non-numeric-alike variable(s) in data frame: ", paste(labels[!ok], collapse = ", ")))
  }
  if (is.null(nthreads)) {
    x[] <- lapply(x, exact_cumsum)
  } else {
    x[] <- lapply(x, exact_cumsum, nthreads = nthreads)
  }
  x
}

# Integer running sums are exact in base R itself (integers, NA from the
# first sum beyond the range on): a long vector is shared among threads the
# same way, and only base R's warning is given our class.
integer_running_sums <- function(x, nthreads) {
  overflow <- FALSE
  threaded <- if (is.integer(x) || is.logical(x)) .Call(C_mrv_int_cumsum, x, nthreads)
  if (!is.null(threaded)) {
    out <- threaded[[1L]]
    overflow <- threaded[[2L]]
  } else {
    out <- withCallingHandlers(cumsum(as.vector(x)), warning = function(w) {
      overflow <<- TRUE
      invokeRestart("muffleWarning")
    })
  }
  if (overflow) warn_integer_overflow("cumsum")
  out
}
