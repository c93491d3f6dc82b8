/*
 * Carries out HTTP requests with libcurl and returns each response once its header is complete,
 * leaving the body to be pulled later. HTTPClient::Do creates a Transfer, Setup translates the
 * request and transport into libcurl options, and WaitForHeader steps the multi handle until body
 * data or the end arrives. The Transfer then moves into the response body, whose Read goes on
 * stepping it. No thread is started here: libcurl calls the callbacks from within those steps, so
 * they share the Transfer's fields without locks. The request's body reader and context are
 * borrowed and must outlive the use of the response body.
 */
#include "image/docker/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/quote.h"
#include "image/docker/internal/curl_init.h"

namespace image::docker {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Line ends are stripped only at the back, which is where libcurl's header lines carry them.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "GET" becomes "Get", as request errors name the operation.
std::string TitleCase(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Accepts the characters of an HTTP token: no controls, spaces, separators or bytes from 0x7f up.
// The cast to unsigned keeps high bytes from turning negative and being compared wrongly.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Carriage return and line feed are refused, so a value cannot start another header line. Tabs and
// bytes from 0x80 up pass.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < ' ' && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { internal::Curl().slist_free_all(l); }
};

// The SOCKS5 proxy as libcurl takes it: names are resolved by the proxy,
// and port 1080 is the default.
std::string SocksProxyText(const URL& socks) {
  std::string out = "socks5h://";
  if (socks.user) {
    out += *socks.user;
    if (socks.password) {
      out += ':';
      out += *socks.password;
    }
    out += '@';
  }
  out += socks.host;
  if (socks.Port().empty()) out += ":1080";
  return out;
}

// Maps TLS protocol numbers to libcurl's minimum version: 0x0303 means TLS 1.2 or later. Values
// not listed, zero among them, give TLS 1.0 or later.
long CurlSSLVersion(int min_version) {
  switch (min_version) {
    case 0x0302:
      return CURL_SSLVERSION_TLSv1_1;
    case 0x0303:
      return CURL_SSLVERSION_TLSv1_2;
    case 0x0304:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_TLSv1_0;
  }
}

// Returns null at the end of the PEM text as well as on a parse error. Either way OpenSSL queues
// an error, which the callers clear, and a certificate that is returned is theirs to free.
X509* ReadCertificate(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

// Installs a client certificate chain and key on a connection; false when
// the PEM texts do not parse (setupCertificates checked them already).
bool UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  BIO* bio = BIO_new_mem_buf(cert.chain_pem.data(), static_cast<int>(cert.chain_pem.size()));
  if (bio == nullptr) return false;
  // The first certificate in the text is taken as the leaf and the rest as its chain, so their
  // order matters.
  X509* leaf = ReadCertificate(bio);
  bool ok = leaf != nullptr && SSL_use_certificate(ssl, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = ReadCertificate(bio);
    if (extra == nullptr) break;
    // OpenSSL takes its own reference here, so the local one is still freed.
    SSL_add1_chain_cert(ssl, extra);
    X509_free(extra);
  }
  BIO_free(bio);
  // Reading past the last certificate leaves an entry in the thread's error queue, which later TLS
  // calls could take for a failure of their own.
  ERR_clear_error();
  if (!ok) return false;
  bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The key comes after the certificate because OpenSSL then also checks that the two belong
  // together.
  ok = key != nullptr && SSL_use_PrivateKey(ssl, key) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

// Whether a chain holds a certificate issued by one of `cas`.
bool ChainIssuedBy(const TLSCertificate& cert, STACK_OF(X509_NAME) * cas) {
  BIO* bio = BIO_new_mem_buf(cert.chain_pem.data(), static_cast<int>(cert.chain_pem.size()));
  if (bio == nullptr) return false;
  bool found = false;
  // A chain may reach a listed authority through an intermediate, so the issuer name of each
  // certificate is tried until one matches.
  while (!found) {
    X509* x = ReadCertificate(bio);
    if (x == nullptr) break;
    const X509_NAME* issuer = X509_get_issuer_name(x);
    for (int i = 0; i < sk_X509_NAME_num(cas) && !found; ++i) {
      found = X509_NAME_cmp(sk_X509_NAME_value(cas, i), issuer) == 0;
    }
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return found;
}

// Chooses the client certificate when the server asks for one.
int ClientCertCallback(SSL* ssl, void* arg) {
  const auto* tls = static_cast<const TLSConfig*>(arg);
  // An absent or empty list means the server names no authority, and then the first configured
  // certificate is used.
  STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(ssl);
  for (const TLSCertificate& cert : tls->certificates) {
    if (cas == nullptr || sk_X509_NAME_num(cas) == 0 || ChainIssuedBy(cert, cas)) {
      UseCertificate(ssl, cert);
      return 1;
    }
  }
  return 1;  // nothing fits: send no certificate
}

// libcurl calls this once it has prepared the SSL context and before the handshake. `userp` is the
// Transfer's own copy of the TLS settings, which lives as long as the connection.
CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* tls = static_cast<const TLSConfig*>(userp);
  if (!tls->include_system_roots) {
    // libcurl has loaded the system pool by now; a new store drops it.
    X509_STORE* empty = X509_STORE_new();
    if (empty == nullptr) return CURLE_OUT_OF_MEMORY;
    // The context takes ownership of the new store and frees the old one, so there is nothing to
    // free here.
    SSL_CTX_set_cert_store(ctx, empty);
  }
  if (tls->root_cas) {
    // Fetched after the possible swap above, so that the extra roots go into the store that will
    // be used.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& pem : *tls->root_cas) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) continue;
      // One text may hold several certificates; the loop ends at the first read that gives none.
      while (X509* x = ReadCertificate(bio)) {
        X509_STORE_add_cert(store, x);  // a duplicate of a system certificate is fine
        X509_free(x);
      }
      BIO_free(bio);
    }
    ERR_clear_error();
  }
  if (!tls->certificates.empty()) {
    // The cast is needed only for the void pointer parameter; ClientCertCallback turns it back
    // into a const pointer.
    SSL_CTX_set_cert_cb(ctx, ClientCertCallback, const_cast<TLSConfig*>(tls));
  }
  return CURLE_OK;
}

// One request on its own multi handle, driven by whoever reads it.
class Transfer {
 public:
  // A HEAD reply may announce a length without sending a body, so the exact length check is
  // switched off for it.
  Transfer(const Transport& transport, const HTTPRequest& req)
      : tls_(transport.tls),
        body_(req.body),
        ctx_(req.ctx),
        method_(req.method),
        url_text_(req.url.String()),
        https_(req.url.scheme == "https"),
        exact_length_(req.exact_content_length && req.method != "HEAD"),
        connect_timeout_(std::chrono::nanoseconds(transport.connect_timeout)),
        handshake_timeout_(std::chrono::nanoseconds(transport.tls_handshake_timeout)),
        start_(std::chrono::steady_clock::now()) {
    // An empty buffer tells TransferError that libcurl has written no message of its own.
    errbuf_[0] = '\0';
  }

  // The easy handle is detached and freed before the multi handle, the order libcurl asks for.
  // Cleanup may still call OnCloseSocket, which works because the fields are destroyed only after
  // this body has run.
  ~Transfer() {
    if (multi_ != nullptr && easy_ != nullptr) internal::Curl().multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) internal::Curl().easy_cleanup(easy_);
    if (multi_ != nullptr) internal::Curl().multi_cleanup(multi_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Must succeed once before WaitForHeader or Read. After a failure the object can only be
  // destroyed, which frees whatever was created.
  base::Result<> Setup(const Transport& transport, const HTTPRequest& req);

  // Drives the transfer until the response header is complete.
  base::Result<> WaitForHeader() {
    while (!done_ && !got_body_) TRY(Step());
    // A connection that failed after the header leaves the error to the body.
    if (done_ && result_ != CURLE_OK && !header_done_) return TransferError();
    return base::Ok();
  }

  // Hands out buffered bytes first, then reports the end or the error, and otherwise resumes or
  // steps the transfer. For a non-empty `out`, a result of zero means the end of the body.
  base::Result<size_t> Read(std::span<char> out) {
    if (out.empty()) return size_t{0};
    // Looked up once, at the first real read, when the header is complete.
    if (exact_length_ && !announced_) announced_ = AnnouncedLength();
    while (true) {
      if (size_t avail = buf_.size() - buf_off_; avail > 0) {
        size_t n = std::min(avail, out.size());
        if (exact_length_ && *announced_ >= 0) {
          // With 10 bytes announced and 8 delivered, at most 2 more are handed out; if the buffer
          // still holds data after that, the next read fails.
          int64_t left = *announced_ - delivered_;
          if (left <= 0) return base::Error::From(ErrBodyLongerThanContentLength);
          n = std::min(n, static_cast<size_t>(left));
        }
        delivered_ += static_cast<int64_t>(n);
        std::memcpy(out.data(), buf_.data() + buf_off_, n);
        buf_off_ += n;
        if (buf_off_ == buf_.size()) {
          buf_.clear();
          buf_off_ = 0;
        }
        return n;
      }
      // Tested only when the buffer is empty, so bytes that arrived before a failure are delivered
      // ahead of its error.
      if (done_) {
        // Since libcurl is told to ignore the length in this mode, a connection closed after 6 of
        // 10 bytes can look like a normal end; the count turns it into an unexpected EOF.
        if (exact_length_ && *announced_ >= 0 && delivered_ < *announced_ &&
            (result_ == CURLE_OK || result_ == CURLE_PARTIAL_FILE)) {
          return base::Error::From(base::io::ErrUnexpectedEOF);
        }
        if (result_ == CURLE_OK) return size_t{0};
        if (result_ == CURLE_PARTIAL_FILE) return base::Error::From(base::io::ErrUnexpectedEOF);
        return TransferError();
      }
      if (paused_) {
        // Cleared before resuming because OnData can run inside easy_pause and set it again. The
        // loop then looks at the buffer once more before it steps.
        paused_ = false;
        internal::Curl().easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data at once
        continue;
      }
      TRY(Step());
    }
  }

  int StatusCode() const {
    long code = 0;
    internal::Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }
  const std::string& StatusLine() const { return status_line_; }
  const std::string& Proto() const { return proto_; }
  const HTTPHeader& Header() const { return header_; }
  // After redirects this is the address of the last request; the original text stands in when
  // libcurl has none.
  std::string EffectiveURL() const {
    char* u = nullptr;
    internal::Curl().easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u);
    return u != nullptr ? u : url_text_;
  }

 private:
  // The limit is tested before a chunk is added, so the buffer can exceed it by up to one chunk.
  static constexpr size_t kMaxBuffered = 256 * 1024;

  // The response's "Content-Length"; -1 when it has none that reads as a
  // length.
  int64_t AnnouncedLength() const {
    std::string v = header_.Get("Content-Length");
    // Eighteen digits give at most 999999999999999999, which fits in int64_t, so the loop below
    // cannot overflow.
    if (v.empty() || v.size() > 18) return -1;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  // One round of work: check the context, let libcurl do what it can, note a finished transfer,
  // and wait if there is nothing for the caller yet. WaitForHeader and Read call it until their
  // own condition is met.
  base::Result<> Step() {
    if (ctx_ != nullptr) {
      if (auto e = ctx_->Err(); !e.ok()) return Fail(e.error());
    }
    int running = 0;
    if (CURLMcode mc = internal::Curl().multi_perform(multi_, &running); mc != CURLM_OK) {
      return Fail(base::Error::New(internal::Curl().multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = internal::Curl().multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Waiting would only delay the caller when the transfer is done, is paused or has unread data.
    // The limit of 1000 ms bounds how long a cancelled context goes unnoticed here.
    if (!done_ && !paused_ && buf_.size() == buf_off_) {
      internal::Curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return base::Ok();
  }

  // Ends the transfer with `e` as its error.
  base::Error Fail(base::Error e) {
    // Keeping the error and a result other than CURLE_OK makes later reads return the same error
    // instead of an ordinary end of body.
    own_error_ = e;
    done_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
    return e;
  }

  // Picks the most specific cause: an error recorded by this class, then libcurl's message for
  // this transfer, then the general text of the result code. The first matters when a callback
  // aborts, since libcurl would only report the abort.
  base::Error TransferError() const {
    if (own_error_) return *own_error_;
    if (errbuf_[0] != '\0') return base::Error::New(errbuf_);
    return base::Error::New(internal::Curl().easy_strerror(result_));
  }

  // Receives the header line by line, ends of lines included. One transfer may bring several
  // headers, from interim replies or redirects, and each status line starts afresh so that the
  // last one remains.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    std::string_view trimmed = TrimOWS(line);
    if (line.starts_with("HTTP/")) {
      size_t sp = trimmed.find(' ');
      // "HTTP/1.1 404 Not Found" gives the protocol "HTTP/1.1" and the status "404 Not Found".
      t->status_line_ =
          sp == std::string_view::npos ? "" : std::string(TrimOWS(trimmed.substr(sp + 1)));
      t->proto_ = std::string(trimmed.substr(0, sp));
      // HTTP/2 has no reason phrase; the status reads as on HTTP/1.1.
      if (!t->status_line_.empty() && t->status_line_.find(' ') == std::string::npos) {
        std::string_view reason = StatusText(std::atoi(t->status_line_.c_str()));
        if (!reason.empty()) {
          t->status_line_ += ' ';
          t->status_line_ += reason;
        }
      }
      t->header_ = HTTPHeader();
      t->last_name_.clear();
      t->header_done_ = false;
    } else if (trimmed.empty()) {
      // The end of a header; it is the response's unless libcurl follows it.
      int code = std::atoi(t->status_line_.c_str());
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      // Interim replies below 200 never complete the header. A 302 with a Location leaves this
      // false for GET, which is followed, but sets it for PUT, whose caller receives the 302
      // itself.
      t->header_done_ = code >= 200 && !(t->follows_ && redirect && t->header_.Has("Location"));
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !t->last_name_.empty()) {
      // An obsolete folded line continues the previous field.
      std::vector<std::string> values = t->header_.Values(t->last_name_);
      // Only the latest value of the field is extended. All its values are then removed and added
      // again in the same order, because the header offers no change in place.
      if (!values.empty()) {
        values.back() += ' ';
        values.back() += trimmed;
        t->header_.Del(t->last_name_);
        for (const std::string& v : values) t->header_.Add(t->last_name_, v);
      }
    } else if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
      // The first colon splits the line, so "A: b:c" gives "A" the value "b:c". The name is
      // remembered for a folded line that may follow.
      t->last_name_ = std::string(TrimOWS(trimmed.substr(0, colon)));
      t->header_.Add(t->last_name_, TrimOWS(trimmed.substr(colon + 1)));
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->got_body_ = true;
    // On a pause libcurl keeps the chunk and delivers it again after Read resumes, so nothing may
    // be appended here or the data would appear twice.
    if (t->buf_.size() - t->buf_off_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Dropping the part already read keeps the buffer from growing with the whole length of the
    // body.
    if (t->buf_off_ > 0) {
      t->buf_.erase(0, t->buf_off_);
      t->buf_off_ = 0;
    }
    t->buf_.append(data, size * n);
    return size * n;
  }

  // Returning zero tells libcurl that the upload is over, which is also how a request without a
  // reader sends an empty body.
  static size_t OnUpload(char* out, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (t->body_ == nullptr) return 0;
    auto r = t->body_->Read(std::span<char>(out, size * n));
    if (!r.ok()) {
      // Recorded so that the caller sees the reader's error and not libcurl's note of an aborted
      // callback.
      t->own_error_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  // A non-zero result aborts the transfer, so the reason is stored in own_error_ first. This also
  // notices a cancelled context while libcurl is busy inside a single step.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    if (t->ctx_ != nullptr) {
      if (auto e = t->ctx_->Err(); !e.ok()) {
        t->own_error_ = e.error();
        return 1;
      }
    }
    // libcurl reports the connect time only once TLS is up too, so the TCP
    // connection is watched on the sockets themselves.
    auto now = std::chrono::steady_clock::now();
    if (!t->tcp_connected_at_) {
      for (curl_socket_t fd : t->sockets_) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        // The call succeeds only on a connected socket, so the first one that answers marks the
        // TCP connection as up.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          t->tcp_connected_at_ = now;
          break;
        }
      }
    }
    if (!t->tcp_connected_at_) {
      if (now - t->start_ > t->connect_timeout_) {
        t->own_error_ = base::Error::New("dial tcp: i/o timeout");
        return 1;
      }
      return 0;
    }
    // Stays zero on a connection without TLS, hence the test of https_ below.
    curl_off_t handshaken = 0;
    internal::Curl().easy_getinfo(t->easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (t->https_ && handshaken == 0 && now - *t->tcp_connected_at_ > t->handshake_timeout_) {
      t->own_error_ = base::Error::New("net/http: TLS handshake timeout");
      return 1;
    }
    return 0;
  }

  // Sockets are made here so that they are close-on-exec from the start and
  // so that the connection's progress can be seen.
  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    // The socket is recorded so that OnProgress can watch it, and OnCloseSocket takes it off the
    // list again.
    auto* t = static_cast<Transfer*>(p);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    t->sockets_.push_back(fd);
    t->tcp_connected_at_.reset();  // a new connection (a redirect, a fallback address)
    return fd;
  }

  static int OnCloseSocket(void* p, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(p);
    // Forgotten before it is closed, since the system may give the same number to another file
    // afterwards.
    std::erase(t->sockets_, fd);
    return ::close(fd);
  }

  TLSConfig tls_;  // the TLS callbacks point here
  // Neither this reader nor the context below is owned, and either may be null.
  base::io::Reader* body_;
  const base::Context* ctx_;
  std::string method_;
  std::string url_text_;
  bool https_;
  bool exact_length_;
  std::optional<int64_t> announced_;  // once reading has begun, with exact_length_
  int64_t delivered_ = 0;
  std::chrono::nanoseconds connect_timeout_;
  std::chrono::nanoseconds handshake_timeout_;
  std::chrono::steady_clock::time_point start_;
  std::vector<curl_socket_t> sockets_;
  std::optional<std::chrono::steady_clock::time_point> tcp_connected_at_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // libcurl keeps only a pointer to this list, so it must last until the easy handle is cleaned
  // up.
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  char errbuf_[CURL_ERROR_SIZE];

  std::string status_line_;
  std::string proto_;
  HTTPHeader header_;
  std::string last_name_;
  // Bytes before buf_off_ have been handed out already; those from there on are unread.
  std::string buf_;
  size_t buf_off_ = 0;
  bool got_body_ = false;
  bool header_done_ = false;
  bool follows_ = false;  // GET and HEAD follow redirects
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<base::Error> own_error_;
};

base::Result<> Transfer::Setup(const Transport& transport, const HTTPRequest& req) {
  // Both handles are stored before the check, so the destructor frees the one that was created if
  // the other failed.
  multi_ = internal::Curl().multi_init();
  easy_ = internal::Curl().easy_init();
  if (multi_ == nullptr || easy_ == nullptr)
    return base::Error::New("Internal error: curl_easy_init failed");

  auto append = [&](const std::string& line) -> base::Result<> {
    curl_slist* head = internal::Curl().slist_append(headers_.get(), line.c_str());
    if (head == nullptr) return base::Error::New("Internal error: curl_slist_append failed");
    // Appending to a non-empty list returns the same head. Resetting to it would free the list
    // while it is in use, so only the first append sets the owner.
    if (!headers_) headers_.reset(head);
    return base::Ok();
  };
  for (const auto& [name, value] : req.header.Fields()) {
    if (!ValidHeaderName(name)) {
      return base::Error::Format("net/http: invalid header field name {}", base::Quote(name));
    }
    if (!ValidHeaderValue(value)) {
      return base::Error::Format("net/http: invalid header field value for {}", base::Quote(name));
    }
    // "Name;" is libcurl's way of sending a field with an empty value.
    TRY(append(value.empty() ? name + ";" : name + ": " + value));
  }
  // libcurl's own defaults that the protocol does not need.
  if (!req.header.Has("Accept")) TRY(append("Accept:"));
  // With the length ignored, the end of the body is the end of the connection; a server keeping it
  // open would leave Read waiting.
  if (exact_length_ && !req.header.Has("Connection")) TRY(append("Connection: close"));
  // A name with a bare colon removes a header libcurl would add itself. Here that avoids waiting
  // for a 100 Continue before an upload.
  TRY(append("Expect:"));

  // easy_setopt takes variable arguments, so `value` must already have the type the option
  // expects; this is why the numbers below are written as longs.
  auto set = [&](CURLoption opt, auto value) -> base::Result<> {
    if (CURLcode rc = internal::Curl().easy_setopt(easy_, opt, value); rc != CURLE_OK) {
      return base::Error::Format("Internal error: curl_easy_setopt {}: {}", static_cast<int>(opt),
                                 internal::Curl().easy_strerror(rc));
    }
    return base::Ok();
  };
  TRY(set(CURLOPT_URL, url_text_.c_str()));
  TRY(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  TRY(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  TRY(set(CURLOPT_ERRORBUFFER, errbuf_));
  TRY(set(CURLOPT_NOSIGNAL, 1L));
  TRY(set(CURLOPT_VERBOSE, 0L));
  // Together with the next option this gives each transfer a new connection that is closed
  // afterwards.
  TRY(set(CURLOPT_FORBID_REUSE, 1L));
  TRY(set(CURLOPT_FRESH_CONNECT, 1L));
  // HTTP/2 is negotiated only over TLS; plain http stays on HTTP/1.1 even when http2 is set.
  TRY(set(CURLOPT_HTTP_VERSION, static_cast<long>(transport.http2 ? CURL_HTTP_VERSION_2TLS
                                                                     : CURL_HTTP_VERSION_1_1)));
  // Keeps "/./" and "/../" in the path as written, where libcurl would otherwise fold them.
  TRY(set(CURLOPT_PATH_AS_IS, 1L));
  TRY(set(CURLOPT_HTTPHEADER, headers_.get()));
  // libcurl's limit covers TCP and TLS together, so the two are added: 30 s and 10 s give 40000
  // ms. OnProgress applies them separately.
  TRY(set(CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>((transport.connect_timeout + transport.tls_handshake_timeout) /
                            base::kMillisecond)));
  bool unix_socket = !transport.unix_socket_path.empty();
  if (unix_socket) {
    TRY(set(CURLOPT_UNIX_SOCKET_PATH, transport.unix_socket_path.c_str()));
  } else {
    TRY(set(CURLOPT_TCP_KEEPALIVE, 1L));
    // Whole seconds, at least one: 500 ms would divide down to zero.
    long keep_alive =
        static_cast<long>(std::max<base::Duration>(transport.tcp_keep_alive / base::kSecond, 1));
    TRY(set(CURLOPT_TCP_KEEPIDLE, keep_alive));
    TRY(set(CURLOPT_TCP_KEEPINTVL, keep_alive));
    TRY(set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS,
            static_cast<long>(transport.fallback_delay / base::kMillisecond)));
  }

  // TLS.
  TRY(set(CURLOPT_SSLVERSION, CurlSSLVersion(tls_.min_version)));
  if (!tls_.cipher_suites.empty()) {
    std::string ciphers;
    for (const std::string& c : tls_.cipher_suites) {
      if (!ciphers.empty()) ciphers += ':';
      ciphers += c;
    }
    TRY(set(CURLOPT_SSL_CIPHER_LIST, ciphers.c_str()));
  }
  TRY(set(CURLOPT_SSL_VERIFYPEER, tls_.insecure_skip_verify ? 0L : 1L));
  // The value 2 is the one that makes libcurl compare the certificate with the host name.
  TRY(set(CURLOPT_SSL_VERIFYHOST, tls_.insecure_skip_verify ? 0L : 2L));
  // Turns off libcurl's cache of root certificates, so what SslCtxCallback does to a store stays
  // with that connection.
  TRY(set(CURLOPT_CA_CACHE_TIMEOUT, 0L));
  TRY(set(CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback));
  TRY(set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&tls_)));

  // Proxies: exactly what the transport says; libcurl reads no variable.
  std::optional<URL> http_proxy, socks;
  if (!unix_socket) {
    // A proxy function takes precedence over the fixed proxy settings, and its error ends the
    // setup. A Unix socket uses no proxy at all.
    if (transport.proxy_func) {
      http_proxy = TRY(transport.proxy_func(req.url));
    } else if (transport.proxy) {
      http_proxy = TRY(transport.proxy->ProxyForURL(req.url));
    }
    // The SOCKS choice depends on the first host to be reached, which is the HTTP proxy when there
    // is one.
    socks = transport.socks.ProxyFor(http_proxy ? http_proxy->Hostname() : req.url.Hostname());
  }
  std::string proxy_text, pre_proxy_text;
  // With both kinds, the SOCKS proxy goes in front of the HTTP proxy; a SOCKS proxy alone takes
  // the main proxy option.
  if (http_proxy) {
    proxy_text = http_proxy->String();
    if (socks) pre_proxy_text = SocksProxyText(*socks);
  } else if (socks) {
    proxy_text = SocksProxyText(*socks);
  }
  // The empty string is set as well, because it stops libcurl from taking a proxy from the
  // environment.
  TRY(set(CURLOPT_PROXY, proxy_text.c_str()));  // libcurl copies option strings
  if (!pre_proxy_text.empty()) TRY(set(CURLOPT_PRE_PROXY, pre_proxy_text.c_str()));
  TRY(set(CURLOPT_NOPROXY, ""));
  // Otherwise a proxy's reply to CONNECT would reach OnHeader and look like the start of the
  // response.
  TRY(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));

  // Method and body.
  const std::string& m = req.method;
  // POST, PUT and PATCH take the upload path even without a body, and then send a length of zero.
  bool sends_body = req.body != nullptr || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    TRY(set(CURLOPT_NOBODY, 1L));
  } else if (sends_body) {
    TRY(set(CURLOPT_UPLOAD, 1L));
    // An upload is a PUT to libcurl, so the real method name has to be put in its place.
    TRY(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
    curl_off_t size = req.body == nullptr ? 0 : static_cast<curl_off_t>(req.content_length);
    // A negative length means unknown: the option stays unset, and HTTP/1.1 sends the body in
    // chunks.
    if (size >= 0) TRY(set(CURLOPT_INFILESIZE_LARGE, size));
    TRY(set(CURLOPT_READFUNCTION, OnUpload));
    TRY(set(CURLOPT_READDATA, static_cast<void*>(this)));
  } else {
    TRY(set(CURLOPT_HTTPGET, 1L));
    // Other methods without a body, such as DELETE, run like a GET under their own name.
    if (m != "GET") TRY(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
  }
  // The body then ends where the connection does; Read compares it with
  // the announced length.
  if (exact_length_) TRY(set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L));
  if (m == "GET" || m == "HEAD") {
    // OnHeader needs this to tell a redirect that libcurl will follow from one that is the final
    // response.
    follows_ = true;
    TRY(set(CURLOPT_FOLLOWLOCATION, 1L));
    TRY(set(CURLOPT_MAXREDIRS, 10L));
  }

  TRY(set(CURLOPT_HEADERFUNCTION, OnHeader));
  // These data options hold the address of this object, so a Transfer must stay where it is; Do
  // keeps it on the heap and moves only the pointer.
  TRY(set(CURLOPT_HEADERDATA, static_cast<void*>(this)));
  TRY(set(CURLOPT_WRITEFUNCTION, OnData));
  TRY(set(CURLOPT_WRITEDATA, static_cast<void*>(this)));
  TRY(set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket));
  TRY(set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this)));
  TRY(set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket));
  TRY(set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this)));
  // libcurl calls OnProgress only with this set to zero, and the separate connect and handshake
  // limits depend on it.
  TRY(set(CURLOPT_NOPROGRESS, 0L));
  TRY(set(CURLOPT_XFERINFOFUNCTION, OnProgress));
  TRY(set(CURLOPT_XFERINFODATA, static_cast<void*>(this)));

  // Comes last, so that each option is in place before the first step drives the handle.
  if (CURLMcode mc = internal::Curl().multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return base::Error::New(internal::Curl().multi_strerror(mc));
  }
  return base::Ok();
}

// Owns the connection behind a response. Close, or destruction without it, drops the Transfer and
// any unread data; a second Close does nothing, and a Read after Close fails.
class ResponseBody final : public base::io::ReadCloser {
 public:
  explicit ResponseBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return base::Error::New("http: read on closed response body");
    return t_->Read(buf);
  }
  base::Result<> Close() override {
    t_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

// Repeated names are kept in the order added and with their own spelling; lookups ignore case.
void HTTPHeader::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Replaces all fields of that name with one at the end of the list. The arguments must not point
// into stored fields, since Del frees those before Add copies.
void HTTPHeader::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HTTPHeader::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Returns the first match. An empty result can mean an absent field or an empty value, and Has
// tells the two apart.
std::string HTTPHeader::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HTTPHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool HTTPHeader::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// An HTTP status such as 404 is a normal result here; errors mean that no complete response header
// was obtained. They are wrapped with the method and the redacted URL.
base::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req) const {
  auto wrap = [&](const base::Error& e) {
    return e.Wrapf("{} {}", TitleCase(req.method), base::Quote(req.url.Redacted()));
  };
  // Checked before the Transfer is made, so a bad URL costs no libcurl handles.
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return wrap(base::Error::Format("unsupported protocol scheme {}", base::Quote(req.url.scheme)));
  }
  if (req.url.host.empty()) return wrap(base::Error::New("http: no Host in request URL"));
  auto t = std::make_unique<Transfer>(transport_, req);
  if (auto r = t->Setup(transport_, req); !r.ok()) return wrap(r.error());
  if (auto r = t->WaitForHeader(); !r.ok()) return wrap(r.error());
  HTTPResponse resp;
  // Everything taken from the Transfer is read before it moves into the body at the end.
  resp.status_code = t->StatusCode();
  resp.status = t->StatusLine();
  resp.proto = t->Proto();
  resp.header = t->Header();
  auto effective = URL::Parse(t->EffectiveURL());
  // The request's own URL is used if libcurl's text does not parse.
  resp.url = effective.ok() ? *effective : req.url;
  resp.body = std::make_unique<ResponseBody>(std::move(t));
  return resp;
}

// Supplies the phrase that HTTP/2 leaves out: OnHeader turns "200" into "200 OK". A code not
// listed gives an empty view, and the status then stays a bare number.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace image::docker
