# Running and rolling sums on threads, sourced by suite.R (which defines
# measure(), exprs_of(), have(), kinds and quick): exact_cumsum on 1, 2 and
# 6 threads beside base cumsum; exact_rollsum on 1 and 6 threads beside
# data.table's frollsum (its default threads, both algorithms); and
# exact_colCumsums on 1 and 6 threads beside matrixStats. bench::mark()
# evaluates in the global environment, so the data are global names,
# removed at the end.
running_sizes <- if (quick) 1e5 else c(1e6, 1e7)
for (running_kind in names(kinds)) {
  for (running_n in running_sizes) {
    xr <- kinds[[running_kind]](running_n)
    measure("cumsum, threads", running_kind, running_n, running_n, exprs_of(
      cumsum = cumsum(xr),
      exact_cumsum_1t = exact_cumsum(xr, nthreads = 1),
      exact_cumsum_2t = exact_cumsum(xr, nthreads = 2),
      exact_cumsum_6t = exact_cumsum(xr, nthreads = 6)
    ), "cumsum")
    if (have("data.table")) {
      measure("rollsum, n = 100, threads", running_kind, running_n, running_n, exprs_of(
        frollsum = data.table::frollsum(xr, 100),
        frollsum_exact = data.table::frollsum(xr, 100, algo = "exact"),
        exact_rollsum_1t = exact_rollsum(xr, 100, nthreads = 1),
        exact_rollsum_6t = exact_rollsum(xr, 100, nthreads = 6)
      ), "frollsum")
    }
    if (have("matrixStats")) {
      Xr <- matrix(xr, ncol = 10)
      measure("colCumsums, 10 columns, threads", running_kind, running_n, running_n, exprs_of(
        matrixStats_colCumsums = matrixStats::colCumsums(Xr),
        exact_colCumsums_1t = exact_colCumsums(Xr, nthreads = 1),
        exact_colCumsums_6t = exact_colCumsums(Xr, nthreads = 6)
      ), "matrixStats_colCumsums")
      rm(Xr)
    }
    rm(xr)
  }
}
rm(running_kind, running_n, running_sizes)
