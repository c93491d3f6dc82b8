/*
 * Checks parsed values, exact error messages and the sentinel inside each error. The integer cases
 * are a table that runs the same kinds of text in base 10 and base 0, where prefixes, a leading
 * zero and underscores change meaning.
 */
#include "base/strconv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "testing/matchers.h"

namespace base {
namespace {

using testing_support::IsOkAndHolds;

TEST(StrconvTest, ParseInt) {
  // The two range rows fail in different places: 99999999999999999999 overflows 64 bits while its
  // digits are read, whereas 9223372036854775808 fits an unsigned value and is refused by the
  // signed limit. In base 0, 010 is octal 8, and 08 fails because 8 is no octal digit.
  struct Case {
    std::string s;
    int base;
    int64_t want;
    std::string error;  // empty when it parses
  } cases[] = {
      {"+42", 10, 42, ""},
      {"007", 10, 7, ""},
      {"-9223372036854775808", 10, INT64_MIN, ""},
      {"x", 10, 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"", 10, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 1", 10, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1.5", 10, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"0x10", 10, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 10, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"99999999999999999999", 10, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"9223372036854775808", 10, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"0x10", 0, 16, ""},
      {"-0x1F", 0, -31, ""},
      {"010", 0, 8, ""},
      {"0o17", 0, 15, ""},
      {"0b101", 0, 5, ""},
      {"1_000", 0, 1000, ""},
      {"0x_1F", 0, 31, ""},
      {"1__0", 0, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", 0, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"08", 0, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " base " + std::to_string(c.base));
    auto r = ParseInt(c.s, c.base);
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOkAndHolds(c.want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      // The expected sentinel follows from the message's ending, so a new row needs no extra
      // field.
      EXPECT_TRUE(r.error().Is(c.error.ends_with("range") ? ErrRange : ErrSyntax));
    }
  }
}

TEST(StrconvTest, ParseUintAndBool) {
  EXPECT_THAT(ParseUint("18446744073709551615"), IsOkAndHolds(UINT64_MAX));
  // ParseUint does not strip a sign, so the minus is read as a bad digit and gives a syntax error,
  // not a range error.
  auto neg = ParseUint("-1");
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_THAT(ParseBool(t), IsOkAndHolds(true));
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_THAT(ParseBool(f), IsOkAndHolds(false));
  // Mixed case is refused, as only the listed spellings match, and so is a leading space.
  for (std::string_view bad : {"yes", "tRuE", "", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

}  // namespace
}  // namespace base
