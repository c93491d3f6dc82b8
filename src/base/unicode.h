#pragma once

// Unicode classes and case mapping of runes, from the C library's Unicode
// tables (the "C.UTF-8" locale), with ASCII answered directly.

#include <cstddef>
#include <string_view>

namespace base {

bool IsLetter(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
// Decimal digits "0" to "9"; other scripts' digits count as letters.
bool IsDigit(char32_t r);
// Unicode white space.
bool IsSpace(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);

// The number of runes of `s`; each byte of invalid UTF-8 counts as one.
size_t RuneCount(std::string_view s);
// Whether `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
