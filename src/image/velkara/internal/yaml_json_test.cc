#include "image/velkara/internal/yaml_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace image::velkara::internal {
namespace {

using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;

TEST(YAMLToJSONTest, ResolvesScalarsAsYAML11) {
  struct Case {
    std::string yaml;
    std::string json;
  };
  const Case cases[] = {
      {"", "null"},
      {"# only a comment\n", "null"},
      {"a: b", R"({"a":"b"})"},
      {"a: ~\nb: null\nc:", R"({"a":null,"b":null,"c":null})"},
      {"[yes, No, on, OFF, true, y]", "[true,false,true,false,true,true]"},
      {"[12, -7, 0x1f, 017, 0b101, 1_000, 0]", "[12,-7,31,15,5,1000,0]"},
      {"[1.5, -2e3, 1e-2]", "[1.5,-2000.0,0.01]"},
      {"['yes', \"12\", !!str 13, 08, 1.2.3, .inf]",
       R"(["yes","12","13","08","1.2.3",".inf"])"},
      {"{1: a, true: b}", R"({"1":"a","true":"b"})"},
      {"base: &x {k: v}\ncopy: *x", R"({"base":{"k":"v"},"copy":{"k":"v"}})"},
      {"- a\n- - b\n  - c\n", R"(["a",["b","c"]])"},
      {"token: abc:def", R"({"token":"abc:def"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = YAMLToJSON(c.yaml);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->dump(), c.json);
  }
}

TEST(YAMLToJSONTest, RefusesBadYAMLAndAliasBombs) {
  EXPECT_THAT(YAMLToJSON("a: [b"), ErrorMessage(StartsWith("error converting YAML to JSON: yaml: line ")));
  EXPECT_THAT(YAMLToJSON("a: b\n c: d\n"),
              ErrorMessage(StartsWith("error converting YAML to JSON: yaml: line 2: ")));
  EXPECT_THAT(YAMLToJSON("!!int abc"), ErrorMessage(StartsWith("error converting YAML to JSON")));
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name = 'b'; name <= 'h'; ++name) {
    char prev = static_cast<char>(name - 1);
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        name, prev);
  }
  EXPECT_THAT(YAMLToJSON(bomb), ErrorMessage(::testing::HasSubstr("too many nodes")));
}

}  // namespace
}  // namespace image::velkara::internal
