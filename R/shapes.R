# The shapes of input that base R reads as something else than what they
# are stored as, brought to that reading at the top of the functions.

# A 1-d array, as table() and tapply() give it, is a vector to base R: its
# dimnames are its names, and neither the dim nor the class "table" stays
# (var(table(x)) is the variance of the counts). Anything else is left as
# it is.
plain_1d <- function(x) {
  # (dim() of an S4 object would load the package that defines its class.)
  if (isS4(x) || length(dim(x)) != 1L) return(x)
  labels <- dimnames(x)[[1L]]
  dim(x) <- NULL
  if (inherits(x, "table")) oldClass(x) <- setdiff(oldClass(x), "table")
  if (!is.null(labels)) names(x) <- labels
  x
}

# A vector of no values, of a type the moments read: var() gives NA for it.
is_empty_values <- function(x) {
  length(x) == 0L && is.null(dim(x)) && !is.factor(x) &&
    (is.double(x) || is.integer(x) || is.logical(x))
}

# Complex input, part by part: `f` applied to the real and to the imaginary
# parts (each an exact reduction), the result with the real part's
# attributes. Base R's margins read complex matrices the same way, one part
# at a time (NA removal included); the running sums of each part are those
# of base's complex cumsum(), exact.
complex_parts <- function(x, f) {
  re <- f(Re(x))
  im <- f(Im(x))
  out <- complex(real = re, imaginary = im)
  attributes(out) <- attributes(re)
  out
}

# A data frame with a complex column is read by the margins as base reads
# it, through as.matrix() (a complex matrix). An S4 object (a Matrix one)
# is none: is.complex() would load the package of its class.
is_complex_input <- function(x) {
  !isS4(x) && (is.complex(x) || is.data.frame(x) && any(vapply(x, is.complex, NA)))
}

# The real and imaginary parts of an operand of a complex product: a real
# one has no imaginary part (zeros, as base R's coercion to complex gives).
complex_operand_parts <- function(v, arg) {
  if (is_int64(v)) {
    stop_arg(arg, sprintf("'%s' must not be integer64 when the other operand is complex", arg))
  }
  if (!is.complex(v)) check_numeric_arg(v, arg)
  if (is.complex(v)) list(re = as.vector(Re(v)), im = as.vector(Im(v)))
  else list(re = as.double(v), im = numeric(length(v)))
}

# sum(x * y) for complex vectors: the real part sum(ar * br) - sum(ai * bi)
# is one exact dot product over 2n products, rounded once, and so is the
# imaginary part sum(ar * bi) + sum(ai * br).
complex_dot <- function(x, y, threads) {
  a <- complex_operand_parts(x, "x")
  b <- complex_operand_parts(y, "y")
  re <- .Call(C_mrv_dot_product, c(a$re, -a$im), c(b$re, b$im), threads)
  im <- .Call(C_mrv_dot_product, c(a$re, a$im), c(b$im, b$re), threads)
  complex(real = re, imaginary = im)
}

# A complex matrix product (s: the operands' shapes, as base R reads them),
# each entry's real and imaginary parts an exact dot product over twice the
# inner length, rounded once: the parts are laid side by side along the
# inner dimension, the negated imaginary part where its products subtract.
complex_product <- function(x, y, s, op, threads) {
  if (is.null(y)) y <- x
  a <- complex_operand_parts(x, "x")
  b <- complex_operand_parts(y, "y")
  shaped <- function(v, nr, nc) {
    # (A 0 x 0 shape is what base gives a vector that meets an empty side.)
    if (nr * nc != length(v)) v <- v[0L]
    dim(v) <- c(nr, nc)
    v
  }
  ar <- shaped(a$re, s$nrx, s$ncx)
  ai <- shaped(a$im, s$nrx, s$ncx)
  br <- shaped(b$re, s$nry, s$ncy)
  bi <- shaped(b$im, s$nry, s$ncy)
  # The inner dimension: rows of both for crossprod, columns of both for
  # tcrossprod, columns of x and rows of y for matmul.
  left <- if (op == "crossprod") rbind(ar, ai) else cbind(ar, ai)
  right <- if (op == "tcrossprod") function(p, q) cbind(p, q) else function(p, q) rbind(p, q)
  re <- exact_product(left, right(br, -bi), op, threads)
  im <- exact_product(left, right(bi, br), op, threads)
  out <- complex(real = re, imaginary = im)
  dim(out) <- dim(re)
  dn <- product_dimnames(x, y, s, op)
  if (!is.null(dn)) dimnames(out) <- dn
  out
}
