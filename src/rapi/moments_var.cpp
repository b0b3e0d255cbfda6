// Variances and standard deviations of columns and rows, and covariance
// and correlation matrices: each entry the exact value rounded once.
#include <climits>
#include <initializer_list>

#include "core/moments/threaded_moments.h"
#include "rapi/moment_reader.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

constexpr double MAX_LENGTH = static_cast<double>(R_XLEN_T_MAX);
// Rf_allocMatrix takes int dimensions, so mrv_cov holds p and q to this; the row count n may be
// longer.
constexpr double MAX_DIMENSION = static_cast<double>(INT_MAX);

void check_holds(SEXP x, const char *name, R_xlen_t rows, R_xlen_t cols) {
  // An empty shape needs no values, and leaving here keeps zero rows out of the division below.
  if (rows == 0 || cols == 0) return;
  // Dividing avoids the overflow that rows * cols could meet. With 10 values and 3 rows, 10 / 3 is
  // 3, so 3 columns pass and 4 raise the error. Once this passes, callers can form n * p freely. A
  // longer x is accepted.
  if (XLENGTH(x) / rows < cols)
    Rf_error("'%s' holds %.0f values, fewer than the %.0f x %.0f needed", name,
             static_cast<double>(XLENGTH(x)), static_cast<double>(rows), static_cast<double>(cols));
}

// The sums of entry (i, j) of cov or cor, columns a[a_start, a_start + n)
// and b[b_start, b_start + n), read a region at a time.
void add_pair_source(mrv::pair_sums *s, const double_source *a, R_xlen_t a_start,
                     const double_source *b, R_xlen_t b_start, R_xlen_t n, bool pairwise,
                     bool cor) {
  double u_buffer[REGION_SIZE];
  double v_buffer[REGION_SIZE];
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *u = doubles_at(a, a_start + offset, length, u_buffer);
    const double *v = doubles_at(b, b_start + offset, length, v_buffer);
    mrv::pair_add<mrv::double_values, mrv::double_values>(s, u, v, length, pairwise, cor);
  }
}

// The arguments of the column and row routines: the shape, checked
// against x, and the flags.
struct spread_args {
  R_xlen_t n, p;
  bool drop, root;
  int threads;
};

spread_args spread_args_of(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd, SEXP nthreads) {
  spread_args a;
  a.n = dimension_arg(nrow, "nrow", MAX_LENGTH);
  a.p = dimension_arg(ncol, "ncol", MAX_LENGTH);
  check_holds(x, "x", a.n, a.p);
  a.drop = Rf_asLogical(na_rm) == 1;
  a.root = Rf_asLogical(sd) == 1;
  a.threads = thread_policy(nthreads, static_cast<double>(a.n) * static_cast<double>(a.p));
  return a;
}

// A vector the threads read in place, or nothing: ALTREP vectors (which
// only the main thread may read) and other types stay on one thread.
struct plain_input {
  const double *doubles;
  const int *ints;
};

plain_input plain_of(SEXP v) {
  plain_input in = {nullptr, nullptr};
  if (ALTREP(v)) return in;
  if (TYPEOF(v) == REALSXP) in.doubles = REAL_RO(v);
  if (TYPEOF(v) == INTSXP) in.ints = INTEGER_RO(v);
  if (TYPEOF(v) == LGLSXP) in.ints = LOGICAL_RO(v);
  return in;
}

bool is_plain(const plain_input &in) { return in.doubles != nullptr || in.ints != nullptr; }

// Calls use(loader, data) with the input's loader and its data.
template <typename Use>
void with_plain(const plain_input &in, Use use) {
  if (in.doubles != nullptr)
    use(mrv::double_values{}, in.doubles);
  else
    use(mrv::int_values{}, in.ints);
}

template <typename Use>
void with_plain_pair(const plain_input &a, const plain_input &b, Use use) {
  with_plain(a, [&](auto xv, const auto *x) {
    with_plain(b, [&](auto yv, const auto *y) { use(xv, x, yv, y); });
  });
}

template <typename T>
T *transient_array(int64_t count) {
  return reinterpret_cast<T *>(R_alloc(static_cast<size_t>(count), sizeof(T)));
}

// `lines` lines (columns or rows) of `length` values, add_line(sums, k)
// adding line k, in batches of whole lines cut among the threads: about
// THREAD_STRETCH values per thread between interrupt checks.
template <class TryLine, class AddLine>
void lines_on_threads(int64_t lines, int64_t length, const spread_args &a, int use, double *out,
                      TryLine try_line, AddLine add_line) {
  auto *parts = transient_array<mrv::spread_sums>(use);
  sacc_large_accumulator *large = transient_large(mrv::kSpreadLarge * use);
  int64_t batch = THREAD_STRETCH / (length > 0 ? length : 1) * use;
  if (batch < use) batch = use;
  for (int64_t first = 0; first < lines; first += batch) {
    int64_t end = lines - first < batch ? lines : first + batch;
    mrv::threads_tried_lines(length, first, end, a.root, parts, large, use, out, try_line,
                             add_line);
    R_CheckUserInterrupt();
  }
}

// Lines with no short pass (the integer halves, the sparse columns).
inline bool no_short_pass(int64_t, double *) { return false; }

template <class AddLine>
void lines_on_threads(int64_t lines, int64_t length, const spread_args &a, int use, double *out,
                      AddLine add_line) {
  lines_on_threads(lines, length, a, use, out, no_short_pass, add_line);
}

// One long column of n values on all `use` threads, a stretch at a time:
// add_part(parts, offset, length) cuts values [offset, offset + length)
// among the threads.
template <class AddPart>
double column_on_threads(int64_t n, const spread_args &a, int use, mrv::spread_sums *parts,
                         sacc_large_accumulator *large, AddPart add_part) {
  mrv::threads_spread_start(parts, large, use);
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    add_part(parts, offset, length);
    R_CheckUserInterrupt();
  }
  bool odd = mrv::spread_merge(parts, use);
  return mrv::spread_value(&parts[0], a.root, odd);
}

// How lines of `length` values (columns, or the entries of a covariance
// matrix) are shared: whole among `use` threads, each cut among long_use
// threads, or (threaded false) not at all; `work` values are read in all.
struct line_plan {
  bool threaded, whole;
  int use, long_use;
};

line_plan plan_lines(int64_t work, int64_t lines, int64_t length, int threads) {
  line_plan plan;
  plan.use = threads_for(work, threads);
  plan.long_use = threads_for(length, plan.use);
  plan.whole = lines >= 4 * plan.use && length <= THREAD_STRETCH;
  if (!plan.whole && plan.long_use < 2) plan.whole = length <= THREAD_STRETCH;
  plan.threaded = plan.use >= 2 && (plan.whole || plan.long_use >= 2);
  return plan;
}

line_plan plan_columns(const spread_args &a) {
  return plan_lines(a.n * a.p, a.p, a.n, a.threads);
}

// The column spreads of x (line_step n, stride 1) or the row spreads
// (line_step 1, stride n) of loaded values, by the plan.
template <class TryLine, class AddLine, class AddPart>
void spreads_by_plan(const line_plan &plan, int64_t lines, int64_t length, const spread_args &a,
                     double *out, TryLine try_line, AddLine add_line, AddPart add_column_part) {
  if (plan.whole) {
    lines_on_threads(lines, length, a, plan.use, out, try_line, add_line);
    return;
  }
  auto *parts = transient_array<mrv::spread_sums>(plan.long_use);
  sacc_large_accumulator *large = transient_large(mrv::kSpreadLarge * plan.long_use);
  for (int64_t j = 0; j < lines; ++j)
    out[j] = column_on_threads(length, a, plan.long_use, parts, large,
                               [&](mrv::spread_sums *p, int64_t offset, int64_t count) {
                                 add_column_part(p, j, offset, count);
                               });
}

template <class AddLine, class AddPart>
void spreads_by_plan(const line_plan &plan, int64_t lines, int64_t length, const spread_args &a,
                     double *out, AddLine add_line, AddPart add_column_part) {
  spreads_by_plan(plan, lines, length, a, out, no_short_pass, add_line, add_column_part);
}

// The column spreads on threads, or false to leave them to one thread.
// Many columns of moderate length go to the threads whole; otherwise each
// column is cut among them.
bool colvars_on_threads(SEXP x, const spread_args &a, double *out) {
  plain_input in = plain_of(x);
  line_plan plan = plan_columns(a);
  if (!is_plain(in) || !plan.threaded) return false;
  with_plain(in, [&](auto values, const auto *data) {
    using Values = decltype(values);
    int64_t n = a.n;
    spreads_by_plan(
        plan, a.p, n, a, out,
        [&](int64_t j, double *v) {
          return mrv::short_spread_of<Values>(data + j * n, n, 1, a.drop, a.root, v);
        },
        [&](mrv::spread_sums *s, int64_t j) {
          mrv::spread_add<Values>(s, data + j * n, n, 1, a.drop);
        },
        [&](mrv::spread_sums *parts, int64_t j, int64_t offset, int64_t count) {
          mrv::threads_spread_add<Values>(parts, plan.long_use, data + j * n + offset, count,
                                          a.drop);
        });
  });
  return true;
}

// The row spreads on threads, whole rows per thread, or false to leave
// them to one thread (few rows, or rows too long for one stretch).
bool rowvars_on_threads(SEXP x, const spread_args &a, double *out) {
  plain_input in = plain_of(x);
  int use = threads_for(a.n * a.p, a.threads);
  if (!is_plain(in) || use < 2 || a.n < 4 * use || a.p > THREAD_STRETCH) return false;
  with_plain(in, [&](auto values, const auto *data) {
    using Values = decltype(values);
    lines_on_threads(
        a.n, a.p, a, use, out,
        [&](int64_t i, double *v) {
          return mrv::short_spread_of<Values>(data + i, a.p, a.n, a.drop, a.root, v);
        },
        [&](mrv::spread_sums *s, int64_t i) {
          mrv::spread_add<Values>(s, data + i, a.p, a.n, a.drop);
        });
  });
  return true;
}

// The entries (i, j) of a covariance matrix, in column order, the upper
// triangle only when symmetric: a cursor that hands out batches.
struct entry_cursor {
  R_xlen_t i, j, p, q;
  bool sym;
};

// Up to `cap` next entries into rows[] and cols[]; returns how many.
int64_t next_entries(entry_cursor *c, int64_t cap, R_xlen_t *rows, R_xlen_t *cols) {
  int64_t k = 0;
  while (k < cap && c->j < c->q) {
    rows[k] = c->i;
    cols[k] = c->j;
    ++k;
    ++c->i;
    if (c->i >= (c->sym ? c->j + 1 : c->p)) {
      c->i = 0;
      ++c->j;
    }
  }
  return k;
}

struct cov_args {
  R_xlen_t n, p, q;
  bool sym, pairwise, cor;
};

// Entry (i, j) of cov or cor from its finished sums (`odd`: a part's sum
// met an infinity or a NaN before a merge): NA for NA or NaN met and for
// fewer than two rows, NaN for infinities; *sd_zero is set for a
// correlation with a constant column. A column's correlation with itself
// is 1 from two rows on, whatever they hold, as in base R (a constant
// column still warns).
double entry_value(mrv::pair_sums *s, const cov_args &a, R_xlen_t i, R_xlen_t j, bool *sd_zero,
                   bool odd = false) {
  double v = mrv::pair_value(s, a.cor, sd_zero, odd);
  if (a.cor && a.sym && i == j) v = s->count >= 2 ? 1.0 : NA_REAL;
  return v;
}

// The entries of a covariance matrix: the upper triangle when symmetric.
int64_t entry_count(const cov_args &a) { return a.sym ? a.p * (a.p + 1) / 2 : a.p * a.q; }

// How the entries are shared among the threads: batches of whole entries,
// or each entry's rows cut among long_use.
line_plan plan_cov(const cov_args &a, int threads) {
  int64_t entries = entry_count(a);
  int64_t rows = a.n > 0 ? a.n : 1;
  int64_t work = entries > INT64_MAX / rows ? INT64_MAX : rows * entries;
  return plan_lines(work, entries, a.n, threads);
}

// Every entry by the plan: add_entry(sums, i, j) adds the rows of entry
// (i, j); add_rows(parts, threads, i, j, offset, length) cuts rows
// [offset, offset + length) of it among the threads. Each entry (and its
// mirror) is written by the thread that formed it.
template <class AddEntry, class AddRows>
void cov_by_plan(const line_plan &plan, const cov_args &a, double *out, bool *sd_zero,
                 AddEntry add_entry, AddRows add_rows) {
  entry_cursor cursor = {0, 0, a.p, a.q, a.sym};
  if (plan.whole) {
    int use = plan.use;
    int64_t cap = THREAD_STRETCH / (a.n > 0 ? a.n : 1) * use;
    if (cap < use) cap = use;
    if (cap > entry_count(a)) cap = entry_count(a);
    auto *rows = transient_array<R_xlen_t>(cap);
    auto *cols = transient_array<R_xlen_t>(cap);
    auto *parts = transient_array<mrv::pair_sums>(use);
    auto *zero = transient_array<int>(use);
    sacc_large_accumulator *large = transient_large(mrv::kPairLarge * use);
    bool use_large = a.n >= LARGE_THRESHOLD;
    for (int t = 0; t < use; ++t) zero[t] = 0;
    for (int64_t k; (k = next_entries(&cursor, cap, rows, cols)) > 0;) {
      mrv::threads_for_parts(use, k, [&](int t, int64_t first, int64_t count) {
        for (int64_t e = first; e < first + count; ++e) {
          R_xlen_t i = rows[e], j = cols[e];
          bool constant = false;
          mrv::pair_start(&parts[t], use_large ? large + mrv::kPairLarge * t : nullptr, a.cor);
          add_entry(&parts[t], i, j);
          double v = entry_value(&parts[t], a, i, j, &constant);
          if (constant) zero[t] = 1;
          out[i + j * a.p] = v;
          if (a.sym) out[j + i * a.p] = v;
        }
      });
      R_CheckUserInterrupt();
    }
    for (int t = 0; t < use; ++t) *sd_zero = *sd_zero || zero[t] != 0;
    return;
  }
  int use = plan.long_use;
  auto *parts = transient_array<mrv::pair_sums>(use);
  sacc_large_accumulator *large = transient_large(mrv::kPairLarge * use);
  R_xlen_t rows[1], cols[1];
  while (next_entries(&cursor, 1, rows, cols) == 1) {
    R_xlen_t i = rows[0], j = cols[0];
    mrv::threads_pair_start(parts, large, use, a.cor);
    for (int64_t offset = 0; offset < a.n; offset += THREAD_STRETCH) {
      int64_t length = a.n - offset < THREAD_STRETCH ? a.n - offset : THREAD_STRETCH;
      add_rows(parts, use, i, j, offset, length);
      R_CheckUserInterrupt();
    }
    bool odd = mrv::pair_merge(parts, use);
    bool constant = false;
    double v = entry_value(&parts[0], a, i, j, &constant, odd);
    *sd_zero = *sd_zero || constant;
    out[i + j * a.p] = v;
    if (a.sym) out[j + i * a.p] = v;
  }
}

// The covariance matrix on threads, or false to leave it to one thread.
bool cov_on_threads(SEXP x, SEXP y, const cov_args &a, int threads, double *out, bool *sd_zero) {
  plain_input A = plain_of(x);
  plain_input B = a.sym ? A : plain_of(y);
  line_plan plan = plan_cov(a, threads);
  if (!is_plain(A) || !is_plain(B) || !plan.threaded) return false;
  int64_t n = a.n;
  with_plain_pair(A, B, [&](auto xv, const auto *xd, auto yv, const auto *yd) {
    using XValues = decltype(xv);
    using YValues = decltype(yv);
    cov_by_plan(
        plan, a, out, sd_zero,
        [&](mrv::pair_sums *s, R_xlen_t i, R_xlen_t j) {
          mrv::pair_add<XValues, YValues>(s, xd + i * n, yd + j * n, n, a.pairwise, a.cor);
        },
        [&](mrv::pair_sums *parts, int use, R_xlen_t i, R_xlen_t j, int64_t offset,
            int64_t length) {
          mrv::threads_pair_add<XValues, YValues>(parts, use, xd + i * n + offset,
                                                  yd + j * n + offset, length, a.pairwise,
                                                  a.cor);
        });
  });
  return true;
}

// Lines of `length` values, line k from data + k * line_step, `stride`
// apart, each first offered to the pairs (short_spread.h), in blocks
// between interrupt checks: the default modes the pairs need are held over
// a block, which nothing unwinds (short lines call nothing of R's).
template <class Values>
void short_lines(const typename Values::element *data, int64_t lines, int64_t length,
                 int64_t line_step, int64_t stride, const spread_args &a,
                 sacc_large_accumulator *large, int64_t block, double *out) {
  for (int64_t first = 0; first < lines; first += block) {
    R_CheckUserInterrupt();
    int64_t end = lines - first < block ? lines : first + block;
    mrv::DefaultFloatingModes modes;
    for (int64_t k = first; k < end; ++k) {
      const typename Values::element *line = data + k * line_step;
      if (mrv::short_spread_of<Values>(line, length, stride, a.drop, a.root, &out[k])) continue;
      mrv::spread_sums s;
      mrv::spread_start(&s, large);
      mrv::spread_add<Values>(&s, line, length, stride, a.drop);
      out[k] = mrv::spread_value(&s, a.root);
    }
  }
}

// Short columns read in place on one thread.
void short_columns(const plain_input &in, const spread_args &a, sacc_large_accumulator *large,
                   double *out) {
  with_plain(in, [&](auto loader, const auto *data) {
    short_lines<decltype(loader)>(data, a.p, a.n, a.n, 1, a, large, 64, out);
  });
}

// Short rows of loaded values on one thread.
void short_rows(const double *data, const spread_args &a, sacc_large_accumulator *large,
                double *out) {
  short_lines<mrv::double_values>(data, a.n, a.p, 1, a.n, a, large, 1024, out);
}

}  // namespace

SEXP mrv_colvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd, SEXP nthreads) {
  spread_args a = spread_args_of(x, nrow, ncol, na_rm, sd, nthreads);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, a.p));
  double *values = REAL(out);
  if (colvars_on_threads(x, a, values)) {
    UNPROTECT(1);
    return out;
  }
  sacc_large_accumulator *large = moment_memory(a.n, mrv::kSpreadLarge);
  plain_input in = plain_of(x);
  if (is_plain(in) && a.n <= mrv::kShortLine) {
    short_columns(in, a, large, values);
    UNPROTECT(1);
    return out;
  }
  double_source source = double_source_of(x, a.n * a.p);
  for (R_xlen_t j = 0; j < a.p; ++j) {
    if (a.n >= REGION_SIZE || j % 64 == 0) R_CheckUserInterrupt();
    mrv::spread_sums s;
    mrv::spread_start(&s, large);
    spread_add_source(&s, &source, j * a.n, a.n, a.drop);
    values[j] = mrv::spread_value(&s, a.root);
  }
  UNPROTECT(1);
  return out;
}

SEXP mrv_rowvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd, SEXP nthreads) {
  spread_args a = spread_args_of(x, nrow, ncol, na_rm, sd, nthreads);
  R_xlen_t n = a.n, p = a.p;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *values = REAL(out);
  if (n == 0 || rowvars_on_threads(x, a, values)) {
    UNPROTECT(1);
    return out;
  }
  const double *data = p == 0 ? nullptr : coerce_to_doubles(x, n * p);
  sacc_large_accumulator *large = moment_memory(p, mrv::kSpreadLarge);
  if (p <= mrv::kShortLine) {
    short_rows(data, a, large, values);
    UNPROTECT(1);
    return out;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % 1024 == 0) R_CheckUserInterrupt();
    mrv::spread_sums s;
    mrv::spread_start(&s, large);
    for (R_xlen_t offset = 0; offset < p; offset += REGION_SIZE) {
      check_interrupt_at(offset);
      R_xlen_t length = p - offset < REGION_SIZE ? p - offset : REGION_SIZE;
      mrv::spread_add<mrv::double_values>(&s, data + i + offset * n, length, n, a.drop);
    }
    values[i] = mrv::spread_value(&s, a.root);
  }
  UNPROTECT(1);
  return out;
}

// The p x q matrix of cov(x, y) or cor(x, y) (y NULL: of x with itself,
// symmetric, computed once per pair). The status "sd_zero" reports a
// constant column in a correlation.
SEXP mrv_cov(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP pairwise_arg, SEXP cor_arg,
             SEXP nthreads) {
  product_shape shape = product_shape_arg(y, n_arg, p_arg, q_arg);
  cov_args a;
  a.n = shape.n;
  a.p = shape.p;
  a.q = shape.q;
  a.sym = shape.symmetric;
  check_holds(x, "x", a.n, a.p);
  if (!a.sym) check_holds(y, "y", a.n, a.q);
  a.pairwise = Rf_asLogical(pairwise_arg) == 1;
  a.cor = Rf_asLogical(cor_arg) == 1;
  double columns = static_cast<double>(a.sym ? a.p : a.p + a.q);
  int threads = thread_policy(nthreads, static_cast<double>(a.n) * columns);
  R_xlen_t n = a.n, p = a.p, q = a.q;
  bool sym = a.sym, pairwise = a.pairwise, cor = a.cor;

  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(q)));
  if (p == 0 || q == 0) {
    UNPROTECT(1);
    return m;
  }
  double *out = REAL(m);
  bool sd_zero = false;
  if (!cov_on_threads(x, y, a, threads, out, &sd_zero)) {
    double_source A = operand_source(x);
    double_source B = sym ? A : operand_source(y);
    // Each large accumulator a block of its own: short entries then cost
    // no more than their sums (a single block of five is slow to get).
    sacc_large_accumulator *large[mrv::kPairLarge] = {};
    for (int k = 0; k < (cor ? mrv::kPairLarge : 3); ++k) large[k] = moment_memory(n, 1);
    for (R_xlen_t j = 0; j < q; ++j) {
      R_CheckUserInterrupt();
      R_xlen_t rows = sym ? j + 1 : p;
      for (R_xlen_t i = 0; i < rows; ++i) {
        bool constant = false;
        mrv::pair_sums s;
        mrv::pair_start_each(&s, large);
        add_pair_source(&s, &A, i * n, &B, j * n, n, pairwise, cor);
        double v = entry_value(&s, a, i, j, &constant);
        sd_zero = sd_zero || constant;
        out[i + j * p] = v;
        if (sym) out[j + i * p] = v;
      }
    }
  }
  if (sd_zero) set_status(m, "sd_zero");
  UNPROTECT(1);
  return m;
}

// Column (rows FALSE) or row spreads of an integer64 matrix given as its
// exact halves (the n p high halves, then the n p low ones): the spreads of
// the integers themselves, on the core's kernels for every thread count.
SEXP mrv_int64_spreads(SEXP halves, SEXP nrow, SEXP ncol, SEXP rows_arg, SEXP na_rm, SEXP sd,
                       SEXP nthreads) {
  if (TYPEOF(halves) != REALSXP || ALTREP(halves)) Rf_error("'halves' must be a double vector");
  spread_args a = spread_args_of(halves, nrow, ncol, na_rm, sd, nthreads);
  if (a.n > 0 && a.p > 0 && XLENGTH(halves) / 2 / a.n < a.p)
    Rf_error("'halves' holds fewer than 2 x %.0f x %.0f values", static_cast<double>(a.n),
             static_cast<double>(a.p));
  bool rows = Rf_asLogical(rows_arg) == 1;
  const double *high = REAL_RO(halves);
  const double *low = high + a.n * a.p;
  R_xlen_t lines = rows ? a.n : a.p;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, lines));
  double *values = REAL(out);
  int64_t n = a.n;
  if (rows) {
    int use = threads_for(a.n * a.p, a.threads);
    if (a.n < 4 * use || a.p > THREAD_STRETCH) use = 1;
    lines_on_threads(a.n, a.p, a, use, values, [&](mrv::spread_sums *s, int64_t i) {
      mrv::spread_add_halves(s, high + i, low + i, a.p, n, a.drop);
    });
  } else {
    line_plan plan = plan_columns(a);
    if (!plan.threaded) plan = {true, a.n <= THREAD_STRETCH, 1, 1};
    spreads_by_plan(
        plan, a.p, n, a, values,
        [&](mrv::spread_sums *s, int64_t j) {
          mrv::spread_add_halves(s, high + j * n, low + j * n, n, 1, a.drop);
        },
        [&](mrv::spread_sums *parts, int64_t j, int64_t offset, int64_t count) {
          mrv::threads_spread_add_halves(parts, plan.long_use, high + j * n + offset,
                                         low + j * n + offset, count, a.drop);
        });
  }
  UNPROTECT(1);
  return out;
}

// Column spreads of a sparse matrix from its stored entries: column j's
// values are values[pointers[j], pointers[j + 1]) and nrow minus their
// number implicit zeros, which count but add nothing. With one column of
// nrow n p, the spread of all the matrix's values.
SEXP mrv_sparse_spreads(SEXP values, SEXP pointers, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd,
                        SEXP nthreads) {
  spread_args a;
  a.n = dimension_arg(nrow, "nrow", MAX_LENGTH);
  a.p = dimension_arg(ncol, "ncol", MAX_LENGTH);
  a.drop = Rf_asLogical(na_rm) == 1;
  a.root = Rf_asLogical(sd) == 1;
  a.threads = thread_policy(nthreads, static_cast<double>(a.n) * static_cast<double>(a.p));
  // ALTREP or other values are read here, on the main thread, as doubles.
  plain_input in = plain_of(values);
  if (!is_plain(in)) in.doubles = coerce_to_doubles(values, XLENGTH(values));
  if (TYPEOF(pointers) != REALSXP || XLENGTH(pointers) != a.p + 1)
    Rf_error("'pointers' must be %.0f doubles", static_cast<double>(a.p + 1));
  const double *at = REAL_RO(pointers);
  for (R_xlen_t j = 0; j < a.p; ++j)
    if (!(at[j] >= 0 && at[j] <= at[j + 1] && at[j + 1] - at[j] <= static_cast<double>(a.n) &&
          at[j + 1] <= static_cast<double>(XLENGTH(values))))
      Rf_error("'pointers' must be nondecreasing column bounds within 'values'");
  if (a.p > 0 && at[0] != 0) Rf_error("'pointers' must start at 0");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, a.p));
  double *result = REAL(out);
  int64_t stored = a.p > 0 ? static_cast<int64_t>(at[a.p]) : 0;
  int use = threads_for(stored, a.threads);
  int64_t n = a.n;
  with_plain(in, [&](auto loader, const auto *data) {
    using Values = decltype(loader);
    auto first = [&](int64_t j) { return static_cast<int64_t>(at[j]); };
    if (a.p > 1 || use < 2) {
      int64_t length = a.p > 0 ? stored / a.p : 0;
      lines_on_threads(a.p, length > 0 ? length : 1, a, a.p >= 4 * use ? use : 1, result,
                       [&](mrv::spread_sums *s, int64_t j) {
                         int64_t count = first(j + 1) - first(j);
                         mrv::spread_add<Values>(s, data + first(j), count, 1, a.drop);
                         s->count += static_cast<uint64_t>(n - count);
                       });
      return;
    }
    // One long column (all the values): the stored ones cut among the
    // threads, the zeros counted in the first part.
    auto *parts = transient_array<mrv::spread_sums>(use);
    sacc_large_accumulator *large = transient_large(mrv::kSpreadLarge * use);
    result[0] = column_on_threads(stored, a, use, parts, large,
                                  [&](mrv::spread_sums *p, int64_t offset, int64_t count) {
                                    mrv::threads_spread_add<Values>(p, use, data + offset, count,
                                                                    a.drop);
                                    if (offset == 0) p[0].count += static_cast<uint64_t>(n - stored);
                                  });
  });
  UNPROTECT(1);
  return out;
}

// The p x q matrix of cov(x, y) or cor(x, y) of operands given as exact
// halves (each value high + low: integer64 halves, or a double and 0), the
// n p (n q) high halves then the low ones; y NULL for x with itself. The
// entries are those of the values themselves, each rounded once.
SEXP mrv_halves_cov(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP pairwise_arg,
                    SEXP cor_arg, SEXP nthreads) {
  cov_args a;
  a.n = dimension_arg(n_arg, "n", MAX_LENGTH);
  a.p = dimension_arg(p_arg, "p", MAX_DIMENSION);
  a.q = dimension_arg(q_arg, "q", MAX_DIMENSION);
  a.sym = Rf_isNull(y);
  if (a.sym) a.q = a.p;
  a.pairwise = Rf_asLogical(pairwise_arg) == 1;
  a.cor = Rf_asLogical(cor_arg) == 1;
  double columns = static_cast<double>(a.sym ? a.p : a.p + a.q);
  int threads = thread_policy(nthreads, static_cast<double>(a.n) * columns);
  SEXP ys = a.sym ? x : y;
  for (SEXP v : {x, ys})
    if (TYPEOF(v) != REALSXP || ALTREP(v)) Rf_error("the halves must be double vectors");
  if (XLENGTH(x) / 2 != a.n * a.p || XLENGTH(ys) / 2 != a.n * a.q)
    Rf_error("the halves do not hold 2 x %.0f values per column", static_cast<double>(a.n));
  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(a.p), static_cast<int>(a.q)));
  if (a.p == 0 || a.q == 0) {
    UNPROTECT(1);
    return m;
  }
  const double *xh = REAL_RO(x), *xl = xh + a.n * a.p;
  const double *yh = REAL_RO(ys), *yl = yh + a.n * a.q;
  line_plan plan = plan_cov(a, threads);
  if (!plan.threaded) plan = {true, a.n <= THREAD_STRETCH, 1, 1};
  bool sd_zero = false;
  int64_t n = a.n;
  cov_by_plan(
      plan, a, REAL(m), &sd_zero,
      [&](mrv::pair_sums *s, R_xlen_t i, R_xlen_t j) {
        mrv::pair_add_halves(s, xh + i * n, xl + i * n, yh + j * n, yl + j * n, n, a.pairwise,
                             a.cor);
      },
      [&](mrv::pair_sums *parts, int use, R_xlen_t i, R_xlen_t j, int64_t offset,
          int64_t length) {
        mrv::threads_pair_add_halves(parts, use, xh + i * n + offset, xl + i * n + offset,
                                     yh + j * n + offset, yl + j * n + offset, length,
                                     a.pairwise, a.cor);
      });
  if (sd_zero) set_status(m, "sd_zero");
  UNPROTECT(1);
  return m;
}
