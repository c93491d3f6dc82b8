/*
 * Checks the quoted forms against literal expectations and the UTF-8 encoder against the decoder.
 * Inputs are written as byte escapes, so that invalid sequences can be given exactly, and most
 * expected texts are raw strings.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, MatchesTheSystemsQuotedForm) {
  // The row with a zero byte passes its length, because construction from a plain literal would
  // stop at that byte. The surrogate row gives three escapes: ED A0 80 is rejected as a whole, one
  // byte is consumed, and the other two are then invalid lead bytes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},           // printable rune kept
      {"bad\xff\xfe", R"("bad\xff\xfe")"},           // invalid UTF-8 bytes
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // tag character, not printable
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate is invalid
      {"\xe2\x82", R"("\xe2\x82")"},                 // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, ASCIIAndRuneForms) {
  EXPECT_EQ(QuoteToASCII("h\xc3\xa9llo \xe2\x98\xba"), R"("h\u00e9llo \u263a")");
  EXPECT_EQ(QuoteToASCII("\xf0\x9f\x98\x80\xff"), R"("\U0001f600\xff")");
  struct Case {
    char32_t r;
    std::string want;
  } cases[] = {
      {U'A', "'A'"},
      {U'\u263a', "'\xe2\x98\xba'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\n', R"('\n')"},
      {0x110000, "'\xef\xbf\xbd'"},
      {U'\u2028', R"('\u2028')"},
  };
  for (const auto& c : cases) {
    // Cast to an integer because standard streams do not print char32_t.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(QuoteRune(c.r), c.want);
  }
  EXPECT_EQ(QuoteRune(U'\u263a', true), R"('\u263a')");
}

TEST(QuoteTest, RunesRoundTrip) {
  // The values cover each encoded length from one to four bytes and end at the highest code point.
  for (char32_t r : {U'a', U'\u00e9', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto [got, n] = DecodeRune(s);
    EXPECT_EQ(got, r);
    EXPECT_EQ(n, s.size());
  }
}

}  // namespace
}  // namespace base
