# Row margins on threads and short reductions of wide-range data, sourced by
# suite.R (which defines measure(), exprs_of(), have() and quick). The
# kinds here are rnorm, runif and "wide", whose values are rnorm * 10^runif(-300,
# 300): magnitudes over nearly the whole double range, the hard case for
# short sums (an accumulator per row or per short column pays its full set-up
# and rounding). Rows and means of a 1e6 x 10 matrix on 1, 2 and 6 threads
# beside base R and matrixStats, column sums of a 1e4 x 1000 matrix, and
# exact_sum() of 1e3 values. bench::mark() evaluates in the global
# environment, so the data are global names, removed at the end.
range_kinds <- list(
  rnorm = function(n) rnorm(n),
  runif = function(n) runif(n),
  wide = function(n) rnorm(n) * 10^runif(n, -300, 300)
)
range_rows <- if (quick) 1e4 else 1e6
for (range_kind in names(range_kinds)) {
  Xr <- matrix(range_kinds[[range_kind]](range_rows * 10), range_rows, 10)
  row_sums <- exprs_of(
    rowSums = rowSums(Xr),
    exact_rowSums_1t = exact_rowSums(Xr, nthreads = 1),
    exact_rowSums_2t = exact_rowSums(Xr, nthreads = 2),
    exact_rowSums_6t = exact_rowSums(Xr, nthreads = 6)
  )
  if (have("matrixStats")) row_sums$matrixStats_rowSums2 <- quote(matrixStats::rowSums2(Xr))
  measure("rowSums 1e6 x 10, wide range", range_kind, range_rows, length(Xr), row_sums, "rowSums")
  row_means <- exprs_of(
    rowMeans = rowMeans(Xr),
    exact_rowMeans_1t = exact_rowMeans(Xr, nthreads = 1),
    exact_rowMeans_2t = exact_rowMeans(Xr, nthreads = 2),
    exact_rowMeans_6t = exact_rowMeans(Xr, nthreads = 6)
  )
  if (have("matrixStats")) row_means$matrixStats_rowMeans2 <- quote(matrixStats::rowMeans2(Xr))
  measure("rowMeans 1e6 x 10, wide range", range_kind, range_rows, length(Xr), row_means, "rowMeans")
  rm(Xr)

  Xc <- matrix(range_kinds[[range_kind]](1e7 / if (quick) 100 else 1), if (quick) 100 else 1e4, 1000)
  col_sums <- exprs_of(
    colSums = colSums(Xc),
    exact_colSums_1t = exact_colSums(Xc, nthreads = 1),
    exact_colSums_6t = exact_colSums(Xc, nthreads = 6)
  )
  if (have("matrixStats")) col_sums$matrixStats_colSums2 <- quote(matrixStats::colSums2(Xc))
  measure("colSums 1e4 x 1000, wide range", range_kind, nrow(Xc), length(Xc), col_sums, "colSums")
  rm(Xc)

  xr <- range_kinds[[range_kind]](1e3)
  measure("sum, wide range", range_kind, 1e3, 1e3, exprs_of(
    sum = sum(xr), exact_sum = exact_sum(xr)
  ), "sum")
  rm(xr)
}
rm(range_kinds, range_rows, range_kind, row_sums, row_means, col_sums)
