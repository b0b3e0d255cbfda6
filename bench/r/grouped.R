# Grouped sums, sourced by suite.R (which defines measure(), exprs_of(),
# have(), kinds and quick): exact_rowsum() on one and six threads beside
# collapse's fsum() (on one and six threads) and base rowsum(), on a long
# vector with 1e2, 1e3 and 1e4 groups and on a 1e6 x 10 matrix with 1e3
# groups; and exact_rowmean() beside exact_rowsum() on one thread.
# bench::mark() evaluates in the global environment, so the data are global
# names, removed at the end.
grouped_n <- if (quick) 1e4 else 1e7
grouped_rows <- if (quick) 1e4 else 1e6
grouped_exprs <- function() {
  e <- exprs_of(
    rowsum = rowsum(xg, gg),
    exact_rowsum_1t = exact_rowsum(xg, gg, nthreads = 1),
    exact_rowsum_6t = exact_rowsum(xg, gg, nthreads = 6),
    exact_rowmean_1t = exact_rowmean(xg, gg, nthreads = 1)
  )
  if (have("collapse")) {
    e$collapse_fsum_1t <- quote(collapse::fsum(xg, gg, nthreads = 1))
    e$collapse_fsum_6t <- quote(collapse::fsum(xg, gg, nthreads = 6))
  }
  e
}
for (grouped_kind in names(kinds)) {
  xg <- kinds[[grouped_kind]](grouped_n)
  for (groups in c(1e2, 1e3, 1e4)) {
    gg <- sample.int(groups, grouped_n, replace = TRUE)
    measure(sprintf("rowsum %g, %g groups", grouped_n, groups), grouped_kind, grouped_n,
      grouped_n, grouped_exprs(), "rowsum")
  }
  xg <- matrix(kinds[[grouped_kind]](grouped_rows * 10), grouped_rows, 10)
  gg <- sample.int(1e3, grouped_rows, replace = TRUE)
  measure(sprintf("rowsum %g x 10, 1000 groups", grouped_rows), grouped_kind, grouped_rows,
    length(xg), grouped_exprs(), "rowsum")
}
rm(xg, gg, grouped_kind, grouped_exprs)
