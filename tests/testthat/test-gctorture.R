# Protection of R objects: with gctorture() on, R collects garbage at every
# allocation, so an object a routine has allocated but not protected is
# freed at once and the result comes out damaged (or R dies). Every routine
# runs on small inputs, over its result paths (statuses, error objects,
# matrices, both accumulator kinds), and must give what it gives without.
# Slow (minutes), so only with MORVANE_GCTORTURE=1.

gctorture_cases <- function() {
  rt <- getDLLRegisteredRoutines("morvane")$.Call
  bad <- unclass(accumulator(1))
  attributes(bad) <- NULL
  bad[1] <- as.raw(0)
  good <- unclass(accumulator(c(0.1, NA)))
  # A count of 2^53, the most a record holds: one more value is refused.
  full <- unclass(Reduce(function(a, i) a + a, 1:53, accumulator(0)))
  huge <- accumulator(.Machine$double.xmax)
  for (i in 1:47) huge <- huge + huge
  big <- c(1e300, seq_len(200), -1e300, Inf)
  m <- matrix(c(1, NA, 3, 1e308, 1e308, -Inf, 2:7), 4)
  list(
    info = function() .Call(rt$mrv_info),
    selftest = function() .Call(rt$mrv_selftest, big),
    sum = function() .Call(rt$mrv_sum, list(1:3, c(0.1, 0.2), TRUE, 1i), FALSE),
    sum_large = function() .Call(rt$mrv_sum, list(big, 1:300), TRUE),
    mean = function() .Call(rt$mrv_mean, list(c(1, NA, 4), 2L), TRUE),
    mean_count = function() .Call(rt$mrv_mean, list(1:5e9), FALSE),
    cumsum = function() .Call(rt$mrv_cumsum, c(1, 1e100, -1e100, NA), 2),
    int_cumsum = function() .Call(rt$mrv_int_cumsum, c(seq_len(70000), NA, 1L) + 0L, 2),
    dot = function() .Call(rt$mrv_dot, 1:200, big[1:200]),
    crossprod = function() .Call(rt$mrv_crossprod, as.double(1:300), NULL, 100, 3, 3),
    crossprod_xy = function() .Call(rt$mrv_crossprod, 1:6, c(TRUE, FALSE, NA), 3, 2, 1),
    strided = function() .Call(rt$mrv_strided_product, m, NULL, 3, 4, 4, c(1, 4, 1, 4)),
    strided_xy = function() .Call(rt$mrv_strided_product, 1:6, c(TRUE, FALSE, NA), 3, 2, 1, c(1, 2, 3, 1)),
    colsums = function() .Call(rt$mrv_colsums, m, 4, 3, FALSE),
    rowsums = function() .Call(rt$mrv_rowsums, m, 4, 3, TRUE),
    colmeans = function() .Call(rt$mrv_colmeans, big, 201, 1, FALSE),
    rowmeans = function() .Call(rt$mrv_rowmeans, 1:12, 3, 4, FALSE),
    by_cells = function() .Call(rt$mrv_by, m, 4, 3, c(1L, 2L, 1L, 2L), 2, FALSE),
    by_sorted = function() .Call(rt$mrv_by, as.double(1:300), 300, 1, rep_len(1:20000, 300), 20000, FALSE),
    acc_new = function() .Call(rt$mrv_acc_new),
    acc_add = function() .Call(rt$mrv_acc_add, good, big, TRUE),
    acc_add_bad = function() .Call(rt$mrv_acc_add, bad, 1, FALSE),
    acc_add_bad_count = function() .Call(rt$mrv_acc_add, full, 1, FALSE),
    acc_add_halves = function() .Call(rt$mrv_acc_add_halves, good, c(1, NA, 2, NA), TRUE),
    acc_merge = function() .Call(rt$mrv_acc_merge, good, good),
    acc_merge_bad = function() .Call(rt$mrv_acc_merge, good, raw(3)),
    acc_negate = function() .Call(rt$mrv_acc_negate, good),
    acc_value = function() .Call(rt$mrv_acc_value, good, 2),
    acc_value_count = function() .Call(rt$mrv_acc_value, good, NA),
    acc_value_overflow = function() .Call(rt$mrv_acc_value, huge, -1),
    # The exported functions over the same ground, with their R code.
    exact_sum = function() exact_sum(1:10, c(1e20, 1, -1e20), na.rm = TRUE),
    exact_mean = function() exact_mean(c(1e308, 1e308, 1)),
    exact_rowsum = function() exact_rowsum(m, c("a", "b", "a", NA)),
    exact_colMeans = function() exact_colMeans(m, na.rm = TRUE),
    exact_tcrossprod = function() exact_tcrossprod(m[, 1:2]),
    accumulator = function() format(acc_merge(accumulator(1:3), accumulator(c(Inf, 2))) - 1)
  )
}

test_that("every routine protects what it allocates", {
  skip_on_cran()
  skip_if(Sys.getenv("MORVANE_GCTORTURE") != "1", "set MORVANE_GCTORTURE=1 (slow)")
  cases <- gctorture_cases()
  expect_same_under_gctorture(cases)
})
