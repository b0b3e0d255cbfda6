// The .Call routines, registered by R_init_morvane.
#ifndef MORVANE_RAPI_ROUTINES_H
#define MORVANE_RAPI_ROUTINES_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

extern "C" {
SEXP mrv_selftest(SEXP x);
SEXP mrv_sum(SEXP x, SEXP na_rm);
SEXP mrv_info(void);
SEXP mrv_mean(SEXP x, SEXP na_rm);
SEXP mrv_dot(SEXP x, SEXP y);
SEXP mrv_cumsum(SEXP x);
SEXP mrv_crossprod(SEXP x, SEXP y, SEXP n, SEXP p, SEXP q);
SEXP mrv_acc_new(void);
SEXP mrv_acc_add(SEXP acc, SEXP x, SEXP na_rm);
SEXP mrv_acc_merge(SEXP a, SEXP b);
SEXP mrv_acc_negate(SEXP acc);
SEXP mrv_acc_value(SEXP acc, SEXP n);
SEXP mrv_colsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm);
SEXP mrv_rowsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm);
SEXP mrv_by(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm);
// Column and row means: each the exact sum divided exactly by the count kept.
SEXP mrv_colmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm);
SEXP mrv_rowmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm);
// The number of missing values (NA, NaN) in x, as a double.
SEXP mrv_count_na(SEXP x);
// Moments: weighted and grouped means, variances, covariances, and the
// mergeable moments object.
SEXP mrv_weighted_mean(SEXP x, SEXP w, SEXP na_rm, SEXP nthreads);
SEXP mrv_colvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd, SEXP nthreads);
SEXP mrv_rowvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd, SEXP nthreads);
SEXP mrv_cov(SEXP x, SEXP y, SEXP n, SEXP p, SEXP q, SEXP pairwise, SEXP cor, SEXP nthreads);
SEXP mrv_centered_spreads(SEXP x, SEXP nrow, SEXP ncol, SEXP center, SEXP by_rows, SEXP na_rm,
                          SEXP sd);
SEXP mrv_kendall(SEXP x, SEXP y);
SEXP mrv_int64_spreads(SEXP halves, SEXP nrow, SEXP ncol, SEXP rows, SEXP na_rm, SEXP sd,
                       SEXP nthreads);
SEXP mrv_sparse_spreads(SEXP values, SEXP pointers, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd,
                        SEXP nthreads);
SEXP mrv_halves_cov(SEXP x, SEXP y, SEXP n, SEXP p, SEXP q, SEXP pairwise, SEXP cor,
                    SEXP nthreads);
SEXP mrv_halves_weighted_mean(SEXP x, SEXP w, SEXP na_rm, SEXP nthreads);
SEXP mrv_moments_new(void);
SEXP mrv_moments_add(SEXP object, SEXP x, SEXP na_rm);
SEXP mrv_moments_merge(SEXP a, SEXP b);
SEXP mrv_moments_value(SEXP object, SEXP what);
// integer64 input, read as the 64-bit integers it holds.
SEXP mrv_int64_sum(SEXP parts, SEXP na_rm, SEXP mean);
SEXP mrv_int64_cumsum(SEXP x);
SEXP mrv_int64_by(SEXP x, SEXP nrow, SEXP ncol, SEXP codes, SEXP ngroups, SEXP na_rm);
SEXP mrv_int64_halves(SEXP x, SEXP negate);
// mrv_acc_add of the halves of integer64 values: each pair is one value held.
SEXP mrv_acc_add_halves(SEXP acc, SEXP halves, SEXP na_rm);
SEXP mrv_int64_count_na(SEXP x);
SEXP mrv_int64_roll(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP mean, SEXP na_rm, SEXP adaptive);
// Matrix-package objects: sums of runs of stored values, sparse cross-products.
SEXP mrv_sparse_sums(SEXP x, SEXP order, SEXP bounds, SEXP full, SEXP na_rm);
SEXP mrv_sparse_row_sums(SEXP x, SEXP i, SEXP p, SEXP nrow, SEXP mean, SEXP na_rm);
SEXP mrv_sparse_crossprod(SEXP ai, SEXP ap, SEXP ax, SEXP bi, SEXP bp, SEXP bx, SEXP nrow,
                          SEXP upper);
// Rolling sums and means.
SEXP mrv_roll(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP mean, SEXP na_rm, SEXP adaptive,
              SEXP nthreads);
// Threads: the count the policy gives, what the build offers, and the
// streaming read of the benchmarks.
SEXP mrv_thread_count(SEXP nthreads, SEXP work);
SEXP mrv_threads_info(void);
SEXP mrv_read_floor(SEXP x, SEXP nthreads);
// The exact product's path: split or FMA.
SEXP mrv_product_path(SEXP path);
// exact_sum() and exact_mean() of one short plain vector, or NULL.
SEXP mrv_sum_plain(SEXP x, SEXP na_rm, SEXP mean);
// Plain integer groups coded by counting (list(groups, codes)), or NULL.
SEXP mrv_group_codes(SEXP group);
// One routine per family with a thread count (NULL: the default), of which
// the one-thread routines above are thin calls: sums and means, dot
// products, matrix products, margins, grouped sums and means, running sums
// (of a vector, of a matrix's columns or rows, of integers).
SEXP mrv_sum_mean(SEXP x, SEXP na_rm, SEXP mean, SEXP nthreads);
SEXP mrv_dot_product(SEXP x, SEXP y, SEXP nthreads);
SEXP mrv_matrix_product(SEXP x, SEXP y, SEXP n, SEXP p, SEXP q, SEXP steps, SEXP nthreads);
SEXP mrv_margins(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP kind, SEXP nthreads);
SEXP mrv_grouped(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm, SEXP mean,
                 SEXP nthreads);
SEXP mrv_running(SEXP x, SEXP nthreads);
SEXP mrv_cumsums(SEXP x, SEXP nrow, SEXP ncol, SEXP along_columns, SEXP nthreads);
SEXP mrv_int_cumsum(SEXP x, SEXP nthreads);
// Running sums within groups, down each column.
SEXP mrv_grouped_cumsum(SEXP x, SEXP nrow, SEXP ncol, SEXP codes, SEXP ngroups, SEXP integers);
// Rolling variances and standard deviations.
SEXP mrv_rollvar(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP sd, SEXP na_rm, SEXP adaptive,
                 SEXP int64, SEXP nthreads);
// The exact Frobenius and Euclidean norm of a vector's values.
SEXP mrv_norm2(SEXP x);
// Grouped variances and standard deviations.
SEXP mrv_grouped_moments(SEXP x, SEXP nrow, SEXP ncol, SEXP codes, SEXP ngroups, SEXP na_rm,
                         SEXP sd);
void mrv_register_api(void);
}

#endif  // MORVANE_RAPI_ROUTINES_H
