// The C-callable table that other packages fetch, registered as
// "morvane_api_v1". Clients see the same layout through
// inst/include/morvane.h; a released layout never changes (a new one gets a
// new registration name), so both sides pin it with static_asserts.
#ifndef MORVANE_CAPI_API_H
#define MORVANE_CAPI_API_H

#include <stddef.h>
#include <stdint.h>

#include "core/sacc.h"

extern "C" {

// Eight entries on client-owned small accumulators. They keep no state, call
// no R function and validate nothing.
typedef struct mrv_api_table {
  uint64_t table_size;        // 80: a client refuses a table of another size
  uint64_t accumulator_size;  // 560: the record every entry takes
  void (*init)(sacc_small_accumulator *acc);
  void (*add1)(sacc_small_accumulator *acc, double value);
  void (*addv)(sacc_small_accumulator *acc, const double *vector, int64_t n);
  void (*add_dot)(sacc_small_accumulator *acc, const double *vector1, const double *vector2,
                  int64_t n);
  void (*add_accumulator)(sacc_small_accumulator *acc, const sacc_small_accumulator *source);
  void (*negate)(sacc_small_accumulator *acc);
  double (*round)(const sacc_small_accumulator *acc);
  double (*div_unsigned)(const sacc_small_accumulator *acc, uint32_t divisor);
} mrv_api_table;

void mrv_api_init(sacc_small_accumulator *acc);
void mrv_api_add1(sacc_small_accumulator *acc, double value);
void mrv_api_addv(sacc_small_accumulator *acc, const double *vector, int64_t n);
void mrv_api_add_dot(sacc_small_accumulator *acc, const double *vector1, const double *vector2,
                     int64_t n);
void mrv_api_add_accumulator(sacc_small_accumulator *acc, const sacc_small_accumulator *source);
void mrv_api_negate(sacc_small_accumulator *acc);
double mrv_api_round(const sacc_small_accumulator *acc);
double mrv_api_div_unsigned(const sacc_small_accumulator *acc, uint32_t divisor);

// The one table, constant for the life of the library.
extern const mrv_api_table morvane_api_table;

// The getter registered with R: every call returns &morvane_api_table.
const mrv_api_table *mrv_get_api(void);

// Registers the getter under package "morvane", name "morvane_api_v1"; the
// last step of R_init_morvane (also declared with the .Call routines).
void mrv_register_api(void);

}  // extern "C"

#include <type_traits>
static_assert(std::is_trivially_copyable_v<mrv_api_table>, "the table is plain data");
static_assert(sizeof(void (*)(void)) == 8, "the table holds 8-byte function pointers");
static_assert(sizeof(mrv_api_table) == 80, "C-callable table layout");
static_assert(offsetof(mrv_api_table, table_size) == 0, "C-callable table layout");
static_assert(offsetof(mrv_api_table, accumulator_size) == 8, "C-callable table layout");
static_assert(offsetof(mrv_api_table, init) == 16, "C-callable table layout");
static_assert(offsetof(mrv_api_table, add1) == 24, "C-callable table layout");
static_assert(offsetof(mrv_api_table, addv) == 32, "C-callable table layout");
static_assert(offsetof(mrv_api_table, add_dot) == 40, "C-callable table layout");
static_assert(offsetof(mrv_api_table, add_accumulator) == 48, "C-callable table layout");
static_assert(offsetof(mrv_api_table, negate) == 56, "C-callable table layout");
static_assert(offsetof(mrv_api_table, round) == 64, "C-callable table layout");
static_assert(offsetof(mrv_api_table, div_unsigned) == 72, "C-callable table layout");

#endif  // MORVANE_CAPI_API_H
