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
  # Beyond the integer range: NA from there on, with a warning that says how
  # to get the exact sums, even when a later sum would come back.
  x <- c(.Machine$integer.max, 1L, -5L, 2L)
  expect_warning(got <- exact_cumsum(x), "integer overflow in 'cumsum': NA; use exact_cumsum(as.double(.))", fixed = TRUE)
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
  bad <- list(character = "a", factor = factor("a"), list = list(1))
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

thread_counts <- test_thread_counts()

# A long series whose running sums are known from a short one: pairs v, -v
# side by side, with the hard terms of `rest` (ties, tails below the last
# place, cancellation) at random places between the pairs. After a whole
# pair the running sum is that of the rest so far; inside one it is that
# plus v. kind: 1 for a term of the rest, 2 for v, 3 for -v.
paired_series <- function(pairs, rest, seed,
                          draw = function(k) rnorm(k) * 2^sample(-300:300, k, replace = TRUE)) {
  set.seed(seed)
  v <- draw(pairs)
  slot <- sort(sample.int(pairs + 1, length(rest), replace = TRUE))
  parts <- lapply(seq_len(pairs + 1), function(j) {
    here <- rest[slot == j]
    if (j > pairs) list(here, rep(1L, length(here)))
    else list(c(here, v[j], -v[j]), c(rep(1L, length(here)), 2L, 3L))
  })
  list(
    x = unlist(lapply(parts, `[[`, 1L)),
    kind = unlist(lapply(parts, `[[`, 2L)),
    v = v
  )
}

test_that("threaded running sums are the oracle's for every thread count", {
  skip_without_oracle()
  rest <- c(1, 2^-53, 2^-80, -2^-53, 2^-53, 1e20, 3e-7, -1e20, 2^-53, -2^-80, 2^-1074, rnorm(40))
  s <- paired_series(120000, rest, seed = 20261219)
  x <- s$x
  n <- length(x)
  rest_count <- cumsum(s$kind == 1L)
  pair_index <- cumsum(s$kind == 2L)
  open <- s$kind == 2L
  exact_rest <- cumsum(oracle_q(c(0, rest)))
  # Every prefix after a whole pair or a rest term is the rest's so far.
  closed_want <- Rmpfr::asNumeric(oracle_mpfr(exact_rest))[rest_count + 1]
  # A sample of the prefixes inside pairs, among them those at the start
  # and end of every part for 2, 3 and 7 threads.
  bounds <- unlist(lapply(thread_counts, function(t) floor(n * seq_len(t - 1) / t) + rep(-1:2, each = t - 1)))
  near <- sort(unique(c(bounds, sample.int(n, 2000))))
  near <- near[near >= 1 & near <= n & open[near]]
  open_want <- Rmpfr::asNumeric(oracle_mpfr(exact_rest[rest_count[near] + 1] + oracle_q(s$v[pair_index[near]])))
  for (t in thread_counts) {
    got <- exact_cumsum(x, nthreads = t)
    expect_bits(got[!open], closed_want[!open])
    expect_bits(got[near], open_want)
  }
})
test_that("threads stop at an infinity or NaN and the rest follows cumsum's rules", {
  set.seed(4)
  n <- 250000
  base <- rnorm(n) * 2^sample(-60:60, n, replace = TRUE)
  cases <- list(
    nan = list(at = 150000, value = NaN),
    na = list(at = 40000, value = NA),
    inf = list(at = 230000, value = Inf),
    both_inf = list(at = c(100000, 200001), value = c(-Inf, Inf)),
    na_after_nan = list(at = c(90000, 91000), value = c(NaN, NA))
  )
  for (name in names(cases)) {
    x <- base
    x[cases[[name]]$at] <- cases[[name]]$value
    one <- exact_cumsum(x, nthreads = 1)
    first <- min(cases[[name]]$at)
    expect_false(anyNA(one[seq_len(first - 1)]), label = name)
    # From the first non-finite value on, R's precedence of the kinds.
    tail_want <- cumsum(x)[first:n]
    tail_want[is.finite(tail_want)] <- one[first:n][is.finite(tail_want)]
    expect_identical(one[first:n], tail_want, label = name)
    for (t in thread_counts[-1]) expect_bits(exact_cumsum(x, nthreads = t), one)
  }
})

test_that("nthreads is checked, and ALTREP input runs on one thread alike", {
  expect_error(exact_cumsum(1:3 + 0.5, nthreads = 0), "'nthreads' must be a positive whole number")
  expect_error(exact_cumsum(1, nthreads = NA), "'nthreads' must be a positive whole number")
  expect_error(exact_cumsum(1, nthreads = 1:2), "'nthreads' must be a positive whole number")
  x <- as.double(seq_len(3e5)) # a compact sequence, read on the main thread only
  expect_identical(exact_cumsum(x, nthreads = 7), exact_cumsum(x + 0, nthreads = 7))
  expect_identical(exact_cumsum(1:10, nthreads = 3), cumsum(1:10))
})

test_that("threaded integer running sums are the oracle's, NA and overflow included", {
  skip_without_oracle()
  # The rest climbs to just below the integer range, then over it.
  rest <- c(2147483000L, 600L, 40L, 7L, -1L, 1L, 1L)
  s <- paired_series(120000, rest, seed = 8, draw = function(k) sample.int(2e9, k, replace = TRUE) - 1e9)
  x <- as.integer(s$x)
  n <- length(x)
  rest_count <- cumsum(s$kind == 1L)
  open <- s$kind == 2L
  # The rest's sums from the oracle; inside a pair, plus v: whole numbers
  # below 2^34, so that adding them as doubles is exact.
  exact_rest <- oracle_prefixes(c(0, rest))
  exact <- exact_rest[rest_count + 1] + ifelse(open, c(0, s$v)[cumsum(open) + 1], 0)
  # NA from the first sum beyond the range on, as base R gives it.
  beyond <- which(abs(exact) > .Machine$integer.max)
  first_beyond <- if (length(beyond)) min(beyond) else n + 1L
  want <- rep(NA_integer_, n)
  keep <- seq_len(first_beyond - 1L)
  want[keep] <- as.integer(exact[keep])
  expect_lt(first_beyond, n) # the overflow is reached
  with_na <- x
  na_at <- first_beyond %/% 2
  with_na[na_at] <- NA
  for (t in thread_counts) {
    expect_warning(got <- exact_cumsum(x, nthreads = t), class = "morvane_integer_overflow")
    expect_identical(got, want)
    # An NA before the overflow: NA from there, and no warning.
    expect_no_warning(got <- exact_cumsum(with_na, nthreads = t))
    expect_identical(got, c(want[seq_len(na_at - 1L)], rep(NA_integer_, n - na_at + 1L)))
    # TRUE, FALSE, TRUE, ...: i - floor((i + 1) / 3) TRUEs among the first i.
    lgl <- rep_len(c(TRUE, FALSE, TRUE), 2e5)
    i <- seq_len(2e5)
    expect_identical(exact_cumsum(lgl, nthreads = t), i - (i + 1L) %/% 3L)
  }
})
