/*
 * Accumulates the exact sum and sum of squares of a stream of doubles and turns them into a
 * variance or standard deviation. A moment_sum adds to its large accumulator if it has one,
 * otherwise to its small one, and finishing folds large into small, where results are read. The
 * order is therefore init, adds, finish, then spread; value_moments_of runs all but the last over
 * an R vector.
 */
#include "rapi/moment_sums.h"

#include <cstring>

#include "core/moments/moments.h"
#include "core/exact_product/two_product.h"

void moment_sum_init(moment_sum *sum, bool use_large) {
  std::memset(&sum->small, 0, sizeof sum->small);
  sacc_small_init(&sum->small);
  sum->large = use_large ? new_large_accumulator() : nullptr;
}

void moment_sum_addv(moment_sum *sum, const double *values, int64_t n) {
  if (sum->large != nullptr)
    sacc_large_addv(sum->large, values, n);
  else
    sacc_small_addv(&sum->small, values, n);
}

void moment_sum_add_products(moment_sum *sum, const double *x, const double *y, int64_t n) {
  double products[MOMENT_BLOCK];
  double errors[MOMENT_BLOCK];
  for (int64_t offset = 0; offset < n; offset += MOMENT_BLOCK) {
    int64_t length = n - offset < MOMENT_BLOCK ? n - offset : MOMENT_BLOCK;
    mrv::two_product_block(x + offset, y + offset, length, products, errors);
    moment_sum_addv(sum, products, length);
    moment_sum_addv(sum, errors, length);
  }
}

void moment_sum_finish(moment_sum *sum) {
  // The small accumulator is untouched while a large one takes the values.
  if (sum->large == nullptr) return;
  sacc_large_to_small_accumulator(&sum->small, sum->large);
  // Clearing the pointer makes a second finish do nothing.
  sum->large = nullptr;
}

void value_moments_init(value_moments *m, bool use_large) {
  moment_sum_init(&m->sum, use_large);
  moment_sum_init(&m->squares, use_large);
  m->count = 0;
  m->seen = {0, 0, 0, 0};
}

void value_moments_add(value_moments *m, const double *v, int64_t n, bool na_rm, double *scratch) {
  if (na_rm) {
    // The write index never passes the read index, so scratch may be v.
    int64_t kept = 0;
    for (int64_t i = 0; i < n; ++i)
      if (!is_nan_value(v[i])) scratch[kept++] = v[i];
    // From here only the kept values are seen, so a dropped NA sets no flag and is not counted:
    // {1, NA, 3} gives n = 2.
    v = scratch;
    n = kept;
  }
  if (any_nonfinite(v, n)) note_nonfinite(&m->seen, v, n);
  moment_sum_addv(&m->sum, v, n);
  moment_sum_add_products(&m->squares, v, v, n);
  m->count += static_cast<uint64_t>(n);
}

void value_moments_finish(value_moments *m) {
  moment_sum_finish(&m->sum);
  moment_sum_finish(&m->squares);
}

double value_moments_spread(const value_moments *m, bool sd) {
  // Tested first, so NA wins when the stream also held an infinity.
  if (m->seen.saw_na || m->seen.saw_nan) return NA_REAL;
  if (m->count < 2) return NA_REAL;
  // Finite values can end here too: 1e200 squared is beyond the double range.
  if (moment_sum_nonfinite(&m->sum) || moment_sum_nonfinite(&m->squares)) return R_NaN;
  return sd ? sacc_sd(&m->sum.small, &m->squares.small, m->count)
            : sacc_variance(&m->sum.small, &m->squares.small, m->count);
}

void value_moments_of(value_moments *m, const double_source *source, R_xlen_t start, R_xlen_t n,
                      bool na_rm) {
  double buffer[REGION_SIZE];
  // The choice rests on n as read, before na_rm drops anything.
  value_moments_init(m, n >= LARGE_THRESHOLD);
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(source, start + offset, length, buffer);
    // Compaction writes into buffer, never into the R vector.
    value_moments_add(m, v, length, na_rm, buffer);
  }
  value_moments_finish(m);
}
