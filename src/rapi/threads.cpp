// The thread policy of every reduction, and the streaming read that the
// benchmarks take as the memory floor.
#include "rapi/threads.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <csignal>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rapi/routines.h"

namespace {

bool is_thread_count(double n) { return std::isfinite(n) && n >= 1 && n == std::trunc(n); }

// A positive whole number held by an R value, else NAN: numeric of length
// one, as R's is_thread_count() asks.
double thread_count_value(SEXP n) {
  if ((TYPEOF(n) != REALSXP && TYPEOF(n) != INTSXP) || XLENGTH(n) != 1 || Rf_isFactor(n))
    return NAN;
  double v = TYPEOF(n) == REALSXP ? REAL_ELT(n, 0)
             : INTEGER_ELT(n, 0) == NA_INTEGER ? NAN
                                               : INTEGER_ELT(n, 0);
  return is_thread_count(v) ? v : NAN;
}

// A positive whole number from an environment variable (the first of a
// comma-separated list, as OMP_NUM_THREADS may hold), else NAN.
double env_thread_count(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return NAN;
  char first[64];
  size_t length = std::strcspn(value, ",");
  if (length >= sizeof first) return NAN;
  std::memcpy(first, value, length);
  first[length] = '\0';
  char *end = nullptr;
  double n = std::strtod(first, &end);
  if (end == first) return NAN;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  return *end == '\0' && is_thread_count(n) ? n : NAN;
}

// The processors this process may use: 1 without OpenMP, else the fewer of
// the processors online and OpenMP's count (which respects the CPU
// affinity). They do not change while the process runs: found once.
int processors() {
  static const int count = [] {
    if (!mrv::threads_supported()) return 1;
#ifdef _SC_NPROCESSORS_ONLN
    long online = sysconf(_SC_NPROCESSORS_ONLN);
#else
    long online = 0;
#endif
    int n = mrv::threads_processors();
    if (online > 0 && online < n) n = static_cast<int>(online);
    return n < 1 ? 1 : n;
  }();
  return count;
}

// The most threads any reduction uses: the processors, OMP_THREAD_LIMIT,
// and 2 under _R_CHECK_LIMIT_CORES_ (as R CMD check --as-cran sets it)
// unless it is "false".
int thread_limit() {
  int limit = processors();
  double omp_limit = env_thread_count("OMP_THREAD_LIMIT");
  if (omp_limit < limit) limit = static_cast<int>(omp_limit);
  const char *check = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (check != nullptr && check[0] != '\0' && std::strcmp(check, "false") != 0 && limit > 2)
    limit = 2;
  return limit;
}

int within_limit(double n) {
  int limit = thread_limit();
  return n < limit ? static_cast<int>(n) : limit;
}

// The option morvane.threads as a count, NAN when it is not set; an
// option that is not a positive whole number is the classed R error of
// the R layer.
double option_thread_count() {
  // A symbol lives as long as the process.
  static SEXP const name = Rf_install("morvane.threads");
  SEXP option = Rf_GetOption1(name);
  if (Rf_isNull(option)) return NAN;
  double n = thread_count_value(option);
  if (std::isnan(n)) {
    SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("morvane")));
    SEXP call = PROTECT(Rf_lang1(Rf_install("stop_thread_option")));
    Rf_eval(call, ns);
    UNPROTECT(2);
  }
  return n;
}

// The default count when no option is set: MORVANE_THREADS, then
// OMP_NUM_THREADS, else half the processors, at least one.
double default_thread_count() {
  double n = env_thread_count("MORVANE_THREADS");
  if (std::isnan(n)) n = env_thread_count("OMP_NUM_THREADS");
  if (std::isnan(n)) n = processors() / 2 >= 1 ? processors() / 2 : 1;
  return n;
}

}  // namespace

int thread_policy(SEXP nthreads, double work) {
  if (Rf_isNull(nthreads)) {
    // The option is checked on every call; the rest of the default is
    // only looked up when the work is enough for a second thread.
    double option = option_thread_count();
    if (!(work >= 2.0 * VALUES_PER_THREAD)) return 1;
    return within_limit(std::isnan(option) ? default_thread_count() : option);
  }
  double n = thread_count_value(nthreads);
  if (std::isnan(n)) Rf_error("'nthreads' must be a positive whole number");
  return n == 1 ? 1 : within_limit(n);
}

sacc_large_accumulator *new_thread_accumulators(int nthreads) {
  auto *accs = reinterpret_cast<sacc_large_accumulator *>(
      R_alloc(static_cast<size_t>(nthreads), LARGE_ACCUMULATOR_SIZE));
  mrv::threads_init(accs, nthreads);
  return accs;
}

sacc_large_accumulator *thread_accumulator_room(int nthreads) {
  return reinterpret_cast<sacc_large_accumulator *>(
      R_alloc(static_cast<size_t>(nthreads), LARGE_ACCUMULATOR_SIZE));
}

namespace {
void check_interrupt(void *) { R_CheckUserInterrupt(); }
}  // namespace

// R_ToplevelExec catches the jump of an interrupt, and with it the
// interrupt itself.
bool interrupt_requested() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

// The caught interrupt raised again as R's own, so that it reaches the
// user's handlers as any interrupt does: through R's SIGINT handler where R
// has one (as it has on Unix), else as an error.
void resume_interrupt() {
#ifndef _WIN32
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
    std::raise(SIGINT);
    R_CheckUserInterrupt();
  }
#endif
  Rf_error("interrupted");
}

// The thread count for `work` values: nthreads as the R layer passes it
// (NULL for the default). exact_threads() asks with infinite work.
SEXP mrv_thread_count(SEXP nthreads, SEXP work) {
  return Rf_ScalarInteger(thread_policy(nthreads, Rf_asReal(work)));
}

// Whether the build has OpenMP (0 or 1), the processors the reductions may
// use, and the most threads any of them uses.
SEXP mrv_threads_info(void) {
  SEXP info = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(info)[0] = mrv::threads_supported() ? 1 : 0;
  INTEGER(info)[1] = processors();
  INTEGER(info)[2] = thread_limit();
  UNPROTECT(1);
  return info;
}

// The patterns of a double vector combined by a streaming read, as a
// double (only so that the read is not optimised away).
SEXP mrv_read_floor(SEXP x, SEXP nthreads) {
  if (TYPEOF(x) != REALSXP || ALTREP(x)) Rf_error("'x' must be a plain double vector");
  int threads = thread_policy(nthreads, static_cast<double>(XLENGTH(x)));
  const double *data = REAL_RO(x);
  int64_t n = XLENGTH(x);
  uint64_t combined = 0;
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    combined ^= mrv::threads_read(data + offset, length, threads_for(length, threads));
    R_CheckUserInterrupt();
  }
  return Rf_ScalarReal(mrv::double_of(combined));
}
