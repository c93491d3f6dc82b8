/*
 * Checks both size functions against tables of inputs: parsing reads unit letters as powers of
 * 1024 while printing uses powers of 1000, so the two do not undo each other. SCOPED_TRACE names
 * the row that failed.
 */
#include "storage/pkg/units/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::units {
namespace {

using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// The last row has 18 nines, more digits than a double holds exactly, so a parser that went
// through double would return 10^18 and fail here.
TEST(ParseSizeTest, UnitsArePowersOf1024) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"100b", 100},
      {"10k", 10 * 1024},
      {"10 K", 10 * 1024},
      {"10KB", 10 * 1024},
      {"1.5m", 3 * 512 * 1024},
      {"10G", int64_t{10} << 30},
      {"2g", int64_t{2} << 30},
      {"1t", int64_t{1} << 40},
      {"1P", int64_t{1} << 50},
      {"0.5k", 512},
      {"1.0001k", 1024},  // cut, not rounded
      {"999999999999999999", 999999999999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseSize(c.text), IsOkAndHolds(c.want));
  }
}

// Nineteen nines exceed 2^63 - 1 as written, 99999999P only after the multiplication, so the range
// check has to cover the product too.
TEST(ParseSizeTest, OtherTextIsRefused) {
  for (const std::string text : {"", "G", "abc", "10x", "10 GB extra", "-1", "1..5", "1.", ".5",
                                 "10  G", "10Gi", "9999999999999999999", "99999999P"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseSize(text), ErrorMessage("invalid size: '" + text + "'"));
  }
}

TEST(HumanSizeTest, FourSignificantDigitsInPowersOf1000) {
  const struct {
    double bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"},         {512, "512 B"}, {1000, "1 kB"},
      {1024, "1.024 kB"}, {1e9, "1 GB"},  {2147483648.0, "2.147 GB"},
      {1.5e15, "1.5 PB"}, {1e24, "1 YB"}, {2e27, "2000 YB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanSize(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace storage::pkg::units
