/*
 * Exercises the path from JSON text to typed records and back. FromJson parses the text,
 * ReadJsonValue picks a branch by the target's type, and for a record it calls the ReadJson
 * overloads defined here, which fetch their members through ReadField. The tests then cover the
 * edges of that path: null and absent members, key matching, error wording, integer ranges,
 * damaged encoding, and the nesting limit. The later ones send values through JsonWriter, both
 * parsed and as raw bytes, and compare the exact output.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "base/json_writer.h"
#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Must share a namespace with its ReadJson overload, since the reader's templates find that
// function by argument-dependent lookup.
struct Inner {
  std::string name;
  int32_t count = 0;
};
Result<> ReadJson(const Json& v, Inner* in) {
  TRY(ReadField(v, "name", &in->name));
  TRY(ReadField(v, "count", &in->count));
  return Ok();
}

// The fields are chosen so that between them they reach the string, bool, signed, unsigned,
// floating, list, map, optional and nested record branches of ReadJsonValue.
struct Record {
  std::string id;
  bool flag = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::vector<std::string> names;
  std::map<std::string, std::string> labels;
  std::optional<std::string> maybe;
  std::optional<std::vector<std::string>> maybe_list;
  Inner inner;
  std::vector<Inner> inners;
};
// The first failing member ends the read, so members handled before it keep their new values and
// those after it are never looked at.
Result<> ReadJson(const Json& v, Record* r) {
  TRY(ReadField(v, "id", &r->id));
  TRY(ReadField(v, "flag", &r->flag));
  TRY(ReadField(v, "i", &r->i));
  TRY(ReadField(v, "u", &r->u));
  TRY(ReadField(v, "d", &r->d));
  TRY(ReadField(v, "names", &r->names));
  TRY(ReadField(v, "labels", &r->labels));
  TRY(ReadField(v, "maybe", &r->maybe));
  TRY(ReadField(v, "maybe-list", &r->maybe_list));
  TRY(ReadField(v, "inner", &r->inner));
  TRY(ReadField(v, "inners", &r->inners));
  return Ok();
}

TEST(JsonReaderTest, ReadsEveryKind) {
  Record r;
  // The two large integers are the lowest int64 and the highest uint64, which a detour through
  // double would not keep exact. No ReadField call asks for "unknown", so it is skipped whatever
  // it holds.
  ASSERT_OK(FromJson(R"({"id":"abc","flag":true,"i":-9223372036854775808,
      "u":18446744073709551615,"d":2.5e3,"names":["a","b"],"labels":{"k":"v","a":"b"},
      "maybe":"here","maybe-list":[],"inner":{"name":"n","count":7},
      "inners":[{"name":"x"},{"count":2}],"unknown":{"deep":[1,2,3]}})",
                     &r));
  EXPECT_EQ(r.id, "abc");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.d, 2500);
  EXPECT_THAT(r.names, ElementsAre("a", "b"));
  EXPECT_THAT(r.labels, ElementsAre(Pair("a", "b"), Pair("k", "v")));
  EXPECT_EQ(r.maybe, "here");
  // An empty list is a value, so the optional is present and empty; only null would make it
  // absent.
  ASSERT_TRUE(r.maybe_list.has_value());
  EXPECT_TRUE(r.maybe_list->empty());
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.inner.count, 7);
  ASSERT_EQ(r.inners.size(), 2u);
  EXPECT_EQ(r.inners[0].name, "x");
  EXPECT_EQ(r.inners[1].count, 2);
}

TEST(JsonReaderTest, NullAndAbsentLeaveTargetsAlone) {
  Record r;
  r.id = "keep";
  r.i = 5;
  r.names = {"old"};
  r.maybe = "gone";
  r.inner.name = "inner";
  // For most targets null returns before the kind is checked, so even a list or a record accepts
  // it. An optional tests for null first and resets itself.
  ASSERT_OK(FromJson(R"({"id":null,"i":null,"names":null,"maybe":null,"inner":null})", &r));
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.i, 5);
  EXPECT_THAT(r.names, ElementsAre("old"));
  EXPECT_EQ(r.maybe, std::nullopt);  // an optional reads null as absent
  EXPECT_EQ(r.inner.name, "inner");
  // A top-level null takes the same early return, so the record's ReadJson is not called.
  ASSERT_OK(FromJson("null", &r));
  EXPECT_EQ(r.id, "keep");
}

TEST(JsonReaderTest, MapsAddToExistingEntries) {
  std::map<std::string, int> m{{"old", 1}, {"b", 0}};
  ASSERT_OK(FromJson(R"({"b":2,"c":3})", &m));
  EXPECT_THAT(m, ElementsAre(Pair("b", 2), Pair("c", 3), Pair("old", 1)));
}

TEST(JsonReaderTest, KeysMatchExactlyThenIgnoringCase) {
  // An exact key wins wherever it stands; only without one does the scan in document order take
  // the first key equal in ASCII folding, so "iD" beats a later "Id". A key repeated exactly has
  // one slot in the parsed object, which the later value overwrites.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"ID":"upper"})", "upper"},
      {R"({"Id":"mixed","id":"exact"})", "exact"},
      {R"({"id":"exact","ID":"upper"})", "exact"},
      {R"({"iD":"first","Id":"second"})", "first"},
      {R"({"idx":"other"})", ""},
      {R"({"id":"a","id":"last duplicate"})", "last duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    ASSERT_OK(FromJson(c.text, &r));
    EXPECT_EQ(r.id, c.want);
  }
}

TEST(JsonReaderTest, WrongTypesNameFieldAndTypes) {
  // The kind is checked before the range, so only numbers that fail as integers are quoted with
  // their value. 1e3 is stored as a float and refused although it is whole. List and map elements
  // report the field of their container, while a nested record reports its own member, "count",
  // with no path before it.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":1})", R"(cannot unmarshal number into field "id" of type string)"},
      {R"({"flag":"yes"})", R"(cannot unmarshal string into field "flag" of type bool)"},
      {R"({"i":"1"})", R"(cannot unmarshal string into field "i" of type int64)"},
      {R"({"i":1.5})", R"(cannot unmarshal number 1.5 into field "i" of type int64)"},
      {R"({"i":1e3})", R"(cannot unmarshal number 1000 into field "i" of type int64)"},
      {R"({"i":9223372036854775808})",
       R"(cannot unmarshal number 9223372036854775808 into field "i" of type int64)"},
      {R"({"u":-1})", R"(cannot unmarshal number -1 into field "u" of type uint64)"},
      {R"({"d":true})", R"(cannot unmarshal bool into field "d" of type float64)"},
      {R"({"names":"a"})", R"(cannot unmarshal string into field "names" of type list)"},
      {R"({"names":["a",2]})", R"(cannot unmarshal number into field "names" of type string)"},
      {R"({"labels":[]})", R"(cannot unmarshal array into field "labels" of type map)"},
      {R"({"labels":{"k":1}})", R"(cannot unmarshal number into field "labels" of type string)"},
      {R"({"maybe":{}})", R"(cannot unmarshal object into field "maybe" of type string)"},
      {R"({"inner":[]})", R"(cannot unmarshal array into field "inner" of type object)"},
      {R"({"inner":{"count":2147483648}})",
       R"(cannot unmarshal number 2147483648 into field "count" of type int32)"},
      {R"([])", R"(cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    auto res = FromJson(c.text, &r);
    EXPECT_THAT(res, ErrorMessage(c.message));
    // Guards the error() call, so that a read which wrongly succeeds is reported by the
    // expectation above and the remaining cases still run.
    if (!res) {
      EXPECT_NE(res.error().As<JsonTypeError>(), nullptr);
    }
  }
}

TEST(JsonReaderTest, IntegerRanges) {
  int8_t s8 = 0;
  EXPECT_OK(FromJson("-128", &s8));
  EXPECT_EQ(s8, -128);
  // Negative numbers are held as signed and compared with the minimum, while 128 below is held as
  // unsigned and compared with the maximum of 127; the two failures thus take different branches
  // of ReadInteger.
  EXPECT_THAT(FromJson("-129", &s8), ErrorMessage(HasSubstr("of type int8")));
  EXPECT_THAT(FromJson("128", &s8), ErrorMessage(HasSubstr("of type int8")));
  uint16_t u16 = 0;
  EXPECT_OK(FromJson("65535", &u16));
  EXPECT_EQ(u16, 65535);
  EXPECT_THAT(FromJson("65536", &u16), ErrorMessage(HasSubstr("number 65536")));
  int64_t s64 = 0;
  EXPECT_OK(FromJson("9223372036854775807", &s64));
  EXPECT_EQ(s64, std::numeric_limits<int64_t>::max());
}

TEST(JsonReaderTest, EncodingFaultsReadAsReplacement) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u00e9\\ud800")", "\xc3\xa9\\ud800"},  // an escaped backslash, not an escape
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s;
    ASSERT_OK(FromJson(c.text, &s));
    EXPECT_EQ(s, c.want);
    // The value can be written back without a fault.
    EXPECT_THAT(ToJson(s), IsOk());
  }
}

TEST(JsonReaderTest, SyntaxErrorsAreValues) {
  // The lone \xff stands outside any string, so it is not replaced and the parser refuses it. The
  // long runs of brackets are stopped by the depth count at the 1001st, before the parser sees
  // them.
  for (std::string text : std::vector<std::string>{"", "{", "[1,]", "{\"a\":}", "tru", "1 2",
                                                    "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "\xff",
                                                    std::string(10001, '['),
                                                    std::string(10001, '{')}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THAT(ParseJson(text), ErrorMessage(HasSubstr("invalid JSON")));
  }
  // Deep but within bounds parses.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(ParseJson(deep), IsOk());
}

TEST(JsonReaderTest, FirstValueOnlyIgnoresWhatFollows) {
  // Parsing stops after one complete value, so the bytes behind it need not be JSON. They are
  // still scanned beforehand, however, and brackets among them count towards the nesting limit.
  struct Case {
    std::string text;
    Json want;
  } cases[] = {
      {R"({"a":1} {"a":2})", Json::parse(R"({"a":1})")},
      {"{\"a\":1}\ngarbage \xff [", Json::parse(R"({"a":1})")},
      {"  [1,2]x", Json::parse("[1,2]")},
      {"\"s\"\"t\"", Json("s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseFirstJson(c.text), IsOkAndHolds(c.want));
  }
  for (std::string text :
       std::vector<std::string>{"", "   ", "{\"a\":", "x{}", std::string(10001, '[')}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THAT(ParseFirstJson(text), ErrorMessage(HasSubstr("invalid JSON")));
  }
}

// Whatever the reader accepts, the library then copies, compares and dumps
// recursively: the nesting limit must leave room for that on a thread's
// stack in every build, the sanitizer one included.
TEST(JsonReaderTest, NestingLimitHoldsForWhatIsAccepted) {
  // Repeats kMaxDepth of json_reader.cc, which is local to that file, so the two must change
  // together.
  constexpr int kLimit = 1000;
  // Two objects, then arrays down to `depth` levels in all.
  auto nested = [](int depth) {
    // The two objects take two levels, so a depth of 1000 gives 998 arrays and 1001 gives 999, one
    // level too many.
    return "{\"flags\":{\"f\":" + std::string(depth - 2, '[') + "1" +
           std::string(depth - 2, ']') + "}}";
  };
  EXPECT_THAT(ParseJson(nested(kLimit + 1)), ErrorMessage(HasSubstr("exceeded max depth")));
  // Runs on a second thread because its stack may be smaller than the main one, and the copy,
  // comparison and dump all recurse there.
  std::thread worker([&] {
    auto v = ParseJson(nested(kLimit));
    ASSERT_OK(v);
    std::map<std::string, Json> flags;
    ASSERT_OK(ReadJsonValue((*v)["flags"], &flags));
    Json copy = *v;
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(flags.at("f"), (*v)["flags"]["f"]);
    EXPECT_FALSE(copy.dump().empty());
  });
  worker.join();
}

TEST(JsonReaderTest, WriterOutputReadsBack) {
  JsonWriter w;
  w.BeginObject();
  w.Field("id", std::string("<id>&\xe2\x80\xa8"));
  w.Field("names", std::vector<std::string>{"x\n", "\x01"});
  w.Field("d", 1e-7);
  w.Field("maybe-list", std::optional<std::vector<std::string>>());
  w.EndObject();
  std::string text = ASSERT_OK_AND_GET(w.Finish());
  Record r;
  // Set beforehand so that the test can tell null from a missing member: only a written null
  // resets it, while a missing one would leave "set" in place.
  r.maybe_list = std::vector<std::string>{"set"};
  ASSERT_OK(FromJson(text, &r));
  EXPECT_EQ(r.id, "<id>&\xe2\x80\xa8");
  EXPECT_THAT(r.names, ElementsAre("x\n", "\x01"));
  EXPECT_EQ(r.d, 1e-7);
  EXPECT_EQ(r.maybe_list, std::nullopt);
}

TEST(JsonReaderTest, FreeFormValuesWriteBackSorted) {
  Json v = ASSERT_OK_AND_GET(ParseJson(
      R"({"z":[1,-2,18446744073709551615,0.5,true,null],"a":{"y":"<>","b":{}},"m":"\u00e9"})"));
  JsonWriter w;
  w.BeginObject();
  // A default Json is null, the one parsed value that counts as empty, so no "absent" member is
  // written.
  w.OmitEmpty("absent", Json());
  w.OmitEmpty("v", v);
  w.EndObject();
  EXPECT_EQ(ASSERT_OK_AND_GET(w.Finish()), R"({"v":{"a":{"b":{},"y":"\u003c\u003e"},"m":")"
                                       "\xc3\xa9"
                                       R"(","z":[1,-2,18446744073709551615,0.5,true,null]}})");
  // Nesting as deep as the reader allows is written without recursion.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THAT(ToJson(ASSERT_OK_AND_GET(ParseJson(deep))), IsOkAndHolds(deep));
}

TEST(JsonReaderTest, FindMemberOnNonObjects) {
  Json arr = Json::array({1});
  EXPECT_EQ(FindMember(arr, "0"), nullptr);
  Json obj = ASSERT_OK_AND_GET(ParseJson(R"({"Key":1})"));
  // The result points into obj, so it is valid only while obj lives and is not modified.
  const Json* m = FindMember(obj, "KEY");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, 1);
}

TEST(JsonReaderTest, RawValuesKeepTheirBytes) {
  const std::string text =
      "{ \"b\" : {\"x\": [1.0e+2, \"\\u00e9\\/\"] }, \"a\":\"<&>\",\n"
      "  \"k\\u0065y\": -0.50 ,\"b\":null, \"e\" : \"\xff\", \"n\" : {} , \"t\":true}";
  auto members = RawObjectMembers(text);
  ASSERT_THAT(members, IsOk());
  std::vector<std::pair<std::string, RawJson>> want = {
      {"b", {"{\"x\": [1.0e+2, \"\\u00e9\\/\"] }"}},
      {"a", {"\"<&>\""}},
      {"key", {"-0.50"}},
      {"b", {"null"}},  // a repeated key, each time it appears
      {"e", {"\"\xff\""}},
      {"n", {"{}"}},
      {"t", {"true"}},
  };
  EXPECT_EQ(*members, want);

  // Written, raw values are compacted and get the escapes of every string,
  // their other bytes left as they are; a map of them is sorted by key.
  std::map<std::string, RawJson> m;
  for (const auto& [k, v] : *members) m[k] = v;  // the last repeated key wins
  m["z"] = RawJson{};
  EXPECT_THAT(ToJson(m), IsOkAndHolds(R"({"a":"\u003c\u0026\u003e","b":null,"e":")"
                                      "\xff"
                                      R"(","key":-0.50,"n":{},"t":true,"z":null})"));
  JsonWriter w;
  w.BeginObject();
  w.OmitEmpty("empty", RawJson{});
  w.OmitEmpty("x", RawJson{"[ 1 ]"});
  w.EndObject();
  EXPECT_THAT(w.Finish(), IsOkAndHolds(R"({"x":[1]})"));

  // The string "]" checks that a bracket inside quotes does not end the array.
  auto elements = RawArrayElements(" [ {\"a\" : [ ]} ,\"]\" , 3 ] ");
  ASSERT_THAT(elements, IsOk());
  EXPECT_EQ(*elements, (std::vector<RawJson>{{"{\"a\" : [ ]}"}, {"\"]\""}, {"3"}}));
  EXPECT_THAT(RawArrayElements("[]"), IsOkAndHolds(std::vector<RawJson>{}));
  EXPECT_THAT(RawArrayElements("null"), IsOkAndHolds(std::vector<RawJson>{}));
  EXPECT_THAT(RawObjectMembers(" null "), IsOkAndHolds(testing::IsEmpty()));
  EXPECT_THAT(RawObjectMembers("{ }"), IsOkAndHolds(testing::IsEmpty()));
  EXPECT_THAT(RawObjectMembers("[1]"),
              ErrorMessage(HasSubstr("cannot unmarshal array into")));
  EXPECT_THAT(RawArrayElements("{}"), ErrorMessage(HasSubstr("cannot unmarshal object into")));
  EXPECT_FALSE(RawObjectMembers("{\"a\":1,}").ok());
  // The object itself is complete here; the further token asked for after its end is what makes
  // the stray x fail.
  EXPECT_FALSE(RawObjectMembers("{\"a\":1} x").ok());
}

}  // namespace
}  // namespace base
