# Benchmarks of morvane's exact reductions against what an R user would
# pick instead, measured side by side in one run with a fixed seed.
#
#   Rscript bench/r/suite.R            full run: writes bench/RESULTS.md (its
#                                      R section) and bench/sums.png
#   MORVANE_BENCH_QUICK=1 Rscript ...  a few small sizes, output to a temp dir,
#                                      only to show that the suite still runs
suppressPackageStartupMessages({
  library(morvane)
  library(bench)
})

quick <- nzchar(Sys.getenv("MORVANE_BENCH_QUICK"))
# The one-thread figures: a call without nthreads runs on one thread; the
# thread rows name their counts.
options(morvane.threads = 1)
here <- function(...) file.path("bench", ...)
out_dir <- if (quick) tempdir() else here()
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

set.seed(20261218)
sizes <- if (quick) c(1e3, 1e4) else c(1e3, 1e4, 1e5, 1e6, 1e7)
kinds <- list(
  rnorm = function(n) rnorm(n),
  runif = function(n) runif(n),
  wide = function(n) rnorm(n) * 10^runif(n, -20, 20)
)
rows <- list()

# One benchmark group: every expression on the same data, in one bench::mark.
measure <- function(task, kind, n, elements, exprs, base) {
  iters <- if (quick) 3 else max(5, min(200, round(2e8 / max(elements, 1))))
  res <- bench::mark(exprs = exprs, check = FALSE, min_iterations = iters,
    max_iterations = iters, time_unit = "s", filter_gc = FALSE)
  med <- as.numeric(res$median)
  names(med) <- names(exprs)
  for (name in names(exprs)) {
    rows[[length(rows) + 1]] <<- data.frame(
      task = task, kind = kind, n = n, fun = name, median_s = med[[name]],
      ns_per_element = 1e9 * med[[name]] / elements,
      ratio_to_base = med[[name]] / med[[base]]
    )
  }
  invisible(med)
}

exprs_of <- function(...) as.list(substitute(list(...)))[-1]

for (kind in names(kinds)) {
  for (n in sizes) {
    x <- kinds[[kind]](n)
    y <- kinds[[kind]](n)
    xna <- x
    xna[sample(n, max(1, n / 100))] <- NA
    sums <- exprs_of(sum = sum(x), exact_sum = exact_sum(x))
    if (have("matrixStats")) sums$matrixStats_sum2 <- quote(matrixStats::sum2(x))
    if (have("collapse")) sums$collapse_fsum <- quote(collapse::fsum(x))
    if (have("Rmpfr") && n <= 1e4) sums$Rmpfr_sum <- quote(sum(Rmpfr::mpfr(x, 2200)))
    measure("sum", kind, n, n, sums, "sum")
    measure("sum, na.rm, 1% NA", kind, n, n,
      exprs_of(sum = sum(xna, na.rm = TRUE), exact_sum = exact_sum(xna, na.rm = TRUE)), "sum")
    measure("mean", kind, n, n, exprs_of(mean = mean(x), exact_mean = exact_mean(x)), "mean")
    measure("cumsum", kind, n, n, exprs_of(cumsum = cumsum(x), exact_cumsum = exact_cumsum(x)), "cumsum")
    measure("dot", kind, n, n, exprs_of(
      crossprod = crossprod(x, y), `sum(x * y)` = sum(x * y), exact_dot = exact_dot(x, y)
    ), "crossprod")
    measure("accumulator", kind, n, n, exprs_of(
      exact_sum = exact_sum(x), acc_add = acc_add(accumulator(), x)
    ), "exact_sum")
  }
}

# Matrices: margins, grouped sums and cross-products.
mrows <- if (quick) 1e4 else 1e6
for (kind in names(kinds)) {
  X <- matrix(kinds[[kind]](mrows * 10), mrows, 10)
  cells <- length(X)
  measure("colSums", kind, mrows, cells, exprs_of(
    colSums = colSums(X), exact_colSums = exact_colSums(X),
    matrixStats_colSums2 = matrixStats::colSums2(X)
  ), "colSums")
  if (have("matrixStats")) {
    measure("colCumsums", kind, mrows, cells, exprs_of(
      exact_colCumsums = exact_colCumsums(X), matrixStats_colCumsums = matrixStats::colCumsums(X),
      exact_rowCumsums = exact_rowCumsums(X), matrixStats_rowCumsums = matrixStats::rowCumsums(X)
    ), "matrixStats_colCumsums")
  }
  measure("colMeans", kind, mrows, cells, exprs_of(
    colMeans = colMeans(X), exact_colMeans = exact_colMeans(X)
  ), "colMeans")
  measure("rowSums", kind, mrows, cells, exprs_of(
    rowSums = rowSums(X), exact_rowSums = exact_rowSums(X),
    matrixStats_rowSums2 = matrixStats::rowSums2(X)
  ), "rowSums")
  measure("rowMeans", kind, mrows, cells, exprs_of(
    rowMeans = rowMeans(X), exact_rowMeans = exact_rowMeans(X)
  ), "rowMeans")
  for (groups in c(1e3, 1e5)) {
    g <- sample.int(groups, mrows, replace = TRUE)
    grouped <- exprs_of(rowsum = rowsum(X, g), exact_rowsum = exact_rowsum(X, g))
    if (have("collapse")) grouped$collapse_fsum <- quote(collapse::fsum(X, g))
    if (have("data.table")) {
      dt <- data.table::as.data.table(X)
      dt$g <- g
      grouped$data.table <- quote(dt[, lapply(.SD, sum), by = g])
    }
    measure(sprintf("rowsum, %g groups", groups), kind, mrows, cells, grouped, "rowsum")
  }
  Xc <- X[seq_len(min(mrows, 1e5)), ]
  Xc <- cbind(Xc, Xc)
  measure("crossprod 1e5 x 20", kind, nrow(Xc), length(Xc), exprs_of(
    crossprod = crossprod(Xc), exact_crossprod = exact_crossprod(Xc)
  ), "crossprod")
}

# Map and merge over local workers that each hold their own shard of the
# data, against exact_sum() of the same values in one process; and the cost
# per shard beyond that of parallel's own clusterApply() (1000 shards whose
# function returns one value). MORVANE_BENCH_REDUCE_N sets a smaller size on
# a loaded machine.
# (bench::mark() evaluates in the global environment here, so these are
# global names, removed after.)
reduce_workers <- if (quick) 2 else 8
reduce_total <- if (quick) 1e6 else as.numeric(Sys.getenv("MORVANE_BENCH_REDUCE_N", "1e8"))
reduce_cl <- parallel::makePSOCKcluster(reduce_workers)
invisible(parallel::clusterCall(reduce_cl, function(p) .libPaths(p), .libPaths()))
reduce_make <- function(i, n) {
  set.seed(i)
  stats::rnorm(n)
}
environment(reduce_make) <- baseenv()
invisible(parallel::clusterApply(reduce_cl, seq_len(reduce_workers), function(i, n, make) {
  assign(".bench_shard", make(i, n), globalenv())
  NULL
}, n = reduce_total / reduce_workers, make = reduce_make))
reduce_held <- function(i) get(".bench_shard", globalenv())
environment(reduce_held) <- baseenv()
reduce_x <- unlist(lapply(seq_len(reduce_workers), reduce_make, n = reduce_total / reduce_workers))
reduce_label <- sprintf("map and merge, %d workers", reduce_workers)
measure(reduce_label, "rnorm", reduce_total, reduce_total, exprs_of(
  exact_sum = exact_sum(reduce_x),
  exact_reduce = exact_reduce(seq_len(reduce_workers), reduce_held, backend = reduce_cl)
), "exact_sum")
reduce_one <- function(i) 1
environment(reduce_one) <- baseenv()
measure("map and merge, 1000 shards of 1 value", "rnorm", 1000, 1000, exprs_of(
  clusterApply = parallel::clusterApply(reduce_cl, 1:1000, reduce_one),
  exact_reduce = exact_reduce(1:1000, reduce_one, backend = reduce_cl)
), "clusterApply")
parallel::stopCluster(reduce_cl)
rm(reduce_x, reduce_cl, reduce_held, reduce_one, reduce_make)
# Moments: variances, weighted means, column variances and grouped means.
for (kind in names(kinds)) {
  for (n in if (quick) 1e4 else c(1e6, 1e7)) {
    x <- kinds[[kind]](n)
    w <- runif(n)
    measure("var", kind, n, n, exprs_of(
      var = var(x), exact_var = exact_var(x), exact_sd = exact_sd(x)
    ), "var")
    measure("weighted mean", kind, n, n, exprs_of(
      weighted.mean = weighted.mean(x, w), exact_weighted_mean = exact_weighted_mean(x, w)
    ), "weighted.mean")
  }
  X <- matrix(kinds[[kind]](mrows * 10), mrows, 10)
  if (have("matrixStats")) {
    measure("colVars", kind, mrows, length(X), exprs_of(
      matrixStats_colVars = matrixStats::colVars(X), exact_colVars = exact_colVars(X)
    ), "matrixStats_colVars")
  }
  for (groups in c(1e3, 1e5)) {
    g <- sample.int(groups, mrows, replace = TRUE)
    measure(sprintf("rowmean, %g groups", groups), kind, mrows, length(X), exprs_of(
      exact_rowsum = exact_rowsum(X, g), exact_rowmean = exact_rowmean(X, g)
    ), "exact_rowsum")
  }
}
# integer64 (bit64's class), against bit64's own methods; and integer
# running sums, which are integers as in base R.
if (have("bit64")) {
  for (n in sizes) {
    x64 <- bit64::as.integer64(sample.int(.Machine$integer.max, n, TRUE)) * 1000L
    measure("integer64 sum", "int64", n, n, exprs_of(
      bit64_sum = sum(x64), exact_sum = exact_sum(x64)
    ), "bit64_sum")
    measure("integer64 mean", "int64", n, n, exprs_of(
      bit64_mean = mean(x64), exact_mean = exact_mean(x64)
    ), "bit64_mean")
    measure("integer64 cumsum", "int64", n, n, exprs_of(
      bit64_cumsum = cumsum(x64), exact_cumsum = exact_cumsum(x64)
    ), "bit64_cumsum")
  }
}
for (n in sizes) {
  xi <- sample.int(1000L, n, TRUE)
  measure("integer cumsum", "int", n, n, exprs_of(
    cumsum = cumsum(xi), exact_cumsum = exact_cumsum(xi)
  ), "cumsum")
}
# Running sums where the certified prefix often cannot decide: prices that
# cancel near zero, and half-units of the last place (exact ties).
tie_prone <- list(
  prices = function(n) round(rnorm(n) * 100) / 100,
  halves = function(n) c(1, sample(c(-1, 1), n - 1, TRUE) * 2^-53)
)
for (kind in names(tie_prone)) {
  for (n in sizes) {
    x <- tie_prone[[kind]](n)
    measure("cumsum, tie-prone", kind, n, n, exprs_of(cumsum = cumsum(x), exact_cumsum = exact_cumsum(x)), "cumsum")
  }
}

# Sparse matrices of the Matrix package, 1% of the entries stored: against
# Matrix's own methods.
if (have("Matrix")) {
  srows <- if (quick) 1e4 else 1e6
  S <- Matrix::rsparsematrix(srows, 100, density = 0.01)
  stored <- length(S@x)
  measure("sparse colSums", "rnorm", srows, stored, exprs_of(
    colSums = Matrix::colSums(S), exact_colSums = exact_colSums(S)
  ), "colSums")
  measure("sparse rowSums", "rnorm", srows, stored, exprs_of(
    rowSums = Matrix::rowSums(S), exact_rowSums = exact_rowSums(S)
  ), "rowSums")
  measure("sparse crossprod", "rnorm", srows, stored, exprs_of(
    crossprod = Matrix::crossprod(S), exact_crossprod = exact_crossprod(S)
  ), "crossprod")
}
# Rolling sums: the exact ones against data.table's fast and exact
# algorithms (the exact one with data.table's default threads, and with one
# thread, as morvane's runs).
if (have("data.table")) {
  one_thread_exact <- function(x, k) {
    old <- data.table::setDTthreads(1)
    on.exit(data.table::setDTthreads(old))
    data.table::frollsum(x, k, algo = "exact")
  }
  for (kind in names(kinds)) {
    for (n in if (quick) 1e4 else c(1e6, 1e7)) {
      x <- kinds[[kind]](n)
      for (k in if (n > 1e6) 100 else c(100, 1000)) {
        rolling <- exprs_of(
          frollsum = data.table::frollsum(x, k),
          frollsum_exact = data.table::frollsum(x, k, algo = "exact"),
          exact_rollsum = exact_rollsum(x, k), exact_rollmean = exact_rollmean(x, k)
        )
        if (k == 100) rolling$frollsum_exact_1_thread <- quote(one_thread_exact(x, k))
        measure(sprintf("rollsum, n = %d", k), kind, n, n, rolling, "frollsum")
      }
    }
  }
}

# Threads: 1, 2 and 6 threads beside base R, collapse and the memory floor.
source(here("r", "threads.R"), local = TRUE)
# The moments on threads.
source(here("r", "moments.R"), local = TRUE)
# Exact products: the matrix products on threads, the paths of the dot.
source(here("r", "products.R"), local = TRUE)
source(here("r", "rows.R"), local = TRUE)
source(here("r", "grouped.R"), local = TRUE)
# Running and rolling sums on threads.
source(here("r", "running.R"), local = TRUE)
# Running sums by group.
source(here("r", "grouped_running.R"), local = TRUE)

# Rolling variances and standard deviations beside the exact rolling sums
# of the same data, and (when data.table has it) its rolling variance.
for (kind in names(kinds)) {
  for (n in if (quick) 1e4 else c(1e6, 1e7)) {
    x <- kinds[[kind]](n)
    rolling <- exprs_of(
      exact_rollsum = exact_rollsum(x, 100),
      exact_rollvar = exact_rollvar(x, 100), exact_rollsd = exact_rollsd(x, 100)
    )
    if (have("data.table") && exists("frollvar", asNamespace("data.table"))) {
      rolling$frollvar <- quote(data.table::frollvar(x, 100))
    }
    measure("rollvar, n = 100", kind, n, n, rolling, "exact_rollsum")
  }
}

# The Euclidean norm beside the root of the sum of squares in doubles.
for (kind in names(kinds)) {
  for (n in if (quick) 1e4 else c(1e3, 1e6)) {
    x <- kinds[[kind]](n)
    measure("norm, type 2", kind, n, n, exprs_of(
      sqrt_sum_squares = sqrt(sum(x^2)), exact_norm = exact_norm(x, "2")
    ), "sqrt_sum_squares")
  }
}

# Grouped variances beside the grouped means of the same data.
for (kind in names(kinds)) {
  mrows <- if (quick) 1e4 else 1e6
  X <- matrix(kinds[[kind]](mrows * 10), mrows)
  for (groups in c(1e3, 1e5)) {
    g <- sample.int(groups, mrows, replace = TRUE)
    measure(sprintf("rowvar, %g groups", groups), kind, mrows, length(X), exprs_of(
      exact_rowmean = exact_rowmean(X, g), exact_rowvar = exact_rowvar(X, g),
      exact_rowsd = exact_rowsd(X, g)
    ), "exact_rowmean")
  }
}

results <- do.call(rbind, rows)

machine <- function() {
  cpu <- tryCatch(system("lscpu | sed -n 's/^Model name: *//p'", intern = TRUE), error = function(e) "")
  sprintf("%s, %d cores; %s; BLAS: %s", paste(cpu, collapse = " "), parallel::detectCores(),
    R.version.string, basename(extSoftVersion()[["BLAS"]]))
}

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "g")
table_md <- c(
  "| task | input | n | function | median | ns/element | ratio to base |",
  "|---|---|---:|---|---:|---:|---:|",
  sprintf("| %s | %s | %g | %s | %s s | %s | %s |", results$task, results$kind, results$n,
    results$fun, fmt(results$median_s), fmt(results$ns_per_element), fmt(results$ratio_to_base, 2))
)
# The speed targets: each the ratio of two medians of this run, at most
# `bound` on rnorm data and at most 1.5 times that on the other kinds.
targets <- read.table(header = TRUE, sep = ",", strip.white = TRUE, text = "
  task,                n,   fun,             against,     bound
  sum,                 1e3, exact_sum,       sum,         3
  sum,                 1e6, exact_sum,       sum,         1
  sum,                 1e7, exact_sum,       sum,         1
  sum; na.rm; 1% NA,   1e6, exact_sum,       sum,         1.5
  mean,                1e6, exact_mean,      mean,        0.6
  cumsum,              1e6, exact_cumsum,    cumsum,      5
  cumsum,              1e5, exact_cumsum,    cumsum,      2
  cumsum,              1e7, exact_cumsum,    cumsum,      1.5
  dot,                 1e6, exact_dot,       crossprod,   2
  dot,                 1e6, exact_dot,       sum(x * y),  1
  crossprod 1e5 x 20,  1e5, exact_crossprod, crossprod,   8
  colSums,             1e6, exact_colSums,   colSums,     1.2
  colMeans,            1e6, exact_colMeans,  colMeans,    1.2
  rowSums,             1e6, exact_rowSums,   rowSums,     1.5
  rowsum; 1000 groups, 1e6, exact_rowsum,    rowsum,      1
  accumulator,         1e6, acc_add,         exact_sum,   1.1
  var,                 1e6, exact_var,       var,         2
  var,                 1e7, exact_var,       var,         2
  var,                 1e6, exact_sd,        var,         2
  var,                 1e7, exact_sd,        var,         2
  weighted mean,       1e6, exact_weighted_mean, weighted.mean, 1
  colVars,             1e6, exact_colVars,   matrixStats_colVars, 2
  rowmean; 1000 groups, 1e6, exact_rowmean,  exact_rowsum, 1.5
  rowmean; 100000 groups, 1e6, exact_rowmean, exact_rowsum, 1.5
  sum; threads,        1e8, exact_sum_6t,   sum,         0.15
  sum; threads,        1e8, exact_sum_6t,   collapse_fsum_6t, 1.5
  sum; threads,        1e8, exact_sum_6t,   read_floor_6t, 2
  mean; threads,       1e8, exact_mean_6t,  mean,        0.15
  mean; threads,       1e8, exact_mean_6t,  collapse_fmean_6t, 1.5
  mean; threads,       1e8, exact_mean_6t,  read_floor_6t, 2
  dot; threads,        1e8, exact_dot_6t,   crossprod,   0.15
  dot; threads,        1e8, exact_dot_6t,   read_floor_6t, 2
  colSums 1e6 x 10; threads, 1e6, exact_colSums_6t, colSums, 0.15
  colSums 1e6 x 10; threads, 1e6, exact_colSums_6t, collapse_fsum_6t, 1.5
  colSums 1e6 x 10; threads, 1e6, exact_colSums_6t, read_floor_6t, 2
  rollsum; n = 100,    1e6, exact_rollsum,   frollsum,    3
  rollsum; n = 100,    1e7, exact_rollsum,   frollsum,    3
  rollsum; n = 100,    1e6, exact_rollsum,   frollsum_exact, 0.1
  rollsum; n = 100,    1e7, exact_rollsum,   frollsum_exact, 0.1
  rollsum; n = 1000,   1e6, exact_rollsum,   frollsum_exact, 0.02
  colCumsums,          1e6, exact_colCumsums, matrixStats_colCumsums, 3
  var; threads,        1e7, exact_var_6t,    exact_var_1t, 0.35
  var; threads,        1e7, exact_var_6t,    var,         1
  colVars 1e6 x 10; threads, 1e6, exact_colVars_6t, exact_colVars_1t, 0.35
  colVars 1e6 x 10; threads, 1e6, exact_colVars_6t, matrixStats_colVars, 1
  dot; product paths,  1e6, exact_dot,       crossprod,   1
  crossprod 1e4 x 200; wide = 10^+-150; threads, 1e4, exact_crossprod_1t, crossprod, 3
  crossprod 1e4 x 200; wide = 10^+-150; threads, 1e4, exact_crossprod_6t, crossprod, 1
  rowSums 1e6 x 10; wide range, 1e6, exact_rowSums_1t, rowSums, 1.5
  rowMeans 1e6 x 10; wide range, 1e6, exact_rowMeans_1t, rowMeans, 1.5
  colSums 1e4 x 1000; wide range, 1e4, exact_colSums_1t, colSums, 1.2
  sum; wide range,     1e3, exact_sum,       sum,         1.5
  rowsum 1e+07; 1000 groups, 1e7, exact_rowsum_1t, collapse_fsum_1t, 1
  rowsum 1e+06 x 10; 1000 groups, 1e6, exact_rowsum_1t, collapse_fsum_1t, 1
  rowsum 1e+07; 1000 groups, 1e7, exact_rowmean_1t, exact_rowsum_1t, 1.5
  cumsum; threads,     1e6, exact_cumsum_6t, cumsum,      1
  cumsum; threads,     1e7, exact_cumsum_6t, cumsum,      1
  cumsum; threads,     1e7, exact_cumsum_1t, cumsum,      1.5
  rollsum; n = 100; threads, 1e6, exact_rollsum_1t, frollsum, 3
  rollsum; n = 100; threads, 1e6, exact_rollsum_6t, frollsum_exact, 0.1
  rollsum; n = 100; threads, 1e7, exact_rollsum_6t, frollsum_exact, 0.1
  colCumsums; 10 columns; threads, 1e6, exact_colCumsums_6t, matrixStats_colCumsums, 1
  colCumsums; 10 columns; threads, 1e7, exact_colCumsums_6t, matrixStats_colCumsums, 1
  cumsum by group; 10 groups, 1e6, exact_cumsum, collapse_fcumsum, 2
  cumsum by group; 1000 groups, 1e6, exact_cumsum, collapse_fcumsum, 2
  cumsum by group; 100000 groups, 1e6, exact_cumsum, collapse_fcumsum, 2
  cumsum by group; 10 groups, 1e6, exact_cumsum_factor, collapse_fcumsum_factor, 2
  cumsum by group; 1000 groups, 1e6, exact_cumsum_factor, collapse_fcumsum_factor, 2
  cumsum by group; 100000 groups, 1e6, exact_cumsum_factor, collapse_fcumsum_factor, 2
  rollvar; n = 100,    1e6, exact_rollvar,   exact_rollsum, 2
  rollvar; n = 100,    1e7, exact_rollvar,   exact_rollsum, 2
  norm; type 2,        1e6, exact_norm,      sqrt_sum_squares, 1.5
  rowvar; 1000 groups, 1e6, exact_rowvar,    exact_rowmean, 1.5
  rowvar; 100000 groups, 1e6, exact_rowvar,  exact_rowmean, 1.5
")
targets$task <- gsub(";", ",", targets$task)
ratio_of <- function(t, kind) {
  at <- results$task == t$task & results$kind == kind & results$n == t$n
  num <- results$median_s[at & results$fun == t$fun]
  den <- results$median_s[at & results$fun == t$against]
  if (length(num) == 1 && length(den) == 1) num / den else NA_real_
}
target_md <- c(
  "| task | n | ratio | bound | rnorm | runif | wide | |",
  "|---|---:|---|---:|---:|---:|---:|---|",
  vapply(seq_len(nrow(targets)), function(i) {
    t <- targets[i, ]
    r <- vapply(names(kinds), function(k) ratio_of(t, k), numeric(1))
    # The wide-range targets are about the hard data: the bound holds for every kind.
    slack <- if (grepl("wide range", t$task, fixed = TRUE)) 1 else 1.5
    held <- !anyNA(r) && r[["rnorm"]] <= t$bound && all(r[names(r) != "rnorm"] <= slack * t$bound)
    sprintf("| %s | %g | `%s` / `%s` | %g | %s | %s | %s | %s |", t$task, t$n, t$fun, t$against,
      t$bound, fmt(r[["rnorm"]], 2), fmt(r[["runif"]], 2), fmt(r[["wide"]], 2),
      if (anyNA(r)) "not measured" else if (held) "held" else "missed")
  }, character(1))
)

# The map-and-merge targets: at least 4 times faster than one process, and
# under 1 ms per shard beyond clusterApply()'s own.
reduce_targets <- local({
  at <- function(task, fun) results$median_s[results$task == task & results$fun == fun]
  speed <- at(reduce_label, "exact_reduce") / at(reduce_label, "exact_sum")
  per_shard <- (at("map and merge, 1000 shards of 1 value", "exact_reduce") -
    at("map and merge, 1000 shards of 1 value", "clusterApply")) / 1000
  c(
    sprintf("| %s (rnorm only) | %g | `exact_reduce` / `exact_sum` | 0.25 | %s | | | %s |",
      reduce_label, results$n[results$task == reduce_label][1], fmt(speed, 2),
      if (speed <= 0.25) "held" else "missed"),
    sprintf("| map and merge, cost per shard beyond clusterApply | 1000 | ms | 1 | %s | | | %s |",
      fmt(1e3 * per_shard, 2), if (per_shard < 1e-3) "held" else "missed")
  )
})
target_md <- c(target_md, reduce_targets)

section <- c(
  "<!-- r-suite:start -->",
  "## R functions",
  "",
  sprintf("Run on %s, %s, by `make bench`.", format(Sys.Date()), machine()),
  "Medians of `bench::mark`; each ratio is to the base R function on the same data in the same run.",
  "", "### Targets", "",
  "Each target is the ratio of two medians of this run: at most the bound on `rnorm` data,",
  "and at most 1.5 times the bound on the other kinds (the bound itself for the \"wide range\" tasks,",
  "whose `wide` kind spreads the values over 10^-300 to 10^300).", "", target_md,
  "", "### All figures", "", table_md, "", "![ns per element of the sums](sums.png)", "<!-- r-suite:end -->"
)

results_file <- file.path(out_dir, "RESULTS.md")
old <- if (file.exists(results_file)) readLines(results_file) else "# Benchmarks"
start <- grep("<!-- r-suite:start -->", old, fixed = TRUE)
end <- grep("<!-- r-suite:end -->", old, fixed = TRUE)
new <- if (length(start) && length(end)) {
  c(old[seq_len(start - 1)], section, old[-seq_len(end)])
} else {
  c(old, "", section)
}
writeLines(new, results_file)

sums <- results[results$task == "sum" & results$kind == "rnorm", c("n", "fun", "ns_per_element")]
source(here("r", "speed-picture.R"))
sums$machine <- speed_picture_machine()
# The vignette plots these figures.
csv <- if (quick) file.path(out_dir, "bench_sums.csv") else file.path("inst", "extdata", "bench_sums.csv")
write.csv(sums, csv, row.names = FALSE)
plot_speed_picture(sums, file.path(out_dir, "sums.png"), sums$machine[[1]])
cat("wrote", results_file, "and", file.path(out_dir, "sums.png"), "\n")
