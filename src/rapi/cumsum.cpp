// The exact running sum: every element is the correctly rounded exact sum of
// the prefix, not a sum of rounded partial sums. The certified running sum
// gives the leading finite stretch; from the first infinity or NaN on, the
// exact running sum goes on alone under cumsum's rules for them.
#include "core/running/certified_running.h"
#include "core/running/running.h"
#include "core/running/threaded_prefix.h"
#include "rapi/cumsum.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// Elements between interrupt checks.
constexpr R_xlen_t CHECK_EVERY = INTERRUPT_CHECK_WORK;

// Certified prefixes of x[begin, n) into out, the sum started at begin;
// returns the index of the first non-finite element (n when there is none),
// with sum->exact settled there.
R_xlen_t certified_stretch(const double_source *source, R_xlen_t begin, R_xlen_t n,
                           sacc_certified_running_sum *sum, double *out, double *buffer) {
  if (source->reals != nullptr) {
    R_xlen_t i = begin;
    while (i < n) {
      R_xlen_t end = n - i < CHECK_EVERY ? n : i + CHECK_EVERY;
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
    if ((offset + length) % CHECK_EVERY == 0) R_CheckUserInterrupt();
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
    if ((offset - first + length) % CHECK_EVERY == 0) R_CheckUserInterrupt();
  }
}

SEXP mrv_cumsum(SEXP x, SEXP nthreads) {
  int threads = thread_count_arg(nthreads);
  R_xlen_t n = XLENGTH(x);
  double_source source = double_source_of(x, n);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  running_sums(&source, n, threads, REAL(result));
  UNPROTECT(1);
  return result;
}

// Integer running sums on threads, as base R forms them: NA from the first
// NA or the first sum beyond the integer range on. Returns NULL when they
// are better left to base R (one thread, or an ALTREP vector, which only
// the main thread may read), else list(sums, overflowed).
SEXP mrv_int_cumsum(SEXP x, SEXP nthreads) {
  int threads = thread_count_arg(nthreads);
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) Rf_error("'x' must be an integer or logical vector");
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
    if ((i - stop + 1) % CHECK_EVERY == 0) R_CheckUserInterrupt();
  }
  SEXP answer = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(answer, 0, result);
  SET_VECTOR_ELT(answer, 1, Rf_ScalarLogical(overflow ? 1 : 0));
  UNPROTECT(2);
  return answer;
}
