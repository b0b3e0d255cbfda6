# An exact oracle independent of the package: multiple-precision arithmetic
# from Rmpfr. Sums of doubles are exact at ORACLE_PREC bits (the doubles span
# 2^-1074 to 2^1024, about 2100 bits, plus room for 2^100 terms), and a
# quotient of such a sum by a 32-bit count is never close enough to a
# midpoint between doubles for its rounding at that precision to matter.
ORACLE_PREC <- 2400L

skip_without_oracle <- function() {
  testthat::skip_if_not_installed("Rmpfr")
}

# The exact sum of all doubles in x (a vector or a list of vectors).
oracle_exact_sum <- function(x) {
  x <- as.double(unlist(x))
  sum(Rmpfr::mpfr(c(0, x), ORACLE_PREC))
}

# The exact sum, rounded once to the nearest double (ties to even).
oracle_sum <- function(x) {
  Rmpfr::asNumeric(oracle_exact_sum(x))
}

# The exact sum divided by n, rounded once.
oracle_mean <- function(x, n = length(unlist(x))) {
  Rmpfr::asNumeric(oracle_exact_sum(x) / Rmpfr::mpfr(n, ORACLE_PREC))
}

# The exact dot product of two double vectors: every product of two doubles
# is exact in 106 bits, and the sum of them at ORACLE_PREC bits.
oracle_dot <- function(x, y) {
  p <- Rmpfr::mpfr(as.double(x), ORACLE_PREC) * Rmpfr::mpfr(as.double(y), ORACLE_PREC)
  Rmpfr::asNumeric(sum(c(Rmpfr::mpfr(0, ORACLE_PREC), p)))
}

# Doubles compared bit for bit: the sign of zero and NaN payloads count.
double_bits <- function(x) {
  writeBin(as.double(x), raw(), endian = "little")
}

expect_bits <- function(object, expected) {
  testthat::expect_identical(double_bits(object), double_bits(expected))
}
