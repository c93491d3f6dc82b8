/*
 * Parses option text: one function splits a key from its value, the other maps a fixed set of
 * spellings to a boolean.
 */
#include "storage/pkg/parsers/parsers.h"

#include "base/quote.h"

namespace storage::pkg::parsers {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // All blank or empty. Past this point a last non-blank character must exist, so the length below
  // is valid: "  size  " gives 5 - 2 + 1 = 4.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ParseKeyValueOpt(std::string_view option) {
  size_t eq = option.find('=');
  if (eq == std::string_view::npos) {
    return base::Error::Format("Unable to parse key/value option: {}", option);
  }
  // Copied into strings, so the result does not depend on the caller's text.
  return std::pair(std::string(TrimSpace(option.substr(0, eq))),
                   std::string(TrimSpace(option.substr(eq + 1))));
}

base::Result<bool> ParseBool(std::string_view text) {
  static constexpr const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Exact comparison, with no trimming or case folding.
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return base::Error::Format("invalid boolean value {}", base::Quote(text));
}

}  // namespace storage::pkg::parsers
