#pragma once

// Number and boolean texts in the system's forms, with its messages:
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// Base 0 reads the prefixes 0x, 0o and 0b (either case) and a leading 0 as
// octal, and allows single underscores between digits; other bases take
// plain digits only.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr Sentinel ErrSyntax{"invalid syntax"};
inline constexpr Sentinel ErrRange{"value out of range"};

// A signed 64-bit integer with an optional sign; `base` is 0 or 2 to 36.
Result<int64_t> ParseInt(std::string_view s, int base = 10);
// An unsigned 64-bit integer, no sign.
Result<uint64_t> ParseUint(std::string_view s, int base = 10);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

}  // namespace base
