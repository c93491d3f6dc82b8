#pragma once

// YAML documents read as JSON values, so that the lenient JSON reader
// binds them to records.

#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"

namespace image::velkara::internal {

// Converts the first YAML document of `text` to a JSON value. Mappings
// become objects (keys as text), sequences arrays; plain scalars resolve
// by YAML 1.1 (null, booleans such as "yes" and "off", integers in
// decimal, octal, hexadecimal or binary, floats), quoted or "!!str"
// scalars stay texts. Anchors and aliases are expanded; a document that
// expands beyond a million nodes is refused. Errors read "error converting
// YAML to JSON: yaml: line N: ...".
base::Result<base::Json> YAMLToJSON(std::string_view text);

}  // namespace image::velkara::internal
