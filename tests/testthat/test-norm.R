# Exact norms, against base norm()'s types and an exact oracle.

# The root of the exact sum of exact squares (gmp), rounded once from a
# precision that holds the sum exactly (about 4300 bits).
oracle_root_squares <- function(x) {
  q <- oracle_q(x)
  Rmpfr::asNumeric(sqrt(Rmpfr::mpfr(sum(c(gmp::as.bigq(0), q * q)), 6000L)))
}
oracle_abs_sum <- function(x) oracle_sum(abs(x))

test_that("every type is the exact norm rounded once", {
  skip_without_oracle()
  set.seed(20270103)
  mats <- list(
    normal = matrix(rnorm(60), 12),
    wide = matrix(rnorm(60) * 2^sample(-1070:1000, 60, TRUE), 10),
    huge = matrix(1e300 * rnorm(20), 4),
    subnormal = matrix(sample(-50:50, 30, TRUE) * 2^-1074, 5),
    cancellation = matrix(c(1e20, 1, -1e20, 3, 2^-60, 1e20), 3),
    integers = matrix(sample(-1e6:1e6, 40), 8)
  )
  for (kind in names(mats)) {
    m <- mats[[kind]]
    info <- kind
    o <- max(apply(m, 2, oracle_abs_sum))
    i <- max(apply(m, 1, oracle_abs_sum))
    f <- oracle_root_squares(m)
    for (type in c("O", "1", "o")) expect_bits(exact_norm(m, type), o)
    for (type in c("I", "i")) expect_bits(exact_norm(m, type), i)
    for (type in c("F", "E", "f", "e")) expect_bits(exact_norm(m, type), f)
    expect_bits(exact_norm(m, "M"), max(abs(m)))
    expect_bits(exact_norm(m), o)
    # The 2-norm of a vector, a column and a row.
    expect_bits(exact_norm(as.vector(m), "2"), f)
    expect_bits(exact_norm(matrix(m, ncol = 1), "2"), f)
    expect_bits(exact_norm(matrix(m, nrow = 1), "2"), f)
  }
})

test_that("squares neither overflow nor underflow, and ties round to even", {
  skip_without_oracle()
  expect_identical(exact_norm(c(3, 4) * 2^-1074, "2"), 5 * 2^-1074)
  big <- c(1e300, 1e300)
  expect_bits(exact_norm(big, "2"), oracle_root_squares(big))
  expect_false(is.finite(sqrt(sum(big^2))))
  expect_identical(exact_norm(matrix(.Machine$double.xmax, 2, 2), "F"), Inf)
  expect_identical(exact_norm(-.Machine$double.xmax, "2"), .Machine$double.xmax)
  # 1 + 2^-52 + 2^-106 is the square of the midpoint 1 + 2^-53: a tie, to
  # even (1); a square far below the others breaks it upwards.
  x <- c(1, 2^-26, 2^-53, 2^-600)
  expect_identical(exact_norm(x[1:3], "2"), 1)
  expect_identical(exact_norm(x, "2"), 1 + 2^-52)
  expect_bits(exact_norm(x, "2"), oracle_root_squares(x))
})

test_that("NA, NaN and infinities follow norm()", {
  m <- function(...) matrix(c(...), 2)
  cases <- list(
    list(m(1, NA, 3, 4), "O", NA_real_), list(m(1, NaN, 3, 4), "O", NaN),
    list(m(1, NA, NaN, 4), "I", NA_real_), list(m(1, Inf, 3, 4), "I", Inf),
    list(m(1, NaN, 3, 4), "M", NaN), list(m(1, NA, NaN, 4), "M", NA_real_),
    list(m(1, -Inf, 3, 4), "M", Inf), list(m(1, -Inf, Inf, 4), "O", Inf),
    list(m(1, NA, 3, 4), "F", NA_real_), list(m(1, NaN, 3, Inf), "F", NaN),
    list(m(1, -Inf, 3, 4), "F", Inf),
    list(c(1, NaN), "2", NA_real_), list(c(1, NA), "2", NA_real_), list(c(1, -Inf), "2", Inf)
  )
  for (case in cases) {
    expect_identical(exact_norm(case[[1]], case[[2]]), case[[3]], info = paste(case[[2]], deparse(case[[1]])))
    # norm() refuses an infinity for "2" (its svd does).
    base <- tryCatch(norm(case[[1]], case[[2]]), error = function(e) NULL)
    if (!is.null(base)) expect_identical(base, case[[3]], info = paste(case[[2]], deparse(case[[1]])))
  }
})

test_that("inputs and shapes are base norm()'s", {
  m <- matrix(c(1L, -2L, 3L, 4L), 2)
  for (type in c("O", "I", "F", "M")) expect_identical(exact_norm(m, type), norm(m, type))
  expect_identical(exact_norm(m, c("I", "O")), norm(m, "I"))
  expect_identical(exact_norm(matrix(c(TRUE, FALSE, TRUE, TRUE), 2)), 2)
  expect_identical(exact_norm(matrix(numeric(0), 0, 3)), 0)
  expect_identical(exact_norm(numeric(0), "2"), 0)
  expect_identical(exact_norm(c(a = 3, b = 4), "2"), 5)
})

test_that("wrong arguments are refused with classed errors naming them", {
  errors <- list(
    list(quote(exact_norm(c(1, 2))), "'x' must be a numeric matrix for type \"O\"", "x", "morvane_error_argument"),
    list(quote(exact_norm(letters, "2")), "'x' must be a double, integer or logical vector", "x", "morvane_error_argument"),
    list(quote(exact_norm(matrix(1:4, 2), "X")), "'type' must be one of", "type", "morvane_error_argument"),
    list(quote(exact_norm(matrix(1:4, 2), NA_character_)), "'type' must be one of", "type", "morvane_error_argument"),
    list(quote(exact_norm(matrix(1:4, 2), 2)), "'type' must be one of", "type", "morvane_error_argument"),
    list(quote(exact_norm(matrix(1:4, 2), "2")), "largest singular value", "type", "morvane_error_unsupported"),
    list(quote(exact_norm(structure(1, class = "integer64"), "2")), "integer64 is not supported", "x", "morvane_error_argument")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[2]], class = e[[4]])
    expect_s3_class(err, "morvane_error")
    expect_identical(err$arg, e[[3]])
    expect_identical(err$call[[1]], quote(exact_norm))
  }
})
