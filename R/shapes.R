# The shapes of input that base R reads as something else than what they
# are stored as, brought to that reading at the top of the functions.

# A 1-d array, as table() and tapply() give it, is a vector to base R: its
# dimnames are its names, and neither the dim nor the class "table" stays
# (var(table(x)) is the variance of the counts). Anything else is left as
# it is.
plain_1d <- function(x) {
  if (length(dim(x)) != 1L) return(x)
  labels <- dimnames(x)[[1L]]
  dim(x) <- NULL
  if (inherits(x, "table")) oldClass(x) <- setdiff(oldClass(x), "table")
  if (!is.null(labels)) names(x) <- labels
  x
}

# A vector of no values, of a type the moments read: var() gives NA for it.
is_empty_values <- function(x) {
  length(x) == 0L && is.null(dim(x)) && !is.object(x) &&
    (is.double(x) || is.integer(x) || is.logical(x))
}
