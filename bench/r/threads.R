# The threaded reductions, sourced by suite.R (which defines measure(),
# exprs_of(), have(), kinds and quick): exact_sum, exact_mean, exact_dot and
# exact_colSums on 1, 2 and 6 threads beside base R, collapse's threaded
# forms, and the memory floor, a streaming read of the same data on 1 and 6
# threads (morvane:::read_floor). bench::mark() evaluates in the global
# environment, so the data are global names, removed at the end.
thread_n <- if (quick) 1e5 else 1e8
thread_rows <- if (quick) 1e4 else 1e6
for (thread_kind in names(kinds)) {
  xt <- kinds[[thread_kind]](thread_n)
  yt <- kinds[[thread_kind]](thread_n)
  floors <- exprs_of(
    read_floor_1t = morvane:::read_floor(xt, 1),
    read_floor_6t = morvane:::read_floor(xt, 6)
  )
  sums <- c(exprs_of(
    sum = sum(xt),
    exact_sum_1t = exact_sum(xt, nthreads = 1),
    exact_sum_2t = exact_sum(xt, nthreads = 2),
    exact_sum_6t = exact_sum(xt, nthreads = 6)
  ), floors)
  if (have("collapse")) sums$collapse_fsum_6t <- quote(collapse::fsum(xt, nthreads = 6))
  measure("sum, threads", thread_kind, thread_n, thread_n, sums, "sum")

  means <- c(exprs_of(
    mean = mean(xt),
    exact_mean_1t = exact_mean(xt, nthreads = 1),
    exact_mean_2t = exact_mean(xt, nthreads = 2),
    exact_mean_6t = exact_mean(xt, nthreads = 6)
  ), floors)
  if (have("collapse")) means$collapse_fmean_6t <- quote(collapse::fmean(xt, nthreads = 6))
  measure("mean, threads", thread_kind, thread_n, thread_n, means, "mean")

  # Two vectors read: the floor reads both.
  measure("dot, threads", thread_kind, thread_n, thread_n, exprs_of(
    crossprod = crossprod(xt, yt),
    exact_dot_1t = exact_dot(xt, yt, nthreads = 1),
    exact_dot_2t = exact_dot(xt, yt, nthreads = 2),
    exact_dot_6t = exact_dot(xt, yt, nthreads = 6),
    read_floor_6t = c(morvane:::read_floor(xt, 6), morvane:::read_floor(yt, 6))
  ), "crossprod")
  rm(xt, yt)

  Xt <- matrix(kinds[[thread_kind]](thread_rows * 10), thread_rows, 10)
  cols <- exprs_of(
    colSums = colSums(Xt),
    exact_colSums_1t = exact_colSums(Xt, nthreads = 1),
    exact_colSums_2t = exact_colSums(Xt, nthreads = 2),
    exact_colSums_6t = exact_colSums(Xt, nthreads = 6),
    read_floor_6t = morvane:::read_floor(Xt, 6)
  )
  if (have("collapse")) cols$collapse_fsum_6t <- quote(collapse::fsum(Xt, nthreads = 6))
  measure("colSums 1e6 x 10, threads", thread_kind, thread_rows, length(Xt), cols, "colSums")
  rm(Xt)
}
rm(thread_kind, floors, sums, means, cols)
