# Running sums by group, sourced by suite.R (which defines measure(),
# exprs_of(), have(), kinds and quick): exact_cumsum(x, g) beside collapse's
# fcumsum(x, g) on the same groups, given as plain integers (which each
# function groups itself) and as a factor (whose codes both take as they
# are), and base R's ave(x, g, FUN = cumsum) where its split into groups
# is not the whole cost (up to 1000 groups). bench::mark() evaluates in the
# global environment, so the data are global names, removed at the end.
grouped_running_n <- if (quick) 1e4 else 1e6
for (grouped_running_kind in names(kinds)) {
  for (grouped_running_groups in c(10, 1e3, 1e5)) {
    xgr <- kinds[[grouped_running_kind]](grouped_running_n)
    ggr <- sample.int(grouped_running_groups, grouped_running_n, replace = TRUE)
    fgr <- factor(ggr)
    e <- exprs_of(
      exact_cumsum = exact_cumsum(xgr, ggr),
      exact_cumsum_factor = exact_cumsum(xgr, fgr)
    )
    if (grouped_running_groups <= 1e3) e$ave <- quote(ave(xgr, ggr, FUN = cumsum))
    if (have("collapse")) {
      e$collapse_fcumsum <- quote(collapse::fcumsum(xgr, ggr))
      e$collapse_fcumsum_factor <- quote(collapse::fcumsum(xgr, fgr))
    }
    measure(sprintf("cumsum by group, %g groups", grouped_running_groups), grouped_running_kind,
      grouped_running_n, grouped_running_n, e, if (have("collapse")) "collapse_fcumsum" else "exact_cumsum")
    rm(xgr, ggr, fgr, e)
  }
}
rm(grouped_running_kind, grouped_running_groups, grouped_running_n)
