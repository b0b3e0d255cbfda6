# An exact oracle independent of the package: sums and products of finite
# doubles as exact rationals (gmp, whose vector arithmetic runs in C), taken
# once to multiple precision (Rmpfr) for their rounding, at ORACLE_PREC
# bits: the doubles span 2^-1074 to 2^1024, about 2100 bits, plus room for
# 2^100 terms, so an exact sum is exact there too, and a quotient of such a
# sum by a 32-bit count is never close enough to a midpoint between doubles
# for its rounding at that precision to matter. Sums with a non-finite term
# go through Rmpfr alone, which follows IEEE arithmetic for them.
ORACLE_PREC <- 2400L

skip_without_oracle <- function() {
  testthat::skip_if_not_installed("gmp")
  testthat::skip_if_not_installed("Rmpfr")
}

# The exact rationals of doubles, and exact rationals to multiple precision.
oracle_q <- function(x) gmp::as.bigq(as.double(x))
oracle_mpfr <- function(q) Rmpfr::mpfr(q, ORACLE_PREC)

# The exact sum of all doubles in x (a vector or a list of vectors), as a
# multiple-precision number.
oracle_exact_sum <- function(x) {
  x <- as.double(unlist(x))
  if (!all(is.finite(x))) return(sum(Rmpfr::mpfr(c(0, x), ORACLE_PREC)))
  oracle_mpfr(sum(oracle_q(c(0, x))))
}

# The exact sum, rounded once to the nearest double (ties to even).
oracle_sum <- function(x) {
  Rmpfr::asNumeric(oracle_exact_sum(x))
}

# The exact sum divided by n, rounded once.
oracle_mean <- function(x, n = length(unlist(x))) {
  Rmpfr::asNumeric(oracle_exact_sum(x) / Rmpfr::mpfr(n, ORACLE_PREC))
}

# Every prefix sum of x, each rounded once.
oracle_prefixes <- function(x) {
  x <- as.double(x)
  if (!all(is.finite(x))) return(Rmpfr::asNumeric(cumsum(Rmpfr::mpfr(x, ORACLE_PREC))))
  Rmpfr::asNumeric(oracle_mpfr(cumsum(oracle_q(x))))
}

# The exact dot product of two double vectors: every product of two doubles
# is exact, and so is the sum of them.
oracle_dot <- function(x, y) {
  x <- as.double(x)
  y <- as.double(y)
  if (!all(is.finite(x)) || !all(is.finite(y))) {
    p <- Rmpfr::mpfr(x, ORACLE_PREC) * Rmpfr::mpfr(y, ORACLE_PREC)
    return(Rmpfr::asNumeric(sum(c(Rmpfr::mpfr(0, ORACLE_PREC), p))))
  }
  Rmpfr::asNumeric(oracle_mpfr(sum(oracle_q(x) * oracle_q(y))))
}

# Doubles compared bit for bit: the sign of zero and NaN payloads count.
double_bits <- function(x) {
  writeBin(as.double(x), raw(), endian = "little")
}

expect_bits <- function(object, expected) {
  testthat::expect_identical(double_bits(object), double_bits(expected))
}
