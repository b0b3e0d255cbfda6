// Sliding windows: a window moves by taking values in and letting values
// out, or starts over when that is cheaper.
#include "exact_run.h"

namespace run = mrv::exact_run;

namespace {

constexpr int64_t kRetrySteps = 4096;  // slow updates before the fast form is tried again

// After enough slow updates, the values that forced the slow form may have
// left the window: try the fast form again.
inline void note_slow_steps(sacc_window *w, int64_t steps) {
  sacc_exact_run *r = &w->run;
  if (!r->slow) return;
  r->slow_steps += steps;
  if (r->slow_steps >= std::max(kRetrySteps, 2 * (w->hi - w->lo))) run::run_rebuild(r, w->x, w->lo, w->hi);
}

}  // namespace

void sacc_window_init(sacc_window *w, const double *x, int64_t n, int64_t max_width, int32_t flags) {
  w->x = x;
  w->n = n;
  w->lo = 0;
  w->hi = 0;
  run::run_init(&w->run, max_width, flags);
}

double sacc_window_move(sacc_window *w, int64_t lo, int64_t hi) {
  int64_t cost = (lo > w->lo ? lo - w->lo : w->lo - lo) + (hi > w->hi ? hi - w->hi : w->hi - hi);
  if (lo >= w->hi || hi <= w->lo || cost > hi - lo) {
    run::run_rebuild(&w->run, w->x, lo, hi);
    w->lo = lo;
    w->hi = hi;
  } else {
    // Out first, so that the window never holds more than the larger of
    // the two.
    sacc_exact_run *r = &w->run;
    for (int64_t i = w->lo; i < lo; ++i) run::run_remove(r, mrv::bits_of(w->x[i]));
    for (int64_t i = hi; i < w->hi; ++i) run::run_remove(r, mrv::bits_of(w->x[i]));
    for (int64_t i = lo; i < w->lo; ++i) run::run_add(r, mrv::bits_of(w->x[i]));
    for (int64_t i = w->hi; i < hi; ++i) run::run_add(r, mrv::bits_of(w->x[i]));
    w->lo = lo;
    w->hi = hi;
    note_slow_steps(w, cost);
  }
  return mrv::double_of(run::run_value(&w->run));
}

void sacc_window_slide(sacc_window *w, int64_t count, double *out) {
  sacc_exact_run *r = &w->run;
  const double *x = w->x;
  unsigned max_shift = run::max_shift_of(r);
  int64_t j = 0;
  while (j < count) {
    if (run::inline_ready(r)) {
      // The state in registers while both values are ordinary.
      run::wide s = run::wide_of(r);
      int unit = r->unit;
      int64_t lo = w->lo, hi = w->hi;
      bool mean = (r->flags & SACC_ROLL_MEAN) != 0;
      uint64_t held = static_cast<uint64_t>(r->held);
      for (; j < count; ++j, ++lo, ++hi) {
        uint64_t in = mrv::bits_of(x[hi]);
        uint64_t gone = mrv::bits_of(x[lo]);
        unsigned shift_in = run::shift_at(in, unit);
        unsigned shift_gone = run::shift_at(gone, unit);
        if (shift_in > max_shift || shift_gone > max_shift) break;
        run::add_term(s, in, shift_in, 0);
        run::add_term(s, gone, shift_gone, ~uint64_t{0});
        // Two ordinary values: the number held stays the same.
        out[j] = mrv::double_of(mean ? run::divide_fixed((static_cast<run::u128>(s.high) << 64) | s.low, unit, held)
                                     : run::round_wide(s, unit));
      }
      run::set_wide(r, s);
      w->lo = lo;
      w->hi = hi;
      if (j == count) break;
    }
    uint64_t in = mrv::bits_of(x[w->hi++]);
    uint64_t gone = mrv::bits_of(x[w->lo++]);
    run::run_add(r, in);
    run::run_remove(r, gone);
    note_slow_steps(w, 1);
    out[j++] = mrv::double_of(run::run_value(r));
  }
}

