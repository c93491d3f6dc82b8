#pragma once

// Token-at-a-time reading of one JSON text, for readers that must see every
// key as written (repeated keys, exact spelling, trailing data) rather than
// the parsed value that ParseJson gives.
//
//   JsonTokenizer t(text);
//   JsonToken open = TRY(t.Next());            // "{"
//   JsonToken key = TRY(t.Next());             // a string, unescaped
//   std::string_view raw = TRY(t.NextValue()); // the member's value as written
//   JsonToken close = TRY(t.Next());           // "}"
//   JsonToken end = TRY(t.Next());             // kEnd
//
// The tokenizer checks the grammar as it goes: the ":" after a key and the
// "," between members and elements are consumed and checked, never
// returned; a token in a place where JSON allows none (a number as a key, a
// "]" closing an object, anything but white space after the top-level value)
// is a syntax error. Strings are unescaped the way ParseJson reads them:
// invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD. Nesting
// deeper than 10000 levels is refused. Errors carry a JsonSyntaxError detail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class JsonTokenKind {
  kObjectStart,  // {
  kObjectEnd,    // }
  kArrayStart,   // [
  kArrayEnd,     // ]
  kString,
  kNumber,
  kBool,
  kNull,
  kEnd,  // end of input after the top-level value
};

struct JsonToken {
  JsonTokenKind kind = JsonTokenKind::kEnd;
  // kString: the unescaped text. kNumber: the literal as written ("1e3").
  // kBool: "true" or "false". kNull: "null". Delimiters: "{", "}", "[", "]".
  // kEnd: empty. So `text` is also how a message shows the token.
  std::string text;
};

// Detail of a tokenizer error: the byte offset at which the input went wrong
// (the input's length for an early end).
struct JsonSyntaxError {
  size_t offset;
};

class JsonTokenizer {
 public:
  // `input` must outlive the tokenizer and the views NextValue() returns.
  explicit JsonTokenizer(std::string_view input) : in_(input) {}

  // The next token. After an error the tokenizer is spent: every further
  // call fails again.
  Result<JsonToken> Next();

  // Reads the whole next value, where the grammar allows a value (at the
  // start, after a key, as an array element), and returns its text as
  // written, without the white space around it. The value is checked as
  // Next() would check it, but strings are not unescaped.
  Result<std::string_view> NextValue();

  // Whether the array or object being read has another element or member,
  // so that a loop can read values with NextValue() until its end:
  //   TRY(t.Next());  // "["
  //   while (t.More()) elements.push_back(TRY(t.NextValue()));
  // False at its end, outside any container, at the end of input and
  // after an error; a malformed input is still found by the next read.
  bool More();

 private:
  enum class State {
    kValue,        // a value: at the top, after ":" or after "," in an array
    kArrayStart,   // a value or "]"
    kObjectStart,  // a key or "}"
    kObjectKey,    // a key, after ","
    kObjectColon,  // ":" then a value
    kAfterValue,   // inside a container: "," or its closing delimiter
    kTopDone,      // only white space may follow
  };

  Result<JsonToken> ReadValueToken();
  // Each reads one token starting at pos_.
  Result<std::string> ReadString();
  Result<std::string> ReadNumber();
  Result<JsonToken> ReadLiteral();
  Result<JsonToken> Push(char open);
  JsonToken Pop();
  State AfterValue() const { return stack_.empty() ? State::kTopDone : State::kAfterValue; }
  void SkipSpace();
  Error Fail(std::string message);
  Error UnexpectedEnd();
  // "invalid character 'c' CONTEXT" for the byte at pos_.
  Error Unexpected(std::string_view context);

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<char> stack_;     // '{' or '[' per open container
  std::optional<Error> error_;  // sticky: the first error, returned again
};

// Checks that `text` is exactly one well-formed JSON value with only white
// space around it; the error is the tokenizer's.
Result<> ValidateJson(std::string_view text);

}  // namespace base
