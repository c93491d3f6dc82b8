/*
 * Checks the output writers by running each on small values and comparing both the text written
 * and the error message. RunWriter is the common path: it points a writer at a string stream,
 * calls Out and returns the two results together, so partial output of a failing writer is tested
 * too. The first two tests walk tables of cases, one over all the writers and one over the way
 * blanks in a row template turn into columns. The last two look closely at one long template with
 * list values and at the JSON form of each kind of value.
 */
#include "cmd/molvar/formats/formats.h"

#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::formats {
namespace {

// In each pair the first name is the one templates use, as in {{.ID}}, and the second is the key
// in JSON and YAML.
const RecordType kRowType("main.row", {{"ID", "id"}, {"Name", "name"}});
const HeaderMap kHeaders = {{"ID", "ID"}, {"Name", "NAME"}};

Value Row(std::string id, std::string name) {
  return Value::RecordOf(kRowType, {Value(id), Value(name)});
}
std::vector<Value> TwoRows() { return {Row("0123456789abcdef", "alpha"), Row("fedcba", "b")}; }

struct Outcome {
  std::string out;
  std::string error;
};

// The stream is local to this function and the writer keeps a pointer to it, so Out must not be
// called directly on a writer that has been through here.
Outcome RunWriter(Writer& w) {
  base::io::StringWriter out;
  w.Stdout = &out;
  auto r = w.Out();
  return {out.str(), r.ok() ? "" : r.error().Message()};
}

// `make` builds the writer only when its case runs. Both wanted texts are compared in each case,
// so a failing case also states what was written before the error.
struct Case {
  std::string name;
  std::function<std::unique_ptr<Writer>()> make;
  std::string want;
  std::string want_error;
};

std::unique_ptr<Writer> Table(std::string tmpl, std::vector<Value> rows = TwoRows()) {
  return std::make_unique<StdoutTemplateArray>(std::move(rows), std::move(tmpl), kHeaders);
}

TEST(FormatsTest, Writers) {
  // The fields are declared with b first on purpose: the YAML case expects a first, which shows
  // that the order of declaration is not kept there. The case's lambda refers to this local type,
  // so it must outlive the writers.
  const RecordType ba("main.ba", {{"b", "b"}, {"a", "a"}});
  // A column is as wide as its widest cell plus 3: the 16 characters of the first ID make 19, so
  // "ID" is followed by 17 blanks and "fedcba" by 13. The positions in the messages count from
  // zero in the row text, after "table" and its blank are gone: in "{{.ID}} {{.Nope}}" the failing
  // field starts at 10.
  Case cases[] = {
      {"table template with two fields", [] { return Table("table {{.ID}} {{.Name}}"); },
       "ID" + std::string(17, ' ') + "NAME\n0123456789abcdef   alpha\nfedcba" +
           std::string(13, ' ') + "b\n",
       ""},
      {"the same without the word table", [] { return Table("{{.ID}} {{.Name}}"); },
       "0123456789abcdef   alpha\nfedcba             b\n", ""},
      {"the word table alone", [] { return Table("table"); }, "\n\n\n", ""},
      {"a blank before table is no table", [] { return Table(" table {{.ID}}"); },
       "   table   0123456789abcdef\n   table   fedcba\n", ""},
      {"table with four characters is no table", [] { return Table("tabl"); }, "tabl\ntabl\n", ""},
      {"pad in a header", [] { return Table("table {{pad .ID 1 1}}"); }, "",
       R"(Template parsing error: template: header:1: function "pad" not defined)"},
      {"split in a header", [] { return Table("table {{split .ID \",\"}}"); }, "",
       R"(Template parsing error: template: header:1: function "split" not defined)"},
      {"join in a header", [] { return Table("table {{join .ID \",\"}}"); }, "",
       R"(Template parsing error: template: header:1: function "join" not defined)"},
      {"header functions give the titles back",
       [] {
         // The header keeps its titles although the same calls change the cells: "AbC" is cut to
         // "Ab" while "ID" stays. The third column is one wider than the first because "abc" is
         // longer than "ID".
         return Table(
             "table {{truncate .ID 2}} {{upper .Name}} {{lower .ID}} {{title .Name}} {{json .ID}}",
             {Row("AbC", "x y")});
       },
       "ID   NAME   ID    NAME   ID\nAb   X Y    abc   X Y    \"AbC\"\n", ""},
      {"row template that does not parse", [] { return Table("{{.ID"); }, "",
       "Template parsing error: template: image:1: unclosed action"},
      {"pad of an empty and of a short text",
       [] {
         // The empty name comes back without padding, so its row is the bar alone; "ab" gets two
         // blanks on each side.
         return Table("{{pad .Name 2 2}}|", {Row("", ""), Row("", "ab")});
       },
       "|\n  ab  |\n", ""},
      {"truncate below, at and above the length",
       [] {
         // The text has 6 bytes: length 3 cuts it, 6 takes all of it, and 7 is longer than the
         // text, which is then returned whole rather than being an error.
         return Table("{{truncate .Name 3}}|{{truncate .Name 6}}|{{truncate .Name 7}}",
                      {Row("", "abcdef")});
       },
       "abc|abcdef|abcdef\n", ""},
      {"negative pad count", [] { return Table("{{pad .Name -1 1}}", {Row("", "ab")}); }, "",
       R"(template: image:1:2: executing "image" at <pad .Name -1 1>: error calling pad: strings: negative Repeat count)"},
      {"negative truncate length", [] { return Table("{{truncate .Name -1}}", {Row("", "ab")}); },
       "",
       R"(template: image:1:2: executing "image" at <truncate .Name -1>: error calling truncate: slice bounds out of range [:-1])"},
      {"split, join, lower, upper and title in rows",
       [] {
         // The split gives "a" and "b", which join to "a+b". In the title, the tabs made from
         // blanks and the hyphen start new words, but the underscore does not.
         return Table(
             "{{join (split .Name \",\") \"+\"}}|{{upper .Name}}|{{lower \"AB\"}}|{{title \"hello "
             "wor_ld x-y\"}}",
             {Row("", "a,b")});
       },
       // The blank inside the string literal became a tab: a column.
       "a+b|A,B|ab|Hello   Wor_ld   X-Y\n", ""},
      {"json in a row keeps < unescaped",
       [] { return Table("{{json .Name}}", {Row("", "a<b&c>")}); }, "\"a<b&c>\"\n", ""},
      {"json writer escapes <", [] { return std::make_unique<JSONStruct>(Row("", "a<b")); },
       "{\n    \"id\": \"\",\n    \"name\": \"a\\u003cb\"\n}\n", ""},
      {"JSON array never filled", [] { return std::make_unique<JSONStructArray>(std::nullopt); },
       "null\n", ""},
      {"JSON array empty", [] { return std::make_unique<JSONStructArray>(std::vector<Value>{}); },
       "[]\n", ""},
      {"JSON array of a row",
       [] { return std::make_unique<JSONStructArray>(std::vector<Value>{Row("i", "n")}); },
       "[\n    {\n        \"id\": \"i\",\n        \"name\": \"n\"\n    }\n]\n", ""},
      {"JSON that cannot be encoded writes nothing",
       [] {
         // The first element can be encoded and the second cannot; still nothing is written, since
         // the text is sent only after the whole value has been encoded.
         return std::make_unique<JSONStruct>(Value::ListOf({Value(1), Value(std::nan(""))}));
       },
       "", "json: unsupported value: NaN"},
      {"YAML lists a before b",
       [&] {
         return std::make_unique<YAMLStruct>(Value::RecordOf(ba, {Value("x"), Value(2)}));
       },
       "a: 2\nb: x\n\n", ""},
      {"YAML of what JSON cannot encode",
       [] { return std::make_unique<YAMLStruct>(Value(std::nan(""))); }, "",
       "error marshaling into JSON: json: unsupported value: NaN"},
      {"single template keeps its blanks",
       [] { return std::make_unique<StdoutTemplate>(Row("i", "n"), "{{.ID}} {{.Name}}"); }, "i n\n",
       ""},
      {"single template that does not parse",
       [] { return std::make_unique<StdoutTemplate>(Row("i", "n"), "{{.ID"); }, "",
       "template parsing error: template: image:1: unclosed action"},
      {"single template with no row functions",
       [] { return std::make_unique<StdoutTemplate>(Row("i", "n"), "{{upper .ID}}"); }, "",
       R"(template parsing error: template: image:1: function "upper" not defined)"},
      {"single template error keeps what was written",
       [] { return std::make_unique<StdoutTemplate>(Row("i", "n"), "{{.ID}} {{.Nope}}"); }, "i ",
       R"(template: image:1:10: executing "image" at <.Nope>: can't evaluate field Nope in type main.row)"},
      {"a failing row leaves the table unflushed", [] { return Table("table {{.ID}} {{.Nope}}"); },
       "",
       R"(template: image:1:10: executing "image" at <.Nope>: can't evaluate field Nope in type main.row)"},
      {"rows before the failing one stay unflushed only while they have columns",
       [] { return Table("{{.ID}}{{if eq .Name \"b\"}}{{.Nope}}{{end}}"); }, "0123456789abcdef\n",
       R"(template: image:1:28: executing "image" at <.Nope>: can't evaluate field Nope in type main.row)"},
      {"a header field missing from the map", [] { return Table("table {{.ID}}|{{.Other}}", {}); },
       "ID|<no value>\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.make();
    Outcome o = RunWriter(*w);
    // The error is compared first and without stopping, so a case that goes wrong shows its
    // message and its output together.
    EXPECT_EQ(o.error, c.want_error);
    EXPECT_EQ(o.out, c.want);
  }
}

// Every blank of a row template becomes a tab, in actions and string
// literals alike; "-}}" swallows the tab after it.
TEST(FormatsTest, BlanksBecomeColumns) {
  // The format "%-20.12s" cuts the ID to 12 characters and fills it to 20, which makes a column of
  // 23. Two blanks in a row enclose an empty cell that still takes its padding of 3, so the name
  // starts at 22 rather than 19. With a blank at the end the name becomes a closed cell too:
  // "alpha" and "b" are both filled to 8.
  struct {
    std::string tmpl, want;
  } cases[] = {
      {"{{.ID}} {{.Name}}", "0123456789abcdef   alpha\nfedcba             b\n"},
      {"{{ .ID | printf \"%-20.12s\" }} {{.Name}}",
       "0123456789ab           alpha\nfedcba                 b\n"},
      {"{{ .ID | printf \"%-20.12s\" }} {{.Name}} ",
       "0123456789ab           alpha   \nfedcba                 b       \n"},
      {"{{printf \"%s %s\" .Name .Name}} {{.ID}}",
       "alpha   alpha   0123456789abcdef\nb       b       fedcba\n"},
      {"{{- .ID -}} {{.Name}}", "0123456789abcdefalpha\nfedcbab\n"},
      {"{{.ID}}  {{.Name}}", "0123456789abcdef      alpha\nfedcba                b\n"},
      {"{{ `a b` }} {{.Name}}", "a   b   alpha\na   b   b\n"},
      {"{{if eq .Name \"b\"}}B{{else}}A{{end}} {{/* c */}}{{.Name}}", "A   alpha\nB   b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // The rows are built anew for each case because the writer takes them over.
    StdoutTemplateArray w(TwoRows(), c.tmpl, kHeaders);
    Outcome o = RunWriter(w);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, c.want);
  }
}

// The list printing rule pads every name inside the brackets, which the
// default images template relies on.
TEST(FormatsTest, ImagesDefaultTemplate) {
  // Digest is a field of the record and has a title, but the template does not print it, so it
  // gets no column.
  static const RecordType images("main.imageOutputParams", {{"ID", "id"},
                                                            {"Name", "names"},
                                                            {"Digest", "digest"},
                                                            {"CreatedAt", "created"},
                                                            {"Size", "size"}});
  HeaderMap headers = {{"ID", "IMAGE ID"},
                       {"Name", "IMAGE NAME"},
                       {"Digest", "DIGEST"},
                       {"CreatedAt", "CREATED AT"},
                       {"Size", "SIZE"}};
  // The adjacent literals form one template. Only single blanks stand between the actions, so
  // there are exactly four columns; the blanks inside the actions turn into tabs as well, which
  // the template parser accepts as spacing.
  std::string tmpl =
      "table {{ .ID | printf \"%-20.12s\" }} {{ .Name | printf \"%-56s\" }} {{ .CreatedAt | printf "
      "\"%-22s\" }} "
      "{{.Size}}";
  // The names are lists, so printf puts them in brackets. The 64 characters of each ID are there
  // to be cut to 12.
  std::vector<Value> rows = {
      Value::RecordOf(images, {Value(std::string(64, 'a')),
                               Value::Strings({"docker.io/library/busybox:latest"}), Value(""),
                               Value("Jul 4, 2017 14:05"), Value("1.2 MB")}),
      Value::RecordOf(images, {Value(std::string(64, 'b')), Value::Strings({"<none>"}), Value(""),
                               Value("Dec 25, 2017 09:05"), Value("600 kB")}),
  };
  StdoutTemplateArray w(rows, tmpl, headers);
  Outcome o = RunWriter(w);
  ASSERT_EQ(o.error, "");
  std::string name1 = "[docker.io/library/busybox:latest" + std::string(56 - 32, ' ') + "]";
  std::string name2 = "[<none>" + std::string(56 - 6, ' ') + "]";
  std::vector<std::string> lines;
  // Out ends every row with a line feed, so `start` lands exactly on the size after the last line,
  // and no empty line is added.
  for (size_t start = 0; start < o.out.size();) {
    size_t nl = o.out.find('\n', start);
    lines.push_back(o.out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // `n` must not be below the length of `s`, because the difference is unsigned.
  auto pad = [](std::string s, size_t n) { return s + std::string(n - s.size(), ' '); };
  // Cells: 20 characters of printf, 58 of the bracketed name, 22 of the
  // date, each column three blanks wider than its widest cell.
  EXPECT_EQ(lines[1],
            pad("aaaaaaaaaaaa", 23) + pad(name1, 61) + pad("Jul 4, 2017 14:05", 25) + "1.2 MB");
  EXPECT_EQ(lines[2],
            pad("bbbbbbbbbbbb", 23) + pad(name2, 61) + pad("Dec 25, 2017 09:05", 25) + "600 kB");
  // The title of the names is plain text, so printf gives it 56 characters without brackets; the
  // rows' 58 still set the column to 61. Nothing follows the size column, so it has no padding.
  EXPECT_EQ(lines[0], pad("IMAGE ID", 23) + pad("IMAGE NAME", 61) + pad("CREATED AT", 25) + "SIZE");
}

TEST(FormatsTest, JSONForms) {
  // The flags at the end show in the output: Gone is left out when empty, and Hidden is left out
  // although it has a value. NoTag has no JSON name and appears under its field name.
  static const RecordType t("main.t", {{"Zeta", "zeta"},
                                       {"Alpha", "alpha"},
                                       {"NilSlice", "nilSlice"},
                                       {"EmptySlice", "emptySlice"},
                                       {"NilMap", "nilMap"},
                                       {"Map", "map"},
                                       {"Ptr", "ptr"},
                                       {"Dur", "dur"},
                                       {"Time", "time"},
                                       {"Zone", "zone"},
                                       {"Gone", "gone", true},
                                       {"Hidden", "", false, true},
                                       {"NoTag"}});
  // Values belong to fields by position, so the two lists must keep the same order and length. The
  // duration is printed in nanoseconds, 90 seconds being 90000000000. Half a second shortens to
  // ".5", and the offset of 7200 seconds prints as "+02:00". Record fields keep their declared
  // order, zeta before alpha, while map keys are sorted as text, which puts "10" before "9" and
  // "B" before "a".
  Value v = Value::RecordOf(
      t,
      {Value("z"), Value(1), Value::NilList(), Value::ListOf({}), Value::NilMap(),
       Value::MapOf(
           {{"10", Value(1)}, {"9", Value(1)}, {"B", Value(0)}, {"a", Value(1)}, {"b", Value(2)}}),
       Value::NilPointer(t), Value::DurationOf(90 * base::kSecond),
       Value::TimeOf(base::Time::Date(2017, 7, 14, 2, 40, 0, 500000000)),
       Value::TimeOf(base::Time::Date(2017, 7, 14, 2, 40, 0, 123456789, 7200)), Value::ListOf({}),
       Value(5), Value("n")});
  // The template holds no blank and the JSON no tab, so the row is one cell and comes out without
  // padding.
  StdoutTemplateArray w({v}, "{{json .}}", {});
  Outcome o = RunWriter(w);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(
      o.out,
      R"({"zeta":"z","alpha":1,"nilSlice":null,"emptySlice":[],"nilMap":null,)"
      R"("map":{"10":1,"9":1,"B":0,"a":1,"b":2},"ptr":null,"dur":90000000000,)"
      R"("time":"2017-07-14T02:40:00.5Z","zone":"2017-07-14T02:40:00.123456789+02:00","NoTag":"n"})"
      "\n");

  // Empty lists and maps stay on one line even in indented output, while a filled list puts each
  // element on its own line, one level deeper. A default Value prints as null.
  JSONStruct indented(Value::MapOf({{"a", Value::ListOf({})},
                                    {"b", Value::MapOf({})},
                                    {"c", Value()},
                                    {"d", Value::ListOf({Value(1)})}}));
  o = RunWriter(indented);
  EXPECT_EQ(
      o.out,
      "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": null,\n    \"d\": [\n        1\n    ]\n}\n");
}

}  // namespace
}  // namespace cmd::molvar::formats
