# The native routines report numerical trouble through the "mrv_status"
# attribute; users see R's conventions instead: a value plus a classed warning.
# Most results carry no attribute at all, so that is tested first: for a
# short vector one more R call is a sizeable part of the time.
take_status <- function(value) {
  if (is.null(attributes(value))) {
    return(value)
  }
  status <- attr(value, "mrv_status", exact = TRUE)
  if (is.null(status)) {
    return(value)
  }
  attr(value, "mrv_status") <- NULL
  switch(status,
    overflow = warn_morvane(
      "morvane_overflow",
      "an exact sum exceeded the accumulator's range (about 2^1069); the result is NaN"
    ),
    count = warn_morvane(
      "morvane_count",
      "a mean over more than 4294967295 values cannot be computed exactly; the result is NA"
    ),
    int64_overflow = warn_morvane(
      "morvane_int64_overflow",
      "NAs produced by integer64 overflow"
    )
  )
  value
}
