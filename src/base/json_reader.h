#pragma once

// Lenient reading of JSON into records, over nlohmann-json.
//
// Parsing never throws and never fails on text encoding: invalid UTF-8 bytes
// and unpaired surrogate escapes inside strings read as U+FFFD. Members are
// found by their exact key, else by the first key in document order that
// equals it in ASCII case folding; unknown keys are ignored. A member whose
// value is null leaves its target unchanged (an optional becomes absent). A
// value of the wrong kind fails the read with an error naming the field:
//   cannot unmarshal number into field "id" of type string
// and carrying a JsonTypeError detail.
//
// Records read themselves through a free function found by argument-
// dependent lookup, `base::Result<> ReadJson(const base::Json&, T*)`, which
// is only called with an object. A type written as some other kind of value
// (a time as a string) provides instead
// `base::Result<> UnmarshalJson(const base::Json&, std::string_view field,
// T*)`, called with any value but null.
//
//   Result<> ReadJson(const base::Json& v, Layer* l) {
//     TRY(base::ReadField(v, "id", &l->id));
//     TRY(base::ReadField(v, "names", &l->names));
//     return base::Ok();
//   }
//   Layer layer;
//   TRY(base::FromJson(text, &layer));

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace base {

// Keeps members in document order, so that the first case-insensitive match
// is well defined.
using Json = nlohmann::ordered_json;

// Detail of a failed read: a value of the wrong kind or out of range.
struct JsonTypeError {
  std::string field;  // the member's key; empty for a top-level value
  std::string got;    // "number", "string", "bool", "array", "object", or "number 300"
  std::string want;   // the target's type, e.g. "string", "uint8", "list"
};

// Parses one JSON text (white space around it allowed). Nesting deeper than
// 1000 levels is refused, so that the recursive copies, comparisons and
// dumps of the library never exhaust a thread's stack.
Result<Json> ParseJson(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it, as
// a stream decoder that reads one value does.
Result<Json> ParseFirstJson(std::string_view text);

// The member of `object` for `key`: the exact key, else the first key equal
// to it ignoring ASCII case. Null when absent or when `object` is not an
// object.
const Json* FindMember(const Json& object, std::string_view key);

// Whether the lenient reader takes a member with key `key` for the field
// named `field`: the same text, or the same in ASCII case folding.
bool KeyMatchesField(std::string_view key, std::string_view field);

// The kind of a value as messages name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view JsonKindName(const Json& v);

// The type-error result for a value of kind `got` read into `want`.
Error JsonTypeMismatch(std::string_view field, const Json& got, std::string_view want);

// Reads `v` into `*out` (see the header comment for the rules). `field`
// names the value in errors.
template <typename T>
Result<> ReadJsonValue(const Json& v, T* out, std::string_view field = {});

// Reads the member `key` of `object` into `*out` when it is present; an
// absent member leaves `*out` unchanged.
template <typename T>
Result<> ReadField(const Json& object, std::string_view key, T* out) {
  const Json* m = FindMember(object, key);
  if (m == nullptr) return Ok();
  return ReadJsonValue(*m, out, key);
}

// Writes a parsed value back: object members sorted by key (as for any
// map), integers exact, other numbers as floats. Lets a record carry a
// free-form value through. Only null counts as empty for OmitEmpty.
void WriteJson(JsonWriter& w, const Json& v);
template <>
struct JsonEmptyTraits<Json> {
  static bool IsEmpty(const Json& v) { return v.is_null(); }
};

// A JSON value kept as the exact bytes it was read from, for records that
// carry values through without reading them. It is written through
// JsonWriter::Raw (compacted, with the escapes every written string gets);
// an empty text writes null and counts as empty for OmitEmpty.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
void WriteJson(JsonWriter& w, const RawJson& v);
template <>
struct JsonEmptyTraits<RawJson> {
  static bool IsEmpty(const RawJson& v) { return v.text.empty(); }
};

// The members of the JSON object `text` in document order (a repeated key
// each time it appears), each with its value's exact bytes. null gives no
// members; another kind of value fails as a type mismatch; text that is
// not JSON fails as ParseJson does.
Result<std::vector<std::pair<std::string, RawJson>>> RawObjectMembers(std::string_view text);
// The elements of the JSON array `text`, each as its exact bytes, by the
// same rules.
Result<std::vector<RawJson>> RawArrayElements(std::string_view text);

// Parses `text` and reads it into `*out`.
template <typename T>
Result<> FromJson(std::string_view text, T* out) {
  Json v = TRY(ParseJson(text));
  return ReadJsonValue(v, out);
}

// --- implementation of the templates ---

namespace json_reader_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
concept HasUnmarshal = requires(const Json& v, std::string_view field, T* out) {
  { UnmarshalJson(v, field, out) } -> std::same_as<Result<>>;
};

template <typename T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

// Reads an integer number into the range [min, max] given as int64/uint64.
Result<> ReadInteger(const Json& v, std::string_view field, std::string_view want, bool is_signed,
                     int64_t min, uint64_t max, int64_t* s, uint64_t* u);

}  // namespace json_reader_internal

template <typename T>
Result<> ReadJsonValue(const Json& v, T* out, std::string_view field) {
  using namespace json_reader_internal;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return Ok();
    }
    if (!out->has_value()) out->emplace();
    return ReadJsonValue(v, &**out, field);
  } else if constexpr (std::is_same_v<T, Json>) {
    *out = v;
    return Ok();
  } else {
    if (v.is_null()) return Ok();
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return JsonTypeMismatch(field, v, "string");
      *out = v.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return JsonTypeMismatch(field, v, "bool");
      *out = v.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      int64_t s = 0;
      uint64_t u = 0;
      TRY(ReadInteger(v, field, IntegerName<T>(), std::is_signed_v<T>,
                      static_cast<int64_t>(std::numeric_limits<T>::min()),
                      static_cast<uint64_t>(std::numeric_limits<T>::max()), &s, &u));
      *out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return JsonTypeMismatch(field, v, sizeof(T) == 4 ? "float32" : "float64");
      *out = v.template get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return JsonTypeMismatch(field, v, "list");
      T list;
      list.reserve(v.size());
      for (const Json& e : v) {
        list.emplace_back();
        TRY(ReadJsonValue(e, &list.back(), field));
      }
      *out = std::move(list);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return JsonTypeMismatch(field, v, "map");
      // Entries are added to what the map already holds.
      for (const auto& [k, e] : v.items()) {
        typename T::mapped_type value{};
        TRY(ReadJsonValue(e, &value, field));
        (*out)[k] = std::move(value);
      }
    } else if constexpr (HasUnmarshal<T>) {
      return UnmarshalJson(v, field, out);  // found by ADL
    } else {
      if (!v.is_object()) return JsonTypeMismatch(field, v, "object");
      return ReadJson(v, out);  // a record's own reader, found by ADL
    }
    return Ok();
  }
}

}  // namespace base
