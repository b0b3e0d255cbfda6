// Running sums along a vector, or side by side across a block of rows; a
// plan of the values lets each choose its form once.
#include "core/running/exact_window.h"

namespace window = mrv::exact_window;

// Keeps exact running sums and writes the rounded total after each term, one sum along a vector or
// many in step across rows. Call init first, then optionally the expect functions, which widen a
// span of exponents, then the run functions. The first run turns that span into a fixed-point
// unit, so values expected later no longer move it.
void sacc_cumulative_init(sacc_cumulative *c, int64_t terms) {
  window::window_init(&c->window, terms, 0);
  c->plan_top = -2000;
  c->plan_low = 2000;
  c->started = 0;
  c->padding = 0;
}

namespace {

void plan_value(sacc_cumulative *c, double v) {
  uint64_t b = mrv::bits_of(v);
  // A zero has no significant bit and would drag the low end to -1010, forcing the slow form for
  // ordinary data.
  if (mrv::is_nonfinite_bits(b) || window::is_zero(b)) return;
  window::span s{c->plan_top, c->plan_low};
  s.add(b);
  c->plan_top = s.top;
  c->plan_low = s.low;
  c->window.planned = 1;
}

void start(sacc_cumulative *c) {
  c->started = 1;
  sacc_exact_window *r = &c->window;
  if (!r->planned) return;
  window::span s{c->plan_top, c->plan_low};
  // With no unit wide enough, the still empty sum starts in the slow form.
  if (!window::unit_for(s, r->headroom, &r->unit)) window::window_go_slow(r);
}

inline double step(sacc_cumulative *c, double v) {
  window::window_add(&c->window, mrv::bits_of(v));
  return mrv::double_of(window::window_value(&c->window));
}

}  // namespace

void sacc_cumulative_expect(sacc_cumulative *c, const double *x, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < n; ++i) plan_value(c, x[i * stride]);
}

void sacc_cumulative_along(sacc_cumulative *c, const double *x, int64_t n, int64_t stride,
                           double *out, int64_t out_stride) {
  if (!c->started) start(c);
  sacc_exact_window *r = &c->window;
  unsigned max_shift = window::max_shift_of(r);
  int64_t i = 0;
  while (i < n) {
    // Nothing is ever removed here, so once an infinity or NaN is held, every later term goes
    // through step().
    if (window::inline_ready(r)) {
      window::wide s = window::wide_of(r);
      int unit = r->unit;
      int64_t start_i = i;
      for (; i < n; ++i) {
        uint64_t b = mrv::bits_of(x[i * stride]);
        // With 1000 terms and only 1.0 planned, headroom is 10, the unit -98, the shift 46 and
        // max_shift 62.
        unsigned shift = window::shift_at(b, unit);
        if (shift > max_shift) break;
        window::add_term(s, b, shift, 0);
        out[i * out_stride] = mrv::double_of(window::round_wide(s, unit));
      }
      window::set_wide(r, s);
      r->held += i - start_i;
      // add_finite() picks a unit and clears the sum when nonzero reaches 1 unplanned, so this
      // count must be current before step().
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
    sacc_exact_window *r = &c[i].window;
    // Must precede shift_at(), which reads the unit chosen here.
    if (!c[i].started) start(&c[i]);
    uint64_t b = mrv::bits_of(x[i]);
    unsigned shift = window::shift_at(b, r->unit);
    if (window::inline_ready(r) && shift <= window::max_shift_of(r)) {
      window::wide s = window::wide_of(r);
      window::add_term(s, b, shift, 0);
      window::set_wide(r, s);
      ++r->held;
      ++r->nonzero;
      out[i] = mrv::double_of(window::round_wide(s, r->unit));
    } else {
      out[i] = step(&c[i], x[i]);
    }
  }
}
