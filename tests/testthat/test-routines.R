# The fifteen registered routines called as a caller of the package's C
# interface calls them: by their registered symbols, with their documented
# arguments, against their documented results.

routine <- function(name) get(paste0("C_", name), envir = asNamespace("morvane"))
call_routine <- function(name, args) {
  f <- routine(name)
  a <- args
  # Spelled out, so that an error names the arguments, not their values.
  switch(length(a) + 1L,
    .Call(f),
    .Call(f, a[[1]]),
    .Call(f, a[[1]], a[[2]]),
    .Call(f, a[[1]], a[[2]], a[[3]]),
    .Call(f, a[[1]], a[[2]], a[[3]], a[[4]]),
    .Call(f, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]]),
    .Call(f, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]])
  )
}

documented_arities <- c(
  mrv_selftest = 1L, mrv_sum = 2L, mrv_info = 0L, mrv_mean = 2L, mrv_dot = 2L,
  mrv_cumsum = 1L, mrv_crossprod = 5L, mrv_acc_new = 0L, mrv_acc_add = 3L,
  mrv_acc_merge = 2L, mrv_acc_negate = 1L, mrv_acc_value = 2L, mrv_colsums = 4L,
  mrv_rowsums = 4L, mrv_by = 6L
)

test_that("the fifteen routines are registered with their documented arities", {
  registered <- getDLLRegisteredRoutines("morvane")$.Call
  for (name in names(documented_arities)) {
    expect_identical(registered[[name]]$numParameters, documented_arities[[name]], info = name)
    expect_identical(routine(name)$numParameters, documented_arities[[name]], info = name)
  }
})

with_status <- function(value, status) structure(value, mrv_status = status)
scaled_a <- (1 + 2^-52) * 2^996
scaled_b <- 1 + 2^-52

# Each row: the routine, its arguments, the documented result (attributes
# included: a result without a status must carry none).
routine_cases <- list(
  # Running sums.
  list("mrv_cumsum", list(numeric(0)), numeric(0)),
  list("mrv_cumsum", list(character(0)), numeric(0)),
  list("mrv_cumsum", list(c(0.1, 0.2, 0.3)), c(0.1, 0.1 + 0.2, 0.6)),
  list("mrv_cumsum", list(c(1e308, 1e308, -1e308)), c(1e308, Inf, 1e308)),
  list("mrv_cumsum", list(c(1, NA, 2)), c(1, NA, NA)),
  list("mrv_cumsum", list(c(1, NaN, NA, 2)), c(1, NaN, NA, NA)),
  list("mrv_cumsum", list(c(Inf, 1, -Inf, 2)), c(Inf, Inf, NaN, NaN)),
  list("mrv_cumsum", list(c(1L, NA, 3L)), c(1, NA, NA)),
  list("mrv_cumsum", list(c(TRUE, FALSE, TRUE)), c(1, 1, 2)),
  list("mrv_cumsum", list(c(a = 1, b = 2)), c(1, 3)),
  # Sums and means of lists.
  list("mrv_sum", list(list(), FALSE), 0),
  list("mrv_mean", list(list(), FALSE), NaN),
  list("mrv_sum", list(list(c(1e100, 1, -1e100)), FALSE), 1),
  list("mrv_mean", list(list(c(0.1, 0.2, 0.3)), FALSE), 0.2),
  list("mrv_sum", list(list(c(1e308, 1e308)), FALSE), Inf),
  list("mrv_mean", list(list(c(1e308, 1e308, 1e308)), FALSE), 1e308),
  list("mrv_sum", list(list(1:3, c(TRUE, NA)), FALSE), NA_real_),
  list("mrv_sum", list(list(1:3, c(TRUE, NA)), TRUE), 7),
  list("mrv_mean", list(list(NA_integer_), FALSE), NA_real_),
  list("mrv_mean", list(list(NA_integer_), TRUE), NaN),
  list("mrv_sum", list(list(c(1, NaN, NA)), FALSE), NA_real_),
  list("mrv_sum", list(list(c(1, NaN)), FALSE), NaN),
  list("mrv_sum", list(list(c(1, NaN, NA)), TRUE), 1),
  list("mrv_sum", list(list(c(1, NaN)), TRUE), 1),
  list("mrv_sum", list(list(c(1, NaN)), NA), NaN),
  list("mrv_sum", list(list(c(Inf, -Inf)), FALSE), NaN),
  list("mrv_sum", list(list(c(Inf, 1)), FALSE), Inf),
  list("mrv_sum", list(list(1, 2i), FALSE), 1 + 2i),
  list("mrv_mean", list(list(c(1, 3), 2i), FALSE), complex(real = 4 / 3, imaginary = 2 / 3)),
  list("mrv_mean", list(list(complex(0)), FALSE), complex(real = NaN, imaginary = NaN)),
  list("mrv_sum", list(list(1, complex(0)), FALSE), 1 + 0i),
  list("mrv_sum", list(list(complex(real = 1, imaginary = NaN), 2), TRUE), 2 + 0i),
  list("mrv_sum", list(list("a", 1:2), FALSE), 3),
  list("mrv_mean", list(list(1:5e9), FALSE), with_status(NA_real_, "count")),
  list("mrv_selftest", list(c(1, 2, 3)), c(6, 6)),
  # Dot products and cross-products.
  list("mrv_dot", list(numeric(0), numeric(0)), 0),
  list("mrv_dot", list(c(3, 1), c(1 / 3, -1)), -2^-54),
  list("mrv_dot", list(c(1e100, 1, -1e100), c(1, 1, 1)), 1),
  # The error term of a product found through the scaled split.
  list("mrv_dot", list(c(scaled_a, scaled_a * scaled_b), c(scaled_b, -1)), 2^892),
  list("mrv_dot", list(c(1e200, 1), c(1e200, 1)), Inf),
  list("mrv_dot", list(c(1e200, -1e200), c(1e200, 1e200)), NaN),
  list("mrv_dot", list(c(Inf, 1), c(0, 1)), NaN),
  list("mrv_dot", list(c(1, NA), c(NaN, 1)), NA_real_),
  list("mrv_dot", list(1:3, c(TRUE, FALSE, TRUE)), 4),
  list("mrv_crossprod", list(c(1, 2, 3, 4), NULL, 2, 2, 2), matrix(c(5, 11, 11, 25), 2)),
  list("mrv_crossprod", list(c(1, 2, 3, 4), c(1, 1), 2, 2, 1), matrix(c(3, 7), 2)),
  list("mrv_crossprod", list(numeric(0), NULL, 0, 2, 2), matrix(0, 2, 2)),
  list("mrv_crossprod", list(c(1, 2), numeric(0), 2, 1, 0), matrix(numeric(0), 1, 0)),
  # Column and row sums.
  list("mrv_colsums", list(numeric(0), 3, 0, FALSE), numeric(0)),
  list("mrv_colsums", list(numeric(0), 0, 3, FALSE), c(0, 0, 0)),
  list("mrv_rowsums", list(numeric(0), 0, 3, FALSE), numeric(0)),
  list("mrv_rowsums", list(numeric(0), 3, 0, FALSE), c(0, 0, 0)),
  list("mrv_colsums", list(c(0.1, 0.2, 0.3, 1e16, 1, -1e16), 3, 2, FALSE), c(0.6, 1)),
  list("mrv_rowsums", list(c(0.1, 1e16, 0.2, 1, 0.3, -1e16), 2, 3, FALSE), c(0.6, 1)),
  list("mrv_colsums", list(c(1, NA, 2, 4, 5, 6), 3, 2, FALSE), c(NA, 15)),
  list("mrv_colsums", list(c(1, NA, 2, 4, 5, 6), 3, 2, NA), c(NA, 15)),
  list("mrv_colsums", list(c(1, NA, 2, 4, 5, 6), 3, 2, TRUE), c(3, 15)),
  list("mrv_colsums", list(c(NaN, NA, 1, NaN), 2, 2, FALSE), c(NA, NaN)),
  list("mrv_colsums", list(c(Inf, 1, Inf, -Inf), 2, 2, FALSE), c(Inf, NaN)),
  list("mrv_colsums", list(c(Inf, 1, Inf, -Inf), 2, 2, TRUE), c(Inf, NaN)),
  list("mrv_colsums", list(c(1L, NA, 3L, 4L), 2, 2, FALSE), c(NA, 7)),
  list("mrv_colsums", list(c(1L, NA, 3L, 4L), 2, 2, TRUE), c(1, 7)),
  list("mrv_rowsums", list(c(1L, NA, 3L, 4L), 2, 2, FALSE), c(4, NA)),
  list("mrv_colsums", list(c(TRUE, TRUE, FALSE, TRUE), 2, 2, FALSE), c(2, 1)),
  list("mrv_colsums", list(c(1, 2, 3, 4), 2.9, 2, FALSE), c(3, 7)),
  # Grouped sums.
  list("mrv_by", list(c(1, 2, 3, 4, 10, 20, 30, 40), 4, 2, c(1L, 2L, 1L, 2L), 2, FALSE),
    matrix(c(4, 6, 40, 60), 2)),
  list("mrv_by", list(c(1, 2, 3), 3, 1, c(1L, 3L, 3L), 3, FALSE), matrix(c(1, 0, 5), 3)),
  list("mrv_by", list(c(1, NA, 2, 5), 4, 1, c(1L, 1L, 1L, 2L), 2, FALSE), matrix(c(NA, 5), 2)),
  list("mrv_by", list(c(1, NA, 2, 5), 4, 1, c(1L, 1L, 1L, 2L), 2, TRUE), matrix(c(3, 5), 2)),
  list("mrv_by", list(c(Inf, -Inf, 1), 3, 1, c(1L, 1L, 2L), 2, FALSE), matrix(c(NaN, 1), 2)),
  list("mrv_by", list(numeric(0), 0, 2, integer(0), 3, FALSE), matrix(0, 3, 2)),
  list("mrv_by", list(numeric(0), 0, 2, integer(0), 0, FALSE), matrix(numeric(0), 0, 2)),
  list("mrv_by", list(numeric(0), 3, 0, c(1L, 2L, 1L), 2, FALSE), matrix(numeric(0), 2, 0)),
  list("mrv_by", list(c(1e16, 1, -1e16), 3, 1, c(1L, 1L, 1L), 1, FALSE), matrix(1, 1, 1))
)

test_that("the routines give their documented results", {
  for (case in routine_cases) {
    expect_identical(call_routine(case[[1]], case[[2]]), case[[3]],
      info = paste(case[[1]], deparse(case[[2]], width.cutoff = 500L)[1])
    )
  }
})

test_that("the documented finite results are the oracle's", {
  skip_without_oracle()
  expect_bits(c(0.1, 0.1 + 0.2, 0.6), oracle_prefixes(c(0.1, 0.2, 0.3)))
  expect_bits(0.2, oracle_mean(c(0.1, 0.2, 0.3)))
  expect_bits(0.6, oracle_sum(c(0.1, 0.2, 0.3)))
  expect_bits(-2^-54, oracle_dot(c(3, 1), c(1 / 3, -1)))
  expect_bits(2^892, oracle_dot(c(scaled_a, scaled_a * scaled_b), c(scaled_b, -1)))
  expect_bits(1e308, oracle_mean(c(1e308, 1e308, 1e308)))
  expect_bits(c(4 / 3, 2 / 3), c(oracle_mean(c(1, 3), 3), oracle_mean(2, 3)))
})

test_that("the routines' own errors and the build description", {
  expect_error(.Call(routine("mrv_selftest"), 1:3), "mrv_selftest() needs a double vector",
    fixed = TRUE
  )
  info <- .Call(routine("mrv_info"))
  expect_named(info, c("core", "core_revision", "large_threshold", "simd", "fma_hardware"))
  expect_identical(info[1:4], list(
    core = "superaccumulator", core_revision = "1", large_threshold = 128L, simd = "sse2"
  ))
  expect_type(info$fma_hardware, "logical")
  expect_length(info$fma_hardware, 1L)
  expect_false(is.na(info$fma_hardware))
})

test_that("the accumulator kinds and strategies the routines choose give the oracle's sums", {
  skip_without_oracle()
  set.seed(26)
  values <- function(n) rnorm(n) * 2^sample(-60:60, n, TRUE)
  # A character element counts towards the length only: the large
  # accumulator for a short vector, the same bits.
  x <- values(10)
  expect_identical(call_routine("mrv_sum", list(list(x, character(200)), FALSE)), oracle_sum(x))
  expect_identical(call_routine("mrv_sum", list(list(x), FALSE)), oracle_sum(x))
  # Dot products of 63 pairs (small accumulator) and 64 (large).
  for (n in c(63, 64)) {
    u <- values(n)
    v <- values(n)
    expect_bits(call_routine("mrv_dot", list(u, v)), oracle_dot(u, v))
  }
  # Columns of 127 and 128 rows, and of 5000 (two blocks); rows of a
  # matrix of 1025 rows (two blocks of rows).
  for (nrow in c(127, 128, 5000)) {
    m <- matrix(values(2 * nrow), nrow)
    want <- c(oracle_sum(m[, 1]), oracle_sum(m[, 2]))
    expect_bits(call_routine("mrv_colsums", list(m, nrow, 2, FALSE)), want)
  }
  m <- matrix(values(1025 * 3), 1025)
  expect_bits(call_routine("mrv_rowsums", list(m, 1025, 3, FALSE)), apply(m, 1, oracle_sum))
  # Grouped sums: 16385 cells take the sorted strategy, the same columns in
  # two halves the cell strategy; groups of 127 and 128 rows in the sorted
  # strategy.
  g <- rep_len(1:113, 300)
  m <- matrix(values(300 * 145), 300)
  whole <- call_routine("mrv_by", list(m, 300, 145, g, 113, FALSE))
  halves <- cbind(
    call_routine("mrv_by", list(m[, 1:72], 300, 72, g, 113, FALSE)),
    call_routine("mrv_by", list(m[, 73:145], 300, 73, g, 113, FALSE))
  )
  expect_identical(whole, halves)
  expect_bits(whole[5, 7], oracle_sum(m[g == 5, 7]))
  column <- values(255)
  codes <- c(rep(1L, 127), rep(2L, 128))
  by <- call_routine("mrv_by", list(column, 255, 1, codes, 16385, FALSE))
  expect_bits(by[1:2, 1], c(oracle_sum(column[1:127]), oracle_sum(column[128:255])))
  expect_identical(by[3:16385, 1], numeric(16383))
})

# The accumulator routines, with their documented arguments: an object, the
# values and na_rm to add; two objects to merge.
acc_of <- function(x, na_rm = FALSE) {
  call_routine("mrv_acc_add", list(call_routine("mrv_acc_new", list()), x, na_rm))
}
acc_value <- function(acc, n = -1) call_routine("mrv_acc_value", list(acc, n))

test_that("the accumulator routines give their documented results", {
  empty <- call_routine("mrv_acc_new", list())
  value_cases <- list(
    list(empty, -1, 0),
    list(empty, 0, NaN),
    list(acc_of(c(0.1, 0.2, 0.3)), -1, 0.6),
    list(acc_of(c(0.1, 0.2, 0.3)), 3, 0.2),
    list(acc_of(c(0.1, 0.2, 0.3)), -5, 0.6),
    list(acc_of(c(0.1, 0.2, 0.3)), 3.9, 0.2),
    list(acc_of(c(1e16, 1, -1e16)), -1, 1),
    list(acc_of(c(1e308, 1e308)), -1, Inf),
    list(acc_of(c(1e308, 1e308)), 2, 1e308),
    list(acc_of(c(1, 2)), 0, Inf),
    list(acc_of(-1), 0, -Inf),
    list(acc_of(c(1, NA, 2), TRUE), -1, 3),
    list(acc_of(c(1, NA, 2), FALSE), -1, NA_real_),
    list(acc_of(c(1, NA, 2), NA), -1, NA_real_),
    list(acc_of(c(1, NaN), FALSE), -1, NaN),
    list(acc_of(c(NaN, NA), FALSE), -1, NA_real_),
    list(acc_of(c(Inf, 1), FALSE), -1, Inf),
    list(acc_of(c(Inf, 1), TRUE), -1, Inf),
    list(acc_of(c(Inf, -Inf)), -1, NaN),
    list(call_routine("mrv_acc_negate", list(acc_of(c(Inf, 1)))), -1, -Inf),
    list(acc_of(c(1L, NA, 3L), FALSE), -1, NA_real_),
    list(acc_of(c(1L, NA, 3L), TRUE), -1, 4),
    list(acc_of(c(TRUE, TRUE, FALSE)), -1, 2),
    list(acc_of(numeric(0)), -1, 0)
  )
  for (case in value_cases) {
    expect_identical(acc_value(case[[1]], case[[2]]), case[[3]], info = deparse(case[2:3]))
  }
  # One call, several, or two halves merged: the same value.
  x <- c(1e20, 0.1, 0.2, -1e20, 0.3, 2^-60)
  several <- call_routine("mrv_acc_add", list(acc_of(x[1:2]), x[3:6], FALSE))
  merged <- call_routine("mrv_acc_merge", list(acc_of(x[1:3]), acc_of(x[4:6])))
  expect_identical(acc_value(several), acc_value(acc_of(x)))
  expect_identical(acc_value(merged), acc_value(acc_of(x)))
  # Negating twice gives back the record.
  a <- acc_of(c(0.1, -3, Inf))
  negate <- routine("mrv_acc_negate")
  expect_identical(.Call(negate, .Call(negate, a)), a)
  # Objects that are not valid records: the error object.
  size <- "not an accumulator of this build's size"
  bad_cases <- list(
    list("mrv_acc_add", list(1:3, 1, FALSE), size),
    list("mrv_acc_add", list(raw(568), 1, FALSE), "bad magic"),
    list("mrv_acc_merge", list(acc_of(1), raw(0)), size),
    list("mrv_acc_merge", list(raw(568), raw(3)), "bad magic")
  )
  for (case in bad_cases) {
    expect_identical(call_routine(case[[1]], case[[2]]), with_status(raw(0), case[[3]]),
      info = case[[1]]
    )
  }
})
