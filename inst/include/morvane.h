/* morvane.h: exact summation from another package's C or C++ code.
 *
 * morvane registers a table of eight functions under the name
 * "morvane_api_v1". They work on accumulators that your code owns: plain
 * 560-byte records, on the stack or the heap, that hold the exact sum of
 * every double added (and a record of the infinities and NaNs met), and give
 * it back correctly rounded, or divided exactly by a count and rounded once.
 *
 * Using it from a package:
 *
 *   DESCRIPTION   LinkingTo: morvane     (finds this header)
 *                 Imports: morvane       (installs and loads morvane first)
 *   NAMESPACE     import(morvane)        (or any importFrom(morvane, ...))
 *
 *   #include <morvane.h>     (it includes R's <R_ext/Error.h> and
 *                            <R_ext/Rdynload.h>; from C++ define R_NO_REMAP
 *                            first, as with any R header)
 *
 *   SEXP weighted_sum(SEXP x, SEXP w) {
 *     const morvane_api_table *api = morvane_api();    // on R's thread
 *     morvane_accumulator acc;
 *     api->init(&acc);
 *     api->add_dot(&acc, REAL(x), REAL(w), XLENGTH(x));
 *     return Rf_ScalarReal(api->round(&acc));
 *   }
 *
 * morvane_api() fetches the table with R_GetCCallable on its first call in
 * each file, checks that it has the layout this header describes, and raises
 * an R error if not (reinstall the client against the installed morvane).
 * Call it on R's thread. The entries themselves call no R function and keep
 * no state: once you hold the table, they may run on any thread, one thread
 * per accumulator at a time. A second table, "morvane_api_v2" (fetched by
 * morvane_api_v2(), below), has the same entries and four more that turn an
 * accumulator into an R accumulator object and back.
 *
 * What every entry asks of its caller (it checks none of it):
 *   Pointers   acc, source and record point to valid memory of their full
 *              size (560 bytes, 568 for a record), never NULL; acc is set up
 *              by init (or filled by from_record or from_r_object) before any
 *              other use. A vector points to n readable doubles; when n <= 0
 *              it is not read. A null or dangling pointer crashes the process.
 *   Threads    Calls on separate accumulators may run at the same time on any
 *              threads. What an entry only reads (a vector, the source of
 *              add_accumulator, the acc of round and div_unsigned, a record
 *              given to from_record) may be shared by any number of threads
 *              while none writes it; an accumulator that one thread changes
 *              is used by no other thread meanwhile. Fetch the table on R's
 *              thread and hand the pointer to the others. to_r_object and
 *              from_r_object run on R's main thread only.
 *   Stack      every entry uses under 4 KiB of the calling thread's stack,
 *              so each runs on threads of the smallest stack the C library
 *              allows (16 KiB with glibc). (Measured on x86-64 with GCC;
 *              tests/native keeps to it.)
 *   Memory     addv, and add_dot through it, take 42040 bytes with calloc
 *              for 128 values or more, and add_dot 16 KiB more for 128 pairs
 *              or more; all is freed before they return. When calloc fails
 *              they give the same result, more slowly.
 *
 * The entries (n is a count; n <= 0 adds nothing):
 *   init(acc)                     an empty accumulator; call it first
 *   add1(acc, x)                  adds one double
 *   addv(acc, x, n)               adds x[0] .. x[n-1]
 *   add_dot(acc, x, y, n)         adds the exact products x[i] * y[i]
 *                                 (a product below about 2^-969 in magnitude
 *                                 may lose its own rounding error)
 *   add_accumulator(acc, source)  adds source's value; source is only read
 *                                 (acc may be its own source: it doubles)
 *   negate(acc)                   negates acc in place
 *   round(acc)                    the value rounded to nearest, ties to even
 *   div_unsigned(acc, d)          the value divided exactly by d, rounded once
 *                                 (d = 0 gives the infinity of the value's
 *                                 sign, or NaN for a zero value)
 * Reading a value leaves the accumulator byte for byte as it was, and adding
 * may go on afterwards. Nothing needs releasing.
 *
 * Results: an infinity met gives that infinity; both infinities, or any NaN,
 * give a NaN; a finite sum too large to round gives an infinity. A sum too
 * large even for the accumulator (beyond 2^1069) is the NaN whose bits other
 * than the sign are all ones (MORVANE_OVERFLOW_NAN_BITS). R's NA is a NaN
 * like any other here: of the NaNs met the one with the greatest payload is
 * kept, so a sum that met NA and NaN may read as either. Remove NAs first,
 * or look for them yourself, when the difference matters.
 *
 * Treat the accumulator's fields as private: they are declared only so that
 * you can allocate the record (init clears all 560 bytes, padding included).
 */
#ifndef MORVANE_H
#define MORVANE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <R_ext/Error.h>
#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_API_NAME "morvane_api_v1"
#define MORVANE_API_TABLE_SIZE 80
#define MORVANE_ACCUMULATOR_SIZE 560
#define MORVANE_OVERFLOW_NAN_BITS 0x7FFFFFFFFFFFFFFFULL

/* The exact partial sum: 67 signed chunks of a fixed-point number, the
 * infinity and the NaN met, and a counter that schedules carries. */
typedef struct morvane_accumulator {
  int64_t chunk[67];
  int64_t inf;
  int64_t nan;
  int32_t carry_counter;
  int32_t padding;
} morvane_accumulator;

typedef void (*morvane_init_fn)(morvane_accumulator *acc);
typedef void (*morvane_add1_fn)(morvane_accumulator *acc, double value);
typedef void (*morvane_addv_fn)(morvane_accumulator *acc, const double *vector, int64_t n);
typedef void (*morvane_add_dot_fn)(morvane_accumulator *acc, const double *vector1,
                                   const double *vector2, int64_t n);
typedef void (*morvane_add_accumulator_fn)(morvane_accumulator *acc,
                                           const morvane_accumulator *source);
typedef void (*morvane_negate_fn)(morvane_accumulator *acc);
typedef double (*morvane_round_fn)(const morvane_accumulator *acc);
typedef double (*morvane_div_unsigned_fn)(const morvane_accumulator *acc, uint32_t divisor);

/* Layout "morvane_api_v1". It never changes: a new layout would be
 * registered under a new name. */
typedef struct morvane_api_table {
  uint64_t table_size;       /* MORVANE_API_TABLE_SIZE */
  uint64_t accumulator_size; /* MORVANE_ACCUMULATOR_SIZE */
  morvane_init_fn init;
  morvane_add1_fn add1;
  morvane_addv_fn addv;
  morvane_add_dot_fn add_dot;
  morvane_add_accumulator_fn add_accumulator;
  morvane_negate_fn negate;
  morvane_round_fn round;
  morvane_div_unsigned_fn div_unsigned;
} morvane_api_table;

/* What R_GetCCallable returns, once cast: the getter of the table. */
typedef const morvane_api_table *(*morvane_api_getter)(void);

/* The layout is fixed, so a compiler that disagrees must stop here. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define MORVANE_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MORVANE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else /* C99: an array of negative size stops the compiler */
#define MORVANE_CONCAT_(a, b) a##b
#define MORVANE_CONCAT(a, b) MORVANE_CONCAT_(a, b)
#define MORVANE_STATIC_ASSERT(condition, message) \
  typedef char MORVANE_CONCAT(morvane_layout_check_, __LINE__)[(condition) ? 1 : -1]
#endif
MORVANE_STATIC_ASSERT(sizeof(morvane_accumulator) == MORVANE_ACCUMULATOR_SIZE,
                      "morvane_accumulator layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_accumulator, inf) == 536, "morvane_accumulator layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_accumulator, nan) == 544, "morvane_accumulator layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_accumulator, carry_counter) == 552,
                      "morvane_accumulator layout");
MORVANE_STATIC_ASSERT(sizeof(morvane_api_table) == MORVANE_API_TABLE_SIZE,
                      "morvane_api_table layout (needs 64-bit pointers)");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_table, init) == 16, "morvane_api_table layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_table, div_unsigned) == 72,
                      "morvane_api_table layout");

#ifdef __cplusplus
#define MORVANE_FUNCTION_CAST(type, f) reinterpret_cast<type>(f)
#else
#define MORVANE_FUNCTION_CAST(type, f) ((type)(f))
#endif

/* The checks of both tables (v2's below): an R error for a table that the
 * getter did not give, `why` ending the message... */
static inline void morvane_check_present_(const void *table, const char *name, const char *why) {
  if (table == NULL) Rf_error("morvane: the C-callable table '%s' is missing%s", name, why);
}

/* ... and for a table whose first n size fields (table_size,
 * accumulator_size, then record_size) are not the ones this header gives. */
static inline void morvane_check_sizes_(const char *name, int n, const uint64_t *found,
                                        const uint64_t *expected) {
  static const char *const fields[3] = {"table_size", "accumulator_size", "record_size"};
  char has[160];
  char built[80];
  int i, same = 1;
  size_t h = 0, b = 0;
  for (i = 0; i < n; ++i) same = same && found[i] == expected[i];
  if (same) return;
  for (i = 0; i < n; ++i) {
    const char *separator = i == 0 ? "" : i == n - 1 ? " and " : ", ";
    h += (size_t)snprintf(has + h, sizeof has - h, "%s%s %llu", separator, fields[i],
                          (unsigned long long)found[i]);
    b += (size_t)snprintf(built + b, sizeof built - b, "%s%llu", separator,
                          (unsigned long long)expected[i]);
  }
  Rf_error("morvane: the C-callable table '%s' has %s, but this package was built for %s; "
           "reinstall it against the installed morvane",
           name, has, built);
}

/* Refuses, with an R error, a table whose layout is not the one this header
 * describes; returns it otherwise. */
static inline const morvane_api_table *morvane_check_api(const morvane_api_table *table) {
  static const uint64_t expected[2] = {MORVANE_API_TABLE_SIZE, MORVANE_ACCUMULATOR_SIZE};
  uint64_t found[2];
  morvane_check_present_(table, MORVANE_API_NAME, "");
  found[0] = table->table_size;
  found[1] = table->accumulator_size;
  morvane_check_sizes_(MORVANE_API_NAME, 2, found, expected);
  return table;
}

/* The table, fetched and checked on the first call (R loads morvane's
 * namespace if needed; R errors if it cannot), then cached. On R's thread. */
static inline const morvane_api_table *morvane_api(void) {
  static const morvane_api_table *cached = NULL;
  if (cached == NULL) {
    morvane_api_getter getter =
        MORVANE_FUNCTION_CAST(morvane_api_getter, R_GetCCallable("morvane", MORVANE_API_NAME));
    cached = morvane_check_api(getter());
  }
  return cached;
}

/* ------------------------------------------------------------------------
 * Layout "morvane_api_v2": the eight entries of v1, at the same offsets, and
 * four that move an exact partial sum between a client's accumulator and
 * morvane's R accumulator objects (see ?morvane::accumulator), so that a sum
 * made natively can be merged, saved or sent from R, and the reverse.
 *
 *   to_record(acc, count, record)    writes the 568-byte record of acc
 *                                    holding count values; null, or why acc
 *                                    is not a valid accumulator
 *   from_record(acc, record, count)  reads a record (untrusted bytes, checked
 *                                    as R checks them) into acc; null, or
 *                                    why it is refused (acc is then unchanged)
 *   to_r_object(acc, count)          a new R accumulator object (class
 *                                    "morvane_accumulator", attribute count)
 *   from_r_object(acc, object, &count)  an R accumulator into acc and count
 *
 * to_record and from_record call no R function and may run on any thread.
 * to_r_object and from_r_object use R's API: call them on R's main thread
 * only. They raise R errors: an object or a record that is not a valid
 * accumulator gives an error of class "morvane_invalid_accumulator" (as
 * morvane's own functions do), so frames they may unwind must hold nothing
 * with a destructor. to_r_object returns an unprotected object.
 *
 * count is the number of values the sum holds (the mean divides by it): from
 * 0 to 2^53 (MORVANE_MAX_COUNT); from_r_object refuses an object whose count
 * attribute is not such a whole number. A record is opaque bytes: give it to
 * from_record with the count it was written with, or to R as a raw vector.
 * Conversion keeps the value, not always the bytes: the kinds of non-finite
 * values met go with the sum both ways, except that a sum that met both R's
 * NA and a NaN may read as either after it (as in v1).
 * ------------------------------------------------------------------------ */

#define MORVANE_API_V2_NAME "morvane_api_v2"
#define MORVANE_API_V2_TABLE_SIZE 120
#define MORVANE_RECORD_SIZE 568
#define MORVANE_MAX_COUNT 9007199254740992LL

/* R's object pointer, SEXP, without including R's internals here. */
struct SEXPREC;

typedef const char *(*morvane_to_record_fn)(const morvane_accumulator *acc, int64_t count,
                                            unsigned char *record);
typedef const char *(*morvane_from_record_fn)(morvane_accumulator *acc,
                                              const unsigned char *record, int64_t count);
typedef struct SEXPREC *(*morvane_to_r_object_fn)(const morvane_accumulator *acc, int64_t count);
typedef void (*morvane_from_r_object_fn)(morvane_accumulator *acc, struct SEXPREC *object,
                                         int64_t *count);

/* Layout "morvane_api_v2". It never changes either. */
typedef struct morvane_api_v2_table {
  uint64_t table_size;       /* MORVANE_API_V2_TABLE_SIZE */
  uint64_t accumulator_size; /* MORVANE_ACCUMULATOR_SIZE */
  morvane_init_fn init;
  morvane_add1_fn add1;
  morvane_addv_fn addv;
  morvane_add_dot_fn add_dot;
  morvane_add_accumulator_fn add_accumulator;
  morvane_negate_fn negate;
  morvane_round_fn round;
  morvane_div_unsigned_fn div_unsigned;
  uint64_t record_size;      /* MORVANE_RECORD_SIZE */
  morvane_to_record_fn to_record;
  morvane_from_record_fn from_record;
  morvane_to_r_object_fn to_r_object;
  morvane_from_r_object_fn from_r_object;
} morvane_api_v2_table;

typedef const morvane_api_v2_table *(*morvane_api_v2_getter)(void);

MORVANE_STATIC_ASSERT(sizeof(morvane_api_v2_table) == MORVANE_API_V2_TABLE_SIZE,
                      "morvane_api_v2_table layout (needs 64-bit pointers)");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_v2_table, init) == 16, "morvane_api_v2_table layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_v2_table, div_unsigned) == 72,
                      "morvane_api_v2_table layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_v2_table, record_size) == 80,
                      "morvane_api_v2_table layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_v2_table, to_record) == 88,
                      "morvane_api_v2_table layout");
MORVANE_STATIC_ASSERT(offsetof(morvane_api_v2_table, from_r_object) == 112,
                      "morvane_api_v2_table layout");
#undef MORVANE_STATIC_ASSERT

/* Refuses, with an R error, a v2 table whose layout is not the one this
 * header describes; returns it otherwise. */
static inline const morvane_api_v2_table *morvane_check_api_v2(const morvane_api_v2_table *table) {
  static const uint64_t expected[3] = {MORVANE_API_V2_TABLE_SIZE, MORVANE_ACCUMULATOR_SIZE,
                                       MORVANE_RECORD_SIZE};
  uint64_t found[3];
  morvane_check_present_(table, MORVANE_API_V2_NAME,
                         " (morvane is older than this package needs)");
  found[0] = table->table_size;
  found[1] = table->accumulator_size;
  found[2] = table->record_size;
  morvane_check_sizes_(MORVANE_API_V2_NAME, 3, found, expected);
  return table;
}

/* The v2 table, fetched and checked on the first call, then cached, as
 * morvane_api() does. On R's thread. */
static inline const morvane_api_v2_table *morvane_api_v2(void) {
  static const morvane_api_v2_table *cached = NULL;
  if (cached == NULL) {
    morvane_api_v2_getter getter = MORVANE_FUNCTION_CAST(
        morvane_api_v2_getter, R_GetCCallable("morvane", MORVANE_API_V2_NAME));
    cached = morvane_check_api_v2(getter());
  }
  return cached;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVANE_H */
