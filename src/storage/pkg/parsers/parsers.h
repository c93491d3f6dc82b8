#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace storage::pkg::parsers {

// Splits "key=value" at the first "=" and trims white space around both
// parts; the key may be empty and the value may hold further "=". Fails with
// "Unable to parse key/value option: <option>" when there is no "=".
base::Result<std::pair<std::string, std::string>> ParseKeyValueOpt(std::string_view option);

// Reads 1, t, T, TRUE, true, True as true and 0, f, F, FALSE, false, False as
// false; anything else fails with "invalid boolean value \"TEXT\"".
base::Result<bool> ParseBool(std::string_view text);

}  // namespace storage::pkg::parsers
