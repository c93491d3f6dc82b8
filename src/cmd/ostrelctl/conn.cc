/*
 * Opens TCP connections with a time limit per address and, on request, runs TLS over them. Both
 * dial functions start with ConnectTCP, which resolves the host and tries its addresses until one
 * connects. The plain connection then uses blocking calls, while the TLS one puts the socket back
 * into non-blocking mode and waits with poll between session calls. That split lets one thread sit
 * in a read while another writes, although the TLS session itself takes one call at a time.
 */
#include "cmd/ostrelctl/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/fd.h"

namespace cmd::ostrelctl {
namespace {

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and "80" give "[::1]:80".
std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Zero or less becomes -1, which poll takes as no limit. A positive time below one millisecond is
// raised to 1, because 0 would make poll return at once.
int PollMillis(base::Duration timeout) {
  if (timeout <= 0) return -1;
  return static_cast<int>(std::max<base::Duration>(1, timeout / base::kMillisecond));
}

// Waits until `fd` is ready for `events`; false when the wait failed.
bool Wait(int fd, short events, int millis = -1) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, millis);
    // A signal only interrupts the wait, so it starts again. A timeout makes poll return 0 and so
    // gives false.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(base::Fd fd) : fd_(std::move(fd)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      // 0 means the peer has finished sending and is passed on as the end of data.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return base::Error::FromErrno("read");
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
      // by default end the process.
      ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The error carries the number of bytes already sent, since earlier rounds of the loop may
      // have delivered part of the data.
      if (n < 0) return base::Error::FromErrno("write").Annotate(base::io::Partial{done});
      done += static_cast<size_t>(n);
    }
    return done;
  }

  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::Fd fd_;
};

base::Result<base::Fd> ConnectOne(const struct addrinfo* ai, base::Duration timeout) {
  // Non-blocking from the start, because a blocking connect could not be held to the caller's
  // timeout.
  base::Fd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) return base::Error::FromErrno("socket");
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Error::FromErrno("connect");
    if (!Wait(fd.get(), POLLOUT, PollMillis(timeout))) {
      return base::Error::Errno(ETIMEDOUT, "connect");
    }
    // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Error::Errno(err, "connect");
  }
  // Blocking from here on: reads and writes wait as they should.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Sends small writes at once instead of holding them back to be merged with later ones.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

base::Result<base::Fd> ConnectTCP(const std::string& host, const std::string& port,
                                  base::Duration timeout) {
  std::string context = "dial tcp " + HostPort(host, port);
  struct addrinfo hints {};
  // Accepts both IPv4 and IPv6 addresses, in the order the resolver lists them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Error::Format("{}: lookup {}: {}", context, host, ::gai_strerror(rc));
  }
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  // Only the error of the address tried last is kept and reported when none connects.
  std::optional<base::Error> last;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, timeout);
    if (fd.ok()) return std::move(*fd);
    last = fd.error();
  }
  if (!last) return base::Error::Format("{}: no address", context);
  return last->Wrap(context);
}

std::string SslErrors() {
  std::string out;
  // Empties the thread's OpenSSL error queue, oldest entry first, joining the entries with "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// TLS over a non-blocking socket. One lock covers every call into the
// session, and no thread holds it while it waits for the socket, so that a
// read waiting for data never keeps a write from going out.
class TlsConn final : public Conn {
 public:
  // Takes over the socket and one reference to both the context and the session, which the
  // destructor gives back.
  TlsConn(base::Fd fd, SSL_CTX* ctx, SSL* ssl) : fd_(std::move(fd)), ctx_(ctx), ssl_(ssl) {}
  ~TlsConn() override {
    // The session goes first, while the socket is still open: fd_ closes only after this body has
    // run.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // The limit applies to each wait for the socket, and a handshake may need several.
  base::Result<> Handshake(base::Duration timeout) {
    TRY(Run([&] { return SSL_connect(ssl_); }, "tls handshake", PollMillis(timeout)));
    return base::Ok();
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    // The end of the peer's data becomes 0 here, as in the plain connection.
    int n = TRY(Run([&] { return SSL_read(ssl_, buf.data(), static_cast<int>(buf.size())); },
                    "read", -1, /*eof_ok=*/true));
    return static_cast<size_t>(n);
  }

  base::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      // `done` stays unchanged while Run repeats the call, so a retry passes the same buffer and
      // length, as OpenSSL requires of an unfinished write.
      auto n = Run(
          [&] { return SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done)); },
          "write", -1);
      if (!n.ok()) return n.error().Annotate(base::io::Partial{done});
      done += static_cast<size_t>(*n);
    }
    return done;
  }

  // Acts on the socket without taking the lock, which wakes a thread waiting in poll.
  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  // Runs one session call until it completes, waiting for the socket as it
  // asks. A clean end of the peer's data gives 0 when `eof_ok`.
  template <typename F>
  base::Result<int> Run(F call, const char* what, int millis, bool eof_ok = false) {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make this one look failed.
        ERR_clear_error();
        rc = call();
        // The result has to be classified under the same lock, before another thread's call
        // changes the session's state.
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_SSL) return base::Error::Format("{}: {}", what, SslErrors());
      }
      switch (err) {
        case SSL_ERROR_NONE:
          return rc;
        case SSL_ERROR_ZERO_RETURN:
          if (eof_ok) return 0;
          return base::Error::Format("{}: connection closed", what);
        // The wait follows what the session asks for and not the kind of call, since TLS may need
        // to read in order to write and the reverse. The lock is already released here.
        case SSL_ERROR_WANT_READ:
          if (!Wait(fd_.get(), POLLIN, millis)) return base::Error::Errno(ETIMEDOUT, what);
          break;
        case SSL_ERROR_WANT_WRITE:
          if (!Wait(fd_.get(), POLLOUT, millis)) return base::Error::Errno(ETIMEDOUT, what);
          break;
        case SSL_ERROR_SYSCALL:
          if (errno == 0 && eof_ok) return 0;  // the peer closed without a TLS close
          return base::Error::FromErrno(what);
        default:
          return base::Error::Format("{}: TLS error {}", what, err);
      }
    }
  }

  base::Fd fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, const std::string& port,
                                            base::Duration timeout) {
  base::Fd fd = TRY(ConnectTCP(host, port, timeout));
  return std::unique_ptr<Conn>(new TcpConn(std::move(fd)));
}

base::Result<std::unique_ptr<Conn>> DialTLS(const std::string& host, const std::string& port,
                                            base::Duration timeout) {
  std::string context = "dial tls " + HostPort(host, port);
  base::Fd fd = TRY(ConnectTCP(host, port, timeout));
  // ConnectOne returned a blocking socket. Left that way, a session call would wait for data while
  // holding the lock and stall the other thread.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Error::Format("{}: {}", context, SslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With peer verification on, a bad chain or a name mismatch makes the handshake itself fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return base::Error::Format("{}: {}", context, SslErrors());
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    return base::Error::Format("{}: {}", context, SslErrors());
  }
  // The certificate must name the host: as an address when it is one.
  unsigned char addr[16];
  // Only literal addresses parse here; a name such as "localhost" does not and is checked as a
  // host name.
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
               ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Tells the server which name is wanted so it can choose a certificate; the extension is
    // defined for names and not for addresses.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // A wildcard must fill a whole label: "*" can match, "w*" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  SSL_set_fd(ssl, fd.get());
  // From here on the connection owns socket, context and session, so a failed handshake frees all
  // three; the earlier returns had to free the context by hand.
  auto conn = std::make_unique<TlsConn>(std::move(fd), ctx, ssl);
  TRY_WRAP(conn->Handshake(timeout), "{}", context);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace cmd::ostrelctl
