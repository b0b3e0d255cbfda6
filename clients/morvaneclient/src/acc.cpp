// Accumulator objects written in C++ against the table: a raw vector holds
// one 560-byte record. Every routine copies records in and out, so R's
// objects are never written in place.
#include <morvane.h>

#include <cstring>

#include "client.h"
#include "table_check.h"

namespace {

// R errors unwind through these frames: nothing here has a destructor.
void read_acc(SEXP raw, morvane_accumulator *acc) {
  if (TYPEOF(raw) != RAWSXP || XLENGTH(raw) != static_cast<R_xlen_t>(sizeof *acc))
    Rf_error("'acc' must be an accumulator made by cacc() (a raw vector of %d bytes)",
             MORVANE_ACCUMULATOR_SIZE);
  std::memcpy(acc, RAW(raw), sizeof *acc);
}

SEXP write_acc(const morvane_accumulator *acc) {
  SEXP raw = PROTECT(Rf_allocVector(RAWSXP, sizeof *acc));
  std::memcpy(RAW(raw), acc, sizeof *acc);
  UNPROTECT(1);
  return raw;
}

}  // namespace

SEXP client_acc_new(SEXP x) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc;
  api->init(&acc);
  api->addv(&acc, REAL_RO(x), XLENGTH(x));
  return write_acc(&acc);
}

SEXP client_acc_add(SEXP raw, SEXP x) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc;
  read_acc(raw, &acc);
  api->addv(&acc, REAL_RO(x), XLENGTH(x));
  return write_acc(&acc);
}

// The same object on both sides is merged with itself, through one record.
SEXP client_acc_merge(SEXP a, SEXP b) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc, source;
  read_acc(a, &acc);
  if (b == a) {
    api->add_accumulator(&acc, &acc);
  } else {
    read_acc(b, &source);
    api->add_accumulator(&acc, &source);
  }
  return write_acc(&acc);
}

SEXP client_acc_negate(SEXP raw) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc;
  read_acc(raw, &acc);
  api->negate(&acc);
  return write_acc(&acc);
}

// The rounded sum, or with n (a whole number below 2^32, checked in R) the
// sum divided exactly by n.
SEXP client_acc_value(SEXP raw, SEXP n) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc;
  read_acc(raw, &acc);
  if (Rf_isNull(n)) return Rf_ScalarReal(api->round(&acc));
  return Rf_ScalarReal(api->div_unsigned(&acc, static_cast<uint32_t>(Rf_asReal(n))));
}

SEXP sizes_vector(const uint64_t *sizes, int n) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; ++i) REAL(out)[i] = static_cast<double>(sizes[i]);
  UNPROTECT(1);
  return out;
}

SEXP client_api_sizes(void) {
  const morvane_api_table *api = morvane_api();
  const uint64_t sizes[] = {api->table_size, api->accumulator_size};
  return sizes_vector(sizes, 2);
}

SEXP client_check_table(SEXP table_size, SEXP accumulator_size) {
  return check_table_copy(morvane_check_api, *morvane_api(), &morvane_api_table::table_size,
                          table_size, &morvane_api_table::accumulator_size, accumulator_size);
}
