#pragma once

// Proxies of registry connections, chosen from the environment the way the
// system's HTTP clients choose them:
//   - an HTTP proxy per request from "HTTPS_PROXY"/"https_proxy" (https
//     URLs) or "HTTP_PROXY"/"http_proxy" (http URLs), with the hosts of
//     "NO_PROXY"/"no_proxy" and every loopback host reached directly;
//   - a SOCKS5 proxy for every connection from "ALL_PROXY"/"all_proxy",
//     with the hosts of "NO_PROXY"/"no_proxy" dialled directly.
// Each pair is read upper case first; an empty value counts as unset.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/url.h"

namespace image::docker {

// The HTTP proxy of one request to a URL; none for a direct request.
using ProxyFunc = std::function<base::Result<std::optional<URL>>(const URL&)>;

// An IP network written as a CIDR block: an IP address, "/" and a prefix
// length ("10.0.0.0/8", "fd00::/8").
class IPNet {
 public:
  // None when `text` is no CIDR block.
  static std::optional<IPNet> ParseCIDR(std::string_view text);
  // Whether the IP address literal `ip` lies in the network; false for a
  // text that is no IP address.
  bool Contains(std::string_view ip) const;
  // The network as "ADDRESS/BITS" with the host bits cleared
  // ("10.1.2.3/8" prints "10.0.0.0/8").
  std::string String() const;

 private:
  std::array<unsigned char, 16> address_{};  // IPv4 in its IPv4-mapped form
  int prefix_bits_ = 0;                      // of the 16-byte form
};

// Whether `text` is an IPv4 or IPv6 address literal (no brackets).
bool IsIPAddress(std::string_view text);

// Splits "host:port" or "[v6]:port" into the host (without brackets) and
// the port; false when there is no port or the text has too many colons.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// The HTTP proxy settings.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Set in a CGI environment ("REQUEST_METHOD" set), where "HTTP_PROXY"
  // may come from a client's "Proxy:" header and is refused.
  bool cgi = false;

  static ProxyConfig FromEnvironment();

  // The proxy for a request to `url`; none for a direct request. A proxy
  // text that does not parse, also after "http://" is put in front, fails
  // with `invalid proxy address "TEXT": CAUSE`.
  base::Result<std::optional<URL>> ProxyForURL(const URL& url) const;
};

// The SOCKS5 dialler: which connections go through the proxy of
// "all_proxy".
class SOCKSDialer {
 public:
  // Every connection direct.
  SOCKSDialer() = default;
  // A proxy with the "socks5" scheme and the no-proxy list `no_proxy`
  // (comma-separated IP addresses, CIDR networks, and domains, each
  // matching itself and its subdomains; "*." in front is allowed).
  SOCKSDialer(URL proxy, std::string_view no_proxy);

  // From "all_proxy"/"no_proxy". A value that is empty, does not parse or
  // names another scheme than "socks5" gives the direct dialler.
  static SOCKSDialer FromEnvironment();

  // The proxy through which to dial `host` (a host name or IP address,
  // without port); none for a direct connection.
  std::optional<URL> ProxyFor(std::string_view host) const;

 private:
  struct Network {
    std::vector<unsigned char> address;  // 4 or 16 bytes
    int prefix_bits;
  };
  std::optional<URL> proxy_;
  std::vector<Network> bypass_networks_;   // addresses are /32 or /128 networks
  std::vector<std::string> bypass_zones_;  // ".example.com"
};

}  // namespace image::docker
