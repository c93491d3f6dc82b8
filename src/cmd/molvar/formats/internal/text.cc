/*
 * Maps text rune by rune and turns doubles into decimal, binary-exponent and hexadecimal text.
 * FormatFloat settles NaN and infinities first, gives 'b' and 'x' to their own helpers, then
 * splits on precision. A negative precision takes the shortest digits and places them with AppendE
 * or AppendF, while a given precision leaves the rounding to std::to_chars. The digits are made
 * from the absolute value and the sign is read with signbit, so negative zero keeps its minus.
 */
#include "cmd/molvar/formats/internal/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/quote.h"

namespace cmd::molvar::formats::internal {
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII skips the decoder. The result is stored as one byte, so `f` has to map ASCII to ASCII.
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
  // 1500 becomes "1.5e+03" in scientific form, which gives the digits "15" and, from exponent 3,
  // the point 4: 0.15 x 10^4.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  digits->clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  int exp10 = 0;
  // std::from_chars accepts a '-' but not a '+', so a plus sign is stepped over first.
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
  // For the digits "15", point -1 gives "0.015", point 4 gives "1500" and point 1 gives "1.5".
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
  // frexp returns a fraction in [0.5, 1), so scaling by 2^53 gives an integer that holds the full
  // mantissa. For 1.0 the fraction is 0.5 and the exponent 1, which prints as
  // "4503599627370496p-52".
  double frac = std::frexp(std::fabs(v), &exp);
  uint64_t mant = 0;
  if (v != 0) {
    mant = static_cast<uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    // Scaling by 2^1074 turns a denormal into an exact integer; the smallest one prints as
    // "1p-1074".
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
  // to_chars writes no "0x" and does not pad the exponent, so both are added below: 1.0 comes back
  // as "1p+0" and leaves as "0x1p+00".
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
        // The exponent form starts at a million and below 0.0001: 100000 stays "100000", 1000000
        // becomes "1e+06", and 0.00001 becomes "1e-05".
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
      // Here the precision counts significant digits, and a number has at least one, so 0 is taken
      // as 1.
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

}  // namespace cmd::molvar::formats::internal
