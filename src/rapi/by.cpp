// Exact grouped sums: for every group and column, the exact sum of that
// column over the group's rows. Each column is split once against a sigma
// common to its cells, which settles almost every cell in one pass over the
// column; the cells left over, and every cell in a build without splitting,
// are summed by their rows, which a counting sort orders by group.
#include <climits>
#include <cstring>

#include "rapi/acc_slot.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

struct by_args {
  R_xlen_t nrow;
  R_xlen_t ncol;
  R_xlen_t ngroups;
  bool na_rm;
  const int *codes;  // 1-based group of each row, all checked
  matrix_view view;
};

// The codes index the routine's arrays, so every one of them is checked.
void check_codes(const int *codes, R_xlen_t nrow, R_xlen_t ngroups) {
  for (R_xlen_t i = 0; i < nrow; ++i) {
    int c = codes[i];
    if (c == NA_INTEGER)
      Rf_error("'groups' is NA at row %lld", static_cast<long long>(i + 1));
    if (c < 1 || c > ngroups)
      Rf_error("'groups' has code %d at row %lld, outside 1 to ngroups = %lld", c,
               static_cast<long long>(i + 1), static_cast<long long>(ngroups));
  }
}

by_args read_by_args(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  // The result's dimensions are R integers.
  const double dim_limit = static_cast<double>(INT_MAX);
  by_args a;
  a.nrow = dimension_arg(nrow, "nrow", static_cast<double>(R_XLEN_T_MAX));
  a.ncol = dimension_arg(ncol, "ncol", dim_limit);
  a.ngroups = dimension_arg(ngroups, "ngroups", dim_limit);
  if (static_cast<double>(a.ngroups) * static_cast<double>(a.ncol) >
      static_cast<double>(R_XLEN_T_MAX))
    Rf_error("ngroups * ncol = %lld * %lld cells is too many for a matrix",
             static_cast<long long>(a.ngroups), static_cast<long long>(a.ncol));
  a.na_rm = Rf_asLogical(na_rm) == 1;
  if (TYPEOF(groups) != INTSXP)
    Rf_error("'groups' must be an integer vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(groups))));
  if (XLENGTH(groups) < a.nrow)
    Rf_error("'groups' has %lld codes, fewer than nrow = %lld",
             static_cast<long long>(XLENGTH(groups)), static_cast<long long>(a.nrow));
  a.codes = INTEGER_RO(groups);
  check_codes(a.codes, a.nrow, a.ngroups);
  check_matrix_arg(x, a.nrow, a.ncol);
  a.view = make_matrix_view(x);
  return a;
}

// Gathers the values at rows[0..k-1] of a column.
template <typename T>
void gather(const T *column, const R_xlen_t *rows, int64_t k, double *buffer) {
  for (int64_t p = 0; p < k; ++p) buffer[p] = element_value(column[rows[p]]);
}

// Adds a gathered block by the feed rule of matrix_view.h, moving the values
// it lets through to the front of the buffer.
void add_by_rule(acc_slot *slot, double *buffer, int64_t k, bool na_rm, uint8_t *flags) {
  int64_t kept = 0;
  for (int64_t p = 0; p < k; ++p) {
    double v = buffer[p];
    if (feed_element(v, na_rm, flags)) buffer[kept++] = v;
  }
  if (kept > 0) acc_slot_addv(slot, buffer, kept);
}

// One cell by its rows: the column's values at the group's rows, in
// increasing row order, gathered a block at a time. A cell of one block is
// settled by splitting (matrix_view.h) when it can be. Otherwise the blocks
// go to the cell's accumulator: as their two exact split parts when they
// have no remainder, else value by value.
template <typename T>
double cell_by_rows(const T *column, const R_xlen_t *rows, R_xlen_t count, bool na_rm,
                    double *buffer, bool *overflow) {
  if (count == 0) return 0.0;
  const bool one_block = count <= REGION_SIZE;
  if (one_block) {
    gather(column, rows, count, buffer);
#ifdef MRV_SPLIT_SUMS
    split_scale scale;
    split_sum s = split_values(buffer, count, &scale);
    double h, e, v;
    two_sum(s.t1, s.t2, &h, &e);
    if (settle_split_sum(s, scale.lift, h, e, &v)) return v;
#endif
  }
  const void *mark = vmaxget();
  acc_slot slot;
  acc_slot_init(&slot, count >= LARGE_THRESHOLD);
  uint8_t flags = 0;
  for (R_xlen_t start = 0; start < count; start += REGION_SIZE) {
    int64_t k = count - start < REGION_SIZE ? count - start : REGION_SIZE;
    if (!one_block) {
      gather(column, rows + start, k, buffer);
#ifdef MRV_SPLIT_SUMS
      split_scale scale;
      split_sum s = split_values(buffer, k, &scale);
      if (s.exact && s.largest >= kSplitLowest && s.largest <= kSplitHighest) {
        acc_slot_add1(&slot, s.t1);
        acc_slot_add1(&slot, s.t2);
        continue;
      }
#endif
    }
    add_by_rule(&slot, buffer, k, na_rm, &flags);
  }
  double v = resolve_result(flags, acc_slot_value(&slot), overflow);
  vmaxset(mark);
  return v;
}

// The rows ordered by group with a counting sort: the rows of group index g
// sit at positions bounds[g] to bounds[g + 1] - 1 of order, in increasing
// order. Memory grows with nrow and ngroups, not with the number of cells.
struct row_order {
  R_xlen_t *bounds;  // ngroups + 1 entries
  R_xlen_t *order;   // nrow entries
};

row_order order_rows(const by_args &a) {
  const R_xlen_t groups = a.ngroups;
  const R_xlen_t nrow = a.nrow;
  row_order o;
  // bounds[c] ends up as the number of rows whose code is at most c.
  o.bounds = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(groups + 1), sizeof(R_xlen_t)));
  auto *cursor = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(groups > 0 ? groups : 1), sizeof(R_xlen_t)));
  o.order = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(nrow > 0 ? nrow : 1), sizeof(R_xlen_t)));
  std::memset(o.bounds, 0, static_cast<size_t>(groups + 1) * sizeof(R_xlen_t));
  for (R_xlen_t i = 0; i < nrow; ++i) ++o.bounds[a.codes[i]];
  for (R_xlen_t c = 1; c <= groups; ++c) o.bounds[c] += o.bounds[c - 1];
  std::memcpy(cursor, o.bounds, static_cast<size_t>(groups) * sizeof(R_xlen_t));
  // Rows in increasing order, so each group's rows stay in increasing order.
  for (R_xlen_t i = 0; i < nrow; ++i) o.order[cursor[a.codes[i] - 1]++] = i;
  return o;
}

// Sorted strategy: every cell by its rows.
template <typename T>
void by_sorted(const T *data, const by_args &a, const row_order &o, double *out, bool *overflow) {
  double buffer[REGION_SIZE];
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const T *column = data + j * a.nrow;
    for (R_xlen_t g = 0; g < a.ngroups; ++g)
      out[g + j * a.ngroups] = cell_by_rows(column, o.order + o.bounds[g],
                                            o.bounds[g + 1] - o.bounds[g], a.na_rm, buffer,
                                            overflow);
  }
}

#ifdef MRV_SPLIT_SUMS
// Cells strategy: each column split once (matrix_view.h) against one sigma
// for all its cells, sigma >= 2 m max|x| with m the largest group's size,
// so that every cell's two parts add up exactly in a pair of doubles kept
// per group; the column is read in storage order and each value costs a
// few double operations. A cell is taken when its pair has no remainder
// (none in the whole column) or when the bounds prove its rounding; any
// other cell, and every cell of a column whose largest finite value is out
// of the split's range, is summed by its rows. NaN and infinite values make
// NaN pairs, so their cells are always summed by their rows, which apply
// the feed rule.

// The largest finite magnitude of a column: NaN and infinities are left to
// the cells they fall in.
double largest_finite(const double *column, R_xlen_t nrow) {
  split_lanes m0 = {0, 0};
  R_xlen_t i = 0;
  for (; i + 2 <= nrow; i += 2) {
    split_lanes x = lane_magnitude(load_lanes(column + i));
    x = (split_lanes)((split_lane_bits)x & (x <= DBL_MAX));
    m0 = x > m0 ? x : m0;
  }
  double m = m0[1] > m0[0] ? m0[1] : m0[0];
  for (; i < nrow; ++i) {
    double x = std::fabs(column[i]);
    if (x <= DBL_MAX && x > m) m = x;
  }
  return m;
}

double largest_finite(const int *column, R_xlen_t nrow) {
  double m = 0;
  for (R_xlen_t i = 0; i < nrow; ++i) {
    if (column[i] == NA_INTEGER) continue;
    double x = std::fabs(static_cast<double>(column[i]));
    if (x > m) m = x;
  }
  return m;
}

// Adds the two parts of one value to its group's pair.
inline void add_pair(double *pair, split_lanes parts) {
  split_lanes sum = load_lanes(pair) + parts;
  std::memcpy(pair, &sum, sizeof sum);
}

// Splits a column against sigma and sigma2 into the pairs of its rows'
// groups, four rows at a time in two lanes, row i + k going to the bank
// k * bank_stride doubles further on (0 for a single bank). Returns the OR
// of the remainders' bits.
template <typename T>
uint64_t split_column(const T *column, const int *codes, R_xlen_t nrow, double sigma,
                      double sigma2, double *pairs, R_xlen_t bank_stride) {
  const split_lanes s = {sigma, sigma};
  const split_lanes s2 = {sigma2, sigma2};
  double *bank[4] = {pairs - 2, pairs - 2 + bank_stride, pairs - 2 + 2 * bank_stride,
                     pairs - 2 + 3 * bank_stride};  // codes are 1-based
  split_lane_bits rest = {0, 0};
  R_xlen_t i = 0;
  for (; i + 4 <= nrow; i += 4) {
    split_lanes x0 = lanes_of(column + i), x1 = lanes_of(column + i + 2);
    split_lanes h0 = (s + x0) - s, h1 = (s + x1) - s;
    split_lanes l0 = x0 - h0, l1 = x1 - h1;
    split_lanes k0 = (s2 + l0) - s2, k1 = (s2 + l1) - s2;
    rest |= (split_lane_bits)(l0 - k0) | (split_lane_bits)(l1 - k1);
    add_pair(bank[0] + 2 * codes[i], split_lanes{h0[0], k0[0]});
    add_pair(bank[1] + 2 * codes[i + 1], split_lanes{h0[1], k0[1]});
    add_pair(bank[2] + 2 * codes[i + 2], split_lanes{h1[0], k1[0]});
    add_pair(bank[3] + 2 * codes[i + 3], split_lanes{h1[1], k1[1]});
  }
  uint64_t left = static_cast<uint64_t>(rest[0] | rest[1]);
  for (; i < nrow; ++i) {
    double x = element_value(column[i]);
    double hi = (sigma + x) - sigma;
    double lo = x - hi;
    double hi2 = (sigma2 + lo) - sigma2;
    left |= mrv::bits_of(lo - hi2);
    add_pair(pairs - 2 + 2 * codes[i], split_lanes{hi, hi2});
  }
  return left;
}

constexpr R_xlen_t kCellsLargestGroup = 4096;
constexpr R_xlen_t kBanks = 4;  // a power of two
constexpr R_xlen_t kBankedGroups = 4096;

// Chunks strategy, for few groups holding many rows: each chunk of rows is
// split against a sigma of its own (its groups have at most kChunkRows rows
// in it), and each group's exact pair goes to the group's small accumulator
// as two values. A chunk with a remainder, a NaN or an infinity, or a
// largest value out of range goes value by value, by the feed rule.
constexpr R_xlen_t kChunkRows = 4096;
constexpr R_xlen_t kChunkedGroups = 256;

template <typename T>
void by_chunks(const T *data, const by_args &a, double *out, bool *overflow) {
  const R_xlen_t groups = a.ngroups;  // 1 to kChunkedGroups
  const size_t m = static_cast<size_t>(groups);
  auto *accs = reinterpret_cast<sacc_small_accumulator *>(R_alloc(m, SMALL_ACCUMULATOR_SIZE));
  uint8_t flags[kChunkedGroups];
  int32_t left[kChunkedGroups];
  auto *pairs = reinterpret_cast<double *>(R_alloc(2 * m * kBanks, sizeof(double)));
  const split_scale scale = make_split_scale(kChunkRows);
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    for (R_xlen_t g = 0; g < groups; ++g) {
      sacc_small_init(&accs[g]);
      left[g] = accs[g].carry_counter;
      flags[g] = 0;
    }
    const T *column = data + j * a.nrow;
    for (R_xlen_t r0 = 0; r0 < a.nrow; r0 += kChunkRows) {
      const R_xlen_t n = a.nrow - r0 < kChunkRows ? a.nrow - r0 : kChunkRows;
      const T *chunk = column + r0;
      const int *codes = a.codes + r0;
      const double largest = largest_finite(chunk, n);
      if (largest >= kSplitLowest && largest <= kSplitHighest) {
        const double sigma = split_sigma(split_lanes{largest, largest}, scale.twice_n)[0];
        std::memset(pairs, 0, 2 * m * kBanks * sizeof(double));
        uint64_t rest =
            split_column(chunk, codes, n, sigma, sigma * scale.lift, pairs, 2 * groups);
        if ((rest & ~mrv::kSignMask) == 0) {
          for (R_xlen_t k = 1; k < kBanks; ++k)
            for (R_xlen_t g = 0; g < 2 * groups; ++g) pairs[g] += pairs[2 * k * groups + g];
          for (R_xlen_t g = 0; g < groups; ++g) {
            if (pairs[2 * g] != 0) small_add(&accs[g], &left[g], pairs[2 * g]);
            if (pairs[2 * g + 1] != 0) small_add(&accs[g], &left[g], pairs[2 * g + 1]);
          }
          continue;
        }
      }
      for (R_xlen_t i = 0; i < n; ++i) {
        double v = element_value(chunk[i]);
        R_xlen_t g = codes[i] - 1;
        if (feed_element(v, a.na_rm, &flags[g])) small_add(&accs[g], &left[g], v);
      }
    }
    for (R_xlen_t g = 0; g < groups; ++g) {
      store_counter(&accs[g], left[g]);
      out[g + j * groups] = resolve_result(flags[g], small_value(&accs[g]), overflow);
    }
  }
}

template <typename T>
void by_cells(const T *data, const by_args &a, double *out, bool *overflow) {
  const R_xlen_t groups = a.ngroups;
  const size_t m = static_cast<size_t>(groups > 0 ? groups : 1);
  auto *count = reinterpret_cast<R_xlen_t *>(R_alloc(m, sizeof(R_xlen_t)));
  // Few groups would have one row's add wait on the previous row's: rows
  // take turns among several banks of pairs, added up at the end (still
  // exactly: any grouping of the parts adds up exactly).
  const R_xlen_t banks = groups <= kBankedGroups ? kBanks : 1;
  auto *pairs = reinterpret_cast<double *>(R_alloc(2 * m * banks, sizeof(double)));
  std::memset(count, 0, m * sizeof(R_xlen_t));
  R_xlen_t largest_group = 1;
  for (R_xlen_t i = 0; i < a.nrow; ++i) {
    R_xlen_t c = ++count[a.codes[i] - 1];
    if (c > largest_group) largest_group = c;
  }
  row_order o = {nullptr, nullptr};  // made when a cell first needs it
  double buffer[REGION_SIZE];
  // Each level of the split loses log2(2 m) bits to the sum's headroom: large
  // groups would leave most cells unsettled. Few of them are split a chunk
  // of rows at a time; many go by their rows at once.
  if (largest_group > kCellsLargestGroup) {
    if (groups <= kChunkedGroups)
      by_chunks(data, a, out, overflow);
    else
      by_sorted(data, a, order_rows(a), out, overflow);
    return;
  }
  const split_scale scale = make_split_scale(largest_group);
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const T *column = data + j * a.nrow;
    double *cells = out + j * groups;
    const double largest = largest_finite(column, a.nrow);
    const bool in_range = largest >= kSplitLowest && largest <= kSplitHighest;
    uint64_t rest = 0;
    double bound = 0;
    if (in_range) {
      split_lanes both = split_sigma(split_lanes{largest, largest}, scale.twice_n);
      const double sigma = both[0];
      const double sigma2 = sigma * scale.lift;
      bound = sigma2 * scale.lift;
      std::memset(pairs, 0, 2 * m * banks * sizeof(double));
      rest = split_column(column, a.codes, a.nrow, sigma, sigma2, pairs, banks > 1 ? 2 * groups : 0);
      for (R_xlen_t k = 1; k < banks; ++k)
        for (R_xlen_t g = 0; g < 2 * groups; ++g) pairs[g] += pairs[2 * k * groups + g];
    }
    for (R_xlen_t g = 0; g < groups; ++g) {
      if (count[g] == 0) {
        cells[g] = 0.0;
        continue;
      }
      if (in_range) {
        double h, e;
        two_sum(pairs[2 * g], pairs[2 * g + 1], &h, &e);
        // No remainder but zeros of either sign: exact, and the column holds
        // no NaN or infinity.
        if ((rest & ~mrv::kSignMask) == 0) {
          cells[g] = h == 0 ? 0.0 : h;
          continue;
        }
        if (in_split_range(h) && rounds_to(h, e, bound)) {
          cells[g] = h;
          continue;
        }
      }
      if (o.order == nullptr) o = order_rows(a);
      cells[g] = cell_by_rows(column, o.order + o.bounds[g], o.bounds[g + 1] - o.bounds[g],
                              a.na_rm, buffer, overflow);
    }
  }
}
#endif

}  // namespace

SEXP mrv_by(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  by_args a = read_by_args(x, nrow, ncol, groups, ngroups, na_rm);
  SEXP result = PROTECT(
      Rf_allocMatrix(REALSXP, static_cast<int>(a.ngroups), static_cast<int>(a.ncol)));
  double *out = REAL(result);
  bool overflow = false;
  with_matrix_data(a.view, [&](const auto *data) {
#ifdef MRV_SPLIT_SUMS
    by_cells(data, a, out, &overflow);
#else
    by_sorted(data, a, order_rows(a), out, &overflow);
#endif
  });
  if (overflow) set_status(result, "overflow");
  UNPROTECT(1);
  return result;
}
