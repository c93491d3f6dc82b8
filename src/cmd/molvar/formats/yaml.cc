/*
 * Turns JSON text into block-style YAML. JSONToYAML parses the text into a tree, and an Emitter
 * walks that tree once and appends to its output string. For a text, EmitNode proposes a style,
 * with ResolvesToString deciding whether the plain form would read back as a text; EmitScalar then
 * uses Analyze to fall back to a quoted style where the characters demand it. The write methods
 * share the current column and two flags about the end of the output, and WriteIndent decides from
 * these whether a new line is needed, so each method must leave them correct.
 */
#include "cmd/molvar/formats/yaml.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strconv.h"
#include "cmd/molvar/formats/internal/text.h"

namespace cmd::molvar::formats {
namespace {

using Json = nlohmann::json;

// Also written as the indentation digit of literal blocks, so it must stay a single digit.
constexpr int kBestIndent = 2;
// Not a hard limit: a line is broken at a suitable blank after this column, so a long word can run
// past it.
constexpr int kBestWidth = 80;

// --- Which texts may be written plain -----------------------------------

bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYAMLStyleFloat(std::string_view s) {
  // The index moves over sign, digits, fraction and exponent in turn, and the text matches if it
  // ends at the end of s. "-1.5e3" is consumed whole; "1.5x" stops at the x and fails.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && IsDigitByte(s[i])) ++i;
    // A dot without digits after it, as in "." or "-.", is no number, whereas "1." passes in the
    // other branch.
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && IsDigitByte(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigitByte(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t d = i;
    while (i < s.size() && IsDigitByte(s[i])) ++i;
    // An exponent needs digits: "1e" and "1e+" stay texts.
    if (i == d) return false;
  }
  return i == s.size();
}

// [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
bool IsBase60Float(std::string_view s) {
  // Texts without a colon leave at once, since at least one colon group is required.
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '-' || s[i] == '+') ++i;
  if (i >= s.size() || !IsDigitByte(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigitByte(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // Takes two digits if they form 00 to 59, otherwise one. "1:30:05" matches with two groups; in
    // "1:75" just the 7 is taken, the 5 is left over, and the final length check fails.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigitByte(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigitByte(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigitByte(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// One to `max` digits; returns the value or -1.
int Digits(std::string_view s, size_t* i, size_t min, size_t max) {
  // Moves *i past the digits it read and leaves surplus digits for the caller's next check. In
  // "2006-123-1" the month reads as 12, and the 3 that follows is not the expected "-".
  size_t start = *i;
  int v = 0;
  while (*i < s.size() && *i - start < max && IsDigitByte(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
  }
  return *i - start < min ? -1 : v;
}

// The time forms that a plain YAML text reads as: "2006-1-2", the same
// with "T" (or "t") and a time of day with an optional fraction and a zone
// ("Z" or "+07:00"), or with a blank and a time of day without zone.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigitByte(s[i])) ++i;
  // The year must have exactly four digits, which also means that the std::stoi below can't throw.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  ++i;
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month = Digits(s, &i, 1, 2);
  if (month < 1 || month > 12 || i >= s.size() || s[i] != '-') return false;
  ++i;
  int day = Digits(s, &i, 1, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table gives February 29 days and one is taken off outside leap years: 2023-02-29 exceeds
  // 28 and is no timestamp, while 2024-02-29 is one.
  int dim = kDays[month - 1] - (month == 2 && !leap ? 1 : 0);
  if (day < 1 || day > dim) return false;
  if (i == s.size()) return true;
  // The separator decides what may end the text: after a blank no zone is allowed, after "T" or
  // "t" one is required.
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int hour = Digits(s, &i, 1, 2);
  if (hour < 0 || hour > 23 || i >= s.size() || s[i] != ':') return false;
  ++i;
  int minute = Digits(s, &i, 1, 2);
  if (minute < 0 || minute > 59 || i >= s.size() || s[i] != ':') return false;
  ++i;
  int second = Digits(s, &i, 1, 2);
  if (second < 0 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    // Steps over the dot first, so that d marks the first digit and "12:00:00." with an empty
    // fraction is refused.
    size_t d = ++i;
    while (i < s.size() && IsDigitByte(s[i])) ++i;
    if (i == d) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
    // Zone hours and minutes need two digits each, unlike the time of day: "+07:00" matches and
    // "+7:00" doesn't.
    int oh = Digits(s, &i, 2, 2);
    if (oh < 0 || oh > 23 || i >= s.size() || s[i] != ':') return false;
    ++i;
    int om = Digits(s, &i, 2, 2);
    return om >= 0 && om <= 59 && i == s.size();
  }
  // Reached by a "T" form without a zone, such as "2006-1-2T3:4:5", which counts as a text.
  return false;
}

// Whether a plain scalar with this text would read back as a text: not a
// null, boolean, number or time, nor a base-60 number.
bool ResolvesToString(std::string_view s) {
  // An empty plain scalar reads as null, so the empty text must be quoted.
  if (s.empty()) return false;
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "true",  "True",  "TRUE",  "on",    "On",
      "ON",   "n",    "N",     "no",    "No",    "NO",    "false", "False", "FALSE", "off",
      "Off",  "OFF",  "~",     "null",  "Null",  "NULL",  ".nan",  ".NaN",  ".NAN",  ".inf",
      ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
  };
  // The first character tells which checks can matter. A text like "abc" starts none of the words
  // or number forms and is accepted without further work.
  char c = s[0];
  bool hint_digit = IsDigitByte(c) || c == '+' || c == '-';
  bool hint_map = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!hint_digit && !hint_map && c != '.') return true;
  for (std::string_view w : kWords) {
    if (w == s) return false;
  }
  if (c == '.') {
    // ".5", ".5e3".
    return !IsYAMLStyleFloat(s);
  }
  // Texts that start with one of these letters or "~" can collide just with the words above, so
  // "yellow" is a text once the list has missed.
  if (hint_map) return true;
  // Tested on the original text, before the underscores are removed.
  if (IsTimestamp(s)) return false;
  // YAML numbers may contain underscores: "1_000" becomes "1000" here and is then recognized as an
  // integer.
  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  if (base::ParseInt(plain, 0).ok() || base::ParseUint(plain, 0).ok()) return false;
  if (IsYAMLStyleFloat(plain)) return false;
  std::string_view p = plain;
  if (p.starts_with("-0b"))
    p.remove_prefix(3);
  else if (p.starts_with("0b"))
    p.remove_prefix(2);
  else
    return !IsBase60Float(s);
  // "0b101" counts as a binary number. "0b102" has a digit other than 0 and 1, goes on to the
  // base-60 check, fails it and stays a text.
  if (!p.empty() && p.find_first_not_of("01") == std::string_view::npos) return false;
  return !IsBase60Float(s);
}

// --- Character classes of the emitter ------------------------------------

size_t Width(unsigned char b) {
  // Judges by the lead byte alone. A stray continuation byte counts as width 1, so loops that step
  // by this width move forward on any input.
  if ((b & 0x80) == 0) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Yields 0 past the end, which lets the character classes look two bytes ahead without bounds
// checks.
unsigned char At(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// Tab, the control characters before U+00A0, surrogates, the byte order mark, U+FFFE and U+FFFF
// are not printable, and neither is a four-byte character, because no branch accepts a lead byte
// of 0xF0 or more. A text with any of these ends up double-quoted.
bool IsPrintable(std::string_view s, size_t i) {
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && b1 >= 0xA0) ||
         (b > 0xC2 && b < 0xED) || (b == 0xED && b1 < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(b1 == 0xBB && b2 == 0xBF) && !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)));
}
bool IsSpace(std::string_view s, size_t i) { return At(s, i) == ' '; }
// Besides CR and LF, U+0085, U+2028 and U+2029 count as line breaks, so a break can be one, two or
// three bytes long.
bool IsBreak(std::string_view s, size_t i) {
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == '\r' || b == '\n' || (b == 0xC2 && b1 == 0x85) ||
         (b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9));
}
bool IsBlank(std::string_view s, size_t i) { return At(s, i) == ' ' || At(s, i) == '\t'; }
// The end of the text counts as blank too.
bool IsBlankZ(std::string_view s, size_t i) {
  return IsBlank(s, i) || IsBreak(s, i) || i >= s.size();
}

// Which styles can carry a text. Everything starts as allowed, and Analyze just takes styles away.
struct Analysis {
  bool multiline = false;
  bool flow_plain = true, block_plain = true, single_quoted = true, block = true;
};

Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.flow_plain = false;
    a.block = false;
    return a;
  }
  bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // These are document markers at the start of a line and would end the document if written plain.
  if (v.starts_with("---") || v.starts_with("...")) block_ind = flow_ind = true;
  bool preceded_by_ws = true;
  for (size_t i = 0, w = 0; i < v.size(); i += w) {
    w = Width(static_cast<unsigned char>(v[i]));
    // The end of the text counts as whitespace, so the colon in "a:" is an indicator just like the
    // one in "a: b".
    bool followed_by_ws = i + w >= v.size() || IsBlank(v, i + w);
    char c = v[i];
    if (i == 0) {
      // These characters have a meaning of their own at the start of a scalar. A dash has one just
      // before whitespace: "- x" needs quotes and "-x" doesn't.
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) {
        flow_ind = block_ind = true;
      } else if (c == '?' || c == ':') {
        flow_ind = true;
        if (followed_by_ws) block_ind = true;
      } else if (c == '-' && followed_by_ws) {
        flow_ind = block_ind = true;
      }
    } else {
      // Inside the text a colon matters for block style before whitespace, and "#" after it: "a:b"
      // and "a#b" can stay plain, "a: b" and "a #b" can't.
      if (std::string_view(",?[]{}").find(c) != std::string_view::npos) {
        flow_ind = true;
      } else if (c == ':') {
        flow_ind = true;
        if (followed_by_ws) block_ind = true;
      } else if (c == '#' && preceded_by_ws) {
        flow_ind = block_ind = true;
      }
    }
    if (!IsPrintable(v, i)) special = true;
    if (IsSpace(v, i)) {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      // A blank right after a break would be lost in plain and single-quoted text, because a
      // reader strips the indentation of continued lines. A literal block keeps it.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(v, i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      // A blank right before a break leaves just the double-quoted style.
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    // Updated at the end of the pass, so the next character sees the class of this one.
    preceded_by_ws = IsBlankZ(v, i);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.flow_plain = a.block_plain = false;
  // A literal block is ruled out by a blank at the very end; single quotes still carry it.
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || special) a.flow_plain = a.block_plain = a.single_quoted = a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

// --- Key order ------------------------------------------------------------

// Letters sort after other characters, runs of digits by their numbers.
bool NaturalLess(const std::string& as, const std::string& bs) {
  // Decoded to code points first, so that letters beyond ASCII are classified as whole characters.
  std::vector<char32_t> a, b;
  for (std::string_view s = as; !s.empty();) {
    auto [r, n] = base::DecodeRune(s);
    a.push_back(r);
    s.remove_prefix(n);
  }
  for (std::string_view s = bs; !s.empty();) {
    auto [r, n] = base::DecodeRune(s);
    b.push_back(r);
    s.remove_prefix(n);
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Everything below decides at the first difference, so the common prefix is already equal
    // there.
    if (a[i] == b[i]) continue;
    bool al = base::IsLetter(a[i]);
    bool bl = base::IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // One side is a letter and the other isn't; the other comes first, so "a1" sorts before "ab".
    if (al || bl) return bl;
    int64_t an = 0, bn = 0;
    // Keeps zeros inside a number significant. For "a100" and "a12" the first difference is 0
    // against 2, after a shared 1. Starting both counts at 1 gives 100 and 12, so "a12" comes
    // first; without it the comparison would be 0 against 2. Leading zeros alone don't trigger
    // this.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && base::IsDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    // Reads the rest of both digit runs: "a2" and "a10" compare as 2 and 10. Two characters that
    // are no digits leave both counts at 0 and fall through to the code points.
    size_t ai = i, bi = i;
    for (; ai < a.size() && base::IsDigit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && base::IsDigit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    // Equal numbers with different lengths put the shorter first: "a1" before "a01".
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  // One key is a prefix of the other, or both are equal; the shorter sorts first, and equal keys
  // are not less, as the sort requires.
  return a.size() < b.size();
}

// --- The emitter ------------------------------------------------------------

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Serves one document: the output and the position state are not reset between calls.
class Emitter {
 public:
  std::string out;

  void Document(const Json& v) {
    EmitNode(v, /*sequence=*/false, /*mapping=*/false, /*simple_key=*/false);
    // Ends the last line. After a literal block that already closed its own line, the state shows
    // an empty line and no second break is added.
    WriteIndent();
  }

 private:
  void Put(char c) {
    out += c;
    ++column_;
  }
  // Leaves whitespace_ and indention_ alone; callers set them as their context needs.
  void PutBreak() {
    out += '\n';
    column_ = 0;
  }
  // Copies one character.
  void Write(std::string_view s, size_t* i) {
    // Copies all bytes of the character but counts one column, so line folding measures characters
    // and not bytes.
    size_t w = Width(static_cast<unsigned char>(s[*i]));
    out.append(s.substr(*i, w));
    *i += w;
    ++column_;
  }
  void WriteBreak(std::string_view s, size_t* i) {
    if (s[*i] == '\n') {
      PutBreak();
      ++*i;
    } else {
      size_t w = Width(static_cast<unsigned char>(s[*i]));
      out.append(s.substr(*i, w));
      *i += w;
      // Breaks other than LF are copied unchanged, but they still start a new line for the column
      // count.
      column_ = 0;
    }
  }

  void WriteIndent() {
    int indent = indent_ >= 0 ? indent_ : 0;
    // No break is written while the line holds nothing but indentation and indicators and the
    // target column isn't passed. This gives the compact "- a: 1": after the dash the column is 1,
    // the nested mapping wants 2, so one blank is added on the same line.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
    indention_ = true;
  }

  void WriteIndicator(std::string_view ind, bool need_ws, bool is_ws, bool is_indention) {
    if (need_ws && !whitespace_) Put(' ');
    out += ind;
    column_ += static_cast<int>(ind.size());
    whitespace_ = is_ws;
    // Once anything but an indentation indicator ("-", "?" or the explicit ":") is written, the
    // line no longer counts as mere indentation.
    indention_ = indention_ && is_indention;
  }

  void IncreaseIndent(bool flow, bool indentless) {
    // Saves the old level even when the new one is equal, so each call needs exactly one
    // PopIndent.
    indents_.push_back(indent_);
    if (indent_ < 0) {
      // The outermost block collection starts at column 0, while a top-level scalar continues its
      // lines at column 2.
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void EmitNode(const Json& v, bool sequence, bool mapping, bool simple_key) {
    mapping_context_ = mapping;
    simple_key_context_ = simple_key;
    (void)sequence;
    if (v.is_object()) {
      if (v.empty()) {
        WriteIndicator("{", true, true, false);
        WriteIndicator("}", false, false, false);
        return;
      }
      EmitMapping(v);
    } else if (v.is_array()) {
      if (v.empty()) {
        WriteIndicator("[", true, true, false);
        WriteIndicator("]", false, false, false);
        return;
      }
      EmitSequence(v);
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // A text with a line feed asks for a literal block. Of the rest, "hello" may be plain, while
      // "true" or "42" is double-quoted, so that it doesn't read back as a boolean or a number.
      Style style = s.find('\n') != std::string::npos ? Style::kLiteral
                    : ResolvesToString(s)             ? Style::kPlain
                                                      : Style::kDouble;
      EmitScalar(s, style);
    } else if (v.is_boolean()) {
      EmitScalar(v.get<bool>() ? "true" : "false", Style::kPlain);
    } else if (v.is_number_unsigned()) {
      // Must come before the integer test, which is also true for unsigned numbers; values above
      // the int64_t range would then be converted wrongly.
      EmitScalar(std::to_string(v.get<uint64_t>()), Style::kPlain);
    } else if (v.is_number_integer()) {
      EmitScalar(std::to_string(v.get<int64_t>()), Style::kPlain);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      std::string s = std::isnan(d)   ? ".nan"
                      : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf")
                                      : internal::FormatFloat(d, 'g', -1);
      EmitScalar(s, Style::kPlain);
    } else {
      EmitScalar("null", Style::kPlain);
    }
  }

  void EmitMapping(const Json& m) {
    // Holds pointers into the tree, which stay valid because the tree isn't changed while it is
    // written.
    std::vector<const std::string*> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(&it.key());
    // Keys that compare as equal keep the order of the parsed object.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
      return NaturalLess(*a, *b);
    });
    IncreaseIndent(false, false);
    for (const std::string* key : keys) {
      WriteIndent();
      Style key_style = key->find('\n') != std::string::npos ? Style::kLiteral
                        : ResolvesToString(*key)             ? Style::kPlain
                                                             : Style::kDouble;
      // Longer or multi-line keys take the explicit "? key" form.
      bool simple = !Analyze(*key).multiline && key->size() <= 128;
      if (simple) {
        // Set again for each key, because writing the previous value has changed both contexts.
        mapping_context_ = true;
        simple_key_context_ = true;
        EmitScalar(*key, key_style);
        // Leaves whitespace_ false, so a scalar value adds its own blank after the colon, while a
        // nested mapping begins a new line.
        WriteIndicator(":", false, false, false);
      } else {
        WriteIndicator("?", true, false, true);
        mapping_context_ = true;
        simple_key_context_ = false;
        EmitScalar(*key, key_style);
        WriteIndent();
        WriteIndicator(":", true, false, true);
      }
      EmitNode(m.at(*key), false, true, false);
    }
    PopIndent();
  }

  void EmitSequence(const Json& s) {
    // A list that is the value of a simple key keeps the key's column: {"a":[1]} becomes "a:" with
    // "- 1" right below it. A list in a list is indented and starts on the same line, as "- - 1".
    IncreaseIndent(false, mapping_context_ && !indention_);
    for (const Json& item : s) {
      WriteIndent();
      WriteIndicator("-", true, false, true);
      EmitNode(item, true, false, false);
    }
    PopIndent();
  }

  void EmitScalar(const std::string& value, Style style) {
    // Styles fall back in one direction, towards double quotes, which can escape whatever the
    // others can't carry. The text "a: b" moves from plain to single quotes; one with a tab moves
    // on to double quotes.
    Analysis a = Analyze(value);
    if (simple_key_context_ && a.multiline) style = Style::kDouble;
    if (style == Style::kPlain) {
      if (!a.block_plain) style = Style::kSingle;
      if (value.empty() && simple_key_context_) style = Style::kSingle;
    }
    if (style == Style::kSingle && !a.single_quoted) style = Style::kDouble;
    // Must follow the single-quote check: a literal that isn't possible goes straight to double
    // quotes.
    if (style == Style::kLiteral && (!a.block || simple_key_context_)) style = Style::kDouble;
    // Makes continued lines stand deeper than the parent, so that a reader takes them as part of
    // this scalar.
    IncreaseIndent(true, false);
    // A simple key has to stay on one line, so long keys are not folded.
    bool allow_breaks = !simple_key_context_;
    switch (style) {
      case Style::kPlain:
        WritePlain(value, allow_breaks);
        break;
      case Style::kSingle:
        WriteSingle(value, allow_breaks);
        break;
      case Style::kDouble:
        WriteDouble(value, allow_breaks);
        break;
      case Style::kLiteral:
        WriteLiteral(value);
        break;
    }
    PopIndent();
  }

  void WritePlain(std::string_view v, bool allow_breaks) {
    if (!whitespace_) Put(' ');
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < v.size();) {
      if (IsSpace(v, i)) {
        // Replaces the blank by a line break, which a reader folds back into one blank. Runs of
        // blanks are left alone, because folding would lose some of them.
        if (allow_breaks && !spaces && column_ > kBestWidth && !IsSpace(v, i + 1)) {
          WriteIndent();
          i += 1;
        } else {
          Write(v, &i);
        }
        spaces = true;
      } else if (IsBreak(v, i)) {
        if (!breaks && v[i] == '\n') PutBreak();
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        Write(v, &i);
        indention_ = false;
        spaces = breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void WriteSingle(std::string_view v, bool allow_breaks) {
    WriteIndicator("'", true, false, false);
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < v.size();) {
      if (IsSpace(v, i)) {
        // A blank at either end is not folded, since it belongs to the text next to the quote.
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != v.size() - 1 &&
            !IsSpace(v, i + 1)) {
          WriteIndent();
          i += 1;
        } else {
          Write(v, &i);
        }
        spaces = true;
      } else if (IsBreak(v, i)) {
        // In quoted text a reader turns a single line feed into a blank, so one more is written
        // before the first.
        if (!breaks && v[i] == '\n') PutBreak();
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        // A quote inside single quotes is written twice; there is no other escape in this style.
        if (v[i] == '\'') Put('\'');
        Write(v, &i);
        indention_ = false;
        spaces = breaks = false;
      }
    }
    if (breaks) WriteIndent();
    WriteIndicator("'", false, false, false);
  }

  void WriteDouble(std::string_view v, bool allow_breaks) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    WriteIndicator("\"", true, false, false);
    bool spaces = false;
    for (size_t i = 0; i < v.size();) {
      unsigned char b = static_cast<unsigned char>(v[i]);
      bool bom = b == 0xEF && At(v, i + 1) == 0xBB && At(v, i + 2) == 0xBF;
      if (!IsPrintable(v, i) || bom || IsBreak(v, i) || b == '"' || b == '\\') {
        // Decodes the whole character, so that one escape stands for all its bytes and i skips
        // them together.
        auto [r, n] = base::DecodeRune(v.substr(i));
        i += n;
        Put('\\');
        switch (r) {
          case 0x00:
            Put('0');
            break;
          case 0x07:
            Put('a');
            break;
          case 0x08:
            Put('b');
            break;
          case 0x09:
            Put('t');
            break;
          case 0x0A:
            Put('n');
            break;
          case 0x0B:
            Put('v');
            break;
          case 0x0C:
            Put('f');
            break;
          case 0x0D:
            Put('r');
            break;
          case 0x1B:
            Put('e');
            break;
          case 0x22:
            Put('"');
            break;
          case 0x5C:
            Put('\\');
            break;
          case 0x85:
            Put('N');
            break;
          case 0xA0:
            Put('_');
            break;
          case 0x2028:
            Put('L');
            break;
          case 0x2029:
            Put('P');
            break;
          default: {
            int digits;
            if (r <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (r <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
              digits = 8;
            }
            // Writes four bits at a time from the top. With four digits the shifts are 12, 8, 4
            // and 0.
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) Put(kHex[(r >> k) & 0xF]);
          }
        }
        spaces = false;
      } else if (IsSpace(v, i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != v.size() - 1) {
          WriteIndent();
          // Blanks at the start of a continued line are dropped by a reader, so a second blank is
          // kept by a backslash before it.
          if (IsSpace(v, i + 1)) Put('\\');
          i += 1;
        } else {
          Write(v, &i);
        }
        spaces = true;
      } else {
        Write(v, &i);
        spaces = false;
      }
    }
    WriteIndicator("\"", false, false, false);
  }

  void WriteLiteral(std::string_view v) {
    WriteIndicator("|", true, false, false);
    // A reader takes the block's indentation from its first line with text. If the content starts
    // with a blank or a break that guess could fail, so the indentation is written out, as in
    // "|2".
    if (IsSpace(v, 0) || IsBreak(v, 0)) {
      std::string hint(1, static_cast<char>('0' + kBestIndent));
      WriteIndicator(hint, false, false, false);
    }
    // Chomping: "-" without a final line break, "+" with more than one.
    char chomp = 0;
    if (v.empty()) {
      chomp = '-';
    } else {
      // Finds the start of the last character by stepping back over continuation bytes, because a
      // break can take several bytes. "a" gives "-", "a\n" gives no sign and "a\n\n" gives "+".
      size_t i = v.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) --i;
      if (!IsBreak(v, i)) {
        chomp = '-';
      } else if (i == 0) {
        chomp = '+';
      } else {
        --i;
        while (i > 0 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) --i;
        if (IsBreak(v, i)) chomp = '+';
      }
    }
    if (chomp != 0) WriteIndicator(std::string(1, chomp), false, false, false);
    PutBreak();
    indention_ = true;
    whitespace_ = true;
    // Starts as true so that the first line of the content is indented as well.
    bool breaks = true;
    for (size_t i = 0; i < v.size();) {
      if (IsBreak(v, i)) {
        WriteBreak(v, &i);
        indention_ = true;
        breaks = true;
      } else {
        // Indents just when a character follows, so empty lines inside the block carry no trailing
        // blanks.
        if (breaks) WriteIndent();
        Write(v, &i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  // Characters written since the last line break.
  int column_ = 0;
  // The output ends in whitespace or at the start of a line, so no separating blank is needed.
  bool whitespace_ = true;
  // The current line holds just indentation and indicators such as "-".
  bool indention_ = true;
  // The column of the current level; -1 means that no collection or scalar is open yet.
  int indent_ = -1;
  std::vector<int> indents_;
  bool mapping_context_ = false;
  // Set while a one-line key is written; it forbids folding and literal blocks.
  bool simple_key_context_ = false;
};

}  // namespace

// Malformed JSON makes the parser throw, and the exception becomes an error with the parser's
// message; no partial YAML is returned.
base::Result<std::string> JSONToYAML(std::string_view json) {
  Json data;
  try {
    data = Json::parse(json.begin(), json.end());
  } catch (const Json::exception& e) {
    return base::Error::New(e.what());
  }
  Emitter e;
  e.Document(data);
  // The explicit move is needed because out is a member of a local object and would otherwise be
  // copied.
  return std::move(e.out);
}

}  // namespace cmd::molvar::formats
