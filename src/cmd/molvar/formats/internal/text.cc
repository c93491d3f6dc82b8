#include "cmd/molvar/formats/internal/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/quote.h"

namespace cmd::molvar::formats::internal {
namespace {

// The C library's Unicode tables; the "C" locale knows only ASCII.
locale_t UnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0)
               ? l
               : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

// Non-ASCII decimal digits fall in the C library's alphabetic class; they
// count as letters here, which the identifier rules accept alike.
bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return ::iswalpha_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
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
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
    n += 8;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += base::DecodeRune(s.substr(i)).second;
    }
    ++n;
  }
  return n;
}

std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(f(b));
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    base::AppendRune(out, f(r));
    i += n;
  }
  return out;
}

namespace {

// The shortest digits of |v| and the decimal point position: v = 0.DIGITS
// x 10^point.
void ShortestDigits(double v, std::string* digits, int* point) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  digits->clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  *point = exp10 + 1;
}

// "e+06" style exponent: sign and at least two digits.
void AppendExponent(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e with the given digits (at least one) and decimal exponent.
void AppendE(std::string& out, std::string_view digits, int exp, char e) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  AppendExponent(out, e, exp);
}

// %f with the digits placed at `point`.
void AppendF(std::string& out, std::string_view digits, int point) {
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(point)));
  }
}

std::string Binary(double v) {
  // mantissa "p" binary exponent, the mantissa an integer.
  int exp = 0;
  double frac = std::frexp(std::fabs(v), &exp);
  uint64_t mant = 0;
  if (v != 0) {
    mant = static_cast<uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    if (std::fabs(v) < 2.2250738585072014e-308) {
      // Denormals keep the smallest exponent.
      mant = static_cast<uint64_t>(std::ldexp(std::fabs(v), 1074));
      exp = -1074;
    }
  } else {
    exp = -1074;
  }
  std::string out = std::signbit(v) ? "-" : "";
  out += std::to_string(mant);
  out += 'p';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

std::string Hex(double v, int prec, bool upper) {
  char buf[128];
  std::to_chars_result r =
      prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::hex)
               : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::hex, prec);
  std::string_view h(buf, static_cast<size_t>(r.ptr - buf));
  size_t p = h.find('p');
  std::string mant(h.substr(0, p));
  int exp = 0;
  std::from_chars(h.data() + p + 1 + (h[p + 1] == '+'), h.data() + h.size(), exp);
  if (v == 0) exp = 0;
  std::string out = std::signbit(v) ? "-" : "";
  out += "0x";
  out += mant;
  out += 'p';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  if (upper) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return Binary(v);
  if (fmt == 'x' || fmt == 'X') return Hex(v, prec, fmt == 'X');
  std::string out = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (prec < 0) {
    std::string digits;
    int point = 0;
    ShortestDigits(a, &digits, &point);
    if (digits == "0") point = 1;
    switch (fmt) {
      case 'e':
      case 'E':
        AppendE(out, digits, point - 1, fmt);
        return out;
      case 'f':
        AppendF(out, digits, point);
        return out;
      default: {  // 'g', 'G'
        int exp = point - 1;
        if (exp < -4 || exp >= 6) {
          AppendE(out, digits, exp, fmt == 'G' ? 'E' : 'e');
          return out;
        }
        AppendF(out, digits, point);
        return out;
      }
    }
  }
  char buf[512];
  std::to_chars_result r;
  switch (fmt) {
    case 'e':
    case 'E':
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec);
      break;
    case 'f':
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
      break;
    default:
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general, prec == 0 ? 1 : prec);
      break;
  }
  if (r.ec != std::errc()) {
    // Too many digits for the buffer: fall back to the shortest form.
    return FormatFloat(v, fmt, -1);
  }
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  if (fmt == 'E' || fmt == 'G') {
    for (char& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  out += s;
  return out;
}

namespace {

bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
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

}  // namespace

bool ParseUint(std::string_view s, uint64_t* out, bool* overflow) {
  *overflow = false;
  std::string_view s0 = s;
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (range) continue;
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) return false;
  if (range) {
    *overflow = true;
    *out = UINT64_MAX;
    return false;
  }
  *out = n;
  return true;
}

bool ParseInt(std::string_view s, int64_t* out, bool* overflow) {
  *overflow = false;
  if (s.empty()) return false;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  bool of = false;
  if (!ParseUint(body, &u, &of)) {
    if (!of) return false;
  }
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (of || u > limit) {
    *overflow = true;
    *out = neg ? INT64_MIN : INT64_MAX;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

}  // namespace cmd::molvar::formats::internal
