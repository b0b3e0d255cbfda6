# Old/new timings of morvane's benchmark rows, side by side in one run: two
# builds of the package, each installed into its own R library, loaded in
# two persistent worker processes (one package name cannot be loaded twice
# in one R process). Both workers make the same data with the same seed;
# each row's expression then runs in the old worker and in the new one in
# alternating short rounds, so that a busy spell of the shared machine falls
# on both. Only the public R API is called, so both builds run the same R
# code of this script.
#
#   Rscript bench/r/compare.R OLD_LIB NEW_LIB [quick]
#
# OLD_LIB and NEW_LIB are library folders, each holding an installed
# morvane (e.g. made by R CMD INSTALL -l OLD_LIB morvane_x.tar.gz).
# "quick" runs smaller sizes and fewer rounds, to show that the script runs.
# The table is printed and written to $MORVANE_COMPARE_OUT, else to
# bench/COMPARE.md (a full run) or to $TMPDIR/morvane-compare-quick.md (a
# quick run; /tmp without TMPDIR). Calls without nthreads run on one thread
# (options(morvane.threads = 1)); the thread rows name their counts.
#
# new/old is the median of every new-build iteration over the median of
# every old-build iteration, all rounds pooled; the spread is the range of
# the per-round ratios (each round's new median over its old median).
# "same" says whether both builds returned the same bits (an MD5 of the
# serialized result of one call). Giving one library twice measures the
# noise of the method on the machine of the moment.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2 || length(args) > 3 || (length(args) == 3 && args[[3]] != "quick")) {
  stop("usage: Rscript bench/r/compare.R OLD_LIB NEW_LIB [quick]", call. = FALSE)
}
libs <- c(old = args[[1]], new = args[[2]])
for (lib in libs) {
  if (!file.exists(file.path(lib, "morvane", "DESCRIPTION"))) {
    stop(sprintf("no installed morvane in library '%s'", lib), call. = FALSE)
  }
}
libs <- setNames(normalizePath(libs), names(libs))
quick <- length(args) == 3

# The bench folder, from this script's own path (bench/r/compare.R).
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script) == 1) dirname(dirname(normalizePath(script))) else "bench"
out_file <- Sys.getenv("MORVANE_COMPARE_OUT")
if (!nzchar(out_file)) {
  # (R's own temporary directory goes when the script ends.)
  tmp <- Sys.getenv("TMPDIR", "/tmp")
  out_file <- if (quick) file.path(tmp, "morvane-compare-quick.md") else file.path(bench_dir, "COMPARE.md")
}

rounds <- if (quick) 5 else 12
# Seconds of timed calls per round and build, and the bounds on the number
# of calls a round makes.
round_time <- if (quick) 0.03 else 0.2
min_calls <- 3
max_calls <- 20000
calibrate_time <- if (quick) 0.01 else 0.05
seed <- 20261218

S <- function(full, small) if (quick) small else full
# The sizes, defined in both workers; the rows use these names.
sizes <- list(
  n5 = S(1e5, 1e4),     # exact_cumsum at 10^5
  n6 = S(1e6, 1e5),     # the 10^6 vector rows
  n7 = S(1e7, 1e6),     # the 10^7 vector rows
  n8 = S(1e8, 1e7),     # the threaded sums, means and dot products
  mr = S(1e6, 1e5),     # rows of the 10-column matrices
  cr = S(1e4, 1e3),     # rows of the 1000-column wide-range matrix
  xr = S(1e5, 1e4),     # rows of the 20-column cross-product
  pr = S(1e4, 2e3)      # rows of the 200-column cross-product
)
p10 <- function(n) sprintf("10^%d", round(log10(n)))
for (nm in names(sizes)) assign(paste0("s_", nm), p10(sizes[[nm]]))

# The rows, in groups that share their data. group(size, data, ...): `size`
# labels every call of the group, `data` makes the group's variables in
# each worker (after set.seed), and each further argument is one row, the
# call to time; a named argument's name is that row's size label instead.
groups <- list()
group <- function(size, data, ...) {
  calls <- as.list(substitute(list(...)))[-1]
  labels <- names(calls)
  if (is.null(labels)) labels <- rep("", length(calls))
  labels[labels == ""] <- size
  groups[[length(groups) + 1]] <<- list(data = substitute(data), calls = unname(calls),
    sizes = labels)
}

group("short", {
  x10 <- rnorm(10)
  x100 <- rnorm(100)
  X10 <- matrix(rnorm(100), 10, 10)
},
  "10" = exact_sum(x10),
  "100" = exact_sum(x100),
  "10" = exact_mean(x10),
  "10 x 10" = exact_colSums(X10),
  "10" = exact_var(x10)
)
group("10^3", {
  x3 <- rnorm(1e3)
  x3w <- rnorm(1e3) * 10^runif(1e3, -300, 300)
},
  exact_sum(x3),
  "10^3, wide range" = exact_sum(x3w)
)
group(s_n5, {
  x5 <- rnorm(n5)
},
  exact_cumsum(x5)
)
group(s_n6, {
  x <- rnorm(n6)
  y <- rnorm(n6)
  w <- runif(n6)
  xna <- x
  xna[sample(n6, n6 / 100)] <- NA
},
  exact_sum(x),
  exact_sum(xna, na.rm = TRUE),
  exact_mean(x),
  exact_dot(x, y),
  exact_weighted_mean(x, w),
  acc_add(accumulator(), x),
  exact_cumsum(x, nthreads = 6),
  exact_rollsum(x, 100),
  exact_rollsum(x, 100, nthreads = 6)
)
# Running sums by group, as the suite's rows give them (integer groups and
# a factor's codes; normal and wide-range values, 10^-20 to 10^20).
group(paste(s_n6, "by group"), {
  xg <- rnorm(n6)
  xgw <- rnorm(n6) * 10^runif(n6, -20, 20)
  g10 <- sample.int(10, n6, replace = TRUE)
  g5 <- sample.int(1e5, n6, replace = TRUE)
  f10 <- factor(g10)
  f3 <- factor(sample.int(1e3, n6, replace = TRUE))
  f5 <- factor(g5)
},
  "10 groups" = exact_cumsum(xg, g10),
  "10^5 groups" = exact_cumsum(xg, g5),
  "10 levels" = exact_cumsum(xg, f10),
  "10^5 levels" = exact_cumsum(xg, f5),
  "10 groups, wide range" = exact_cumsum(xgw, g10),
  "10 levels, wide range" = exact_cumsum(xgw, f10),
  "10^3 levels, wide range" = exact_cumsum(xgw, f3),
  "10^5 levels, wide range" = exact_cumsum(xgw, f5)
)
group(paste(s_n6, "values to 10^+-150"), {
  xw <- rnorm(n6) * 10^runif(n6, -150, 150)
  yw <- rnorm(n6) * 10^runif(n6, -150, 150)
},
  exact_dot(xw, yw)
)
# Products to 10^-600: a third of them below 2^-960, the rare branch of
# the products formed scaled.
group(paste(s_n6, "values to 10^+-300"), {
  xt <- rnorm(n6) * 10^runif(n6, -300, 300)
  yt <- rnorm(n6) * 10^runif(n6, -300, 300)
},
  exact_dot(xt, yt)
)
group(s_n7, {
  x <- rnorm(n7)
  g <- sample.int(1e3, n7, replace = TRUE)
},
  exact_sum(x),
  exact_cumsum(x),
  exact_cumsum(x, nthreads = 2),
  exact_cumsum(x, nthreads = 6),
  exact_var(x),
  exact_var(x, nthreads = 2),
  exact_var(x, nthreads = 6),
  exact_sd(x),
  exact_rollsum(x, 100),
  exact_rollsum(x, 100, nthreads = 6),
  exact_rowsum(x, g)
)
group(s_n6, {
  x <- rnorm(n6)
  y <- x + rnorm(n6)
  # Values of 10^-300 to 10^300, and squares and products far beyond the
  # doubles or below them; values of 10^-150 to 10^150, whose squares and
  # products stay within them.
  xw <- rnorm(n6) * 10^runif(n6, -300, 300)
  yw <- rnorm(n6) * 10^runif(n6, -300, 300)
  xm <- rnorm(n6) * 10^runif(n6, -150, 150)
  wm <- runif(n6) * 10^runif(n6, -150, 150)
},
  "10^6, rnorm" = exact_sd(x),
  "10^6, rnorm" = exact_cor(x, y),
  "10^6, values to 10^+-150" = exact_var(xm),
  "10^6, values to 10^+-150" = exact_cor(xm, wm),
  "10^6, values to 10^+-150" = exact_weighted_mean(xm, wm),
  "10^6, values to 10^+-300" = exact_var(xw),
  "10^6, values to 10^+-300" = exact_sd(xw),
  "10^6, values to 10^+-300" = exact_cor(xw, yw),
  "10^6, values to 10^+-300" = exact_weighted_mean(xw, abs(yw))
)
group(paste(s_mr, "x 10"), {
  X <- matrix(rnorm(mr * 10), mr, 10)
  g3 <- sample.int(1e3, mr, replace = TRUE)
  g5 <- sample.int(1e5, mr, replace = TRUE)
},
  exact_colSums(X),
  exact_colSums(X, nthreads = 2),
  exact_colSums(X, nthreads = 6),
  exact_colMeans(X),
  exact_rowSums(X),
  exact_rowMeans(X),
  exact_colVars(X),
  exact_colVars(X, nthreads = 2),
  exact_colVars(X, nthreads = 6),
  exact_rowVars(X),
  exact_rowVars(X, nthreads = 6),
  exact_colCumsums(X),
  exact_colCumsums(X, nthreads = 6),
  exact_rowsum(X, g3),
  exact_rowmean(X, g3),
  exact_rowmean(X, g5)
)
group(paste("10 x", s_mr), {
  Xs <- matrix(rnorm(mr * 10), 10, mr)
},
  exact_colVars(Xs),
  exact_colSds(Xs),
  exact_colVars(Xs, nthreads = 6)
)
group(paste(s_mr, "x 10, wide range"), {
  Xw <- matrix(rnorm(mr * 10) * 10^runif(mr * 10, -300, 300), mr, 10)
},
  exact_rowSums(Xw),
  exact_rowSums(Xw, nthreads = 6),
  exact_rowMeans(Xw),
  exact_rowMeans(Xw, nthreads = 6)
)
group(paste(s_cr, "x 1000, wide range"), {
  Xc <- matrix(rnorm(cr * 1000) * 10^runif(cr * 1000, -300, 300), cr, 1000)
},
  exact_colSums(Xc)
)
group(paste(s_xr, "x 20"), {
  X <- matrix(rnorm(xr * 10), xr, 10)
  X <- cbind(X, X)
},
  exact_crossprod(X)
)
group(paste(s_pr, "x 200"), {
  Xp <- matrix(rnorm(pr * 200), pr, 200)
},
  exact_crossprod(Xp),
  exact_crossprod(Xp, nthreads = 2),
  exact_crossprod(Xp, nthreads = 6)
)
group(paste(s_pr, "x 200, values to 10^+-150"), {
  Xq <- matrix(rnorm(pr * 200) * 10^runif(pr * 200, -150, 150), pr, 200)
},
  exact_crossprod(Xq),
  exact_crossprod(Xq, nthreads = 6)
)
group(s_n8, {
  x <- rnorm(n8)
  y <- rnorm(n8)
},
  exact_sum(x, nthreads = 1),
  exact_sum(x, nthreads = 2),
  exact_sum(x, nthreads = 6),
  exact_mean(x, nthreads = 1),
  exact_mean(x, nthreads = 2),
  exact_mean(x, nthreads = 6),
  exact_dot(x, y, nthreads = 1),
  exact_dot(x, y, nthreads = 2),
  exact_dot(x, y, nthreads = 6)
)

# Worker side. These functions are defined here at top level, so they go
# to the workers without this process's data; there they run in the
# worker's global environment, where the group's data are.
worker_init <- function(lib, sizes) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages({
    library(morvane)
    library(bench)
  })
  options(morvane.threads = 1)
  list2env(sizes, globalenv())
  path <- normalizePath(find.package("morvane"))
  so <- list.files(file.path(path, "libs"), pattern = "\\.(so|dll)$", full.names = TRUE)
  list(path = path, version = as.character(packageVersion("morvane")),
    so_md5 = unname(tools::md5sum(so[1])), pid = Sys.getpid())
}
worker_data <- function(data, seed) {
  before <- ls(globalenv(), all.names = TRUE)
  set.seed(seed)
  eval(data, globalenv())
  setdiff(ls(globalenv(), all.names = TRUE), before)
}
worker_drop <- function(names) {
  rm(list = names, envir = globalenv())
  invisible(gc(FALSE))
}
# One call, untimed: the MD5 of its serialized result (or the error).
worker_check <- function(call) {
  tryCatch({
    r <- eval(call, globalenv())
    f <- tempfile()
    on.exit(unlink(f))
    saveRDS(r, f, compress = FALSE)
    unname(tools::md5sum(f))
  }, error = function(e) paste("error:", conditionMessage(e)))
}
worker_mark <- function(call, min_calls, max_calls, min_time) {
  invisible(gc(FALSE))
  res <- bench::mark(exprs = list(call), env = globalenv(), min_time = min_time,
    min_iterations = min_calls, max_iterations = max_calls, check = FALSE,
    memory = FALSE, filter_gc = FALSE, time_unit = "s")
  as.numeric(res$time[[1]])
}

# MORVANE_COMPARE_ONLY: a regular expression; only the rows whose call
# matches it are timed (e.g. "nthreads = 6").
only <- Sys.getenv("MORVANE_COMPARE_ONLY")
if (nzchar(only)) {
  for (gi in seq_along(groups)) {
    keep <- grepl(only, vapply(groups[[gi]]$calls, function(call) {
      paste(deparse(call, width.cutoff = 500), collapse = " ")
    }, ""))
    groups[[gi]]$calls <- groups[[gi]]$calls[keep]
    groups[[gi]]$sizes <- groups[[gi]]$sizes[keep]
  }
  groups <- Filter(function(gr) length(gr$calls) > 0, groups)
  if (!length(groups)) stop(sprintf("no row matches '%s'", only), call. = FALSE)
}

# MORVANE_COMPARE_WORKERS: worker processes per build (default 1). A
# process can run a little faster or slower than another of the same build
# throughout (where its data and threads land); with more than one, the
# rounds take the processes in turn, so that such offsets average out.
workers <- as.integer(Sys.getenv("MORVANE_COMPARE_WORKERS", "1"))
if (is.na(workers) || workers < 1) stop("MORVANE_COMPARE_WORKERS must be a positive whole number", call. = FALSE)
builds <- rep(names(libs), workers)
cl <- parallel::makePSOCKcluster(length(builds))
info <- parallel::clusterMap(cl, worker_init, unname(libs[builds]), MoreArgs = list(sizes = sizes))
for (i in seq_along(builds)) {
  if (info[[i]]$path != file.path(libs[[builds[i]]], "morvane")) {
    stop(sprintf("an %s worker loaded morvane from %s, not from %s", builds[i], info[[i]]$path,
      libs[[builds[i]]]), call. = FALSE)
  }
}
node <- lapply(c(old = "old", new = "new"), function(b) which(builds == b))
on_node <- function(b, j, f, ...) parallel::clusterCall(cl[node[[b]][j]], f, ...)[[1]]
info <- list(old = info[[node$old[1]]], new = info[[node$new[1]]])
same_build <- info$old$so_md5 == info$new$so_md5
message(sprintf("old: %s\nnew: %s\n%d worker process(es) per build%s", info$old$path,
  info$new$path, workers,
  if (same_build) "\n(the two libraries hold the same native library: a noise run)" else ""))

load_now <- function() {
  tryCatch(as.numeric(strsplit(readLines("/proc/loadavg", 1), " ")[[1]][1]),
    error = function(e) NA_real_, warning = function(w) NA_real_)
}
load_start <- load_now()
started <- Sys.time()
results <- list()
for (gi in seq_along(groups)) {
  gr <- groups[[gi]]
  # Both workers make the group's data at once (untimed).
  made <- parallel::clusterCall(cl, worker_data, gr$data, seed + gi)
  for (ri in seq_along(gr$calls)) {
    call <- gr$calls[[ri]]
    label <- paste(deparse(call, width.cutoff = 500), collapse = " ")
    md5 <- parallel::clusterCall(cl, worker_check, call)
    same <- length(unique(unlist(md5))) == 1
    failed <- grepl("^error:", unlist(md5))
    if (any(failed)) {
      message(sprintf("%s: %s", label, paste(unlist(md5)[failed], collapse = "; ")))
      results[[length(results) + 1]] <- data.frame(row = label, size = gr$sizes[[ri]],
        old_ms = NA, new_ms = NA, ratio = NA, lo = NA, hi = NA, same = "error", calls = 0)
      next
    }
    # The calls per round, from a short calibration in the old worker.
    cal <- on_node("old", 1, worker_mark, call, 1, max_calls, calibrate_time)
    calls <- max(min_calls, min(max_calls, ceiling(round_time / median(cal))))
    times <- list(old = numeric(0), new = numeric(0))
    per_round <- numeric(rounds)
    for (r in seq_len(rounds)) {
      # The pair of processes in turn; each pair runs the old build first
      # and the new one first in alternate turns.
      j <- (r - 1) %% workers + 1
      order <- if (((r - 1) %/% workers) %% 2 == 0) c("old", "new") else c("new", "old")
      t <- list()
      for (b in order) t[[b]] <- on_node(b, j, worker_mark, call, calls, calls, 0)
      for (b in names(times)) times[[b]] <- c(times[[b]], t[[b]])
      per_round[r] <- median(t$new) / median(t$old)
    }
    res <- data.frame(row = label, size = gr$sizes[[ri]],
      old_ms = 1e3 * median(times$old), new_ms = 1e3 * median(times$new),
      ratio = median(times$new) / median(times$old),
      lo = min(per_round), hi = max(per_round), same = if (same) "yes" else "NO",
      calls = calls)
    results[[length(results) + 1]] <- res
    message(sprintf("%-45s %-24s new/old %.3f (%.2f-%.2f)%s", label, res$size, res$ratio,
      res$lo, res$hi, if (same) "" else "  RESULTS DIFFER"))
  }
  parallel::clusterApply(cl, made, worker_drop)
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
load_end <- load_now()
parallel::stopCluster(cl)
results <- do.call(rbind, results)

machine <- local({
  cpu <- tryCatch(system("lscpu | sed -n 's/^Model name: *//p'", intern = TRUE),
    error = function(e) "")
  sprintf("%s, %d cores; %s", paste(cpu, collapse = " "), parallel::detectCores(),
    R.version.string)
})
ms <- function(x) ifelse(is.na(x), "", vapply(x, function(v) {
  if (is.na(v)) "" else format(signif(v, 3), scientific = FALSE, drop0trailing = TRUE)
}, ""))
two <- function(x) ifelse(is.na(x), "", sprintf("%.2f", x))
table_md <- c(
  "| row | size | old ms | new ms | new/old | spread | same |",
  "|---|---|---:|---:|---:|---|---|",
  sprintf("| `%s` | %s | %s | %s | %s | %s | %s |", results$row, results$size,
    ms(results$old_ms), ms(results$new_ms), two(results$ratio),
    ifelse(is.na(results$lo), "", paste0(two(results$lo), "-", two(results$hi))),
    results$same)
)
doc <- c(
  "# Old and new builds side by side",
  "",
  sprintf("Run on %s, %s, by `Rscript bench/r/compare.R OLD_LIB NEW_LIB%s` (%.1f minutes).",
    format(Sys.time(), "%Y-%m-%d %H:%M %Z"), machine, if (quick) " quick" else "", elapsed),
  "",
  sprintf("- old: `%s` (morvane %s, native library MD5 %s)", libs[["old"]], info$old$version,
    info$old$so_md5),
  sprintf("- new: `%s` (morvane %s, native library MD5 %s)", libs[["new"]], info$new$version,
    info$new$so_md5),
  if (same_build) "- the two builds have the same native library: this run measures noise" else NULL,
  sprintf("- %d worker process%s per build", workers, if (workers > 1) "es" else ""),
  if (nzchar(only)) sprintf("- only the rows matching `%s` (MORVANE_COMPARE_ONLY)", only) else NULL,
  sprintf("- load average (1 minute) at the start and at the end: %s and %s, on %d cores",
    load_start, load_end, parallel::detectCores()),
  "",
  sprintf(paste("Each row: %d alternating rounds of `bench::mark` in the old and the new",
    "worker, each round %g s of calls or at least %d calls (the same number in both);"),
    rounds, round_time, min_calls),
  "one thread unless the call names `nthreads`. Old and new ms: medians over all rounds.",
  "new/old: the ratio of those medians (below 1: the new build is faster); spread: the",
  "smallest and largest ratio of one round's medians. same: both builds gave the same bits.",
  "",
  table_md
)
writeLines(doc, out_file)
cat(table_md, sep = "\n")
cat(sprintf("\nwrote %s (%.1f minutes)\n", out_file, elapsed))
