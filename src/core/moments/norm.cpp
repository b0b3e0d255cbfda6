// The norms of norm.h: blocks of finite values go to the exact products'
// bands as they are; a block with an infinity or a NaN is filtered first.
#include "core/moments/norm.h"

#include "core/base/bits.h"
#include "core/base/nonfinite.h"
#include "core/moments/moments.h"
#include "core/threads/threaded.h"

namespace mrv {

void squares_start(square_sums *s, sacc_large_accumulator *large) {
  bands_start(&s->squares, large);
  s->flags = 0;
}

void squares_add(square_sums *s, const double *x, int64_t n) {
  double kept[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    const double *p = x + start;
    uint8_t flags = 0;
    for (int64_t i = 0; i < length; ++i) flags |= nonfinite_flag(p[i]);
    if (flags == 0) {
      bands_add(&s->squares, p, p, length);
      continue;
    }
    s->flags |= flags;
    int64_t m = 0;
    for (int64_t i = 0; i < length; ++i) {
      kept[m] = p[i];
      m += nonfinite_flag(p[i]) == 0 ? 1 : 0;
    }
    bands_add(&s->squares, kept, kept, m);
  }
}

double squares_root(square_sums *s) {
  bands_finish(&s->squares);
  if (s->flags & NF_NA) return double_of(kRNaBits);
  if (s->flags & NF_NAN) return double_of(kRNanBits);
  if (s->flags & (NF_POSINF | NF_NEGINF)) return double_of(kPosInfBits);
  sacc_small_accumulator zero;
  sacc_small_init(&zero);
  // sqrt(S2) is the standard deviation of n = 2 values with S1 = 0:
  // sqrt((2 S2 - 0) / 2).
  sacc_product_sum squares = bands_view(&s->squares);
  return sacc_product_sd(&zero, &squares, 2);
}

}  // namespace mrv
