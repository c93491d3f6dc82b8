#pragma once

// A small HTTP/1.1 server for tests of HTTP clients: it listens on a unix
// socket or on a free loopback port, reads each request's head, records it
// and hands the connection to a handler, one thread per connection. The
// handler answers with Respond(), or keeps the connection for a protocol of
// its own after an upgrade.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;  // as the request line carries it
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string head;  // the whole head, request line to the blank line

  // The values of every header named `name` (compared without case).
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of `name`, or empty.
  std::string Value(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One accepted connection after its request head was read.
struct HttpConnection {
  base::Fd& fd;
  const HttpRequest& request;
  // Bytes read past the head (the start of a body or of an upgraded
  // protocol).
  std::string leftover;
};

// Writes `r` with a Content-Length and "Connection: close".
base::Result<> Respond(int fd, const HttpResponse& r);

class HttpServer {
 public:
  using Handler = std::function<void(HttpConnection&)>;

  // Listens on a unix socket at `path` (removed again on destruction).
  static base::Result<std::unique_ptr<HttpServer>> ListenUnix(const std::string& path,
                                                              Handler handler);
  // Listens on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<HttpServer>> ListenLoopback(Handler handler);
  // A server whose handler answers every request with `respond(request)`.
  static Handler Answer(std::function<HttpResponse(const HttpRequest&)> respond);

  // Stops accepting, shuts down open connections and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT" for a loopback server.
  std::string HostPort() const;
  std::vector<HttpRequest> Requests() const;

 private:
  HttpServer(base::Fd listener, Handler handler, std::string unix_path, int port);
  void AcceptLoop();
  void Serve(int fd_index);

  base::Fd listener_;
  base::Fd wake_read_, wake_write_;
  Handler handler_;
  std::string unix_path_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::unique_ptr<base::Fd>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
