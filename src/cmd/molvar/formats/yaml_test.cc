/*
 * Feeds small JSON documents to JSONToYAML and compares the complete YAML text, so key order,
 * quoting, indentation and the closing line feed are all pinned down. The tests are tables of
 * input and expected output: one for document structure, one for how a single text is quoted, one
 * for line breaks and folding. A last test covers input that does not parse.
 */
#include "cmd/molvar/formats/yaml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::formats {
namespace {

using testing_support::IsOkAndHolds;

TEST(YAMLTest, Documents) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"b":1,"a":2})", "a: 2\nb: 1\n"},
      // Natural key order: other characters before letters, digit runs as
      // numbers.
      {R"({"a10":0,"a2":0,"B":0,"b":0,"_x":0,"1":0})",
       "_x: 0\n\"1\": 0\nB: 0\na2: 0\na10: 0\nb: 0\n"},
      {R"({"m":{"x":1},"l":["a",{"k":"v","j":1}],"e":{},"z":[]})",
       "e: {}\nl:\n- a\n- j: 1\n  k: v\nm:\n  x: 1\nz: []\n"},
      {R"({"s":[["a","b"],[]]})", "s:\n- - a\n  - b\n- []\n"},
      {R"({"s":[{"m":{"k":["x"]}}]})", "s:\n- m:\n    k:\n    - x\n"},
      {"{}", "{}\n"},
      {R"(["a",1])", "- a\n- 1\n"},
      {R"({"true":1,"":2,"a b":3})", "\"\": 2\na b: 3\n\"true\": 1\n"},
      // Numbers read back as numbers: integers stay, floats take the
      // shortest form.
      {R"({"i":16777216000,"f":1.5,"g":1e+21,"h":100000000000000000000,"t":true,"n":null})",
       // "n" reads back as false: quoted as a key too.
       "f: 1.5\ng: 1e+21\nh: 1e+20\ni: 16777216000\n\"n\": null\nt: true\n"},
  };
  for (const auto& c : cases) {
    // Puts the input into failure messages, since the loop shares one expectation among the
    // table's rows.
    SCOPED_TRACE(c.json);
    EXPECT_THAT(JSONToYAML(c.json), IsOkAndHolds(c.want));
  }
}

TEST(YAMLTest, TextsArePlainOnlyWhenTheyReadBackAsThemselves) {
  // `want` is just the scalar as it appears after "k: "; the loop adds the key and the line feed.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"hello world", "hello world"},
      {"it's", "it's"},
      {"say \"hi\"", "say \"hi\""},
      {"a,b", "a,b"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"/var/lib/containers/storage", "/var/lib/containers/storage"},
      {"overlay.override_kernel_check=true", "overlay.override_kernel_check=true"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"0x1F", "\"0x1F\""},
      {"1.5", "\"1.5\""},
      {"12345.67", "\"12345.67\""},
      {".5", "\".5\""},
      {"1:20", "\"1:20\""},
      {"2017-07-14T02:40:00.5Z", "\"2017-07-14T02:40:00.5Z\""},
      {"2017-07-14", "\"2017-07-14\""},
      {"2017-13-14", "2017-13-14"},
      {"4.19.0-21-amd64", "4.19.0-21-amd64"},
      {"- x", "'- x'"},
      {"a: b", "'a: b'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"'q", "'''q'"},
      {"#x", "'#x'"},
      {"a #b", "'a #b'"},
      {"@x", "'@x'"},
      {"---", "'---'"},
      {"tab\there", "\"tab\\there\""},
      {"\xf0\x9f\x98\x80", "\"\\U0001F600\""},
      {"bell\x07", "\"bell\\a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string json = "{\"k\":\"";
    // The byte must be unsigned: as a negative char, 0xc3 would pass the `< 0x20` test below and
    // be escaped instead of being copied as part of its UTF-8 sequence.
    for (unsigned char ch : c.text) {
      if (ch == '"' || ch == '\\') {
        json += '\\';
        json += static_cast<char>(ch);
      } else if (ch < 0x20) {
        json += fmt::format("\\u{:04x}", ch);
      } else {
        json += static_cast<char>(ch);
      }
    }
    json += "\"}";
    EXPECT_THAT(JSONToYAML(json), IsOkAndHolds("k: " + c.want + "\n"));
  }
}

TEST(YAMLTest, LinesAndFolding) {
  std::string words;
  for (int i = 0; i < 20; ++i) words += i ? " word" : "word";
  std::string first_line = "key:";
  // "key:" plus 15 words of five columns each ends at column 79, so the 16th word still goes on
  // this line and ends it at column 84. The fold comes at the next blank, leaving four of the 20
  // words for the second line.
  for (int i = 0; i < 16; ++i) first_line += " word";
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"key":")" + words + R"("})", first_line + "\n  word word word word\n"},
      {R"({"key":"multi\nline"})", "key: |-\n  multi\n  line\n"},
      {R"({"key":"ends\n"})", "key: |\n  ends\n"},
      {R"({"key":"a\n\n"})", "key: |+\n  a\n\n"},
      {R"({"key":" a\nb"})", "key: |2-\n   a\n  b\n"},
      {R"({"a\nb":1})", "? |-\n  a\n  b\n: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(JSONToYAML(c.json), IsOkAndHolds(c.want));
  }
}

TEST(YAMLTest, InvalidJSONIsAnError) {
  auto r = JSONToYAML("{");
  // Must be an ASSERT: the next line reads the error, which a successful result does not have.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace cmd::molvar::formats
