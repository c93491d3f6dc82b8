#pragma once

// Text helpers shared by the printer, the template functions and the YAML
// emitter: case mapping over whole texts and the number forms of the
// printer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"

namespace cmd::molvar::formats::internal {

// Maps every rune of `s` through `f`; invalid bytes become U+FFFD, as the
// mapping of an invalid rune does. ASCII texts map byte by byte.
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t));

// A float in the printer's forms: `fmt` 'e', 'E', 'f', 'g', 'G', 'b', 'x'
// or 'X'; `prec` < 0 asks for the fewest digits that read back exactly.
// Infinities and NaN print as "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt, int prec);

}  // namespace cmd::molvar::formats::internal
