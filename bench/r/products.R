# The exact products, sourced by suite.R (which defines measure(),
# exprs_of(), quick and kinds): exact_crossprod of a 1e4 x 200 matrix on 1,
# 2 and 6 threads beside base crossprod, for rnorm and runif values and for
# values of a much wider range than the suite's "wide" kind, rnorm times
# 10^runif(-150, 150) (products across 2^-2000 to 2^2000 in the
# accumulators). And exact_dot at 1e6 on each path of the exact product,
# the split and FMA, beside crossprod. bench::mark() evaluates in the
# global environment, so the data are global names, removed at the end.
product_rows <- if (quick) 1e3 else 1e4
product_kinds <- list(
  rnorm = function(n) rnorm(n),
  runif = function(n) runif(n),
  wide = function(n) rnorm(n) * 10^runif(n, -150, 150)
)
for (product_kind in names(product_kinds)) {
  Xp <- matrix(product_kinds[[product_kind]](product_rows * 200), product_rows, 200)
  measure("crossprod 1e4 x 200, wide = 10^+-150, threads", product_kind, product_rows,
    200 * 200 * product_rows, exprs_of(
      crossprod = crossprod(Xp),
      exact_crossprod_1t = exact_crossprod(Xp, nthreads = 1),
      exact_crossprod_2t = exact_crossprod(Xp, nthreads = 2),
      exact_crossprod_6t = exact_crossprod(Xp, nthreads = 6)
    ), "crossprod")
  rm(Xp)
}

dot_n <- if (quick) 1e4 else 1e6
for (product_kind in names(kinds)) {
  xp <- kinds[[product_kind]](dot_n)
  yp <- kinds[[product_kind]](dot_n)
  split_dot <- function() {
    before <- morvane:::product_path("split")
    on.exit(morvane:::product_path(before))
    exact_dot(xp, yp, nthreads = 1)
  }
  measure("dot, product paths", product_kind, dot_n, dot_n, exprs_of(
    crossprod = crossprod(xp, yp),
    exact_dot = exact_dot(xp, yp, nthreads = 1),
    exact_dot_split = split_dot()
  ), "crossprod")
  rm(xp, yp, split_dot)
}
rm(product_rows, product_kinds, product_kind, dot_n)
