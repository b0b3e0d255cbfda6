# The speed picture of the sums: ns per element of base R's sum(), of
# exact_sum() and of the peers, on rnorm data, measured side by side in one
# run. bench/r/suite.R sources this file to draw the picture from its own
# figures; run alone, it measures the sums only (a short run):
#
#   Rscript bench/r/speed-picture.R [iterations]
#
# writes bench/sums.png and inst/extdata/bench_sums.csv (the vignette draws
# the same picture from the csv).

# Date, cores, CPU and R version: the caption of the picture.
speed_picture_machine <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
    if (length(l)) sub("^model name\\s*:\\s*", "", l[[1]]) else "unknown CPU"
  }, error = function(e) "unknown CPU")
  sprintf("%s; %d cores (nproc); %s; %s", format(Sys.Date()), parallel::detectCores(), cpu,
    R.version.string)
}

# Two panels: the rounded peers and exact_sum() on their own scale, and
# Rmpfr, whose times are three orders of magnitude above, alone.
plot_speed_picture <- function(sums, file, machine = speed_picture_machine()) {
  png(file, width = 1100, height = 560, res = 110)
  on.exit(dev.off())
  slow <- grepl("^Rmpfr", sums$fun)
  fast <- sums[!slow, ]
  funs <- unique(sums$fun)
  col_of <- setNames(seq_along(funs), funs)
  layout(matrix(1:2, 1), widths = c(2.2, 1))
  par(oma = c(0, 0, 2.5, 0), mar = c(4.2, 4.2, 2, 0.8))
  panel <- function(d, main, where = "topright") {
    plot(NULL, log = "x", xlim = range(d$n), ylim = c(0, max(d$ns_per_element) * 1.08),
      xlab = "n (rnorm input)", ylab = "ns per element", main = main, font.main = 1)
    for (f in unique(d$fun)) {
      s <- d[d$fun == f, ]
      lines(s$n, s$ns_per_element, type = "b", col = col_of[[f]], pch = col_of[[f]], lwd = 2)
    }
    legend(where, legend = unique(d$fun), col = col_of[unique(d$fun)],
      pch = col_of[unique(d$fun)], lty = 1, lwd = 2, bty = "n")
  }
  panel(fast, "rounded peers and exact_sum()")
  if (any(slow)) {
    panel(sums[slow, ], "Rmpfr (2200 bits), alone", "bottomright")
  } else {
    plot.new()
  }
  mtext(paste("Sums: time per element, measured side by side.", machine),
    outer = TRUE, line = 0.8, cex = 0.85)
  invisible(file)
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages({
    library(morvane)
    library(bench)
  })
  options(morvane.threads = 1)
  args <- commandArgs(trailingOnly = TRUE)
  iters_cap <- if (length(args)) as.integer(args[[1]]) else 40L
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  set.seed(20261218)
  rows <- list()
  for (n in c(1e3, 1e4, 1e5, 1e6, 1e7)) {
    x <- rnorm(n)
    exprs <- list(sum = quote(sum(x)), exact_sum = quote(exact_sum(x)))
    if (have("matrixStats")) exprs$matrixStats_sum2 <- quote(matrixStats::sum2(x))
    if (have("collapse")) exprs$collapse_fsum <- quote(collapse::fsum(x))
    if (have("Rmpfr") && n <= 1e4) exprs$Rmpfr_sum <- quote(sum(Rmpfr::mpfr(x, 2200)))
    iters <- max(5, min(iters_cap, round(2e8 / n)))
    res <- bench::mark(exprs = exprs, check = FALSE, min_iterations = iters,
      max_iterations = iters, time_unit = "s", filter_gc = FALSE)
    rows[[length(rows) + 1]] <- data.frame(n = n, fun = names(exprs),
      ns_per_element = 1e9 * as.numeric(res$median) / n)
  }
  sums <- do.call(rbind, rows)
  machine <- speed_picture_machine()
  sums$machine <- machine
  write.csv(sums, file.path("inst", "extdata", "bench_sums.csv"), row.names = FALSE)
  plot_speed_picture(sums, file.path("bench", "sums.png"), machine)
  cat("wrote bench/sums.png and inst/extdata/bench_sums.csv\n")
}
