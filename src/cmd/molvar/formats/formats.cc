/*
 * Turns values into indented JSON, YAML or the text of a user template and sends the result to the
 * stream that Dest picks. JSON and YAML are complete in memory before the first write, while the
 * template writers hand on what was produced before they report an execution error. For a table,
 * one row text is prepared and parsed twice, first with HeaderFuncs on the titles and then with
 * RowFuncs on the rows, so titles and cells get the same columns. The tab writer aligns them, and
 * only a run without errors reaches its Flush.
 */
#include "cmd/molvar/formats/formats.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/quote.h"
#include "cmd/molvar/formats/internal/text.h"
#include "cmd/molvar/formats/tabwriter.h"
#include "cmd/molvar/formats/yaml.h"

namespace cmd::molvar::formats {
namespace {

using base::Error;
using base::Result;

Result<> WriteAll(base::io::Writer& w, std::string_view text) {
  if (text.empty()) return base::Ok();
  auto r = w.Write(text);
  if (!r.ok()) return r.error();
  return base::Ok();
}

// One pass over the runes: `start` stays at the first one that is no space, `end` moves past each
// later one. For " a b " they end at 1 and 4, giving "a b". The result is a view into `s` and
// lives no longer than its text.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0, end = 0, i = 0;
  bool found = false;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (!base::IsSpace(r)) {
      if (!found) start = i;
      found = true;
      end = i + n;
    }
    i += n;
  }
  return found ? s.substr(start, end - start) : std::string_view();
}

// Tabs are what ends a cell in the tab writer. Going byte by byte is enough, because in UTF-8 a
// blank's byte cannot be part of a longer rune.
std::string BlanksToTabs(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ' ') c = '\t';
  }
  return out;
}

Value HeaderValue(const HeaderMap& fields) {
  Value::Map m;
  for (const auto& [k, v] : fields) m.emplace(k, Value(v));
  return Value::MapOf(std::move(m));
}

// The JSON text of a value as the template function json gives it:
// compact, "<" ">" "&" as they are.
Result<Value> JsonText(std::span<const Value> args) {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.Value(args[0]);
  std::string text = TRY(w.Finish());
  // Trimming touches only what surrounds the JSON text: the blanks of a string value lie inside
  // its quotes.
  return Value(std::string(TrimSpace(text)));
}

Result<Value> Split(std::span<const Value> args) {
  std::string_view s = args[0].AsString();
  std::string_view sep = args[1].AsString();
  Value::List parts;
  if (sep.empty()) {
    // One piece per rune; a byte of invalid UTF-8 is a piece of its own.
    while (!s.empty()) {
      size_t n = base::DecodeRune(s).second;
      parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return Value::ListOf(std::move(parts));
  }
  // There is one piece more than there are separators: "a,b," split at "," gives "a", "b" and "".
  // An empty text gives one empty piece here, but no piece at all when the separator is empty too.
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.emplace_back(s);
      break;
    }
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  return Value::ListOf(std::move(parts));
}

Result<Value> Join(std::span<const Value> args) {
  std::string out;
  const Value::List* items = args[0].AsList();
  if (items != nullptr) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += args[1].AsString();
      out += (*items)[i].AsString();
    }
  }
  return Value(std::move(out));
}

// Below 0x80 everything but letters, digits and the underscore separates words, so "x-y" becomes
// "X-Y" and "wor_ld" becomes "Wor_ld". From 0x80 on only spaces do; other punctuation there does
// not start a word.
bool IsTitleSeparator(char32_t r) {
  if (r < 0x80) {
    return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
             r == '_');
  }
  if (base::IsLetter(r) || base::IsDigit(r)) return false;
  return base::IsSpace(r);
}

Result<Value> Title(std::span<const Value> args) {
  std::string_view s = args[0].AsString();
  std::string out;
  out.reserve(s.size());
  // Starting as if after a blank gives the first rune its capital.
  char32_t prev = ' ';
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    char32_t mapped = IsTitleSeparator(prev) ? base::ToUpper(r) : r;
    prev = r;
    // An unchanged rune is copied byte for byte. A byte of invalid UTF-8 decodes as 0xFFFD with
    // length 1 and goes through AppendRune instead; a real U+FFFD in the text is three bytes long
    // and is copied.
    if (mapped == r && !(r == 0xFFFD && n == 1)) {
      out.append(s.substr(0, n));
    } else {
      base::AppendRune(out, mapped);
    }
    s.remove_prefix(n);
  }
  return Value(std::move(out));
}

Result<Value> Lower(std::span<const Value> args) {
  return Value(internal::MapRunes(args[0].AsString(), base::ToLower));
}

Result<Value> Upper(std::span<const Value> args) {
  return Value(internal::MapRunes(args[0].AsString(), base::ToUpper));
}

// The counts come from the template; a negative one is an error, not a
// huge allocation or a read outside the text.
Result<Value> Pad(std::span<const Value> args) {
  const std::string& s = args[0].AsString();
  int64_t before = args[1].AsInt();
  int64_t after = args[2].AsInt();
  // This test comes before the one for negative counts, so an empty text is returned unpadded and
  // without an error whatever the counts are.
  if (s.empty()) return Value(s);
  if (before < 0 || after < 0) return Error::New("strings: negative Repeat count");
  std::string out(static_cast<size_t>(before), ' ');
  out += s;
  out.append(static_cast<size_t>(after), ' ');
  return Value(std::move(out));
}

Result<Value> Truncate(std::span<const Value> args) {
  const std::string& s = args[0].AsString();
  int64_t length = args[1].AsInt();
  if (length < 0) return Error::Format("slice bounds out of range [:{}]", length);
  // Lengths are bytes, not runes. The cast is sound only because negative lengths have already
  // been turned away.
  if (s.size() < static_cast<uint64_t>(length)) return Value(s);
  return Value(s.substr(0, static_cast<size_t>(length)));
}

Result<Value> Same(std::span<const Value> args) { return args[0]; }

}  // namespace

base::io::Writer& Writer::Dest() const {
  if (Stdout != nullptr) return *Stdout;
  // Made on first use, shared by all writers without a `Stdout`, and never deleted, so it stays
  // usable while the process exits.
  static auto* out = new base::io::FdWriter(STDOUT_FILENO);
  return *out;
}

const FuncMap& RowFuncs() {
  static const FuncMap* funcs = new FuncMap{
      {"json", {{ParamType::kAny}, false, JsonText}},
      {"split", {{ParamType::kString, ParamType::kString}, false, Split}},
      {"join", {{ParamType::kStringList, ParamType::kString}, false, Join}},
      {"title", {{ParamType::kString}, false, Title}},
      {"lower", {{ParamType::kString}, false, Lower}},
      {"upper", {{ParamType::kString}, false, Upper}},
      {"pad", {{ParamType::kString, ParamType::kInt, ParamType::kInt}, false, Pad}},
      {"truncate", {{ParamType::kString, ParamType::kInt}, false, Truncate}},
  };
  return *funcs;
}

// Titles must survive the functions meant for the cells: truncating an ID column to 2 does not
// shorten its title. A function not listed here makes the header fail to parse, which ends Out
// before any row is run.
const FuncMap& HeaderFuncs() {
  static const FuncMap* funcs = new FuncMap{
      {"json", {{ParamType::kString}, false, Same}},
      {"title", {{ParamType::kString}, false, Same}},
      {"lower", {{ParamType::kString}, false, Same}},
      {"upper", {{ParamType::kString}, false, Same}},
      {"truncate", {{ParamType::kString, ParamType::kInt}, false, Same}},
  };
  return *funcs;
}

base::Result<> JSONStruct::Out() {
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  w.Value(Output);
  std::string text = TRY(w.Finish());
  text += '\n';
  return WriteAll(Dest(), text);
}

base::Result<> JSONStructArray::Out() {
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  if (Output) {
    w.BeginArray();
    for (const Value& v : *Output) w.Value(v);
    w.EndArray();
  } else {
    w.Null();
  }
  std::string text = TRY(w.Finish());
  text += '\n';
  return WriteAll(Dest(), text);
}

base::Result<> YAMLStruct::Out() {
  base::JsonWriter w;
  w.Value(Output);
  auto json = w.Finish();
  if (!json.ok()) return Error::Format("error marshaling into JSON: {}", json.error().Message());
  auto yaml = JSONToYAML(*json);
  if (!yaml.ok()) return Error::Format("error converting JSON to YAML: {}", yaml.error().Message());
  *yaml += '\n';
  return WriteAll(Dest(), *yaml);
}

base::Result<> StdoutTemplate::Out() {
  // The qualifier is needed because the member `Template`, a string, hides the type. No function
  // map is passed, so the row functions are unknown here.
  auto t = formats::Template::Parse("image", Template);
  if (!t.ok()) return t.error().Wrap("template parsing error");
  std::string out;
  auto r = t->Execute(out, Output);
  TRY(WriteAll(Dest(), out));
  if (!r.ok()) return r.error();
  return WriteAll(Dest(), "\n");
}

base::Result<> StdoutTemplateArray::Out() {
  TabWriter tw(Dest(), 0, 0, 3, ' ');
  std::string row_text;
  // No blank is required after the word. "table" alone is a table with an empty row text, which
  // prints one line feed for the header and one for each row.
  if (Template.size() > 4 && std::string_view(Template).substr(0, 5) == "table") {
    row_text = BlanksToTabs(TrimSpace(std::string_view(Template).substr(5)));
    auto header = formats::Template::Parse("header", row_text, &HeaderFuncs());
    if (!header.ok()) return header.error().Wrap("Template parsing error");
    std::string out;
    auto r = header->Execute(out, HeaderValue(Fields));
    TRY(tw.Write(out));
    if (!r.ok()) return r.error();
    TRY(tw.Write("\n"));
  } else {
    row_text = BlanksToTabs(Template);
  }
  auto t = formats::Template::Parse("image", row_text, &RowFuncs());
  if (!t.ok()) return t.error().Wrap("Template parsing error");
  std::string buf;
  for (const Value& row : Output) {
    buf.clear();
    auto r = t->Execute(buf, row);
    if (!r.ok()) {
      // The broken row goes to the tab writer but is not flushed, so only text that the tab writer
      // has already let go can appear.
      TRY(tw.Write(buf));
      return r.error();
    }
    buf += '\n';
    TRY(tw.Write(buf));
  }
  return tw.Flush();
}

}  // namespace cmd::molvar::formats
