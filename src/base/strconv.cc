/*
 * Parses integers and booleans strictly, with no trimming of spaces, and reports failures with the
 * function's name and the quoted input. ParseInt strips the sign and ParseUint does not; both
 * leave prefixes, digits and overflow to Digits. Digits receives the whole input as well, for its
 * messages and for the underscore check.
 */
#include "base/strconv.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace base {
namespace {

// Setting bit 0x20 lowers an ASCII letter and changes other characters too, so the result is good
// only for comparing with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '0' for a digit or base prefix, '_' for an underscore,
  // '!' for anything else and '^' at the start. An underscore needs '0' before it, so 0x_1F passes
  // while _1 and 1__0 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error NumError(std::string_view fn, std::string_view s, const Sentinel& which) {
  return Error::From(which).Wrap(fmt::format("strconv.{}: parsing {}", fn, Quote(s)));
}

// The digits of `s` (no sign) in `base`; `*range` on overflow.
bool Digits(std::string_view s, int base, std::string_view fn, std::string_view whole,
            uint64_t* out, Error* err) {
  if (s.empty()) {
    *err = NumError(fn, whole, ErrSyntax);
    return false;
  }
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        // Only the zero is dropped, so a lone "0" leaves no digits and gives 0, while "0x" fails
        // at the x.
        base = 8, s.remove_prefix(1);
      }
    }
  }
  bool underscores = false;
  bool range = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      *err = NumError(fn, whole, ErrSyntax);
      return false;
    }
    if (d >= base) {
      *err = NumError(fn, whole, ErrSyntax);
      return false;
    }
    // Scanning goes on after an overflow, so a bad character later on still gives a syntax error
    // instead of a range error.
    if (range) continue;
    uint64_t b = static_cast<uint64_t>(base);
    // Tests n * b + d > UINT64_MAX without overflowing. In base 10 with n = 1844674407370955161, d
    // = 5 passes and gives UINT64_MAX, while d = 6 is out of range.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / b) {
      range = true;
      continue;
    }
    n = n * b + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(whole)) {
    *err = NumError(fn, whole, ErrSyntax);
    return false;
  }
  if (range) {
    *err = NumError(fn, whole, ErrRange);
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base) {
  if (base != 0 && (base < 2 || base > 36))
    return Error::Format("strconv.ParseUint: parsing {}: invalid base {}", Quote(s), base);
  uint64_t n = 0;
  Error err = Error::New("");
  if (!Digits(s, base, "ParseUint", s, &n, &err)) return err;
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int base) {
  if (base != 0 && (base < 2 || base > 36))
    return Error::Format("strconv.ParseInt: parsing {}: invalid base {}", Quote(s), base);
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  Error err = Error::New("");
  if (!Digits(body, base, "ParseInt", s, &u, &err)) return err;
  // The negative side reaches one further. For u = 2^63, subtracting from zero in unsigned
  // arithmetic gives 2^63 again, which converts to INT64_MIN; negating a signed value would
  // overflow.
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (u > limit) return NumError("ParseInt", s, ErrRange);
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return NumError("ParseBool", s, ErrSyntax);
}

}  // namespace base
