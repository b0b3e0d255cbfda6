// R's integer64 values (a double vector whose bits are int64 values, NA the
// minimum) as the routines read them: a block at a time as int64, and
// their sums and means back as integer64 bits or doubles.
#ifndef MORVANE_RAPI_INT64_VALUES_H
#define MORVANE_RAPI_INT64_VALUES_H

#include <bit>
#include <cstring>

#include "core/int64/int64.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"

// Blocks read between checks for a user interrupt.
constexpr R_xlen_t INT64_BLOCKS_PER_CHECK = INTERRUPT_CHECK_WORK / REGION_SIZE;

// x[offset, offset + n) as int64 values, a block at a time: the bits of a
// double vector (integer64), or R integers and logicals with their NA as NA.
template <typename Use>
void for_each_int64_block(SEXP x, R_xlen_t offset, R_xlen_t n, Use use) {
  int64_t values[REGION_SIZE];
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("an integer64, integer or logical vector was expected, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  R_xlen_t blocks = 0;
  for (R_xlen_t done = 0; done < n; done += REGION_SIZE) {
    R_xlen_t length = n - done < REGION_SIZE ? n - done : REGION_SIZE;
    R_xlen_t at = offset + done;
    if (type == REALSXP) {
      if (ALTREP(x)) {
        double region[REGION_SIZE];
        R_xlen_t got = REAL_GET_REGION(x, at, length, region);
        // Values a region read does not deliver are NA.
        for (R_xlen_t i = got < 0 ? 0 : got; i < length; ++i) region[i] = std::bit_cast<double>(mrv::kInt64Na);
        std::memcpy(values, region, static_cast<size_t>(length) * sizeof(double));
      } else {
        std::memcpy(values, REAL_RO(x) + at, static_cast<size_t>(length) * sizeof(double));
      }
    } else {
      int region[REGION_SIZE];
      const int *ints = region;
      R_xlen_t got = length;
      if (ALTREP(x)) {
        got = type == LGLSXP ? LOGICAL_GET_REGION(x, at, length, region)
                             : INTEGER_GET_REGION(x, at, length, region);
      } else {
        ints = (type == LGLSXP ? LOGICAL_RO(x) : INTEGER_RO(x)) + at;
      }
      for (R_xlen_t i = 0; i < length; ++i)
        values[i] = i >= got || ints[i] == NA_INTEGER ? mrv::kInt64Na : ints[i];
    }
    use(static_cast<const int64_t *>(values), length);
    if (++blocks % INT64_BLOCKS_PER_CHECK == 0) R_CheckUserInterrupt();
  }
}

inline double int64_bits(int64_t v) { return std::bit_cast<double>(v); }

// A sum as integer64 bits: NA when an NA was met or the sum does not fit in
// 64 bits (then *overflow is set).
inline double finish_sum(const mrv::int64_sum *s, bool *overflow) {
  if (s->saw_na) return int64_bits(mrv::kInt64Na);
  int64_t value = 0;
  if (!mrv::int128_to_int64(s->sum, &value)) {
    *overflow = true;
    return int64_bits(mrv::kInt64Na);
  }
  return int64_bits(value);
}

// A mean as a double rounded once: NA when an NA was met, NaN over no value,
// NA (and *count_failed) over more values than a 32-bit divisor holds.
inline double finish_mean(const mrv::int64_sum *s, bool *count_failed) {
  if (s->saw_na) return NA_REAL;
  if (s->kept == 0) return R_NaN;
  if (s->kept > mrv::kMaxDivisor) {
    *count_failed = true;
    return NA_REAL;
  }
  return mrv::int128_div(s->sum, static_cast<uint32_t>(s->kept));
}

inline SEXP with_status(SEXP result, bool overflow, bool count_failed) {
  if (overflow) set_status(result, "int64_overflow");
  else if (count_failed) set_status(result, "count");
  return result;
}

// In doubles, so that the product of two large dimensions cannot overflow.
inline void check_matrix_length(SEXP x, R_xlen_t nrow, R_xlen_t ncol) {
  if (static_cast<double>(Rf_xlength(x)) != static_cast<double>(nrow) * static_cast<double>(ncol))
    Rf_error("'x' must have nrow * ncol elements");
}

#endif  // MORVANE_RAPI_INT64_VALUES_H
