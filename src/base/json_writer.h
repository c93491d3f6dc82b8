#pragma once

// A JSON writer for the files and outputs whose bytes matter: catalogues,
// records handed to other processes, inspect output. It writes exactly what
// the system's encoder writes:
//   - object members in the order the caller writes them; maps with their
//     keys sorted by byte order;
//   - strings with `"` and `\` escaped, \n \r \t as such, other control
//     characters and `<` `>` `&` as \u00XX, U+2028 and U+2029 as \u2028 and
//     \u2029, and every byte of invalid UTF-8 as \ufffd;
//   - integers exactly, floats in their shortest round-trip form (plain
//     notation for 1e-6 <= |x| < 1e21, else exponent form such as "1e+21" or
//     "1e-7");
//   - an absent optional (or absent list or map) as null, an empty present
//     list as [].
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Field("id", layer.id);
//   w.OmitEmpty("names", layer.names);
//   w.EndObject();
//   std::string text = TRY(w.Finish());
//
// Records write themselves through a free function found by argument-
// dependent lookup, `void WriteJson(base::JsonWriter&, const T&)`, so that
// Field() and Value() accept them, also inside lists, maps and optionals.
// Faults (a float that is not finite, raw JSON that does not parse, a member
// without a key, unbalanced nesting) are recorded; the first one is returned
// by Finish().

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace base {

class JsonWriter;

// Whether a value counts as empty for JsonWriter::OmitEmpty: false, zero, an
// empty string, list or map, and an absent optional. A record is never empty
// unless it provides `bool IsJsonEmpty(const T&)` found by argument-dependent
// lookup (a present optional is never empty, whatever it holds).
template <typename T>
bool IsEmptyJsonValue(const T& v);

// For types whose namespace argument-dependent lookup does not reach (a
// library's types), a specialisation in namespace base with
// `static bool IsEmpty(const T&)` takes the place of IsJsonEmpty.
template <typename T>
struct JsonEmptyTraits;

class JsonWriter {
 public:
  // A compact writer: no white space at all.
  JsonWriter() = default;
  // An indented writer: each element on its own line, starting with `prefix`
  // followed by one `indent` per nesting level; ": " between key and value;
  // empty objects and lists stay "{}" and "[]". The first line carries no
  // prefix and the text ends without a line end.
  static JsonWriter Indented(std::string prefix, std::string indent);

  // Whether `<` `>` `&` inside strings are written as \u003c \u003e \u0026
  // (the default) or as themselves. Set it before the first value.
  void SetEscapeHTML(bool on) { escape_html_ = on; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; only inside an object.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  // A float is written in its own shortest form ("0.1", not the digits of
  // the nearest double).
  void Float(float v);
  void String(std::string_view s);
  // Inserts pre-encoded JSON. It is checked, white space is dropped (or the
  // text re-indented in indented mode) and `<` `>` `&` U+2028 U+2029 inside
  // its strings are escaped as above. An empty text writes null.
  void Raw(std::string_view json);

  // Writes any supported value: strings, bool, integers, floats,
  // std::optional (absent is null), lists (vectors and spans), maps with
  // string keys (sorted), and records with a WriteJson overload.
  template <typename T>
  void Value(const T& v);

  // Key(name) then Value(v).
  template <typename T>
  void Field(std::string_view name, const T& v) {
    Key(name);
    Value(v);
  }
  // Field() unless the value is empty (see IsEmptyJsonValue).
  template <typename T>
  void OmitEmpty(std::string_view name, const T& v) {
    if (!IsEmptyJsonValue(v)) Field(name, v);
  }

  // Records a fault found by a record's writer; Finish() returns the first.
  void Fail(Error e);
  bool ok() const { return !error_.has_value(); }

  // The text so far.
  const std::string& str() const { return out_; }
  // The finished text, or the first fault; an unclosed object or list is a
  // fault too.
  Result<std::string> Finish();
  // Finish() that moves the text out instead of copying it; the writer is
  // left empty.
  Result<std::string> Release();
  // Makes room for `n` bytes of text, so that a large document is not
  // copied as it grows.
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  struct Level {
    bool object;
    size_t count = 0;
    bool have_key = false;
  };
  // Called before any value: writes the separator and checks that a key was
  // given inside an object.
  void BeforeValue();
  void Newline(size_t depth);
  void Close(bool object);

  std::string out_;
  std::vector<Level> stack_;
  std::optional<Error> error_;
  bool indented_ = false;
  bool escape_html_ = true;
  std::string prefix_, indent_;
};

// Whether all eight bytes of `x` (as loaded from memory) are ASCII that a
// JSON string carries as themselves: not below 0x20, not 0x80 and above,
// not `"` or `\`, and with `escape_html` not `<` `>` `&` either. Scanning
// plain text eight bytes at a time is what makes large catalogues fast.
inline bool AllSafeJsonAscii(uint64_t x, bool escape_html = true) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // A byte is zero in `v` exactly where `x` holds `c`.
  auto has = [&](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  auto has_byte = [&](unsigned char c) { return has(x ^ (kOnes * c)); };
  if ((x & kHigh) != 0) return false;                          // 0x80 and above
  if ((((x - kOnes * 0x20) & ~x) & kHigh) != 0) return false;  // below 0x20
  if (has_byte('"') || has_byte('\\')) return false;
  if (escape_html && (has_byte('<') || has_byte('>') || has_byte('&'))) return false;
  return true;
}

// Appends the quoted, escaped JSON form of `s` to `out`; `escape_html` as in
// JsonWriter::SetEscapeHTML.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// Convenience: the compact JSON text of one value.
template <typename T>
Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  w.Value(v);
  return w.Finish();
}

// --- implementation of the templates ---

namespace json_writer_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <typename T>
concept StringKeyedMap = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  requires std::convertible_to<const typename T::key_type&, std::string_view>;
  m.begin();
  m.end();
};

template <typename T>
concept List = !StringLike<T> && !StringKeyedMap<T> && requires(const T& l) {
  std::span(l.data(), l.size());
};

template <typename T>
struct IsSortedMap : std::false_type {};
template <typename V, typename A>
struct IsSortedMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <typename V, typename A>
struct IsSortedMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <typename T>
concept HasEmptyHook = requires(const T& v) {
  { IsJsonEmpty(v) } -> std::convertible_to<bool>;
};
template <typename T>
concept HasEmptyTraits = requires(const T& v) {
  { JsonEmptyTraits<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

}  // namespace json_writer_internal

template <typename T>
void JsonWriter::Value(const T& v) {
  using namespace json_writer_internal;
  if constexpr (std::same_as<T, bool>) {
    Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      Int(static_cast<int64_t>(v));
    } else {
      Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::same_as<T, float>) {
    Float(v);
  } else if constexpr (std::floating_point<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (StringLike<T>) {
    String(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (StringKeyedMap<T>) {
    BeginObject();
    if constexpr (IsSortedMap<T>::value) {
      for (const auto& [k, e] : v) Field(std::string_view(k), e);
    } else {
      std::vector<const typename T::value_type*> entries;
      entries.reserve(v.size());
      for (const auto& kv : v) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      for (const auto* kv : entries) Field(std::string_view(kv->first), kv->second);
    }
    EndObject();
  } else if constexpr (List<T>) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else {
    WriteJson(*this, v);  // a record's own writer, found by ADL
  }
}

template <typename T>
bool IsEmptyJsonValue(const T& v) {
  using namespace json_writer_internal;
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (StringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (StringKeyedMap<T> || List<T>) {
    return v.empty();
  } else if constexpr (HasEmptyTraits<T>) {
    return JsonEmptyTraits<T>::IsEmpty(v);
  } else if constexpr (HasEmptyHook<T>) {
    return IsJsonEmpty(v);
  } else {
    return false;
  }
}

}  // namespace base
