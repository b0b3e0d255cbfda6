# Grouped sums and means of long columns: against the Rmpfr oracle, with
# the same bits for 1, 2, 3 and 7 threads (a column takes one thread per
# 32768 rows, so 7 threads need 229376 rows).
grouped_thread_counts <- c(1, 2, 3, 7)

# A long column whose groups' exact sums are those of short rests: each
# group holds pairs v, -v of values spread over `exponents` and its rest,
# all rows shuffled. The oracle sums the rests.
cancelling_groups <- function(rests, pairs, exponents, seed = 3) {
  set.seed(seed)
  parts <- lapply(seq_along(rests), function(g) {
    v <- rnorm(pairs) * 2^sample(exponents, pairs, replace = TRUE)
    data.frame(x = c(v, -v, rests[[g]]), g = g)
  })
  rows <- do.call(rbind, parts)
  rows[sample.int(nrow(rows)), ]
}

grouped_rests <- list(
  tie = c(1, 2^-53), # a tie: 1 (even)
  above_tie = c(1, 2^-53, 2^-1074),
  thirds = c(1, 1, 2^-52), # a mean of 1/3-ish quotients
  tiny = c(3 * 2^-1074, -2^-1074),
  wide = c(1e300, -1e300, 3.5e-300, 7),
  none = numeric(0)
)

test_that("long grouped sums and means are the oracle's on every thread count", {
  skip_without_oracle()
  # Pairs within the split's range leave cells its bounds cannot settle;
  # pairs beyond it leave the whole column to be summed again.
  for (exponents in list(-20:20, -1000:1000)) {
    d <- cancelling_groups(grouped_rests, 20000, exponents)
    sum_want <- vapply(grouped_rests, oracle_sum, 0)
    mean_want <- vapply(seq_along(grouped_rests), function(g) {
      oracle_mean(grouped_rests[[g]], n = sum(d$g == g))
    }, 0)
    for (t in grouped_thread_counts) {
      info <- sprintf("exponents %d to %d, %d threads", min(exponents), max(exponents), t)
      expect_bits(exact_rowsum(d$x, d$g, nthreads = t)[, 1], sum_want)
      expect_bits(exact_rowmean(d$x, d$g, nthreads = t)[, 1], mean_want)
    }
  }
})

test_that("long grouped sums and means keep their bits across thread counts", {
  set.seed(11)
  n <- 230000
  g <- sample.int(300, n, replace = TRUE)
  columns <- list(
    normal = rnorm(n),
    wide = rnorm(n) * 10^runif(n, -20, 20),
    # Small values first, then large ones: the one-thread stream spills.
    growing = rnorm(n) * rep(c(1, 1e6), c(50000, n - 50000)),
    missing = replace(rnorm(n), c(5, 140000), c(NA, Inf)),
    integers = sample.int(1e6, n, replace = TRUE)
  )
  x <- do.call(cbind, columns)
  one <- list(sum = exact_rowsum(x, g, nthreads = 1), mean = exact_rowmean(x, g, nthreads = 1))
  for (t in grouped_thread_counts[-1]) {
    expect_identical(exact_rowsum(x, g, nthreads = t), one$sum)
    expect_identical(exact_rowmean(x, g, nthreads = t), one$mean)
    expect_identical(exact_rowmean(x, g, na.rm = TRUE, nthreads = t),
      exact_rowmean(x, g, na.rm = TRUE, nthreads = 1))
  }
  expect_identical(exact_rowsum(columns$integers, g, nthreads = 3),
    rowsum(columns$integers, g))
  # The means of the normal column, against the oracle, cell by cell.
  skip_without_oracle()
  means <- vapply(split(columns$normal, g), oracle_mean, 0)
  expect_bits(one$mean[, "normal"], unname(means))
})

test_that("exact_rowmean checks its arguments as exact_rowsum does", {
  cases <- list(
    list(quote(exact_rowmean(1:3, 1:2)), "'group' must have one value per row of 'x' (3), not 2"),
    list(quote(exact_rowmean(array(1:8, c(2, 2, 2)), 1:2)), "'x' must be a vector, a matrix or a data frame"),
    list(quote(exact_rowmean(1:2, list(1, 2))), "'group' must be an atomic vector"),
    list(quote(exact_rowmean(1:2, 1:2, reorder = NA)), "'reorder' must be TRUE or FALSE"),
    list(quote(exact_rowmean(1:2, 1:2, na.rm = "yes")), "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rowmean(1:2, 1:2, nthreads = 0)), "'nthreads' must be a positive whole number"),
    list(quote(exact_rowsum(1:2, 1:2, nthreads = 1.5)), "'nthreads' must be a positive whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "morvane_error_argument")
  }
})
