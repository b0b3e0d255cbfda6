// The C-callable table: its layout and registration, the eight entries on
// client records, and the paths inside them (small or large accumulator,
// blocks of products, carry counter checks, reading on a copy).
//
// Built with src/capi/api.cpp, which includes morvane.h (and with it R's
// <R_ext/Rdynload.h>) for the table and its registration only;
// R_RegisterCCallable is stubbed below, so no R library is needed. Linked with -Wl,--wrap=calloc so that a test can make the large
// accumulator's allocation fail.
#include <R_ext/Rdynload.h>

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "capi/api.h"
#include "capi/convert.h"
#include "test_support.h"

namespace {

struct Registration {
  std::string package, name;
  DL_FUNC getter = nullptr;
};
std::vector<Registration> registered;

}  // namespace

extern "C" void R_RegisterCCallable(const char *package, const char *name, DL_FUNC fptr) {
  registered.push_back({package, name, fptr});
}

// The v2 entries on R objects need R's library; the table only takes their
// addresses here.
extern "C" SEXPREC *mrv_api_to_r_object(const morvane_accumulator *, int64_t) { return nullptr; }
extern "C" void mrv_api_from_r_object(morvane_accumulator *, SEXPREC *, int64_t *) {}

namespace {
bool calloc_fails = false;
int calloc_calls = 0;
}  // namespace

extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__wrap_calloc(size_t count, size_t size) {
  ++calloc_calls;
  return calloc_fails ? nullptr : __real_calloc(count, size);
}

namespace {

using namespace t::names;

const morvane_api_table &api() { return *mrv_get_api(); }

// The entries take the client's record type, the core's record byte for
// byte (api.cpp asserts it).
morvane_accumulator *client(sacc_small_accumulator *a) {
  return reinterpret_cast<morvane_accumulator *>(a);
}
const morvane_accumulator *client(const sacc_small_accumulator *a) {
  return reinterpret_cast<const morvane_accumulator *>(a);
}

// A record as a client gets it: garbage first, then init.
sacc_small_accumulator fresh() {
  sacc_small_accumulator a;
  std::memset(&a, 0xA5, sizeof a);
  api().init(client(&a));
  return a;
}

sacc_small_accumulator filled(const std::vector<double> &v) {
  sacc_small_accumulator a = fresh();
  for (double x : v) api().add1(client(&a), x);
  return a;
}

Model model_of(const std::vector<double> &v) {
  Model m;
  m.add_all(v);
  return m;
}

bool all_chunks_zero(const sacc_small_accumulator &a) {
  for (int64_t c : a.chunk)
    if (c != 0) return false;
  return true;
}

// A record against the model: its chunks hold the model's exact value, its
// non-finite fields the model's record, and it reads out as the model does.
::testing::AssertionResult Matches(const char *, const char *, const sacc_small_accumulator &a,
                                   const Model &m) {
  if (!(t::chunk_value(a) == m.value))
    return ::testing::AssertionFailure() << "chunks hold " << t::chunk_value(a).to_string()
                                         << ", want " << m.value.to_string();
  if (static_cast<uint64_t>(a.inf) != m.nonfinite.inf ||
      static_cast<uint64_t>(a.nan) != m.nonfinite.nan)
    return ::testing::AssertionFailure() << "inf " << t::hexbits(static_cast<uint64_t>(a.inf))
                                         << " nan " << t::hexbits(static_cast<uint64_t>(a.nan))
                                         << ", want " << t::hexbits(m.nonfinite.inf) << " "
                                         << t::hexbits(m.nonfinite.nan);
  double r = api().round(client(&a));
  if (bits_of(r) != m.round_bits())
    return ::testing::AssertionFailure() << "round gives " << oracle::hex(r) << ", want "
                                         << oracle::hex(double_of(m.round_bits()));
  return ::testing::AssertionSuccess();
}
#define EXPECT_MATCHES(acc, model) EXPECT_PRED_FORMAT2(Matches, acc, model)

// ---------------------------------------------------------------------------
// The chunks hold exactly the sum of the products x[i] * y[i].
::testing::AssertionResult HoldsExactDot(const sacc_small_accumulator &a,
                                         const std::vector<double> &x,
                                         const std::vector<double> &y) {
  oracle::ProductSum want;
  for (size_t i = 0; i < x.size(); ++i) want.add(x[i], y[i]);
  oracle::Exact got = t::chunk_value(a);
  if (want == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "chunks hold " << got.to_string()
                                       << ", not the exact dot product, which rounds to "
                                       << oracle::hex(double_of(want.round().bits));
}

// Random finite doubles from a few families; `tame` keeps exponents within
// 2^+-200 so that no partial product of two of them underflows.
double random_double(std::mt19937_64 &rng, bool tame) {
  uint64_t r = rng();
  int sign = static_cast<int>(r >> 63);
  uint64_t fraction = r & t::kFracMask;
  if (tame) return ieee(sign, 823 + static_cast<int>(rng() % 400), fraction);
  switch (rng() % 4) {
    case 0:
      return ieee(sign, static_cast<int>(rng() % 2047), fraction);  // any finite
    case 1:
      return ieee(sign, static_cast<int>(rng() % 3), fraction);  // subnormal or tiny
    case 2:
      return ieee(sign, 1000 + static_cast<int>(rng() % 48), fraction & ~0xFFFFFULL);
    default:
      return ieee(sign, 2030 + static_cast<int>(rng() % 17), fraction);  // huge
  }
}

std::vector<double> random_vector(std::mt19937_64 &rng, size_t n, bool tame) {
  std::vector<double> v(n);
  for (double &x : v) x = random_double(rng, tame);
  return v;
}

// ---------------------------------------------------------------------------
// The table and its registration.

// What both tables begin with: the getter gives the same table each time,
// its sizes, and the eight entries of version 1, which version 2 holds too
// by the same names: each is the function of its name.
template <class Table>
void expect_table_head(const Table *(*getter)(), uint64_t table_size) {
  const Table *table = getter();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(getter(), table);
  EXPECT_EQ(table->table_size, table_size);
  EXPECT_EQ(table->accumulator_size, 560u);
  EXPECT_EQ(table->init, &mrv_api_init);
  EXPECT_EQ(table->add1, &mrv_api_add1);
  EXPECT_EQ(table->addv, &mrv_api_addv);
  EXPECT_EQ(table->add_dot, &mrv_api_add_dot);
  EXPECT_EQ(table->add_accumulator, &mrv_api_add_accumulator);
  EXPECT_EQ(table->negate, &mrv_api_negate);
  EXPECT_EQ(table->round, &mrv_api_round);
  EXPECT_EQ(table->div_unsigned, &mrv_api_div_unsigned);
}

TEST(CApi, TableLayoutAndGetter) { expect_table_head(mrv_get_api, 80u); }

TEST(CApi, RegistersBothGetters) {
  registered.clear();
  mrv_register_api();
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].package, "morvane");
  EXPECT_EQ(registered[0].name, "morvane_api_v1");
  EXPECT_EQ(registered[1].package, "morvane");
  EXPECT_EQ(registered[1].name, "morvane_api_v2");
  // What a client does with the DL_FUNC it gets back.
  auto v1 = reinterpret_cast<const morvane_api_table *(*)(void)>(registered[0].getter);
  auto v2 = reinterpret_cast<const morvane_api_v2_table *(*)(void)>(registered[1].getter);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v1(), mrv_get_api());
  EXPECT_EQ(v2(), mrv_get_api_v2());
}

// v2 holds v1's entries at v1's offsets, then the record size and the four
// conversions.
TEST(CApi, V2TableLayoutAndGetter) {
  expect_table_head(mrv_get_api_v2, 120u);  // the same functions as version 1's table
  if (HasFatalFailure()) return;
  const morvane_api_v2_table *table = mrv_get_api_v2();
  EXPECT_EQ(table->record_size, 568u);
  EXPECT_EQ(table->to_record, &mrv_api_to_record);
  EXPECT_EQ(table->from_record, &mrv_api_from_record);
  EXPECT_EQ(table->to_r_object, &mrv_api_to_r_object);
  EXPECT_EQ(table->from_r_object, &mrv_api_from_r_object);
  EXPECT_EQ(offsetof(morvane_api_v2_table, init), offsetof(morvane_api_table, init));
  EXPECT_EQ(offsetof(morvane_api_v2_table, div_unsigned), offsetof(morvane_api_table, div_unsigned));
  EXPECT_EQ(offsetof(morvane_api_v2_table, from_record), 96u);
  EXPECT_EQ(offsetof(morvane_api_v2_table, to_r_object), 104u);
}

TEST(CApi, InitClearsEveryByte) {
  sacc_small_accumulator a = fresh();
  sacc_small_accumulator want;
  std::memset(&want, 0, sizeof want);
  want.carry_counter = 2047;
  EXPECT_TRUE(t::same_bytes(a, want));
}

// ---------------------------------------------------------------------------
// addv: small accumulator up to 127 values, the heap large one from 128. The
// counter tells the paths apart: 2047 - n after the small one, 2045 after
// the merge that ends the large one.

TEST(CApi, AddvSwitchesAccumulatorAt128) {
  struct Case {
    const char *name;
    size_t n;
    int32_t want_counter;
  };
  const Case cases[] = {
      {"1 value", 1, 2046},    {"127 values: small", 127, 1920},
      {"128 values: large", 128, 2045}, {"129 values", 129, 2045},
      {"5000 values", 5000, 2045},
  };
  std::mt19937_64 rng(81);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v = random_vector(rng, c.n, false);
    sacc_small_accumulator a = fresh();
    api().addv(client(&a), v.data(), t::size_of(v));
    EXPECT_EQ(a.carry_counter, c.want_counter);
    EXPECT_MATCHES(a, model_of(v));
  }
}

// Without memory for the large accumulator addv takes the small path, and
// leaves exactly the record the small path gives.
TEST(CApi, AddvWithoutMemoryFallsBack) {
  std::mt19937_64 rng(42040);
  std::vector<double> v = random_vector(rng, 5000, false);
  sacc_small_accumulator a = fresh(), want = fresh();
  calloc_calls = 0;
  calloc_fails = true;
  api().addv(client(&a), v.data(), t::size_of(v));
  calloc_fails = false;
  EXPECT_EQ(calloc_calls, 1);
  sacc_small_addv(&want, v.data(), t::size_of(v));
  EXPECT_TRUE(t::same_bytes(a, want));
  EXPECT_MATCHES(a, model_of(v));
}

TEST(CApi, AddvAtTheSwitchGivesTheSameValue) {
  // Cancelling values across the whole range, then one more at 128.
  std::vector<double> v;
  for (int i = 0; i < 63; ++i) {
    double x = ieee(i & 1, 1 + 32 * i, 0x123456789ABCDULL * static_cast<uint64_t>(i + 1));
    v.push_back(x);
    v.push_back(-x * 0.5);
  }
  v.push_back(t::kMinSub);  // 127 values
  sacc_small_accumulator small = fresh(), large = fresh();
  api().addv(client(&small), v.data(), 127);
  v.push_back(-t::kMaxDouble);
  api().addv(client(&large), v.data(), 128);
  api().add1(client(&small), -t::kMaxDouble);
  EXPECT_EQ(small.carry_counter, 1919);
  EXPECT_EQ(large.carry_counter, 2045);
  EXPECT_TRUE(t::chunk_value(small) == t::chunk_value(large));
  EXPECT_BITS(api().round(client(&small)), bits_of(api().round(client(&large))));
  EXPECT_MATCHES(large, model_of(v));
}

// Non-finite values on the large path reach the client record through a
// merge, which records the part's `inf` and then its `nan`: both infinities
// leave the NaN 0xFFF8... in `inf` on the small path but 0x7FF8... in `nan`
// on the large one.
TEST(CApi, AddvNonFiniteOnBothPaths) {
  const uint64_t payload_nan = 0x7FF0000000000123ULL;
  struct Case {
    const char *name;
    std::vector<double> specials;
    uint64_t want_small, want_large;
  };
  const Case cases[] = {
      {"+Inf", {t::kInf}, t::kPosInf, t::kPosInf},
      {"-Inf", {-t::kInf}, t::kNegInf, t::kNegInf},
      {"both infinities", {t::kInf, -t::kInf}, t::kBothInf, t::kQNan},
      {"NaN with a payload, +Inf", {double_of(payload_nan), t::kInf}, payload_nan, payload_nan},
      {"quiet NaN beats a small payload", {double_of(payload_nan), double_of(t::kQNan | t::kSign)},
       t::kQNan, t::kQNan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t n : {size_t{127}, size_t{128}}) {
      std::vector<double> v(n, 1.0);
      std::copy(c.specials.begin(), c.specials.end(), v.begin() + 40);
      sacc_small_accumulator a = fresh();
      api().addv(client(&a), v.data(), t::size_of(v));
      Model want;
      if (n < 128) {
        want.add_all(v);
      } else {
        want.merge_from(model_of(v));
      }
      EXPECT_MATCHES(a, want);
      EXPECT_BITS(api().round(client(&a)), n < 128 ? c.want_small : c.want_large);
    }
  }
}

// ---------------------------------------------------------------------------
// The carry counter check of add1 and addv (and add_dot through addv); the
// other entries leave the counter alone.

TEST(CApi, CarryCounterChecks) {
  enum Op { kAdd1, kAddv0, kAddvNegative, kAddv1, kAddv3, kAddDot1, kNegate, kRead };
  struct Case {
    const char *name;
    Op op;
    int32_t counter;
    int32_t want_counter;
  };
  const Case cases[] = {
      // A counter of 0 propagates (2046) before the add.
      {"add1 at 2047 keeps it", kAdd1, 2047, 2046},
      {"add1 at 2048 resets it", kAdd1, 2048, 2045},
      {"add1 at 0 propagates", kAdd1, 0, 2045},
      {"add1 at -1 resets it", kAdd1, -1, 2045},
      {"add1 at INT32_MIN resets it", kAdd1, INT32_MIN, 2045},
      {"add1 at 1 (valid)", kAdd1, 1, 0},
      {"addv n = 0 at -1 (4294967295) leaves it", kAddv0, -1, -1},
      {"addv n = -5 at 5000 leaves it", kAddvNegative, 5000, 5000},
      {"addv n = 1 at -1 resets it", kAddv1, -1, 2045},
      {"addv n = 3 at 2048 resets it", kAddv3, 2048, 2043},
      {"addv n = 3 at 2047 keeps it", kAddv3, 2047, 2044},
      {"add_dot 1 pair at 2048 resets it", kAddDot1, 2048, 2044},
      {"negate leaves 2048", kNegate, 2048, 2048},
      {"round and div leave 2048", kRead, 2048, 2048},
  };
  const std::vector<double> start = {0x1.fffffffffffffp+60, -3.5, 0x1p-1000};
  const double x[] = {0x1.8p+61, 0.75, -0x1.23p-1040};
  const double y[] = {3.0, 0.3333333333333333};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = filled(start);
    a.carry_counter = c.counter;
    Model want = model_of(start);
    sacc_small_accumulator before = a;
    switch (c.op) {
      case kAdd1:
        api().add1(client(&a), x[0]);
        want.add(x[0]);
        break;
      case kAddv0:
        api().addv(client(&a), x, 0);
        break;
      case kAddvNegative:
        api().addv(client(&a), x, -5);
        break;
      case kAddv1:
        api().addv(client(&a), x, 1);
        want.add(x[0]);
        break;
      case kAddv3:
        api().addv(client(&a), x, 3);
        for (double v : x) want.add(v);
        break;
      case kAddDot1:
        api().add_dot(client(&a), &y[0], &y[1], 1);
        want.add(1.0);
        want.add(-0x1p-54);
        break;
      case kNegate:
        api().negate(client(&a));
        want.negate();
        break;
      case kRead:
        EXPECT_BITS(api().round(client(&a)), want.round_bits());
        EXPECT_BITS(api().div_unsigned(client(&a), 3), want.div_unsigned_bits(3));
        break;
    }
    EXPECT_EQ(a.carry_counter, c.want_counter);
    if (c.op == kAddv0 || c.op == kAddvNegative || c.op == kRead) {
      EXPECT_TRUE(t::same_bytes(a, before));
    } else {
      EXPECT_MATCHES(a, want);  // reading propagates whatever the counter says
    }
  }
}

// ---------------------------------------------------------------------------
// add_dot: each pair adds its rounded product and its exact error term (two
// values, so the counter drops by 2).

TEST(CApi, ProductSplit) {
  struct Case {
    const char *name;
    double x, y;
    std::optional<std::pair<double, double>> want;  // (product, error) when known by heart
  };
  const Case cases[] = {
      {"3 * 0.333..: 1 and -2^-54", 3.0, 0.3333333333333333, {{1.0, -0x1p-54}}},
      {"1e300 * 0.1: x scaled", 1e300, 0.1, {{1e299, 5.551115123125783e282}}},
      {"0.1 * 1e300: y scaled", 0.1, 1e300, {{1e299, 5.551115123125783e282}}},
      {"-1e300 * 0.1", -1e300, 0.1, {{-1e299, -5.551115123125783e282}}},
      {"2^-600 * 2^-600 underflows: nothing", pow2(-600), pow2(-600), {{0.0, 0.0}}},
      {"exact product", 0x1.8p+3, -0x1.4p-7, {{-0x1.ep-4, 0.0}}},
      {"large product, |x| >= |y|: x scaled", 0x1.123456789abcdp+501, 0x1.fedcba9876543p+500, {}},
      {"large product, |x| < |y|: y scaled", 0x1.fedcba9876543p+500, 0x1.123456789abcdp+501, {}},
      {"largest double * (1 - 2^-53)", t::kMaxDouble, 0x1.fffffffffffffp-1, {}},
      {"huge y, tiny x", 0x1.5555555555555p-900, 0x1.3456789abcdefp+1000, {}},
      {"product at 2^-916", 0x1.5555555555555p-458, -0x1.3333333333333p-458, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bits_of(c.x * c.y), oracle::rounded_product_bits(c.x, c.y));
    sacc_small_accumulator a = fresh();
    api().add_dot(client(&a), &c.x, &c.y, 1);
    EXPECT_EQ(a.carry_counter, 2045);
    EXPECT_EQ(a.inf, 0);
    EXPECT_EQ(a.nan, 0);
    if (c.want) {
      Model want;
      want.add(c.want->first);
      want.add(c.want->second);
      EXPECT_MATCHES(a, want);
    }
    if (oracle::product_clear_of_underflow(c.x, c.y)) {
      EXPECT_TRUE(HoldsExactDot(a, {c.x}, {c.y}));
    } else {
      EXPECT_TRUE(all_chunks_zero(a));
    }
  }
}

TEST(CApi, ProductSplitNonFinite) {
  const double nan_payload = double_of(0x7FF8000000000456ULL);
  struct Case {
    const char *name;
    double x, y;
  };
  const Case cases[] = {
      {"Inf * 2", t::kInf, 2.0},         {"2 * -Inf", 2.0, -t::kInf},
      {"NaN * 1", nan_payload, 1.0},     {"0 * Inf", 0.0, t::kInf},
      {"product overflows", 1e200, 1e200}, {"negative product overflows", 1e200, -1e200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = fresh();
    api().add_dot(client(&a), &c.x, &c.y, 1);
    // The product as computed goes in, and an error term of 0 with it.
    Model want;
    want.add(c.x * c.y);
    want.add(0.0);
    EXPECT_MATCHES(a, want);
    EXPECT_EQ(a.carry_counter, 2045);
  }
}

// Pairs go in blocks of 1024, each as two addv calls; the counter shows the
// blocks (a block of 128 pairs or more ends in two merges: 2045).
TEST(CApi, AddDotBlocks) {
  struct Case {
    size_t n;
    int32_t want_counter;
  };
  const Case cases[] = {
      {0, 2047}, {1, 2045}, {127, 1793}, {128, 2045}, {1024, 2045}, {1025, 2043}, {2049, 2043},
      {3000, 2045},
  };
  std::mt19937_64 rng(1025);
  for (const Case &c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    std::vector<double> x = random_vector(rng, c.n, true), y = random_vector(rng, c.n, true);
    sacc_small_accumulator a = fresh();
    api().add_dot(client(&a), x.data(), y.data(), t::size_of(x));
    EXPECT_EQ(a.carry_counter, c.want_counter);
    EXPECT_TRUE(HoldsExactDot(a, x, y));
    EXPECT_BITS(api().round(client(&a)), t::chunk_value(a).round().bits);
  }
}

// From 128 pairs the blocks go through one heap buffer; without it, blocks
// of 127 pairs on the stack give the same exact value.
TEST(CApi, AddDotWithoutMemoryFallsBack) {
  std::mt19937_64 rng(2 * 1024);
  for (size_t n : {size_t{128}, size_t{3000}}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<double> x = random_vector(rng, n, true), y = random_vector(rng, n, true);
    sacc_small_accumulator a = fresh(), b = fresh();
    calloc_calls = 0;
    api().add_dot(client(&a), x.data(), y.data(), t::size_of(x));
    EXPECT_EQ(calloc_calls, 1 + 2 * static_cast<int>((n + 1023) / 1024));  // buffer, two addv per block
    calloc_calls = 0;
    calloc_fails = true;
    api().add_dot(client(&b), x.data(), y.data(), t::size_of(x));
    calloc_fails = false;
    EXPECT_EQ(calloc_calls, 1);
    EXPECT_TRUE(HoldsExactDot(a, x, y));
    EXPECT_TRUE(HoldsExactDot(b, x, y));
    EXPECT_BITS(api().round(client(&b)), bits_of(api().round(client(&a))));
  }
}

// ---------------------------------------------------------------------------
// add_accumulator and negate.

TEST(CApi, AddAccumulator) {
  const double qnan = double_of(t::kQNan);
  struct Case {
    const char *name;
    std::vector<double> dest, source;
  };
  const Case cases[] = {
      {"finite values", {1.0, 0x1p-1074, -1e300}, {1e300, -0x1.8p-3}},
      {"into an empty record", {}, {-2.5, 0x1p+1000}},
      {"source with both infinities lands as a NaN", {7.0}, {t::kInf, -t::kInf}},
      {"infinity and NaN", {-t::kInf}, {qnan, 3.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator d = filled(c.dest), s = filled(c.source);
    sacc_small_accumulator s_before = s;
    api().add_accumulator(client(&d), client(&s));
    Model want = model_of(c.dest);
    want.merge_from(model_of(c.source));
    EXPECT_MATCHES(d, want);
    EXPECT_EQ(d.carry_counter, 2045);
    EXPECT_TRUE(t::same_bytes(s, s_before));
  }
}

// The record is its own source: the copy makes it a general merge, so the
// value doubles and the record's own `inf` and `nan` are recorded again.
TEST(CApi, SelfMerge) {
  struct Case {
    const char *name;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"finite", {0x1.fffffffffffffp+1022, -0x1p-1074, 3.0}},
      {"zero", {}},
      {"+Inf stays", {t::kInf, 1.0}},
      {"both infinities also give a NaN in nan", {t::kInf, -t::kInf}},
      {"NaN stays", {double_of(0x7FF0000000000001ULL)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = filled(c.values);
    api().add_accumulator(client(&a), client(&a));
    Model want = model_of(c.values);
    Model copy = want;
    want.merge_from(copy);
    EXPECT_MATCHES(a, want);
    Exact doubled = model_of(c.values).value;
    doubled.twice();
    EXPECT_TRUE(t::chunk_value(a) == doubled);
  }
}

TEST(CApi, Negate) {
  struct Case {
    const char *name;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"finite", {1.0, -0x1p-1074, 0x1p+1000}},
      {"zero", {}},
      {"-Inf becomes +Inf", {-t::kInf, 2.0}},
      {"both infinities flip the NaN's sign", {t::kInf, -t::kInf}},
      {"NaN stays positive", {double_of(t::kQNan | t::kSign)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = filled(c.values);
    int32_t counter = a.carry_counter;
    api().negate(client(&a));
    Model want = model_of(c.values);
    want.negate();
    EXPECT_MATCHES(a, want);
    EXPECT_EQ(a.carry_counter, counter);
  }
}

// ---------------------------------------------------------------------------
// Reading: round and div_unsigned work on a copy, so the client's record is
// byte for byte as it was and a second read gives the same double.

TEST(CApi, ReadingLeavesTheRecordUnchanged) {
  struct Case {
    const char *name;
    sacc_small_accumulator acc;
    std::optional<uint64_t> want;  // the rounded value, when the model cannot give it
    Model model;
  };
  std::vector<Case> cases;
  std::mt19937_64 rng(560);
  {
    std::vector<double> v = random_vector(rng, 3000, false);  // carries pending
    cases.push_back({"3000 values, not propagated", filled(v), {}, model_of(v)});
  }
  {
    std::vector<double> v = {-1.0, 0x1p-60, -0x1p-1074};  // negative, not in normal form
    cases.push_back({"negative value", filled(v), {}, model_of(v)});
  }
  cases.push_back({"empty", fresh(), {}, Model()});
  {
    std::vector<double> v = {t::kInf, 5.0};
    cases.push_back({"infinity", filled(v), {}, model_of(v)});
  }
  // Doubling the largest double 45 times stays in range (it rounds to +Inf);
  // the 46th doubling leaves the range, which only the rounding finds.
  for (int doublings : {45, 46}) {
    sacc_small_accumulator a = filled({-t::kMaxDouble});
    Model m = model_of({-t::kMaxDouble});
    for (int i = 0; i < doublings; ++i) {
      api().add_accumulator(client(&a), client(&a));
      m.twice();
    }
    bool in_range = m.value.in_accumulator_range();
    ASSERT_EQ(in_range, doublings == 45);
    EXPECT_EQ(a.nan, 0);
    cases.push_back({doublings == 45 ? "in range, rounds to -Inf" : "overflow found by rounding",
                     a, in_range ? std::optional<uint64_t>() : t::kOverflowNan, m});
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator before = c.acc;
    uint64_t want_round = c.want ? *c.want : c.model.round_bits();
    EXPECT_BITS(api().round(client(&c.acc)), want_round);
    EXPECT_BITS(api().round(client(&c.acc)), want_round);
    for (uint32_t d : {1u, 3u, 0x80000000u, 0xFFFFFFFFu, 0u}) {
      uint64_t want_div = c.want ? *c.want : c.model.div_unsigned_bits(d);
      EXPECT_BITS(api().div_unsigned(client(&c.acc), d), want_div) << "divisor " << d;
    }
    EXPECT_TRUE(t::same_bytes(c.acc, before));
  }
}

// ---------------------------------------------------------------------------
// Random sequences of entries on two records against the model, reading both
// after every step.

TEST(CApi, RandomSequences) {
  const uint64_t seed = 20240808;
  std::mt19937_64 rng(seed);
  const size_t lengths[] = {0, 1, 2, 100, 127, 128, 129, 700, 4100};
  for (int sequence = 0; sequence < 40; ++sequence) {
    sacc_small_accumulator acc[2] = {fresh(), fresh()};
    Model model[2];
    int doublings = 0;
    for (int step = 0; step < 30; ++step) {
      int i = static_cast<int>(rng() % 2);
      sacc_small_accumulator &a = acc[i];
      Model &m = model[i];
      std::string what;
      switch (rng() % 6) {
        case 0: {
          double x = random_double(rng, false);
          if (rng() % 8 == 0) x = double_of(t::kPosInf ^ (rng() % 2 ? t::kSign : 0));
          api().add1(client(&a), x);
          m.add(x);
          what = "add1 " + oracle::hex(x);
          break;
        }
        case 1:
        case 2: {
          size_t n = lengths[rng() % std::size(lengths)];
          std::vector<double> v = random_vector(rng, n, false);
          if (n > 0 && rng() % 8 == 0) v[rng() % n] = double_of(t::kQNan | (rng() & 0xFFF));
          api().addv(client(&a), v.data(), t::size_of(v));
          if (n < 128) {
            m.add_all(v);
          } else {
            m.merge_from(model_of(v));
          }
          what = "addv " + std::to_string(n);
          break;
        }
        case 3:
          api().negate(client(&a));
          m.negate();
          what = "negate";
          break;
        case 4:
          api().add_accumulator(client(&a), client(&acc[1 - i]));
          m.merge_from(model[1 - i]);
          what = "merge";
          break;
        default:
          if (doublings++ > 8) continue;  // keep the value in range
          api().add_accumulator(client(&a), client(&a));
          m.merge_from(Model(m));
          what = "self-merge";
          break;
      }
      ASSERT_TRUE(m.value.in_accumulator_range());
      uint32_t d = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 1000);
      for (int j = 0; j < 2; ++j) {
        sacc_small_accumulator before = acc[j];
        ASSERT_BITS(api().round(client(&acc[j])), model[j].round_bits())
            << "seed " << seed << " sequence " << sequence << " step " << step << " " << what;
        ASSERT_BITS(api().div_unsigned(client(&acc[j]), d), model[j].div_unsigned_bits(d))
            << "seed " << seed << " sequence " << sequence << " step " << step << " divisor " << d;
        ASSERT_TRUE(t::same_bytes(acc[j], before));
      }
    }
  }
}


// ---------------------------------------------------------------------------
// v2: a client's accumulator and the record that R accumulator objects hold.

const morvane_api_v2_table &api2() { return *mrv_get_api_v2(); }

constexpr uint64_t kRNa = 0x7FF00000000007A2ULL;

// The record that to_record writes with this count, as R's reader sees it.
acc_state read_back(const unsigned char *record, int64_t count) {
  acc_state state;
  const char *message = acc_record_check(record, static_cast<double>(count), &state);
  EXPECT_EQ(message, nullptr) << message;
  return state;
}

uint64_t r_value_bits(acc_state state, bool *overflow) {
  return bits_of(acc_state_value(&state, -1, overflow));
}

// The kinds of non-finite values met go to the flags, and R reads the value
// the client's record holds; the sum's bytes go as they are, and come back
// byte for byte.
TEST(CApiV2, ToRecordKeepsTheValueAndTheKinds) {
  struct Case {
    const char *name;
    std::vector<double> values;
    uint8_t want_flags;
    std::optional<uint64_t> want_bits;  // else the model's rounding
    bool want_overflow = false;
  };
  const double na = double_of(kRNa), qnan = double_of(t::kQNan);
  std::vector<Case> cases = {
      {"finite", {1e20, 1.0, -1e20, 0x1p-1074}, 0, {}},
      {"empty", {}, 0, {}},
      {"+Inf", {1.0, t::kInf}, NF_POSINF, t::kPosInf},
      {"-Inf", {-t::kInf, 2.0}, NF_NEGINF, t::kNegInf},
      {"both infinities", {t::kInf, -t::kInf}, NF_POSINF | NF_NEGINF, t::kQNan},
      {"NaN", {qnan, 2.0}, NF_NAN, t::kQNan},
      {"R's NA", {2.0, na}, NF_NA, kRNa},
      {"NA and NaN: the greater payload", {na, qnan}, NF_NAN, t::kQNan},
      {"NaN and an infinity", {-t::kInf, qnan}, NF_NAN | NF_NEGINF, t::kQNan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = filled(c.values);
    unsigned char record[MORVANE_RECORD_SIZE];
    ASSERT_EQ(api2().to_record(client(&a), t::size_of(c.values), record), nullptr);
    // All but the padding, where the record keeps its checksum.
    EXPECT_EQ(std::memcmp(record + ACC_OFFSET_ACC, &a, offsetof(sacc_small_accumulator, padding)), 0);
    acc_state state = read_back(record, t::size_of(c.values));
    EXPECT_EQ(state.flags, c.want_flags);
    bool overflow = false;
    EXPECT_BITS(double_of(r_value_bits(state, &overflow)),
                c.want_bits ? *c.want_bits : model_of(c.values).round_bits());
    EXPECT_FALSE(overflow);
    sacc_small_accumulator back;
    std::memset(&back, 0x5A, sizeof back);
    ASSERT_EQ(api2().from_record(client(&back), record, t::size_of(c.values)), nullptr);
    EXPECT_TRUE(t::same_bytes(back, a));
  }
  // A sum beyond the accumulator's range: R reads its NaN and the overflow.
  sacc_small_accumulator a = filled({t::kMaxDouble});
  for (int i = 0; i < 46; ++i) api().add_accumulator(client(&a), client(&a));
  unsigned char record[MORVANE_RECORD_SIZE];
  ASSERT_EQ(api2().to_record(client(&a), 1, record), nullptr);
  bool overflow = false;
  EXPECT_EQ(r_value_bits(read_back(record, 1), &overflow), t::kQNan);
  EXPECT_TRUE(overflow);
}

// R's records may know a kind of non-finite value that the sum's fields do
// not hold (an integer NA is never added, an infinity may sit in the NaN
// field after a merge): reading one into a client's record puts it there,
// so the client reads what R reads, and so does R after the way back.
TEST(CApiV2, FromRecordCarriesTheFlagsIntoTheSum) {
  struct Case {
    const char *name;
    uint8_t flags;
    std::vector<double> values;
    std::optional<uint64_t> want_bits;
  };
  const double na = double_of(kRNa);
  const Case cases[] = {
      {"finite", 0, {0.1, 0.2}, {}},
      {"an integer NA: the flag alone", NF_NA, {3.0}, kRNa},
      {"NA and NaN flags, NA in the field: NA", NF_NA | NF_NAN, {na}, kRNa},
      {"both infinities, one in the NaN field", NF_POSINF | NF_NEGINF,
       {t::kInf, double_of(t::kBothInf)}, t::kQNan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    acc_state state;
    acc_state_init(&state);
    state.flags = c.flags;
    for (double x : c.values) sacc_small_add1(&state.acc, x);
    unsigned char record[MORVANE_RECORD_SIZE];
    acc_record_encode(&state, 2, record);
    bool overflow = false;
    uint64_t r_reads = r_value_bits(read_back(record, 2), &overflow);
    sacc_small_accumulator a;
    ASSERT_EQ(api2().from_record(client(&a), record, 2), nullptr);
    uint64_t want = c.want_bits ? *c.want_bits : model_of(c.values).round_bits();
    EXPECT_BITS(api().round(client(&a)), want);
    EXPECT_EQ(r_reads, want);
    unsigned char again[MORVANE_RECORD_SIZE];
    ASSERT_EQ(api2().to_record(client(&a), 2, again), nullptr);
    EXPECT_EQ(r_value_bits(read_back(again, 2), &overflow), r_reads);
    EXPECT_FALSE(overflow);
  }
}

// A client's record is checked as R checks its own; a refused one writes
// nothing to the client's accumulator.
TEST(CApiV2, Refusals) {
  const int64_t max_count = MORVANE_MAX_COUNT;
  struct ToCase {
    const char *name;
    void (*damage)(sacc_small_accumulator &);
    int64_t count;
    const char *want;
  };
  const ToCase to_cases[] = {
      {"valid, the largest count", [](sacc_small_accumulator &) {}, max_count, nullptr},
      {"padding, not state", [](sacc_small_accumulator &a) { a.padding = 1; }, 1, nullptr},
      {"carry counter", [](sacc_small_accumulator &a) { a.carry_counter = 2048; }, 1,
       ACC_MSG_CARRY},
      {"chunk", [](sacc_small_accumulator &a) { a.chunk[3] = INT64_MAX; }, 1, ACC_MSG_CHUNK},
      {"inf field", [](sacc_small_accumulator &a) { a.inf = 5; }, 1, ACC_MSG_INF_FIELD},
      {"nan field", [](sacc_small_accumulator &a) { a.nan = 1; }, 1, ACC_MSG_NAN_FIELD},
      {"odd lowest chunk", [](sacc_small_accumulator &a) { a.chunk[0] |= 1; }, 1, ACC_MSG_CHUNK_BIT},
      {"negative count", [](sacc_small_accumulator &) {}, -1, ACC_MSG_COUNT},
      {"count beyond 2^53", [](sacc_small_accumulator &) {}, max_count + 1, ACC_MSG_COUNT},
  };
  for (const ToCase &c : to_cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = filled({1.5, -0x1p+900});
    c.damage(a);
    unsigned char record[MORVANE_RECORD_SIZE];
    EXPECT_EQ(api2().to_record(client(&a), c.count, record), c.want);
  }

  sacc_small_accumulator good = filled({2.5, t::kInf});
  unsigned char valid[MORVANE_RECORD_SIZE];
  ASSERT_EQ(api2().to_record(client(&good), 2, valid), nullptr);
  struct FromCase {
    const char *name;
    size_t offset;
    unsigned char byte;
    int64_t count;
    const char *want;
  };
  const FromCase from_cases[] = {
      {"magic", RECORD_OFFSET_MAGIC, 'X', 2, RECORD_MSG_MAGIC},
      {"layout version", RECORD_OFFSET_VERSION, 99, 2, RECORD_MSG_VERSION},
      {"byte order", RECORD_OFFSET_BYTE_ORDER, static_cast<unsigned char>(1 - RECORD_BYTE_ORDER), 2,
       RECORD_MSG_BYTE_ORDER},
      {"flags", RECORD_OFFSET_FLAGS, 16, 2, RECORD_MSG_FLAGS},
      {"the inf field", ACC_OFFSET_INF + 6, 0, 2, ACC_MSG_CHECKSUM},
      {"the checksum", ACC_OFFSET_CHECKSUM, 1, 2, ACC_MSG_CHECKSUM},
      {"another count", RECORD_OFFSET_RESERVED, 0, 3, ACC_MSG_CHECKSUM},
      {"negative count", RECORD_OFFSET_RESERVED, 0, -3, ACC_MSG_COUNT},
  };
  for (const FromCase &c : from_cases) {
    SCOPED_TRACE(c.name);
    unsigned char record[MORVANE_RECORD_SIZE];
    std::memcpy(record, valid, sizeof record);
    record[c.offset] = c.byte;
    sacc_small_accumulator a;
    std::memset(&a, 0x5A, sizeof a);
    sacc_small_accumulator before = a;
    EXPECT_EQ(api2().from_record(client(&a), record, c.count), c.want);
    EXPECT_TRUE(t::same_bytes(a, before));
  }
}

// ---------------------------------------------------------------------------
// The stack each entry needs, as the header states it: each runs on a thread
// whose stack is painted first; the deepest byte changed, less what an empty
// run changes, is its need. Sanitizers make frames far larger: skipped there.

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_NO_STACK_TEST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_NO_STACK_TEST 1
#endif
#endif

#if !defined(MORVANE_NO_STACK_TEST) && defined(__x86_64__)
struct StackJob {
  void (*run)(const std::vector<double> &);
  const std::vector<double> *data;
};

void *run_stack_job(void *p) {
  auto *job = static_cast<StackJob *>(p);
  job->run(*job->data);
  return nullptr;
}

size_t painted_stack_used(const StackJob &job) {
  constexpr size_t kStack = 256 * 1024;
  auto *memory = static_cast<unsigned char *>(std::aligned_alloc(4096, kStack));
  std::memset(memory, 0xCD, kStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, memory, kStack);
  pthread_t thread;
  StackJob copy = job;
  EXPECT_EQ(pthread_create(&thread, &attr, run_stack_job, &copy), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  size_t untouched = 0;
  while (untouched < kStack && memory[untouched] == 0xCD) ++untouched;
  std::free(memory);
  return kStack - untouched;
}
#endif

TEST(CApi, StackNeedsStayWithinTheHeader) {
#ifdef MORVANE_NO_STACK_TEST
  GTEST_SKIP() << "sanitizer build";
#elif !defined(__x86_64__)
  // The header's figures are measured on x86-64; under qemu-user the thread
  // stacks of this measurement are neither painted nor bounded as natively.
  GTEST_SKIP() << "stack figures are measured on x86-64";
#else
  std::mt19937_64 rng(16384);
  const std::vector<double> data = random_vector(rng, 5000, true);
  // The header's figures, in bytes (the runs' own records count too).
  struct Case {
    const char *entry;
    void (*run)(const std::vector<double> &);
    size_t stated;
  };
  const Case cases[] = {
      {"init", [](const std::vector<double> &) {
         morvane_accumulator a;
         api().init(&a);
       }, 4096},
      {"add1", [](const std::vector<double> &v) {
         morvane_accumulator a;
         api().init(&a);
         for (double x : v) api().add1(&a, x);
       }, 4096},
      {"addv, small and large", [](const std::vector<double> &v) {
         morvane_accumulator a;
         api().init(&a);
         api().addv(&a, v.data(), 100);
         api().addv(&a, v.data(), t::size_of(v));
       }, 4096},
      {"add_dot", [](const std::vector<double> &v) {
         morvane_accumulator a;
         api().init(&a);
         api().add_dot(&a, v.data(), v.data() + 2500, 2500);
         api().add_dot(&a, v.data(), v.data() + 100, 100);
       }, 4096},
      {"add_accumulator, negate, round, div_unsigned", [](const std::vector<double> &v) {
         morvane_accumulator a, b;
         api().init(&a);
         api().init(&b);
         api().addv(&a, v.data(), 50);
         api().add_accumulator(&b, &a);
         api().add_accumulator(&b, &b);
         api().negate(&b);
         volatile double r = api().round(&b) + api().div_unsigned(&b, 7);
         (void)r;
       }, 4096},
      {"to_record, from_record", [](const std::vector<double> &v) {
         morvane_accumulator a;
         api().init(&a);
         api().addv(&a, v.data(), 50);
         unsigned char record[MORVANE_RECORD_SIZE];
         api2().to_record(&a, 50, record);
         api2().from_record(&a, record, 50);
       }, 4096},
  };
  // Each entry runs once first: the dynamic linker resolves a library call
  // on its first use, on the caller's stack, and on processors with AVX-512
  // it saves some 3 KB of vector registers there. That is the loader's, once
  // per process (none with -z now or LD_BIND_NOW), not the entry's.
  for (const Case &c : cases) c.run(data);
  size_t empty = painted_stack_used({[](const std::vector<double> &) {}, &data});
  for (const Case &c : cases) {
    size_t need = painted_stack_used({c.run, &data}) - empty;
    std::printf("stack need of %s: %zu bytes\n", c.entry, need);
    EXPECT_LE(need, c.stated) << c.entry;
    // And on a thread of the smallest stack the C library allows, as the
    // header promises (a crash here fails the suite).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 16 * 1024), 0);
    pthread_t thread;
    StackJob job = {c.run, &data};
    ASSERT_EQ(pthread_create(&thread, &attr, run_stack_job, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
#endif
}

}  // namespace
