/*
 * Splits URL text into parts, puts it back together, and encodes or decodes its components. Parse
 * cuts off the fragment, then the scheme, query, authority and path in that order, checking
 * escapes but storing the parts still escaped. Accessors such as Path() and Username() decode on
 * demand, while String() joins the stored parts without escaping them. Code that fills in a URL by
 * hand must therefore supply escaped text. ResolveReference hands the joining to libcurl and
 * parses the outcome again.
 */
#include "image/docker/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/quote.h"
#include "image/docker/internal/curl_init.h"

namespace image::docker {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for a negative value to detect a character that is not a hex digit.
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits come first: '/' is 0x2F and becomes "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Characters a host may hold besides the unreserved ones.
bool IsHostSubDelim(char c) {
  return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool ValidOptionalPort(std::string_view port) {
  // No port at all is valid, and so is a bare ":", since the loop below then has nothing to check.
  // The number's range is not checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal holds colons of its own, so only what follows the last bracket counts as the
    // port: "[::1]:80" leaves ":80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error::New("missing ']' in host");
    std::string_view port = host.substr(i + 1);
    if (!ValidOptionalPort(port)) {
      return base::Error::Format("invalid port {} after host", base::Quote(port));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view port = host.substr(i);
    if (!ValidOptionalPort(port)) {
      return base::Error::Format("invalid port {} after host", base::Quote(port));
    }
  }
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: "%2" has size 2, so i + 2 reaches the end and
      // the escape is refused. Escapes are checked here but stay undecoded in the result.
      if (i + 2 >= host.size() || HexValue(host[i + 1]) < 0 || HexValue(host[i + 2]) < 0) {
        return base::Error::Format(
            "invalid URL escape {}",
            base::Quote(host.substr(i, std::min<size_t>(3, host.size() - i))));
      }
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass, which lets UTF-8 host names through unescaped.
    if (c < 0x80 && !IsUnreserved(c) && !IsHostSubDelim(static_cast<char>(c))) {
      return base::Error::Format("invalid character {} in host name",
                                 base::Quote(std::string_view(host.data() + i, 1)));
    }
  }
  return std::string(host);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || u >= 0x80) continue;
    // '%' passes here because the caller checks the escapes afterwards with Unescape.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

base::Result<URL> ParseWithoutFragment(std::string_view text) {
  URL u;
  std::string_view rest = text;
  // Scheme.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      for (char s : text.substr(0, i)) u.scheme += static_cast<char>(std::tolower(s));
      // Everything before the first colon was a legal scheme, so "localhost:5000/x" yields scheme
      // "localhost" and, further down, opaque "5000/x".
      rest = text.substr(i + 1);
    }
    break;
  }
  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    // The last '@' separates the host, so in "u:p@q@h" the host is "h" and the user information is
    // "u:p@q".
    size_t at = authority.rfind('@');
    u.host = TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Error::New("net/url: invalid userinfo");
      // The first colon splits the pair, so a password may contain colons: "u:p:q" gives user "u"
      // and password "p:q". "u:" gives a password that is present but empty.
      size_t colon = userinfo.find(':');
      u.user = std::string(userinfo.substr(0, colon));
      // The decoded value is dropped; the call is there to reject bad escapes, and the field keeps
      // its escaped form.
      TRY(Unescape(*u.user, false));
      if (colon != std::string_view::npos) {
        u.password = std::string(userinfo.substr(colon + 1));
        TRY(Unescape(*u.password, false));
      }
    }
  }
  TRY(Unescape(rest, false));
  u.raw_path = std::string(rest);
  return u;
}

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { internal::Curl().url_cleanup(h); }
};

}  // namespace

base::Result<URL> URL::Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::Format("parse {}: net/url: invalid control character in URL",
                                 base::Quote(text));
    }
  }
  // The fragment goes first, so a '?' after '#' is not taken for the start of a query.
  std::string_view fragment;
  std::string_view main = text;
  if (size_t h = text.find('#'); h != std::string_view::npos) {
    main = text.substr(0, h);
    fragment = text.substr(h + 1);
  }
  auto u = ParseWithoutFragment(main);
  if (!u.ok()) return u.error().Wrapf("parse {}", base::Quote(main));
  if (auto f = Unescape(fragment, false); !f.ok()) {
    return f.error().Wrapf("parse {}", base::Quote(text));
  }
  u->fragment = std::string(fragment);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !raw_path.empty() || user) out += "//";
      if (user) {
        out += *user;
        if (password) {
          out += ':';
          out += *password;
        }
        out += '@';
      }
      out += host;
    }
    // Parse yields a path that starts with '/' whenever there is a host; this covers a raw_path
    // assigned directly, which would otherwise run into the host name.
    if (!raw_path.empty() && raw_path[0] != '/' && !host.empty()) out += '/';
    out += raw_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::Redacted() const {
  // A user name without a password is left visible.
  if (!password) return String();
  URL copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

std::string URL::Path() const {
  auto p = Unescape(raw_path, false);
  return p.ok() ? *p : raw_path;  // Parse validated the escapes
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    // For "[::1]:80" the closing bracket is at 4, so three characters from position 1 give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  // The last colon lies inside the brackets, as in "[::1]", so it belongs to the address and there
  // is no port.
  if (h.starts_with('[') && h.rfind(']') > colon) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::Username() const {
  if (!user) return {};
  auto v = Unescape(*user, false);
  return v.ok() ? *v : *user;
}

std::string URL::Password() const {
  if (!password) return {};
  auto v = Unescape(*password, false);
  return v.ok() ? *v : *password;
}

base::Result<URL> URL::ResolveReference(std::string_view ref) const {
  std::unique_ptr<CURLU, CurlUrlDeleter> h(internal::Curl().url());
  if (!h) return base::Error::New("Internal error: curl_url failed");
  // Without this flag libcurl refuses schemes it has no protocol support for.
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  std::string base_text = String();
  // The base must be set first: libcurl resolves a relative URL set on a handle against the one
  // the handle already holds. A base without a scheme fails here.
  if (CURLUcode rc = internal::Curl().url_set(h.get(), CURLUPART_URL, base_text.c_str(), kFlags);
      rc != CURLUE_OK) {
    return base::Error::Format("parse {}: {}", base::Quote(base_text),
                               internal::Curl().url_strerror(rc));
  }
  std::string ref_text(ref);
  if (CURLUcode rc = internal::Curl().url_set(h.get(), CURLUPART_URL, ref_text.c_str(), kFlags);
      rc != CURLUE_OK) {
    return base::Error::Format("parse {}: {}", base::Quote(ref), internal::Curl().url_strerror(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = internal::Curl().url_get(h.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return base::Error::Format("parse {}: {}", base::Quote(ref), internal::Curl().url_strerror(rc));
  }
  // libcurl allocated this text, so it is copied and then released with libcurl's own free.
  std::string resolved(out);
  internal::Curl().free(out);
  return Parse(resolved);
}

QueryValues ParseQuery(std::string_view raw, std::optional<base::Error>* error) {
  QueryValues values;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // Skips the pair and its '&'. The minimum covers the last pair, which has none: for "a=1" it
    // removes 3 characters, not 4.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.find(';') != std::string_view::npos) {
      // An error already held by the caller's optional is kept, so it should be empty on entry to
      // receive the first one from this query.
      if (error != nullptr && !*error)
        *error = base::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". Without one, the whole pair is
    // the key and its value is empty.
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? base::Result<std::string>(std::string())
                                              : Unescape(pair.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) {
      if (error != nullptr && !*error) *error = key.ok() ? value.error() : key.error();
      continue;
    }
    values[*key].push_back(*value);
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    // A key with an empty list writes nothing, while an empty value still gets its '=', so a
    // parsed "a" comes back as "a=".
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string UserinfoEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the set, so text that is already escaped would be escaped twice: "%40" becomes
    // "%2540".
    if (IsUnreserved(c) || std::string_view("$&+,;=!*'()").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Error::Format("invalid URL escape {}", base::Quote(bad));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoded bytes are not scanned again, so
      // "%2541" becomes "%41" and not "A".
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace image::docker
