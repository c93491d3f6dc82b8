#pragma once

// Text helpers shared by the printer, the template engine and the table
// writer: Unicode classes and case mapping as the template language sees
// them, rune counts, and the number forms of its printer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cmd::molvar::formats::internal {

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// Unicode white space.
bool IsSpace(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);

// The number of runes of `s`; each byte of invalid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

// Maps every rune of `s` through `f`; invalid bytes become U+FFFD, as the
// mapping of an invalid rune does. ASCII texts map byte by byte.
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t));

// A float in the printer's forms: `fmt` 'e', 'E', 'f', 'g', 'G', 'b', 'x'
// or 'X'; `prec` < 0 asks for the fewest digits that read back exactly.
// Infinities and NaN print as "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt, int prec);

// Parses an integer literal as the template language and the option
// parser read it: optional sign (not for ParseUint), base prefixes 0x 0o 0b
// and a leading 0 for octal, single underscores between digits. Returns
// false when the text is not such a literal or out of range; `*overflow`
// tells the second case.
bool ParseInt(std::string_view s, int64_t* out, bool* overflow);
bool ParseUint(std::string_view s, uint64_t* out, bool* overflow);

}  // namespace cmd::molvar::formats::internal
