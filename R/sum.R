#' Exact sums
#'
#' `exact_sum()` is the exact counterpart of [sum()]: the result is the exact
#' sum of all the values given, rounded once to the nearest double (ties to
#' even). It does not depend on the order of the values or on how they are
#' spread over the arguments. Base R adds the values one after another in
#' extended precision (`long double`, 64 significant bits on x86-64), which
#' still loses every digit when large terms cancel, and then depends on the
#' order of the terms.
#'
#' The arguments may be logical, integer, double or complex vectors, matrices
#' and arrays, and data frames whose columns are all of those types (each
#' column counts as an argument). `NULL` arguments are ignored. Anything
#' else (character vectors, factors, lists, raw vectors, accumulators) is an
#' error, as in [sum()]. Names and dimensions are dropped. Classes are read
#' as described below; any other class is summed as the values it stores.
#'
#' The type of the result depends on the types of the arguments alone: an
#' integer when every argument is integer or logical (or there are no
#' arguments), so that a grouped sum (in data.table's `by` or dplyr's
#' `summarise()`) has one type in every group. A sum beyond R's integer range
#' is `NA_integer_` with a warning of class `morvane_integer_overflow` that
#' says how to get the exact value: `exact_sum(as.double(x))`, or an
#' integer64 `x` (base R 4.2's [sum()] gives a double there instead, whose
#' type then depends on the values). With a complex argument the
#' result is complex, its real and imaginary parts summed exactly and
#' separately; otherwise it is a double. A logical value passed among the
#' values (as in `exact_sum(1:3, TRUE)`) is a value, not `na.rm`, as in
#' [sum()].
#'
#' Missing values follow [sum()], but without its dependence on order: an
#' `NA` gives `NA` (it wins over any `NaN`), a `NaN` gives `NaN`, and `Inf`
#' and `-Inf` together give `NaN`; an infinity of one sign gives that
#' infinity. For a complex result each part follows these rules on its own,
#' except that an integer or logical `NA` makes both parts `NA`. A finite
#' sum beyond the double range is `Inf` or `-Inf`, without a warning. Only a
#' sum beyond the range of the exact accumulator (about `2^1069`) becomes
#' `NaN`, with a warning of class `morvane_overflow`; see
#' [morvane-conditions].
#'
#' @section Classes:
#' * `integer64` (from bit64, as `data.table::fread()` makes it): each value
#'   is the 64-bit integer it holds, exactly. When every argument is
#'   integer64, integer or logical, the sum is an integer64, as bit64's
#'   `sum()` gives it; a sum that does not fit in 64 bits is `NA` with a
#'   warning of class `morvane_int64_overflow` ("NAs produced by integer64
#'   overflow"). Only the total counts: bit64 gives `NA` as soon as a partial
#'   sum overflows, even when the total fits. With a double or complex
#'   argument among them the result is the exact sum as a double (bit64
#'   truncates the doubles to integers first). bit64 need not be installed.
#' * `difftime` (as the first argument, where [sum()] dispatches): the sum
#'   keeps the units when all arguments have the same, as base R does, and
#'   is in seconds otherwise; each value times its unit's length in seconds
#'   is exact within the sum (base R rounds those products first).
#' * `Date` and `POSIXct` (as the first argument): refused as [sum()]
#'   refuses them, with base R's message and an error of class
#'   `morvane_error_unsupported`.
#'
#' @param ... Logical, integer, double or complex vectors, matrices or
#'   arrays, integer64 or difftime vectors, data frames of such columns, or
#'   `NULL`.
#' @param na.rm `TRUE` to drop missing values (`NA` and `NaN`; a complex value
#'   goes when either part is one) before summing. Infinities are kept.
#'   `FALSE` keeps them; `NA` drops them, as [sum()] reads it. Anything but a
#'   single logical value is an error.
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number (at most the limits of [exact_threads()], which gives the
#'   default). The result is the same for every thread count.
#' @return A single number without attributes: an integer (`NA` beyond the integer range), a double or a
#'   complex number as described above, or an integer64 or difftime for those
#'   classes. The sum of no values is `0L` (no arguments, or only integer and
#'   logical ones), `0`, or `0+0i` when a complex argument is given.
#' @seealso [exact_mean()], [exact_cumsum()], [accumulator()] for sums that
#'   are built up over several calls, [morvane-conditions] for the warnings.
#' @export
#' @examples
#' x <- c(1e20, 1, -1e20)
#' sum(x)       # 0: the 1 is lost, even in extended precision
#' exact_sum(x) # 1
#'
#' # Base R's answer depends on the order of the terms; the exact one never:
#' sum(x[c(1, 3, 2)])                         # 1
#' identical(exact_sum(x), exact_sum(rev(x))) # TRUE
#'
#' # Nor does it depend on how the values are spread over the arguments:
#' identical(exact_sum(x), exact_sum(x[1], x[2:3], NULL)) # TRUE
#'
#' exact_sum(1:10, TRUE)                  # integer 56: TRUE counts as 1
#' exact_sum(.Machine$integer.max, 1L)    # NA, with a warning: too large for an integer
#' exact_sum(as.double(.Machine$integer.max), 1L) # 2147483648
#' exact_sum(c(1, NA, 3), na.rm = TRUE)   # 4
#' exact_sum(c(NaN, NA))                  # NA, whatever the order
#' exact_sum(c(1e308, 1e308))             # Inf: beyond the double range
#' exact_sum(complex(real = 1e20, imaginary = 1), -1e20) # 0+1i
#' exact_sum(data.frame(a = 1:2, b = c(1e20, -1e20)))    # 3
#' exact_sum(as.difftime(c(1, 2), units = "hours"))      # 3 hours
#' if (requireNamespace("bit64", quietly = TRUE)) {
#'   big <- bit64::as.integer64("9007199254740993")       # 2^53 + 1
#'   exact_sum(big, big)                                  # 18014398509481986
#' }
exact_sum <- function(..., na.rm = FALSE, nthreads = exact_threads()) {
  # The commonest call, exact_sum(x), at the least R-level cost: C answers
  # it or gives NULL (see below).
  if (missing(na.rm) && missing(nthreads) && ...length() == 1L && !missing(..1)) {
    z <- .Call(C_mrv_sum_plain, ..1, FALSE, FALSE)
    if (!is.null(z)) return(z)
  }
  # As sum() reads it: NA drops the missing values, as TRUE does. (Tested
  # with primitives first: for a short vector an R call costs.)
  if (!is.logical(na.rm) || length(na.rm) != 1L || is.na(na.rm)) {
    na.rm <- check_flag(na.rm, "na.rm", na = TRUE)
  }
  # The common call, one short vector without attributes and a flag, in
  # one step: C answers it, or gives NULL for anything else.
  if (...length() == 1L && missing(nthreads) && !missing(..1)) {
    z <- .Call(C_mrv_sum_plain, ..1, na.rm, FALSE)
    if (!is.null(z)) return(z)
  }
  if (...length() > 1L || ...length() == 1L && !missing(..1) && isS4(..1)) if (has_matrix_object(...)) return(one_thread(matrix_sum(list(...), na.rm), missing(nthreads)))
  args <- list(...)
  # The common call, one vector without a class, goes straight to C: it
  # needs neither flattening nor a type check (C ignores the list's names).
  if (length(args) == 1L) {
    x <- args[[1L]]
    if (is.double(x) && !is.object(x)) {
      threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
      return(take_status(.Call(C_mrv_sum_mean, args, na.rm, FALSE, threads)))
    }
    if ((is.integer(x) || is.logical(x)) && !is.object(x)) {
      threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
      return(integer_if_fits(take_status(.Call(C_mrv_sum_mean, args, na.rm, FALSE, threads))))
    }
  }
  if (length(args) > 0L && is.object(args[[1L]])) {
    # Methods of sum() dispatch on the first argument; these are base's.
    first <- args[[1L]]
    if (inherits(first, "Date")) stop_unsupported("sum not defined for \"Date\" objects", "..1")
    if (inherits(first, "POSIXt")) stop_unsupported("'sum' not defined for \"POSIXt\" objects", "..1")
    if (inherits(first, "difftime")) return(difftime_sum(args, na.rm))
  }
  parts <- summable_parts(args)
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  integer_only <- TRUE
  any_int64 <- FALSE
  for (p in parts) {
    if (is_int64(p)) {
      any_int64 <- TRUE
    } else if (!(is.integer(p) || is.logical(p))) {
      integer_only <- FALSE
    }
  }
  if (any_int64) {
    one_thread(NULL, missing(nthreads))
    if (integer_only) {
      return(new_int64(take_status(.Call(C_mrv_int64_sum, parts, na.rm, FALSE))))
    }
    # With doubles among the values the sum is a double: each integer enters
    # as its exact halves (bit64 would truncate the doubles instead).
    for (i in seq_along(parts)) {
      if (is_int64(parts[[i]])) parts[[i]] <- int64_halves(parts[[i]])
    }
  }
  # Only a single long vector is summed on threads.
  value <- take_status(.Call(C_mrv_sum_mean, parts, na.rm, FALSE, threads))
  if (integer_only) integer_if_fits(value) else value
}

# As base R: units kept when all agree, else every value in seconds (each
# product by its unit's length exact within the sum, where base rounds it).
difftime_sum <- function(args, na.rm) {
  units <- vapply(args, function(a) {
    u <- attr(a, "units", exact = TRUE)
    if (!inherits(a, "difftime") || !is.character(u) || length(u) != 1L) NA_character_ else u
  }, "")
  seconds <- c(secs = 1, mins = 60, hours = 3600, days = 86400, weeks = 604800)
  if (anyNA(units) || !all(units %in% names(seconds))) {
    stop_arg("...", "the arguments of a sum of time differences must all be difftime objects")
  }
  values <- lapply(args, function(a) as.vector(unclass(a)))
  if (all(units == units[1L])) {
    return(.difftime(exact_sum(unlist(values), na.rm = na.rm), units[1L]))
  }
  x <- unlist(values)
  w <- rep(seconds[units], lengths(values))
  if (na.rm) {
    kept <- !is.na(x)
    x <- x[kept]
    w <- w[kept]
  }
  .difftime(exact_dot(x, unname(w)), "secs")
}

# The sum of integer and logical input is an integer, whatever its value, so
# that the type never depends on the data (a grouped sum in data.table or
# dplyr needs one type for every group): beyond the range, NA with a warning
# that says how to get the exact sum.
integer_if_fits <- function(value) {
  if (is.na(value) || abs(value) <= .Machine$integer.max) return(as.integer(value))
  warn_integer_overflow("sum")
  NA_integer_
}

# The warning of an integer result beyond R's range, for the function named:
# where base R says to use doubles, ours says how to get the exact value.
warn_integer_overflow <- function(fun) {
  warn_morvane(
    "morvane_integer_overflow",
    sprintf(
      "integer overflow in '%s': NA; use exact_%s(as.double(.)) or bit64's integer64 for the exact value",
      fun, fun
    )
  )
}

#' Exact means
#'
#' `exact_mean()` is the exact counterpart of [mean()] for numeric, logical
#' and complex vectors: the exact sum of the values divided exactly by their
#' number, rounded once to the nearest double. Base R's [mean()] divides a
#' sum formed in extended precision and then refines it; when the values
#' cancel beyond that precision its answer can be entirely wrong.
#'
#' Missing values and infinities follow [exact_sum()]: an `NA` gives `NA`, a
#' `NaN` gives `NaN`, `Inf` and `-Inf` together give `NaN`. With
#' `na.rm = TRUE` the `NA` and `NaN` values are dropped and do not count.
#' Since the exact sum is divided before it is rounded, a mean of values near
#' the largest double is finite even when their sum is not.
#'
#' `x` may be a vector, matrix or array of type logical, integer, double or
#' complex; names and dimensions are ignored. An object with a class is
#' accepted when [is.numeric()], [is.complex()] or [is.logical()] is `TRUE`
#' for it and it is stored as one of those types, and the classes below are
#' read as [mean()]'s methods read them; other methods of [mean()] are not
#' dispatched to. For anything else (character vectors, factors, lists, data
#' frames) `exact_mean()` warns "argument is not numeric or logical:
#' returning NA" and returns `NA_real_`, as [mean.default()] does.
#'
#' A trimmed mean follows [mean()]'s rule: with `n` values (after `na.rm`),
#' `floor(n * trim)` are dropped at each end of the sorted values and the
#' exact mean of the rest is rounded once; with an `NA` left it is `NA`;
#' `trim >= 0.5` gives the median, as [median()] gives it, except that the
#' middle two of an even number of values are averaged exactly (base R may
#' round their sum first). Complex values cannot be trimmed.
#'
#' @section Classes:
#' * `integer64`: the mean of the 64-bit integers held, rounded once to a
#'   double. bit64's own `mean()` gives an integer64, truncated toward zero
#'   (`mean(as.integer64(1:2))` is 1 there and 1.5 here).
#' * `Date`, `POSIXct`, `difftime`: the exact mean of the stored numbers
#'   with the class, time zone and units that [mean()] gives; `POSIXlt` is
#'   read through `POSIXct` and given back as `POSIXlt`, as [mean()] does.
#'
#' @param x A logical, integer, double or complex vector, matrix or array,
#'   an integer64 vector, or a `Date`, `POSIXct` or `difftime` vector.
#' @param trim The fraction (0 to 0.5) of values dropped at each end before
#'   the mean is taken, as in [mean()]; from 0.5 on, the median.
#' @param na.rm `TRUE` to drop missing values (`NA` and `NaN`; a complex value
#'   goes when either part is one) first. Infinities are kept. `FALSE` or `NA`
#'   keeps them, as [mean()] reads it. Anything but a single logical value is
#'   an error.
#' @param ... Further arguments are ignored, as by [mean.default()].
#' @param nthreads The number of threads to share the work among, a positive
#'   whole number (at most the limits of [exact_threads()], which gives the
#'   default). The result is the same for every thread count.
#' @return A double, or a complex number for a complex `x`, without
#'   attributes; a `Date`, `POSIXct` or `difftime` for those classes; for
#'   `trim >= 0.5` the median, of `x`'s type when it is one value. The mean of no values (`x` empty, or nothing left after
#'   `na.rm`) is `NaN` (`NaN+NaNi` for a complex `x`), or `NA` when only
#'   integer or logical `NA`s were met. The mean of more than 4294967295
#'   values cannot be divided exactly: it is `NA_real_` (a double, also for a
#'   complex `x`) with a warning of class `morvane_count`. A sum beyond the
#'   accumulator's range gives `NaN` with a warning of class
#'   `morvane_overflow`. See [morvane-conditions].
#' @seealso [exact_sum()], [exact_colMeans()], and [mean()] of an
#'   [accumulator()].
#' @export
#' @examples
#' x <- c(1e20, 1, -1e20)
#' mean(x)       # 0
#' exact_mean(x) # 0.3333333, the exact 1/3 rounded once
#'
#' # The sum of these is beyond the double range, their mean is not:
#' exact_mean(c(1e308, 1e308, 1e308))
#'
#' exact_mean(c(1, NA, 4), na.rm = TRUE) # 2.5
#' exact_mean(c(TRUE, FALSE, TRUE, TRUE)) # 0.75
#' exact_mean(c(1+1i, 2-3i))             # 1.5-1i
#' exact_mean(numeric(0))                # NaN
#' exact_mean(letters)                   # NA, with a warning
#' exact_mean(c(1, 2, 3, 1e20), 0.25)    # 2.5: the trimmed mean
#' exact_mean(as.Date(c("2024-01-01", "2024-01-04"))) # a Date
exact_mean <- function(x, trim = 0, na.rm = FALSE, ..., nthreads = exact_threads()) {
  if (missing(na.rm) && missing(trim) && missing(nthreads)) {
    z <- .Call(C_mrv_sum_plain, x, FALSE, TRUE)
    if (!is.null(z)) return(z)
  }
  if (!is.logical(na.rm) || length(na.rm) != 1L || is.na(na.rm)) {
    na.rm <- check_flag(na.rm, "na.rm")
  }
  # The common call in one step, as in exact_sum().
  if (missing(nthreads) && identical(trim, 0)) {
    z <- .Call(C_mrv_sum_plain, x, na.rm, TRUE)
    if (!is.null(z)) return(z)
  }
  if (isS4(x) && is_matrix_object(x)) return(one_thread(matrix_mean(x, na.rm, trim = trim), missing(nthreads)))
  # The common call: a vector without a class, untrimmed.
  if (!is.object(x) && (is.double(x) || is.integer(x) || is.logical(x) || is.complex(x)) &&
    identical(trim, 0)) {
    threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
    return(take_status(.Call(C_mrv_sum_mean, list(x), na.rm, TRUE, threads)))
  }
  threads <- if (missing(nthreads)) NULL else thread_arg(nthreads)
  if (!is.numeric(trim) || length(trim) != 1L || is.na(trim)) {
    stop_arg("trim", "'trim' must be numeric of length one")
  }
  # The methods of mean() for times: the mean of the numbers, reclassed.
  if (inherits(x, "Date")) {
    return(.Date(exact_mean(unclass(x), trim, na.rm)))
  }
  if (inherits(x, "POSIXlt")) {
    return(as.POSIXlt(exact_mean(as.POSIXct(x), trim, na.rm)))
  }
  if (inherits(x, "POSIXct")) {
    return(.POSIXct(exact_mean(as.vector(unclass(x)), trim, na.rm), attr(x, "tzone")))
  }
  if (inherits(x, "difftime")) {
    return(.difftime(exact_mean(as.vector(unclass(x)), trim, na.rm), attr(x, "units")))
  }
  int64 <- is_int64(x)
  # Without a class only the storage type decides; is.numeric() and its
  # methods matter for objects alone.
  ok <- if (is.object(x)) {
    int64 || (is.numeric(x) || is.complex(x) || is.logical(x)) &&
      typeof(x) %in% c("logical", "integer", "double", "complex")
  } else {
    is.double(x) || is.integer(x) || is.logical(x) || is.complex(x)
  }
  if (!ok) {
    warn_plain("argument is not numeric or logical: returning NA")
    return(NA_real_)
  }
  if (trim > 0 && length(x) > 0L) {
    return(trimmed_mean(x, trim, na.rm))
  }
  if (int64) {
    return(one_thread(take_status(.Call(C_mrv_int64_sum, list(x), na.rm, TRUE)), missing(nthreads)))
  }
  take_status(.Call(C_mrv_sum_mean, list(x), na.rm, TRUE, threads))
}

# Base's rule: floor(n * trim) values dropped at each end, the median from
# trim 0.5 on; here the mean of what remains is exact.
trimmed_mean <- function(x, trim, na.rm) {
  if (is.complex(x)) {
    stop_arg("x", "trimmed means are not defined for complex data")
  }
  int64 <- is_int64(x)
  if (int64) {
    if (.Call(C_mrv_int64_count_na, x) > 0) {
      if (!na.rm) return(NA_real_)
      keep <- !is.na(int64_high(int64_halves(x)))
      x <- new_int64(unclass(x)[keep])
    }
  } else {
    x <- as.vector(x)
    if (na.rm) x <- x[!is.na(x)]
    if (anyNA(x)) return(NA_real_)
  }
  n <- length(x)
  if (n == 0L) {
    return(NaN)
  }
  if (trim >= 0.5) {
    half <- (n + 1L) %/% 2L
    middle <- if (n %% 2L == 1L) half else half + 0:1
    if (int64) {
      return(exact_mean(int64_sorted(x, middle)))
    }
    if (n %% 2L == 1L) {
      return(sort.int(x, partial = half)[half])
    }
    return(exact_mean(sort.int(x, partial = middle)[middle]))
  }
  lo <- floor(n * trim) + 1
  hi <- n + 1 - lo
  kept <- if (int64) int64_sorted(x, lo:hi) else sort.int(x, partial = unique(c(lo, hi)))[lo:hi]
  exact_mean(kept)
}

#' Compare the two exact accumulators
#'
#' The package holds exact sums in one of two accumulators: a small one for
#' short inputs and a large one, faster per value, from
#' `exact_info()$large_threshold` values on. Both hold the exact sum, so
#' their rounded results must be identical. `exact_selftest()` sums a double
#' vector with both, whatever its length, so that their agreement can be
#' checked on any data.
#'
#' No missing-value rules are applied and no warning is given: the two
#' roundings are returned as they are. A vector with an `NA` or a `NaN` gives
#' a NaN in each (which one is not specified), `Inf` and `-Inf` together give
#' `NaN`, and a sum beyond the accumulator's range gives `NaN`.
#'
#' @param x A double vector (an integer or logical one is an error: convert it
#'   with [as.double()] first).
#' @return A double vector of length 2 with the names `small` and `large`:
#'   the exact sum of `x` rounded once by each accumulator.
#' @seealso [exact_sum()], [exact_info()].
#' @export
#' @examples
#' r <- exact_selftest(c(1e100, 1, -1e100, 2^-1074))
#' r
#' identical(r[["small"]], r[["large"]]) # TRUE
#'
#' x <- c(1e20, rnorm(1000), -1e20)
#' identical(exact_selftest(x)[["small"]], exact_selftest(x)[["large"]])
exact_selftest <- function(x) {
  if (!is.double(x)) {
    stop_arg("x", sprintf("'x' must be a double vector, not of type '%s'", typeof(x)))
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
    stop_arg(label, sprintf(
      "invalid 'type' (%s) of argument %s: expected logical, integer, double or complex values",
      type, label
    ))
  }
}
