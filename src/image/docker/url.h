#pragma once

// URLs as the registry client handles them: request URLs, token realms,
// upload locations, lookaside storage locations and proxy addresses.
//
// Parsing follows the generic syntax of RFC 3986 the way the system's
// historical tools read it: a scheme is optional (a text without one is a
// relative reference), the path and the user information are kept in the
// escaped form they were written in, and String() gives the text back.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace image::docker {

struct URL {
  std::string scheme;               // lower case; empty for a relative reference
  std::string opaque;               // the rest of "scheme:rest" when rest does not start with "/"
  std::optional<std::string> user;  // escaped; absent without "user@"
  std::optional<std::string> password;  // escaped; absent without "user:password@"
  std::string host;                     // host name or "[v6]", with ":port" when written
  std::string raw_path;                 // escaped, as written
  std::string raw_query;                // without the "?"
  bool force_query = false;             // a "?" with an empty query was written
  std::string fragment;                 // escaped, without the "#"

  // Parses an absolute URL or a relative reference. Errors read
  // `parse "TEXT": REASON` (control characters, bad escapes, a bad port, a
  // missing scheme before ":").
  static base::Result<URL> Parse(std::string_view text);

  // The text form; user information included.
  std::string String() const;
  // The text form with the password replaced by "xxxxx".
  std::string Redacted() const;

  // The decoded path.
  std::string Path() const;
  // The host name without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written; empty when none.
  std::string Port() const;
  // The decoded user name and password; empty when absent.
  std::string Username() const;
  std::string Password() const;

  // Resolves the reference `ref` (absolute or relative, RFC 3986) against
  // this URL, through libcurl's URL parser.
  base::Result<URL> ResolveReference(std::string_view ref) const;
};

// Decoded query parameters: values of one key in their order, keys sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2" in form encoding ("+" is a space). A malformed pair (a
// bad escape, a ";") is skipped and the first such error returned along
// with the rest, as `error`; the values read are always returned.
QueryValues ParseQuery(std::string_view raw, std::optional<base::Error>* error = nullptr);
// Standard form encoding, keys in sorted order: "a=1&b=x+y".
std::string EncodeQuery(const QueryValues& values);

// Form encoding of one query component: letters, digits and "-_.~" kept,
// space as "+", every other byte as "%XX".
std::string QueryEscape(std::string_view s);
// Escaping of user information for String(): as for paths, and "@", "/",
// "?" and ":" escaped.
std::string UserinfoEscape(std::string_view s);
// Decodes %XX escapes; with `plus_is_space` "+" decodes to a space. A bad
// escape fails with `invalid URL escape "%.."`.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace image::docker
