# The section "Functions by task" below is kept in step with the section of
# the same name in README.md: a function added to the package goes in both
#' morvane: exact and reproducible floating-point reductions
#'
#' @description
#' Every reduction in morvane (sums, means, running sums, dot products,
#' cross-products, column, row and grouped sums) returns the exact value of
#' the reduction over the given doubles, rounded once to the nearest double
#' with ties to even. The answer therefore does not depend on the order of
#' the terms, on how they are split into blocks or parallel workers, or on
#' the machine. The functions keep base R's signatures, missing-value rules,
#' names and dimnames, so each can stand in for its base counterpart.
#'
#' Base R sums in extended precision (`long double`, 64 significant bits on
#' x86-64). That hides most rounding in short sums, but not cancellation
#' beyond 64 bits: `sum(c(1e20, 1, -1e20))` is 0, and
#' `sum(c(1e20, -1e20, 1))` is 1. [exact_sum()] gives 1 for both.
#'
#' @section Functions by family:
#' * Sums and means of vectors: [exact_sum()], [exact_mean()] and the running
#'   sum [exact_cumsum()].
#' * Rolling sums and means over sliding windows, with the arguments of
#'   `data.table::frollsum()`: [exact_rollsum()], [exact_rollmean()].
#' * Running sums down the columns or along the rows of a matrix, with the
#'   arguments of their matrixStats namesakes: [exact_colCumsums()],
#'   [exact_rowCumsums()].
#' * Products: [exact_dot()], and the matrix products [exact_crossprod()],
#'   [exact_tcrossprod()] and [exact_matmul()], every entry an exact dot
#'   product.
#' * Margins and groups of matrices and arrays: [exact_colSums()],
#'   [exact_rowSums()], [exact_colMeans()], [exact_rowMeans()] (and, with
#'   matrixStats' arguments, [exact_colSums2()], [exact_rowSums2()],
#'   [exact_colMeans2()], [exact_rowMeans2()]) and the grouped sums
#'   [exact_rowsum()].
#' * Accumulators, exact partial sums that persist, merge and travel:
#'   [accumulator()], [acc_add()], [acc_merge()], [is_accumulator()], the
#'   operators `+` and `-`, and `as.double()`, `mean()`, `format()` and
#'   `print()` of an accumulator; [cluster_accumulator()] sums on the
#'   workers of a `parallel` cluster, and [exact_reduce()] runs a function
#'   on every shard where the data lives (sequentially, on a cluster or on
#'   any `future` plan) and merges the results exactly.
#' * Moments, each correctly rounded from exact sums and exact products:
#'   [exact_weighted_mean()], [exact_var()], [exact_sd()], [exact_cor()],
#'   [exact_colVars()], [exact_rowVars()], [exact_colSds()],
#'   [exact_rowSds()], the grouped means [exact_rowmean()], and mergeable
#'   [moments()] objects ([moments_add()], [moments_merge()],
#'   [moments_count()], [is_moments()]).
#' * Threads: [exact_threads()] gives the default of every `nthreads`
#'   argument (the option `morvane.threads`, then the environment); the
#'   result is the same for every thread count.
#' * Input classes: `integer64` vectors (bit64) are read as the 64-bit
#'   integers they hold; `Date`, `POSIXct` and `difftime` means keep their
#'   class as `mean()` does; the objects of the Matrix package (sparse,
#'   dense, diagonal) are read from their stored entries, never made dense.
#' * The build: [exact_info()] describes it, [exact_selftest()] checks that
#'   its two accumulators agree.
#'
#' @section Functions by task:
#' * Sum a vector, or several: [exact_sum()].
#' * Mean, trimmed mean: [exact_mean()].
#' * Running sums of a vector, or within groups in place (as
#'   `ave(x, g, FUN = cumsum)`): [exact_cumsum()].
#' * Sums or means over sliding windows: [exact_rollsum()],
#'   [exact_rollmean()]; variances or standard deviations over them:
#'   [exact_rollvar()], [exact_rollsd()].
#' * Running sums down the columns or along the rows of a matrix:
#'   [exact_colCumsums()], [exact_rowCumsums()].
#' * Dot product of two vectors: [exact_dot()].
#' * Matrix products `t(x) %*% y`, `x %*% t(y)`, `x %*% y`:
#'   [exact_crossprod()], [exact_tcrossprod()], [exact_matmul()].
#' * Sums or means of the columns or rows of a matrix or array:
#'   [exact_colSums()], [exact_rowSums()], [exact_colMeans()],
#'   [exact_rowMeans()].
#' * Sums or means of the rows by group: [exact_rowsum()],
#'   [exact_rowmean()]; variances or standard deviations by group:
#'   [exact_rowvar()], [exact_rowsd()].
#' * Variance, standard deviation, covariance, correlation (Pearson's,
#'   Spearman's or Kendall's): [exact_var()], [exact_sd()], [exact_cov()],
#'   [exact_cor()].
#' * Norm of a vector or matrix, as [norm()]: [exact_norm()].
#' * Weighted mean: [exact_weighted_mean()].
#' * Variances or standard deviations of the columns or rows:
#'   [exact_colVars()], [exact_rowVars()], [exact_colSds()],
#'   [exact_rowSds()].
#' * Keep an exact partial sum across calls, sessions or processes, and
#'   merge partial sums: [accumulator()], [acc_add()], [acc_merge()],
#'   [is_accumulator()]; read it with `as.double()` or `mean()`.
#' * Keep mergeable count, mean and variance of a stream: [moments()],
#'   [moments_add()], [moments_merge()], [moments_count()], [is_moments()].
#' * Sum on the workers of a `parallel` cluster: [cluster_accumulator()].
#' * Sum where the data lives (shards on a cluster or a `future` plan):
#'   [exact_reduce()].
#' * Choose the number of threads: [exact_threads()], or the `nthreads` argument of a
#'   call; the bits do not change.
#' * Sum or average `integer64`, `Date`, `POSIXct`, `difftime` values, or
#'   Matrix objects: the same functions as for doubles.
#' * Accumulate exactly in another package's C or C++ code: the tables
#'   `"morvane_api_v1"` and `"morvane_api_v2"` in `morvane.h` (below).
#' * Describe or check the build: [exact_info()], [exact_selftest()].
#' * Catch morvane's warnings and errors: [morvane-conditions].
#'
#' @section Warnings and errors:
#' Numerical trouble is never an error. Missing values follow R's rules (an
#' `NA` wins over a `NaN`; `Inf` and `-Inf` together give `NaN`), whatever
#' the order of the values. An exact sum too large even for the internal
#' accumulator (beyond about `2^1069`) becomes `NaN` with a warning of class
#' `morvane_overflow`; a mean over more than 4294967295 values becomes `NA`
#' with a warning of class `morvane_count`; a damaged accumulator is refused
#' with an error of class `morvane_invalid_accumulator`. [morvane-conditions]
#' describes them all, and how to catch them.
#'
#' @section Vignette:
#' `vignette("morvane", package = "morvane")` shows the package at work:
#' where base R and the peers go wrong, a tour of every family,
#' accumulators, parallel and distributed sums, threads, moments, sparse
#' matrices, rolling sums, `integer64` and dates, and speed.
#'
#' @section Exact sums in other packages' native code:
#' morvane registers a table of eight C functions under the name
#' `"morvane_api_v1"`, and installs the header `morvane.h` (in
#' `system.file("include", package = "morvane")`) that declares it, together
#' with the accumulator record it works on and a helper, `morvane_api()`,
#' that fetches the table and checks its layout. A package uses it with
#' `LinkingTo: morvane` (to find the header) and `Imports: morvane` in its
#' `DESCRIPTION`, and `import(morvane)` (or any `importFrom(morvane, ...)`)
#' in its `NAMESPACE`, so that R loads morvane before the package asks for
#' the table. Its C or C++ code then reads:
#'
#' ```
#' #define R_NO_REMAP
#' #include <R.h>
#' #include <Rinternals.h>
#' #include <morvane.h>
#'
#' SEXP weighted_sum(SEXP x, SEXP w) {
#'   const morvane_api_table *api = morvane_api();
#'   morvane_accumulator acc;
#'   api->init(&acc);
#'   api->add_dot(&acc, REAL(x), REAL(w), XLENGTH(x));
#'   return Rf_ScalarReal(api->round(&acc));
#' }
#' ```
#'
#' The client owns its accumulators: plain 560-byte records
#' (`morvane_accumulator`) on its stack or heap, with nothing to release.
#' The entries are `init`, `add1` (one double), `addv` (a vector), `add_dot`
#' (the exact products of two vectors), `add_accumulator` (adds another
#' record, which is only read), `negate`, `round` (the sum rounded once) and
#' `div_unsigned` (the sum divided exactly by a 32-bit count, rounded once).
#' Reading a value leaves the record as it was, so adding can go on.
#' `morvane_api()` must be called on R's thread; it raises an R error when the
#' installed morvane has a table of another layout (a new layout would get a
#' new name). The entries call nothing of R and keep no state, so once the
#' table is fetched they may run on other threads, one thread per
#' accumulator at a time. They report no statuses: infinities and NaNs met
#' are kept in the record, R's `NA` is not told apart from other NaNs, and
#' an overflow is the NaN `MORVANE_OVERFLOW_NAN_BITS`. The header's opening
#' comment describes every entry and what it asks of its caller: valid,
#' non-null pointers; separate accumulators on separate threads, with what
#' is only read shared freely; and its stack (under 4 KiB each, so threads
#' of 16 KiB will do).
#'
#' A second table, `"morvane_api_v2"`, fetched and checked by
#' `morvane_api_v2()`, holds the same eight entries and four more:
#' `to_r_object` turns a native accumulator and its count into an
#' [accumulator()] object, which merges, saves and reads out in R like any
#' other, and `from_r_object` takes one back into a native accumulator and
#' its count; `to_record` and `from_record` move the 568-byte record itself.
#' Every record and object is checked as R checks its own. The two entries
#' on R objects run on R's main thread only and refuse an invalid one with
#' an error of class `morvane_invalid_accumulator`; the two on records call
#' nothing of R and return `NULL` or the reason for a refusal. The table
#' `"morvane_api_v1"` stays as it is for the packages built against it.
#' The package's source repository holds a small client package written
#' this way (`clients/morvaneclient`, tested by `tools/test-client.sh`),
#' which merges a native partial sum with one made in R.
#'
#' @seealso [morvane-conditions], [exact_sum()], [accumulator()].
#' @examples
#' x <- c(1e20, 1, -1e20)
#' sum(x)           # 0
#' exact_sum(x)     # 1
#' exact_mean(x)    # 1/3
#' exact_cumsum(x)  # 1e20 1e20 1
#' exact_dot(x, c(1, 2, 1)) # 2
#'
#' # The C-callable table's header, for packages that link to morvane:
#' file.exists(system.file("include", "morvane.h", package = "morvane"))
#' @useDynLib morvane, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
