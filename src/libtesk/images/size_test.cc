/*
 * One table checks the unit boundaries, values past the last unit, and negative sizes.
 */
#include "libtesk/images/size.h"

#include <cmath>

#include <gtest/gtest.h>

namespace libtesk::images {
namespace {

// The unit is chosen before rounding: 1048575 / 1024 is about 1023.999, which stays in KB and
// prints as "1024 KB".
TEST(FormattedSizeTest, Table) {
  struct Case {
    double size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {123456789, "117.7 MB"},
      {1e12, "931.3 GB"},
      {std::ldexp(1.0, 50), "1024 TB"},
      {std::ldexp(1.0, 54), "1.638e+04 TB"},
      {-1, "-1 B"},
      {-2048, "-2048 B"},
      {1023.99, "1024 B"},
      {1048575, "1024 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FormattedSize(c.size), c.want);
  }
}

}  // namespace
}  // namespace libtesk::images
