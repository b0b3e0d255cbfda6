# The rolling and grouped variance rows of suite.R on their own, each beside
# its base (exact_rollsum, exact_rowmean) on the same data in alternating
# rounds, one thread; pin it to one core:
#   taskset -c 7 Rscript bench/r/variances.R [LIB]
# LIB: the library holding the morvane to measure (default: the search path).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(args[[1]], .libPaths()))
suppressMessages(library(morvane))
options(morvane.threads = 1)
set.seed(1)
kinds <- list(
  rnorm = function(n) rnorm(n),
  wide = function(n) rnorm(n) * 10^runif(n, -20, 20),
  shifted = function(n) 1e8 + rnorm(n)
)
rounds <- 7
# Median seconds of each expression over `rounds` alternating rounds.
side_by_side <- function(exprs, reps) {
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) {
    for (k in names(exprs)) {
      t0 <- proc.time()[["elapsed"]]
      for (i in seq_len(reps)) eval(exprs[[k]], parent.frame())
      times[r, k] <- (proc.time()[["elapsed"]] - t0) / reps
    }
  }
  apply(times, 2, median)
}
report <- function(task, kind, med, base) {
  cat(sprintf("%-28s %-8s %s\n", task, kind,
    paste(sprintf("%s %.2f ms (%.2f)", names(med), 1e3 * med, med / med[[base]]), collapse = ", ")))
}
for (kind in names(kinds)) {
  for (n in c(1e6, 1e7)) {
    x <- kinds[[kind]](n)
    med <- side_by_side(list(
      exact_rollsum = quote(exact_rollsum(x, 100)), exact_rollvar = quote(exact_rollvar(x, 100)),
      exact_rollsd = quote(exact_rollsd(x, 100))), if (n > 1e6) 1 else 5)
    report(sprintf("rollvar; n = 100, %g", n), kind, med, "exact_rollsum")
  }
}
for (kind in names(kinds)) {
  X <- matrix(kinds[[kind]](1e7), 1e6)
  for (groups in c(1e3, 1e5)) {
    g <- sample.int(groups, 1e6, replace = TRUE)
    med <- side_by_side(list(
      exact_rowmean = quote(exact_rowmean(X, g)), exact_rowvar = quote(exact_rowvar(X, g)),
      exact_rowsd = quote(exact_rowsd(X, g))), 1)
    report(sprintf("rowvar; %g groups", groups), kind, med, "exact_rowmean")
  }
}
