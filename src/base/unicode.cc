/*
 * Classifies, case-maps and counts runes. Below 0x80 the class and case functions compare ranges
 * directly; above it most ask the C library through one shared locale, built on first use.
 * RuneCount and ValidUTF8 walk UTF-8 bytes with DecodeRune, which yields a rune and its length.
 */
#include "base/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

#include "base/quote.h"

namespace base {
namespace {

// The "C" locale knows only ASCII.
locale_t UnicodeLocale() {
  // Built once and kept for the life of the process. Without "C.UTF-8" the plain "C" locale stands
  // in, and non-ASCII runes lose their classes and case mappings.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0)
               ? l
               : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return ::iswalpha_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return ::iswupper_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return ::iswlower_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  // The no-break spaces 0x2007 and 0x202F are named because the C library leaves them out of its
  // space class.
  return ::iswspace_l(static_cast<wint_t>(r), UnicodeLocale()) != 0 || r == 0x2007 || r == 0x202F ||
         r == 0x2028 || r == 0x2029;
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), UnicodeLocale()));
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), UnicodeLocale()));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  // ASCII eight bytes at a time.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A set top bit in one of the eight bytes means non-ASCII; the loop below then takes over for
    // the rest.
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
    n += 8;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).second;
    }
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A U+FFFD really present in the text is EF BF BD and decodes with n == 3, so length 1 marks a
    // bad byte.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace base
