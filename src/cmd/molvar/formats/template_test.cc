/*
 * Runs template texts against fixed data and compares the output and the error message with
 * literal expectations. Most tests are tables that RunCases feeds through the Execute helper,
 * which folds parse errors and execution errors into one string. The two kinds stay apart by their
 * form: a parse error names just the line ("t:1:"), an execution error adds a column and the
 * failing node ("t:1:2: executing ..."). Tests that need their own functions, a template run
 * several times or a parse that must fail call Template::Parse themselves.
 */
#include "cmd/molvar/formats/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::formats {
namespace {

// Both types stay at namespace scope because record values keep a pointer to their type, not a
// copy. The names "main.Row" and "main.Inner" come back in the expected error texts, and the field
// order is the order in which Row() lists its values.
const RecordType kRow("main.Row", {{"ID"}, {"Names"}, {"Size"}, {"Inner"}, {"M"}, {"F"}, {"B"}});
const RecordType kInner("main.Inner", {{"X"}});

// The values follow the field order of kRow. Inner is a nil pointer, so that printing it ("<nil>")
// and reading a field through it (an error) can both be tested, and M has the one key "k", so that
// "zz" stands for a missing key.
Value Row() {
  return Value::RecordOf(kRow, {Value("abcdef"), Value::Strings({"x", "y"}), Value(int64_t{42}),
                                Value::NilPointer(kInner), Value::MapOf({{"k", Value("v")}}),
                                Value(1.5), Value(true)});
}

struct Run {
  std::string out;
  std::string error;  // empty on success
};

// Parses and executes in one step. A parse error returns at once with an empty output, so a row
// that expects a parse error must also expect no output.
Run Execute(std::string_view text, const Value& data) {
  auto t = Template::Parse("t", text);
  if (!t.ok()) return {"", t.error().Message()};
  Run r;
  // The template writes straight into r.out, so what it wrote before an execution error is kept
  // and is compared too.
  auto e = t->Execute(r.out, data);
  if (!e.ok()) r.error = e.error().Message();
  return r;
}

struct Case {
  std::string text;
  Value data;
  std::string want;        // the output
  std::string want_error;  // the error, when there is one
};

// Uses EXPECT and not ASSERT, so that one failing row doesn't hide the rows after it; the trace
// prints the template text of the failing row. The error is compared even when want_error is
// empty, which makes each such row a check for success as well.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Run r = Execute(c.text, c.data);
    EXPECT_EQ(r.error, c.want_error);
    EXPECT_EQ(r.out, c.want);
  }
}

// A trim marker needs a blank between the dash and the rest: "{{- .ID" trims the text before it,
// while "{{-.ID" is read as the start of a number and fails with "-.I". Constants print by value,
// so 0x1F gives 31, 1e3 gives 1000 and 'a' gives 97. Line numbers count from 1, as the unclosed
// comment after "x\n" shows with t:2.
TEST(TemplateTest, Syntax) {
  RunCases({
      {"a  {{- .ID -}}  b", Row(), "aabcdefb", ""},
      {"a {{- .ID}} b", Row(), "aabcdef b", ""},
      {"a\n\t{{- .ID -}}\n b", Row(), "aabcdefb", ""},
      {"a {{-.ID}} b", Row(), "", R"(template: t:1: bad number syntax: "-.I")"},
      {"a{{/* c */}}b", Row(), "ab", ""},
      {"a {{- /* c */ -}} b", Row(), "ab", ""},
      {"{{\"s\"}} {{`r\\n`}} {{42}} {{-3}} {{1.5}} {{1e3}} {{0x1F}} {{'a'}} {{true}}", Row(),
       "s r\\n 42 -3 1.5 1000 31 97 true", ""},
      {"{{\"a\\tb\\u00e9\"}}", Value(), "a\tb\xc3\xa9", ""},
      {"{{.ID", Row(), "", "template: t:1: unclosed action"},
      {"{{.ID}", Row(), "", "template: t:1: bad character U+007D '}'"},
      {"{{if .}}x", Row(), "", "template: t:1: unexpected EOF"},
      {"{{end}}", Row(), "", "template: t:1: unexpected {{end}}"},
      {"{{nofunc .}}", Row(), "", R"(template: t:1: function "nofunc" not defined)"},
      {"x\n{{/* open", Row(), "", "template: t:2: unclosed comment"},
      {"{{\"abc}}", Row(), "", "template: t:1: unterminated quoted string"},
      {"{{.ID | 3}}", Row(), "", "template: t:1: non executable command in pipeline stage 2"},
      {"{{(.ID}}", Row(), "", "template: t:1: unclosed left paren"},
      {"{{.ID)}}", Row(), "", R"x(template: t:1: unexpected ")" in command)x"},
      {"{{template \"x\"}}", Row(), "", "template: t:1: unexpected <template> in command"},
      {"{{\"a\".X}}", Row(), "", R"(template: t:1: unexpected . after term "\"a\"")"},
      {"{{3.X}}", Row(), "", R"(template: t:1: bad number syntax: "3.X")"},
  });
}

// A missing map key yields "<no value>", but a missing record field is an error. Columns are byte
// offsets from 0 within the line, and a chain of fields reports its last dot even when an earlier
// field fails: "{{.Bad.X}}" reports 6, the place of ".X", although Bad is the unknown name.
TEST(TemplateTest, FieldsAndMaps) {
  // "nilv" is present with a null value while "zz" is absent, and the two differ: ".zz.yy" prints
  // "<no value>", but ".nilv.x" fails as a nil pointer.
  Value map = Value::MapOf({{"a", Value(1)}, {"nilv", Value()}});
  RunCases({
      {"{{.Names}} {{.Size}} {{.F}} {{.B}}", Row(), "[x y] 42 1.5 true", ""},
      {"{{.M}} {{.M.k}} {{.M.zz}}", Row(), "map[k:v] v <no value>", ""},
      {"{{.Nope}}", Row(), "",
       R"(template: t:1:2: executing "t" at <.Nope>: can't evaluate field Nope in type main.Row)"},
      {"{{.Inner}}", Row(), "<nil>", ""},
      {"{{.Inner.X}}", Row(), "",
       R"(template: t:1:8: executing "t" at <.Inner.X>: nil pointer evaluating *main.Inner.X)"},
      {"{{.ID.X}}", Row(), "",
       R"(template: t:1:5: executing "t" at <.ID.X>: can't evaluate field X in type string)"},
      // Output before an execution error stays written.
      {"{{.ID}}\n{{.Bad.X}}", Row(), "abcdef\n",
       R"(template: t:2:6: executing "t" at <.Bad.X>: can't evaluate field Bad in type main.Row)"},
      {"{{.a}} {{.zz}} {{.nilv}}", map, "1 <no value> <no value>", ""},
      {"{{.zz.yy}}", map, "<no value>", ""},
      {"{{.nilv.x}}", map, "",
       R"(template: t:1:7: executing "t" at <.nilv.x>: nil pointer evaluating interface {}.x)"},
      {"{{eq .zz 1}}", map, "false", ""},
      {"{{if .zz}}y{{else}}n{{end}}", map, "n", ""},
      {"{{.zz | printf \"%-20.12s\"}}", map, "%!s(<nil>)", ""},
      {"{{len .zz}}", map, "",
       "template: t:1:2: executing \"t\" at <len .zz>: error calling len: reflect: call of "
       "reflect.Value.Type on zero Value"},
      {"{{.}}", Row(), "{abcdef [x y] 42 <nil> map[k:v] 1.5 true}", ""},
      {"{{.}}",
       Value::MapOf({{"b", Value(2)},
                     {"a", Value(1)},
                     {"s", Value("str")},
                     {"list", Value::ListOf({})},
                     {"nilv", Value()}}),
       "map[a:1 b:2 list:[] nilv:<nil> s:str]", ""},
      {"{{.}}|{{.X}}", Value(), "<no value>|<no value>", ""},
      {"{{.host.hostname}}", Value::MapOf({{"host", Value::MapOf({{"hostname", Value("h1")}})}}),
       "h1", ""},
      {"{{.ID 1}}", Row(), "",
       R"(template: t:1:2: executing "t" at <.ID>: ID has arguments but cannot be invoked as function)"},
  });
}

// With one variable, range assigns the element, with two the index or key and the element; maps
// are walked in key order. The record built from two values is padded with nulls to the seven
// fields of kRow, hence the run of "<nil>". Reading an undeclared variable fails in the parse, so
// the unknown field .Ls before it is not reported, whereas assigning to one fails in execution.
TEST(TemplateTest, VariablesAndControl) {
  // Serves the row that ranges over a slice of it; the last assignment, "b", must be left in $y
  // once the loop has ended.
  Value names = Value::Strings({"a", "b"});
  RunCases({
      {"{{$x := .ID}}{{$x}}{{$x = \"z\"}}{{$x}}", Row(), "abcdefz", ""},
      {"{{range $i, $n := .Names}}{{$i}}={{$n}};{{end}}", Row(), "0=x;1=y;", ""},
      {"{{range $n := .Names}}{{$n}}{{end}}|{{$}}",
       Value::RecordOf(kRow, {Value(), Value::Strings({"p"})}),
       "p|{<nil> [p] <nil> <nil> <nil> <nil> <nil>}", ""},
      {"{{range $k, $v := .}}{{$k}}={{$v}};{{end}}",
       Value::MapOf({{"b", Value(2)}, {"a", Value(1)}, {"c", Value(3)}}), "a=1;b=2;c=3;", ""},
      {"{{range .}}x{{else}}none{{end}}", Value::ListOf({}), "none", ""},
      {"{{range .}}x{{else}}none{{end}}", Value::NilList(), "none", ""},
      {"{{range .}}{{.}}{{end}}", Value(3), "",
       R"(template: t:1:8: executing "t" at <.>: range can't iterate over 3)"},
      {"{{range .Ls}}{{$x := 1}}{{end}}{{$x}}", Row(), "",
       R"(template: t:1: undefined variable "$x")"},
      {"{{range .Names}}{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{end}}", Row(), "x", ""},
      {"{{range .Names}}{{if eq . \"x\"}}{{continue}}{{end}}{{.}}{{end}}", Row(), "y", ""},
      {"{{continue}}", Row(), "", "template: t:1: {{continue}} outside {{range}}"},
      {"{{if .Inner}}a{{else if .M}}m{{else}}n{{end}}", Row(), "m", ""},
      {"{{if 0}}a{{end}}{{if \"\"}}b{{end}}{{if .}}c{{end}}", Value::ListOf({}), "", ""},
      {"{{with .M}}{{.k}}{{end}}{{with .Inner}}x{{else}}no{{end}}", Row(), "vno", ""},
      // A variable keeps its value after the range that set it.
      {"{{$y := 0}}{{range (slice . 0 2)}}{{$y = .}}{{end}}{{$y}}", names, "b", ""},
      {"{{$x = 1}}", Row(), "", R"(template: t:1:7: executing "t" at <1>: undefined variable: $x)"},
  });
}

// and/or return the argument that decides, not a boolean, and leave the later ones unevaluated,
// which is why .Nope raises no error there. "{{or 0 \"\"}}" returns its last argument, the empty
// text, so two blanks stand before "true". len and index work on bytes: the five letters with an
// accent give 6. print puts a blank just between two operands that are both no strings ("a1 2b"),
// and a piped value becomes the last argument ("4-3").
TEST(TemplateTest, Functions) {
  // A list of two makes index 2 the first one out of range, so the rows for 2 and 5 cover the edge
  // and a value far past it.
  Value list = Value::Strings({"a", "b"});
  RunCases({
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}}", Row(), "0 2 3  true",
       ""},
      {"{{and 0 .Nope}}|{{or 1 .Nope}}", Row(), "0|1", ""},
      {"{{len \"h\xc3\xa9llo\"}} {{len .Names}} {{len .M}}", Row(), "6 2 1", ""},
      {"{{len 3}}", Row(), "",
       R"(template: t:1:2: executing "t" at <len 3>: error calling len: len of type int)"},
      {"{{index . 1}}", list, "b", ""},
      {"{{index . 5}}", list, "",
       R"(template: t:1:2: executing "t" at <index . 5>: error calling index: index out of range: 5)"},
      {"{{index . 2}}", list, "",
       R"(template: t:1:2: executing "t" at <index . 2>: error calling index: index out of range: 2)"},
      {"{{index .M \"k\"}} {{index .M \"zz\"}} {{index .ID 0}}", Row(), "v <no value> 97", ""},
      {"{{print \"a\" 1 2 \"b\"}}", Row(), "a1 2b", ""},
      {"{{println 1 \"a\"}}", Row(), "1 a\n", ""},
      {"{{printf}}", Row(), "",
       R"(template: t:1:2: executing "t" at <printf>: wrong number of args for printf: want at least 1 got 0)"},
      {"{{3 | printf \"%d-%d\" 4}}", Row(), "4-3", ""},
      {"{{printf \"%s\" .Size}}", Row(), "%!s(int=42)", ""},
      {"{{printf 3}}", Row(), "",
       R"(template: t:1:9: executing "t" at <3>: expected string; found 3)"},
      {"{{eq 1 2 3 1}} {{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 2 1}}", Row(),
       "true true true true false true", ""},
      {"{{eq .Size 42}} {{eq .ID \"abcdef\"}} {{lt \"a\" \"b\"}}", Row(), "true true true", ""},
      {"{{eq 1 \"a\"}}", Row(), "",
       R"(template: t:1:2: executing "t" at <eq 1 "a">: error calling eq: incompatible types for comparison)"},
      {"{{eq 1 1.0}}", Row(), "",
       R"(template: t:1:2: executing "t" at <eq 1 1.0>: error calling eq: incompatible types for comparison)"},
      {"{{lt 1 2.5}}", Row(), "",
       R"(template: t:1:2: executing "t" at <lt 1 2.5>: error calling lt: incompatible types for comparison)"},
      {"{{eq .Names .Names}}", Row(), "",
       "template: t:1:2: executing \"t\" at <eq .Names .Names>: error calling eq: invalid type for "
       "comparison"},
      {"{{html \"<a href='x'>&\\\"\"}}", Row(), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;", ""},
      {"{{js \"it's <b> \\\"q\\\" \\\\ \xc3\xa9\"}}", Row(),
       "it\\'s \\u003Cb\\u003E \\\"q\\\" \\\\ \xc3\xa9", ""},
      {"{{js \"=&\\u2028\"}}", Row(), "\\u003D\\u0026\\u2028", ""},
      {"{{urlquery \"a b&c=d/\xc3\xa9\"}}", Row(), "a+b%26c%3Dd%2F%C3%A9", ""},
      {"{{not}}", Row(), "",
       R"(template: t:1:2: executing "t" at <not>: wrong number of args for not: want 1 got 0)"},
      {"{{(printf \"%s-%s\" .ID .ID).X}}", Row(), "",
       // The system reports the node it evaluated last, the pipeline's last
       // argument.
       R"(template: t:1:22: executing "t" at <.ID>: can't evaluate field X in type string)"},
  });
}

// The end index is exclusive and may equal the length: with three items, "0 3" gives the whole
// list and "1 2" gives just "b". An index past the end and a start greater than the end fail with
// different messages.
TEST(TemplateTest, SliceResults) {
  Value list = Value::Strings({"a", "b", "c"});
  RunCases({
      {"{{slice . 1}} {{slice . 1 2}} {{slice . 0 3}}", list, "[b c] [b] [a b c]", ""},
      {"{{slice \"abcdef\" 1 3}}", Value(), "bc", ""},
      {"{{slice . 2 1}}", list, "",
       R"(template: t:1:2: executing "t" at <slice . 2 1>: error calling slice: invalid slice index: 2 > 1)"},
      {"{{slice . 4}}", list, "",
       R"(template: t:1:2: executing "t" at <slice . 4>: error calling slice: index out of range: 4)"},
  });
}

// Shows that the engine checks the number and the types of the arguments before it calls the
// function. Of the errors expected here, "negative" alone comes from the function body.
TEST(TemplateTest, CustomFunctionsCheckTheirArguments) {
  // The function reads its arguments with AsString and AsInt and tests no kinds, because the
  // declared parameter types are enforced before the call. A value of another kind would make
  // those accessors throw.
  FuncMap funcs{{"twice",
                 {{ParamType::kString, ParamType::kInt},
                  false,
                  [](std::span<const Value> a) -> base::Result<Value> {
                    // An error returned here reaches the caller wrapped, as "error calling twice:
                    // negative", with the whole call as the failing node.
                    if (a[1].AsInt() < 0) return base::Error::New("negative");
                    std::string s;
                    // A count of 2 appends "abcdef" twice; a count of 0 leaves the text empty.
                    for (int64_t i = 0; i < a[1].AsInt(); ++i) s += a[0].AsString();
                    return Value(s);
                  }}}};
  // Hides the outer Case inside this test. It has no data member because each row runs on Row().
  struct Case {
    std::string text;
    std::string want, want_error;
  } cases[] = {
      {"{{twice .ID 2}}", "abcdefabcdef", ""},
      {"{{2 | twice .ID}}", "abcdefabcdef", ""},
      {"{{twice .Size 2}}", "",
       R"(template: t:1:8: executing "t" at <.Size>: wrong type for value; expected string; got int)"},
      {"{{twice .ID \"x\"}}", "",
       R"(template: t:1:12: executing "t" at <"x">: expected integer; found "x")"},
      {"{{twice .ID}}", "",
       R"(template: t:1:2: executing "t" at <twice>: wrong number of args for twice: want 2 got 1)"},
      {"{{twice .ID -1}}", "",
       R"(template: t:1:2: executing "t" at <twice .ID -1>: error calling twice: negative)"},
      {"{{twice .M.zz 1}}", "",
       R"(template: t:1:10: executing "t" at <.M.zz>: invalid value; expected string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The functions must be passed to the parse, since an unknown function name is already a parse
    // error.
    auto t = Template::Parse("t", c.text, &funcs);
    // The error rows in this table are all execution errors, so a template that fails to parse
    // ends the test here.
    ASSERT_OK(t);
    std::string out;
    auto r = t->Execute(out, Row());
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want_error);
    EXPECT_EQ(out, c.want);
  }
}

// Executing leaves the parsed template unchanged and appends to the output string instead of
// replacing it, so three runs into one string give three equal parts.
TEST(TemplateTest, ParsedOnceRunsPerRow) {
  auto t = Template::Parse("t", "{{.ID}}:{{len .Names}};");
  ASSERT_OK(t);
  std::string out;
  for (int i = 0; i < 3; ++i) ASSERT_OK(t->Execute(out, Row()));
  EXPECT_EQ(out, "abcdef:2;abcdef:2;abcdef:2;");
}

// Nesting depth has a limit between the two sizes tried: 150 parentheses still evaluate to "1",
// while 5000 make Parse return an error.
TEST(TemplateTest, DeepNestingIsRefused) {
  std::string fine = "{{" + std::string(150, '(') + "1" + std::string(150, ')') + "}}";
  EXPECT_EQ(Execute(fine, Value()).out, "1");
  std::string text = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  auto t = Template::Parse("t", text);
  // Must stop the test on success, because t.error() on the next line is meaningful just for a
  // failed parse.
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "template: t:1: max expression depth exceeded");
}

}  // namespace
}  // namespace cmd::molvar::formats
