# Long vectors: more than 2^31 elements, where every index and count must be
# 64-bit. The sequences 1:3e9 and -1.5e9:1.5e9 are compact ALTREP vectors of
# doubles; their sums and means must be exact while they are read in blocks,
# never expanded (24 GB). The other cases need an ordinary vector of 2^31 + 1
# integers (8.6 GB) or more, and run only when the machine has the memory.
# On a machine with 16 cores and 24 GB: about 45 s for the sequences, two
# minutes for the integers.
#
# Environment:
#   MORVANE_LONG_VECTORS=0   skips all of it (each pass over 3e9 values
#                            takes about 10 s)
#   MORVANE_LONG_MEMORY_GB   the most memory the cases may take (default 12);
#                            a case also needs that much available plus 2 GB

skip_long_vectors <- function() {
  skip_on_cran()
  skip_if(Sys.getenv("MORVANE_LONG_VECTORS") == "0", "MORVANE_LONG_VECTORS=0")
  skip_if(.Machine$sizeof.pointer < 8, "needs a 64-bit R")
}

available_gb <- function() {
  info <- tryCatch(readLines("/proc/meminfo"), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) == 0) {
    return(NA_real_)
  }
  as.numeric(gsub("[^0-9]", "", line)) / 2^20
}

skip_unless_memory <- function(gb) {
  cap <- as.numeric(Sys.getenv("MORVANE_LONG_MEMORY_GB", "12"))
  skip_if(gb > cap, sprintf("needs %.0f GB; MORVANE_LONG_MEMORY_GB allows %.0f", gb, cap))
  have <- available_gb()
  skip_if(is.na(have) || have < gb + 2, sprintf("needs %.0f GB and 2 GB to spare; %.1f GB available", gb, have))
}

exact_mpfr <- function(x) Rmpfr::mpfr(x, ORACLE_PREC)

test_that("sums and means of compact sequences of 3e9 doubles are exact, without a copy", {
  skip_long_vectors()
  skip_without_oracle()
  n <- 3e9
  x <- 1:n
  expect_true(is.double(x))
  # n(n + 1)/2 lies halfway between two doubles: the even one is the answer.
  total <- exact_mpfr(n) * (n + 1) / 2
  expect_bits(Rmpfr::asNumeric(total), 4500000001500000256)

  sum_peak <- peak_mb(s <- exact_sum(x))
  expect_bits(s, Rmpfr::asNumeric(total))
  mean_peak <- peak_mb(m <- exact_mean(x))
  expect_bits(m, 1500000000.5)
  acc_peak <- peak_mb(a <- accumulator(x))
  expect_bits(as.double(a), Rmpfr::asNumeric(total))
  expect_bits(mean(a), 1500000000.5)
  expect_identical(attr(a, "count"), n)
  # Expanding the sequence would take 22 GB; a few buffers are all it may use.
  expect_lt(sum_peak, 64)
  expect_lt(mean_peak, 64)
  expect_lt(acc_peak, 64)

  # Every partial sum is large, the whole is zero.
  y <- -1.5e9:1.5e9
  expect_identical(length(y), 3e9 + 1)
  expect_bits(exact_sum(y), 0)
  expect_bits(exact_mean(y), 0)
})

test_that("a mean over more terms than the exact division takes is NA, without reading them", {
  skip_long_vectors()
  x <- 1:5e9
  elapsed <- system.time(
    expect_warning(m <- exact_mean(x), class = "morvane_count")
  )[["elapsed"]]
  expect_identical(m, NA_real_)
  expect_lt(elapsed, 5)
})

test_that("sums, margins and groups over 2^31 + 1 integers count every element", {
  skip_long_vectors()
  skip_without_oracle()
  skip_unless_memory(9)
  n <- 2^31 + 1 # 3 * 715827883
  x <- rep_len(1L, n)
  # Twos on both sides of the 32-bit boundaries of the index.
  at <- c(1, 2^31 - 1, 2^31, n)
  x[at] <- 2L
  dim(x) <- c(n / 3, 3)
  total <- n + length(at)
  mean_of <- function(sum, count) Rmpfr::asNumeric(exact_mpfr(sum) / count)

  # An integer sum stays an integer: beyond the range it is NA, and says so.
  expect_warning(sum_int <- exact_sum(x), class = "morvane_integer_overflow")
  expect_identical(sum_int, NA_integer_)
  a <- accumulator(x)
  expect_bits(as.double(a), total)
  expect_bits(mean(a), mean_of(total, n))

  # Columns of n / 3 rows (the last column holds three of the twos), and
  # one column of all n rows, whose mean divides by a count beyond 2^31.
  expect_identical(exact_colSums(x), n / 3 + c(1, 0, 3))
  expect_bits(.Call(morvane:::C_mrv_colmeans, x, n, 1, FALSE), mean_of(total, n))
  # Three rows of n / 3 columns: element i lies in row (i - 1) %% 3 + 1.
  expect_bits(.Call(morvane:::C_mrv_rowsums, x, 3, n / 3, FALSE), n / 3 + c(2, 1, 1))
  # Grouped by the values themselves: n - 4 ones and four twos.
  expect_bits(.Call(morvane:::C_mrv_by, x, n, 1, x, 2, FALSE), c(n - 4, 8))
  # A dot product reads the integers in blocks, with no conversion of them.
  expect_bits(exact_dot(x, x), n + 3 * length(at))
})

test_that("dot products and cross-products reach every element of 2^31 + 1 integers", {
  skip_long_vectors()
  skip_without_oracle()
  # The integers (8.6 GB) and, for the cross-product, their conversion to
  # doubles (17 GB).
  skip_unless_memory(27)
  n <- 2^31 + 1
  x <- rep_len(1L, n)
  at <- c(1, 2^31 - 1, 2^31, n)
  x[at] <- 2L
  squares <- n + 3 * length(at)
  expect_bits(exact_dot(x, x), squares)
  expect_bits(.Call(morvane:::C_mrv_crossprod, x, NULL, n, 1, 1), matrix(squares))
})

test_that("running sums and the self-test reach every element of 2^31 + 1 doubles", {
  skip_long_vectors()
  # The doubles (17 GB) and the running sums (17 GB).
  skip_unless_memory(36)
  n <- 2^31 + 1
  x <- rep_len(1, n)
  x[n] <- 0.5
  expect_bits(exact_selftest(x), c(2^31 + 0.5, 2^31 + 0.5))
  r <- exact_cumsum(x)
  expect_bits(r[c(2^31, n)], c(2^31, 2^31 + 0.5))
})
