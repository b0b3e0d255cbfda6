# Threads: the same bits for 1, 2, 3 and 7 threads, against the Rmpfr
# oracle; the default thread count from options and the environment.
thread_counts <- test_thread_counts()

# Long inputs whose exact sum is that of a short `rest`: pairs v, -v of
# values spread over `exponents`, shuffled among the rest, so that the
# pairs cancel only across the threads' parts. The oracle sums the rest.
cancelling <- function(pairs, rest, exponents = -1000:1000, seed = 18) {
  set.seed(seed)
  v <- rnorm(pairs) * 2^sample(exponents, pairs, replace = TRUE)
  x <- c(v, -v, rest)
  x[sample.int(length(x))]
}

rests <- list(
  wide = local({
    set.seed(1)
    rnorm(500) * 10^runif(500, -300, 300)
  }),
  tie = c(1, 2^-53), # 1 + 2^-53 exactly, a tie: 1 (even)
  above_tie = c(1, 2^-53, 2^-1074), # just above: 1 + 2^-52
  tiny = c(3 * 2^-1074, -2^-1074) # a subnormal under terms near 2^1000
)

test_that("sums and means are the oracle's for every thread count", {
  skip_without_oracle()
  for (name in names(rests)) {
    rest <- rests[[name]]
    x <- cancelling(150000, rest)
    sum_want <- oracle_sum(rest)
    mean_want <- oracle_mean(rest, length(x))
    for (t in thread_counts) {
      expect_bits(exact_sum(x, nthreads = t), sum_want)
      expect_bits(exact_mean(x, nthreads = t), mean_want)
    }
  }
  # A finite sum beyond the double range, and the mean of it, which is not.
  big <- rep(1.5e308, 3e5)
  for (t in thread_counts) {
    expect_identical(exact_sum(big, nthreads = t), Inf)
    expect_identical(exact_mean(big, nthreads = t), 1.5e308)
  }
})

test_that("missing values and infinities give the same result on threads", {
  skip_without_oracle()
  rest <- rests$wide
  x <- cancelling(150000, rest)
  with_na <- append(append(x, NA, after = 7), NaN, after = 250000)
  with_inf <- append(append(x, Inf, after = 10), -Inf, after = 200000)
  for (t in thread_counts) {
    expect_identical(exact_sum(with_na, nthreads = t), NA_real_)
    expect_bits(exact_sum(with_na, na.rm = TRUE, nthreads = t), oracle_sum(rest))
    expect_bits(exact_mean(with_na, na.rm = TRUE, nthreads = t), oracle_mean(rest, length(x)))
    expect_identical(exact_sum(with_inf, nthreads = t), NaN)
    expect_identical(exact_sum(with_inf[-11], nthreads = t), -Inf)
  }
})

test_that("integer and logical input is exact on threads, NA included", {
  set.seed(5)
  k <- sample.int(1e6, 2e5, replace = TRUE)
  x <- c(k, -k, 123456789L, 987654321L)[sample.int(4e5 + 2)]
  x_na <- x
  x_na[c(3, 300000)] <- NA
  b <- rep(c(TRUE, FALSE, TRUE), 1e5)
  for (t in thread_counts) {
    expect_identical(exact_sum(x, nthreads = t), 1111111110L)
    expect_identical(exact_mean(x, nthreads = t), 1111111110 / length(x))
    expect_identical(exact_sum(x_na, nthreads = t), NA_integer_)
    expect_identical(exact_mean(x_na, nthreads = t), NA_real_)
    expect_identical(exact_sum(b, nthreads = t), 200000L)
  }
  # The NAs replaced two values, which the sum so lacks.
  lost <- sum(as.double(x[c(3, 300000)]))
  for (t in thread_counts) {
    expect_identical(exact_sum(x_na, na.rm = TRUE, nthreads = t), as.integer(1111111110 - lost))
  }
})

test_that("dot products are the oracle's for every thread count", {
  skip_without_oracle()
  set.seed(9)
  n <- 150000
  a <- rnorm(n) * 2^sample(-400:400, n, TRUE)
  b <- rnorm(n) * 2^sample(-400:400, n, TRUE)
  xr <- rnorm(300) * 10^runif(300, -100, 100)
  yr <- rnorm(300) * 10^runif(300, -100, 100)
  # a * b and -a * b cancel exactly, across the threads' parts.
  order <- sample.int(2 * n + 300)
  x <- c(a, -a, xr)[order]
  y <- c(b, b, yr)[order]
  want <- oracle_dot(xr, yr)
  for (t in thread_counts) {
    expect_bits(exact_dot(x, y, nthreads = t), want)
  }
  # An integer operand: the products 7a and -7a cancel.
  yi <- c(rep(7L, 2 * n), 1:300)[order]
  want_int <- oracle_dot(xr, 1:300)
  for (t in thread_counts) {
    expect_bits(exact_dot(x, yi, nthreads = t), want_int)
  }
  x[5] <- NA
  for (t in thread_counts) expect_identical(exact_dot(x, y, nthreads = t), NA_real_)
})

test_that("column sums and means are the oracle's for every thread count", {
  skip_without_oracle()
  # Long columns (each on all the threads) and many columns (the columns
  # cut among the threads), with an NA column and an infinite one.
  shapes <- list(long = c(3, 100000), wide = c(160, 2000))
  for (shape_name in names(shapes)) {
    ncol <- shapes[[shape_name]][1]
    pairs <- shapes[[shape_name]][2]
    cols <- lapply(seq_len(ncol), function(j) {
      cancelling(pairs, rests[[1 + j %% length(rests)]], seed = j)
    })
    len <- max(lengths(cols))
    cols <- lapply(cols, function(v) c(v, rep(0, len - length(v))))
    m <- do.call(cbind, cols)
    m[5, 2] <- NA
    m[9, 3] <- Inf
    want <- vapply(seq_len(ncol), function(j) oracle_sum(rests[[1 + j %% length(rests)]]), 0)
    want_mean <- vapply(seq_len(ncol), function(j) {
      oracle_mean(rests[[1 + j %% length(rests)]], len)
    }, 0)
    want[2:3] <- c(NA, Inf)
    want_mean[2:3] <- c(NA, Inf)
    for (t in thread_counts) {
      expect_bits(exact_colSums(m, nthreads = t), want)
      expect_bits(exact_colMeans(m, nthreads = t), want_mean)
    }
  }
})

test_that("integer column sums on threads keep each column's NA to itself", {
  set.seed(3)
  k <- sample.int(1e5, 1e5, TRUE)
  m <- cbind(c(k, -k), c(k, -k), c(k, -k))
  m[1, 2] <- NA
  m[1, 3] <- m[1, 3] + 10L
  for (t in thread_counts) {
    expect_identical(exact_colSums(m, nthreads = t), c(0, NA, 10))
    expect_identical(exact_colSums(m, na.rm = TRUE, nthreads = t), c(0, -k[1], 10))
    expect_identical(exact_colMeans(m, nthreads = t), c(0, NA, 10 / nrow(m)))
  }
})

test_that("nthreads must be a positive whole number", {
  x <- c(1, 2, 3)
  m <- matrix(1:6, 3)
  calls <- list(
    sum = function(n) exact_sum(x, nthreads = n),
    sum_list = function(n) exact_sum(x, 1:2, nthreads = n),
    mean = function(n) exact_mean(x, nthreads = n),
    dot = function(n) exact_dot(x, x, nthreads = n),
    colSums = function(n) exact_colSums(m, nthreads = n),
    colMeans = function(n) exact_colMeans(m, nthreads = n),
    rowSums = function(n) exact_rowSums(m, nthreads = n),
    rowMeans = function(n) exact_rowMeans(m, nthreads = n)
  )
  bad <- list(0, -1, 1.5, NA, NA_integer_, Inf, "2", c(1, 2), numeric(0), NULL, TRUE)
  for (name in names(calls)) {
    for (n in bad) {
      expect_error(calls[[name]](n), "'nthreads' must be a positive whole number",
        class = "morvane_error_argument", info = paste(name, deparse(n))
      )
    }
    # More threads than there are is no error: the count is limited.
    expect_no_error(calls[[name]](1e6))
    expect_no_error(calls[[name]](2L))
  }
})

test_that("the default thread count comes from the option, then the environment", {
  limit <- morvane:::thread_limit()
  unset <- c(MORVANE_THREADS = NA, OMP_NUM_THREADS = NA)
  withr::local_envvar(c(unset, OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = NA))
  withr::local_options(morvane.threads = NULL)
  limit <- morvane:::thread_limit()
  procs <- morvane:::processors()
  expect_identical(exact_threads(), as.integer(min(max(1, procs %/% 2), limit)))

  cases <- list(
    list(option = 3, env = c(MORVANE_THREADS = "2"), want = 3),
    list(option = NULL, env = c(MORVANE_THREADS = "2", OMP_NUM_THREADS = "3"), want = 2),
    list(option = NULL, env = c(OMP_NUM_THREADS = "3,2"), want = 3),
    list(option = NULL, env = c(MORVANE_THREADS = "many", OMP_NUM_THREADS = "2"), want = 2),
    list(option = NULL, env = c(MORVANE_THREADS = "0", OMP_NUM_THREADS = "1"), want = 1)
  )
  for (case in cases) {
    withr::with_options(list(morvane.threads = case$option), {
      withr::with_envvar(case$env, {
        expect_identical(exact_threads(), as.integer(min(case$want, limit)), info = deparse(case))
      })
    })
  }

  withr::local_options(morvane.threads = 1e6)
  expect_identical(exact_threads(), as.integer(limit))
  withr::with_envvar(c(OMP_THREAD_LIMIT = "1"), expect_identical(exact_threads(), 1L))
  withr::with_envvar(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), {
    expect_identical(exact_threads(), as.integer(min(2, limit)))
  })
  withr::with_envvar(c(`_R_CHECK_LIMIT_CORES_` = "false"), {
    expect_identical(exact_threads(), as.integer(limit))
  })

  for (bad in list(0, 2.5, "4", NA)) {
    withr::with_options(list(morvane.threads = bad), {
      expect_error(exact_threads(), "must be a positive whole number",
        class = "morvane_error_argument")
    })
  }
})

test_that("a long input without nthreads uses the default", {
  withr::local_options(morvane.threads = 2)
  x <- c(1e20, rep(1, 1e5), -1e20)
  expect_identical(exact_sum(x), 1e5)
  withr::local_options(morvane.threads = "two")
  expect_error(exact_sum(x), class = "morvane_error_argument")
})

test_that("every family checks the option, for short inputs and long ones", {
  withr::local_options(morvane.threads = "two")
  short <- list(
    sum_list = function() exact_sum(1, 2),
    dot = function() exact_dot(c(1, 2), c(3, 4)),
    crossprod = function() exact_crossprod(diag(2)),
    colSums = function() exact_colSums(diag(2)),
    rowsum = function() exact_rowsum(diag(2), 1:2),
    cumsum = function() exact_cumsum(c(1, 2)),
    rollsum = function() exact_rollsum(c(1, 2, 3), 2),
    var = function() exact_var(c(1, 2, 3)),
    # The ways that never use threads read it all the same.
    sum_short = function() exact_sum(1:3),
    sum_flag = function() exact_sum(c(1, NA), na.rm = TRUE),
    mean_short = function() exact_mean(c(1, 2)),
    cumsum_null = function() exact_cumsum(NULL),
    rowsum_empty = function() exact_rowsum(numeric(0), numeric(0))
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    big <- bit64::as.integer64(1:3)
    short <- c(short, list(
      int64_sum = function() exact_sum(big),
      int64_mean = function() exact_mean(big),
      int64_cumsum = function() exact_cumsum(big),
      int64_dot = function() exact_dot(big, big),
      int64_rowsum = function() exact_rowsum(big, c(1, 1, 2)),
      int64_rollsum = function() exact_rollsum(big, 2)
    ))
  }
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sparse <- Matrix::Matrix(c(1, 0, 0, 2), 2, sparse = TRUE)
    short <- c(short, list(
      sparse_sum = function() exact_sum(sparse),
      sparse_mean = function() exact_mean(sparse),
      sparse_colSums = function() exact_colSums(sparse),
      sparse_crossprod = function() exact_crossprod(sparse),
      sparse_rowsum = function() exact_rowsum(sparse, 1:2)
    ))
  }
  mo <- moments(c(1, 2, 3))
  short <- c(short, list(moments_var = function() exact_var(mo), moments_sd = function() exact_sd(mo)))
  for (name in names(short)) {
    expect_error(short[[name]](), "option 'morvane.threads' must be a positive whole number",
      class = "morvane_error_argument", info = name
    )
  }
  # nor is it read when nthreads is given.
  expect_identical(exact_sum(1:3, nthreads = 1), 6L)
  expect_identical(exact_var(mo, nthreads = 1), 1)
  n <- 70000
  x <- as.double(seq_len(n))
  m <- matrix(x)
  calls <- list(
    sum = function() exact_sum(x),
    mean = function() exact_mean(x),
    dot = function() exact_dot(x, x),
    crossprod = function() exact_crossprod(m),
    tcrossprod = function() exact_tcrossprod(t(m)),
    colSums = function() exact_colSums(m),
    rowMeans = function() exact_rowMeans(m),
    rowsum = function() exact_rowsum(m, rep(1:2, n / 2)),
    rowmean = function() exact_rowmean(m, rep(1:2, n / 2)),
    cumsum = function() exact_cumsum(x),
    int_cumsum = function() exact_cumsum(seq_len(n)),
    colCumsums = function() exact_colCumsums(m),
    rollsum = function() exact_rollsum(x, 2),
    var = function() exact_var(x),
    cor = function() exact_cor(x, x),
    colVars = function() exact_colVars(m),
    weighted_mean = function() exact_weighted_mean(x, x),
    threads = function() exact_threads()
  )
  for (name in names(calls)) {
    expect_error(calls[[name]](), "option 'morvane.threads' must be a positive whole number",
      class = "morvane_error_argument", info = name
    )
  }
  # An explicit count does not read it.
  expect_identical(exact_dot(x, x, nthreads = 1), sum(x * x))
})

test_that("row sums and means are the oracle's for every thread count", {
  skip_without_oracle()
  # A few kinds of rows, each with its oracle, repeated down a matrix long
  # enough for the threads, so that the cuts between them fall among all
  # kinds. Wide-range rows, ties and cancellation settle by the cascades;
  # the rest reach the accumulators.
  set.seed(21)
  wide <- lapply(1:12, function(i) rnorm(4) * 10^runif(4, -300, 300))
  exact <- c(
    wide,
    list(
      c(1, 2^-53, 0, 0), c(1, 2^-53, 2^-1074, 0), c(1e300, 1, -1e300, 2^-60),
      c(3 * 2^-1074, -2^-1074, 0, 0), c(.Machine$double.xmax, .Machine$double.xmax, 0, 0),
      c(0.1, 0.2, 0.3, -0.6), c(-0, -0, -0, -0)
    )
  )
  special <- list(c(1, NA, 2, 3), c(NaN, 1, 2, 3), c(Inf, 1, 2, 3), c(Inf, -Inf, 1, 2))
  kinds <- c(exact, special)
  want <- vapply(exact, oracle_sum, 0)
  want_mean <- vapply(exact, oracle_mean, 0)
  want <- c(want, NA, NaN, Inf, NaN)
  want_mean <- c(want_mean, NA, NaN, Inf, NaN)
  take <- rep_len(seq_along(kinds), 3e5)
  m <- do.call(rbind, kinds)[take, ]
  for (t in thread_counts) {
    expect_bits(exact_rowSums(m, nthreads = t), want[take])
    expect_bits(exact_rowMeans(m, nthreads = t), want_mean[take])
  }
  # Under NA removal the NA and NaN rows keep three values.
  kept <- c(oracle_sum(c(1, 2, 3)), oracle_mean(c(1, 2, 3)))
  for (t in c(1, 7)) {
    got <- exact_rowSums(m, na.rm = TRUE, nthreads = t)
    expect_bits(got[take %in% (length(exact) + 1:2)], rep(kept[1], sum(take %in% (length(exact) + 1:2))))
  }
})

test_that("integer row sums and means on threads keep each row's NA to itself", {
  set.seed(4)
  m <- matrix(sample(-1e6:1e6, 4e5, TRUE), 1e5, 4)
  m[7, 2] <- NA
  want <- rowSums(m) # integers: base R's sums are exact here
  want_mean <- (m[, 1] + m[, 2] + m[, 3] + m[, 4]) / 4
  for (t in thread_counts) {
    expect_identical(exact_rowSums(m, nthreads = t), want)
    expect_identical(exact_rowMeans(m, nthreads = t), want_mean)
    expect_identical(exact_rowSums(m, na.rm = TRUE, nthreads = t)[7], sum(m[7, ], na.rm = TRUE) + 0)
  }
})
