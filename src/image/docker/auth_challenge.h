#pragma once

// Authentication challenges of registry replies ("WWW-Authenticate").

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "image/docker/http.h"

namespace image::docker {

// One challenge: the scheme in lower case and its parameters by lower-case
// name, values as sent.
struct challenge {
  std::string Scheme;
  std::map<std::string, std::string> Parameters;

  friend bool operator==(const challenge&, const challenge&) = default;
};

// The challenges of every "WWW-Authenticate" value of `header`, in order.
// Each header line yields at most one challenge (a second one written on
// the same line is not read); a line whose scheme is empty yields none.
// The parameter list of a line ends at the first parameter that does not
// parse ("=" surrounded by white space, an unterminated quoted value);
// what was read before it stays.
std::vector<challenge> parseAuthHeader(const HTTPHeader& header);

// The parts of parseAuthHeader, for one header value.
challenge parseValueAndParams(std::string_view header);
// `s` without leading white space (space, tab, CR, LF).
std::string_view skipSpace(std::string_view s);
// Splits off the longest leading run of token characters: (token, rest).
std::pair<std::string_view, std::string_view> expectToken(std::string_view s);
// A token, or a double-quoted string with backslash escapes (the quotes
// and backslashes dropped): (value, rest). An unterminated quoted string
// gives an empty value and an empty rest.
std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s);

}  // namespace image::docker
