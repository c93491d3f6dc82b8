/*
 * Checks the rune classes, case mapping, counting and validation on ASCII, accented, CJK and
 * malformed input.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UnicodeTest, ClassesAndCase) {
  EXPECT_TRUE(IsLetter(U'a') && IsLetter(U'\u00e9') && IsLetter(U'\u65e5'));
  EXPECT_FALSE(IsLetter(U'1') || IsLetter(U'_') || IsLetter(U' '));
  EXPECT_TRUE(IsUpper(U'A') && IsUpper(U'\u00c9') && !IsUpper(U'\u00e9'));
  EXPECT_TRUE(IsLower(U'\u00e9') && !IsLower(U'A'));
  EXPECT_TRUE(IsSpace(U'\u00a0') && IsSpace(U'\u2028') && IsSpace(U'\u3000') && !IsSpace(U'x'));
  EXPECT_EQ(ToUpper(U'\u00e9'), U'\u00c9');
  EXPECT_EQ(ToLower(U'\u00c9'), U'\u00e9');
  EXPECT_EQ(ToUpper(U'1'), U'1');
}

TEST(UnicodeTest, RuneCountAndValidity) {
  EXPECT_EQ(RuneCount("abcdefghij"), 10u);
  // One eight-byte step counts 8, then two three-byte runes are decoded singly, giving 10.
  EXPECT_EQ(RuneCount("abcdefgh\xe6\x97\xa5\xe6\x9c\xac"), 10u);
  EXPECT_EQ(RuneCount("\xff\xfe"
                      "a"),
            3u);  // each invalid byte is one
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo"));
  // C3 opens a two-byte sequence, but "l" is no continuation byte.
  EXPECT_FALSE(ValidUTF8("h\xc3llo"));
}

}  // namespace
}  // namespace base
