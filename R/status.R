# The native routines report numerical trouble through the "mrv_status"
# attribute; users see R's conventions instead: a value plus a classed warning.

morvane_warning <- function(class, message) {
  cond <- structure(
    class = c(class, "morvane_warning", "warning", "condition"),
    list(message = message, call = NULL)
  )
  warning(cond)
}

take_status <- function(value) {
  status <- attr(value, "mrv_status", exact = TRUE)
  if (is.null(status)) {
    return(value)
  }
  attr(value, "mrv_status") <- NULL
  switch(status,
    overflow = morvane_warning(
      "morvane_overflow",
      "an exact sum exceeded the accumulator's range (about 2^1069); the result is NaN"
    ),
    count = morvane_warning(
      "morvane_count",
      "a mean over more than 4294967295 values cannot be computed exactly; the result is NA"
    )
  )
  value
}

check_numeric_arg <- function(x, arg) {
  if (!(is.double(x) || is.integer(x) || is.logical(x)) || is.factor(x)) {
    what <- if (is.factor(x)) "a factor" else paste0("of type '", typeof(x), "'")
    stop(sprintf("'%s' must be a double, integer or logical vector, not %s", arg, what),
      call. = FALSE
    )
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L) {
    stop(sprintf("'%s' must be TRUE or FALSE", arg), call. = FALSE)
  }
  isTRUE(x)
}
