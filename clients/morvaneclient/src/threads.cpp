// The entries from several threads at once, as the header allows: each
// thread owns its accumulators and only reads the shared vectors; R's API
// is used on R's thread only, before the threads start and after they end.
#include <morvane.h>

#include <cstring>
#include <thread>
#include <vector>

#include "client.h"

namespace {

struct Part {
  const double *x;
  const double *w;
  int64_t n;
  morvane_accumulator sum;   // x by addv, then again by add1, then negated back
  morvane_accumulator dot;   // x * w by add_dot
  bool record_ok;            // to_record and from_record gave the sum back
};

void run_part(const morvane_api_v2_table *api, Part *part) {
  morvane_accumulator ones;
  api->init(&part->sum);
  api->init(&part->dot);
  api->init(&ones);
  api->addv(&part->sum, part->x, part->n);
  for (int64_t i = 0; i < part->n; ++i) api->add1(&ones, part->x[i]);
  api->negate(&ones);
  api->add_accumulator(&ones, &part->sum);  // the sum read, not changed: 0
  api->add_dot(&part->dot, part->x, part->w, part->n);
  unsigned char record[MORVANE_RECORD_SIZE];
  morvane_accumulator back;
  part->record_ok = api->to_record(&part->sum, part->n, record) == NULL &&
                    api->from_record(&back, record, part->n) == NULL &&
                    api->round(&back) == api->round(&part->sum) && api->round(&ones) == 0 &&
                    api->div_unsigned(&ones, 3) == 0;
}

// False when the threads could not be started.
bool run_threads(const morvane_api_v2_table *api, Part *parts, int threads) noexcept {
  try {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(run_part, api, &parts[t]);
    for (std::thread &thread : pool) thread.join();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// x and w split into `threads` parts, summed and dotted on one thread each,
// merged here: list(sum = morvane accumulator, dot = double, records = TRUE
// when every thread's record round trip kept its sum).
SEXP client_threaded_sums(SEXP x, SEXP w, SEXP threads_arg) {
  const morvane_api_v2_table *api = morvane_api_v2();
  int threads = Rf_asInteger(threads_arg);
  int64_t n = XLENGTH(x);
  Part *parts = reinterpret_cast<Part *>(R_alloc(static_cast<size_t>(threads), sizeof(Part)));
  for (int t = 0; t < threads; ++t) {
    int64_t begin = n * t / threads, end = n * (t + 1) / threads;
    parts[t].x = REAL_RO(x) + begin;
    parts[t].w = REAL_RO(w) + begin;
    parts[t].n = end - begin;
  }
  if (!run_threads(api, parts, threads)) Rf_error("could not start %d threads", threads);
  morvane_accumulator sum, dot;
  api->init(&sum);
  api->init(&dot);
  int records_ok = 1;
  for (int t = 0; t < threads; ++t) {
    api->add_accumulator(&sum, &parts[t].sum);
    api->add_accumulator(&dot, &parts[t].dot);
    records_ok = records_ok && parts[t].record_ok;
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, api->to_r_object(&sum, n));
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(api->round(&dot)));
  SET_VECTOR_ELT(result, 2, Rf_ScalarLogical(records_ok));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("sum"));
  SET_STRING_ELT(names, 1, Rf_mkChar("dot"));
  SET_STRING_ELT(names, 2, Rf_mkChar("records"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}
