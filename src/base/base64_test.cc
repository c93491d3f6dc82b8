/*
 * Checks the base64 encoder and decoder against fixed pairs and against all 256 byte values, in
 * the standard and the URL-safe alphabet. Valid input is tested in both directions, and line ends
 * only in decoding. For malformed input the tests compare the whole error text, so the reported
 * byte offset is part of what they hold fixed.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

TEST(Base64Test, RoundTripsEveryRemainder) {
  struct Case {
    std::string plain, encoded;
  };
  // The value with a zero byte is given its length, since a string built from the bare literal
  // would end at that byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    EXPECT_THAT(DecodeBase64(c.encoded), IsOkAndHolds(c.plain));
  }
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so the encoded form also ends in padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_THAT(DecodeBase64(EncodeBase64(all)), IsOkAndHolds(all));
}

TEST(Base64Test, SkipsLineEnds) {
  EXPECT_THAT(DecodeBase64("Zm9v\nYg==\r\n"), IsOkAndHolds("foob"));
  // Here the line ends split a single group, so the decoder has to carry its partial group across
  // them.
  EXPECT_THAT(DecodeBase64("Z\rm\n8="), IsOkAndHolds("fo"));
  // Line ends after whole groups and inside later ones.
  EXPECT_THAT(DecodeBase64("Zm9vYmFy\nYmF6\r\nYm\n9v\n"), IsOkAndHolds("foobarbazboo"));
}

TEST(Base64Test, RefusesMalformedInput) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The offset is that of the first byte that cannot stand where it is, or the input's length when
  // the input ends too early. Skipped line ends count: in "Zm9vYmFy\nYm!6" the line feed is byte
  // 8, which puts the "!" at 11.
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},    // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},   // padding short
      {"Z===", "illegal base64 data at input byte 1"},  // too much padding
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm=v", "illegal base64 data at input byte 3"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9 v", "illegal base64 data at input byte 3"},     // only line ends are skipped
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // the URL alphabet
      // Faults after whole groups, each where the byte is.
      {"Zm9vYmFyYm!6", "illegal base64 data at input byte 10"},
      {"Zm9vYmFy\nYm!6", "illegal base64 data at input byte 11"},
      {"Zm9vYmFyYg==YmF6", "illegal base64 data at input byte 12"},
      {"Zm9vYmFyYmF", "illegal base64 data at input byte 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(DecodeBase64(c.in), ErrorMessage(std::string(c.want)));
  }
}

TEST(Base64Test, URLAlphabet) {
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8=");
  EXPECT_EQ(EncodeBase64URL(std::string("\xff\xfe\x00\x01", 4)), "__4AAQ==");
  EXPECT_THAT(DecodeBase64URL("-_8="), IsOkAndHolds("\xfb\xff"));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_THAT(DecodeBase64URL(EncodeBase64URL(all)), IsOkAndHolds(all));
  // Each decoder refuses the other alphabet's two special symbols, so "+" fails at the first byte.
  EXPECT_THAT(DecodeBase64URL("+/8="), ErrorMessage(std::string("illegal base64 data at input byte 0")));
  EXPECT_THAT(DecodeBase64URL("Zg"), ErrorMessage(std::string("illegal base64 data at input byte 2")));
}

}  // namespace
}  // namespace base
