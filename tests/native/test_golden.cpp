// The core's results on the golden inputs equal the bits recorded in
// golden/core.txt: on every platform, in both builds, and under
// flush-to-zero and denormals-are-zero. Needs no oracle (golden_tool checks
// the file against it), so it also runs where GMP is not at hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fp_modes.h"
#include "golden.h"

namespace {

// MORVANE_GOLDEN_FILE overrides the table the build points at.
std::string table_path() {
  const char *path = std::getenv("MORVANE_GOLDEN_FILE");
  return path != nullptr ? path : MORVANE_GOLDEN_DEFAULT;
}

void expect_table(const std::vector<golden::Line> &got) {
  std::vector<golden::Line> want;
  std::string error;
  ASSERT_TRUE(golden::read_table(table_path(), &want, &error)) << error;
  ASSERT_EQ(got.size(), want.size()) << "results and lines of " << table_path();
  int wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].name, want[i].name) << "line " << i;
    if (got[i].bits != want[i].bits && ++wrong <= 50)
      ADD_FAILURE() << got[i].name << ": " << golden::hex(got[i].bits) << ", recorded "
                    << golden::hex(want[i].bits);
  }
  EXPECT_EQ(wrong, 0) << "results that differ from " << table_path();
}

TEST(Golden, ResultsEqualTheTable) { expect_table(golden::core_results(golden::cases())); }

#ifdef MORVANE_HAVE_FLUSH_MODES
TEST(Golden, ResultsEqualTheTableUnderFlushToZero) {
  std::vector<golden::Case> cases = golden::cases();  // built in the default modes
  std::vector<golden::Line> got;
  {
    t::FlushToZero modes;
    ASSERT_TRUE(t::flushing_subnormals());
    got = golden::core_results(cases);
  }
  expect_table(got);
}
#endif

}  // namespace
