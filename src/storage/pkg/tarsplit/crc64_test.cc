#include "storage/pkg/tarsplit/crc64.h"

#include <string>

#include <gtest/gtest.h>

namespace storage::pkg::tarsplit {
namespace {

// Bit-at-a-time reference, to catch a fault in the folding code paths
// (which differ with length and alignment).
uint64_t Reference(std::string_view data) {
  uint64_t crc = ~0ULL;
  for (unsigned char c : data) {
    crc ^= c;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ kCrc64IsoPoly : crc >> 1;
  }
  return ~crc;
}

TEST(Crc64Test, KnownValues) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"123456789", 0xB90956C775A41001ULL},
      {"", 0},
      {std::string(1, '\0'), Reference(std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Crc64Iso(c.in), c.want);
  }
}

TEST(Crc64Test, MatchesReferenceAtEveryLengthAndSplit) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
  for (size_t len = 0; len + 3 <= data.size(); len += len < 300 ? 7 : 97) {
    std::string_view s(data.data() + len % 3, len);
    uint64_t want = Reference(s);
    ASSERT_EQ(Crc64Iso(s), want) << "length " << len;
    // Feeding in pieces that straddle the 8-byte words gives the same sum.
    for (size_t cut : {size_t{1}, size_t{3}, size_t{9}, size_t{255}, size_t{1025}}) {
      if (cut > len) continue;
      Crc64 c;
      c.Update(s.substr(0, cut));
      c.Update(s.substr(cut));
      ASSERT_EQ(c.Sum(), want) << "length " << len << " cut " << cut;
    }
  }
}

TEST(Crc64Test, SumBytesAreBigEndian) {
  Crc64 c;
  c.Update("123456789");
  EXPECT_EQ(c.SumBytes(), std::string("\xB9\x09\x56\xC7\x75\xA4\x10\x01", 8));
  c.Reset();
  EXPECT_EQ(c.Sum(), 0u);
}

}  // namespace
}  // namespace storage::pkg::tarsplit
