# integer64 (bit64's class: a double vector whose bits are two's complement
# 64-bit integers, NA the minimum value) read as the integers it holds. bit64
# itself is never needed: the class is tested and set by name.

is_int64 <- function(x) inherits(x, "integer64")

# A routine's integer64 bits as an integer64 vector, as bit64 makes them.
new_int64 <- function(bits) {
  class(bits) <- "integer64"
  bits
}

# Each value as two exact doubles whose sum it is: the n high halves, then
# the n low ones (an NA is NA in both).
int64_halves <- function(x, negate = FALSE) {
  .Call(C_mrv_int64_halves, x, negate)
}

int64_high <- function(h) h[seq_len(length(h) %/% 2)]
int64_low <- function(h) h[-seq_len(length(h) %/% 2)]

# Elements `at` of x in increasing order, for the trimmed mean: sorted by
# their halves, since the doubles' own order is not the integers'.
int64_sorted <- function(x, at) {
  h <- int64_halves(x)
  new_int64(unclass(x)[order(int64_high(h), int64_low(h))[at]])
}

# The accumulators' hook: the values enter as their exact halves, and the
# routine counts each pair of halves kept as one integer.
add_int64_values <- function(acc, x, na.rm, arg, negate = FALSE) {
  na.rm <- check_flag(na.rm, "na.rm")
  record <- .Call(C_mrv_acc_add_halves, acc, int64_halves(x, negate), na.rm)
  object_of(record, accumulator_kind, arg)
}

# The operands of a matrix product with every integer64 operand replaced by
# its halves, stacked along the contracted dimension so that one exact dot
# product per entry sums every term: x * y = (xh + xl) * y = xh * y + xl * y.
int64_product_operands <- function(x, y, s, op) {
  pieces <- function(v, nr, nc) {
    if (!is_int64(v)) {
      return(list(matrix(unclass(v), nr, nc)))
    }
    h <- int64_halves(v)
    list(matrix(int64_high(h), nr, nc), matrix(int64_low(h), nr, nc))
  }
  xs <- pieces(x, s$nrx, s$ncx)
  ys <- pieces(y, s$nry, s$ncy)
  xs <- rep(xs, each = length(ys))
  ys <- rep(ys, times = length(xs) / length(ys))
  bind_x <- if (op == "crossprod") rbind else cbind
  bind_y <- if (op == "tcrossprod") cbind else rbind
  list(x = do.call(bind_x, xs), y = do.call(bind_y, ys))
}

# integer64 values rounded once to the nearest double (the exact sum of
# their halves, rounded), with x's dim and dimnames: how the covariances,
# correlations and weighted means read them.
int64_as_double <- function(x) {
  h <- int64_halves(x)
  v <- int64_high(h) + int64_low(h)
  dim(v) <- dim(x)
  dimnames(v) <- dimnames(x)
  v
}
