/*
 * Checks the JSON forms of StrSlice in both directions: what reading makes of lists, single
 * strings, null and missing members, which values it refuses, and what writing gives back. Reading
 * goes through a small struct with one member, so the lookup by key is covered too.
 */
#include "image/pkg/strslice/strslice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace image::pkg::strslice {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Holder {
  StrSlice Cmd;
};
base::Result<> ReadJson(const base::Json& v, Holder* out) {
  return base::ReadField(v, "Cmd", &out->Cmd);
}

TEST(StrSliceTest, ReadsAListOrOneString) {
  struct Case {
    std::string json;
    std::optional<std::vector<std::string>> want;
  };
  // A null inside the list becomes an empty string, while a null in place of the list leaves it
  // absent. Text with blanks stays one element, and the key matches in lower case as well.
  const Case cases[] = {
      {R"({"Cmd":["sh","-c"]})", std::vector<std::string>{"sh", "-c"}},
      {R"({"Cmd":"echo hello world"})", std::vector<std::string>{"echo hello world"}},
      {R"({"Cmd":[]})", std::vector<std::string>{}},
      {R"({"Cmd":[null,"a"]})", std::vector<std::string>{"", "a"}},
      {R"({"Cmd":null})", std::nullopt},
      {R"({"cmd":"lower-case key"})", std::vector<std::string>{"lower-case key"}},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Holder h;
    ASSERT_THAT(base::FromJson(c.json, &h), IsOk());
    EXPECT_EQ(h.Cmd.list, c.want);
  }
}

// In ["a",3] the first element fits, but the 3 makes the reader give up on the list; the array is
// then tried as a string, which yields the same error as for the other values.
TEST(StrSliceTest, RefusesWhatIsNeitherAListOfStringsNorAString) {
  for (std::string json : {R"({"Cmd":3})", R"({"Cmd":["a",3]})", R"({"Cmd":{"a":"b"}})",
                           R"({"Cmd":true})"}) {
    SCOPED_TRACE(json);
    Holder h;
    auto r = base::FromJson(json, &h);
    EXPECT_THAT(r, ErrorMessage(HasSubstr("of type string")));
    // Stops here on success, since r.error() below needs a failed result.
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().As<base::JsonTypeError>(), nullptr);
    EXPECT_EQ(r.error().As<base::JsonTypeError>()->field, "Cmd");
  }
}

TEST(StrSliceTest, WritesAListOrNull) {
  EXPECT_EQ(*base::ToJson(StrSlice()), "null");
  EXPECT_EQ(*base::ToJson(StrSlice(std::vector<std::string>{})), "[]");
  EXPECT_EQ(*base::ToJson(StrSlice{"/bin/sh", "-c", "a<b"}), R"(["/bin/sh","-c","a\u003cb"])");

  // An empty list is written as [] by itself but left out by OmitEmpty, just like an absent one.
  base::JsonWriter w;
  w.BeginObject();
  w.OmitEmpty("absent", StrSlice());
  w.OmitEmpty("empty", StrSlice(std::vector<std::string>{}));
  w.OmitEmpty("one", StrSlice{"x"});
  w.EndObject();
  EXPECT_EQ(*w.Finish(), R"({"one":["x"]})");
  EXPECT_THAT(StrSlice{"x"}.values(), ElementsAre("x"));
  EXPECT_TRUE(StrSlice().values().empty());
}

}  // namespace
}  // namespace image::pkg::strslice
