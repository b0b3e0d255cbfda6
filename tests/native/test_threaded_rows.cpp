// Row sums and means on threads: for 1, 2, 3 and 7 threads, and stretches
// of rows cut unevenly among them, every row is the oracle's, bit for bit:
// wide-range rows, ties, cancellation, subnormal sums, rows with NA, NaN
// or infinities, and integer rows with their NA.
#include <cmath>
#include <random>
#include <vector>

#include "test_support.h"
#include "core/margins/threaded_margins.h"

namespace {

using namespace t::names;

const int kThreadCounts[] = {1, 2, 3, 7};
const double kNA = double_of(mrv::kRNaBits);

// Row i of one kind, by i modulo the kinds; the oracle is told separately.
std::vector<double> row_of(std::mt19937_64 &g, int64_t i, int64_t ncol) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-300, 300);
  std::vector<double> r(static_cast<size_t>(ncol), 0.0);
  switch (i % 8) {
    case 0:
    case 1:
      for (double &v : r) v = normal(g) * std::pow(10.0, exponent(g));
      break;
    case 2: r[0] = 1.0; r[1] = pow2(-53); break;  // a tie: 1
    case 3: r[0] = 1e300; r[1] = 1.0; r[2] = -1e300; break;
    case 4: r[0] = 3 * t::kMinSub; r[1] = -t::kMinSub; break;
    case 5: for (double &v : r) v = normal(g); r[1] = kNA; break;
    case 6: for (double &v : r) v = normal(g); r[2] = double_of(t::kQNan); r[0] = t::kInf; break;
    default: for (double &v : r) v = normal(g); r[0] = t::kInf; break;
  }
  return r;
}

uint64_t row_expected(const std::vector<double> &r, bool mean) {
  bool na = false, nan = false, inf = false;
  Exact sum;
  for (double v : r) {
    uint64_t b = bits_of(v);
    if ((b & ~t::kSign) > t::kPosInf) {
      ((b & 0xFFFFFFFFULL) == 1954 ? na : nan) = true;
    } else if ((b & ~t::kSign) == t::kPosInf) {
      inf = true;  // only +Inf is drawn
    } else {
      sum.add(v);
    }
  }
  if (na) return mrv::kRNaBits;
  if (nan) return t::kQNan;
  if (inf) return t::kPosInf;
  return mean ? sum.divide(r.size()).bits : sum.round().bits;
}

TEST(ThreadedRows, RowRangesAreTheOraclesForEveryThreadCount) {
  std::mt19937_64 g(41);
  const int64_t nrow = 203, ncol = 5;
  std::vector<double> m(static_cast<size_t>(nrow * ncol));
  std::vector<int> ints(m.size());
  std::vector<uint64_t> want_sum, want_mean, want_int_sum, want_int_mean;
  for (int64_t i = 0; i < nrow; ++i) {
    std::vector<double> r = row_of(g, i, ncol);
    std::vector<double> ri;
    for (int64_t j = 0; j < ncol; ++j) {
      m[static_cast<size_t>(i + j * nrow)] = r[static_cast<size_t>(j)];
      int v = i % 9 == 4 && j == 3 ? INT32_MIN : static_cast<int>(g() % 4000001) - 2000000;
      ints[static_cast<size_t>(i + j * nrow)] = v;
      ri.push_back(v == INT32_MIN ? kNA : static_cast<double>(v));
    }
    want_sum.push_back(row_expected(r, false));
    want_mean.push_back(row_expected(r, true));
    want_int_sum.push_back(row_expected(ri, false));
    want_int_mean.push_back(row_expected(ri, true));
  }
  const mrv::margin_shape shape = {nrow, ncol, false};
  for (int nthreads : kThreadCounts) {
    for (bool mean : {false, true}) {
      std::vector<double> out(static_cast<size_t>(nrow), -1.0), int_out(out);
      mrv::reduce_status status = {false, false};
      // Uneven stretches, as a caller takes the rows between interrupts.
      const int64_t cuts[] = {0, 1, 30, 31, 150, nrow};
      for (int k = 0; k + 1 < 6; ++k) {
        mrv::threads_row_ranges<mrv::double_values>(m.data(), shape, cuts[k], cuts[k + 1], mean,
                                                    nthreads, out.data(), &status);
        mrv::threads_row_ranges<mrv::int_values>(ints.data(), shape, cuts[k], cuts[k + 1], mean,
                                                 nthreads, int_out.data(), &status);
      }
      for (int64_t i = 0; i < nrow; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i << ", " << nthreads << " threads"
                                        << (mean ? ", mean" : ""));
        ASSERT_BITS(out[static_cast<size_t>(i)], (mean ? want_mean : want_sum)[static_cast<size_t>(i)]);
        ASSERT_BITS(int_out[static_cast<size_t>(i)],
                    (mean ? want_int_mean : want_int_sum)[static_cast<size_t>(i)]);
      }
      EXPECT_FALSE(status.overflow || status.count);
    }
  }
}

}  // namespace
