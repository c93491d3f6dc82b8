/*
 * Turns text into quoted, escaped form for messages. QuoteWith walks the input with DecodeRune and
 * hands each valid rune to AppendEscapedRune, which uses IsPrint to choose between the original
 * bytes and an escape. Bytes that do not decode are written one at a time as \xNN, so the output
 * shows exactly which bytes were there. QuoteRune goes the other way and encodes its rune first.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
  // `min` is the smallest value that needs this length.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < need) return {0xFFFD, 1};
  // Each continuation byte adds six bits. For E2 80 A8, r goes from 0x2 to 0x80 to 0x2028.
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000, beyond the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Covers the control, format, separator and unassigned-surrogate ranges
// that matter in file and image names; other runes count as printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xE0000) return false;  // tags, variation selectors, private use
  return true;
}

namespace {

void AppendEscapedRune(std::string& out, char32_t r, std::string_view encoded, char quote,
                       bool ascii_only) {
  // Has to precede the printable test, since both characters are printable. Only the surrounding
  // quote is escaped: a double quote stays plain inside single quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out.append(encoded);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    out.append(encoded);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // The length tells a decoding failure from a real U+FFFD in the input, which is three bytes
    // long and is kept as text.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, r, s.substr(0, n), '"', ascii_only);
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r, bool ascii_only) {
  // AppendRune does not check its argument, so surrogates and values past the last code point are
  // replaced before encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string encoded;
  AppendRune(encoded, r);
  std::string out = "'";
  AppendEscapedRune(out, r, encoded, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace base
