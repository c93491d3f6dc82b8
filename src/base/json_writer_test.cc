/*
 * Pins the bytes and fault messages produced by AppendJsonString, ToJson and JsonWriter. The tests
 * go from string escaping through numbers to records, maps, indented output, raw JSON and misuse.
 * A typical test opens a container, writes values and closes it, then compares the text held by
 * Finish(). Faults do not interrupt the calls that follow them, so tests of failing input write on
 * to the end and look for the message in the final result, in places also reading str() for what
 * was written instead. Child and Sticky stand in for records: Value() reaches their WriteJson
 * overloads by argument-dependent lookup.
 */
#include "base/json_writer.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

TEST(JsonStringTest, Escapes) {
  struct Case {
    // A std::string and not a C string, because one input begins with a NUL byte and needs its
    // length given explicitly.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"/slash \x7f", "\"/slash \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // A literal U+FFFD is valid text and stays as it is.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each invalid byte becomes one replacement character.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // AppendJsonString adds to what is already there, so a fresh string is needed for each case.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain text passes eight bytes at a time; a byte that needs escaping must
// be caught wherever it falls in such a word, and near the end of the text.
TEST(JsonStringTest, EscapesAtEveryPositionOfLongText) {
  // The mix covers one-byte escapes, a valid two-byte character that passes unchanged, a lone
  // invalid byte, and the three-byte U+2028, which can straddle two words.
  const std::vector<std::string> specials = {"\x01", "\x1f", "\"", "\\", "<", ">", "&",
                                             "\n", "\xc3\xa9", "\xff", "\xe2\x80\xa8"};
  // With html off, `<` `>` `&` count as plain text, so the word check has to let them through in
  // that mode.
  for (bool html : {true, false}) {
    for (const std::string& sp : specials) {
      std::string alone;
      AppendJsonString(alone, sp, html);
      const std::string escaped = alone.substr(1, alone.size() - 2);
      // Counting words from the start of the text, 0 to 19 puts the special at each offset of the
      // first two words and runs into a third.
      for (size_t before = 0; before < 20; ++before) {
        // The tail length decides whether the special sits in a full word or in the remainder: 7
        // bytes before a one-byte special and 0 after make exactly one word, while 3 before and 1
        // after make a text of five bytes, shorter than a word.
        for (size_t after : {0, 1, 7, 8, 9}) {
          std::string text = std::string(before, 'a') + sp + std::string(after, 'z');
          std::string out;
          AppendJsonString(out, text, html);
          // Formatted: GCC 12 warns of an overlapping copy in `"\"" + ...`,
          // which cannot overlap (GCC bug 105329).
          EXPECT_EQ(out, fmt::format("\"{}{}{}\"", std::string(before, 'a'), escaped,
                                     std::string(after, 'z')))
              << "html " << html << " special " << alone << " at " << before;
        }
      }
    }
  }
  // Nothing to escape: the text as it is, DEL included.
  std::string plain(61, 'x');
  // The 61 bytes are seven words and a tail of five; index 40 is the first byte of the sixth word.
  // 0x7f has its high bit clear and is not below 0x20, so the word check accepts it.
  plain[40] = '\x7f';
  std::string out;
  AppendJsonString(out, plain);
  EXPECT_EQ(out, fmt::format("\"{}\"", plain));
}

TEST(JsonWriterTest, ReleaseMovesTheFinishedTextOut) {
  JsonWriter w;
  // Reserving changes only capacity; the text still starts empty.
  w.Reserve(1 << 16);
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_THAT(w.Release(), IsOkAndHolds(std::string("[1]")));
  EXPECT_EQ(w.str(), "");
  JsonWriter open;
  open.BeginArray();
  // Release() reports unbalanced nesting just as Finish() does, instead of handing out a partial
  // text.
  EXPECT_THAT(open.Release(), ErrorMessage(HasSubstr("unclosed")));
}

TEST(JsonNumberTest, IntegersAreExact) {
  // Both 64-bit limits lie far beyond 2^53, so a detour through double would change their digits.
  // They also need separate signed and unsigned paths, since the uint64_t maximum does not fit in
  // int64_t.
  EXPECT_THAT(ToJson(std::numeric_limits<int64_t>::min()), IsOkAndHolds("-9223372036854775808"));
  EXPECT_THAT(ToJson(std::numeric_limits<uint64_t>::max()), IsOkAndHolds("18446744073709551615"));
  // uint8_t is a character type underneath, but Value() excludes only bool and char from its
  // integers, so 255 is written as a number.
  EXPECT_THAT(ToJson(uint8_t{255}), IsOkAndHolds("255"));
  EXPECT_THAT(ToJson(int16_t{-7}), IsOkAndHolds("-7"));
}

TEST(JsonNumberTest, Floats) {
  // The cases sit on both sides of the notation limits: 1e-6 is plain and 9.99e-7 is not, 1e20 is
  // plain and 1e21 is not. Negative zero keeps its sign, and the smallest and largest finite
  // doubles must survive too.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e21, "-1e+21"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(ToJson(c.in), IsOkAndHolds(c.want));
  }
  // Value() has to pick Float() here: widened to double, 0.1f would print as 0.10000000149011612.
  EXPECT_THAT(ToJson(0.1f), IsOkAndHolds("0.1"));
  EXPECT_THAT(ToJson(1e-7f), IsOkAndHolds("1e-7"));
}

TEST(JsonNumberTest, NonFiniteFloatsFail) {
  struct Case {
    double v;
    std::string message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    JsonWriter w;
    w.BeginArray();
    w.Double(c.v);
    w.EndArray();
    // The bad number leaves a null in its place, so the array still has its element and closes
    // normally; the fault shows only in Finish().
    EXPECT_EQ(w.str(), "[null]");
    EXPECT_THAT(w.Finish(), ErrorMessage(c.message));
  }
}

// A record without an IsJsonEmpty hook, so even a default Child is written by OmitEmpty.
struct Child {
  std::string name;
  int64_t size = 0;
};
// Must close what it opens, because the caller goes on writing in the enclosing object or list. A
// size of 0 drops the member, leaving just the name.
void WriteJson(JsonWriter& w, const Child& c) {
  w.BeginObject();
  w.Field("name", c.name);
  w.OmitEmpty("size", c.size);
  w.EndObject();
}

// A record that writes a bare bool instead of an object and decides for itself when it is empty.
struct Sticky {
  bool set = false;
};
bool IsJsonEmpty(const Sticky& s) { return !s.set; }
void WriteJson(JsonWriter& w, const Sticky& s) { w.Value(s.set); }

TEST(JsonWriterTest, RecordsKeepFieldOrderAndMapsAreSorted) {
  std::map<std::string, std::string> sorted{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  // Iteration order of a hashed map is unspecified, so Value() sorts pointers to its entries
  // first. Bytes compare as unsigned: "Z" (0x5a) precedes "alpha" (0x61), and the key starting
  // with 0xc3 comes after "zeta".
  std::unordered_map<std::string, int> hashed{{"zeta", 1}, {"alpha", 2}, {"\xc3\xa9", 3}, {"Z", 4}};
  JsonWriter w;
  w.BeginObject();
  w.Field("z", std::string("last first"));
  w.Field("sorted", sorted);
  w.Field("hashed", hashed);
  w.Field("child", Child{"c", 3});
  w.Field("children", std::vector<Child>{{"x", 0}, {"y", 1}});
  w.EndObject();
  EXPECT_THAT(w.Finish(),
              IsOkAndHolds(R"({"z":"last first","sorted":{"B":"0","a":"1","b":"2"},)"
                           R"("hashed":{"Z":4,"alpha":2,"zeta":1,")"
                           "\xc3\xa9"
                           R"(":3},"child":{"name":"c","size":3},)"
                           R"("children":[{"name":"x"},{"name":"y","size":1}]})"));
}

TEST(JsonWriterTest, NullIsDistinctFromEmpty) {
  std::optional<std::vector<std::string>> absent;
  // A present optional hands its content to Value(), so this one reaches the list branch and gives
  // [], while the absent one stops at null.
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  std::optional<std::map<std::string, int>> no_map;
  std::optional<std::string> empty_text = std::string();
  JsonWriter w;
  w.BeginObject();
  w.Field("absent", absent);
  w.Field("empty", empty);
  w.Field("list", std::vector<int>{});
  w.Field("no_map", no_map);
  w.Field("map", std::map<std::string, int>{});
  w.Field("text", empty_text);
  w.EndObject();
  EXPECT_THAT(w.Finish(), IsOkAndHolds(R"({"absent":null,"empty":[],"list":[],"no_map":null,)"
                                       R"("map":{},"text":""})"));
}

TEST(JsonWriterTest, OmitEmpty) {
  JsonWriter w;
  w.BeginObject();
  w.OmitEmpty("s", std::string());
  // A string literal arrives as a char array; it converts to string_view and so is judged as a
  // string.
  w.OmitEmpty("c", "");
  w.OmitEmpty("i", 0);
  w.OmitEmpty("u", uint64_t{0});
  w.OmitEmpty("d", 0.0);
  w.OmitEmpty("b", false);
  w.OmitEmpty("v", std::vector<std::string>{});
  w.OmitEmpty("m", std::map<std::string, std::string>{});
  w.OmitEmpty("o", std::optional<int>{});
  w.OmitEmpty("sticky", Sticky{});
  w.OmitEmpty("record", Child{});  // records without a hook are never empty
  // Only presence counts for an optional, so this 0 is written although the plain 0 for "i" is
  // dropped.
  w.OmitEmpty("present", std::optional<int>{0});
  w.OmitEmpty("neg", -1);
  w.OmitEmpty("set", Sticky{true});
  w.EndObject();
  EXPECT_THAT(w.Finish(),
              IsOkAndHolds(R"({"record":{"name":""},"present":0,"neg":-1,"set":true})"));
}

TEST(JsonWriterTest, Indented) {
  JsonWriter w = JsonWriter::Indented("> ", "  ");
  w.BeginObject();
  w.Field("id", "abc");
  w.Field("names", std::vector<std::string>{"a", "b"});
  w.Field("none", std::vector<std::string>{});
  w.Field("obj", std::map<std::string, int>{});
  // Key() followed by BeginObject() builds a nested object by hand, without a type or map to pass
  // to Field().
  w.Key("nested");
  w.BeginObject();
  // The members of this Child are four levels deep (root, nested, list, record), so their lines
  // start with the prefix and four indents, eight spaces.
  w.Field("deep", std::vector<Child>{{"n", 1}});
  w.EndObject();
  w.EndObject();
  EXPECT_THAT(w.Finish(), IsOkAndHolds("{\n"
                                       ">   \"id\": \"abc\",\n"
                                       ">   \"names\": [\n"
                                       ">     \"a\",\n"
                                       ">     \"b\"\n"
                                       ">   ],\n"
                                       ">   \"none\": [],\n"
                                       ">   \"obj\": {},\n"
                                       ">   \"nested\": {\n"
                                       ">     \"deep\": [\n"
                                       ">       {\n"
                                       ">         \"name\": \"n\",\n"
                                       ">         \"size\": 1\n"
                                       ">       }\n"
                                       ">     ]\n"
                                       ">   }\n"
                                       "> }"));
}

TEST(JsonWriterTest, RawIsCompactedAndEscaped) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", "null"},
      {" 1 ", "1"},
      {"-0.5e+10", "-0.5e+10"},
      {" { \"a\" : [ 1 , true , null ] ,\n\t\"b\":{} } ", R"({"a":[1,true,null],"b":{}})"},
      {R"("\u0041<\/x>&")", R"("\u0041\u003c\/x\u003e\u0026")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"[[],[[]]]", "[[],[[]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    JsonWriter w;
    w.BeginArray();
    w.Raw(c.raw);
    // A value after the raw one shows that Raw() counts as a single element, so exactly one comma
    // follows it.
    w.Int(2);
    w.EndArray();
    EXPECT_THAT(w.Finish(), IsOkAndHolds("[" + c.want + ",2]"));
  }
}

TEST(JsonWriterTest, HTMLEscapingCanBeTurnedOff) {
  JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  // The setting applies to keys as well as values.
  w.Field("<k>", "a<b>&c\xe2\x80\xa8");
  w.Key("raw");
  // An escape already present in raw text stays, while the bare `<` beside it is left alone.
  w.Raw(R"("<\u003c&")");
  w.EndObject();
  // U+2028 stays escaped: it ends a line in scripts that embed the text.
  EXPECT_THAT(w.Finish(), IsOkAndHolds(R"({"<k>":"a<b>&c\u2028","raw":"<\u003c&"})"));
}

TEST(JsonWriterTest, RawIsReindented) {
  JsonWriter w = JsonWriter::Indented("", "\t");
  w.BeginObject();
  w.Key("raw");
  // The raw object starts one level deep, so its members get two tabs and the list elements three,
  // continuing the surrounding indentation.
  w.Raw(R"({"a":[1,2],"e":[]})");
  w.EndObject();
  EXPECT_THAT(w.Finish(), IsOkAndHolds("{\n\t\"raw\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t2\n\t\t],\n"
                                       "\t\t\"e\": []\n\t}\n}"));
}

TEST(JsonWriterTest, InvalidRawFails) {
  for (std::string raw : std::vector<std::string>{"{", "[1,]", "{\"a\" 1}", "{a:1}", "01", "1.", "-", "tru", "\"a\x01\"",
                          "\"\\x\"", "\"\\u12g4\"", "1 2", "[1}", std::string(20000, '[')}) {
    // Shortened so that a failure does not print 20000 brackets.
    SCOPED_TRACE(raw.substr(0, 20));
    JsonWriter w;
    w.BeginObject();
    w.Key("r");
    w.Raw(raw);
    w.EndObject();
    // Nothing of the rejected text remains, not even a valid beginning such as the 1 of "1 2"; a
    // null fills the member, and the object still closes.
    EXPECT_EQ(w.str(), R"({"r":null})");
    EXPECT_THAT(w.Finish(), ErrorMessage(HasSubstr("json: ")));
  }
  // Deep nesting alone is no fault: 9000 balanced levels pass through unchanged.
  std::string deep = std::string(9000, '[') + std::string(9000, ']');
  JsonWriter w;
  w.Raw(deep);
  EXPECT_THAT(w.Finish(), IsOkAndHolds(deep));
}

TEST(JsonWriterTest, MisuseIsReported) {
  // Shared by the blocks where the calls themselves are out of order, as opposed to bad data.
  auto internal = ErrorMessage(HasSubstr("Internal error"));
  {
    JsonWriter w;
    w.BeginObject();
    w.String("value without key");
    w.EndObject();
    EXPECT_THAT(w.Finish(), internal);
  }
  {
    JsonWriter w;
    w.BeginArray();
    w.Key("k");
    w.EndArray();
    EXPECT_THAT(w.Finish(), internal);
  }
  {
    JsonWriter w;
    w.BeginObject();
    w.Key("k");
    w.EndObject();  // key without value
    EXPECT_THAT(w.Finish(), internal);
  }
  {
    JsonWriter w;
    w.BeginArray();
    EXPECT_THAT(w.Finish(), internal);
  }
  {
    JsonWriter w;
    // A document holds one top-level value, so the second Int() is the fault.
    w.Int(1);
    w.Int(2);
    EXPECT_THAT(w.Finish(), internal);
  }
  {
    JsonWriter w;
    w.Fail(Error::New("record fault"));
    // Writing may go on after Fail(); a later valid value does not clear the recorded fault.
    w.Int(1);
    EXPECT_THAT(w.Finish(), ErrorMessage("record fault"));
  }
}

}  // namespace
}  // namespace base
