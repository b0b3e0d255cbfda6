// Weighted means and grouped means: the exact quotient of exact sums,
// rounded once.
#include <climits>
#include <cstring>

#include "core/moments.h"
#include "rapi/moment_sums.h"
#include "rapi/routines.h"

namespace {

constexpr double MAX_LENGTH = static_cast<double>(R_XLEN_T_MAX);
constexpr uint64_t DIVISOR_LIMIT = uint64_t{1} << 32;
// Groups from this size on take a large accumulator: below it, setting one
// up per cell costs more than the small one's slower adds.
constexpr R_xlen_t GROUP_LARGE_THRESHOLD = R_xlen_t{1} << 14;
// Up to this many groups their small accumulators (560 bytes each) stay in
// cache, so each column is read once in order instead of gathered by group.
constexpr R_xlen_t FEW_GROUPS = 2048;

// The rounded value of a finished sum, its recorded NaN taking precedence.
double finished_value(moment_sum *sum) {
  double v = sacc_small_round(&sum->small);
  return sum->small.nan != 0 ? mrv::double_of(static_cast<uint64_t>(sum->small.nan)) : v;
}

// The mean of one cell from its finished exact sum, count and kinds of
// non-finite values met.
double cell_mean(sacc_small_accumulator *sum, uint64_t count, const nonfinite_seen *seen,
                 bool *overflow) {
  double v;
  if (count == 0) {
    v = R_NaN;
  } else if (sum->inf != 0 || sum->nan != 0) {
    v = sacc_small_round(sum);
    if (sum->nan != 0) v = mrv::double_of(static_cast<uint64_t>(sum->nan));
  } else {
    v = count < DIVISOR_LIMIT ? sacc_small_div_unsigned(sum, static_cast<uint32_t>(count))
                              : sacc_mean_u64(sum, count);
  }
  return resolve_result(flags_of(seen), v, overflow);
}

// Few groups: one small accumulator per group, all in cache, filled in one
// sequential pass over each column.
void few_group_means(const double *data, const int *codes, R_xlen_t n, R_xlen_t p, R_xlen_t g,
                     bool drop, double *means, bool *overflow) {
  auto *sums = reinterpret_cast<sacc_small_accumulator *>(
      R_alloc(static_cast<size_t>(g), sizeof(sacc_small_accumulator)));
  auto *seen =
      reinterpret_cast<nonfinite_seen *>(R_alloc(static_cast<size_t>(g), sizeof(nonfinite_seen)));
  auto *counts = reinterpret_cast<uint64_t *>(R_alloc(static_cast<size_t>(g), sizeof(uint64_t)));
  for (R_xlen_t j = 0; j < p; ++j) {
    R_CheckUserInterrupt();
    std::memset(sums, 0, static_cast<size_t>(g) * sizeof(sacc_small_accumulator));
    for (R_xlen_t k = 0; k < g; ++k) {
      sacc_small_init(&sums[k]);
      seen[k] = {0, 0, 0, 0};
      counts[k] = 0;
    }
    const double *column = data + j * n;
    for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
      check_interrupt_at(offset);
      R_xlen_t end = n - offset < REGION_SIZE ? n : offset + REGION_SIZE;
      for (R_xlen_t i = offset; i < end; ++i) {
        double v = column[i];
        if (is_nonfinite_value(v)) {
          if (drop && is_nan_value(v)) continue;
          classify_nonfinite(&seen[codes[i] - 1], v);
        }
        sacc_small_add1(&sums[codes[i] - 1], v);
        ++counts[codes[i] - 1];
      }
    }
    for (R_xlen_t k = 0; k < g; ++k)
      means[k + j * g] = cell_mean(&sums[k], counts[k], &seen[k], overflow);
  }
}

}  // namespace

// sum(x w) / sum(w) over the pairs with w != 0, as weighted.mean() takes
// them; with na_rm the pairs whose x is NA or NaN go first. Non-finite
// values give what base R's division of the two sums gives.
SEXP mrv_weighted_mean(SEXP x, SEXP w, SEXP na_rm) {
  R_xlen_t n = XLENGTH(x);
  if (XLENGTH(w) != n) Rf_error("'x' and 'w' must have the same length");
  bool drop = Rf_asLogical(na_rm) == 1;
  double_source xs = double_source_of(x, n);
  double_source ws = double_source_of(w, n);
  bool large = n >= LARGE_THRESHOLD;
  moment_sum numerator;
  moment_sum denominator;
  moment_sum_init(&numerator, large);
  moment_sum_init(&denominator, large);
  nonfinite_seen products = {0, 0, 0, 0};
  nonfinite_seen weights = {0, 0, 0, 0};
  bool x_na = false;
  double x_buffer[REGION_SIZE];
  double w_buffer[REGION_SIZE];
  double x_kept[REGION_SIZE];
  double w_kept[REGION_SIZE];
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *u = doubles_at(&xs, offset, length, x_buffer);
    const double *v = doubles_at(&ws, offset, length, w_buffer);
    R_xlen_t kept = 0;
    for (R_xlen_t i = 0; i < length; ++i) {
      if (drop && is_nan_value(u[i])) continue;
      // Zero weights leave the sum of weights alone and their products out.
      if (v[i] == 0.0) continue;
      x_kept[kept] = u[i];
      w_kept[kept] = v[i];
      ++kept;
    }
    bool odd_weight = any_nonfinite(w_kept, kept);
    if (odd_weight) note_nonfinite(&weights, w_kept, kept);
    if (odd_weight || any_nonfinite(x_kept, kept)) {
      for (R_xlen_t i = 0; i < kept; ++i) {
        if (R_IsNA(x_kept[i]) || R_IsNA(w_kept[i])) x_na = true;
        classify_nonfinite(&products, x_kept[i] * w_kept[i]);
      }
    }
    moment_sum_addv(&denominator, w_kept, kept);
    moment_sum_add_products(&numerator, x_kept, w_kept, kept);
  }
  moment_sum_finish(&numerator);
  moment_sum_finish(&denominator);
  bool finite = !moment_sum_nonfinite(&numerator) && !moment_sum_nonfinite(&denominator);
  if (finite) return Rf_ScalarReal(sacc_quotient(&numerator.small, &denominator.small));
  // As base R: the two sums, each resolved, then divided in double.
  bool overflow = false;
  double top =
      x_na ? NA_REAL : resolve_result(flags_of(&products), finished_value(&numerator), &overflow);
  double bottom = resolve_result(flags_of(&weights), finished_value(&denominator), &overflow);
  if (R_IsNA(top) || R_IsNA(bottom)) return Rf_ScalarReal(NA_REAL);
  return Rf_ScalarReal(top / bottom);
}

// For every group and column, the exact sum of the column over the group's
// rows divided exactly by the number of values kept. `groups` holds each
// row's 1-based group code, all checked here.
SEXP mrv_rowmean(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  R_xlen_t n = dimension_arg(nrow, "nrow", MAX_LENGTH);
  R_xlen_t p = dimension_arg(ncol, "ncol", static_cast<double>(INT_MAX));
  R_xlen_t g = dimension_arg(ngroups, "ngroups", static_cast<double>(INT_MAX));
  if (TYPEOF(groups) != INTSXP || XLENGTH(groups) < n)
    Rf_error("'groups' must be %.0f integer codes", static_cast<double>(n));
  if (n > 0 && p > 0 && XLENGTH(x) / n < p)
    Rf_error("'x' holds fewer than %.0f x %.0f values", static_cast<double>(n),
             static_cast<double>(p));
  bool drop = Rf_asLogical(na_rm) == 1;
  const int *codes = INTEGER_RO(groups);
  for (R_xlen_t i = 0; i < n; ++i)
    if (codes[i] == NA_INTEGER || codes[i] < 1 || codes[i] > g)
      Rf_error("group code %lld is out of range", static_cast<long long>(i + 1));

  const double *data = n * p == 0 ? nullptr : coerce_to_doubles(x, n * p);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(g), static_cast<int>(p)));
  double *means = REAL(out);
  bool overflow = false;
  if (g <= FEW_GROUPS) {
    few_group_means(data, codes, n, p, g, drop, means, &overflow);
    if (overflow) set_status(out, "overflow");
    UNPROTECT(1);
    return out;
  }

  // The rows of each group, contiguous: bounds[k] to bounds[k + 1].
  R_xlen_t *bounds =
      reinterpret_cast<R_xlen_t *>(R_alloc(static_cast<size_t>(g) + 1, sizeof(R_xlen_t)));
  R_xlen_t *order =
      reinterpret_cast<R_xlen_t *>(R_alloc(static_cast<size_t>(n) + 1, sizeof(R_xlen_t)));
  for (R_xlen_t k = 0; k <= g; ++k) bounds[k] = 0;
  for (R_xlen_t i = 0; i < n; ++i) ++bounds[codes[i]];
  for (R_xlen_t k = 0; k < g; ++k) bounds[k + 1] += bounds[k];
  R_xlen_t *cursor =
      reinterpret_cast<R_xlen_t *>(R_alloc(static_cast<size_t>(g) + 1, sizeof(R_xlen_t)));
  for (R_xlen_t k = 0; k < g; ++k) cursor[k] = bounds[k];
  for (R_xlen_t i = 0; i < n; ++i) order[cursor[codes[i] - 1]++] = i;

  double buffer[REGION_SIZE];
  for (R_xlen_t j = 0; j < p; ++j) {
    R_CheckUserInterrupt();
    const double *column = data + j * n;
    for (R_xlen_t k = 0; k < g; ++k) {
      if (k % 4096 == 4095) R_CheckUserInterrupt();
      R_xlen_t first = bounds[k];
      R_xlen_t size = bounds[k + 1] - first;
      const void *mark = vmaxget();
      moment_sum sum;
      moment_sum_init(&sum, size >= GROUP_LARGE_THRESHOLD);
      nonfinite_seen seen = {0, 0, 0, 0};
      uint64_t count = 0;
      for (R_xlen_t offset = 0; offset < size; offset += REGION_SIZE) {
        check_interrupt_at(offset);
        R_xlen_t length = size - offset < REGION_SIZE ? size - offset : REGION_SIZE;
        const R_xlen_t *rows = order + first + offset;
        R_xlen_t kept = 0;
        for (R_xlen_t i = 0; i < length; ++i) {
          double v = column[rows[i]];
          if (drop && is_nan_value(v)) continue;
          buffer[kept++] = v;
        }
        if (any_nonfinite(buffer, kept)) note_nonfinite(&seen, buffer, kept);
        moment_sum_addv(&sum, buffer, kept);
        count += static_cast<uint64_t>(kept);
      }
      moment_sum_finish(&sum);
      vmaxset(mark);
      means[k + j * g] = cell_mean(&sum.small, count, &seen, &overflow);
    }
  }
  if (overflow) set_status(out, "overflow");
  UNPROTECT(1);
  return out;
}
