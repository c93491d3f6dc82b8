/*
 * Builds JSON text in a string. Value methods first call BeforeValue(), which places commas and
 * indentation by the innermost level of stack_, and then append to out_. Errors do not stop the
 * writing: Fail() keeps the first one, and Finish() or Release() returns it in place of the text.
 * Raw() sends ready JSON through RawParser into a scratch writer, so that it gets the same layout
 * and escapes. Inside an object each value needs a Key() before it, and each Begin call needs its
 * End call.
 */
#include "base/json_writer.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that a string carries as themselves. A table, since every
// byte of every catalogue string passes here on each save.
constexpr auto kSafeAscii = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    // The three HTML characters are false here although plain JSON allows them; AppendJsonString()
    // lets them through itself when escape_html is off. Control bytes and bytes from 0x80 up keep
    // the default false.
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  return t;
}();
constexpr bool IsSafeAscii(unsigned char b) { return kSafeAscii[b]; }

void AppendEscapedByte(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The system's names of the values JSON cannot hold.
template <typename F>
const char* NonFiniteName(F v) {
  // NaN has to be tested first: it compares false with 0 and would come out as -Inf.
  return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
}

// Takes the shortest digits and the exponent from to_chars and lays them out anew: plain from
// `small` up to but not including `large`, with an exponent elsewhere. The caller must have dealt
// with NaN and the infinities.
template <typename F>
void AppendFloat(std::string& out, F v, F small, F large) {
  F abs = std::fabs(v);
  // Zero lies below `small` and would otherwise be printed with an exponent.
  bool exponent = abs != 0 && (abs < small || abs >= large);
  // The shortest scientific form of a double needs at most 24 characters, so to_chars cannot run
  // out of room and its error code is not read.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  if (exponent) {
    // At least two exponent digits except for small negative exponents:
    // "1e+21" but "1e-7".
    size_t e = sci.find('e');
    // The 2 covers the e and its sign, which to_chars writes for positive exponents too. 1e-07
    // splits into "1e-" and "07", and the latter then loses its zero.
    out.append(sci.substr(0, e + 2));
    std::string_view digits = sci.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0' && sci[e + 1] == '-') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  // The plain form pads the shortest digits with zeros; it never prints
  // more significant digits than the shortest round-trip form has.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a "+" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  // 1.234e+02 has digits 1234 and point 3, giving 123.4. 1.5e-03 has digits 15 and point -2,
  // giving 0.0015. 1.2e+03 has digits 12 and point 4, so two zeros are added for 1200.
  int point = exp10 + 1;  // digits before the decimal point
  // The sign was written above, so negative zero comes out as -0.
  if (digits == "0") {
    out += '0';
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Re-emits pre-encoded JSON through a writer, checking its grammar. Strings
// and numbers are copied as written, apart from the escapes that every
// string gets.
class RawParser {
 public:
  RawParser(std::string_view s, JsonWriter& w, bool escape_html)
      : s_(s), w_(w), escape_html_(escape_html) {}

  // Structure goes through the writer; literals through `emit`, which
  // places the separator first.
  template <typename Emit>
  Result<> Run(Emit emit) {
    SkipSpace();
    TRY(ParseValue(emit));
    SkipSpace();
    if (pos_ != s_.size()) return Fail("after top-level value");
    return Ok();
  }

 private:
  static constexpr size_t kMaxDepth = 10000;

  // At the end of input `where` is ignored, which is why callers that know the input has run out
  // pass an empty text. Elsewhere pos_ must stand on the faulty byte.
  Error Fail(std::string_view where) const {
    if (pos_ >= s_.size()) return Error::Format("json: unexpected end of raw JSON input");
    return Error::Format("json: invalid character {} {} in raw JSON at offset {}",
                         Quote(std::string_view(&s_[pos_], 1)), where, pos_);
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // False at the end of input, so callers need no bounds test of their own, and a Fail() that
  // follows reports the early end.
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Iterative, so that deep nesting cannot exhaust the stack.
  template <typename Emit>
  Result<> ParseValue(Emit& emit) {
    std::vector<char> open;  // '{' or '[' per enclosing container
    enum { kValue, kKey, kAfter } state = kValue;
    for (;;) {
      SkipSpace();
      if (state == kKey) {
        if (!Peek('"')) return Fail("looking for beginning of object key string");
        // The key is emitted before its colon has been checked. That is harmless because Raw()
        // drops the whole scratch text on a fault.
        emit.key(TRY(ScanString()));
        SkipSpace();
        if (!Peek(':')) return Fail("after object key");
        ++pos_;
        state = kValue;
        continue;
      }
      if (state == kAfter) {
        // The outermost value is complete; Run() judges whatever follows it.
        if (open.empty()) return Ok();
        bool object = open.back() == '{';
        if (Peek(',')) {
          ++pos_;
          state = object ? kKey : kValue;
          continue;
        }
        if (Peek(object ? '}' : ']')) {
          ++pos_;
          if (object) {
            w_.EndObject();
          } else {
            w_.EndArray();
          }
          open.pop_back();
          continue;
        }
        return Fail(object ? "after object key:value pair" : "after array element");
      }
      if (pos_ >= s_.size()) return Fail("");
      char c = s_[pos_];
      // Set in advance, since a scalar or an empty container leads there; only a container with
      // content overrides it below.
      state = kAfter;
      if (c == '{' || c == '[') {
        // Counts the levels of the raw text alone, not those already open in the receiving writer.
        if (open.size() >= kMaxDepth) return Error::New("json: exceeded max depth in raw JSON");
        ++pos_;
        bool object = c == '{';
        if (object) {
          w_.BeginObject();
        } else {
          w_.BeginArray();
        }
        SkipSpace();
        // An empty container is closed here and never enters `open`. A closing delimiter in state
        // kKey or kValue is a fault, which is how [1,] is refused.
        if (Peek(object ? '}' : ']')) {
          ++pos_;
          if (object) {
            w_.EndObject();
          } else {
            w_.EndArray();
          }
          continue;
        }
        open.push_back(c);
        state = object ? kKey : kValue;
        continue;
      }
      if (c == '"') {
        emit.value(TRY(ScanString()));
        continue;
      }
      bool word = false;
      for (std::string_view w : {"true", "false", "null"}) {
        // Compares a prefix only: "truex" passes as true and then fails at the x, while a cut
        // "tru" matches nothing and is reported at its t.
        if (s_.substr(pos_, w.size()) == w) {
          pos_ += w.size();
          emit.value(std::string(w));
          word = true;
          break;
        }
      }
      if (word) continue;
      if (c == '-' || (c >= '0' && c <= '9')) {
        emit.value(TRY(ScanNumber()));
        continue;
      }
      return Fail("looking for beginning of value");
    }
  }

  // Scans a string literal and returns it with the escapes every string
  // gets; other bytes, escapes included, stay as written.
  Result<std::string> ScanString() {
    std::string lit = "\"";
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return Fail("");
      unsigned char b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        lit += '"';
        return lit;
      }
      if (b < 0x20) return Fail("in string literal");
      if (b == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("");
        char e = s_[pos_ + 1];
        if (e == 'u') {
          // With the length tested first, the loop below can read four digits without bounds
          // checks. Moving pos_ to the end makes Fail() report an early end.
          if (pos_ + 6 > s_.size()) {
            pos_ = s_.size();
            return Fail("");
          }
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) {
              pos_ = i;
              return Fail("in \\u hexadecimal character escape");
            }
          }
          lit.append(s_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          ++pos_;
          return Fail("in string escape code");
        }
        // The escape keeps its spelling, so \/ stays \/ and is not shortened.
        lit.append(s_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if (escape_html_ && (b == '<' || b == '>' || b == '&')) {
        AppendEscapedByte(lit, b);
        ++pos_;
        continue;
      }
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. The low four bits of the
      // last byte give the final digit, 8 or 9.
      if (b == 0xE2 && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\x80' &&
          (s_[pos_ + 2] == '\xA8' || s_[pos_ + 2] == '\xA9')) {
        lit += "\\u202";
        lit += kHex[static_cast<unsigned char>(s_[pos_ + 2]) & 0xF];
        pos_ += 3;
        continue;
      }
      lit += static_cast<char>(b);
      ++pos_;
    }
  }

  // Follows the same grammar as JsonTokenizer::ReadNumber() and keeps the spelling, so 1.50 and
  // 1e400 pass unchanged. Of "01" it takes the 0, and the caller then refuses the 1.
  Result<std::string> ScanNumber() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (Peek('-')) ++pos_;
    if (Peek('0')) {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return Fail("in numeric literal");
    }
    if (Peek('.')) {
      ++pos_;
      if (!digit()) return Fail("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!digit()) return Fail("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string_view s_;
  size_t pos_ = 0;
  JsonWriter& w_;
  bool escape_html_;
};

}  // namespace

// Copies plain bytes in runs. Each escape first flushes the pending run and then moves `start`
// past the bytes it replaced; without the flush the text would come out in the wrong order. Valid
// multi-byte characters simply join the run.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    // Catalogue text is nearly all plain: pass eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t x;
      // memcpy, since the address need not be aligned for a uint64_t.
      std::memcpy(&x, s.data() + i, 8);
      // On failure i stays at the start of the block, and the code below handles one byte or
      // character before a block is tried again.
      if (!AllSafeJsonAscii(x, escape_html)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsSafeAscii(b) || (!escape_html && (b == '<' || b == '>' || b == '&'))) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Gets the remaining control bytes and, with escape_html, the three HTML characters.
        default: AppendEscapedByte(out, b);
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    // Length 1 means an invalid byte; a real U+FFFD in the text has length 3 and is copied like
    // other characters.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two in strings, but older JavaScript parsers take them for line ends, so
    // they are escaped whatever escape_html says.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

// The prefix begins each line but the first, as Newline() is what writes it.
JsonWriter JsonWriter::Indented(std::string prefix, std::string indent) {
  JsonWriter w;
  w.indented_ = true;
  w.prefix_ = std::move(prefix);
  w.indent_ = std::move(indent);
  return w;
}

void JsonWriter::Fail(Error e) {
  if (!error_) error_ = std::move(e);
}

void JsonWriter::Newline(size_t depth) {
  out_ += '\n';
  out_ += prefix_;
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

// In an object Key() has already placed the comma and line break, so here only the waiting key is
// used up. In an array this method places them, and count tells whether an element came before.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    if (!out_.empty()) Fail(Error::New("Internal error: a second JSON value after a complete one"));
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.have_key) Fail(Error::New("Internal error: JSON object member without a key"));
    top.have_key = false;
    return;
  }
  if (top.count > 0) out_ += ',';
  if (indented_) Newline(stack_.size());
  ++top.count;
}

// Counts the member here rather than in BeforeValue(), and sets have_key so that the next value
// adds no comma. A refused key writes nothing.
void JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    Fail(Error::Format("Internal error: JSON key {} outside an object member position", Quote(key)));
    return;
  }
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (indented_) Newline(stack_.size());
  ++top.count;
  top.have_key = true;
  AppendJsonString(out_, key, escape_html_);
  out_ += indented_ ? ": " : ":";
}

void JsonWriter::BeginObject() {
  // Must come before the push: the new object is a value of the enclosing level, whose comma and
  // key are handled here.
  BeforeValue();
  out_ += '{';
  stack_.push_back({.object = true});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({.object = false});
}

// Also refuses to close an object whose last key still waits for its value.
void JsonWriter::Close(bool object) {
  if (stack_.empty() || stack_.back().object != object || stack_.back().have_key) {
    Fail(Error::Format("Internal error: unbalanced JSON {}", object ? "object" : "array"));
    return;
  }
  size_t count = stack_.back().count;
  stack_.pop_back();
  // Runs after the pop, so the closing delimiter is indented like the line that opened the
  // container. Empty containers stay on one line as {} or [].
  if (indented_ && count > 0) Newline(stack_.size());
  out_ += object ? '}' : ']';
}

void JsonWriter::EndObject() { Close(true); }
void JsonWriter::EndArray() { Close(false); }

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format_int(v).c_str();
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += fmt::format_int(v).c_str();
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::Format("json: unsupported value: {}", NonFiniteName(v)));
    // Keeps the text well formed and uses up a waiting key, although Finish() will return the
    // error.
    out_ += "null";
    return;
  }
  // With these limits 1e20 is written as a 1 with 20 zeros, and 1e21 as 1e+21.
  AppendFloat(out_, v, 1e-6, 1e21);
}

void JsonWriter::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::Format("json: unsupported value: {}", NonFiniteName(v)));
    out_ += "null";
    return;
  }
  // The value stays a float so that its own shortest digits are found; as a double, 0.1f would
  // print as 0.10000000149011612.
  AppendFloat(out_, v, 1e-6f, 1e21f);
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, escape_html_);
}

void JsonWriter::Raw(std::string_view json) {
  // Only text of length zero counts as null; mere white space reaches the parser and fails as an
  // early end.
  if (json.empty()) {
    Null();
    return;
  }
  // Parse into a scratch writer of the same mode at the same depth, so that
  // a fault leaves this writer's text well formed (null in its place).
  JsonWriter scratch;
  scratch.indented_ = indented_;
  scratch.prefix_ = prefix_;
  // The scratch writer starts at depth 0, so the outer depth goes into its prefix: with two open
  // containers and a two-space indent, its new lines begin four spaces further in.
  for (size_t i = 0; i < stack_.size(); ++i) scratch.prefix_ += indent_;
  scratch.indent_ = indent_;
  scratch.escape_html_ = escape_html_;
  struct Emit {
    JsonWriter& w;
    // Does the bookkeeping of Key() but appends the literal unchanged, since Key() would escape
    // its quotes and backslashes a second time. count and have_key must still be kept, because
    // BeforeValue() and Close() read them.
    void key(const std::string& lit) {
      // The literal is already quoted and escaped.
      Level& top = w.stack_.back();
      if (top.count > 0) w.out_ += ',';
      if (w.indented_) w.Newline(w.stack_.size());
      ++top.count;
      top.have_key = true;
      w.out_ += lit;
      w.out_ += w.indented_ ? ": " : ":";
    }
    void value(const std::string& lit) {
      w.BeforeValue();
      w.out_ += lit;
    }
  };
  RawParser p(json, scratch, escape_html_);
  auto r = p.Run(Emit{scratch});
  if (!r) {
    Fail(r.error());
    Null();
    return;
  }
  // Called only once the parse has succeeded: Null() on the failure path calls it too, and two
  // calls would place a second comma or miss the key.
  BeforeValue();
  out_ += scratch.out_;
}

Result<std::string> JsonWriter::Finish() {
  if (error_) return *error_;
  if (!stack_.empty()) return Error::New("Internal error: unclosed JSON object or array");
  return out_;
}

Result<std::string> JsonWriter::Release() {
  if (error_) return *error_;
  if (!stack_.empty()) return Error::New("Internal error: unclosed JSON object or array");
  // Moves the text out and leaves out_ empty, so BeforeValue() accepts a new top-level value
  // afterwards; Finish() copies and leaves the writer as it was.
  return std::exchange(out_, {});
}

}  // namespace base
