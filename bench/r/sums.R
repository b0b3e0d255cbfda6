# Side-by-side timing of exact_sum() and exact_mean() against base R, for
# work on their overheads; the full suite is bench/r/suite.R. Each ratio is
# of median times of both expressions on the same data; the measurement is
# repeated and the table gives the median and range of the ratios.
#
#   Rscript bench/r/sums.R [repeats [tasks [sizes [kinds]]]]
#   e.g. Rscript bench/r/sums.R 5 sum,sum_na_rm,mean 1e3,1e6 rnorm,wide
suppressPackageStartupMessages({
  library(morvane)
  library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) strsplit(args[[i]], ",")[[1]] else default
repeats <- as.integer(arg(1, "3"))
tasks <- arg(2, c("sum", "sum_na_rm", "mean"))
sizes <- as.numeric(arg(3, c("1e3", "1e4", "1e5", "1e6", "1e7")))
kinds <- list(
  rnorm = function(n) rnorm(n),
  runif = function(n) runif(n),
  wide = function(n) rnorm(n) * 10^runif(n, -20, 20)
)[arg(4, c("rnorm", "runif", "wide"))]

# The two expressions take turns in short rounds, so that a busy spell of the
# shared machine falls on both; the ratio is of the medians over all rounds.
ratio <- function(exprs, n) {
  per_round <- max(1, min(50, round(2e7 / n)))
  times <- list(numeric(0), numeric(0))
  for (round in seq_len(15)) {
    res <- bench::mark(exprs = exprs, check = FALSE, min_iterations = per_round,
      max_iterations = per_round, time_unit = "s", filter_gc = FALSE)
    for (k in 1:2) times[[k]] <- c(times[[k]], as.numeric(res$time[[k]]))
  }
  median(times[[2]]) / median(times[[1]])
}

set.seed(20261218)
rows <- list()
for (kind in names(kinds)) {
  for (n in sizes) {
    x <- kinds[[kind]](n)
    xna <- x
    xna[sample(n, max(1, n / 100))] <- NA
    groups <- list(
      sum = alist(sum(x), exact_sum(x)),
      sum_na_rm = alist(sum(xna, na.rm = TRUE), exact_sum(xna, na.rm = TRUE)),
      mean = alist(mean(x), exact_mean(x))
    )[tasks]
    r <- matrix(NA_real_, repeats, length(groups), dimnames = list(NULL, names(groups)))
    # Repetitions interleave the tasks, so that a busy spell hits all alike.
    for (i in seq_len(repeats)) {
      for (task in names(groups)) r[i, task] <- ratio(groups[[task]], n)
    }
    for (task in names(groups)) {
      rows[[length(rows) + 1]] <- data.frame(task = task, kind = kind, n = n,
        median = median(r[, task]), min = min(r[, task]), max = max(r[, task]))
    }
  }
}
out <- do.call(rbind, rows)
out <- out[order(out$task, out$kind, out$n), ]
print(format(out, digits = 3), row.names = FALSE)
