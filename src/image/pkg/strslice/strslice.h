#pragma once

// A list of texts whose JSON form may be an array of strings or a single
// string: the Cmd (and Entrypoint) of image configurations, which some
// writers store as one string.
//
//   strslice::StrSlice cmd;
//   TRY(base::ReadField(config, "Cmd", &cmd));   // ["sh","-c"] or "sh -c"
//
// Reading: an array of strings gives that list; null gives an absent list;
// any other value is read as one string, which gives a one-element list
// (never split at blanks); when that fails too, its error (the value is not
// a string) is returned. Writing: an array of strings, null when absent.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace image::pkg::strslice {

struct StrSlice {
  StrSlice() = default;
  StrSlice(std::vector<std::string> v) : list(std::move(v)) {}  // NOLINT
  StrSlice(std::initializer_list<std::string> v) : list(std::vector<std::string>(v)) {}

  // Absent (as opposed to present and empty) when the JSON value was null
  // or missing.
  std::optional<std::vector<std::string>> list;

  // The texts; none when absent.
  const std::vector<std::string>& values() const;
  size_t size() const { return list ? list->size() : 0; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const StrSlice&, const StrSlice&) = default;
};

void WriteJson(base::JsonWriter& w, const StrSlice& v);
// Empty for OmitEmpty when absent or of no texts.
inline bool IsJsonEmpty(const StrSlice& v) { return v.empty(); }
base::Result<> UnmarshalJson(const base::Json& v, std::string_view field, StrSlice* out);

}  // namespace image::pkg::strslice
