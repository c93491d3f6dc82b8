/*
 * Serves scripted HTTP/1.1 responses on the loopback address, plain or over TLS, and keeps the
 * requests it received for tests to inspect. The listener hands each connection to Serve, which
 * does the handshake if there is one, parses a single request through RequestReader and Conn,
 * records it, calls the test's handler and writes the answer. Every response closes the
 * connection, so there is no keep-alive to manage. The request list is shared between serving and
 * the test, and is guarded by mu_.
 */
#include "testing/scripted_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "base/base64.h"

namespace testing_support {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hexadecimal digits
// after it is kept as it stands, so "5%" stays "5%".
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes over the SSL object but not the descriptor, which the caller must keep open until this
  // object is gone, since the destructor may still send the TLS shutdown through it.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Reads some bytes; 0 at end of stream or on error.
  size_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  bool Write(std::string_view data) {
    // Both calls may take only part of the data, so what was accepted is cut off the front until
    // nothing is left.
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      } else {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Buffered reading of one request.
class RequestReader {
 public:
  explicit RequestReader(Conn& c) : c_(c) {}
  // A line without its CRLF; none at end of stream.
  std::optional<std::string> Line() {
    while (true) {
      // Anything but a request (a TLS hello sent to a plain server) is
      // refused at once, as HTTP servers do, rather than waited out.
      if (!buf_.empty() && !started_ && (buf_[0] < 'A' || buf_[0] > 'Z')) return std::nullopt;
      // The first-letter check above holds only for the start of the request; later lines, such as
      // the chunk size "1a", may begin with anything.
      started_ = started_ || !buf_.empty();
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      // A line that has no end after more than 1 MiB of buffered data is given up like a closed
      // connection.
      if (buf_.size() > (1 << 20) || !Fill()) return std::nullopt;
    }
  }
  std::optional<std::string> Bytes(size_t n) {
    // Fill may have read past the last line, so the buffer is used up before more is read, and any
    // surplus stays for the next call.
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  bool Fill() {
    char tmp[16384];
    size_t n = c_.Read(tmp, sizeof tmp);
    if (n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }
  Conn& c_;
  std::string buf_;
  bool started_ = false;
};

std::optional<HTTPServerRequest> ReadRequest(RequestReader& r) {
  auto line = r.Line();
  if (!line) return std::nullopt;
  HTTPServerRequest req;
  size_t sp1 = line->find(' ');
  // The target lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // giving "/a". A single space means the version is missing, and the request is refused.
  size_t sp2 = line->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = line->substr(0, sp1);
  req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = req.target;
  if (size_t scheme = path.find("://");
      scheme != std::string_view::npos && !path.starts_with('/')) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  size_t q = path.find('?');
  req.path = std::string(path.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(path.substr(q + 1));
  while (true) {
    auto h = r.Line();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    size_t colon = h->find(':');
    // A header line without a colon is dropped rather than failing the request.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(std::string(Trim(std::string_view(*h).substr(0, colon))),
                             std::string(Trim(std::string_view(*h).substr(colon + 1))));
  }
  // Chunked encoding takes precedence over a Content-Length sent along with it.
  if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    req.chunked = true;
    while (true) {
      auto size_line = r.Line();
      if (!size_line) return std::nullopt;
      // The number is hexadecimal and parsing stops at the first other character, so "1a;x=y" is a
      // chunk of 26 bytes.
      size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Trailers after the last chunk are read up to the blank line and discarded.
        while (auto trailer = r.Line()) {
          if (trailer->empty()) break;
        }
        break;
      }
      // The two extra bytes are the CRLF that closes the chunk; they are consumed here but not
      // added to the body.
      auto chunk = r.Bytes(size + 2);
      if (!chunk) return std::nullopt;
      req.body.append(*chunk, 0, size);
    }
  } else if (std::string len = req.Header("Content-Length"); !len.empty()) {
    auto body = r.Bytes(std::stoul(len));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

std::string PeerCommonName(SSL* ssl) {
  // This call returns a reference of our own, which must be freed. It is null when the client sent
  // no certificate, and the name is then empty.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  X509_free(peer);
  return cn;
}

// Records the offered protocols in the connection's list and takes
// HTTP/1.1, the only protocol the server speaks.
int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void*) {
  // Serve stores its list here before the handshake starts, as the callback's own argument belongs
  // to the context and not to one connection.
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  bool has_http11 = false;
  // Each entry is a length byte followed by the name: 2 "h2" 8 "http/1.1" is read at offsets 0 and
  // 3. An entry that would run past the end stops the scan.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") {
      has_http11 = true;
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
    }
    if (offered != nullptr) offered->push_back(std::move(proto));
    i += 1 + n;
  }
  // Without a match the handshake goes on with no protocol agreed, instead of failing.
  return has_http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string HTTPServerRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

// Unlike Header, which stops at the first match, this returns repeated headers in the order they
// arrived.
std::vector<std::string> HTTPServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool HTTPServerRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string HTTPServerRequest::QueryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // Drops the pair and its "&". The last pair has none, hence the minimum: with "b" left, one
    // character is removed and not two.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    if (FormDecode(pair.substr(0, eq)) == name) {
      // A name without "=" gives an empty string, the same as a missing name.
      return eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
  }
  return {};
}

base::Result<std::unique_ptr<ScriptedHTTPServer>> ScriptedHTTPServer::Start(
    HTTPHandler handler, std::optional<HTTPServerTLS> tls) {
  std::unique_ptr<ScriptedHTTPServer> s(new ScriptedHTTPServer());
  s->handler_ = std::move(handler);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return base::Error::New("SSL_CTX_new failed");
    // Stored at once, so that the destructor frees the context on the error returns below.
    s->ssl_ctx_ = ctx;
    SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return base::Error::Format("cannot load the server certificate {}", tls->cert_path);
    }
    if (!tls->client_ca_path.empty()) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls->client_ca_path.c_str());
      if (names == nullptr ||
          SSL_CTX_load_verify_locations(ctx, tls->client_ca_path.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return base::Error::Format("cannot load the client CA {}", tls->client_ca_path);
      }
      // The context takes ownership of the list, so it is not freed here.
      SSL_CTX_set_client_CA_list(ctx, names);
      // A client without a certificate from this CA fails the handshake and never reaches the
      // handler.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  // The listener starts last, because a connection may call Serve as soon as it runs, and Serve
  // uses the handler and the TLS context set above.
  s->listener_ =
      TRY(LoopbackListener::Start([p = s.get()](base::Fd c, int) { p->Serve(std::move(c)); }));
  s->port_ = s->listener_->port();
  return s;
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  // The listener holds a raw pointer to this object, so it must go before the TLS context and the
  // members that Serve uses.
  listener_.reset();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string ScriptedHTTPServer::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string ScriptedHTTPServer::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", ssl_ctx_ != nullptr ? "https" : "http", port_, path);
}

std::vector<HTTPServerRequest> ScriptedHTTPServer::Requests() const {
  // The list is copied under the lock, so the caller can walk its copy while further requests
  // arrive.
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t ScriptedHTTPServer::CountRequests(std::string_view path) const {
  std::lock_guard<std::mutex> l(mu_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [&](const HTTPServerRequest& r) { return r.path == path; });
}

void ScriptedHTTPServer::Serve(base::Fd fd) {
  SSL* ssl = nullptr;
  std::string cn;
  std::vector<std::string> alpn;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd.get());
    SSL_set_app_data(ssl, &alpn);
    if (SSL_accept(ssl) != 1) {
      // No Conn owns the SSL object yet, so it is freed by hand. A failed handshake leaves no
      // request on record.
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
    cn = PeerCommonName(ssl);
  }
  // Declared after the protocol list and destroyed before it and the descriptor, both of which the
  // SSL object refers to.
  Conn conn(fd.get(), ssl);
  RequestReader reader(conn);
  auto req = ReadRequest(reader);
  if (!req) {
    conn.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return;
  }
  req->client_cert_cn = cn;
  req->alpn_offered = alpn;
  {
    // The lock is released before the handler runs, so a handler may call Requests or
    // CountRequests, and it will find the current request already counted.
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(*req);
  }
  HTTPServerResponse resp = handler_(*req);
  std::string_view reason;
  switch (resp.status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 302:
      reason = "Found";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    default:
      reason = "Status";
      break;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason);
  for (const auto& [n, v] : resp.headers) out += fmt::format("{}: {}\r\n", n, v);
  bool head = req->method == "HEAD";
  // An explicit length wins over the body's real size, so a test can announce a length that
  // differs from what is sent. If the header is omitted, closing the connection marks the end of
  // the body.
  if (resp.content_length) {
    out += fmt::format("Content-Length: {}\r\n", *resp.content_length);
  } else if (!resp.omit_content_length) {
    out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  }
  out += "Connection: close\r\n\r\n";
  // A HEAD response keeps the Content-Length computed from the body but sends none of it.
  if (!head) out += resp.body;
  conn.Write(out);
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization) {
  // The scheme is matched in any case, and the six characters include the space after it.
  if (authorization.size() < 6 || !EqualFold(authorization.substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  auto decoded = base::DecodeBase64(Trim(authorization.substr(6)));
  if (!decoded.ok()) return std::nullopt;
  // Only the first colon separates, so a password may contain more: "u:a:b" gives "u" and "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::string Base64URLEncode(std::string_view in) {
  std::string out = base::EncodeBase64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The bytes FB FF encode to "+/8=" in standard base64 and come out as "-_8".
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace testing_support
