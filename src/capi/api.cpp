// The C-callable table: eight entries that adapt the core to records owned by
// other packages, and its registration with R. The entries call only the
// core and calloc/free, so clients may use them off R's thread.
#include "capi/api.h"

#include <R_ext/Rdynload.h>

#include <cstdlib>
#include <cstring>

#include "core/bits.h"
#include "core/two_product.h"

namespace {

// From this many values addv goes through a large accumulator, the same
// threshold as the R routines.
constexpr int64_t kLargeThreshold = 128;
// Pairs per block of add_dot: two stack buffers of this many doubles.
constexpr int64_t kDotBlock = 1024;

// A client record is trusted except for its counter: one out of range (read
// as unsigned, so negative ones too) becomes 0, which makes the next change
// of the chunks propagate carries first.
void check_carry_counter(sacc_small_accumulator *acc) {
  if (static_cast<uint32_t>(acc->carry_counter) > SMALL_CARRY_TERMS) acc->carry_counter = 0;
}

}  // namespace

extern "C" {

void mrv_api_init(sacc_small_accumulator *acc) {
  // The padding is cleared too, so that clients may compare records as bytes.
  std::memset(acc, 0, sizeof *acc);
  sacc_small_init(acc);
}

void mrv_api_add1(sacc_small_accumulator *acc, double value) {
  check_carry_counter(acc);
  sacc_small_add1(acc, value);
}

void mrv_api_addv(sacc_small_accumulator *acc, const double *vector, int64_t n) {
  if (n <= 0) return;
  check_carry_counter(acc);
  if (n < kLargeThreshold) {
    sacc_small_addv(acc, vector, n);
    return;
  }
  void *memory = std::calloc(1, sizeof(sacc_large_accumulator));
  auto *large = static_cast<sacc_large_accumulator *>(memory);
  if (large == nullptr) {
    // Same value, only slower.
    sacc_small_addv(acc, vector, n);
    return;
  }
  sacc_large_init(large);
  sacc_large_addv(large, vector, n);
  sacc_small_accumulator part;
  std::memset(&part, 0, sizeof part);
  sacc_large_to_small_accumulator(&part, large);
  std::free(large);
  sacc_small_add_accumulator(acc, &part);
}

void mrv_api_add_dot(sacc_small_accumulator *acc, const double *vector1, const double *vector2,
                     int64_t n) {
  double products[kDotBlock];
  double errors[kDotBlock];
  for (int64_t offset = 0; offset < n; offset += kDotBlock) {
    int64_t length = n - offset < kDotBlock ? n - offset : kDotBlock;
    mrv::two_product_block(vector1 + offset, vector2 + offset, length, products, errors);
    mrv_api_addv(acc, products, length);
    mrv_api_addv(acc, errors, length);
  }
}

void mrv_api_add_accumulator(sacc_small_accumulator *acc, const sacc_small_accumulator *source) {
  // The merge propagates its source in place; a copy keeps the client's
  // source as it was, and makes acc-as-its-own-source double its value.
  sacc_small_accumulator copy;
  std::memcpy(&copy, source, sizeof copy);
  sacc_small_add_accumulator(acc, &copy);
}

void mrv_api_negate(sacc_small_accumulator *acc) { sacc_small_negate(acc); }

double mrv_api_round(const sacc_small_accumulator *acc) {
  sacc_small_accumulator copy;
  std::memcpy(&copy, acc, sizeof copy);
  double r = sacc_small_round(&copy);
  // The propagation inside the rounding may have found an overflow.
  if (copy.nan != 0) return mrv::double_of(static_cast<uint64_t>(copy.nan));
  return r;
}

double mrv_api_div_unsigned(const sacc_small_accumulator *acc, uint32_t divisor) {
  sacc_small_accumulator copy;
  std::memcpy(&copy, acc, sizeof copy);
  return sacc_small_div_unsigned(&copy, divisor);
}

const mrv_api_table morvane_api_table = {
    sizeof(mrv_api_table),
    sizeof(sacc_small_accumulator),
    mrv_api_init,
    mrv_api_add1,
    mrv_api_addv,
    mrv_api_add_dot,
    mrv_api_add_accumulator,
    mrv_api_negate,
    mrv_api_round,
    mrv_api_div_unsigned,
};

const mrv_api_table *mrv_get_api(void) { return &morvane_api_table; }

void mrv_register_api(void) {
  R_RegisterCCallable("morvane", "morvane_api_v1", reinterpret_cast<DL_FUNC>(&mrv_get_api));
}

}  // extern "C"
