// Exact column and row sums and means of a numeric matrix. Each result
// element is formed on its own (its accumulator and flags byte, or for a row
// its exact split), so an NA in one column or row never touches another.
// Columns stream into an accumulator. Rows are short, and an accumulator's
// set-up and rounding would cost more than their adds, so rows are settled
// by splitting (matrix_view.h) wherever the bounds allow.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/two_product.h"
#include "rapi/acc_slot.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

// Rows summed together through accumulators: 16 small accumulators (9 KiB,
// on the stack) fit the first-level cache beside the matrix slices.
constexpr R_xlen_t ROW_BLOCK = 16;
// The largest count the exact division takes (a 32-bit divisor).
constexpr R_xlen_t MAX_DIVISOR = 4294967295;

struct margin_args {
  R_xlen_t nrow;
  R_xlen_t ncol;
  bool na_rm;
  matrix_view view;
};

margin_args read_margin_args(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  margin_args a;
  a.nrow = dimension_arg(nrow, "nrow", limit);
  a.ncol = dimension_arg(ncol, "ncol", limit);
  a.na_rm = Rf_asLogical(na_rm) == 1;
  check_matrix_arg(x, a.nrow, a.ncol);
  a.view = make_matrix_view(x);
  return a;
}

// Reported once on the whole result, however many elements were affected.
struct margin_status {
  bool overflow;
  bool count;
};

// A mean is the exact sum divided by the values kept, rounded once; a count
// beyond the divisor's range gives NA, as the exact means do elsewhere.
double finish_element(acc_slot *slot, uint8_t flags, bool mean, R_xlen_t kept,
                      margin_status *status) {
  if (!mean) return resolve_result(flags, acc_slot_value(slot), &status->overflow);
  if (kept > MAX_DIVISOR) {
    status->count = true;
    return NA_REAL;
  }
  return resolve_result(flags, acc_slot_div(slot, static_cast<uint32_t>(kept)),
                        &status->overflow);
}

double finish_element(sacc_small_accumulator *acc, uint8_t flags, bool mean, R_xlen_t kept,
                      margin_status *status) {
  if (!mean) return resolve_result(flags, small_value(acc), &status->overflow);
  if (kept > MAX_DIVISOR) {
    status->count = true;
    return NA_REAL;
  }
  return resolve_result(flags, sacc_small_div_unsigned(acc, static_cast<uint32_t>(kept)),
                        &status->overflow);
}

// Columns are read front to back in blocks that go to the accumulator in one
// call; long columns get a large accumulator, released after the column so
// that transient memory does not grow with ncol.
template <typename T>
void column_with_rule(const T *column, const margin_args &a, acc_slot *slot, uint8_t *flags,
                      R_xlen_t *kept) {
  double buffer[REGION_SIZE];
  for (R_xlen_t start = 0; start < a.nrow; start += REGION_SIZE) {
    R_xlen_t end = a.nrow - start < REGION_SIZE ? a.nrow : start + REGION_SIZE;
    int64_t k = 0;
    for (R_xlen_t i = start; i < end; ++i) {
      double v = element_value(column[i]);
      if (feed_element(v, a.na_rm, flags)) buffer[k++] = v;
    }
    if (k > 0) acc_slot_addv(slot, buffer, k);
    *kept += k;
  }
}

// A double column goes to the accumulator in place, block by block, with no
// copy: the rule of feed_element matters only for a column that holds an
// infinity or a NaN, and the accumulator's own record of those shows whether
// one was met. Such a column is summed again, with the rule, into a fresh
// accumulator.
bool column_in_place(const double *column, R_xlen_t nrow, acc_slot *slot) {
  for (R_xlen_t start = 0; start < nrow; start += REGION_SIZE) {
    R_xlen_t k = nrow - start < REGION_SIZE ? nrow - start : REGION_SIZE;
    acc_slot_addv(slot, column + start, k);
  }
  const sacc_small_accumulator *small = slot->use_large ? &slot->large->small : &slot->small;
  return small->inf == 0 && small->nan == 0;
}

template <typename T>
void column_elements(const T *data, const margin_args &a, bool mean, double *out,
                     margin_status *status) {
  const bool use_large = a.nrow >= LARGE_THRESHOLD;
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const void *mark = vmaxget();
    acc_slot slot;
    acc_slot_init(&slot, use_large);
    uint8_t flags = 0;
    R_xlen_t kept = 0;
    const T *column = data + j * a.nrow;
    bool done = false;
    if constexpr (std::is_same_v<T, double>) {
      done = column_in_place(column, a.nrow, &slot);
      if (done) {
        kept = a.nrow;
      } else {
        acc_slot_init(&slot, use_large);
      }
    }
    if (!done) column_with_rule(column, a, &slot, &flags, &kept);
    out[j] = finish_element(&slot, flags, mean, kept, status);
    vmaxset(mark);
  }
}

// A mean of a row is needed once per row, so its exact division must cost
// about as little as the row's adds. The core divides every chunk down to
// the lowest, one 64-bit hardware division per chunk. Here the quotient is
// formed from the top only as far as a correctly rounded double needs, by
// multiplying with a reciprocal, and handed to the core for rounding; sums
// whose quotient could be subnormal, and every special case, go to the core.

// floor(x / d) for x < 2^64 and 1 <= d < 2^32: the high half of x * m, with
// m = floor((2^64 - 1) / d), is floor(x / d) or one less.
struct divisor {
  uint64_t d;
  uint64_t m;
};

divisor make_divisor(uint32_t d) { return {d, ~uint64_t{0} / d}; }

inline uint64_t divide_step(uint64_t x, const divisor &by, uint64_t *rest) {
  uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * by.m) >> 64);
  uint64_t r = x - q * by.d;
  if (r >= by.d) {
    q += 1;
    r -= by.d;
  }
  *rest = r;
  return q;
}

constexpr int64_t kChunkRadix = int64_t{1} << mrv::kChunkBits;
// A quotient of at least 2^53 units of its lowest digit places the rounding
// bit at or above that digit, so everything below it only decides the sticky
// bit, which one unit in the chunk below stands for.
constexpr int kQuotientBits = 54;

// The exact quotient of the accumulator's value by by.d (at least 1),
// rounded once, as sacc_small_div_unsigned gives it. Leaves acc holding
// something else.
double small_mean(sacc_small_accumulator *acc, const divisor &by) {
  const uint32_t d = static_cast<uint32_t>(by.d);
  if (acc->nan != 0 || acc->inf != 0) return sacc_small_div_unsigned(acc, d);
  int t = sacc_small_propagate_carries(acc);
  // An overflow, a value whose quotient could be subnormal, or one near the
  // top of the record: the core decides.
  if (acc->nan != 0 || t < 2 || t > SMALL_CHUNKS - 3) return sacc_small_div_unsigned(acc, d);
  int64_t *c = acc->chunk;
  int lo = 0;
  while (c[lo] == 0) ++lo;
  // The magnitude's digits, all in [0, 2^32) but the top one, which may be
  // 2^32: chunks below the top are nonnegative in normal form, so a negative
  // value is negated by borrowing from its lowest nonzero chunk upward.
  const bool negative = c[t] < 0;
  uint64_t digit[SMALL_CHUNKS];
  if (!negative) {
    for (int k = lo; k <= t; ++k) digit[k] = static_cast<uint64_t>(c[k]);
  } else if (lo == t) {
    digit[t] = static_cast<uint64_t>(-c[t]);
  } else {
    digit[lo] = static_cast<uint64_t>(kChunkRadix - c[lo]);
    for (int k = lo + 1; k < t; ++k) digit[k] = static_cast<uint64_t>(kChunkRadix - 1 - c[k]);
    digit[t] = static_cast<uint64_t>(-1 - c[t]);
  }
  // Long division from the top, one digit per chunk, until the quotient
  // holds kQuotientBits and no nonzero chunk is left below.
  uint64_t quotient[SMALL_CHUNKS];
  uint64_t rest = 0;
  int bits = 0;  // of the quotient so far
  int k = t;
  for (;; --k) {
    uint64_t x = (rest << mrv::kChunkBits) | (k >= lo ? digit[k] : 0);
    quotient[k] = divide_step(x, by, &rest);
    if (bits > 0)
      bits += mrv::kChunkBits;
    else if (quotient[k] != 0)
      bits = 64 - std::countl_zero(quotient[k]);
    if (k <= lo && bits >= kQuotientBits) break;
    // No room left below for the sticky chunk: the core decides, on the
    // record, which still holds the sum.
    if (k == 1) return sacc_small_div_unsigned(acc, d);
  }
  // The record becomes the quotient: its digits in the chunks they came
  // from (every chunk of lo to t is rewritten, those below k were zero), and
  // a sticky unit below them when the division left a remainder.
  for (int j = k; j <= t; ++j) c[j] = static_cast<int64_t>(quotient[j]);
  c[k - 1] = rest != 0 ? 1 : 0;
  double v = sacc_small_round(acc);
  if (negative && !mrv::is_nan_bits(mrv::bits_of(v))) v = -v;
  return v;
}

// Rows through small accumulators: the rows that splitting (below) cannot
// settle, the last row of an odd number, and every row of more than 2^20
// values or of a build without splitting.

// Flags that decide the element whatever the accumulator holds.
bool settled_by_flags(uint8_t flags) {
  return (flags & (NF_NA | NF_NAN)) != 0 || (flags & (NF_POSINF | NF_NEGINF)) == (NF_POSINF | NF_NEGINF);
}

double finish_row(sacc_small_accumulator *acc, uint8_t flags, bool mean, R_xlen_t kept, divisor *by,
                  margin_status *status) {
  if (settled_by_flags(flags)) return resolve_result(flags, 0.0, &status->overflow);
  if (!mean || kept == 0 || kept > MAX_DIVISOR)
    return finish_element(acc, flags, mean, kept, status);
  if (by->d != static_cast<uint64_t>(kept)) *by = make_divisor(static_cast<uint32_t>(kept));
  return resolve_result(flags, small_mean(acc, *by), &status->overflow);
}

// Row i alone, read across the columns.
template <typename T>
double row_alone(const T *data, const margin_args &a, R_xlen_t i, bool mean, divisor *by,
                 margin_status *status) {
  sacc_small_accumulator acc;
  sacc_small_init(&acc);
  int32_t left = acc.carry_counter;
  uint8_t flags = 0;
  R_xlen_t dropped = 0;
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    double v = element_value(data[i + j * a.nrow]);
    if (feed_element(v, a.na_rm, &flags))
      small_add(&acc, &left, v);
    else
      ++dropped;
  }
  store_counter(&acc, left);
  return finish_row(&acc, flags, mean, a.ncol - dropped, by, status);
}

// Rows r0 to r0 + b - 1 (b at most ROW_BLOCK) together, each column's slice
// read in storage order before the next column's. The block's accumulators
// stay in the first-level cache, and the adds of one slice go to different
// records, so they do not wait on each other.
template <typename T>
void rows_by_accumulators(const T *data, const margin_args &a, R_xlen_t r0, R_xlen_t b, bool mean,
                          double *out, divisor *by, margin_status *status) {
  sacc_small_accumulator accs[ROW_BLOCK];
  int32_t left[ROW_BLOCK];
  uint8_t flags[ROW_BLOCK];
  R_xlen_t dropped[ROW_BLOCK];
  for (R_xlen_t k = 0; k < b; ++k) {
    sacc_small_init(&accs[k]);
    left[k] = accs[k].carry_counter;
    flags[k] = 0;
    dropped[k] = 0;
  }
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const T *slice = data + r0 + j * a.nrow;
    for (R_xlen_t k = 0; k < b; ++k) {
      double v = element_value(slice[k]);
      if (feed_element(v, a.na_rm, &flags[k]))
        small_add(&accs[k], &left[k], v);
      else
        ++dropped[k];
    }
  }
  for (R_xlen_t k = 0; k < b; ++k) {
    store_counter(&accs[k], left[k]);
    out[r0 + k] = finish_row(&accs[k], flags[k], mean, a.ncol - dropped[k], by, status);
  }
}

#ifdef MRV_SPLIT_SUMS
// Rows by splitting (see matrix_view.h), two rows at a time. Integer and
// logical values are doubles exactly, and their NA a NaN.

constexpr int kLanes = 2;
// Rows with more values split into parts too small to be worth it; the
// means also need ncol to fit in 26 bits.
constexpr R_xlen_t kSplitMaxColumns = R_xlen_t{1} << 20;

// What splitting gives for two rows, lane by lane.
struct pair_split {
  split_lanes largest, t1, t2, sigma2;
  split_lane_bits rest;
};

// Two rows r and r + 1: every value read from the first-level cache after
// the first pass, everything else in registers.
template <typename T>
pair_split split_pair(const T *data, R_xlen_t nrow, R_xlen_t ncol, R_xlen_t r,
                      const split_scale &scale) {
  const T *p = data + r;
  split_lanes largest = {0, 0};
  for (R_xlen_t j = 0; j < ncol; ++j) {
    split_lanes m = lane_magnitude(lanes_of(p + j * nrow));
    largest = m > largest ? m : largest;
  }
  split_lanes sigma = split_sigma(largest, scale.twice_n);
  split_lanes sigma2 = sigma * scale.lift;
  split_lanes t1 = {0, 0}, t2 = {0, 0};
  split_lane_bits rest = {0, 0};
  for (R_xlen_t j = 0; j < ncol; ++j) {
    split_lanes x = lanes_of(p + j * nrow);
    split_lanes hi = (sigma + x) - sigma;
    split_lanes lo = x - hi;
    split_lanes hi2 = (sigma2 + lo) - sigma2;
    t1 += hi;
    t2 += hi2;
    rest |= (split_lane_bits)(lo - hi2);  // a NaN leaves bits here too
  }
  return {largest, t1, t2, sigma2, rest};
}

split_sum lane_of(const pair_split &pair, int l) {
  // Remainders of either sign of zero only: none.
  return {pair.largest[l], pair.t1[l], pair.t2[l], pair.sigma2[l],
          (static_cast<uint64_t>(pair.rest[l]) & ~mrv::kSignMask) == 0};
}

// The mean (h + e + r) / d, |r| <= bound, h in the split range, when one
// double is proven to be its correct rounding. With q = h / d rounded,
// rho = h - q d is exact and the quotient is q + delta, delta =
// (rho + e + r) / d. delta is known to within w, and rounding is monotone:
// when q + (delta - w) and q + (delta + w) round alike, so does q + delta.
bool mean_settled(double h, double e, double bound, double d, double *out) {
  double q = h / d;
  mrv::TwoProduct qd = mrv::two_product(q, d);
  double rho = (h - qd.product) - qd.error;
  // Two roundings make at most 2.0001 * 2^-53 |delta| of error; the bound
  // on r, divided by d >= 1, adds at most `bound`.
  double delta = (rho + e) / d;
  double w = std::fabs(delta) * 0x1p-50 + 2 * bound;
  double low = q + (delta - w);
  double high = q + (delta + w);
  if (mrv::bits_of(low) == mrv::bits_of(high)) {
    *out = low;
    return true;
  }
  // At or next to a tie, which exact sums often meet (a sum of 5 times an
  // odd number of half-units gives one when divided by 10): settled when r is
  // zero and delta was computed exactly, since one addition then rounds the
  // exact quotient. rho and e are multiples of units far above the subnormal
  // range, so the checks below see no underflow.
  if (bound != 0) return false;
  double s, err;
  two_sum(rho, e, &s, &err);
  if (err != 0) return false;
  double exact_delta = s / d;
  mrv::TwoProduct back = mrv::two_product(exact_delta, d);
  if (back.product != s || back.error != 0) return false;
  *out = q + exact_delta;
  return true;
}

// Keeps each lane a double rounded on its own: a build that contracts
// products into fused operations would otherwise change the split below.
inline split_lanes opaque_lanes(split_lanes x) {
#if defined(__x86_64__)
  __asm__("" : "+x"(x));
#elif defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile split_lanes held = x;
  x = held;
#endif
  return x;
}

// mean_settled's first test for both rows of a pair at once, for rows whose
// largest value and sum h lie in the split range: the candidate means, and
// the lanes where they are proven. q d is split as in Dekker's product, d (at
// most 2^20) taking the place of its own high half.
struct pair_means {
  split_lanes value;
  split_lane_bits settled;
};

pair_means means_of_pair(const pair_split &pair, double lift, double d) {
  const split_lanes t1 = pair.t1, t2 = pair.t2;
  const split_lanes h = t1 + t2;
  const split_lanes back = h - t1;
  const split_lanes e = (t1 - (h - back)) + (t2 - back);
  const split_lanes dd = {d, d};
  const split_lanes q = h / dd;
  const split_lanes product = opaque_lanes(q * dd);
  const split_lanes scaled = opaque_lanes(q * mrv::kSplitConstant);
  const split_lanes q_high = scaled - opaque_lanes(scaled - q);
  const split_lanes q_low = q - q_high;
  const split_lanes error = (opaque_lanes(q_high * dd) - product) + opaque_lanes(q_low * dd);
  const split_lanes rho = (h - product) - error;
  const split_lanes delta = (rho + e) / dd;
  split_lanes bound = pair.sigma2 * lift;
  const split_lane_bits exact = ((pair.rest & static_cast<int64_t>(~mrv::kSignMask)) == 0);
  bound = (split_lanes)((split_lane_bits)bound & ~exact);
  const split_lanes w = lane_magnitude(delta) * 0x1p-50 + 2 * bound;
  const split_lanes low = q + (delta - w);
  const split_lanes high = q + (delta + w);
  return {low, (split_lane_bits)low == (split_lane_bits)high};
}

// The sum or mean of a split row of ncol values (all kept: a row with a
// NaN or an infinity is never settled), or false to leave the row to an
// accumulator.
bool finish_split(const split_sum &row, bool mean, double d, double lift, double *out) {
  double h, e;
  two_sum(row.t1, row.t2, &h, &e);
  if (!mean) return settle_split_sum(row, lift, h, e, out);
  if (row.largest == 0 && row.exact) {
    *out = 0.0;
    return true;
  }
  if (!(row.largest >= kSplitLowest && row.largest <= kSplitHighest) || !in_split_range(h))
    return false;
  return mean_settled(h, e, split_remainder_bound(row, lift), d, out);
}

template <typename T>
void rows_by_splitting(const T *data, const margin_args &a, bool mean, double *out, divisor *by,
                       margin_status *status) {
  const split_scale scale = make_split_scale(a.ncol);
  const double d = static_cast<double>(a.ncol);
  R_xlen_t i = 0;
  for (; i + kLanes <= a.nrow; i += kLanes) {
    pair_split pair = split_pair(data, a.nrow, a.ncol, i, scale);
    pair_means means = {};
    if (mean) means = means_of_pair(pair, scale.lift, d);
    for (int l = 0; l < kLanes; ++l) {
      split_sum row = lane_of(pair, l);
      double h = pair.t1[l] + pair.t2[l];
      if (mean && means.settled[l] && row.largest >= kSplitLowest &&
          row.largest <= kSplitHighest && in_split_range(h)) {
        out[i + l] = means.value[l];
        continue;
      }
      if (!finish_split(row, mean, d, scale.lift, &out[i + l]))
        out[i + l] = row_alone(data, a, i + l, mean, by, status);
    }
  }
  for (; i < a.nrow; ++i) out[i] = row_alone(data, a, i, mean, by, status);
}
#endif

template <typename T>
void row_elements(const T *data, const margin_args &a, bool mean, double *out,
                  margin_status *status) {
  divisor by = {0, 0};  // made for the first count that needs it
#ifdef MRV_SPLIT_SUMS
  if (a.ncol > 0 && a.ncol <= kSplitMaxColumns) {
    rows_by_splitting(data, a, mean, out, &by, status);
    return;
  }
#endif
  for (R_xlen_t r0 = 0; r0 < a.nrow; r0 += ROW_BLOCK) {
    R_xlen_t b = a.nrow - r0 < ROW_BLOCK ? a.nrow - r0 : ROW_BLOCK;
    rows_by_accumulators(data, a, r0, b, mean, out, &by, status);
  }
}

SEXP margin_reduce(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, bool by_column, bool mean) {
  margin_args a = read_margin_args(x, nrow, ncol, na_rm);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, by_column ? a.ncol : a.nrow));
  double *out = REAL(result);
  margin_status status = {false, false};
  with_matrix_data(a.view, [&](const auto *data) {
    if (by_column)
      column_elements(data, a, mean, out, &status);
    else
      row_elements(data, a, mean, out, &status);
  });
  if (status.overflow)
    set_status(result, "overflow");
  else if (status.count)
    set_status(result, "count");
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_colsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, false);
}

SEXP mrv_rowsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, false);
}

SEXP mrv_colmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, true);
}

SEXP mrv_rowmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, true);
}
