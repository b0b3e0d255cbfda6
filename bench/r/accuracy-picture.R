# The accuracy picture: how far base R and the peers are from the correctly
# rounded answer, in ulps, on inputs that grow harder: sums whose terms
# cancel, and variances and correlations of data far from zero. The correct
# answer comes from gmp and Rmpfr (tools/peer-suites/oracle.R), never from
# morvane; the run stops unless every morvane result has the oracle's bits,
# which the picture then draws as 0.
#
#   Rscript bench/r/accuracy-picture.R     writes vignettes/accuracy.png
suppressPackageStartupMessages({
  library(morvane)
  library(gmp)
  library(Rmpfr)
})
source(file.path("tools", "peer-suites", "oracle.R"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
options(morvane.threads = 1)

# Distance in units in the last place of the correct answer; the largest
# over the elements of a vector result.
ulps <- function(got, want) {
  got <- as.double(got)
  want <- as.double(want)
  ok <- is.finite(want) & want != 0
  e <- abs(got[ok] - want[ok]) / 2^(pmax(floor(log2(abs(want[ok]))), -1022) - 52)
  if (any(!is.finite(got[ok]))) return(Inf)
  max(c(0, e))
}
same_bits <- function(a, b) identical(writeBin(as.double(a), raw()), writeBin(as.double(b), raw()))
checked <- function(ours, want, what) {
  if (!same_bits(ours, want)) stop(what, ": morvane's result is not the oracle's", call. = FALSE)
  0
}

set.seed(20270103)
n <- 1000
width <- 10

# Sums: n values of rnorm() plus n pairs +-rnorm() * 10^k, shuffled; the
# pairs cancel exactly, so the condition number grows as 10^k.
sum_rows <- list()
for (k in seq(0, 30, by = 2)) {
  big <- rnorm(n) * 10^k
  z <- sample(c(big, -big, rnorm(n)))
  cond <- sum(abs(z)) / abs(exact_sum(z))
  s <- exact_sum_of(z)
  m <- exact_mean_of(z)
  p <- exact_prefixes_of(z)
  w <- oracle_roll(list(x = z, n = width, fill = NA, align = "right", na.rm = FALSE,
    adaptive = FALSE), mean = TRUE)
  e <- c(
    `sum()` = ulps(sum(z), s),
    `mean()` = ulps(mean(z), m),
    `cumsum()` = ulps(cumsum(z), p),
    `matrixStats::sum2()` = if (have("matrixStats")) ulps(matrixStats::sum2(z), s) else NA,
    `collapse::fsum()` = if (have("collapse")) ulps(collapse::fsum(z), s) else NA,
    `data.table::frollmean()` = if (have("data.table")) ulps(data.table::frollmean(z, width), w) else NA,
    morvane = max(checked(exact_sum(z), s, "exact_sum"), checked(exact_mean(z), m, "exact_mean"),
      checked(exact_cumsum(z), p, "exact_cumsum"),
      checked(exact_rollmean(z, width), w, "exact_rollmean")))
  sum_rows[[length(sum_rows) + 1]] <- c(cond = cond, e)
}
sums <- do.call(rbind, sum_rows)

# Moments: rnorm(n) values offset by 10^k, so the mean over the standard
# deviation is 10^k.
var_rows <- list()
for (k in seq(0, 15, by = 1)) {
  x <- 10^k + rnorm(n)
  y <- 10^k + (x - 10^k) + rnorm(n)
  v <- exact_var_of(x)
  r <- oracle_var(list(x = x, y = y, use = "everything", method = "pearson"), cor = TRUE)
  X <- cbind(x)
  e <- c(
    `var()` = ulps(var(x), v),
    `cor()` = ulps(cor(x, y), r),
    `matrixStats::colVars()` = if (have("matrixStats")) ulps(matrixStats::colVars(X), v) else NA,
    `collapse::fvar()` = if (have("collapse")) ulps(collapse::fvar(x), v) else NA,
    morvane = max(checked(exact_var(x), v, "exact_var"), checked(exact_colVars(X), v, "exact_colVars"),
      checked(exact_cor(x, y), r, "exact_cor")))
  var_rows[[length(var_rows) + 1]] <- c(offset = 10^k, e)
}
vars <- do.call(rbind, var_rows)

floor_at <- 0.1
panel <- function(tab, xname, xlab, main) {
  funs <- setdiff(colnames(tab), xname)
  funs <- funs[colSums(is.na(tab[, funs, drop = FALSE])) == 0]
  vals <- pmax(tab[, funs, drop = FALSE], floor_at)
  top <- max(vals[is.finite(vals)])
  vals[!is.finite(vals)] <- top
  plot(NULL, log = "xy", xlim = range(tab[, xname]), ylim = c(floor_at, top * 10), yaxt = "n",
    xlab = xlab, ylab = "error in ulps (log scale)", main = main, font.main = 1)
  at <- 10^seq(0, ceiling(log10(top * 10)), by = 3)
  axis(2, at = c(floor_at, at), labels = c("0", format(at, scientific = TRUE, digits = 1)), las = 1,
    cex.axis = 0.75)
  abline(h = 0.5, lty = 3, col = "grey40")
  peers <- setdiff(funs, "morvane")
  for (i in seq_along(peers)) lines(tab[, xname], vals[, peers[i]], type = "b", col = i + 1, pch = i, lwd = 1.5)
  lines(tab[, xname], vals[, "morvane"], type = "b", col = 1, pch = 19, lwd = 3)
  legend("topleft", legend = c(peers, "morvane (every result the oracle's bits)"),
    col = c(seq_along(peers) + 1, 1), pch = c(seq_along(peers), 19), lty = 1, bty = "n", cex = 0.75)
}

out <- file.path("vignettes", "accuracy.png")
png(out, width = 1200, height = 560, res = 110)
layout(matrix(1:2, 1))
par(oma = c(0, 0, 2.6, 0), mar = c(4.2, 5, 2, 0.8))
panel(sums, "cond", "condition number of the sum", sprintf("sums of %d values that cancel", 3 * n))
panel(vars, "offset", "offset / standard deviation", sprintf("variance, correlation of %d offset values", n))
mtext("Distance from the correctly rounded answer (gmp, Rmpfr), in ulps", outer = TRUE,
  line = 1, cex = 0.95)
mtext(sprintf(paste("0 is drawn at the bottom; the dotted line is half an ulp; vectors (cumsum, frollmean",
  "of width %d): the worst element. %s, %s"), width, format(Sys.Date()), R.version.string),
  outer = TRUE, line = 0, cex = 0.75)
invisible(dev.off())
print(round(sums, 1))
print(round(vars, 1))
cat("wrote", out, "\n")
