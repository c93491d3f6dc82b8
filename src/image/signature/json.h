#pragma once

// The strict JSON object reader that the policy file and the signature
// payload are read with. Unlike the lenient reader it refuses repeated keys,
// keys it does not accept (compared exactly, after unescaping), and any
// data after the object; in its exact-fields form also missing keys. Its
// faults carry a jsonFormatError detail.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace image::signature {

// Detail of a fault found by the strict reader.
struct jsonFormatError {
  std::string msg;
};

// Reads one member's value, given as its JSON text exactly as written.
using JsonValueReader = std::function<base::Result<>(std::string_view raw)>;

// Gives the reader for a key, or nothing for a key that is not accepted.
using JsonKeyResolver = std::function<std::optional<JsonValueReader>(std::string_view key)>;

// Reads the object `data`, handing each member's value to the reader that
// `resolver` gives for its key. Every failure, a reader's included, is
// returned with its text and a jsonFormatError detail.
base::Result<> paranoidUnmarshalJSONObject(std::string_view data, const JsonKeyResolver& resolver);

// As paranoidUnmarshalJSONObject, accepting exactly the keys of `fields`,
// each of which must be present.
base::Result<> paranoidUnmarshalJSONObjectExactFields(
    std::string_view data, const std::map<std::string, JsonValueReader, std::less<>>& fields);

// Value readers for the destinations the strict readers use. A JSON null
// leaves the destination as it is; a value of another JSON type fails with
// the lenient reader's type error.
JsonValueReader ReadString(std::string* out);
JsonValueReader ReadNumber(double* out);
// The value's JSON text itself.
JsonValueReader ReadRaw(std::string* out);
// A JSON string holding padded standard base64; the decoded bytes.
JsonValueReader ReadBase64(std::string* out);
// Accepts any value and keeps nothing.
JsonValueReader IgnoreValue();

}  // namespace image::signature
