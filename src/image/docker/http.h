#pragma once

// The HTTP client of registry connections and of the local Docker
// engine's unix socket, over libcurl.
//
// Each request opens its own connection and closes it when the response
// body is closed (no keep-alive, no connection reuse). The response is
// returned as soon as its header has arrived; its body is a stream that
// reads from the connection as the caller reads, so that a layer blob is
// never held in memory. libcurl's own environment handling is switched off:
// proxies come only from the Transport, and its verbose output is never
// enabled, so that no header value reaches a log.
//
//   HTTPClient client(NewTransportForTLS(tls));
//   HTTPRequest req{.method = "GET", .url = TRY(URL::Parse("https://r/v2/"))};
//   HTTPResponse resp = TRY(client.Do(req));
//   std::string body = TRY(base::io::ReadAll(*resp.body));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "image/docker/proxy.h"
#include "image/docker/url.h"

namespace image::docker {

// Header fields in the order added. Names compare without regard to case;
// each field is one value (a header line).
class HTTPHeader {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A client certificate: its PEM chain (leaf first) and PEM private key.
struct TLSCertificate {
  std::string chain_pem;
  std::string key_pem;
};

// TLS settings of a connection.
struct TLSConfig {
  // Certificates (PEM) trusted besides the system's CA pool. Absent means
  // the system pool alone; present, the pool was started as a copy of the
  // system pool.
  std::optional<std::vector<std::string>> root_cas;
  // With false, the system pool is left out: root_cas alone is trusted,
  // and an absent or empty root_cas trusts no server.
  bool include_system_roots = true;
  // Client certificates. When the server asks for one, the first whose
  // chain names an authority the server accepts is sent (the first of all
  // when the server names none); none that fits sends none.
  std::vector<TLSCertificate> certificates;
  // Server certificates and host names are not verified.
  bool insecure_skip_verify = false;
  // The lowest protocol version offered: 0x0301 is TLS 1.0.
  int min_version = 0x0301;
  // Cipher suites offered for TLS 1.2 and below, in OpenSSL's names and in
  // order; empty leaves OpenSSL's list.
  std::vector<std::string> cipher_suites;
};

// How connections are made.
struct Transport {
  // A unix socket that every connection goes to instead of the URL's host
  // (the host is then only the "Host" header); no proxy is used. Empty:
  // connect to the host.
  std::string unix_socket_path;
  TLSConfig tls;
  // The HTTP proxy per request; absent: none.
  std::optional<ProxyConfig> proxy;
  // When set, chooses the HTTP proxy per request instead of `proxy`.
  ProxyFunc proxy_func;
  // Connections (to the target or to the HTTP proxy) dialled through SOCKS5.
  SOCKSDialer socks;
  base::Duration connect_timeout = 30 * base::kSecond;
  base::Duration tls_handshake_timeout = 10 * base::kSecond;
  base::Duration tcp_keep_alive = 30 * base::kSecond;
  // Delay before the fallback address family is tried (RFC 6555).
  base::Duration fallback_delay = 300 * base::kMillisecond;
  // HTTP/2 is offered through ALPN on https connections (HTTP/1.1 stays
  // when the server does not take it); plain http is always HTTP/1.1.
  bool http2 = false;
};

inline constexpr base::Sentinel ErrBodyLongerThanContentLength{
    "http: response body longer than its Content-Length"};

struct HTTPRequest {
  std::string method = "GET";
  URL url;
  HTTPHeader header;
  // The request body, or none. Not owned: it must stay valid until the
  // response body is closed, since the upload may still read it.
  base::io::Reader* body = nullptr;
  // The body's length; -1 when not known (sent chunked). Ignored without a
  // body: POST, PUT and PATCH then send "Content-Length: 0".
  int64_t content_length = -1;
  // The caller's cancellation and deadline, checked while the request
  // waits; none never cancels. Not owned.
  const base::Context* ctx = nullptr;
  // The response body must be exactly as long as its "Content-Length"
  // says (when it says): the server is asked to close the connection after
  // the response and the body is read up to that close, so that a body
  // that stops short fails with base::io::ErrUnexpectedEOF and one that
  // goes on past the length with ErrBodyLongerThanContentLength instead of
  // being cut at the length. Not for HEAD.
  bool exact_content_length = false;
};

struct HTTPResponse {
  int status_code = 0;
  // The status line without the protocol: "404 Not Found".
  std::string status;
  // The protocol that answered: "HTTP/1.1", "HTTP/2".
  std::string proto;
  HTTPHeader header;
  // The body as it arrives; never null. A connection that ends early reads
  // as ErrUnexpectedEOF. Closing it ends the transfer.
  std::unique_ptr<base::io::ReadCloser> body;
  // The URL that answered (after redirects of GET and HEAD).
  URL url;
};

// A client over one Transport. Cheap to copy; holds no connection.
class HTTPClient {
 public:
  HTTPClient() = default;
  explicit HTTPClient(Transport transport) : transport_(std::move(transport)) {}

  // Sends the request and waits for the response header. GET and HEAD
  // follow up to 10 redirects (credentials set as an "Authorization" header
  // are not sent to another host); other methods return a redirect as it
  // is. A failure to connect, to send or to read the header is returned as
  // `Get "URL": CAUSE` (the method in title case, the URL without its
  // password); every status is returned as a response.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) const;

  const Transport& transport() const { return transport_; }
  Transport& transport() { return transport_; }

 private:
  Transport transport_;
};

// The standard reason phrase of a status ("Not Found"); empty for a code
// without one.
std::string_view StatusText(int code);

}  // namespace image::docker
