// The exact running sum: every element is the correctly rounded exact sum of
// the prefix, not a sum of rounded partial sums. The certified running sum
// gives the leading finite stretch; from the first infinity or NaN on, the
// exact running sum goes on alone under cumsum's rules for them.
#include "core/certified_running.h"
#include "core/running.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

namespace {

// Elements between interrupt checks: about a million, a few ms.
constexpr R_xlen_t CHECK_EVERY = R_xlen_t{1} << 20;

// Certified prefixes of x[0, n) into out; returns the index of the first
// non-finite element (n when there is none), with sum->exact settled there.
R_xlen_t certified_stretch(const double_source *source, R_xlen_t n, sacc_certified_running_sum *sum,
                           double *out, double *buffer) {
  if (source->reals != nullptr) {
    R_xlen_t i = 0;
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

}  // namespace

SEXP mrv_cumsum(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  double_source source = double_source_of(x, n);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);

  // Stack records only: an interrupt may unwind this frame.
  sacc_certified_running_sum certified;
  sacc_certified_init(&certified);
  if (n >= 2 * REGION_SIZE) certified.scratch = new_large_accumulator();
  double buffer[REGION_SIZE];
  R_xlen_t first = certified_stretch(&source, n, &certified, out, buffer);

  sacc_running_sum *sum = &certified.exact;
  uint8_t flags = 0;
  bool decided = false;
  for (R_xlen_t offset = first; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(&source, offset, length, buffer);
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
  UNPROTECT(1);
  return result;
}
