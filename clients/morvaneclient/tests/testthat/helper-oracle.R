# The client's own oracle (a client package has only itself and morvane):
# Rmpfr sums at 2400 bits are exact for any doubles used here, and every
# product of two doubles is exact in 106 bits.
ORACLE_PREC <- 2400L

skip_without_oracle <- function() testthat::skip_if_not_installed("Rmpfr")

oracle_exact_sum <- function(x) sum(Rmpfr::mpfr(c(0, as.double(x)), ORACLE_PREC))
oracle_sum <- function(x) Rmpfr::asNumeric(oracle_exact_sum(x))
oracle_mean <- function(x, n = length(x)) {
  Rmpfr::asNumeric(oracle_exact_sum(x) / Rmpfr::mpfr(n, ORACLE_PREC))
}
oracle_dot <- function(x, y) {
  p <- Rmpfr::mpfr(x, ORACLE_PREC) * Rmpfr::mpfr(y, ORACLE_PREC)
  Rmpfr::asNumeric(sum(c(Rmpfr::mpfr(0, ORACLE_PREC), p)))
}

double_bits <- function(x) writeBin(as.double(x), raw(), endian = "little")
expect_bits <- function(object, expected, ...) {
  testthat::expect_identical(double_bits(object), double_bits(expected), ...)
}

# A table's sizes as the client reads them, and the client's check of a copy
# with other sizes: each case gives the check's arguments and the message
# it refuses them with (NA: accepted).
expect_table_layout <- function(sizes, want, check, cases) {
  testthat::expect_identical(sizes, want)
  for (case in cases) {
    if (is.na(case[[2]])) {
      testthat::expect_true(do.call(check, as.list(case[[1]])))
    } else {
      testthat::expect_error(do.call(check, as.list(case[[1]])), case[[2]], fixed = TRUE)
    }
  }
}

# morvane's own R functions, for the cross-checks, once they exist.
morvane_fn <- function(name) {
  ns <- asNamespace("morvane")
  if (!exists(name, envir = ns, inherits = FALSE)) {
    testthat::skip(paste0("morvane has no ", name, "() yet"))
  }
  get(name, envir = ns)
}

# Sums that go wrong in double (or long double) arithmetic, and long ones
# that take the large accumulator inside morvane.
sum_cases <- function() {
  set.seed(8)
  wide <- function(n) (runif(n) - 0.5) * 2^sample(-1000:1000, n, replace = TRUE)
  list(
    empty = double(),
    one = 0.1,
    cancel = c(1e20, 1, -1e20),
    tenths = c(0.1, 0.2, 0.3),
    tie = c(1, 2^-53, 2^-1074),
    subnormal = c(2^-1074, 3 * 2^-1074, -2^-1073),
    huge = c(.Machine$double.xmax, .Machine$double.xmax, -.Machine$double.xmax),
    n127 = wide(127),
    n128 = wide(128),
    n5000 = c(wide(2500), 1e300, -1e300, wide(2498))
  )
}
