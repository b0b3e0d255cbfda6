// Running sums along a vector, or side by side across a block of rows; a
// plan of the values lets each choose its form once.
#include "exact_run.h"

namespace run = mrv::exact_run;

// `terms` must cover every value to come, since it fixes the headroom. The plan starts as an empty
// span, which the first planned value replaces.
void sacc_cumulative_init(sacc_cumulative *c, int64_t terms) {
  run::run_init(&c->run, terms, 0);
  c->plan_top = -2000;
  c->plan_low = 2000;
  c->started = 0;
  c->padding = 0;
}

namespace {

// Zeros, infinities and NaNs put no limit on the unit, so a plan of nothing else leaves the run
// unplanned.
void plan_value(sacc_cumulative *c, double v) {
  uint64_t b = mrv::bits_of(v);
  if (mrv::is_nonfinite_bits(b) || run::is_zero(b)) return;
  run::span s{c->plan_top, c->plan_low};
  s.add(b);
  c->plan_top = s.top;
  c->plan_low = s.low;
  c->run.planned = 1;
}

void start(sacc_cumulative *c) {
  c->started = 1;
  sacc_exact_run *r = &c->run;
  if (!r->planned) return;
  run::span s{c->plan_top, c->plan_low};
  // With 1000 terms the headroom is 10; a plan of 1.0 and 0.5 gives unit -98, so 1.0 enters at
  // shift 46, within the limit of 62.
  if (!run::unit_for(s, r->headroom, &r->unit)) run::run_go_slow(r);
}

inline double step(sacc_cumulative *c, double v) {
  run::run_add(&c->run, mrv::bits_of(v));
  return mrv::double_of(run::run_value(&c->run));
}

}  // namespace

// Widens the plan and may be called repeatedly, but only before the first value is taken: start
// reads the plan once.
void sacc_cumulative_expect(sacc_cumulative *c, const double *x, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < n; ++i) plan_value(c, x[i * stride]);
}

void sacc_cumulative_along(sacc_cumulative *c, const double *x, int64_t n, int64_t stride,
                           double *out, int64_t out_stride) {
  if (!c->started) start(c);
  sacc_exact_run *r = &c->run;
  unsigned max_shift = run::max_shift_of(r);
  int64_t i = 0;
  while (i < n) {
    // Tested again after each single step, which may have moved the sum to the slow form or
    // counted a NaN.
    if (run::inline_ready(r)) {
      run::wide s = run::wide_of(r);
      int unit = r->unit;
      int64_t start_i = i;
      for (; i < n; ++i) {
        uint64_t b = mrv::bits_of(x[i * stride]);
        unsigned shift = run::shift_at(b, unit);
        // A negative shift wraps to a huge unsigned one, so this one test covers both ends.
        if (shift > max_shift) break;
        run::add_term(s, b, shift, 0);
        out[i * out_stride] = mrv::double_of(run::round_wide(s, unit));
      }
      // The local sum must be back in the run before step, which reads it there.
      run::set_wide(r, s);
      r->held += i - start_i;
      // Were these terms not counted, add_finite could take a later value for the first one and
      // reset the sum.
      r->nonzero += i - start_i;
      if (i == n) break;
    }
    out[i * out_stride] = step(c, x[i * stride]);
    ++i;
  }
}

void sacc_cumulative_expect_across(sacc_cumulative *c, int64_t count, const double *x) {
  for (int64_t i = 0; i < count; ++i) plan_value(&c[i], x[i]);
}

void sacc_cumulative_across(sacc_cumulative *c, int64_t count, const double *x, double *out) {
  for (int64_t i = 0; i < count; ++i) {
    sacc_exact_run *r = &c[i].run;
    // Must precede shift_at, as it may set the unit.
    if (!c[i].started) start(&c[i]);
    uint64_t b = mrv::bits_of(x[i]);
    unsigned shift = run::shift_at(b, r->unit);
    if (run::inline_ready(r) && shift <= run::max_shift_of(r)) {
      run::wide s = run::wide_of(r);
      run::add_term(s, b, shift, 0);
      run::set_wide(r, s);
      ++r->held;
      ++r->nonzero;
      out[i] = mrv::double_of(run::round_wide(s, r->unit));
    } else {
      out[i] = step(&c[i], x[i]);
    }
  }
}
