// Exact sums and means over a list of logical, integer, double and complex
// vectors.
#include "core/base/prefetch.h"
#include "core/cascade/cascade_sum.h"

#include <climits>
#include <cmath>
#include "rapi/acc_slot.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/plain_input.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

struct sum_state {
  acc_slot part[2];    // [0] real values and real parts, [1] imaginary parts
  int32_t na_seen;     // an integer or logical NA met while NA removal is off
  int32_t na_rm;       // 1 when NA removal was asked for
  int64_t term_count;  // terms added; a complex value counts once
  interrupt_clock clock;
};

// Integer and logical NAs never enter the accumulator: they are remembered in
// na_seen (or dropped), so the accumulator only ever sees exact doubles.
void feed_integer(sum_state *s, SEXP v) {
  int ints[REGION_SIZE];
  double doubles[REGION_SIZE];
  for_each_int_block(v, XLENGTH(v), ints, [&](const int *p, R_xlen_t n) {
    R_xlen_t m = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (p[i] == NA_INTEGER) {
        if (!s->na_rm) s->na_seen = 1;
      } else {
        doubles[m++] = static_cast<double>(p[i]);
      }
    }
    if (m > 0) acc_slot_addv(&s->part[0], doubles, m);
    s->term_count += m;
    interrupt_tick(&s->clock, n);
  });
}

// Values fetched ahead of the one being read when a block is filtered: the
// filtering pass is the first to touch the data, and beyond the caches the
// hardware prefetcher alone leaves it waiting on memory.
constexpr R_xlen_t PREFETCH_AHEAD = 256;

inline R_xlen_t not_nan(double v) { return is_nan_value(v) ? 0 : 1; }

// NaNs dropped, the other values added in input order: the run before the
// first NaN in place, the rest of the block compacted into `kept` (which may
// be p itself: a value only ever moves down) and added with one call. The
// accumulator sees the values it would see one by one, in the same order,
// so the sum is the same without a core call per value. `readable` values
// from p on may be fetched ahead.
void add_without_nans(sum_state *s, const double *p, R_xlen_t n, double *kept,
                      R_xlen_t readable) {
  R_xlen_t first = 0;
  while (first < n && !is_nan_value(p[first])) {
    if ((first & 7) == 0 && first + PREFETCH_AHEAD < readable) mrv::prefetch(p + first + PREFETCH_AHEAD);
    ++first;
  }
  if (first > 0) acc_slot_addv(&s->part[0], p, first);
  R_xlen_t m = 0;
  R_xlen_t i = first + 1;
  for (; i + 4 <= n; i += 4) {
    if (i + PREFETCH_AHEAD < readable) mrv::prefetch(p + i + PREFETCH_AHEAD);
    double v0 = p[i], v1 = p[i + 1], v2 = p[i + 2], v3 = p[i + 3];
    kept[m] = v0;
    m += not_nan(v0);
    kept[m] = v1;
    m += not_nan(v1);
    kept[m] = v2;
    m += not_nan(v2);
    kept[m] = v3;
    m += not_nan(v3);
  }
  for (; i < n; ++i) {
    kept[m] = p[i];
    m += not_nan(p[i]);
  }
  if (m > 0) acc_slot_addv(&s->part[0], kept, m);
  s->term_count += first + m;
}

void feed_double(sum_state *s, SEXP v) {
  R_xlen_t n = XLENGTH(v);
  if (!ALTREP(v) && !s->na_rm) {
    // The common case: the vector in place, a stretch per call to the core.
    const double *data = REAL_RO(v);
    for (R_xlen_t at = 0; at < n; at += INTERRUPT_CHECK_WORK) {
      R_xlen_t length = n - at < INTERRUPT_CHECK_WORK ? n - at : INTERRUPT_CHECK_WORK;
      acc_slot_addv(&s->part[0], data + at, length);
      interrupt_tick(&s->clock, length);
    }
    s->term_count += n;
    return;
  }
  // ALTREP blocks are copied into the buffer, so it is free to compact them
  // in place; blocks read in place leave it free for the kept values.
  double buffer[REGION_SIZE];
  const double *end = ALTREP(v) ? nullptr : REAL_RO(v) + n;
  for_each_double_block(v, n, buffer, [&](const double *p, R_xlen_t length) {
    if (s->na_rm) {
      add_without_nans(s, p, length, buffer, end ? end - p : length);
    } else {
      acc_slot_addv(&s->part[0], p, length);
      s->term_count += length;
    }
    interrupt_tick(&s->clock, length);
  });
}

// Under NA removal a complex value with a NaN in either part goes entirely.
void feed_complex(sum_state *s, SEXP z) {
  double re[REGION_SIZE];
  double im[REGION_SIZE];
  R_xlen_t n = XLENGTH(z);
  const Rcomplex *data = COMPLEX_RO(z);
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const Rcomplex *p = data + offset;
    R_xlen_t m = 0;
    for (R_xlen_t i = 0; i < length; ++i) {
      if (s->na_rm && (is_nan_value(p[i].r) || is_nan_value(p[i].i))) continue;
      re[m] = p[i].r;
      im[m] = p[i].i;
      ++m;
    }
    if (m > 0) {
      acc_slot_addv(&s->part[0], re, m);
      acc_slot_addv(&s->part[1], im, m);
    }
    s->term_count += m;
    interrupt_tick(&s->clock, length);
  }
}

// The flags of the double inputs of part k, read again: only what reached
// the accumulator counts, so NaNs dropped under NA removal are skipped.
uint8_t rescan_nonfinite(SEXP x, int k, int na_rm) {
  uint8_t flags = 0;
  interrupt_clock clock = {0};
  R_xlen_t count = XLENGTH(x);
  for (R_xlen_t e = 0; e < count; ++e) {
    SEXP v = VECTOR_ELT(x, e);
    if (TYPEOF(v) == REALSXP && k == 0) {
      double buffer[REGION_SIZE];
      for_each_double_block(v, XLENGTH(v), buffer, [&](const double *p, R_xlen_t n) {
        for (R_xlen_t i = 0; i < n; ++i)
          if (!(na_rm && is_nan_value(p[i]))) flags |= nonfinite_flag(p[i]);
        interrupt_tick(&clock, n);
      });
    } else if (TYPEOF(v) == CPLXSXP) {
      R_xlen_t n = XLENGTH(v);
      const Rcomplex *p = COMPLEX_RO(v);
      for (R_xlen_t i = 0; i < n; ++i) {
        if (na_rm && (is_nan_value(p[i].r) || is_nan_value(p[i].i))) continue;
        flags |= nonfinite_flag(k == 0 ? p[i].r : p[i].i);
        if ((i & (REGION_SIZE - 1)) == 0) interrupt_tick(&clock, REGION_SIZE);
      }
    }
  }
  return flags;
}

// The value of part k. The inputs are read a second time only when the
// accumulator gives an infinity or a NaN, the only case the flags can change.
double finish_part(sum_state *s, SEXP x, int k, int is_mean, bool *overflow) {
  acc_slot *slot = &s->part[k];
  double v = is_mean ? acc_slot_div(slot, static_cast<uint32_t>(s->term_count))
                     : acc_slot_value(slot);
  if (s->na_seen) return NA_REAL;
  if (!is_nonfinite_value(v)) return v;
  return resolve_result(rescan_nonfinite(x, k, s->na_rm), v, overflow);
}

SEXP count_failure() {
  SEXP result = PROTECT(Rf_ScalarReal(NA_REAL));
  finish_status(result, {false, true});
  UNPROTECT(1);
  return result;
}

SEXP empty_mean(bool complex, bool na_seen) {
  if (!complex) return Rf_ScalarReal(na_seen ? NA_REAL : R_NaN);
  Rcomplex z = {R_NaN, R_NaN};
  return Rf_ScalarComplex(z);
}

// One plain vector of up to 2^20 values (more go to the threads or take
// longer than an interrupt check allows) goes to the certified cascade
// first (core/cascade_sum.h): it needs no accumulator set up or rounded.
// What it does not settle, an NA, a NaN, an infinity or a sum at or near a
// tie, goes the accumulator's way, which also gives every such outcome.
constexpr R_xlen_t SHORT_SUM_TERMS = R_xlen_t{1} << 20;

bool cascade_sum_of(SEXP v, int is_mean, double *out) {
#ifdef MRV_CASCADE_SUMS
  if (ALTREP(v)) return false;
  R_xlen_t n = XLENGTH(v);
  if (n == 0 || n > SHORT_SUM_TERMS) return false;
  switch (TYPEOF(v)) {
    case REALSXP: return mrv::cascade_vector_result<mrv::double_values>(REAL_RO(v), n, is_mean, out);
    case INTSXP: return mrv::cascade_vector_result<mrv::int_values>(INTEGER_RO(v), n, is_mean, out);
    case LGLSXP: return mrv::cascade_vector_result<mrv::int_values>(LOGICAL_RO(v), n, is_mean, out);
    default: return false;
  }
#else
  (void)v;
  (void)is_mean;
  (void)out;
  return false;
#endif
}

SEXP sum_or_mean(SEXP x, SEXP na_rm_arg, int is_mean) {
  // Anything else would reach VECTOR_ELT, which does not check its argument.
  if (TYPEOF(x) != VECSXP)
    Rf_error("%s() needs a list of vectors", is_mean ? "mrv_mean" : "mrv_sum");
  R_xlen_t count = XLENGTH(x);
  double cascade_result;
  if (count == 1 && cascade_sum_of(VECTOR_ELT(x, 0), is_mean, &cascade_result))
    return Rf_ScalarReal(cascade_result);

  // Lengths only: the accumulator kind is chosen without reading the data.
  int64_t total = 0;
  bool complex = false;
  for (R_xlen_t e = 0; e < count; ++e) {
    SEXP v = VECTOR_ELT(x, e);
    total += Rf_xlength(v);
    if (TYPEOF(v) == CPLXSXP) complex = true;
  }

  sum_state s;
  s.na_rm = Rf_asLogical(na_rm_arg) == 1;
  s.na_seen = 0;
  s.term_count = 0;
  s.clock = {0};
  if (is_mean && !s.na_rm && total > mrv::kMaxDivisor) return count_failure();

  // The large accumulator of the real part lives in this frame: in transient
  // memory it would cost an allocation of fresh (page-faulting, cache-cold)
  // memory and garbage-collector pressure on every call, more than the whole
  // sum of a thousand values. Where it lives changes no result.
  bool large = total >= LARGE_THRESHOLD;
  sacc_large_accumulator real_large;
  acc_slot_init(&s.part[0], 0);
  if (large) {
    sacc_large_init(&real_large);
    s.part[0].use_large = 1;
    s.part[0].large = &real_large;
  }
  acc_slot_init(&s.part[1], large && complex);

  for (R_xlen_t e = 0; e < count; ++e) {
    SEXP v = VECTOR_ELT(x, e);
    switch (TYPEOF(v)) {
      case LGLSXP:
      case INTSXP: feed_integer(&s, v); break;
      case REALSXP: feed_double(&s, v); break;
      case CPLXSXP: feed_complex(&s, v); break;
      default: break;  // other types only counted towards the length
    }
  }

  if (is_mean) {
    if (s.term_count > mrv::kMaxDivisor) return count_failure();
    if (s.term_count == 0) return empty_mean(complex, s.na_seen);
  }

  mrv::reduce_status status = {false, false};
  SEXP result;
  if (complex) {
    result = PROTECT(Rf_allocVector(CPLXSXP, 1));
    Rcomplex z;
    z.r = finish_part(&s, x, 0, is_mean, &status.overflow);
    z.i = finish_part(&s, x, 1, is_mean, &status.overflow);
    COMPLEX(result)[0] = z;
  } else {
    result = PROTECT(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = finish_part(&s, x, 0, is_mean, &status.overflow);
  }
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

// The exact sum of the input into accs[0], on nthreads threads; returns
// the number of values added. Integer NAs are always left out (the count
// then decides their outcome), NaNs only under NA removal.
int64_t threaded_sum_into(sacc_large_accumulator *accs, int nthreads, const plain_input &in,
                          bool na_rm) {
  int64_t dropped =
      in.doubles != nullptr
          ? claimed_sum<mrv::double_values>(accs, nthreads, in.doubles, in.n, na_rm)
          : claimed_sum<mrv::int_values>(accs, nthreads, in.ints, in.n, true);
  return in.n - dropped;
}

// The sum or mean of a plain vector on threads, or false to leave it to
// the one-thread path: an infinity, a NaN or an edge of the counts is
// resolved there by its rules (reading the data again there costs about
// as much as the rare case it serves).
bool threaded_sum_or_mean(const plain_input &in, bool na_rm, bool mean, int nthreads,
                          double *out) {
  sacc_large_accumulator *accs = thread_accumulator_room(nthreads);
  int64_t kept = threaded_sum_into(accs, nthreads, in, na_rm);
  if (met_nonfinite(accs)) return false;
  // An integer NA kept out while NA removal is off: the result is NA.
  if (kept < in.n && in.ints != nullptr && !na_rm) {
    *out = NA_REAL;
    return true;
  }
  if (mean && (kept == 0 || kept > mrv::kMaxDivisor)) return false;
  double v = mean ? sacc_large_div_unsigned(accs, static_cast<uint32_t>(kept))
                  : sacc_large_round(accs);
  if (is_nonfinite_value(v)) return false;
  *out = v;
  return true;
}

// Up to a few hundred thousand values the certified cascade on one thread
// is quicker than starting the threads.
constexpr int64_t CASCADE_BEFORE_THREADS = int64_t{1} << 18;

// The sum or mean of a list of vectors on up to nthreads threads: only a
// list of one plain vector is shared among them; everything else, and
// every result the threads leave open, takes the one-thread path.
SEXP sum_or_mean_on(SEXP x, SEXP na_rm, int is_mean, int nthreads) {
  if (nthreads > 1 && TYPEOF(x) == VECSXP && XLENGTH(x) == 1) {
    plain_input in = plain_of(VECTOR_ELT(x, 0));
    int use = threads_for(in.n, nthreads);
    double v;
#ifdef MRV_CASCADE_SUMS
    if (is_plain(in) && in.n > 0 && in.n <= CASCADE_BEFORE_THREADS &&
        (in.doubles ? mrv::cascade_vector_result<mrv::double_values>(in.doubles, in.n, is_mean, &v)
                    : mrv::cascade_vector_result<mrv::int_values>(in.ints, in.n, is_mean, &v)))
      return Rf_ScalarReal(v);
#endif
    if (is_plain(in) && use > 1 &&
        threaded_sum_or_mean(in, Rf_asLogical(na_rm) == 1, is_mean, use, &v))
      return Rf_ScalarReal(v);
  }
  return sum_or_mean(x, na_rm, is_mean);
}

}  // namespace

// The common call of exact_sum() and exact_mean() in one step, nthreads
// left at its default: one vector of doubles, integers or logicals without
// attributes, too short to share among threads, and a flag TRUE or FALSE.
// It runs on one thread, but the option morvane.threads is still checked:
// a bad one is an error on every call, not only on long inputs. Anything
// else gives NULL, and the R function goes its own way (with its checks and
// messages). A sum of fewer than 2^16 values never leaves the accumulator's
// range, so there is no status to report; an integer or logical sum is an
// integer where it fits, and NULL where it does not (the R function gives
// NA with its warning).
SEXP mrv_sum_plain(SEXP x, SEXP na_rm, SEXP mean) {
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) return R_NilValue;
  if (ATTRIB(x) != R_NilValue || XLENGTH(x) >= 65536) return R_NilValue;
  if (TYPEOF(na_rm) != LGLSXP || XLENGTH(na_rm) != 1 || LOGICAL(na_rm)[0] == NA_LOGICAL)
    return R_NilValue;
  thread_policy(R_NilValue, 0);
  int is_mean = LOGICAL(mean)[0] == 1;
  double v;
  if (!cascade_sum_of(x, is_mean, &v)) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(list, 0, x);
    SEXP result = sum_or_mean(list, na_rm, is_mean);
    UNPROTECT(1);
    if (is_mean || type == REALSXP) return result;
    v = REAL(result)[0];
  }
  if (is_mean || type == REALSXP) return Rf_ScalarReal(v);
  if (ISNAN(v)) return Rf_ScalarInteger(NA_INTEGER);
  if (std::fabs(v) <= INT_MAX) return Rf_ScalarInteger(static_cast<int>(v));
  return R_NilValue;
}

// The sums and means of exact_sum() and exact_mean(): the thread count
// decided by the policy for the length of a sole vector (a list of several
// is summed on one thread).
SEXP mrv_sum_mean(SEXP x, SEXP na_rm, SEXP mean, SEXP nthreads) {
  double work = TYPEOF(x) == VECSXP && XLENGTH(x) == 1 ? Rf_xlength(VECTOR_ELT(x, 0)) : 0;
  int threads = thread_policy(nthreads, work);
  return sum_or_mean_on(x, na_rm, Rf_asLogical(mean) == 1, threads);
}

SEXP mrv_sum(SEXP x, SEXP na_rm) { return sum_or_mean_on(x, na_rm, 0, 1); }

SEXP mrv_mean(SEXP x, SEXP na_rm) { return sum_or_mean_on(x, na_rm, 1, 1); }
