test_that("running sums follow the edge cases", {
  cases <- list(
    list(x = numeric(0), want = numeric(0)),
    list(x = c(0.1, 0.2, 0.3), want = c(0.1, 0.30000000000000004, 0.6)),
    list(x = c(1e308, 1e308, -1e308), want = c(1e308, Inf, 1e308)),
    list(x = c(1e20, 1, -1e20), want = c(1e20, 1e20, 1)),
    list(x = c(1, NA, 2), want = c(1, NA, NA)),
    list(x = c(1, NaN, NA, 2), want = c(1, NaN, NA, NA)),
    list(x = c(NaN, 1, 2), want = c(NaN, NaN, NaN)),
    list(x = c(Inf, 1, -Inf, 2), want = c(Inf, Inf, NaN, NaN)),
    list(x = c(-Inf, 1e308, 1e308), want = c(-Inf, -Inf, -Inf)),
    list(x = c(-0, -0), want = c(0, 0)),
    list(x = matrix(c(1, 2, 3, 4), 2), want = c(1, 3, 6, 10))
  )
  for (case in cases) {
    got <- exact_cumsum(case$x)
    expect_type(got, "double")
    expect_bits(got, case$want)
  }
})

test_that("integer and logical running sums are integers, as in cumsum()", {
  cases <- list(
    list(x = c(1L, NA, 3L), want = c(1L, NA, NA)),
    list(x = c(TRUE, FALSE, TRUE), want = c(1L, 1L, 2L)),
    list(x = c(a = 2L, b = -3L), want = c(a = 2L, b = -1L)),
    list(x = integer(0), want = integer(0))
  )
  for (case in cases) {
    expect_identical(exact_cumsum(case$x), case$want)
    expect_identical(exact_cumsum(case$x), cumsum(case$x))
  }
  # Beyond the integer range: NA from there on, with base's warning, even
  # when a later sum would come back.
  x <- c(.Machine$integer.max, 1L, -5L, 2L)
  expect_warning(got <- exact_cumsum(x), "integer overflow in 'cumsum'; use 'cumsum(as.numeric(.))'", fixed = TRUE)
  expect_identical(got, suppressWarnings(cumsum(x)))
  expect_identical(suppressWarnings(exact_cumsum(c(-.Machine$integer.max, -1L)))[2], suppressWarnings(cumsum(c(-.Machine$integer.max, -1L)))[2])
})

test_that("the routine itself takes an empty vector of any type", {
  expect_identical(.Call(morvane:::C_mrv_cumsum, character(0)), numeric(0))
  expect_identical(.Call(morvane:::C_mrv_cumsum, list()), numeric(0))
})

test_that("NA and NaN keep R's precedence in both orders", {
  expect_identical(double_bits(exact_cumsum(c(NA, NaN))), double_bits(c(NA_real_, NA_real_)))
  expect_identical(double_bits(exact_cumsum(c(NaN, NA))), double_bits(c(NaN, NA_real_)))
})

test_that("names are kept and no status reaches the result", {
  x <- c(a = 1, b = 2, c = 3)
  expect_named(exact_cumsum(x), c("a", "b", "c"))
  expect_null(names(exact_cumsum(matrix(1:4, 2))))
  big <- rep(.Machine$double.xmax, 2^10)
  got <- exact_cumsum(big)
  expect_null(attributes(got))
})

test_that("anything but double, integer or logical is refused with a clear error", {
  bad <- list(character = "a", factor = factor("a"), list = list(1), complex = 1i)
  for (x in bad) {
    expect_error(exact_cumsum(x), "'x' must be a double, integer or logical vector")
  }
  # As base R, which treats NULL as an empty vector.
  expect_identical(exact_cumsum(NULL), as.double(cumsum(NULL)))
})

test_that("every prefix is the correctly rounded exact sum", {
  skip_without_oracle()
  set.seed(20261218)
  draws <- list(
    wide = function(n) rnorm(n) * 2^sample(-1070:1020, n, replace = TRUE),
    cancel = function(n) { x <- rnorm(n) * 10^runif(n, -20, 20); c(x, -x)[sample(2 * n)] },
    subnormal = function(n) sample(c(-1, 1), n, TRUE) * 2^-1074 * sample(1:2^20, n, TRUE),
    ties = function(n) c(1, rep(2^-53, n - 1)),
    huge = function(n) sample(c(-1, 1), n, TRUE) * .Machine$double.xmax * runif(n, 0.5, 1)
  )
  for (name in names(draws)) {
    x <- draws[[name]](40)
    want <- vapply(seq_along(x), function(i) oracle_sum(x[seq_len(i)]), 0)
    expect_bits(exact_cumsum(x), want)
  }
})

test_that("every prefix is right where the certified bound cannot decide", {
  skip_without_oracle()
  oracle_prefixes <- function(x) Rmpfr::asNumeric(cumsum(Rmpfr::mpfr(x, ORACLE_PREC)))
  set.seed(18)
  big <- .Machine$double.xmax
  cases <- list(
    # An exact tie, then the sum just off it.
    tie = c(1, 2^-53, 2^-80),
    # Half-units of the last place (the sum is near 700, on a grid of
    # 2^-20, so that its last place is 2^-43): ties crowd, then the sum is
    # certified again.
    crowded_ties = c(round(rnorm(3000) * 2^20) / 2^20, 700, sample(c(-1, 1), 3000, TRUE) * 2^-44, rnorm(3000)),
    # Large terms that cancel to their small remainders, and to zero.
    cancelling = c(1e20, 1e-10, -1e20, 3e-11, rnorm(2000), -sum(c(1e20, -1e20))),
    subnormal = c(sample(c(-1, 1), 500, TRUE) * 2^-1074 * sample(1:64, 500, TRUE), rnorm(100)),
    # Out of the double range and back.
    overflowing = c(big, big, -big, runif(500), -big, -big, big)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_bits(exact_cumsum(x), oracle_prefixes(x))
  }
  # A sequence read through its region reader, a block at a time.
  x <- as.double(seq_len(20000))
  expect_bits(exact_cumsum(x), oracle_prefixes(x))
})
