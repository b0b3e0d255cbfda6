# The slow corners: each row the ratio of morvane's median to a peer's,
# measured side by side in one run, beside its target, held or missed.
# One thread unless the row names more: morvane through nthreads = 1, the
# peers on one thread too (data.table's threads set to one; collapse,
# matrixStats, Matrix and the reference BLAS have one by default).
#
#   Rscript bench/r/corners.R            every row (make bench-corners); writes
#                                        bench/CORNERS.md
#   MORVANE_BENCH_QUICK=1 Rscript ...    small sizes, output to a temp dir, only
#                                        to show that the rows still run
#   MORVANE_CORNERS=rollmean,contention  only the rows whose id starts so
#
# Each row runs `rounds` alternating bench::mark() rounds of both calls; the
# ratio is that of the medians over all rounds, the spread the least and
# greatest ratio of one round's medians. The machine is shared: expect the
# peers' figures to move from run to run.
suppressPackageStartupMessages({
  library(morvane)
  library(bench)
})

quick <- nzchar(Sys.getenv("MORVANE_BENCH_QUICK"))
only <- strsplit(Sys.getenv("MORVANE_CORNERS"), ",", fixed = TRUE)[[1]]
options(morvane.threads = 1)
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (have("data.table")) invisible(data.table::setDTthreads(1))
rounds <- if (quick) 2 else as.integer(Sys.getenv("MORVANE_CORNERS_ROUNDS", "7"))
size <- function(full, small) if (quick) small else full
set.seed(20270103)
wide <- function(n) rnorm(n) * 10^runif(n, -300, 300)

results <- list()

# Both calls in every round, in alternating order; medians over all rounds.
# A heavy row (seconds per call) takes two rounds of one call each.
side_by_side <- function(ours, peer, env, heavy = FALSE) {
  times <- list(ours = numeric(), peer = numeric())
  per_round <- numeric()
  mem <- c(ours = NA_real_, peer = NA_real_)
  for (r in seq_len(if (heavy) 2 else rounds)) {
    exprs <- list(ours = ours, peer = peer)
    if (r %% 2 == 0) exprs <- rev(exprs)
    m <- bench::mark(exprs = exprs, env = env, check = FALSE, min_time = if (heavy) 0 else 0.2,
      min_iterations = if (heavy) 1 else 3, max_iterations = 2000, filter_gc = FALSE,
      time_unit = "s")
    for (k in seq_len(nrow(m))) {
      name <- names(exprs)[k]
      times[[name]] <- c(times[[name]], as.numeric(m$time[[k]]))
      mem[[name]] <- as.numeric(m$mem_alloc[[k]])
    }
    med <- setNames(as.numeric(m$median), names(exprs))
    per_round <- c(per_round, med[["ours"]] / med[["peer"]])
  }
  list(ours = median(times$ours), peer = median(times$peer),
    spread = range(per_round), mem = mem)
}

# One row: setup() returns the environment both calls see.
corner <- function(id, label, size_label, ours, peer, peer_label, target, setup,
                   memory = FALSE, heavy = FALSE) {
  if (length(only) && !any(startsWith(id, only))) return(invisible())
  env <- setup()
  m <- side_by_side(substitute(ours), substitute(peer), env, heavy)
  ratio <- m$ours / m$peer
  results[[length(results) + 1]] <<- data.frame(
    id = id, corner = label, size = size_label, peer = peer_label,
    ours_ms = 1e3 * m$ours, peer_ms = 1e3 * m$peer, ratio = ratio,
    spread = sprintf("%.2f-%.2f", m$spread[1], m$spread[2]), target = target,
    held = if (ratio <= target) "held" else "missed",
    mem = if (memory) sprintf("%.3g of the peer's", m$mem[["ours"]] / m$mem[["peer"]]) else ""
  )
  r <- results[[length(results)]]
  cat(sprintf("%-22s %-16s ratio %6.2f (%s), target %g: %s %s\n", id, size_label, ratio,
    r$spread, target, r$held, r$mem))
  rm(env)
  invisible(gc())
}

corner("rollmean wide", "`exact_rollmean(x, 100)`, values over 10^+-300", "10^6",
  exact_rollmean(x, 100), data.table::frollmean(x, 100), "`data.table::frollmean(x, 100)`", 2,
  function() list2env(list(x = wide(size(1e6, 1e5)))))

for (groups in c(1e4, 1e5, 1e6)) {
  corner(sprintf("rowmean wide %g", groups),
    sprintf("`exact_rowmean(x, g)`, values over 10^+-300, %s groups", formatC(groups, format = "d", big.mark = ",")),
    "2 x 10^6", exact_rowmean(x, g), collapse::fmean(x, g), "`collapse::fmean(x, g)`", 1.5,
    function() {
      n <- size(2e6, 2e5)
      list2env(list(x = wide(n), g = sample.int(min(groups, n / 2), n, TRUE)))
    })
}

corner("rowVars short", "`exact_rowVars(X)`, rows of 10", "10^6 x 10",
  exact_rowVars(X), matrixStats::rowVars(X), "`matrixStats::rowVars(X)`", 1.5,
  function() list2env(list(X = matrix(rnorm(size(1e7, 1e5)), ncol = 10))))
corner("colVars short", "`exact_colVars(X)`, columns of 10", "10 x 10^6",
  exact_colVars(X), matrixStats::colVars(X), "`matrixStats::colVars(X)`", 1.5,
  function() list2env(list(X = matrix(rnorm(size(1e7, 1e5)), nrow = 10))))

# A dgCMatrix built column by column (rsparsematrix() would take far
# longer at 10%). The cross-products are timed on 10^4 rows: at 10^6 x 1000
# a single call of Matrix's takes seconds at 1% and half a minute at 10%,
# and morvane's far longer.
sparse_of <- function(nrow, ncol, density) {
  per_col <- round(nrow * density)
  i <- unlist(lapply(seq_len(ncol), function(j) sort(sample.int(nrow, per_col)))) - 1L
  new("dgCMatrix", i = i, p = as.integer(c(0, cumsum(rep(per_col, ncol)))),
    x = rnorm(length(i)), Dim = as.integer(c(nrow, ncol)))
}
if (have("Matrix")) {
  suppressPackageStartupMessages(library(Matrix))
  for (density in c(0.01, 0.1)) {
    label <- sprintf("%g%%", 100 * density)
    corner(sprintf("sparse rowSums %s", label), sprintf("sparse `exact_rowSums(S)`, %s stored", label),
      "10^6 x 1000", exact_rowSums(S), Matrix::rowSums(S), "`Matrix::rowSums(S)`", 1.5,
      function() list2env(list(S = sparse_of(size(1e6, 1e4), 1000, density))), memory = TRUE)
    corner(sprintf("sparse crossprod %s", label), sprintf("sparse `exact_crossprod(S)`, %s stored", label),
      "10^4 x 1000", exact_crossprod(S), Matrix::crossprod(S), "`Matrix::crossprod(S)`", 1.5,
      function() list2env(list(S = sparse_of(size(1e4, 1e3), 1000, density))), memory = TRUE,
      heavy = density > 0.05)
  }
}

corner("sum 10", "`exact_sum(x)` of 10 values", "10", exact_sum(x), sum(x), "`sum(x)`", 1.5,
  function() list2env(list(x = rnorm(10))))
if (have("data.table")) {
  # datatable.optimize = 1 keeps GForce out: both calls run per group in R.
  old_optimize <- options(datatable.optimize = 1L)
  corner("by group", "`dt[, exact_sum(v), by = g]`, 10^5 groups", "10^6",
    dt[, exact_sum(v), by = g], dt[, sum(v), by = g], "`dt[, sum(v), by = g]` without GForce", 2,
    function() {
      n <- size(1e6, 1e4)
      dt <- data.table::data.table(g = sample.int(min(1e5, n / 10), n, TRUE), v = rnorm(n))
      env <- list2env(list(dt = dt))
      env
    })
  options(old_optimize)
}
corner("weighted mean", "`exact_weighted_mean(x, w)`", "10^6",
  exact_weighted_mean(x, w), collapse::fmean(x, w = w), "`collapse::fmean(x, w = w)`", 1.5,
  function() list2env(list(x = rnorm(size(1e6, 1e4)), w = runif(size(1e6, 1e4)))))
corner("crossprod", "`exact_crossprod(X)`", "10^5 x 50", exact_crossprod(X), crossprod(X),
  sprintf("`crossprod(X)` (%s)", basename(extSoftVersion()[["BLAS"]])), 2,
  function() list2env(list(X = matrix(rnorm(size(5e6, 5e4)), ncol = 50))))
corner("cumsum 1e20", "`exact_cumsum(x)`, +-1e20 in every second value", "10^5",
  exact_cumsum(x), cumsum(x), "`cumsum(x)`", 3,
  function() {
    x <- rnorm(size(1e5, 1e4))
    even <- seq(2, length(x), 2)
    x[even] <- sample(c(-1e20, 1e20), length(even), TRUE)
    list2env(list(x = x))
  })
corner("sum 1e7", "`exact_sum(x)`", "10^7", exact_sum(x), collapse::fsum(x), "`collapse::fsum(x)`", 1,
  function() list2env(list(x = rnorm(size(1e7, 1e5)))))

# Threads on a busy machine: three processes spinning on three of the six
# cores this row runs on; 6-thread exact_sum against one thread, both under
# that load. The spinners are forks of this process, stopped at the end.
contention <- function() {
  cores <- as.integer(strsplit(system("sed -n 's/^Cpus_allowed_list:\\s*//p' /proc/self/status",
    intern = TRUE), ",")[[1]] |> lapply(function(r) {
      ends <- as.integer(strsplit(r, "-")[[1]])
      seq(ends[1], ends[length(ends)])
    }) |> unlist())
  if (length(cores) < 6 || !nzchar(Sys.which("taskset"))) {
    cat("contention: needs taskset and 6 cores, skipped\n")
    return(invisible())
  }
  run_on <- paste(cores[1:6], collapse = ",")
  # Every thread of this process (OpenMP's pool among them) on those cores.
  system(sprintf("taskset -a -p -c %s %d > /dev/null", run_on, Sys.getpid()))
  spinners <- lapply(1:3, function(k) parallel::mcparallel(repeat {}, silent = TRUE))
  on.exit({
    for (s in spinners) tools::pskill(s$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(spinners, wait = TRUE))  # killed: no results
    system(sprintf("taskset -a -p -c %s %d > /dev/null", paste(cores, collapse = ","), Sys.getpid()))
  })
  for (k in 1:3) system(sprintf("taskset -p -c %d %d > /dev/null", cores[k], spinners[[k]]$pid))
  Sys.sleep(0.2)
  # 10^8 is the target; the shorter calls show what one parallel region
  # still costs when a thread of it waits for a busy core.
  for (n in c(1e8, 1e7, 1e6)) {
    corner(if (n == 1e8) "contention" else sprintf("contention %g", n),
      "`exact_sum(x, nthreads = 6)`, 3 busy threads on 3 of its 6 cores", sprintf("10^%d", log10(n)),
      exact_sum(x, nthreads = 6), exact_sum(x, nthreads = 1),
      "`exact_sum(x, nthreads = 1)` under the same load", 1,
      function() list2env(list(x = rnorm(size(n, n / 100)))))
  }
}
if (!length(only) || any(startsWith("contention", only))) contention()

res <- do.call(rbind, results)
fmt <- function(x) formatC(x, digits = 3, format = "g")
table_md <- c(
  "| corner | size | peer | ours ms | peer ms | ratio | spread | target | | memory |",
  "|---|---|---|---:|---:|---:|---|---:|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %.2f | %s | %g | %s | %s |", res$corner, res$size, res$peer,
    fmt(res$ours_ms), fmt(res$peer_ms), res$ratio, res$spread, res$target, res$held, res$mem)
)
cat("", table_md, sep = "\n")
if (!quick && !length(only)) {
  out <- file.path("bench", "CORNERS.md")
  load <- tryCatch(readLines("/proc/loadavg", 1), error = function(e) "")
  writeLines(c("# The slow corners", "",
    sprintf("Run on %s UTC by `make bench-corners`, %d rounds per row; %s; load average at the end: %s.",
      format(Sys.time(), tz = "UTC"), rounds, R.version.string, load), "",
    "Ratios of medians, morvane's to the peer's, measured side by side in one run; one thread unless",
    "the row says otherwise. Spread: the least and greatest ratio of one round.", "", table_md), out)
  cat("wrote", out, "\n")
}
