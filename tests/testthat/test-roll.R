# Exact rolling sums and means, and running sums along matrices.

# Every window's exact sum from exact prefix sums (2400 bits hold any sum of
# doubles), rounded once; x finite.
oracle_windows <- function(x, n, mean = FALSE) {
  p <- cumsum(oracle_q(c(0, x)))
  hi <- seq.int(n, length(x))
  s <- p[hi + 1L] - p[hi - n + 1L]
  if (mean) s <- s / n
  c(rep(NA_real_, n - 1L), Rmpfr::asNumeric(oracle_mpfr(s)))
}

adversarial <- function(len) {
  set.seed(20261219)
  list(
    cancellation = rep(c(1e20, 1, -1e20), length.out = len),
    spike = {
      y <- rnorm(len)
      y[len %/% 3 + 0:1] <- c(1e20, -1e20)
      y
    },
    subnormal = sample(c(-1, 1), len, TRUE) * 2^-1074 * sample(1:2^20, len, TRUE),
    overflow = ifelse(seq_len(len) %% 12 < 4, .Machine$double.xmax, rnorm(len)),
    ties = ifelse(seq_len(len) %% 5 == 1, 1, sample(c(-1, 1), len, TRUE) * 2^-53),
    wide = rnorm(len) * 2^sample(-1070:1000, len, TRUE)
  )
}

test_that("every window is the correctly rounded exact sum and mean", {
  skip_without_oracle()
  len <- 90L
  for (kind in names(series <- adversarial(len))) {
    x <- series[[kind]]
    for (n in c(1L, 2L, 7L, 40L, len)) {
      info <- sprintf("%s, n = %d", kind, n)
      expect_bits(exact_rollsum(x, n), oracle_windows(x, n))
      expect_bits(exact_rollmean(x, n), oracle_windows(x, n, mean = TRUE))
      # Adaptive windows of the same width give the same bits.
      expect_bits(exact_rollsum(x, rep(n, len), adaptive = TRUE), oracle_windows(x, n))
    }
  }
})

test_that("overflowing windows are infinite and the next ones finite again", {
  big <- .Machine$double.xmax
  expect_identical(exact_rollsum(c(big, big, 1, 2), 2), c(NA, Inf, big, 3))
  expect_identical(exact_rollmean(c(big, big, 1), 2), c(NA, big, big / 2))
})

test_that("NA, NaN and infinities follow the rules in every window", {
  cases <- list(
    list(x = c(1, NA, 3, 4, 5), n = 2, want = c(NA, NA, NA, 7, 9)),
    list(x = c(1, NaN, NA, 4, 5), n = 2, want = c(NA, NaN, NA, NA, 9)),
    list(x = c(NA, NaN, 1), n = 2, want = c(NA, NA, NaN)),
    list(x = c(NaN, NA, 1), n = 2, want = c(NA, NA, NA)),
    list(x = c(Inf, 1, -Inf, 1, 1), n = 2, want = c(NA, Inf, -Inf, -Inf, 2)),
    list(x = c(Inf, -Inf, 1, 1), n = 2, want = c(NA, NaN, -Inf, 2)),
    list(x = c(1e20, Inf, 1, -1e20, 2), n = 2, want = c(NA, Inf, Inf, -1e20, -1e20))
  )
  for (case in cases) {
    expect_bits(exact_rollsum(case$x, case$n), case$want)
  }
  x <- c(1, NA, 3, NaN, Inf, 6)
  expect_identical(exact_rollsum(x, 2, na.rm = TRUE), c(NA, 1, 3, 3, Inf, Inf))
  expect_identical(exact_rollmean(x, 2, na.rm = TRUE), c(NA, 1, 3, 3, Inf, Inf))
  expect_identical(exact_rollsum(c(NA, NaN, 1), 2, na.rm = TRUE), c(NA, 0, 1))
  expect_identical(exact_rollmean(c(NA, NaN, 1), 2, na.rm = TRUE), c(NA, NaN, 1))
})

test_that("shapes, fills and alignments are those of frollsum on exact data", {
  skip_if_not_installed("data.table")
  skip_if(nzchar(Sys.getenv("MORVANE_UNDER_VALGRIND")), "data.table's long double differs under valgrind")
  set.seed(1)
  x <- as.double(sample(-50:50, 37, TRUE))
  for (align in c("right", "left", "center")) {
    for (n in c(1, 2, 5, 6, 37, 40)) {
      for (fill in list(NA, 0, -1L)) {
        expect_identical(
          exact_rollsum(x, n, fill = fill, align = align),
          data.table::frollsum(x, n, fill = fill, align = align)
        )
        expect_identical(
          exact_rollmean(x, n, fill = fill, align = align),
          data.table::frollmean(x, n, fill = fill, align = align, algo = "exact")
        )
      }
    }
  }
  l <- list(a = x, b = rev(x)[-1])
  expect_identical(exact_rollsum(l, c(2, 3)), data.table::frollsum(l, c(2, 3)))
  expect_identical(exact_rollsum(1:10, c(3, 4)), data.table::frollsum(1:10, c(3, 4)))
  df <- data.frame(p = 1:6, q = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE))
  expect_identical(exact_rollmean(df, 2), data.table::frollmean(df, 2))
  expect_identical(exact_rollsum(list(x), 2), data.table::frollsum(list(x), 2))
  w <- c(1, 1, 3, 2, 5, 9, 0, 3, 4, 1)
  y <- x[1:10]
  expect_identical(exact_rollsum(y, w, adaptive = TRUE), data.table::frollsum(y, w, adaptive = TRUE))
  ws <- list(w, rep(2, 10))
  expect_identical(
    exact_rollsum(list(y, -y), ws, adaptive = TRUE),
    data.table::frollsum(list(y, -y), ws, adaptive = TRUE)
  )
  expect_identical(exact_rollsum(numeric(0), 3), numeric(0))
  expect_identical(exact_rollsum(list(), 3), list())
})

test_that("names of a vector are kept, integers and logicals read as exact_sum does", {
  x <- c(a = 1L, b = NA, c = 3L, d = 4L)
  expect_identical(exact_rollsum(x, 2), c(a = NA, b = NA, c = NA, d = 7))
  expect_identical(exact_rollmean(c(TRUE, FALSE, TRUE), 2), c(NA, 0.5, 0.5))
  expect_identical(exact_rollsum(matrix(1:4, 2), 2), c(NA, 3, 5, 7))
})

test_that("wrong arguments are refused with errors naming them", {
  errors <- list(
    list(quote(exact_rollsum(letters, 2)), "'x' must be a double, integer or logical vector"),
    list(quote(exact_rollsum(list(1, "a"), 2)), "'x\\[\\[2\\]\\]' must be"),
    list(quote(exact_rollsum(1:3, 0)), "'n' must be whole numbers of at least 1"),
    list(quote(exact_rollsum(1:3, 1.5)), "'n' must be whole numbers"),
    list(quote(exact_rollsum(1:3, NA)), "'n' must be whole numbers"),
    list(quote(exact_rollsum(1:3, integer(0))), "'n' must be whole numbers"),
    list(quote(exact_rollsum(1:3, 2, fill = "a")), "'fill' must be a single number or NA"),
    list(quote(exact_rollsum(1:3, 2, fill = 1:2)), "'fill' must be a single number or NA"),
    list(quote(exact_rollsum(1:3, 2, align = "middle")), "'align' must be one of"),
    list(quote(exact_rollsum(1:3, 2, na.rm = "yes")), "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rollsum(1:3, c(1, 2), adaptive = TRUE)), "for each of the 3 elements"),
    list(quote(exact_rollsum(1:3, c(1, -1, 2), adaptive = TRUE)), "at least 0"),
    list(quote(exact_rollsum(1:3, 1:3, adaptive = TRUE, align = "left")), "'align' must be \"right\""),
    list(quote(exact_rollsum(list(1:3, 1:2), 1:3, adaptive = TRUE)), "the same length"),
    list(quote(exact_colCumsums(letters)), "'x' must be a double, integer or logical vector"),
    list(quote(exact_colCumsums(1:6)), "'dim.' must be two whole numbers"),
    list(quote(exact_colCumsums(structure(1, class = "integer64", dim = c(1L, 1L)))), "integer64 is not supported"),
    list(quote(exact_rollsum(structure(1, class = "integer64"), 1, fill = 0.5)), "'fill' must be a whole number"),
    list(quote(exact_rollsum(structure(1, class = "integer64"), 1, fill = 2^63)), "'fill' must be a whole number")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]])
})

test_that("running sums along matrices are exact and shaped as matrixStats' ones", {
  skip_without_oracle()
  len <- 48L
  series <- adversarial(len * 3L)
  for (kind in names(series)) {
    m <- matrix(series[[kind]], len, 3L)
    want <- apply(m, 2, oracle_prefixes)
    expect_bits(exact_colCumsums(m), want)
    expect_bits(exact_rowCumsums(t(m)), t(want))
  }
})

test_that("rows, cols, dim. and dimnames follow matrixStats", {
  skip_if_not_installed("matrixStats")
  m <- matrix(as.double(1:20), 4, dimnames = list(letters[1:4], LETTERS[1:5]))
  args <- list(
    list(), list(rows = c(3, 1)), list(cols = c(TRUE, FALSE)), list(rows = 2:4, cols = c(5, 2))
  )
  for (a in args) {
    for (f in c("colCumsums", "rowCumsums")) {
      ours <- do.call(get(paste0("exact_", f)), c(list(m), a))
      theirs <- do.call(getExportedValue("matrixStats", f), c(list(m), a, useNames = TRUE))
      expect_identical(ours, theirs)
      ours <- do.call(get(paste0("exact_", f)), c(list(m), a, useNames = FALSE))
      expect_null(dimnames(ours))
    }
  }
  # useNames = NA is matrixStats' default before 1.0.0: no dimnames.
  expect_identical(exact_rowCumsums(m, useNames = NA), matrixStats::rowCumsums(m, useNames = NA))
  expect_identical(exact_colCumsums(1:6, dim. = c(2, 3)), matrix(c(1L, 3L, 3L, 7L, 5L, 11L), 2))
  expect_identical(dim(exact_rowCumsums(matrix(numeric(0), 0, 3))), c(0L, 3L))
  z <- cbind(c(1, NaN, NA, 2), c(Inf, 1, -Inf, 2))
  expect_identical(exact_colCumsums(z), cbind(c(1, NaN, NA, NA), c(Inf, Inf, NaN, NaN)))
  # A long row block and many columns, against base R on exact integers.
  w <- matrix(as.double(sample(-9:9, 600 * 7, TRUE)), 600)
  expect_identical(exact_rowCumsums(w), t(apply(w, 1, cumsum)))
  expect_identical(exact_colCumsums(w), apply(w, 2, cumsum))
})

test_that("column running sums are exact where the certified bound cannot decide", {
  skip_without_oracle()
  set.seed(18)
  len <- 3000L
  m <- cbind(
    ties = c(1, sample(c(-1, 1), len - 1L, TRUE) * 2^-53),
    cancelling = c(rbind(1e20 + rnorm(len / 2), -1e20)),
    subnormal = sample(c(-1, 1), len, TRUE) * 2^-1074 * sample(1:64, len, TRUE),
    infinite_last = c(rnorm(len - 1L), Inf)
  )
  want <- apply(m, 2, oracle_prefixes)
  expect_bits(exact_colCumsums(m), unname(want))
})

roll_thread_counts <- test_thread_counts()

# The windows of x at positions `at` (right-aligned, width n) from the
# oracle, one exact sum each.
oracle_windows_at <- function(x, n, at, mean = FALSE) {
  vapply(at, function(i) {
    s <- sum(oracle_q(c(0, x[(i - n + 1L):i])))
    Rmpfr::asNumeric(oracle_mpfr(if (mean) s / n else s))
  }, 0)
}

test_that("threaded windows are the oracle's for every thread count", {
  skip_without_oracle()
  set.seed(5)
  len <- 240000L
  k <- 100L
  x <- rnorm(len) * 2^sample(-40:40, len, replace = TRUE)
  x[seq(7, len, by = 997)] <- 1e20 * sample(c(-1, 1), length(seq(7, len, by = 997)), TRUE)
  x[seq(11, len, by = 1511)] <- 2^-60
  # Windows at the start and end of every part for 2, 3 and 7 threads,
  # and a sample of the rest.
  outputs <- len - k + 1L
  bounds <- unlist(lapply(roll_thread_counts, function(t) k - 1L + floor(outputs * seq_len(t - 1) / t) + rep(-1:2, each = t - 1)))
  at <- sort(unique(c(k, len, bounds, sample(k:len, 150))))
  sums_want <- oracle_windows_at(x, k, at)
  means_want <- oracle_windows_at(x, k, at, mean = TRUE)
  one <- exact_rollsum(x, k, nthreads = 1)
  for (t in roll_thread_counts) {
    sums <- exact_rollsum(x, k, nthreads = t)
    expect_bits(sums[at], sums_want)
    expect_bits(sums, one)
    expect_bits(exact_rollmean(x, k, nthreads = t)[at], means_want)
  }
})

test_that("threaded windows keep every alignment, fill and non-finite rule", {
  set.seed(6)
  len <- 200000L
  x <- rnorm(len)
  x[c(1000, 70001, 150000)] <- c(NA, Inf, NaN)
  x[c(120000, 120050)] <- c(-Inf, Inf)
  for (align in c("right", "left", "center")) {
    for (na.rm in c(FALSE, TRUE)) {
      one <- exact_rollsum(x, c(1, 64, 5000), align = align, na.rm = na.rm, fill = -1, nthreads = 1)
      mean_one <- exact_rollmean(x, 64, align = align, na.rm = na.rm, nthreads = 1)
      for (t in roll_thread_counts[-1]) {
        expect_identical(exact_rollsum(x, c(1, 64, 5000), align = align, na.rm = na.rm, fill = -1, nthreads = t), one)
        expect_identical(exact_rollmean(x, 64, align = align, na.rm = na.rm, nthreads = t), mean_one)
      }
    }
  }
  expect_error(exact_rollsum(x, 3, nthreads = 0), "'nthreads' must be a positive whole number")
})

test_that("threaded matrix running sums are the oracle's for every thread count", {
  skip_without_oracle()
  set.seed(7)
  # Short columns, whole to a thread; rows in blocks.
  m <- matrix(rnorm(2000 * 70) * 2^sample(-30:30, 2000 * 70, replace = TRUE), 2000, 70)
  m[1:3, 5] <- c(1e20, 2^-53, -1e20)
  m[500, 9] <- NaN
  m[10, 40:41] <- c(Inf, NA)
  m[1200, ] <- 1e300
  checked_cols <- c(1, 5, 70)
  checked_rows <- c(1, 1200, 2000)
  col_want <- apply(m[, checked_cols], 2, oracle_prefixes)
  row_want <- t(apply(m[checked_rows, ], 1, oracle_prefixes))
  cols_one <- exact_colCumsums(m, nthreads = 1)
  rows_one <- exact_rowCumsums(m, nthreads = 1)
  for (t in roll_thread_counts) {
    cols <- exact_colCumsums(m, nthreads = t)
    rows <- exact_rowCumsums(m, nthreads = t)
    expect_bits(cols[, checked_cols], col_want)
    expect_bits(rows[checked_rows, ], row_want)
    expect_bits(cols, cols_one)
    expect_bits(rows, rows_one)
  }
  # Two long columns, each in parts as exact_cumsum takes a vector, one of
  # them with non-finite values inside a part.
  long <- matrix(rnorm(2 * 150000), ncol = 2)
  long[c(40000, 90000), 2] <- c(NaN, NA)
  for (t in roll_thread_counts) {
    expect_bits(exact_colCumsums(long, nthreads = t), cbind(exact_cumsum(long[, 1], nthreads = 1), exact_cumsum(long[, 2], nthreads = 1)))
  }
})
