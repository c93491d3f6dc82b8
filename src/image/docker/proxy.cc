/*
 * Decides whether a registry connection goes through a proxy, and through which one. ProxyConfig
 * takes its settings from the environment, picks a proxy by URL scheme and then lets the no-proxy
 * list overrule it for the request's host and port. SOCKSDialer instead sorts its no-proxy list
 * into networks and domain zones once, when it is built, and checks each dialled host against
 * them. Both rely on the same 16-byte address form, so one prefix comparison serves IPv4 and IPv6.
 */
#include "image/docker/proxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace image::docker {
namespace {

// The result is empty when neither variable has a value, so callers test for an empty string.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7f can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Empty entries are kept: "a, b," gives "a", "b" and "", and an empty text gives one empty entry.
// Callers therefore skip empty entries themselves.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    out.push_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// An IP address as 16 bytes, IPv4 in its IPv4-mapped form, as the system
// compares addresses.
using IP = std::array<unsigned char, 16>;

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

// A CIDR network "a.b.c.d/n" or "v6/n" in 16-byte form.
std::optional<std::pair<IP, int>> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits keep the number below 1000, so the sum cannot overflow before the range
  // check.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*ip, v4 ? bits + 96 : bits);
}

// Compares whole bytes while at least 8 bits remain, then the top bits of one more byte. With 121
// bits, 15 bytes must be equal and the last is compared under the mask 0x80. Zero bits match every
// address.
bool InNetwork(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

std::optional<URL> ParseProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto u = URL::Parse(text);
  // The retry also covers a text that parses but leaves the scheme or host empty, as "host:port"
  // may.
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    // A bare "host:port" means an HTTP proxy.
    if (auto with_scheme = URL::Parse("http://" + text); with_scheme.ok()) return *with_scheme;
  }
  if (!u.ok()) return std::nullopt;
  return *u;
}

// "." followed by `s`.
std::string Dotted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  out += '.';
  out += s;
  return out;
}

// Whether a request to host:port goes through the HTTP proxy, by the
// no-proxy list.
bool UseProxy(const std::string& no_proxy, const std::string& host_in, const std::string& port) {
  std::string host = Lower(Trim(host_in));
  // Local hosts are settled before the list is read, so no entry can affect them.
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  for (const std::string& entry : SplitComma(no_proxy)) {
    std::string p = Lower(entry);
    if (p.empty()) continue;
    if (p == "*") return false;
    // A CIDR entry is finished here even when it does not match; otherwise it would be tried as a
    // domain name.
    if (auto net = ParseCIDR(p)) {
      if (ip && InNetwork(*ip, net->first, net->second)) return false;
      continue;
    }
    std::string phost, pport;
    // The split fails without a port and for a bare IPv6 address; the whole entry is then the
    // host, for any port.
    if (SplitHostPort(p, &phost, &pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
    }
    // Addresses are compared as bytes, so different spellings of one IPv6 address match.
    if (auto pip = ParseIP(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return false;
      continue;
    }
    // "*.x" becomes ".x", which matches subdomains alone. A plain "x" also becomes ".x" below, but
    // match_host lets it match x itself too. The leading dot stops "x.example" from matching
    // "ax.example".
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = Dotted(phost);
    }
    if (host.ends_with(phost) || (match_host && host == phost.substr(1))) {
      // A different port does not end the search, as a later entry may still match.
      if (pport.empty() || pport == port) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  // The namespace is needed: inside this member the plain name would find the member itself.
  auto net = docker::ParseCIDR(text);
  if (!net) return std::nullopt;
  IPNet n;
  n.address_ = net->first;
  n.prefix_bits_ = net->second;
  return n;
}

bool IPNet::Contains(std::string_view ip) const {
  auto parsed = ParseIP(ip);
  return parsed && InNetwork(*parsed, address_, prefix_bits_);
}

std::string IPNet::String() const {
  IP masked{};
  int bits = prefix_bits_;
  for (int i = 0; i < 16; ++i, bits -= 8) {
    unsigned char mask = bits >= 8   ? 0xff
                         : bits <= 0 ? 0
                                     : static_cast<unsigned char>(0xff << (8 - bits));
    masked[i] = address_[i] & mask;
  }
  char buf[INET6_ADDRSTRLEN];
  // Taking off the 96 bits of the mapped prefix gives the IPv4 length back: 104 prints as "/8".
  if (IsV4(masked) && prefix_bits_ >= 96) {
    ::inet_ntop(AF_INET, &masked[12], buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefix_bits_ - 96);
  }
  ::inet_ntop(AF_INET6, masked.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefix_bits_);
}

bool IsIPAddress(std::string_view text) { return ParseIP(text).has_value(); }

// The outputs are written only on success. "host:" succeeds with an empty port.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    // In "[::1]:443" the bracket closes at index 4, so the host is the three characters from index
    // 1 and the port starts at index 6. The size is tested before the character after the bracket
    // is read.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    *host = std::string(addr.substr(1, end - 1));
    *port = std::string(addr.substr(end + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare v6
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* cgi = ::getenv("REQUEST_METHOD");
  c.cgi = cgi != nullptr && *cgi != '\0';
  return c;
}

base::Result<std::optional<URL>> ProxyConfig::ProxyForURL(const URL& url) const {
  std::optional<URL> proxy;
  if (url.scheme == "https") {
    proxy = ParseProxy(https_proxy);
  } else if (url.scheme == "http") {
    proxy = ParseProxy(http_proxy);
    // This comes before the no-proxy check, so in a CGI environment an http request fails even for
    // a host that would be reached directly.
    if (proxy && cgi) {
      return base::Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!proxy) return std::optional<URL>();
  std::string port = url.Port();
  // The scheme's default port lets an entry such as "reg.example:443" match a URL that names no
  // port.
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (!UseProxy(no_proxy, url.Hostname(), port)) return std::optional<URL>();
  return proxy;
}

SOCKSDialer::SOCKSDialer(URL proxy, std::string_view no_proxy) : proxy_(std::move(proxy)) {
  for (std::string host : SplitComma(no_proxy)) {
    if (host.empty()) continue;
    // The slash is tested first, so a malformed network is dropped and does not become a domain
    // zone.
    if (host.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(host)) {
        bypass_networks_.push_back({{net->first.begin(), net->first.end()}, net->second});
      }
      continue;
    }
    if (auto ip = ParseIP(host)) {
      // IPv4 addresses are held in the 16-byte form as well, so 128 bits mean an exact match for
      // both families.
      bypass_networks_.push_back({{ip->begin(), ip->end()}, 128});
      continue;
    }
    // Each spelling is brought to one form with a leading dot: "*.zone.example", "zone.example."
    // and "zone.example" all become ".zone.example".
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.ends_with('.')) host.pop_back();
    if (!host.starts_with('.')) host = Dotted(host);
    bypass_zones_.push_back(std::move(host));
  }
}

SOCKSDialer SOCKSDialer::FromEnvironment() {
  std::string all = GetEnvAny("ALL_PROXY", "all_proxy");
  if (all.empty()) return SOCKSDialer();
  auto u = URL::Parse(all);
  if (!u.ok() || u->scheme != "socks5") return SOCKSDialer();
  return SOCKSDialer(std::move(*u), GetEnvAny("NO_PROXY", "no_proxy"));
}

std::optional<URL> SOCKSDialer::ProxyFor(std::string_view host) const {
  if (!proxy_) return std::nullopt;
  // An address is checked against the networks alone and a name against the zones alone; names are
  // not resolved here.
  if (auto ip = ParseIP(host)) {
    for (const Network& n : bypass_networks_) {
      IP net{};
      std::copy(n.address.begin(), n.address.end(), net.begin());
      if (InNetwork(*ip, net, n.prefix_bits)) return std::nullopt;
    }
    return proxy_;
  }
  for (const std::string& zone : bypass_zones_) {
    // Without its dot the zone is the domain itself, which is bypassed along with its subdomains.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return std::nullopt;
  }
  return proxy_;
}

}  // namespace image::docker
