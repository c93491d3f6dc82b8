#pragma once

// YAML of JSON data, in the block style that the system's YAML encoder
// writes: mappings with their keys in natural order (runs of digits compare
// as numbers, "a2" before "a10"), two blanks of indentation, sequences at
// their key's indentation, "{}" and "[]" for empty ones, texts plain when
// they read back as the same text and quoted otherwise ('single' where
// that suffices, "double" with escapes where not), texts with line breaks
// as literal blocks, long texts folded at blanks after column 80.

#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::molvar::formats {

// The YAML document of the JSON text `json`, ending in a line feed.
base::Result<std::string> JSONToYAML(std::string_view json);

}  // namespace cmd::molvar::formats
