/*
 * Splits JSON text into tokens with a state machine: Next() skips white space, looks at one byte
 * and, by state_, consumes punctuation, opens or closes a container, or hands over to
 * ReadValueToken() and its readers. NextValue() drives the same Next() over a whole value and
 * returns a slice of the input. Both share pos_, state_ and stack_, so a caller may mix them. A
 * failure is kept in error_ and ends the reading for good.
 */
#include "base/json_tokenizer.h"

#include <fmt/format.h>

#include "base/internal/json_text.h"
#include "base/quote.h"

namespace base {
namespace {

using internal::EscapedUnit;
using internal::HexValue;

// Push() compares this with the size of stack_ before adding, so the 10000th open container passes
// and the 10001st fails.
constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as messages show it: 'x', '\'' or '"'.
std::string QuoteChar(char c) {
  // Both quote characters are spelled out because the code below swaps the outer quotes: a double
  // quote would keep an escape it no longer needs, and a single one would lack it.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

// Takes pos_ as the error's offset, so callers move pos_ to the faulty byte first.
Error JsonTokenizer::Fail(std::string message) {
  error_ = Error::WithDetail(JsonSyntaxError{pos_}, std::move(message));
  return *error_;
}

Error JsonTokenizer::UnexpectedEnd() {
  pos_ = in_.size();
  return Fail("unexpected end of JSON input");
}

// Reads the byte at pos_, so a caller must have ruled out the end of input.
Error JsonTokenizer::Unexpected(std::string_view context) {
  return Fail(fmt::format("invalid character {} {}", QuoteChar(in_[pos_]), context));
}

void JsonTokenizer::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

// The two start states differ from those after a comma: a closing delimiter may follow an opening
// one directly, so {} passes while {"a":1,} fails.
Result<JsonToken> JsonTokenizer::Push(char open) {
  if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
  stack_.push_back(open);
  ++pos_;
  if (open == '{') {
    state_ = State::kObjectStart;
    return JsonToken{JsonTokenKind::kObjectStart, "{"};
  }
  state_ = State::kArrayStart;
  return JsonToken{JsonTokenKind::kArrayStart, "["};
}

// The caller has already matched the closing byte with the open container. AfterValue() must come
// after pop_back(), since it judges by what still encloses the closed container.
JsonToken JsonTokenizer::Pop() {
  char open = stack_.back();
  stack_.pop_back();
  ++pos_;
  state_ = AfterValue();
  if (open == '{') return JsonToken{JsonTokenKind::kObjectEnd, "}"};
  return JsonToken{JsonTokenKind::kArrayEnd, "]"};
}

Result<JsonToken> JsonTokenizer::Next() {
  if (error_) return *error_;
  SkipSpace();
  if (state_ == State::kTopDone) {
    // state_ stays kTopDone, so further calls return kEnd again.
    if (pos_ == in_.size()) return JsonToken{};
    return Unexpected("after top-level value");
  }
  if (pos_ == in_.size()) return UnexpectedEnd();
  char c = in_[pos_];
  switch (state_) {
    case State::kAfterValue:
      // AfterValue() gives kAfterValue only while stack_ is not empty, so back() is valid here.
      if (stack_.back() == '{') {
        if (c == '}') return Pop();
        if (c != ',') return Unexpected("after object key:value pair");
        ++pos_;
        state_ = State::kObjectKey;
      } else {
        if (c == ']') return Pop();
        if (c != ',') return Unexpected("after array element");
        ++pos_;
        state_ = State::kValue;
      }
      // The comma yields no token, so the next one is read at once. This recursion is one level
      // deep, since neither kObjectKey nor kValue leads back to this case.
      return Next();
    case State::kObjectColon:
      if (c != ':') return Unexpected("after object key");
      ++pos_;
      state_ = State::kValue;
      return ReadValueToken();
    case State::kObjectStart:
    case State::kObjectKey: {
      if (c == '}' && state_ == State::kObjectStart) return Pop();
      if (c != '"') return Unexpected("looking for beginning of object key string");
      std::string key = TRY(ReadString());
      state_ = State::kObjectColon;
      return JsonToken{JsonTokenKind::kString, std::move(key)};
    }
    case State::kArrayStart:
      if (c == ']') return Pop();
      return ReadValueToken();
    case State::kValue:
    case State::kTopDone:
      break;
  }
  return ReadValueToken();
}

Result<JsonToken> JsonTokenizer::ReadValueToken() {
  // White space may stand between a colon and its value; on the other paths Next() has already
  // skipped it.
  SkipSpace();
  if (pos_ == in_.size()) return UnexpectedEnd();
  char c = in_[pos_];
  if (c == '{' || c == '[') return Push(c);
  if (c == '"') {
    std::string s = TRY(ReadString());
    state_ = AfterValue();
    return JsonToken{JsonTokenKind::kString, std::move(s)};
  }
  if (c == '-' || IsDigit(c)) {
    std::string n = TRY(ReadNumber());
    state_ = AfterValue();
    return JsonToken{JsonTokenKind::kNumber, std::move(n)};
  }
  // ReadLiteral() relies on this test: whatever is neither t nor f it takes for null.
  if (c == 't' || c == 'f' || c == 'n') {
    JsonToken t = TRY(ReadLiteral());
    state_ = AfterValue();
    return t;
  }
  return Unexpected("looking for beginning of value");
}

// Starts with pos_ on the opening quote and, on success, leaves it just past the closing one.
Result<std::string> JsonTokenizer::ReadString() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= in_.size()) return UnexpectedEnd();
    char c = in_[pos_];
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the test against 0x20.
    auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      if (pos_ + 1 >= in_.size()) return UnexpectedEnd();
      char e = in_[pos_ + 1];
      if (e != 'u') {
        char plain;
        switch (e) {
          case '"':
            plain = '"';
            break;
          case '\\':
            plain = '\\';
            break;
          case '/':
            plain = '/';
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          default:
            // Moves from the backslash to the letter, so that the error names the letter.
            ++pos_;
            return Unexpected("in string escape code");
        }
        out += plain;
        pos_ += 2;
        continue;
      }
      for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
        if (k >= in_.size()) return UnexpectedEnd();
        if (HexValue(in_[k]) < 0) {
          pos_ = k;
          return Unexpected("in \\u hexadecimal character escape");
        }
      }
      int unit = EscapedUnit(in_, pos_);
      pos_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = EscapedUnit(in_, pos_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 6;
          AppendRune(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                              (static_cast<char32_t>(low) - 0xDC00));
        } else {
          out += kReplacement;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += kReplacement;
      } else {
        AppendRune(out, static_cast<char32_t>(unit));
      }
      continue;
    }
    if (b < 0x20) return Unexpected("in string literal");
    if (b < 0x80) {
      out += c;
      ++pos_;
      continue;
    }
    auto [rune, n] = DecodeRune(in_.substr(pos_));
    // Length 1 marks an invalid byte; a U+FFFD really present in the input takes three bytes and
    // is copied. One byte is passed per fault, so FF C3 gives two replacements.
    if (rune == 0xFFFD && n == 1) {
      out += kReplacement;
    } else {
      out.append(in_.substr(pos_, n));
    }
    pos_ += n;
  }
}

// Checks the grammar but converts nothing, so no digit is lost. It stops at the first byte that
// cannot continue the number and leaves that byte to the next call.
Result<std::string> JsonTokenizer::ReadNumber() {
  size_t start = pos_;
  auto at_end = [&] { return pos_ >= in_.size(); };
  if (in_[pos_] == '-') {
    ++pos_;
    if (at_end()) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return Unexpected("in numeric literal");
  }
  // A leading zero ends the integer part: "01" yields the number 0, and the 1 then fails as a byte
  // after the top-level value.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  if (!at_end() && in_[pos_] == '.') {
    ++pos_;
    if (at_end()) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return Unexpected("after decimal point in numeric literal");
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (at_end()) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return Unexpected("in exponent of numeric literal");
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  return std::string(in_.substr(start, pos_ - start));
}

Result<JsonToken> JsonTokenizer::ReadLiteral() {
  std::string_view word;
  JsonTokenKind kind = JsonTokenKind::kBool;
  switch (in_[pos_]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
      kind = JsonTokenKind::kNull;
      break;
  }
  // The caller has matched the first letter. pos_ moves before each comparison, so on a mismatch
  // it stands on the wrong byte: in "trux" on the x, with 'e' expected.
  for (size_t i = 1; i < word.size(); ++i) {
    ++pos_;
    if (pos_ >= in_.size()) return UnexpectedEnd();
    if (in_[pos_] != word[i]) {
      return Unexpected(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
    }
  }
  ++pos_;
  return JsonToken{kind, std::string(word)};
}

// The switch consumes the colon or comma due before the value and brings state_ to kValue. Left to
// Next(), that separator would end up in the returned slice.
Result<std::string_view> JsonTokenizer::NextValue() {
  if (error_) return *error_;
  SkipSpace();
  switch (state_) {
    case State::kObjectColon:
      if (pos_ == in_.size()) return UnexpectedEnd();
      if (in_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      state_ = State::kValue;
      break;
    case State::kAfterValue:
      // Names no byte, since pos_ may already be at the end of input.
      if (stack_.back() == '{') return Fail("a value was read where an object key belongs");
      if (pos_ == in_.size()) return UnexpectedEnd();
      if (in_[pos_] == ']') return Unexpected("looking for beginning of value");
      if (in_[pos_] != ',') return Unexpected("after array element");
      ++pos_;
      state_ = State::kValue;
      break;
    case State::kArrayStart:
      SkipSpace();
      // Left to Next() in this state, a "]" would close the array instead of failing for want of a
      // value.
      if (pos_ < in_.size() && in_[pos_] == ']')
        return Unexpected("looking for beginning of value");
      state_ = State::kValue;
      break;
    case State::kObjectStart:
    case State::kObjectKey:
      return Fail("a value was read where an object key belongs");
    case State::kTopDone:
      if (pos_ == in_.size()) return UnexpectedEnd();
      return Unexpected("after top-level value");
    case State::kValue:
      break;
  }
  SkipSpace();
  size_t start = pos_;
  size_t depth = stack_.size();
  // An opening delimiter lifts stack_ above depth and the matching close brings it back, so [2]
  // takes three rounds and a number one. Next() skips white space before a token, not after it, so
  // pos_ ends right behind the value.
  do {
    TRY(Next());
  } while (stack_.size() != depth || (state_ != State::kAfterValue && state_ != State::kTopDone));
  return in_.substr(start, pos_ - start);
}

// Moves pos_ over white space at most and leaves state_ alone. A comma counts as more, so in [1,]
// it says true after the 1 and the following read fails.
bool JsonTokenizer::More() {
  if (error_ || stack_.empty()) return false;
  SkipSpace();
  if (pos_ == in_.size()) return false;
  char c = in_[pos_];
  return c != ']' && c != '}';
}

Result<> ValidateJson(std::string_view text) {
  JsonTokenizer t(text);
  TRY(t.NextValue());
  TRY(t.Next());  // only the end of input is left once a value was read
  return Ok();
}

}  // namespace base
