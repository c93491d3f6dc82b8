/*
 * Checks the format of generated IDs, the redraw rule and the short form. Real random bytes test
 * the format; scripted byte sources with a draw counter show exactly when an ID is rejected.
 */
#include "storage/pkg/stringid/stringid.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage::pkg::stringid {
namespace {

TEST(GenerateRandomIDTest, IsHexWithNonNumericShortForm) {
  std::set<std::string> seen;
  // With 10000 draws, about 36 would begin with 12 digits if they were not
  // drawn again.
  for (int i = 0; i < 10000; ++i) {
    std::string id = GenerateRandomID();
    ASSERT_EQ(id.size(), 64u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_NE(id.substr(0, 12).find_first_not_of("0123456789"), std::string::npos) << id;
    seen.insert(id);
  }
  // A repeat among 10000 values of 256 bits is practically impossible unless the source is broken.
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(GenerateRandomIDTest, DrawsAgainWhileShortFormIsAllDigits) {
  // 0x12 0x34 ... encodes as "1234..." digits; 0xab does not.
  const std::vector<unsigned char> digits = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  int draws = 0;
  std::string id = internal::GenerateRandomIDFrom([&](std::span<unsigned char> b) {
    ++draws;
    std::fill(b.begin(), b.end(), draws < 3 ? 0x00 : 0xab);
    // The first six bytes give "123456789012", twelve digits, so draws 1 and 2 are rejected; draw
    // 3 gives "abab..." and is accepted.
    if (draws < 3) std::copy(digits.begin(), digits.end(), b.begin());
  });
  EXPECT_EQ(draws, 3);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(id, want);
}

TEST(GenerateRandomIDTest, DigitsBeyondShortFormAreKept) {
  // Twelve letters, then digits: accepted on the first draw.
  int draws = 0;
  std::string id = internal::GenerateRandomIDFrom([&](std::span<unsigned char> b) {
    ++draws;
    // Byte 5 supplies characters 11 and 12, so the only letter sits at the last place that is
    // checked.
    std::fill(b.begin(), b.end(), 0x11);
    b[5] = 0x1a;  // the 12th character is a letter
  });
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(id.substr(0, 12), "11111111111a");
}

TEST(TruncateIDTest, Table) {
  struct Case {
    std::string in, want;
  };
  // In the row with two colons only the first one cuts: "b:cdefghijklmnopq" remains and is
  // shortened to 12 characters, the second colon included.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"0123456789ab", "0123456789ab"},
      {"0123456789abcdef", "0123456789ab"},
      {"sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "9f86d081884c"},
      {"a:b:cdefghijklmnopq", "b:cdefghijkl"},
      {"sha256:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TruncateID(c.in), c.want);
  }
}

}  // namespace
}  // namespace storage::pkg::stringid
