# A short tour: exact running sums beside base R's on inputs where base R's
# rounding errors show.
suppressPackageStartupMessages(library(morvane))

show <- function(label, x) {
  cat(sprintf("%-22s", label), paste(format(x, digits = 17), collapse = "  "), "\n")
}

cat("morvane", format(packageVersion("morvane")), "- exact running sums\n\n")

x <- c(1e20, 1, -1e20, 0.5)
cat("x = c(1e20, 1, -1e20, 0.5)\n")
show("base cumsum(x):", cumsum(x))
show("exact_cumsum(x):", exact_cumsum(x))
cat("  base R's running sum loses the 1 next to 1e20 for good\n\n")

set.seed(1)
x <- c(rnorm(1e5) * 10^runif(1e5, -8, 8))
x <- c(x, -rev(x), 1)
n <- length(x)
cat(sprintf("%d terms that cancel to exactly 1:\n", n))
show("base cumsum(x)[n]:", cumsum(x)[n])
show("exact_cumsum(x)[n]:", exact_cumsum(x)[n])
same <- identical(exact_cumsum(x)[n], exact_cumsum(rev(x))[n])
cat("  exact result the same in reverse order:", same, "\n")

cat("\nexact sums, means and dot products:\n")
show("sum(x):", sum(x))
show("exact_sum(x):", exact_sum(x))
show("mean(c(1e20,1,-1e20)):", mean(c(1e20, 1, -1e20)))
show("exact_mean(same):", exact_mean(c(1e20, 1, -1e20)))
show("sum(a * b):", sum(c(1e10, 1, -1e10) * c(1e10, 1, 1e10)))
show("exact_dot(a, b):", exact_dot(c(1e10, 1, -1e10), c(1e10, 1, 1e10)))

cat("\nthreads: the same bits for every thread count\n")
threads <- unique(c(1L, 2L, exact_threads()))
for (t in threads) {
  show(sprintf("nthreads = %d:", t), exact_sum(x, nthreads = t))
}
cat("  running sums and variances too:",
  identical(exact_cumsum(x, nthreads = 1), exact_cumsum(x, nthreads = max(threads))) &&
    identical(exact_var(x, nthreads = 1), exact_var(x, nthreads = max(threads))), "\n")

cat("\naccumulators: partial sums merged in any order give the same bits\n")
pieces <- split(x, rep(1:7, length.out = n))
accs <- lapply(pieces, accumulator)
merged <- do.call(acc_merge, rev(accs))
print(merged)
cat("  identical to exact_sum(x):", identical(as.double(merged), exact_sum(x)), "\n")

cat("\naccumulators across the workers of a parallel socket cluster:\n")
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
for (chunks in c(2, 5, 16)) {
  acc <- cluster_accumulator(cl, x, chunks = chunks)
  pieces <- split(x, cut(seq_along(x), chunks, labels = FALSE))
  base <- sum(unlist(parallel::clusterApply(cl, pieces, sum)))
  cat(sprintf("  %2d pieces: exact %s (identical to exact_sum(x): %s); base R's sum of sums %s\n",
              chunks, format(as.double(acc), digits = 17), identical(as.double(acc), exact_sum(x)),
              format(base, digits = 17)))
}
parallel::stopCluster(cl)

cat("\ncorrectly rounded moments, and moments objects built on the workers:\n")
set.seed(3)
y <- 1e15 + stats::rnorm(1e4)
show("var(y):", var(y))
show("exact_var(y):", exact_var(y))
show("weighted.mean:", weighted.mean(c(1e20, 1, -1e20), c(1, 1, 1)))
show("exact_weighted_mean:", exact_weighted_mean(c(1e20, 1, -1e20), c(1, 1, 1)))
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
on_workers <- parallel::parLapply(cl, split(y, rep_len(1:5, length(y))), morvane::moments)
merged <- do.call(moments_merge, unname(on_workers))
parallel::stopCluster(cl)
show("merged, exact_var:", exact_var(merged))
cat("  identical to exact_var(y):", identical(exact_var(merged), exact_var(y)),
  " and exact_sd(y):", identical(exact_sd(merged), exact_sd(y)), "\n")

cat("\nmap and merge: each worker makes its own shard of the data, only accumulators come back:\n")
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
shard <- function(seed) {
  set.seed(seed)
  stats::rnorm(2e5) * 10^stats::runif(2e5, -10, 10)
}
one_process <- exact_reduce(1:6, shard)
on_cluster <- exact_reduce(1:6, shard, backend = cl)
all_values <- unlist(lapply(1:6, shard))
show("one process:", as.double(one_process))
show("two workers:", as.double(on_cluster))
show("exact_sum(all values):", exact_sum(all_values))
show("sum(all values):", sum(all_values))
parallel::stopCluster(cl)

# The client package in clients/ reaches the exact core through the
# C-callable table. It is built into a temporary library, and only there, and
# removed at the end: the demo leaves the user's libraries as it found them.
client <- file.path("clients", "morvaneclient")
if (dir.exists(client)) {
  cat("\na package of its own C code using the C-callable table (clients/morvaneclient):\n")
  lib <- tempfile("client-lib")
  dir.create(lib)
  # Built from a copy, so that no object file is left in the source tree.
  build <- tempfile("client-src")
  dir.create(build)
  file.copy(client, build, recursive = TRUE)
  utils::install.packages(file.path(build, basename(client)), lib = lib, repos = NULL,
                          type = "source", quiet = TRUE)
  unlink(build, recursive = TRUE)
  library(morvaneclient, lib.loc = lib)
  show("weighted_sum(a, b):", weighted_sum(c(1e10, 1, -1e10), c(1e10, 1, 1e10)))
  show("running_mean(x[1:3]):", running_mean(c(1e20, 1, -1e20)))
  unloadNamespace("morvaneclient")
  unlink(lib, recursive = TRUE)
}
