// The exact running sums of a vector, down the columns or along the rows
// of a matrix, and of integers: every element is the correctly rounded
// exact sum of the prefix, not a sum of rounded partial sums. The certified
// running sum gives the leading finite stretch; from the first infinity or
// NaN on, the exact running sum goes on alone under cumsum's rules for them.
#include <algorithm>

#include "core/running/certified_running.h"
#include "core/running/rolling.h"
#include "core/running/running.h"
#include "core/running/threaded_prefix.h"
#include "core/running/threaded_roll.h"
#include "rapi/cumsum.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// Rows whose running sums advance side by side along a row block.
constexpr R_xlen_t ROW_BLOCK = 256;

// Certified prefixes of x[begin, n) into out, the sum started at begin;
// returns the index of the first non-finite element (n when there is none),
// with sum->exact settled there.
R_xlen_t certified_stretch(const double_source *source, R_xlen_t begin, R_xlen_t n,
                           sacc_certified_running_sum *sum, double *out, double *buffer) {
  if (source->reals != nullptr) {
    R_xlen_t i = begin;
    while (i < n) {
      R_xlen_t end = n - i < INTERRUPT_CHECK_WORK ? n : i + INTERRUPT_CHECK_WORK;
      R_xlen_t stop = sacc_certified_run(sum, source->reals, i, end, out);
      i = stop;
      if (stop < end) break;
      R_CheckUserInterrupt();
    }
    sacc_certified_settle(sum, source->reals, i);
    return i;
  }
  // Read a region at a time (from 0: only a plain vector goes on threads).
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(source, offset, length, buffer);
    R_xlen_t stop = sacc_certified_run(sum, v, 0, length, out + offset);
    sacc_certified_settle(sum, v, stop);
    if (stop < length) return offset + stop;
    if ((offset + length) % INTERRUPT_CHECK_WORK == 0) R_CheckUserInterrupt();
  }
  return n;
}

// The prefixes of a plain vector on threads, a stretch at a time with an
// interrupt check between; returns where they stopped (n, or the start of a
// part holding an infinity or NaN), with `carry` the exact sum before it.
R_xlen_t threaded_stretches(const double *x, R_xlen_t n, int nthreads,
                            sacc_small_accumulator *carry, double *out) {
  // R's transient memory: nothing to release if an interrupt unwinds.
  sacc_large_accumulator *accs = new_thread_accumulators(nthreads);
  auto *sums = reinterpret_cast<sacc_certified_running_sum *>(
      R_alloc(static_cast<size_t>(nthreads), sizeof(sacc_certified_running_sum)));
  for (R_xlen_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    R_xlen_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    int threads = threads_for(length, nthreads);
    R_xlen_t taken = mrv::threads_prefix(x + offset, length, threads, carry, accs, sums, out + offset);
    if (taken < length) return offset + taken;
    R_CheckUserInterrupt();
  }
  return n;
}

// The certified running sum of a column, while it holds no infinity or
// NaN; false when it met one (then nothing it wrote needs keeping).
bool certified_column(const double *column, R_xlen_t nrow, double *out,
                      sacc_large_accumulator *scratch) {
  sacc_certified_running_sum sum;
  sacc_certified_init(&sum);
  sum.scratch = scratch;
  for (R_xlen_t i = 0; i < nrow; i += INTERRUPT_CHECK_OUTPUTS) {
    R_xlen_t end = std::min(nrow, i + INTERRUPT_CHECK_OUTPUTS);
    if (sacc_certified_run(&sum, column, i, end, out) < end) return false;
    R_CheckUserInterrupt();
  }
  return true;
}

// Columns on threads: several whole columns to a stretch, each column on
// one thread, when they are short enough for a stretch; a long column
// alone, in one part per thread, as exact_cumsum takes a vector.
void threaded_column_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, int threads,
                             double *out) {
  if (nrow > THREAD_STRETCH / 2 || ncol < threads) {
    double_source column{R_NilValue, nullptr, nullptr, false};
    for (R_xlen_t j = 0; j < ncol; ++j) {
      column.reals = v + j * nrow;
      running_sums(&column, nrow, threads, out + j * nrow);
    }
    return;
  }
  sacc_large_accumulator *scratch = nrow >= 2 * REGION_SIZE ? new_thread_accumulators(threads) : nullptr;
  R_xlen_t per_stretch = std::max<R_xlen_t>(1, THREAD_STRETCH / nrow);
  for (R_xlen_t j = 0; j < ncol; j += per_stretch) {
    mrv::threads_column_cumsums(v, nrow, j, std::min(per_stretch, ncol - j), threads, out, scratch);
    R_CheckUserInterrupt();
  }
}

void column_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out, int nthreads) {
  int threads = threads_for(nrow * ncol, nthreads);
  if (threads > 1) {
    threaded_column_cumsums(v, nrow, ncol, threads, out);
    return;
  }
  sacc_large_accumulator *scratch = nrow >= 2 * REGION_SIZE ? new_large_accumulator() : nullptr;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    const double *column = v + j * nrow;
    if (certified_column(column, nrow, out + j * nrow, scratch)) continue;
    sacc_cumulative sum;
    sacc_cumulative_init(&sum, nrow);
    sacc_cumulative_expect(&sum, column, nrow, 1);
    for (R_xlen_t i = 0; i < nrow; i += INTERRUPT_CHECK_OUTPUTS) {
      R_xlen_t count = std::min(INTERRUPT_CHECK_OUTPUTS, nrow - i);
      sacc_cumulative_along(&sum, column + i, count, 1, out + j * nrow + i, 1);
      R_CheckUserInterrupt();
    }
  }
}

// Row by row would read the matrix with a stride of nrow; a block of rows
// advances together, one column at a time, so every read is contiguous.
void row_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out, int nthreads) {
  // On threads, row blocks of at most a stretch of cells are handed out,
  // several blocks to a stretch.
  R_xlen_t blocks = (nrow + ROW_BLOCK - 1) / ROW_BLOCK;
  int threads = static_cast<int>(std::min<R_xlen_t>(threads_for(nrow * ncol, nthreads), blocks));
  if (threads > 1 && ncol * ROW_BLOCK <= THREAD_STRETCH) {
    auto *sums = reinterpret_cast<sacc_cumulative *>(
        R_alloc(static_cast<size_t>(threads) * ROW_BLOCK, sizeof(sacc_cumulative)));
    R_xlen_t rows = std::max<R_xlen_t>(1, THREAD_STRETCH / (ncol * ROW_BLOCK)) * ROW_BLOCK;
    for (R_xlen_t r0 = 0; r0 < nrow; r0 += rows) {
      mrv::threads_row_cumsums(v, nrow, ncol, r0, std::min(rows, nrow - r0), ROW_BLOCK, threads, sums, out);
      R_CheckUserInterrupt();
    }
    return;
  }
  auto *sums = reinterpret_cast<sacc_cumulative *>(
      R_alloc(static_cast<size_t>(std::min(nrow, ROW_BLOCK)), sizeof(sacc_cumulative)));
  R_xlen_t since_check = 0;
  for (R_xlen_t r0 = 0; r0 < nrow; r0 += ROW_BLOCK) {
    R_xlen_t rows = std::min(ROW_BLOCK, nrow - r0);
    for (R_xlen_t i = 0; i < rows; ++i) sacc_cumulative_init(&sums[i], ncol);
    for (R_xlen_t j = 0; j < ncol; ++j) {
      sacc_cumulative_expect_across(sums, rows, v + j * nrow + r0);
      since_check += rows;
      if (since_check >= INTERRUPT_CHECK_OUTPUTS) {
        R_CheckUserInterrupt();
        since_check = 0;
      }
    }
    for (R_xlen_t j = 0; j < ncol; ++j) {
      sacc_cumulative_across(sums, rows, v + j * nrow + r0, out + j * nrow + r0);
      since_check += rows;
      if (since_check >= INTERRUPT_CHECK_OUTPUTS) {
        R_CheckUserInterrupt();
        since_check = 0;
      }
    }
  }
}

}  // namespace

void running_sums(const double_source *source, R_xlen_t n, int nthreads, double *out) {
  // Stack records only: an interrupt may unwind this frame.
  sacc_certified_running_sum certified;
  sacc_certified_init(&certified);
  // Only a plain vector is read off the main thread. The threads stop at
  // the first part that holds an infinity or NaN; from there on the
  // prefixes are formed here, from the exact sum the threads reached.
  R_xlen_t begin = 0;
  int threads = threads_for(n, nthreads);
  if (source->reals != nullptr && threads > 1) {
    sacc_small_accumulator carry;
    sacc_small_init(&carry);
    begin = threaded_stretches(source->reals, n, threads, &carry, out);
    sacc_certified_init_at(&certified, &carry, begin);
  }
  if (n - begin >= 2 * REGION_SIZE) certified.scratch = new_large_accumulator();
  double buffer[REGION_SIZE];
  R_xlen_t first = begin < n ? certified_stretch(source, begin, n, &certified, out, buffer) : n;

  sacc_running_sum *sum = &certified.exact;
  uint8_t flags = 0;
  bool decided = false;
  for (R_xlen_t offset = first; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(source, offset, length, buffer);
    for (R_xlen_t i = 0; i < length; ++i) {
      // The flags describe the whole prefix: once they decide the outcome,
      // nothing more is added.
      if (is_nonfinite_value(v[i])) {
        flags |= nonfinite_flag(v[i]);
        decided = mrv::flags_decide(flags);
      }
      if (decided) {
        bool overflow = false;
        out[offset + i] = resolve_result(flags, 0.0, &overflow);
      } else {
        out[offset + i] = sacc_running_add(sum, v[i]);
      }
    }
    if ((offset - first + length) % INTERRUPT_CHECK_WORK == 0) R_CheckUserInterrupt();
  }
}

namespace {

SEXP running_sums_on(SEXP x, int nthreads) {
  R_xlen_t n = XLENGTH(x);
  double_source source = double_source_of(x, n);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  running_sums(&source, n, nthreads, REAL(result));
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_cumsum(SEXP x) { return running_sums_on(x, 1); }

// The running sums of exact_cumsum(), on the threads the policy gives.
SEXP mrv_running(SEXP x, SEXP nthreads) {
  return running_sums_on(x, thread_policy(nthreads, static_cast<double>(Rf_xlength(x))));
}

// Integer running sums on threads, as base R forms them: NA from the first
// NA or the first sum beyond the integer range on. Returns NULL when they
// are better left to base R (one thread, or an ALTREP vector, which only
// the main thread may read), else list(sums, overflowed).
SEXP mrv_int_cumsum(SEXP x, SEXP nthreads) {
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) Rf_error("'x' must be an integer or logical vector");
  int threads = thread_policy(nthreads, static_cast<double>(XLENGTH(x)));
  R_xlen_t n = XLENGTH(x);
  threads = threads_for(n, threads);
  if (threads < 2 || ALTREP(x)) return R_NilValue;
  const int *v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
  SEXP result = PROTECT(Rf_allocVector(INTSXP, n));
  int *out = INTEGER(result);
  auto *totals = reinterpret_cast<int64_t *>(R_alloc(static_cast<size_t>(threads), sizeof(int64_t)));
  auto *stops = reinterpret_cast<int64_t *>(R_alloc(static_cast<size_t>(threads), sizeof(int64_t)));
  int64_t carry = 0;
  bool overflow = false;
  R_xlen_t stop = n;
  for (R_xlen_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    R_xlen_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    R_xlen_t taken = mrv::threads_int_prefix(v + offset, length, threads_for(length, threads), &carry,
                                             totals, stops, out + offset, &overflow);
    R_CheckUserInterrupt();
    if (taken < length) {
      stop = offset + taken;
      break;
    }
  }
  for (R_xlen_t i = stop; i < n; ++i) {
    out[i] = NA_INTEGER;
    if ((i - stop + 1) % INTERRUPT_CHECK_WORK == 0) R_CheckUserInterrupt();
  }
  SEXP answer = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(answer, 0, result);
  SET_VECTOR_ELT(answer, 1, Rf_ScalarLogical(overflow ? 1 : 0));
  UNPROTECT(2);
  return answer;
}

// Running sums down the columns (along_columns TRUE) or along the rows of
// an nrow x ncol matrix.
SEXP mrv_cumsums(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP along_columns, SEXP nthreads) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 4503599627370496.0);
  if (nrow != 0 && ncol > R_XLEN_T_MAX / nrow) Rf_error("'nrow' times 'ncol' is too large");
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical matrix");
  if (XLENGTH(x) != nrow * ncol) Rf_error("'x' must have nrow times ncol elements");
  int threads = thread_policy(nthreads, static_cast<double>(XLENGTH(x)));
  const double *v = coerce_to_doubles(x, XLENGTH(x));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nrow * ncol));
  if (nrow > 0 && ncol > 0) {
    if (Rf_asLogical(along_columns) == 1)
      column_cumsums(v, nrow, ncol, REAL(result), threads);
    else
      row_cumsums(v, nrow, ncol, REAL(result), threads);
  }
  UNPROTECT(1);
  return result;
}
