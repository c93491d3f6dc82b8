#pragma once

// A scripted HTTP/1.1 server on a free loopback port, plain or with TLS,
// for tests of HTTP clients that need TLS (client certificates included)
// or whole request bodies. Every request is read with its body, recorded
// and handed to the test's handler on a thread of the server; every
// response closes its connection. (testing/http_server.h is the plain
// server for unix sockets and upgraded connections.)
//
//   auto server = ASSERT_OK_AND_GET(ScriptedHTTPServer::Start([](const HTTPServerRequest& r) {
//     if (r.path == "/v2/") return HTTPServerResponse{.status = 401};
//     return HTTPServerResponse{.status = 404};
//   }));
//   ... client GET server->URL("/v2/") ...
//   EXPECT_EQ(server->Requests().size(), 1u);
//
// The server stops, joining its threads, when it is destroyed.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "testing/loopback_listener.h"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPServerRequest {
  std::string method;
  std::string target;  // as sent: "/v2/x?y=z", or an absolute URL through a proxy
  std::string path;    // the target before "?"
  std::string query;   // the raw query after "?"
  HeaderList headers;  // in order, names as sent
  std::string body;    // de-chunked
  bool chunked = false;
  // The common name of the client certificate (TLS), empty without one.
  std::string client_cert_cn;
  // The protocols the client offered through ALPN (TLS), in its order; the
  // server always answers "http/1.1".
  std::vector<std::string> alpn_offered;

  // The first value of a header (names compared without case); empty when
  // absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The decoded value of a query parameter; empty when absent.
  std::string QueryParam(std::string_view name) const;
};

struct HTTPServerResponse {
  int status = 200;
  // Sent after the status line; "Content-Length" (from the body) and
  // "Connection: close" are added unless `omit_content_length`.
  HeaderList headers;
  std::string body;
  // Sends no "Content-Length": the body ends with the connection.
  bool omit_content_length = false;
  // Sends this "Content-Length" instead of the body's (a short body then
  // ends the connection early).
  std::optional<int64_t> content_length;
};

using HTTPHandler = std::function<HTTPServerResponse(const HTTPServerRequest&)>;

// TLS material of the server, as PEM files.
struct HTTPServerTLS {
  std::string cert_path;
  std::string key_path;
  // When set, clients must present a certificate issued by this CA.
  std::string client_ca_path;
};

class ScriptedHTTPServer {
 public:
  static base::Result<std::unique_ptr<ScriptedHTTPServer>> Start(
      HTTPHandler handler, std::optional<HTTPServerTLS> tls = {});
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
  ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string host() const;
  // "http://127.0.0.1:PORT" or "https://..." followed by `path`.
  std::string URL(std::string_view path = "") const;

  // Every request answered so far, in arrival order.
  std::vector<HTTPServerRequest> Requests() const;
  // Requests whose path is `path`.
  size_t CountRequests(std::string_view path) const;
  // Connections accepted so far (a TLS handshake that failed included).
  size_t ConnectionCount() const { return listener_->ConnectionCount(); }

 private:
  ScriptedHTTPServer() = default;
  void Serve(base::Fd conn);

  HTTPHandler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, when TLS
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<HTTPServerRequest> requests_;
  std::unique_ptr<LoopbackListener> listener_;  // stopped first
};

// Helpers for handlers and fixtures.

// The user name and password of a "Basic" Authorization value; none when
// the value is not Basic or does not decode.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization);
// The unpadded URL-safe base64 form (of JSON web tokens).
std::string Base64URLEncode(std::string_view in);

}  // namespace testing_support
