#' Mergeable exact moments
#'
#' A moments object holds the exact count, sum and sum of squares of a
#' stream of values. Like an [accumulator()] it can be extended, merged with
#' others in any order and split in any way, saved with [saveRDS()] and sent
#' to other R processes; `mean()`, [exact_var()] and [exact_sd()] of it are
#' then bit for bit those of [exact_mean()], [exact_var()] and [exact_sd()]
#' over all its values at once. Variances merged with Welford's or Chan's
#' updates depend on how the data were split; these do not.
#'
#' * `moments()` makes one, holding the values of `x` if given.
#' * `moments_add()` adds the values of `x`; `m + x`, `x + m` and
#'   [acc_add()] do the same (`+` without NA removal).
#' * `moments_merge()` merges any number of moments objects; so do `a + b`
#'   and [acc_merge()].
#' * `mean()`, `exact_var()` and `exact_sd()` give the correctly rounded
#'   mean, sample variance and standard deviation; `as.double()` the exact
#'   sum rounded once, and `moments_count()` the number of values held.
#' * `is_moments()` tells whether `x` has the class.
#'
#' Missing and non-finite values follow [exact_mean()] for the mean and
#' [exact_var()] for the variance, and are remembered through merges. An
#' object that is not a valid moments record (a raw vector of 2256 bytes
#' starting with `"MRVM"`, written by this layout on a machine of this byte
#' order, holding at most 2^53 values, whose sums keep their invariants: the
#' sum of squares nonnegative and at least the squared sum over the count) is
#' refused with an error of class `morvane_invalid_moments` (a
#' `morvane_error`) whose `arg` names the argument at fault; so is a merge
#' past 2^53 values. The record carries a checksum (CRC-32C) of its bytes, so
#' that a record changed anywhere is refused. The sum of squares is exact for
#' every finite value, held in three bands scaled by powers of two (layout
#' version 3). Records written by earlier versions of the package (1136
#' bytes: layout version 2, with a checksum, and version 1, without) are
#' still read, with every other check but the one of the squared sum, which
#' their squares below about `1.5e-162` did not keep exactly.
#'
#' @param x For `moments()` and `moments_add()`: a double, integer or
#'   logical vector (`NULL` for none). For `is_moments()`: any object. For
#'   the methods: a moments object.
#' @param m A moments object.
#' @param na.rm `TRUE` to leave out `NA` and `NaN` values; they then do not
#'   count either.
#' @param ... For `moments_merge()`: moments objects. Ignored by the methods.
#' @param e1,e2 Two moments objects, or one and a double, integer or logical
#'   vector.
#' @return A new moments object; `mean()`, `as.double()` and
#'   `moments_count()` a double scalar; `is_moments()` `TRUE` or `FALSE`.
#' @seealso [accumulator()], [exact_var()].
#' @export
#' @examples
#' x <- 1e15 + c(0.1, 0.25, 0.5, 0.75, 1)
#' a <- moments(x[1:2]) + moments(x[3:5])
#' identical(exact_var(a), exact_var(x)) # TRUE, however x is split
#' identical(mean(a), exact_mean(x))     # TRUE
#' exact_sd(a)
#'
#' # A split variance by Chan's formula depends on the split:
#' chan <- function(p, q) {
#'   n1 <- length(p); n2 <- length(q); d <- mean(q) - mean(p)
#'   ((n1 - 1) * var(p) + (n2 - 1) * var(q) + d^2 * n1 * n2 / (n1 + n2)) /
#'     (n1 + n2 - 1)
#' }
#' c(chan(x[1:2], x[3:5]), chan(x[1:3], x[4:5]))
#'
#' m <- moments_add(moments(), c(1, NA, 3), na.rm = TRUE)
#' moments_count(m) # 2
#' identical(unserialize(serialize(a, NULL)), a)
#' a
moments <- function(x = NULL, na.rm = FALSE) {
  make_object(.Call(C_mrv_moments_new), moments_kind, x, na.rm)
}

#' @rdname moments
#' @export
moments_add <- function(m, x, na.rm = FALSE) {
  add_moment_values(m, x, na.rm, "m")
}

#' @rdname moments
#' @export
moments_merge <- function(...) {
  parts <- list(...)
  out <- moments()
  for (i in seq_along(parts)) {
    out <- merge_objects(out, parts[[i]], moments_kind, "moments", paste0("..", i))
  }
  out
}

#' @rdname moments
#' @export
moments_count <- function(m) {
  moments_value(m, 0L, "m")
}

#' @rdname moments
#' @export
is_moments <- function(x) {
  inherits(x, "morvane_moments")
}

#' @rdname moments
#' @export
mean.morvane_moments <- function(x, ...) {
  moments_value(x, 2L)
}

#' @rdname moments
#' @export
as.double.morvane_moments <- function(x, ...) {
  moments_value(x, 1L)
}

#' @rdname moments
#' @export
Ops.morvane_moments <- function(e1, e2) {
  object_ops(moments_kind, .Generic, e1, e2)
}

#' @rdname moments
#' @export
format.morvane_moments <- function(x, ...) {
  sprintf(
    "<exact moments of %s: mean %s, sd %s>",
    count_text(moments_count(x)), shortest_double(mean(x)), shortest_double(exact_sd(x))
  )
}

#' @rdname moments
#' @export
print.morvane_moments <- function(x, ...) {
  print_object(x, ...)
}

# What the S3 layer of R/objects.R needs to know of moments objects.
moments_kind <- list(
  class = "morvane_moments",
  invalid = "morvane_invalid_moments",
  merge = function(a, b) .Call(C_mrv_moments_merge, a, b),
  read = function(x) .Call(C_mrv_moments_value, x, 0L),
  add = function(m, x, na.rm) moments_add(m, x, na.rm = na.rm),
  operators = "+",
  negate = NULL,
  add_operand = function(m, values, minus, m_arg, values_arg, values_first) {
    add_moment_values(m, values, FALSE, m_arg, values_arg)
  },
  operator_error = "'%s' is not defined for moments: '+' merges or adds values"
)

add_moment_values <- function(m, x, na.rm, arg, x_arg = "x") {
  if (is.null(x)) x <- numeric(0)
  if (is.data.frame(x)) x <- as.matrix(x)
  check_numeric_arg(x, x_arg)
  na.rm <- check_flag(na.rm, "na.rm")
  object_of(.Call(C_mrv_moments_add, m, x, na.rm), moments_kind, arg)
}

moments_value <- function(m, what, arg = "x") {
  take_status(checked_object(.Call(C_mrv_moments_value, m, what), moments_kind, arg))
}
