# Exact rolling variances and standard deviations.

# Every right-aligned window's exact variance (n S2 - S1^2) / (n (n - 1))
# from exact prefix sums of the values and of their squares (gmp), rounded
# once from a precision that holds any such numerator (about 4300 bits) and
# leaves no midpoint within reach of a double rounding; x finite.
ROLLVAR_PREC <- 6000L
oracle_rollvar <- function(x, n, sd = FALSE) {
  q <- oracle_q(x)
  p1 <- cumsum(c(gmp::as.bigq(0), q))
  p2 <- cumsum(c(gmp::as.bigq(0), q * q))
  hi <- seq.int(n, length(x))
  s1 <- p1[hi + 1L] - p1[hi - n + 1L]
  s2 <- p2[hi + 1L] - p2[hi - n + 1L]
  v <- Rmpfr::mpfr((n * s2 - s1 * s1) / (n * (n - 1)), ROLLVAR_PREC)
  if (sd) v <- sqrt(v)
  c(rep(NA_real_, n - 1L), Rmpfr::asNumeric(v))
}

rollvar_series <- function(len) {
  set.seed(20270103)
  list(
    normal = rnorm(len),
    large_mean = 1e9 + rnorm(len),
    cancellation = rep(c(1e20, 1, -1e20), length.out = len),
    spike = {
      y <- rnorm(len)
      y[len %/% 3 + 0:1] <- c(1e300, -1e300)
      y
    },
    subnormal = sample(c(-1, 1), len, TRUE) * 2^-1074 * sample(1:2^20, len, TRUE),
    tiny = 1e-300 * rnorm(len),
    huge = 1e300 * rnorm(len),
    repeats = sample(c(0.5, 1, 1.5), len, TRUE),
    wide = rnorm(len) * 2^sample(-1070:1000, len, TRUE)
  )
}

test_that("every window is the correctly rounded exact variance and sd", {
  skip_without_oracle()
  len <- 60L
  for (kind in names(series <- rollvar_series(len))) {
    x <- series[[kind]]
    for (n in c(2L, 3L, 7L, len)) {
      info <- sprintf("%s, n = %d", kind, n)
      want_var <- oracle_rollvar(x, n)
      want_sd <- oracle_rollvar(x, n, sd = TRUE)
      expect_bits(exact_rollvar(x, n), want_var)
      expect_bits(exact_rollsd(x, n), want_sd)
      # Adaptive windows of the same width give the same bits.
      expect_bits(exact_rollvar(x, rep(n, len), adaptive = TRUE), want_var)
    }
  }
})

test_that("a spike that overflows the variance leaves later windows exact", {
  x <- c(1, 2, 1e300, -1e300, 3, 4, 6)
  expect_identical(exact_rollvar(x, 2), c(NA, 0.5, Inf, Inf, Inf, 0.5, 2))
  expect_identical(exact_rollsd(x, 2)[6:7], c(sqrt(0.5), sqrt(2)))
  big <- .Machine$double.xmax
  expect_identical(exact_rollvar(c(big, -big, 0, 1), 2), c(NA, Inf, Inf, 0.5))
})

test_that("NA, NaN, infinities and short windows follow var() of the window", {
  cases <- list(
    list(x = c(1, 2, 4, 8), n = 2, na.rm = FALSE, want = c(NA, 0.5, 2, 8)),
    list(x = c(1, NA, 3, 5), n = 2, na.rm = FALSE, want = c(NA, NA, NA, 2)),
    list(x = c(1, NaN, 3, 5), n = 2, na.rm = FALSE, want = c(NA, NA, NA, 2)),
    list(x = c(1, Inf, 3, 5), n = 2, na.rm = FALSE, want = c(NA, NaN, NaN, 2)),
    list(x = c(Inf, -Inf, 1, 2), n = 2, na.rm = FALSE, want = c(NA, NaN, NaN, 0.5)),
    list(x = c(NA, Inf, 1), n = 2, na.rm = FALSE, want = c(NA, NA, NaN)),
    list(x = c(1, NA, 3, 5), n = 3, na.rm = TRUE, want = c(NA, NA, 2, 2)),
    list(x = c(1, NA, NaN, 5), n = 3, na.rm = TRUE, want = rep(NA_real_, 4)),
    list(x = c(1, NA, Inf, 5), n = 3, na.rm = TRUE, want = c(NA, NA, NaN, NaN)),
    list(x = c(1, 2, 3), n = 1, na.rm = FALSE, want = c(NA_real_, NA, NA)),
    list(x = c(1, 2), n = 3, na.rm = FALSE, want = c(NA_real_, NA))
  )
  for (case in cases) {
    got <- exact_rollvar(case$x, case$n, na.rm = case$na.rm)
    expect_identical(got, case$want, info = deparse(case$x))
    # Where every value is a small integer, var() of each window is exact.
    base <- vapply(seq_along(case$x), function(i) {
      if (i < case$n) return(NA_real_)
      w <- case$x[(i - case$n + 1):i]
      if (case$na.rm) w <- w[!is.na(w)]
      var(w)
    }, 0)
    expect_identical(got, base, info = deparse(case$x))
    expect_identical(exact_rollsd(case$x, case$n, na.rm = case$na.rm), sqrt(case$want))
  }
})

test_that("windows, fill, align and shapes are those of exact_rollsum()", {
  x <- c(a = 1, b = 4, c = 9, d = 16, e = 25)
  thirds <- c(49, 109, 193) / 3
  expect_identical(exact_rollvar(x, 3), c(a = NA, b = NA, c = thirds[1], d = thirds[2], e = thirds[3]))
  expect_identical(exact_rollvar(unname(x), 3, align = "left", fill = -1), c(thirds, -1, -1))
  expect_identical(exact_rollvar(unname(x), 3, align = "center"), c(NA, thirds, NA))
  expect_identical(exact_rollvar(unname(x), 4, align = "center"), c(NA, 43, 83, NA, NA))
  expect_identical(exact_rollsd(1:4, 2), c(NA, rep(sqrt(0.5), 3)))
  expect_identical(exact_rollvar(c(TRUE, FALSE, TRUE), 2), c(NA, 0.5, 0.5))
  expect_identical(exact_rollvar(matrix(c(1, 2, 4, 8), 2), 2), c(NA, 0.5, 2, 8))
  df <- data.frame(p = c(1, 2, 4), q = c(0, 0, 3))
  got <- exact_rollvar(df, c(2, 3))
  expect_identical(got, list(c(NA, 0.5, 2), c(NA, NA, 7 / 3), c(NA, 0, 4.5), c(NA, NA, 3)))
  expect_identical(lengths(got), lengths(exact_rollsum(df, c(2, 3))))
  expect_identical(exact_rollvar(1:5, c(0, 1, 2, 3, 2), adaptive = TRUE), c(NA, NA, 0.5, 1, 0.5))
  expect_identical(exact_rollvar(1:5, list(c(0, 1, 2, 3, 2), rep(2, 5)), adaptive = TRUE),
                   list(c(NA, NA, 0.5, 1, 0.5), c(NA, rep(0.5, 4))))
})

test_that("integer64 windows are exact, beyond what doubles hold", {
  skip_if_not_installed("bit64")
  skip_without_oracle()
  v <- c("9223372036854775807", "-9223372036854775806", "5", "4611686018427387905",
         "-3", "9007199254740993", NA, "1", "2")
  x <- bit64::as.integer64(v)
  z <- gmp::as.bigz(v)
  want <- function(n, sd = FALSE, na.rm = FALSE) {
    vapply(seq_along(v), function(i) {
      if (i < n) return(NA_real_)
      w <- z[(i - n + 1):i]
      if (na.rm) w <- w[!is.na(w)]
      if (length(w) < 2 || anyNA(w)) return(NA_real_)
      k <- length(w)
      s <- Rmpfr::mpfr(gmp::as.bigq(k * sum(w^2) - sum(w)^2, k * (k - 1)), ROLLVAR_PREC)
      Rmpfr::asNumeric(if (sd) sqrt(s) else s)
    }, 0)
  }
  for (n in c(2, 3)) {
    expect_bits(exact_rollvar(x, n), want(n))
    expect_bits(exact_rollsd(x, n), want(n, sd = TRUE))
    expect_bits(exact_rollvar(x, n, na.rm = TRUE), want(n, na.rm = TRUE))
  }
  expect_bits(exact_rollvar(x, rep(3, length(v)), adaptive = TRUE), want(3))
})

test_that("threaded windows give the same bits for every thread count", {
  set.seed(4)
  # (Under memcheck a fifth of the series, still across the first blocks.)
  k <- if (under_valgrind()) 5 else 1
  x <- c(rnorm(1e5 / k), 1e300, rnorm(5e4 / k) * 2^sample(-1000:1000, 5e4 / k, TRUE), NA, rnorm(5e4 / k))
  for (na.rm in c(FALSE, TRUE)) {
    one <- exact_rollvar(x, c(2, 100), na.rm = na.rm, nthreads = 1)
    sd_one <- exact_rollsd(x, 100, align = "center", na.rm = na.rm, nthreads = 1)
    for (t in setdiff(test_thread_counts(), 1)) {
      expect_identical(exact_rollvar(x, c(2, 100), na.rm = na.rm, nthreads = t), one)
      expect_identical(exact_rollsd(x, 100, align = "center", na.rm = na.rm, nthreads = t), sd_one)
    }
  }
  skip_without_oracle()
  # Windows across the first block boundaries, against the oracle.
  at <- c(100:110, 8190:8200, 16380:16390)
  want <- vapply(at, function(i) oracle_rollvar(x[(i - 99):i], 100)[100], 0)
  expect_bits(one[[2]][at], want)
})

test_that("wrong arguments are refused with classed errors naming them", {
  errors <- list(
    list(quote(exact_rollvar(letters, 2)), "'x' must be a double, integer or logical vector", "x"),
    list(quote(exact_rollsd(list(1, "a"), 2)), "'x\\[\\[2\\]\\]' must be", "x[[2]]"),
    list(quote(exact_rollvar(1:3, 0)), "'n' must be whole numbers of at least 1", "n"),
    list(quote(exact_rollvar(1:3, 2, fill = "a")), "'fill' must be a single number or NA", "fill"),
    list(quote(exact_rollvar(1:3, 2, align = "middle")), "'align' must be one of", "align"),
    list(quote(exact_rollsd(1:3, 2, na.rm = "yes")), "'na.rm' must be TRUE or FALSE", "na.rm"),
    list(quote(exact_rollvar(1:3, c(1, 2), adaptive = TRUE)), "for each of the 3 elements", "n"),
    list(quote(exact_rollvar(1:3, 1:3, adaptive = TRUE, align = "left")), "'align' must be \"right\"", "align"),
    list(quote(exact_rollvar(1:3, 2, nthreads = 0)), "'nthreads' must be a positive whole number", "nthreads")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[2]], class = "morvane_error")
    expect_identical(err$arg, e[[3]])
    expect_identical(err$call[[1]], e[[1]][[1]])
  }
})
