// The moments routines: every argument object is read through the one
// reader (rapi/objects.h) and worked on as a copy, and every result is a new
// object from the one writer.
#include <cstring>

#include "core/moments/moments.h"
#include "rapi/moment_reader.h"
#include "rapi/objects.h"
#include "rapi/routines.h"

namespace {

// Counts below 2^32 fit the uint32_t divisor of sacc_small_div_unsigned; mean_of sends 4294967296
// and above to the 64-bit division.
constexpr uint64_t DIVISOR_LIMIT = uint64_t{1} << 32;

// What the value routine answers, by the code the R layer passes.
enum : int { VALUE_COUNT = 0, VALUE_SUM = 1, VALUE_MEAN = 2, VALUE_VAR = 3, VALUE_SD = 4 };

void add_values(moments_state *state, SEXP x, bool na_rm) {
  R_xlen_t n = XLENGTH(x);
  if (n == 0) return;
  double_source source = double_source_of(x, n);
  mrv::spread_sums m;
  mrv::spread_start(&m, moment_memory(n, mrv::kSpreadLarge));
  spread_add_source(&m, &source, 0, n, na_rm);
  mrv::spread_finish(&m);
  state->flags = static_cast<uint8_t>(state->flags | m.flags);
  // No wrap: both counts are at most 2^53; past that the writer refuses.
  state->count += m.count;
  sacc_small_add_accumulator(&state->sum, &m.sum.small);
  sacc_small_add_accumulator(&state->squares, &m.squares.middle.small);
  if ((m.squares.used & mrv::kBandLow) != 0)
    sacc_small_add_accumulator(&state->squares_low, &m.squares.low);
  if ((m.squares.used & mrv::kBandHigh) != 0)
    sacc_small_add_accumulator(&state->squares_high, &m.squares.high);
}

bool nonfinite(const sacc_small_accumulator *acc) { return acc->inf != 0 || acc->nan != 0; }

// The rounded value, the recorded NaN taking precedence; `acc` is a copy.
double rounded_value(sacc_small_accumulator acc) {
  double v = sacc_small_round(&acc);
  return acc.nan != 0 ? mrv::double_of(static_cast<uint64_t>(acc.nan)) : v;
}

// Non-finite sums go first: dividing an infinity or NaN by a count would not change it. A zero
// count answers NaN before any division is reached.
double mean_of(const moments_state *s) {
  if (nonfinite(&s->sum)) return rounded_value(s->sum);
  if (s->count == 0) return R_NaN;
  if (s->count < DIVISOR_LIMIT)
    return sacc_small_div_unsigned(&s->sum, static_cast<uint32_t>(s->count));
  return sacc_mean_u64(&s->sum, s->count);
}

double spread_of(const moments_state *s, bool sd) {
  if ((s->flags & (NF_NA | NF_NAN)) != 0 || s->count < 2) return NA_REAL;
  if (nonfinite(&s->sum) || nonfinite(&s->squares)) return R_NaN;
  sacc_product_sum squares = {&s->squares_low, &s->squares, &s->squares_high};
  return sd ? sacc_product_sd(&s->sum, &squares, s->count)
            : sacc_product_variance(&s->sum, &squares, s->count);
}

}  // namespace

SEXP mrv_moments_new(void) {
  moments_state state;
  moments_state_init(&state);
  return write_moments(&state);
}

SEXP mrv_moments_add(SEXP object, SEXP x, SEXP na_rm) {
  moments_state state;
  if (const char *message = read_moments(object, &state)) return refused_object(message);
  add_values(&state, x, Rf_asLogical(na_rm) == 1);
  return write_moments(&state);
}

SEXP mrv_moments_merge(SEXP a, SEXP b) {
  // In this order, so that a fault in `a` is the one reported.
  moments_state first;
  moments_state second;
  if (const char *message = read_moments(a, &first)) return refused_object(message);
  if (const char *message = read_moments(b, &second)) return refused_object(message);
  if (const char *message = moments_state_merge(&first, &second)) return refused_object(message);
  return write_moments(&first);
}

SEXP mrv_moments_value(SEXP object, SEXP what_arg) {
  moments_state state;
  if (const char *message = read_moments(object, &state)) return refused_object(message);
  int what = Rf_asInteger(what_arg);
  if (what == VALUE_COUNT) return Rf_ScalarReal(static_cast<double>(state.count));
  if (what == VALUE_VAR || what == VALUE_SD)
    return Rf_ScalarReal(spread_of(&state, what == VALUE_SD));
  double v = what == VALUE_MEAN ? mean_of(&state) : rounded_value(state.sum);
  bool overflow = false;
  double value = resolve_result(state.flags, v, &overflow);
  SEXP result = PROTECT(Rf_ScalarReal(value));
  if (overflow) set_status(result, "overflow");
  UNPROTECT(1);
  return result;
}
