# The client's results against the oracle and, bit for bit, against
# morvane's own R functions.

test_that("the table has the layout the client was built for", {
  expect_table_layout(morvaneclient:::api_sizes(), c(80, 560), morvaneclient:::check_table, list(
    list(c(80, 560), NA),
    list(c(88, 560), paste(
      "table 'morvane_api_v1' has table_size 88 and accumulator_size 560,",
      "but this package was built for 80 and 560"
    )),
    list(c(80, 568), "accumulator_size 568")
  ))
})

test_that("accumulators sum exactly, in one go or in parts", {
  skip_without_oracle()
  cases <- sum_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    want <- oracle_sum(x)
    expect_bits(cacc_value(cacc(x)), want, info = name)
    # Any split: added piecewise, merged from parts, or one value at a time.
    i <- seq_along(x)
    k <- length(x) %/% 3L
    parts <- list(x[i <= k], x[i > k & i <= 2L * k], x[i > 2L * k])
    expect_bits(cacc_value(Reduce(cacc_add, parts, cacc())), want, info = name)
    expect_bits(cacc_value(Reduce(cacc_merge, lapply(parts, cacc))), want, info = name)
    expect_bits(cacc_value(Reduce(cacc_add, as.list(x), cacc())), want, info = name)
    expect_bits(cacc_value(cacc_negate(cacc(x))), oracle_sum(-x), info = name)
    a <- cacc(x)
    expect_bits(cacc_value(cacc_merge(a, a)), oracle_sum(c(x, x)), info = name)
    expect_bits(cacc_value(cacc_merge(a, cacc_negate(a))), 0, info = name)
    for (n in c(1, 3, 4294967295)) expect_bits(cacc_value(a, n), oracle_mean(x, n), info = name)
  }
})

test_that("non-finite values and overflow read as documented", {
  cases <- list(
    list(x = c(1, Inf), want = Inf),
    list(x = c(-Inf, 1e308, 1e308), want = -Inf),
    list(x = c(.Machine$double.xmax, .Machine$double.xmax), want = Inf),
    list(x = c(Inf, -Inf), want = NaN),
    list(x = c(1, NaN), want = NaN)
  )
  for (case in cases) {
    got <- cacc_value(cacc(case$x))
    if (is.nan(case$want)) expect_true(is.nan(got)) else expect_identical(got, case$want)
  }
  # Beyond the accumulator's range: the NaN with all bits but the sign set.
  a <- cacc(.Machine$double.xmax)
  for (i in 1:46) a <- cacc_merge(a, a)
  expect_identical(double_bits(cacc_value(a)), as.raw(c(rep(0xff, 7), 0x7f)))
  expect_identical(double_bits(cacc_value(a, 3)), as.raw(c(rep(0xff, 7), 0x7f)))
  expect_identical(cacc_value(cacc(1), 0), Inf)
})

test_that("weighted sums are exact dot products", {
  skip_without_oracle()
  set.seed(81)
  wide <- function(n) (runif(n) - 0.5) * 2^sample(-400:400, n, replace = TRUE)
  cases <- list(
    list(x = double(), w = double()),
    list(x = 3, w = 0.3333333333333333),
    list(x = c(1e300, -1e299), w = c(0.1, 1)),
    list(x = c(1e20, 1, -1e20), w = c(1, 1, 1)),
    list(x = c(2^-600, 1), w = c(2^-600, 2^-1074)),
    list(x = wide(127), w = wide(127)),
    list(x = wide(128), w = wide(128)),
    list(x = wide(1025), w = wide(1025)),
    list(x = wide(3000), w = wide(3000))
  )
  for (case in cases) {
    expect_bits(weighted_sum(case$x, case$w), oracle_dot(case$x, case$w))
  }
  expect_identical(weighted_sum(c(1, Inf), c(2, 3)), Inf)
  expect_true(is.nan(weighted_sum(c(0, 1), c(Inf, 2))))
})

test_that("running means are exact means of every prefix", {
  skip_without_oracle()
  set.seed(5)
  x <- c(1e20, 1, -1e20, 0.1, 0.2, 0.3, (runif(300) - 0.5) * 2^sample(-60:60, 300, TRUE))
  got <- running_mean(x)
  want <- vapply(seq_along(x), function(i) oracle_mean(x[seq_len(i)]), 0)
  expect_bits(got, want)
  expect_identical(running_mean(double()), double())
})

test_that("the wrappers check their arguments", {
  expect_error(weighted_sum(1:2, c(1, 2)), "'x' must be a double vector")
  expect_error(weighted_sum(1, c(1, 2)), "'x' and 'w' must have the same length")
  expect_error(cacc_value(raw(3)),
    "'acc' must be an accumulator made by cacc() (a raw vector of 560 bytes)",
    fixed = TRUE
  )
  expect_error(cacc_value(cacc(), -1), "'n' must be a whole number from 0 to 4294967295")
  expect_error(cacc_value(cacc(), 2^32), "'n' must be a whole number")
})

# Bit for bit with morvane's own functions (skipped until they exist).

test_that("cacc and weighted_sum agree with exact_sum and exact_dot", {
  exact_sum <- morvane_fn("exact_sum")
  cases <- sum_cases()
  for (name in names(cases)) {
    expect_bits(cacc_value(cacc(cases[[name]])), exact_sum(cases[[name]]), info = name)
  }
  exact_dot <- morvane_fn("exact_dot")
  set.seed(3)
  for (n in c(0, 1, 127, 128, 1025, 3000)) {
    x <- (runif(n) - 0.5) * 2^sample(-400:400, n, TRUE)
    w <- (runif(n) - 0.5) * 2^sample(-400:400, n, TRUE)
    expect_bits(weighted_sum(x, w), exact_dot(x, w))
  }
})

test_that("running means agree with exact_mean of each prefix", {
  exact_mean <- morvane_fn("exact_mean")
  x <- c(1e20, 1, -1e20, 0.1, 0.2, 0.3, 2^-1074, -7)
  want <- vapply(seq_along(x), function(i) exact_mean(x[seq_len(i)]), 0)
  expect_bits(running_mean(x), want)
})

test_that("cacc agrees with morvane's accumulator objects", {
  accumulator <- morvane_fn("accumulator")
  acc_add <- morvane_fn("acc_add")
  acc_merge <- morvane_fn("acc_merge")
  cases <- sum_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    i <- seq_along(x)
    k <- length(x) %/% 2L
    theirs <- acc_add(accumulator(x[i <= k]), x[i > k])
    ours <- cacc_add(cacc(x[i <= k]), x[i > k])
    expect_bits(cacc_value(ours), as.double(theirs), info = name)
    twice <- acc_merge(theirs, theirs)
    expect_bits(cacc_value(cacc_merge(ours, ours)), as.double(twice), info = name)
    expect_bits(cacc_value(cacc_negate(ours)), as.double(-theirs), info = name)
    if (length(x) > 0) expect_bits(cacc_value(ours, length(x)), mean(theirs), info = name)
  }
})
