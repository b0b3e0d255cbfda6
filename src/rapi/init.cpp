// The package's entry point and its routine table.
#include <R_ext/Rdynload.h>

#include "rapi/routines.h"

namespace {

// Through the generic function type, which -Wcast-function-type accepts.
#define ROUTINE(name, args) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), args}

const R_CallMethodDef kRoutines[] = {
    ROUTINE(mrv_selftest, 1),
    ROUTINE(mrv_sum, 2),
    ROUTINE(mrv_info, 0),
    ROUTINE(mrv_mean, 2),
    ROUTINE(mrv_dot, 2),
    ROUTINE(mrv_cumsum, 1),
    ROUTINE(mrv_crossprod, 5),
    ROUTINE(mrv_acc_new, 0),
    ROUTINE(mrv_acc_add, 3),
    ROUTINE(mrv_acc_merge, 2),
    ROUTINE(mrv_acc_negate, 1),
    ROUTINE(mrv_acc_value, 2),
    ROUTINE(mrv_colsums, 4),
    ROUTINE(mrv_rowsums, 4),
    ROUTINE(mrv_by, 6),
    // Added after the fifteen: the margins' exact means.
    ROUTINE(mrv_colmeans, 4),
    ROUTINE(mrv_rowmeans, 4),
    // The missing values of a vector, counted without a copy.
    ROUTINE(mrv_count_na, 1),
    // The moments.
    ROUTINE(mrv_weighted_mean, 4),
    ROUTINE(mrv_colvars, 6),
    ROUTINE(mrv_rowvars, 6),
    ROUTINE(mrv_cov, 8),
    ROUTINE(mrv_centered_spreads, 7),
    ROUTINE(mrv_kendall, 2),
    ROUTINE(mrv_int64_spreads, 7),
    ROUTINE(mrv_sparse_spreads, 7),
    ROUTINE(mrv_halves_cov, 8),
    ROUTINE(mrv_halves_weighted_mean, 4),
    ROUTINE(mrv_moments_new, 0),
    ROUTINE(mrv_moments_add, 3),
    ROUTINE(mrv_moments_merge, 2),
    ROUTINE(mrv_moments_value, 2),
    // integer64 input.
    ROUTINE(mrv_int64_sum, 3),
    ROUTINE(mrv_int64_cumsum, 1),
    ROUTINE(mrv_int64_by, 6),
    ROUTINE(mrv_int64_halves, 2),
    ROUTINE(mrv_int64_count_na, 1),
    ROUTINE(mrv_acc_add_halves, 3),
    ROUTINE(mrv_int64_roll, 7),
    // Matrix-package objects.
    ROUTINE(mrv_sparse_sums, 5),
    ROUTINE(mrv_sparse_row_sums, 6),
    ROUTINE(mrv_sparse_crossprod, 8),
    // Threads.
    ROUTINE(mrv_thread_count, 2),
    ROUTINE(mrv_threads_info, 0),
    ROUTINE(mrv_read_floor, 2),
    // The exact product's path.
    ROUTINE(mrv_product_path, 1),
    // Grouped sums and means: integer groups coded by counting.
    ROUTINE(mrv_group_codes, 1),
    // One routine per family with a thread count (NULL: the default), and
    // the one-step short call of exact_sum() and exact_mean().
    ROUTINE(mrv_sum_mean, 4),
    ROUTINE(mrv_sum_plain, 3),
    ROUTINE(mrv_dot_product, 3),
    ROUTINE(mrv_matrix_product, 7),
    ROUTINE(mrv_margins, 6),
    ROUTINE(mrv_grouped, 8),
    ROUTINE(mrv_running, 2),
    ROUTINE(mrv_cumsums, 5),
    ROUTINE(mrv_int_cumsum, 2),
    ROUTINE(mrv_roll, 8),
    ROUTINE(mrv_grouped_cumsum, 6),
    // Rolling variances and standard deviations.
    ROUTINE(mrv_rollvar, 9),
    // The exact Frobenius and Euclidean norms.
    ROUTINE(mrv_norm2, 1),
    // Grouped variances and standard deviations.
    ROUTINE(mrv_grouped_moments, 7),
    {nullptr, nullptr, 0},
};

#undef ROUTINE

}  // namespace

extern "C" void R_init_morvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  mrv_register_api();
}
