// The C-callable table: eight entries that adapt the core to records owned by
// other packages, and the registration of both tables with R. The entries call only the
// core and calloc/free, so clients may use them off R's thread.
#include "capi/api.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/accumulator/acc_slot.h"
#include "core/accumulator/sacc.h"
#include "core/exact_product/two_product.h"

// A client's record is the core's small accumulator, byte for byte.
static_assert(sizeof(morvane_accumulator) == sizeof(sacc_small_accumulator));
static_assert(offsetof(morvane_accumulator, chunk) == offsetof(sacc_small_accumulator, chunk));
static_assert(offsetof(morvane_accumulator, inf) == offsetof(sacc_small_accumulator, inf));
static_assert(offsetof(morvane_accumulator, nan) == offsetof(sacc_small_accumulator, nan));
static_assert(offsetof(morvane_accumulator, carry_counter) ==
              offsetof(sacc_small_accumulator, carry_counter));
static_assert(offsetof(morvane_accumulator, padding) == offsetof(sacc_small_accumulator, padding));
static_assert(std::is_trivially_copyable_v<morvane_api_table>, "the table is plain data");
static_assert(offsetof(morvane_api_table, add1) == 24, "C-callable table layout");
static_assert(offsetof(morvane_api_table, addv) == 32, "C-callable table layout");
static_assert(offsetof(morvane_api_table, add_dot) == 40, "C-callable table layout");
static_assert(offsetof(morvane_api_table, add_accumulator) == 48, "C-callable table layout");
static_assert(offsetof(morvane_api_table, negate) == 56, "C-callable table layout");
static_assert(offsetof(morvane_api_table, round) == 64, "C-callable table layout");

namespace {

sacc_small_accumulator *record(morvane_accumulator *acc) {
  return reinterpret_cast<sacc_small_accumulator *>(acc);
}

// Pairs per block of add_dot, in one heap buffer of products and errors;
// fewer pairs than the large accumulator takes fit two small stack buffers,
// so that the entry runs on small thread stacks.
constexpr int64_t kDotBlock = 1024;
constexpr int64_t kDotStackBlock = kLargeThreshold - 1;

// Adds n values: through a large accumulator from kLargeThreshold values on.
void add_values(sacc_small_accumulator *acc, const double *vector, int64_t n) {
  if (n <= 0) return;
  sacc_small_check_counter(acc);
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

}  // namespace

extern "C" {

void mrv_api_init(morvane_accumulator *acc) {
  // The padding is cleared too, so that clients may compare records as bytes.
  std::memset(acc, 0, sizeof *acc);
  sacc_small_init(record(acc));
}

void mrv_api_add1(morvane_accumulator *acc, double value) {
  sacc_small_check_counter(record(acc));
  sacc_small_add1(record(acc), value);
}

void mrv_api_addv(morvane_accumulator *acc, const double *vector, int64_t n) {
  add_values(record(acc), vector, n);
}

// Exact products: each product's rounded value and its rounding error.
void mrv_api_add_dot(morvane_accumulator *acc, const double *vector1, const double *vector2,
                     int64_t n) {
  double stack_products[kDotStackBlock];
  double stack_errors[kDotStackBlock];
  double *buffer = nullptr;
  if (n > kDotStackBlock) buffer = static_cast<double *>(std::calloc(2 * kDotBlock, sizeof(double)));
  // Without the buffer, blocks of the stack's size: the same value, slower.
  double *products = buffer != nullptr ? buffer : stack_products;
  double *errors = buffer != nullptr ? buffer + kDotBlock : stack_errors;
  int64_t block = buffer != nullptr ? kDotBlock : kDotStackBlock;
  for (int64_t offset = 0; offset < n; offset += block) {
    int64_t length = n - offset < block ? n - offset : block;
    mrv::two_product_block(vector1 + offset, vector2 + offset, length, products, errors);
    add_values(record(acc), products, length);
    add_values(record(acc), errors, length);
  }
  std::free(buffer);
}

void mrv_api_add_accumulator(morvane_accumulator *acc, const morvane_accumulator *source) {
  // The merge propagates its source in place; a copy keeps the client's
  // source as it was, and makes acc-as-its-own-source double its value.
  sacc_small_accumulator copy;
  std::memcpy(&copy, source, sizeof copy);
  sacc_small_add_accumulator(record(acc), &copy);
}

void mrv_api_negate(morvane_accumulator *acc) { sacc_small_negate(record(acc)); }

// Reading works on a copy, so the client's record stays byte for byte.
double mrv_api_round(const morvane_accumulator *acc) {
  sacc_small_accumulator copy;
  std::memcpy(&copy, acc, sizeof copy);
  return sacc_small_round(&copy);
}

double mrv_api_div_unsigned(const morvane_accumulator *acc, uint32_t divisor) {
  sacc_small_accumulator copy;
  std::memcpy(&copy, acc, sizeof copy);
  return sacc_small_div_unsigned(&copy, divisor);
}

}  // extern "C"

namespace {

const morvane_api_table kApiTable = {
    MORVANE_API_TABLE_SIZE,
    MORVANE_ACCUMULATOR_SIZE,
    CAPI_V1_ENTRIES,
};

}  // namespace

extern "C" {

const morvane_api_table *mrv_get_api(void) { return &kApiTable; }

void mrv_register_api(void) {
  R_RegisterCCallable("morvane", MORVANE_API_NAME, reinterpret_cast<DL_FUNC>(&mrv_get_api));
  R_RegisterCCallable("morvane", MORVANE_API_V2_NAME, reinterpret_cast<DL_FUNC>(&mrv_get_api_v2));
}

}  // extern "C"
