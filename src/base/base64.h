#pragma once

// The standard base64 alphabet with "=" padding, as the system's JSON
// encoder writes byte strings, and the URL-safe alphabet ("-" and "_" for
// "+" and "/") with the same padding rules.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Appends the padded standard base64 form of `in` to `out`.
void AppendBase64(std::string& out, std::string_view in);
inline std::string EncodeBase64(std::string_view in) {
  std::string out;
  AppendBase64(out, in);
  return out;
}

// Decodes the padded standard form. Line ends ("\r", "\n") anywhere are
// skipped, as the system's decoder skips them; any other byte outside the
// alphabet, a missing or misplaced "=" or a length that is not a whole
// number of groups fails with "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view in);

// The same with the URL-safe alphabet.
void AppendBase64URL(std::string& out, std::string_view in);
inline std::string EncodeBase64URL(std::string_view in) {
  std::string out;
  AppendBase64URL(out, in);
  return out;
}
Result<std::string> DecodeBase64URL(std::string_view in);

}  // namespace base
