/*
 * Parses WWW-Authenticate values in a single forward scan. A character class table drives
 * skipSpace and expectToken; parseValueAndParams chains the helpers, each handing back the unread
 * rest for the next one, and parseAuthHeader runs this once per header value. Views from the
 * helpers point into the caller's text, which must outlive them, while a challenge owns copies.
 */
#include "image/docker/auth_challenge.h"

#include <array>
#include <cctype>

namespace image::docker {
namespace {

enum octetType : unsigned char { isToken = 1 << 0, isSpace = 1 << 1 };

// The two classes never overlap: 'a' is isToken, a space is only isSpace because it is also a
// separator, and '=' or an octet above 127 has neither bit, so it ends a token.
constexpr std::array<unsigned char, 256> MakeOctetTypes() {
  std::array<unsigned char, 256> t{};
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (int c = 0; c < 256; ++c) {
    unsigned char v = 0;
    bool is_ctl = c <= 31 || c == 127;
    bool is_char = c <= 127;
    bool is_separator = kSeparators.find(static_cast<char>(c)) != std::string_view::npos;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') v |= isSpace;
    if (is_char && !is_ctl && !is_separator) v |= isToken;
    t[c] = v;
  }
  return t;
}

// Every octet's class, fixed at compile time.
constexpr std::array<unsigned char, 256> kOctetTypes = MakeOctetTypes();

// Where char is signed, octet 0xC3 would index at -61 without the cast.
bool Is(char c, octetType type) { return (kOctetTypes[static_cast<unsigned char>(c)] & type) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<challenge> parseAuthHeader(const HTTPHeader& header) {
  std::vector<challenge> out;
  for (const std::string& h : header.Values("WWW-Authenticate")) {
    challenge c = parseValueAndParams(h);
    if (c.Scheme.empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

challenge parseValueAndParams(std::string_view header) {
  challenge c;
  auto [scheme, after_scheme] = expectToken(header);
  if (scheme.empty()) return c;
  c.Scheme = Lower(scheme);
  std::string_view s = skipSpace(after_scheme);
  // The parameters are read as if a comma stood in front of them.
  bool first = true;
  while (first || s.starts_with(',')) {
    if (!first) s.remove_prefix(1);
    first = false;
    s = skipSpace(s);
    auto [name, after_name] = expectToken(s);
    // A trailing comma ends here: "Basic a=1," keeps a. So does a bare "Basic", which has its
    // scheme but no parameters.
    if (name.empty()) return c;
    s = after_name;
    if (!s.starts_with('=')) return c;
    s.remove_prefix(1);
    auto [value, after_value] = expectTokenOrQuoted(s);
    if (value.empty()) return c;
    s = after_value;
    c.Parameters[Lower(name)] = std::move(value);
    s = skipSpace(s);
  }
  return c;
}

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], isSpace)) ++i;
  return s.substr(i);
}

std::pair<std::string_view, std::string_view> expectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], isToken)) ++i;
  return {s.substr(0, i), s.substr(i)};
}

std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s) {
  if (!s.starts_with('"')) {
    auto [token, rest] = expectToken(s);
    return {std::string(token), rest};
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {std::move(value), s.substr(i + 1)};
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so the string counts as
      // unterminated.
      if (++i == s.size()) break;
      c = s[i];
    }
    value += c;
  }
  return {std::string(), std::string_view()};
}

}  // namespace image::docker
