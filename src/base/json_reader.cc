#include "base/json_reader.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "base/internal/json_text.h"
#include "base/json_tokenizer.h"
#include "base/quote.h"

namespace base {
namespace {

using internal::EscapedUnit;
using internal::HexValue;

// The library copies, compares and dumps values recursively, at up to a
// few KiB of stack per level in a sanitizer build: what is accepted must
// fit on any thread's stack with room to spare.
constexpr int kMaxDepth = 1000;

// Returns the text with the string contents that the parser would refuse
// made valid: invalid UTF-8 bytes become U+FFFD, and so do unpaired
// surrogate escapes. Also checks the nesting depth, which the parser does
// not bound.
Result<std::string> Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes kept as they are go out in runs, from `kept` up to the next
  // replacement or the end.
  size_t kept = 0;
  auto replace = [&](size_t at, size_t n, std::string_view with) {
    out.append(s.substr(kept, at - kept));
    out.append(with);
    kept = at + n;
  };
  bool in_string = false;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return Error::New("invalid JSON: exceeded max depth");
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '"') {
      in_string = false;
      ++i;
    } else if (b == '\\') {
      int unit = EscapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = EscapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        // Any other escape; a broken one is left for the parser to refuse.
        i += std::min<size_t>(2, s.size() - i);
      }
    } else if (b < 0x80) {
      ++i;
    } else {
      auto [r, n] = DecodeRune(s.substr(i));
      if (r == 0xFFFD && n == 1) replace(i, n, "\xef\xbf\xbd");
      i += n;
    }
  }
  out.append(s.substr(std::min(kept, s.size())));
  return out;
}

// Whether Sanitize would return the text unchanged, found without copying:
// plain ASCII, no escape that could be a surrogate, nesting within bounds.
// False only means that Sanitize must look.
bool AlreadyClean(std::string_view s) {
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) return false;
    if (in_string) {
      if (b == '"') {
        in_string = false;
      } else if (b == '\\') {
        if (i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
          return false;
        }
        ++i;  // the escaped character, a quotation mark or not
      }
    } else if (b == '"') {
      in_string = true;
    } else if (b == '[' || b == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (b == ']' || b == '}') {
      --depth;
    }
  }
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error ParseError(const Json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return Error::Format("invalid JSON: {}", what);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  std::string clean;
  if (!AlreadyClean(text)) {
    clean = TRY(Sanitize(text));
    text = clean;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
}

Result<Json> ParseFirstJson(std::string_view text) {
  std::string clean = TRY(Sanitize(text));
  // The stream reader is the library's one non-strict entry: it stops after
  // the first complete value.
  std::istringstream in(std::move(clean));
  Json v;
  try {
    in >> v;
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  return v;
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // ordered_json's find() takes a key of its own type.
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFoldAscii(m.key(), key)) return &*m;
  }
  return nullptr;
}

bool KeyMatchesField(std::string_view key, std::string_view field) {
  return key == field || EqualFoldAscii(key, field);
}

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

namespace {

Error TypeError(std::string_view field, std::string got, std::string_view want) {
  std::string text = field.empty()
                         ? fmt::format("cannot unmarshal {} into value of type {}", got, want)
                         : fmt::format("cannot unmarshal {} into field {} of type {}", got,
                                       Quote(field), want);
  return Error::WithDetail(JsonTypeError{std::string(field), std::move(got), std::string(want)},
                           std::move(text));
}

std::string NumberText(const Json& v) {
  if (v.is_number_unsigned()) return fmt::format("number {}", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("number {}", v.get<int64_t>());
  return fmt::format("number {}", v.get<double>());
}

}  // namespace

Error JsonTypeMismatch(std::string_view field, const Json& got, std::string_view want) {
  return TypeError(field, std::string(JsonKindName(got)), want);
}

void WriteJson(JsonWriter& w, const Json& v) {
  // Iterative: parsed values may nest thousands of levels deep.
  struct Frame {
    const Json* container;
    std::vector<std::pair<const std::string*, const Json*>> members;  // sorted, for objects
    size_t next = 0;
  };
  std::vector<Frame> stack;
  const Json* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case Json::value_t::object: {
          Frame f{cur, {}};
          for (auto it = cur->begin(); it != cur->end(); ++it) f.members.emplace_back(&it.key(), &*it);
          std::sort(f.members.begin(), f.members.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
          w.BeginObject();
          stack.push_back(std::move(f));
          break;
        }
        case Json::value_t::array:
          w.BeginArray();
          stack.push_back(Frame{cur, {}});
          break;
        case Json::value_t::boolean: w.Bool(cur->get<bool>()); break;
        case Json::value_t::number_integer: w.Int(cur->get<int64_t>()); break;
        case Json::value_t::number_unsigned: w.Uint(cur->get<uint64_t>()); break;
        case Json::value_t::number_float: w.Double(cur->get<double>()); break;
        case Json::value_t::string: w.String(cur->get_ref<const std::string&>()); break;
        default: w.Null(); break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.container->is_object()) {
      if (top.next < top.members.size()) {
        auto [key, value] = top.members[top.next++];
        w.Key(*key);
        cur = value;
        continue;
      }
      w.EndObject();
    } else {
      if (top.next < top.container->size()) {
        cur = &(*top.container)[top.next++];
        continue;
      }
      w.EndArray();
    }
    stack.pop_back();
  }
}

namespace json_reader_internal {

Result<> ReadInteger(const Json& v, std::string_view field, std::string_view want, bool is_signed,
                     int64_t min, uint64_t max, int64_t* s, uint64_t* u) {
  if (!v.is_number()) return JsonTypeMismatch(field, v, want);
  // A number written with a fraction or an exponent is not an integer, even
  // when its value is whole.
  if (v.is_number_float()) return TypeError(field, NumberText(v), want);
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max) return TypeError(field, NumberText(v), want);
    *u = x;
    *s = static_cast<int64_t>(x);
    return Ok();
  }
  int64_t x = v.get<int64_t>();
  bool fits = is_signed ? (x >= min && (x < 0 || static_cast<uint64_t>(x) <= max))
                        : (x >= 0 && static_cast<uint64_t>(x) <= max);
  if (!fits) return TypeError(field, NumberText(v), want);
  *s = x;
  *u = static_cast<uint64_t>(x);
  return Ok();
}

}  // namespace json_reader_internal
void WriteJson(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }

namespace {

// The type error for a text that is valid JSON but of another kind.
Error RawKindMismatch(std::string_view text, std::string_view want) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  return JsonTypeMismatch("", *parsed, want);
}

}  // namespace

Result<std::vector<std::pair<std::string, RawJson>>> RawObjectMembers(std::string_view text) {
  std::vector<std::pair<std::string, RawJson>> members;
  JsonTokenizer t(text);
  JsonToken first = TRY(t.Next());
  if (first.kind != JsonTokenKind::kObjectStart) {
    if (first.kind != JsonTokenKind::kNull) return RawKindMismatch(text, "map");
  } else {
    for (;;) {
      JsonToken key = TRY(t.Next());
      if (key.kind == JsonTokenKind::kObjectEnd) break;
      std::string_view value = TRY(t.NextValue());
      members.emplace_back(std::move(key.text), RawJson{std::string(value)});
    }
  }
  TRY(t.Next());  // only white space may follow
  return members;
}

Result<std::vector<RawJson>> RawArrayElements(std::string_view text) {
  std::vector<RawJson> elements;
  JsonTokenizer t(text);
  JsonToken first = TRY(t.Next());
  if (first.kind != JsonTokenKind::kArrayStart) {
    if (first.kind != JsonTokenKind::kNull) return RawKindMismatch(text, "list");
  } else {
    // NextValue refuses where the array ends; the next token tells which.
    for (;;) {
      JsonTokenizer probe = t;
      JsonToken next = TRY(probe.Next());
      if (next.kind == JsonTokenKind::kArrayEnd) {
        t = std::move(probe);
        break;
      }
      elements.push_back(RawJson{std::string(TRY(t.NextValue()))});
    }
  }
  TRY(t.Next());
  return elements;
}

}  // namespace base
