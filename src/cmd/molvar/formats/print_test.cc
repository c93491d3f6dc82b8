/*
 * Pins down the exact text that ValueString, Sprintf, Sprint and Sprintln produce. Two tests walk
 * tables in which a row pairs an input with its whole expected output, and a third checks the
 * blanks on a single operand list. Rows do not depend on each other, so a new case is just a new
 * row. Two record types are shared by the rows that print records and nil pointers, because field
 * and type names show up in some of the output.
 */
#include "cmd/molvar/formats/print.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cmd::molvar::formats {
namespace {

// Two fields, so that the rows show both the order of the values and their names: the values "a"
// and 1 print as {a 1} in the plain form and as {A:a B:1} with %+v.
const RecordType kT("main.T", {{"A"}, {"B"}});
// Used for nil pointers only. The plain form hides the type behind <nil>, but a verb that does not
// fit names it with a star, as in %!s(*main.Inner=<nil>).
const RecordType kInner("main.Inner", {{"X"}});

// The float rows sit on both sides of the switch to an exponent: 999999 stays plain and 1e6 does
// not, 0.0001 stays plain and 0.00001 does not. A list holding one empty text looks like an empty
// list, and only the second empty text adds a visible blank. The offset of -(5 * 3600 + 1800) is
// -19800 seconds, which prints as -0530.
TEST(PrintTest, PlainForms) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value("hi"), "hi"},
      {Value(42), "42"},
      {Value(true), "true"},
      {Value(int64_t{-5}), "-5"},
      {Value(uint8_t{200}), "200"},
      {Value(1.0), "1"},
      {Value(12.0), "12"},
      {Value(1.5), "1.5"},
      {Value(100000.0), "100000"},
      {Value(999999.0), "999999"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(123456789.0), "1.23456789e+08"},
      {Value(1e20), "1e+20"},
      {Value(1e21), "1e+21"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e-7), "1e-07"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(), "<nil>"},
      {Value::NilPointer(kInner), "<nil>"},
      {Value::NilList(), "[]"},
      {Value::ListOf({}), "[]"},
      {Value::NilMap(), "map[]"},
      {Value::Strings({"a", "b"}), "[a b]"},
      {Value::ListOf({Value(1), Value("a"), Value()}), "[1 a <nil>]"},
      {Value::Strings({""}), "[]"},
      {Value::Strings({"", ""}), "[ ]"},
      {Value::MapOf({{"b", Value(2)}, {"a", Value(1)}}), "map[a:1 b:2]"},
      {Value::RecordOf(kT, {Value("a"), Value(1)}), "{a 1}"},
      {Value::RecordOf(kT, {Value(), Value::NilList()}), "{<nil> []}"},
      {Value::DurationOf(90 * base::kSecond), "1m30s"},
      {Value::RecordOf(kT, {Value::DurationOf(90 * base::kSecond), Value(1)}), "{1m30s 1}"},
      {Value::TimeOf(base::Time::Date(2017, 7, 14, 2, 40, 0, 500000000)),
       "2017-07-14 02:40:00.5 +0000 UTC"},
      {Value::TimeOf(base::Time::Date(2017, 7, 13, 21, 10, 0, 500000000, -(5 * 3600 + 1800))),
       "2017-07-13 21:10:00.5 -0530 -0530"},
      {Value::TimeOf(base::Time()), "0001-01-01 00:00:00 +0000 UTC"},
      {Value::RawJSON("hi"), "[104 105]"},
  };
  for (const auto& c : cases) {
    // Marks a failure with the expected text. Three rows want [] and two want <nil>, so for those
    // the trace alone does not single out the row.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ValueString(c.v), c.want);
  }
}

// Several rows depend on the exact binary value. 2.675 has no exact double and the nearest one
// lies just below, so %.2f gives 2.67, whereas 0.125 is an exact tie and goes to the even digit,
// 0.12. Widths and precisions count runes: the five runes of the accented word take six bytes, yet
// %6s still adds one blank.
TEST(PrintTest, Printf) {
  struct Case {
    std::string format;
    // Operands in the order the verbs take them. A star takes one as well: %*d with 5 and 42 uses
    // 5 as the width and prints 42 in it.
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      // Verbs on lists apply to each element.
      {"%q", {Value::Strings({"a", "b"})}, R"(["a" "b"])"},
      {"%x", {Value::ListOf({Value(10), Value(11)})}, "[a b]"},
      {"%10v", {Value::ListOf({Value(1), Value(2)})}, "[         1          2]"},
      // The blank between elements is not part of either element's width.
      {"%-10s", {Value::Strings({"a", "bb"})}, "[a          bb        ]"},
      {"%-10s", {Value::Strings({""})}, "[          ]"},
      {"%-10s", {Value::ListOf({})}, "[]"},
      {"%+v", {Value::RecordOf(kT, {Value("a"), Value(1)})}, "{A:a B:1}"},
      {"%+v",
       {Value::RecordOf(kT, {Value::NilPointer(kInner), Value::NilList()})},
       "{A:<nil> B:[]}"},
      {"%v %s %+v %q",
       {Value("boom"), Value("boom"), Value("boom"), Value("boom")},
       R"(boom boom boom "boom")"},
      // Quoting.
      {"%q", {Value("say \"hi\"")}, R"("say \"hi\"")"},
      {"%q", {Value("a\\b")}, R"("a\\b")"},
      {"%q", {Value("\n\t\r\a\b\f\v")}, R"("\n\t\r\a\b\f\v")"},
      {"%q", {Value(std::string("\x00\x01\x7f\x1b", 4))}, R"("\x00\x01\x7f\x1b")"},
      {"%q", {Value("h\xc3\xa9llo \xe2\x98\xba")}, "\"h\xc3\xa9llo \xe2\x98\xba\""},
      {"%+q", {Value("h\xc3\xa9llo \xe2\x98\xba")}, R"("h\u00e9llo \u263a")"},
      {"%q", {Value("\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8")}, R"("\u00a0\u200b\u2028")"},
      {"%q", {Value("\xff\xfe")}, R"("\xff\xfe")"},
      {"%#q", {Value("h\xc3\xa9llo")}, "`h\xc3\xa9llo`"},
      {"%#q", {Value("a`b")}, R"("a`b")"},
      {"%q %q %q", {Value(65), Value(0x263A), Value(int{'\''})}, "'A' '\xe2\x98\xba' '\\''"},
      // Width, precision, flags.
      {"%x/%X/% x/[%8x]",
       {Value("hi"), Value("hi"), Value("hi"), Value("hi")},
       "6869/6869/68 69/[    6869]"},
      {"%x/%X/%#x", {Value(255), Value(255), Value(255)}, "ff/FF/0xff"},
      {"%-20.12s|", {Value("0123456789abcdef")}, "0123456789ab        |"},
      {"%-20.12s|", {Value("abc")}, "abc                 |"},
      {"%20s|%2s|", {Value("abc"), Value("abcdef")}, "                 abc|abcdef|"},
      {"%.3s/%6s|%5s|",
       {Value("h\xc3\xa9llo"), Value("h\xc3\xa9llo"), Value("h\xc3\xa9llo")},
       "h\xc3\xa9l/ h\xc3\xa9llo|h\xc3\xa9llo|"},
      {"%-8s|%.1s",
       {Value("\xe6\x97\xa5\xe6\x9c\xac"), Value("\xe6\x97\xa5\xe6\x9c\xac")},
       "\xe6\x97\xa5\xe6\x9c\xac      |\xe6\x97\xa5"},
      {"%5d|%-5d|%05d|%05d",
       {Value(42), Value(42), Value(42), Value(-42)},
       "   42|42   |00042|-0042"},
      {"%+d/% d/%*d|", {Value(42), Value(42), Value(5), Value(42)}, "+42/ 42/   42|"},
      {"%5.2f|%5.2f|", {Value(3.14159), Value(123.456)}, " 3.14|123.46|"},
      {"%f/%.2f/%.2f", {Value(1.0), Value(2.675), Value(0.125)}, "1.000000/2.67/0.12"},
      {"%.0f %.0f %.0f", {Value(0.5), Value(1.5), Value(2.5)}, "0 2 2"},
      {"%5.1f", {Value(2.25)}, "  2.2"},
      {"%.4g %.4g %.4g %.4g",
       {Value(1234.5678), Value(12345.678), Value(999.99), Value(999.95)},
       "1235 1.235e+04 1000 1000"},
      {"%.4g %.4g %.4g %.4g %.4g",
       {Value(123.456789), Value(9999.5), Value(1023.999), Value(1.5), Value(0.0)},
       "123.5 1e+04 1024 1.5 0"},
      {"%e %E %.2e",
       {Value(1234.5678), Value(1e-7), Value(1234.5678)},
       "1.234568e+03 1.000000E-07 1.23e+03"},
      {"%v %v %v",
       {Value(1234567.5), Value(0.00012345), Value(0.000012345)},
       "1.2345675e+06 0.00012345 1.2345e-05"},
      // Bad verbs and argument counts.
      {"100%%", {}, "100%"},
      {"%d/%s/%s/%d",
       {Value("x"), Value(42), Value(1.5), Value(true)},
       "%!d(string=x)/%!s(int=42)/%!s(float64=1.5)/%!d(bool=true)"},
      {"%s/%d", {Value(), Value()}, "%!s(<nil>)/%!d(<nil>)"},
      {"%z", {Value(42)}, "%!z(int=42)"},
      {"%s %s", {Value("a")}, "a %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s", {Value("a"), Value("b")}, "a%!(EXTRA string=b)"},
      {"%s", {Value("a"), Value(3), Value("c")}, "a%!(EXTRA int=3, string=c)"},
      {"%", {}, "%!(NOVERB)"},
      {"%[3]s", {Value("a")}, "%!s(BADINDEX)"},
      {"%[2]s %[1]s", {Value("a"), Value("b")}, "b a"},
      {"%d", {Value::Strings({"a"})}, "[%!d(string=a)]"},
      {"%s", {Value::NilPointer(kInner)}, "%!s(*main.Inner=<nil>)"},
      {"%d", {Value::DurationOf(90)}, "90"},
      {"%s", {Value::RawJSON("hi")}, "hi"},
  };
  for (const auto& c : cases) {
    // Formats such as %q occur in several rows, so the operands have to be told from the compared
    // texts.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

// Sprint puts a blank only where neither neighbour is a text, which here is between 1 and 2.
// Sprintln separates each pair and adds the line feed.
TEST(PrintTest, PrintPutsBlanksBetweenNonTexts) {
  std::vector<Value> args = {Value("a"), Value("b"), Value(1), Value(2), Value("c")};
  EXPECT_EQ(Sprint(args), "ab1 2c");
  EXPECT_EQ(Sprintln(args), "a b 1 2 c\n");
}

}  // namespace
}  // namespace cmd::molvar::formats
