# Base R's signatures, argument readings and result types.

test_that("exact_mean() takes trim as base mean() does, with an exact trimmed mean", {
  skip_if(nzchar(Sys.getenv("MORVANE_UNDER_VALGRIND")), "base R's long double differs under valgrind")
  skip_without_oracle()
  set.seed(16)
  x <- c(1e20, 1, -1e20, 0.1, 0.2, 0.3, 7, -3, 2^-50, 5)
  base_trimmed <- function(x, trim) {
    n <- length(x)
    lo <- floor(n * trim) + 1
    oracle_mean(sort(x)[lo:(n + 1 - lo)])
  }
  for (trim in c(0.05, 0.1, 0.25, 0.4, 0.49)) {
    expect_bits(exact_mean(x, trim), base_trimmed(x, trim))
    expect_bits(exact_mean(x, trim = trim), base_trimmed(x, trim))
  }
  # From 0.5 on: the median, as base gives it.
  for (v in list(x, x[-1], 1:7, c(4L, 1L, 2L, 8L), c(TRUE, FALSE, TRUE))) {
    expect_identical(exact_mean(v, 0.5), median(v))
    expect_identical(exact_mean(v, 0.9), median(v))
  }
  # The median of two values that base rounds twice is the exact mean here.
  expect_bits(exact_mean(c(1e308, 1e308 * (1 + 2^-52), 0, 2e308 / 2), 0.5), oracle_mean(c(1e308, 1e308)))

  # Missing values: dropped first under na.rm, else NA of x's type.
  expect_identical(exact_mean(c(1, NA, 3, 10), 0.25), mean(c(1, NA, 3, 10), 0.25))
  expect_identical(exact_mean(c(1L, NA), 0.25), mean(c(1L, NA), 0.25))
  expect_identical(exact_mean(c(1, NA, 3, 10, 2), 0.25, na.rm = TRUE), mean(c(1, NA, 3, 10, 2), 0.25, na.rm = TRUE))
  expect_identical(exact_mean(numeric(0), 0.25), NaN)
  expect_identical(exact_mean(c(NA, NA), 0.25, na.rm = TRUE), NaN)

  expect_error(exact_mean(1, trim = "a"), "'trim' must be numeric of length one", fixed = TRUE)
  expect_error(exact_mean(1, trim = c(0.1, 0.2)), "'trim' must be numeric of length one", fixed = TRUE)
  expect_error(exact_mean(1i, trim = 0.1), "trimmed means are not defined for complex data", fixed = TRUE)
  # The second argument is trim, as in mean(): 0.25 is no longer na.rm.
  expect_identical(exact_mean(c(1, 2, 3, 100), 0.25), 2.5)
})

test_that("na.rm = NA is read as each base function reads it", {
  x <- c(1, NA, 2)
  m <- matrix(x, 1)
  expect_identical(exact_sum(x, na.rm = NA), sum(x, na.rm = NA))
  expect_identical(exact_mean(x, na.rm = NA), mean(x, na.rm = NA))
  refused <- list(
    function() exact_colSums(m, na.rm = NA), function() exact_rowSums(m, na.rm = NA),
    function() exact_colMeans(m, na.rm = NA), function() exact_rowMeans(m, na.rm = NA),
    function() exact_rowsum(x, c(1, 1, 2), na.rm = NA)
  )
  for (f in refused) {
    expect_error(f(), "'na.rm' must be TRUE or FALSE", fixed = TRUE, class = "morvane_error_argument")
  }
  expect_error(colSums(m, na.rm = NA))
  expect_error(rowsum(x, c(1, 1, 2), na.rm = NA))
})

test_that("exact_rowsum() takes ... and gives base's empty results and types", {
  expect_identical(exact_rowsum(c(1, 2), c(1, 1), extra = 1), rowsum(c(1, 2), c(1, 1), extra = 1))
  empties <- list(
    list(numeric(0), character(0)),
    list(matrix(1L, 0, 2, dimnames = list(NULL, c("u", "v"))), numeric(0)),
    list(data.frame(a = numeric(0), b = integer(0)), character(0))
  )
  for (case in empties) {
    expect_identical(do.call(exact_rowsum, case), do.call(rowsum, case))
  }
  # Integers give integers; a sum beyond their range is NA, with a warning.
  expect_identical(exact_rowsum(c(1L, 2L, NA), c(1, 1, 2)), rowsum(c(1L, 2L, NA), c(1, 1, 2)))
  # Logical values, which base refuses, count as integers.
  expect_identical(exact_rowsum(c(TRUE, TRUE), c(1, 1)), rowsum(c(1L, 1L), c(1, 1)))
  big <- c(.Machine$integer.max, 1L, 5L)
  expect_warning(got <- exact_rowsum(big, c(1, 1, 2)), class = "morvane_integer_overflow")
  expect_identical(got, rowsum(big, c(1, 1, 2)))
})

test_that("data frames are taken by the products, as matrices", {
  skip_without_oracle()
  frame <- data.frame(a = c(1e20, 1, -1e20), b = 1:3)
  m <- as.matrix(frame)
  expect_identical(exact_crossprod(frame), exact_crossprod(m))
  expect_identical(exact_tcrossprod(frame), exact_tcrossprod(m))
  expect_identical(exact_matmul(frame, c(1, 1)), exact_matmul(m, c(1, 1)))
  expect_identical(exact_crossprod(frame)[1, 1], oracle_dot(m[, 1], m[, 1]))
  expect_identical(dimnames(exact_crossprod(frame)), list(c("a", "b"), c("a", "b")))
})

test_that("argument errors are classed and name the argument", {
  cases <- list(
    list(function() exact_colSums(1:3), "x"),
    list(function() exact_colSums(matrix(1:4, 2), dims = 2), "dims"),
    list(function() exact_dot(1:2, 1:3), "y"),
    list(function() exact_crossprod(1:3, 1:2), "y"),
    list(function() exact_rowsum(1:3, 1:2), "group"),
    list(function() exact_cumsum("a"), "x"),
    list(function() exact_mean(1, trim = NA), "trim")
  )
  for (case in cases) {
    err <- tryCatch(case[[1]](), morvane_error_argument = identity)
    expect_s3_class(err, "morvane_error_argument")
    expect_identical(err$arg, case[[2]])
    expect_identical(err$call, body(case[[1]]))
  }
})
