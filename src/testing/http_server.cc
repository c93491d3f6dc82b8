/*
 * A acceptor thread polls the listening socket together with a wake pipe and gives each accepted
 * connection its own thread. That thread reads up to the blank line, parses the head, records the
 * request and then runs the handler on the still open descriptor. The mutex guards the recorded
 * requests and the connection list, and is not held while a handler runs. Shutdown depends on
 * order: wake and join the acceptor, shut the open sockets down, then join the connection threads.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace testing_support {
namespace {

// The casts matter: std::tolower is undefined for a negative char, which a header byte above 127
// can be.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads until the blank line that ends a request head; false when the
// peer went away first.
bool ReadHead(int fd, std::string* head, std::string* rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Searches the whole buffer after each read, so a terminator split between two reads
    // ("\r\n\r", then "\n") is still found. Bytes that arrived with the head go to `rest`: "GET /
    // HTTP/1.1\r\n\r\nabc" leaves "abc".
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 4);
      *rest = buf.substr(end + 4);
      return true;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error before the blank line drops the partial head.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

HttpRequest ParseHead(const std::string& head) {
  HttpRequest r;
  r.head = head;
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) break;
    std::string_view line(head.data() + pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      // The target lies between the first and the last space, so one that contains spaces survives
      // whole. For "GET /x HTTP/1.1", a is 3 and b is 6, which gives "/x". With fewer than two
      // spaces the method, target and version stay empty, but the headers are still parsed.
      size_t a = line.find(' ');
      size_t b = line.rfind(' ');
      if (a == std::string_view::npos || b == a) continue;
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 1);
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped here and remains visible only in r.head.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(Trim(line.substr(colon + 1))));
  }
  return r;
}

const char* Reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      // Other codes still get a well-formed status line, such as "HTTP/1.1 201 Status".
      return "Status";
  }
}

}  // namespace

std::vector<std::string> HttpRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string HttpRequest::Value(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? std::string() : v.front();
}

// Content-Length and Connection are added whatever r.headers holds, so callers leave both out. The
// descriptor stays open; for a handler, Serve closes it afterwards.
base::Result<> Respond(int fd, const HttpResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, Reason(r.status));
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  return base::WriteAll(fd, out);
}

HttpServer::HttpServer(base::Fd listener, Handler handler, std::string unix_path, int port)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      unix_path_(std::move(unix_path)),
      port_(port) {
  int p[2];
  // The pipe must exist before the acceptor starts, because AcceptLoop polls its read end from the
  // first round.
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wake_read_.Reset(p[0]);
    wake_write_.Reset(p[1]);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::ListenUnix(const std::string& path,
                                                                 Handler handler) {
  struct sockaddr_un addr {};
  if (path.size() > sizeof addr.sun_path) return base::Error::Errno(EINVAL, "listen " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno("socket");
  ::unlink(path.c_str());
  // The length covers only the path's own bytes, without a terminating NUL, so a path that fills
  // sun_path exactly still fits. The unlink above clears a leftover socket file, on which bind
  // would fail with EADDRINUSE.
  auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
    return base::Error::FromErrno("bind " + path);
  }
  if (::listen(fd.get(), 64) != 0) return base::Error::FromErrno("listen " + path);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(fd), std::move(handler), path, 0));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::ListenLoopback(Handler handler) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno("socket");
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::FromErrno("bind 127.0.0.1:0");
  }
  if (::listen(fd.get(), 64) != 0) return base::Error::FromErrno("listen");
  // The port was left at zero, so the kernel chose one at bind; getsockname reads it back for
  // HostPort.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    return base::Error::FromErrno("getsockname");
  }
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::move(fd), std::move(handler), {}, ntohs(addr.sin_port)));
}

// The one `respond` is shared by all connection threads and may run in several at once, so state
// it captures needs its own locking. A failed write is ignored.
HttpServer::Handler HttpServer::Answer(std::function<HttpResponse(const HttpRequest&)> respond) {
  return [respond = std::move(respond)](HttpConnection& c) {
    (void)Respond(c.fd.get(), respond(c.request));
  };
}

HttpServer::~HttpServer() {
  (void)::write(wake_write_.get(), "x", 1);
  // Once the acceptor is joined, conns_ and threads_ can no longer grow, so the loops below see
  // every connection.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // Wakes a thread blocked reading or writing its socket. The lock is released before the
      // joins because Serve takes it to close its descriptor; holding it would deadlock.
      if (c->valid()) ::shutdown(c->get(), SHUT_RDWR);
    }
  }
  for (auto& t : threads_) t.join();
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

std::string HttpServer::HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

// Gives a copy, in the order in which heads were completely read, which can differ from the order
// of connecting.
std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    struct pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listener, so shutdown wins over a connection that is
    // waiting.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Each Fd is allocated separately so that the pointer Serve keeps stays valid when the vector
    // grows. Entries are never erased, which keeps the indexes stable too.
    conns_.push_back(std::make_unique<base::Fd>(fd));
    int index = static_cast<int>(conns_.size()) - 1;
    threads_.emplace_back([this, index] { Serve(index); });
  }
}

void HttpServer::Serve(int index) {
  base::Fd* fd;
  {
    std::lock_guard lock(mu_);
    fd = conns_[index].get();
  }
  std::string head, rest;
  if (!ReadHead(fd->get(), &head, &rest)) {
    std::lock_guard lock(mu_);
    fd->Reset();
    return;
  }
  HttpRequest request = ParseHead(head);
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its answer will find its request in
    // Requests().
    requests_.push_back(request);
  }
  HttpConnection conn{*fd, request, std::move(rest)};
  handler_(conn);
  // Closed under the lock that the destructor's shutdown takes, so that
  // it never hits a reused descriptor number.
  std::lock_guard lock(mu_);
  fd->Reset();
}

}  // namespace testing_support
