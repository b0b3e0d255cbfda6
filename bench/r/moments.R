# The threaded moments, sourced by suite.R (which defines measure(),
# exprs_of(), have(), kinds and quick): exact_var and exact_colVars on 1, 2
# and 6 threads beside base var, matrixStats::colVars and collapse's
# fvar (on 6 threads where its version takes nthreads: collapse 1.9.2's
# fvar has none, and runs on one). bench::mark() evaluates in the global
# environment, so the data are global names, removed at the end.
fvar_threads <- have("collapse") &&
  "nthreads" %in% names(formals(getS3method("fvar", "default", envir = asNamespace("collapse"))))
fvar_name <- if (fvar_threads) "collapse_fvar_6t" else "collapse_fvar_1t"
fvar_of <- function(data) {
  if (fvar_threads) bquote(collapse::fvar(.(data), nthreads = 6)) else bquote(collapse::fvar(.(data)))
}
moment_n <- if (quick) 1e5 else 1e7
moment_rows <- if (quick) 1e4 else 1e6
for (moment_kind in names(kinds)) {
  xm <- kinds[[moment_kind]](moment_n)
  vars <- exprs_of(
    var = var(xm),
    exact_var_1t = exact_var(xm, nthreads = 1),
    exact_var_2t = exact_var(xm, nthreads = 2),
    exact_var_6t = exact_var(xm, nthreads = 6)
  )
  if (have("collapse")) vars[[fvar_name]] <- fvar_of(quote(xm))
  measure("var, threads", moment_kind, moment_n, moment_n, vars, "var")
  rm(xm)

  Xm <- matrix(kinds[[moment_kind]](moment_rows * 10), moment_rows, 10)
  cols <- exprs_of(
    exact_colVars_1t = exact_colVars(Xm, nthreads = 1),
    exact_colVars_2t = exact_colVars(Xm, nthreads = 2),
    exact_colVars_6t = exact_colVars(Xm, nthreads = 6)
  )
  base <- "exact_colVars_1t"
  if (have("matrixStats")) {
    cols$matrixStats_colVars <- quote(matrixStats::colVars(Xm))
    base <- "matrixStats_colVars"
  }
  if (have("collapse")) cols[[fvar_name]] <- fvar_of(quote(Xm))
  measure("colVars 1e6 x 10, threads", moment_kind, moment_rows, length(Xm), cols, base)
  rm(Xm)
}
rm(moment_kind, vars, cols, base, fvar_threads, fvar_name, fvar_of)
