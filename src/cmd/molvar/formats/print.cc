/*
 * Turns Values into text, in their plain form or under a printf-style format, appending to a
 * string the caller owns. DoPrintf reads flags, argument index, width and precision into f_ and
 * passes the argument to PrintArg; AppendValue goes there directly with the verb 'v', except for
 * strings and integers. PrintValue then picks a method by kind and recurses into lists, maps and
 * records. The formatting methods share f_, so one that changes a flag for a nested call has to
 * put it back. Mistakes in a format show up as "%!" text in the output, not as an error result.
 */
#include "cmd/molvar/formats/print.h"

#include <time.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "cmd/molvar/formats/internal/text.h"

namespace cmd::molvar::formats {
namespace {

using Kind = Value::Kind;
using base::RuneCount;

// Indexes 0 to 15 are the digits; index 16 is the letter of the "0x" prefix in the matching case.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr std::string_view kNil = "<nil>";

// Width and precision are capped as the system's printer caps them.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

// "2006-01-02 15:04:05.999999999 -0700 MST": the zone's abbreviation when
// the time is in the local zone, else the offset once more.
std::string TimeString(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Trailing zeros are dropped, so 120000000 ns prints as ".12". The test for zero also guarantees
  // that the trimming loop stops at a nonzero digit.
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int off = t.offset();
  int a = off < 0 ? -off : off;
  // An offset of -12600 seconds gives "-0330"; the sign is split off first so that the divisions
  // work on a positive number.
  std::string numeric = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out += ' ';
  out += numeric;
  out += ' ';
  if (t.is_utc()) {
    out += "UTC";
    return out;
  }
  time_t when = static_cast<time_t>(t.UnixSeconds());
  struct tm tm {};
  // The local zone is looked up for this very instant, so daylight saving counts. Its abbreviation
  // is used only if the offsets agree, since otherwise it would name a different zone.
  if (::localtime_r(&when, &tm) != nullptr && tm.tm_gmtoff == off && tm.tm_zone != nullptr) {
    out += tm.tm_zone;
  } else {
    out += numeric;
  }
  return out;
}

// Text between backquotes has no escapes, so it must be valid and free of backquotes, byte order
// marks and control characters other than tab. A newline therefore rules it out too.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    // A broken byte decodes as U+FFFD with length 1, while a genuine U+FFFD takes three bytes and
    // is allowed.
    if (n == 1 && r == 0xFFFD && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    if (n > 1) {
      if (r == 0xFEFF) return false;
      s.remove_prefix(n);
      continue;
    }
    if (r == '`' || r == 0x7F || (r < ' ' && r != '\t')) return false;
    s.remove_prefix(1);
  }
  return true;
}

class Printer {
 public:
  // Refers to the caller's string, which must outlive the printer; output is appended to what is
  // already there.
  std::string& buf;

  explicit Printer(std::string& out) : buf(out) {}

  void ClearFlags() { f_ = Flags{}; }

  void PrintArg(const Value& v, char32_t verb) {
    switch (v.kind()) {
      case Kind::kNull:
        // A null with a record type is a nil pointer to that record and still accepts number
        // verbs; a null without one has no type to report.
        if (v.record_type() != nullptr) {
          PrintPointer(v, verb);
          return;
        }
        if (verb == 'v' || verb == 'T') {
          PadString(kNil);
        } else {
          BadVerb(verb, nullptr);
        }
        return;
      default:
        break;
    }
    if (verb == 'T') {
      PadString(v.TypeName());
      return;
    }
    PrintValue(v, verb, 0);
  }

  // The verb loop of printf.
  void DoPrintf(std::string_view format, std::span<const Value* const> a) {
    // `i` is the byte position in the format and `arg` the next argument to use. Each round copies
    // the literal text up to a '%', then reads flags, index, width, precision, index and verb, in
    // that order.
    size_t end = format.size();
    size_t arg = 0;
    bool after_index = false;
    reordered_ = false;
    size_t i = 0;
    while (i < end) {
      good_arg_num_ = true;
      size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;
      // Flags belong to one verb; without this, the width of one verb would carry over to the
      // next.
      ClearFlags();
      bool simple = false;
      for (; i < end; ++i) {
        char c = format[i];
        if (c == '#') {
          f_.sharp = true;
        } else if (c == '0') {
          // '-' wins over '0' in either order, because zeros added on the right would change the
          // number.
          f_.zero = !f_.minus;
        } else if (c == '+') {
          f_.plus = true;
        } else if (c == '-') {
          f_.minus = true;
          f_.zero = false;
        } else if (c == ' ') {
          f_.space = true;
        } else {
          // Shortcut for a lowercase verb right after its flags, such as "%d". If the arguments
          // have run out, the long way below reports it.
          if (c >= 'a' && c <= 'z' && arg < a.size()) {
            if (c == 'v') {
              // For 'v' the two flags move to fields of their own. Left in place, they would reach
              // the numbers inside a list or record as the ordinary '#' and '+'.
              f_.sharp_v = f_.sharp;
              f_.sharp = false;
              f_.plus_v = f_.plus;
              f_.plus = false;
            }
            PrintArg(*a[arg], static_cast<char32_t>(c));
            ++arg;
            ++i;
            simple = true;
          }
          break;
        }
      }
      if (simple) continue;

      ArgNumber(&arg, format, &i, a.size(), &after_index);

      if (i < end && format[i] == '*') {
        ++i;
        f_.wid_present = IntFromArg(a, &arg, &f_.wid);
        if (!f_.wid_present) buf += "%!(BADWIDTH)";
        // A negative width from an argument means left alignment: -5 acts like the flag '-' with
        // width 5.
        if (f_.wid < 0) {
          f_.wid = -f_.wid;
          f_.minus = true;
          f_.zero = false;
        }
        after_index = false;
      } else {
        f_.wid_present = ParseNum(format, &i, end, &f_.wid);
        // An index must stand directly before a '*' or the verb, so "%[2]5d" reports BADINDEX.
        if (after_index && f_.wid_present) good_arg_num_ = false;
      }

      if (i + 1 <= end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num_ = false;
        ArgNumber(&arg, format, &i, a.size(), &after_index);
        if (i < end && format[i] == '*') {
          ++i;
          f_.prec_present = IntFromArg(a, &arg, &f_.prec);
          // A negative precision from an argument counts as none given and is reported as BADPREC.
          if (f_.prec < 0) {
            f_.prec = 0;
            f_.prec_present = false;
          }
          if (!f_.prec_present) buf += "%!(BADPREC)";
          after_index = false;
        } else {
          f_.prec_present = ParseNum(format, &i, end, &f_.prec);
          // A point without digits means precision 0, so "%.f" acts like "%.0f".
          if (!f_.prec_present) {
            f_.prec = 0;
            f_.prec_present = true;
          }
        }
      }

      // Finds an index that follows the width or precision, as in "%5[2]d", unless one is already
      // waiting for the verb.
      if (!after_index) ArgNumber(&arg, format, &i, a.size(), &after_index);

      // A format such as "50%" ends here. Leaving the loop, rather than returning, still lets
      // leftover arguments be reported.
      if (i >= end) {
        buf += "%!(NOVERB)";
        break;
      }
      // Decoded as a rune so that a verb outside ASCII appears whole in the error text.
      auto [verb, size] = base::DecodeRune(format.substr(i));
      i += size;
      if (verb == '%') {
        buf += '%';
      } else if (!good_arg_num_) {
        BadArg(verb, "BADINDEX");
      } else if (arg >= a.size()) {
        BadArg(verb, "MISSING");
      } else {
        if (verb == 'v') {
          f_.sharp_v = f_.sharp;
          f_.sharp = false;
          f_.plus_v = f_.plus;
          f_.plus = false;
        }
        PrintArg(*a[arg], verb);
        ++arg;
      }
    }
    // Leftover arguments are reported only if no index was used, as a format with indexes may skip
    // some on purpose. The format "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
    if (!reordered_ && arg < a.size()) {
      ClearFlags();
      buf += "%!(EXTRA ";
      for (size_t k = arg; k < a.size(); ++k) {
        if (k > arg) buf += ", ";
        if (a[k]->is_null() && a[k]->record_type() == nullptr) {
          buf += kNil;
        } else {
          buf += a[k]->TypeName();
          buf += '=';
          PrintArg(*a[k], 'v');
        }
      }
      buf += ')';
    }
  }

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  static bool ParseNum(std::string_view s, size_t* i, size_t end, int* num) {
    *num = 0;
    bool isnum = false;
    size_t k = *i;
    if (k >= end) return false;
    for (; k < end && s[k] >= '0' && s[k] <= '9'; ++k) {
      // Tested before each further digit, so the number stays at or below 10000009 and cannot
      // overflow an int. A longer number moves the position to `end` and returns false.
      if (TooLarge(*num)) {
        *num = 0;
        *i = end;
        return false;
      }
      *num = *num * 10 + (s[k] - '0');
      isnum = true;
    }
    *i = k;
    return isnum;
  }

  void ArgNumber(size_t* arg, std::string_view format, size_t* i, size_t nargs, bool* found) {
    *found = false;
    if (format.size() <= *i || format[*i] != '[') return;
    // Set even for a malformed index, which also turns off the report of leftover arguments.
    reordered_ = true;
    std::string_view f = format.substr(*i);
    // At least "[n]".
    size_t width = 1;
    bool ok = false;
    int index = 0;
    // Without a closing bracket only the '[' is skipped, and with one the whole bracket is, so
    // parsing continues after a bad index.
    if (f.size() >= 3) {
      for (size_t k = 1; k < f.size(); ++k) {
        if (f[k] == ']') {
          size_t p = 1;
          int n = 0;
          bool isnum = ParseNum(f, &p, k, &n);
          if (!isnum || p != k) {
            width = k + 1;
          } else {
            // Indexes count from 1 in the format, so "[0]" becomes -1 and fails the range test
            // below.
            index = n - 1;
            width = k + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < nargs) {
      *arg = static_cast<size_t>(index);
      *i += width;
      *found = true;
      return;
    }
    good_arg_num_ = false;
    *i += width;
    *found = ok;
  }

  static bool IntFromArg(std::span<const Value* const> a, size_t* arg, int* num) {
    *num = 0;
    if (*arg >= a.size()) return false;
    const Value& v = *a[*arg];
    // The argument is used up even when it turns out not to be an integer, so the verb takes the
    // one after it.
    ++*arg;
    bool is_int = false;
    if (v.kind() == Kind::kInt || v.kind() == Kind::kDuration) {
      int64_t n = v.kind() == Kind::kInt ? v.AsInt() : v.AsDuration();
      *num = static_cast<int>(n);
      // Converting back and comparing detects a value that did not fit in an int.
      is_int = static_cast<int64_t>(*num) == n;
    } else if (v.kind() == Kind::kUint) {
      uint64_t n = v.AsUint();
      *num = static_cast<int>(n);
      is_int = n <= static_cast<uint64_t>(INT32_MAX);
    }
    if (!is_int || TooLarge(*num)) {
      *num = 0;
      return false;
    }
    return true;
  }

  void BadArg(char32_t verb, std::string_view what) {
    buf += "%!";
    base::AppendRune(buf, verb);
    buf += '(';
    buf += what;
    buf += ')';
  }

  // "%!d(string=x)": the verb, the argument's type and its plain form.
  void BadVerb(char32_t verb, const Value* v) {
    erroring_ = true;
    buf += "%!";
    base::AppendRune(buf, verb);
    buf += '(';
    if (v == nullptr) {
      buf += kNil;
    } else {
      buf += v->TypeName();
      buf += '=';
      PrintValue(*v, 'v', 0);
    }
    buf += ')';
    erroring_ = false;
  }

  void WritePadding(int n) {
    // Callers may pass the width minus the length unchecked, as a result of zero or less writes
    // nothing.
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf += s;
      return;
    }
    // Width counts runes, not bytes: "né" is three bytes but gets three blanks at width 5.
    int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  void PadString(std::string_view s) { Pad(s); }

  // Precision also counts runes and cuts between them, so "%.2s" of "née" keeps "né". Precision 0
  // gives an empty result.
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (n == 0) return s.substr(0, i);
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::DecodeRune(s.substr(i)).second;
      --n;
    }
    return s;
  }

  void FmtBool(bool v, char32_t verb, const Value& arg) {
    if (verb == 't' || verb == 'v') {
      PadString(v ? "true" : "false");
    } else {
      BadVerb(verb, &arg);
    }
  }

  // Builds the number backwards in `tmp`, lowest digit first, then the prefix and sign, and
  // reverses it at the end. 255 in base 16 with '#' grows to "ffx0" and comes out as "0xff".
  void FmtIntegerDigits(uint64_t u, int base_, bool is_signed, char32_t verb,
                        std::string_view digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Unsigned negation also gives the right magnitude for the smallest int64, which has no
    // positive counterpart.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.prec_present) {
      prec = f_.prec;
      // Zero at precision 0 has no digits at all, so only the width is filled, with blanks.
      if (prec == 0 && u == 0) {
        bool old = f_.zero;
        f_.zero = false;
        WritePadding(f_.wid);
        f_.zero = old;
        return;
      }
    } else if (f_.zero && f_.wid_present) {
      // Zero padding is done as a precision so that the zeros land after the sign: "%05d" of -42
      // asks for 4 digits and gives "-0042".
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;
    }
    std::string tmp;
    do {
      tmp += digits[u % static_cast<uint64_t>(base_)];
      u /= static_cast<uint64_t>(base_);
    } while (u != 0);
    while (static_cast<int>(tmp.size()) < prec) tmp += '0';
    if (f_.sharp) {
      if (base_ == 2) {
        tmp += "b0";
      } else if (base_ == 8) {
        // Adds the octal '0' only if the number does not already start with one.
        if (tmp.back() != '0') tmp += '0';
      } else if (base_ == 16) {
        tmp += digits[16];
        tmp += '0';
      }
    }
    if (verb == 'O') tmp += "o0";
    if (negative) {
      tmp += '-';
    } else if (f_.plus) {
      tmp += '+';
    } else if (f_.space) {
      tmp += ' ';
    }
    std::string s(tmp.rbegin(), tmp.rend());
    // Needed zeros are already among the digits, so Pad must fill with blanks or it would put
    // zeros before the sign.
    bool old = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = old;
  }

  void FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        // "%#v" shows unsigned numbers in hexadecimal, so 10 prints as "0xa".
        if (f_.sharp_v && !is_signed) {
          bool old = f_.sharp;
          f_.sharp = true;
          FmtIntegerDigits(v, 16, false, 'v', kLowerDigits);
          f_.sharp = old;
        } else {
          FmtIntegerDigits(v, 10, is_signed, verb, kLowerDigits);
        }
        return;
      case 'd':
        FmtIntegerDigits(v, 10, is_signed, verb, kLowerDigits);
        return;
      case 'b':
        FmtIntegerDigits(v, 2, is_signed, verb, kLowerDigits);
        return;
      case 'o':
      case 'O':
        FmtIntegerDigits(v, 8, is_signed, verb, kLowerDigits);
        return;
      case 'x':
        FmtIntegerDigits(v, 16, is_signed, verb, kLowerDigits);
        return;
      case 'X':
        FmtIntegerDigits(v, 16, is_signed, verb, kUpperDigits);
        return;
      case 'c': {
        // Compared at full 64 bits before narrowing. A negative argument arrives here as a huge
        // unsigned number and becomes U+FFFD as well.
        char32_t r = v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v);
        std::string s;
        base::AppendRune(s, r);
        Pad(s);
        return;
      }
      case 'q': {
        char32_t r = v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v);
        std::string s;
        base::AppendRune(s, r);
        if (f_.sharp && CanBackquote(s)) {
          Pad("'" + s + "'");
        } else {
          Pad(base::QuoteRune(r, f_.plus));
        }
        return;
      }
      case 'U': {
        // At least four digits are written, so 0x41 gives "U+0041", and '#' extends it to "U+0041
        // 'A'".
        std::string s = fmt::format("U+{:0{}X}", v, f_.prec_present && f_.prec > 4 ? f_.prec : 4);
        if (f_.sharp && v <= 0x10FFFF && base::IsPrint(static_cast<char32_t>(v))) {
          s += " '";
          base::AppendRune(s, static_cast<char32_t>(v));
          s += '\'';
        }
        bool old = f_.zero;
        f_.zero = false;
        Pad(s);
        f_.zero = old;
        return;
      }
      default:
        BadVerb(verb, &arg);
    }
  }

  void FmtFloatNum(double v, char32_t verb, int prec) {
    // The `prec` passed in is the default of the verb, replaced by one from the format.
    if (f_.prec_present) prec = f_.prec;
    std::string num = internal::FormatFloat(v, static_cast<char>(verb), prec);
    // From here on num[0] is a sign, so the checks below can rely on fixed positions. The added
    // '+' is dropped again at the end if no flag asked for it.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are padded with blanks even under '0'. NaN loses its sign unless a flag
    // wants one, while "+Inf" keeps it.
    if (num[1] == 'I' || num[1] == 'N') {
      bool old = f_.zero;
      f_.zero = false;
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      Pad(num);
      f_.zero = old;
      return;
    }
    if (f_.sharp && verb != 'b') {
      SharpFloat(num, verb, prec);
    }
    if (f_.plus || num[0] != '+') {
      // Zeros go between the sign and the digits: "%08.2f" of -3.14159 gives "-0003.14".
      if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
        buf += num[0];
        WritePadding(f_.wid - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    std::string_view rest(num);
    rest.remove_prefix(1);
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(rest.size())) {
      WritePadding(f_.wid - static_cast<int>(rest.size()));
      buf += rest;
      return;
    }
    Pad(rest);
  }

  // The '#' flag: a decimal point always, and %g keeps its trailing zeros.
  static void SharpFloat(std::string& num, char32_t verb, int prec) {
    // `digits` counts the significant digits still to be filled with zeros. "%#g" of 1.5 starts at
    // 6, uses two and appends four, giving "1.50000".
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go before it. In hexadecimal an 'e'
      // is a digit, so only 'p' ends the mantissa there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone zero was not counted in the loop because no nonzero digit was seen; counting it
      // here makes "%#g" of 0 print "0.00000".
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      --digits;
    }
    num += tail;
  }

  void FmtFloat(double v, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        FmtFloatNum(v, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloatNum(v, verb, -1);
        return;
      case 'f':
      case 'e':
      case 'E':
        FmtFloatNum(v, verb, 6);
        return;
      case 'F':
        // FormatFloat has no case for 'F' and would use the general form, so the verb is mapped to
        // 'f'.
        FmtFloatNum(v, 'f', 6);
        return;
      default:
        BadVerb(verb, &arg);
    }
  }

  void FmtHex(std::string_view s, std::string_view digits) {
    size_t length = s.size();
    // Precision limits the input bytes, not the digits written: "%.2x" of "abc" gives "6162".
    if (f_.prec_present && static_cast<size_t>(f_.prec) < length)
      length = static_cast<size_t>(f_.prec);
    int width = 2 * static_cast<int>(length);
    if (width > 0) {
      // The full length is worked out first because the text goes straight to `buf`, past Pad.
      // With both blank and '#', "hi" gives "0x68 0x69": 2 x 2 x 2 characters plus one blank, 9 in
      // all.
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      if (f_.wid_present) WritePadding(f_.wid);
      return;
    }
    if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
    if (f_.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (size_t i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        buf += ' ';
        if (f_.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      buf += digits[c >> 4];
      buf += digits[c & 0xF];
    }
    if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
  }

  void FmtQ(std::string_view s) {
    // Cut before quoting, so the precision counts runes of the source and the closing quote is
    // kept.
    s = Truncate(s);
    if (f_.sharp && CanBackquote(s)) {
      std::string quoted;
      quoted.reserve(s.size() + 2);
      quoted += '`';
      quoted += s;
      quoted += '`';
      PadString(quoted);
      return;
    }
    Pad(f_.plus ? base::QuoteToASCII(s) : base::Quote(s));
  }

  void FmtString(std::string_view s, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          FmtQ(s);
        } else {
          PadString(Truncate(s));
        }
        return;
      case 's':
        PadString(Truncate(s));
        return;
      case 'x':
        FmtHex(s, kLowerDigits);
        return;
      case 'X':
        FmtHex(s, kUpperDigits);
        return;
      case 'q':
        FmtQ(s);
        return;
      default:
        BadVerb(verb, &arg);
    }
  }

  // A value with a text form of its own (times, durations): that form for
  // the text verbs.
  bool StringerVerb(char32_t verb) const {
    return !erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q');
  }

  void PrintPointer(const Value& v, char32_t verb) {
    switch (verb) {
      case 'v':
        PadString(kNil);
        return;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        // A nil pointer prints as the number 0 under the number verbs.
        FmtInteger(0, false, verb, v);
        return;
      default:
        BadVerb(verb, &v);
    }
  }

  // Width and flags apply to the innermost values, not to the list as a whole: "%3d" of a list
  // holding 1 and 2 gives "[  1   2]".
  void PrintValue(const Value& v, char32_t verb, int depth) {
    switch (v.kind()) {
      case Kind::kNull:
        if (v.record_type() != nullptr) {
          PrintPointer(v, verb);
        } else {
          // A nil element of a list, map or record.
          PadString(kNil);
        }
        return;
      case Kind::kBool:
        FmtBool(v.AsBool(), verb, v);
        return;
      case Kind::kInt:
        // The cast keeps the bit pattern, and `true` tells FmtIntegerDigits to read the sign back
        // from it.
        FmtInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
        return;
      case Kind::kUint:
        FmtInteger(v.AsUint(), false, verb, v);
        return;
      case Kind::kFloat:
        FmtFloat(v.AsFloat(), verb, v);
        return;
      case Kind::kString:
        FmtString(v.AsString(), verb, v);
        return;
      case Kind::kDuration:
        if (StringerVerb(verb)) {
          FmtString(base::FormatDuration(v.AsDuration()), verb, v);
        } else {
          // Other verbs see the stored integer, so %d prints the bare count.
          FmtInteger(static_cast<uint64_t>(v.AsDuration()), true, verb, v);
        }
        return;
      case Kind::kTime:
        if (StringerVerb(verb)) {
          FmtString(TimeString(v.AsTime()), verb, v);
        } else {
          BadVerb(verb, &v);
        }
        return;
      case Kind::kRawJSON: {
        const std::string& bytes = v.AsString();
        // Text verbs print the JSON itself; other verbs treat it as a list of byte values, so "{}"
        // under 'v' gives "[123 125]".
        if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          FmtString(bytes, verb, v);
          return;
        }
        buf += '[';
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) buf += ' ';
          FmtInteger(static_cast<unsigned char>(bytes[i]), false, verb,
                     Value(static_cast<unsigned char>(bytes[i])));
        }
        buf += ']';
        return;
      }
      case Kind::kList: {
        const Value::List* items = v.AsList();
        if (f_.sharp_v) {
          buf += v.TypeName();
          // Only "%#v" tells a missing list from an empty one; the plain form prints "[]" for
          // both.
          if (items == nullptr) {
            buf += "(nil)";
            return;
          }
          buf += '{';
          for (size_t i = 0; i < items->size(); ++i) {
            if (i > 0) buf += ", ";
            PrintValue((*items)[i], verb, depth + 1);
          }
          buf += '}';
          return;
        }
        buf += '[';
        if (items != nullptr) {
          for (size_t i = 0; i < items->size(); ++i) {
            if (i > 0) buf += ' ';
            PrintValue((*items)[i], verb, depth + 1);
          }
        }
        buf += ']';
        return;
      }
      case Kind::kMap: {
        const Value::Map* entries = v.AsMap();
        if (f_.sharp_v) {
          buf += v.TypeName();
          if (entries == nullptr) {
            buf += "(nil)";
            return;
          }
          buf += '{';
        } else {
          buf += "map[";
        }
        if (entries != nullptr) {
          bool first = true;
          for (const auto& [k, e] : *entries) {
            if (!first) buf += f_.sharp_v ? ", " : " ";
            first = false;
            // Keys go through the same verb as the values, so %d on a map with string keys reports
            // a bad verb for each key.
            FmtString(k, verb, Value(k));
            buf += ':';
            PrintValue(e, verb, depth + 1);
          }
        }
        buf += f_.sharp_v ? '}' : ']';
        return;
      }
      case Kind::kRecord: {
        const RecordType* type = v.record_type();
        const Value::List& fields = v.fields();
        if (f_.sharp_v) buf += type->name();
        buf += '{';
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i > 0) buf += f_.sharp_v ? ", " : " ";
          if (f_.plus_v || f_.sharp_v) {
            // Names and values are matched by position, so the type needs a field entry for each
            // value of the record.
            buf += type->fields()[i].name;
            buf += ':';
          }
          PrintValue(fields[i], verb, depth + 1);
        }
        buf += '}';
        return;
      }
    }
  }

  Flags f_;
  // Holds for a whole DoPrintf call, while good_arg_num_ starts afresh at each verb.
  bool reordered_ = false;
  bool good_arg_num_ = true;
  bool erroring_ = false;
};

}  // namespace

void AppendValue(std::string& out, const Value& v) {
  // The common cases without the printer's machinery.
  switch (v.kind()) {
    case Kind::kString:
      out += v.AsString();
      return;
    case Kind::kInt:
      // The digits live in the temporary format_int, which lasts until the append is done.
      out += fmt::format_int(v.AsInt()).c_str();
      return;
    case Kind::kUint:
      out += fmt::format_int(v.AsUint()).c_str();
      return;
    default:
      break;
  }
  // A fresh printer has no flags, width or precision set, so this is a bare "%v".
  Printer p(out);
  p.PrintArg(v, 'v');
}

std::string ValueString(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::kString;
    // A blank goes only between two neighbours that are both not strings: "a", 1, 2, "b" gives "a1
    // 2b".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    AppendValue(out, args[i]);
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Here operands are separated whatever their kind, and no arguments at all still give the
    // newline.
    if (i > 0) out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  // AppendPrintf takes pointers so that callers can pass values stored in different places; these
  // point into `args` and are used only during the call.
  std::vector<const Value*> ptrs;
  ptrs.reserve(args.size());
  for (const Value& v : args) ptrs.push_back(&v);
  std::string out;
  AppendPrintf(out, format, ptrs);
  return out;
}

// `format` must not be a view into `out`, because appending can move the string's storage while
// the format is still being read.
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value* const> args) {
  Printer p(out);
  p.DoPrintf(format, args);
}

}  // namespace cmd::molvar::formats
