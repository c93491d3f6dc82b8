#pragma once

#include <string>
#include <string_view>

namespace base {

// The double-quoted form in which the system prints a text in messages
// ("%q"): printable characters as they are, \a \b \f \n \r \t \v \\ \"
// escaped, other control characters and non-printable runes as \xNN, \uNNNN
// or \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);
// As Quote, with every rune outside printable ASCII escaped ("%+q").
std::string QuoteToASCII(std::string_view s);
// The single-quoted form of one rune ('a', '\n', '\u2028'); a value that is
// not a valid rune prints as U+FFFD.
std::string QuoteRune(char32_t r, bool ascii_only = false);

// Whether a rune prints as itself in the quoted forms above.
bool IsPrint(char32_t r);

// Decodes one UTF-8 rune from the front of `s`. Returns the rune and its
// length; an invalid or truncated sequence gives U+FFFD with length 1, and an
// empty input length 0.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r`.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
