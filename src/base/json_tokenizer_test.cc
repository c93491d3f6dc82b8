/*
 * Tests the tokenizer and ValidateJson() through their public calls. Tokens() flattens a whole
 * input into strings ending with "end" or an error, which the grammar tests compare. The tests of
 * NextValue(), More() and error offsets step a JsonTokenizer by hand, because there the order of
 * calls matters. Malformed inputs go through both Next() and ValidateJson(), which must give the
 * same message.
 */
#include "base/json_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOk;

// The whole input as "kind:text" entries, ending with "end" or the error.
std::vector<std::string> Tokens(std::string_view in) {
  // Indexed by the numeric value of JsonTokenKind, so the order must follow that enum.
  static const char* const kNames[] = {"{",      "}",    "[",    "]",  "string",
                                       "number", "bool", "null", "end"};
  std::vector<std::string> out;
  JsonTokenizer t(in);
  for (;;) {
    Result<JsonToken> tok = t.Next();
    if (!tok.ok()) {
      out.push_back("error:" + tok.error().Message());
      return out;
    }
    auto kind = static_cast<int>(tok->kind);
    if (tok->kind == JsonTokenKind::kString || tok->kind == JsonTokenKind::kNumber ||
        tok->kind == JsonTokenKind::kBool) {
      out.push_back(std::string(kNames[kind]) + ":" + tok->text);
    } else {
      // For delimiters and null the table's name is also the token's text; kEnd alone has an empty
      // one.
      EXPECT_EQ(tok->text, tok->kind == JsonTokenKind::kEnd ? "" : kNames[kind]);
      out.push_back(kNames[kind]);
    }
    // Without this return the loop would not end, since Next() repeats kEnd.
    if (tok->kind == JsonTokenKind::kEnd) return out;
  }
}

using V = std::vector<std::string>;

// Colons and commas leave no entry in the lists. The \t inside the raw literal is a JSON escape,
// while the one in the expected list is a real tab.
TEST(JsonTokenizerTest, DeliversEveryTokenKind) {
  EXPECT_EQ(Tokens(R"( {"a" : [1, -2.5e+3, true, false, null, "x\ty"], "b":{}} )"),
            (V{"{", "string:a", "[", "number:1", "number:-2.5e+3", "bool:true", "bool:false",
               "null", "string:x\ty", "]", "string:b", "{", "}", "}", "end"}));
  EXPECT_EQ(Tokens("0"), (V{"number:0", "end"}));
  EXPECT_EQ(Tokens(R"("top")"), (V{"string:top", "end"}));
  EXPECT_EQ(Tokens("[[]]"), (V{"[", "[", "]", "]", "end"}));
}

// The first two calls take the braces; after that the end is a lasting state and not a token given
// once.
TEST(JsonTokenizerTest, EndOfInputRepeats) {
  JsonTokenizer t("{}");
  ASSERT_OK(t.Next());
  ASSERT_OK(t.Next());
  for (int i = 0; i < 2; ++i) {
    Result<JsonToken> end = t.Next();
    ASSERT_OK(end);
    EXPECT_EQ(end->kind, JsonTokenKind::kEnd);
  }
}

TEST(JsonTokenizerTest, UnescapesStrings) {
  struct Case {
    const char* in;
    // A std::string, because the last case expects a NUL byte, at which a C string would end.
    std::string want;
  };
  // Raw literals hand the backslashes to the tokenizer, while the cases with plain literals put
  // the bytes themselves into the input. The "A" stands apart because \xbd would otherwise take it
  // as a further hex digit.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // a lone high surrogate
      {R"("\ude00\ud83d\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},                                           // lone low, then high
      {"\"a\xff\xc3\"", "a\xef\xbf\xbd\xef\xbf\xbd"},  // invalid UTF-8 bytes
      {"\"\xc3\xa9\"", "\xc3\xa9"},                    // valid UTF-8 kept
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    JsonTokenizer t(c.in);
    Result<JsonToken> tok = t.Next();
    ASSERT_OK(tok);
    EXPECT_EQ(tok->kind, JsonTokenKind::kString);
    EXPECT_EQ(tok->text, c.want);
  }
}

TEST(JsonTokenizerTest, RefusesMalformedInput) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The wording shows which check catches an input: "01" is a complete 0 with a stray 1 behind it,
  // and "1e+" ends early because a sign needs a digit after it.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> got = Tokens(c.in);
    // Only the last entry counts, since tokens before the fault are still delivered: "{} {}" gives
    // both braces first.
    EXPECT_EQ(got.back(), std::string("error:") + c.want);
    EXPECT_THAT(ValidateJson(c.in), ErrorMessage(std::string(c.want)));
  }
}

TEST(JsonTokenizerTest, ErrorsCarryTheOffsetAndStick) {
  // The three good calls give the brace, the key and the number 1; the colon is passed without a
  // token.
  JsonTokenizer t(R"({"a":1 x})");
  ASSERT_OK(t.Next());
  ASSERT_OK(t.Next());
  ASSERT_OK(t.Next());
  Result<JsonToken> bad = t.Next();
  ASSERT_FALSE(bad.ok());
  const JsonSyntaxError* detail = bad.error().As<JsonSyntaxError>();
  ASSERT_NE(detail, nullptr);
  // Counting from 0, the number is at byte 5, the space at 6 and the x at 7.
  EXPECT_EQ(detail->offset, 7u);
  EXPECT_THAT(t.Next(), ErrorMessage(bad.error().Message()));
  EXPECT_THAT(t.NextValue(), ErrorMessage(bad.error().Message()));
}

TEST(JsonTokenizerTest, NextValueGivesRawValuesAsWritten) {
  JsonTokenizer t(R"({ "a" : { "x" : [ 1 , "\u0041" ] } , "b":null,"c":"s" } )");
  ASSERT_OK(t.Next());
  EXPECT_EQ(t.Next()->text, "a");
  EXPECT_EQ(*t.NextValue(), R"({ "x" : [ 1 , "\u0041" ] })");
  EXPECT_EQ(t.Next()->text, "b");
  EXPECT_EQ(*t.NextValue(), "null");
  EXPECT_EQ(t.Next()->text, "c");
  EXPECT_EQ(*t.NextValue(), R"("s")");
  EXPECT_EQ(t.Next()->kind, JsonTokenKind::kObjectEnd);
  EXPECT_EQ(t.Next()->kind, JsonTokenKind::kEnd);

  JsonTokenizer arr("[10, [2], {}]");
  ASSERT_OK(arr.Next());
  EXPECT_EQ(*arr.NextValue(), "10");
  EXPECT_EQ(*arr.NextValue(), "[2]");
  EXPECT_EQ(*arr.NextValue(), "{}");
  // Asking for a fourth element is an error although the array is well formed; More() or Next() is
  // the way to find its end.
  EXPECT_THAT(arr.NextValue(),
              ErrorMessage("invalid character ']' looking for beginning of value"));
}

TEST(JsonTokenizerTest, NextValueChecksTheValueAndItsPlace) {
  // After the brace and the key, NextValue() starts at the colon. The fault lies inside the nested
  // object and comes out with the message Next() gives for it.
  JsonTokenizer bad_inner(R"({"a":{"x":1,}})");
  ASSERT_OK(bad_inner.Next());
  ASSERT_OK(bad_inner.Next());
  EXPECT_THAT(bad_inner.NextValue(),
              ErrorMessage("invalid character '}' looking for beginning of object key string"));

  // Only the brace has been read, so a key is due and a value is refused before the input is
  // looked at.
  JsonTokenizer at_key(R"({"a":1})");
  ASSERT_OK(at_key.Next());
  EXPECT_THAT(at_key.NextValue(), ErrorMessage("a value was read where an object key belongs"));

  JsonTokenizer empty_array("[]");
  ASSERT_OK(empty_array.Next());
  EXPECT_THAT(empty_array.NextValue(),
              ErrorMessage("invalid character ']' looking for beginning of value"));

  // A scalar at the top completes the text, so a second value is trailing data.
  JsonTokenizer after_top("1 2");
  ASSERT_OK(after_top.NextValue());
  EXPECT_THAT(after_top.NextValue(), ErrorMessage("invalid character '2' after top-level value"));
}

TEST(JsonTokenizerTest, MoreTellsWhetherAContainerGoesOn) {
  JsonTokenizer arr(R"([ 1, {"a":[]} , "x" ])");
  // A value does follow, but no container is open.
  EXPECT_FALSE(arr.More());  // not inside a container yet
  ASSERT_OK(arr.Next());
  std::vector<std::string> values;
  while (arr.More()) values.emplace_back(*arr.NextValue());
  // The brackets of the nested value do not end the loop, since NextValue() takes that element
  // whole.
  EXPECT_EQ(values, (V{"1", R"({"a":[]})", R"("x")"}));
  // More() only looked at the "]", so Next() still delivers it.
  EXPECT_EQ(arr.Next()->kind, JsonTokenKind::kArrayEnd);
  EXPECT_FALSE(arr.More());

  JsonTokenizer empty(" [ ] ");
  ASSERT_OK(empty.Next());
  EXPECT_FALSE(empty.More());

  JsonTokenizer obj(R"({"a":1,"b":2})");
  ASSERT_OK(obj.Next());
  std::vector<std::string> keys;
  // Each round must read the key with Next() and the value with NextValue(), so that More() is
  // asked between members.
  while (obj.More()) {
    keys.push_back(obj.Next()->text);
    ASSERT_OK(obj.NextValue());
  }
  EXPECT_EQ(keys, (V{"a", "b"}));

  // A malformed list stops at its fault.
  JsonTokenizer bad("[1 2]");
  ASSERT_OK(bad.Next());
  ASSERT_TRUE(bad.More());
  ASSERT_OK(bad.NextValue());
  // More() says true because the 2 is no closing delimiter; the missing comma is found by the
  // read. The stored error then turns More() false, which is what ends a caller's loop.
  ASSERT_TRUE(bad.More());
  EXPECT_THAT(bad.NextValue(), ErrorMessage("invalid character '2' after array element"));
  EXPECT_FALSE(bad.More());
}

TEST(JsonTokenizerTest, DepthIsBounded) {
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_THAT(ValidateJson(ok), IsOk());
  // Fails at the 10001st "[", before any closing bracket is read.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  EXPECT_THAT(ValidateJson(deep), ErrorMessage("exceeded max depth"));
  // A long flat input reads in linear time and without recursion.
  std::string wide = "[";
  // Each comma costs one nested Next() call that returns before the next comma is reached, so call
  // depth does not grow with the 200000 elements.
  for (int i = 0; i < 200000; ++i) wide += "{},";
  wide += "0]";
  EXPECT_THAT(ValidateJson(wide), IsOk());
}

}  // namespace
}  // namespace base
