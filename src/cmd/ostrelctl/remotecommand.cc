/*
 * Runs a remote command over an upgraded HTTP connection and turns its outcome into a Result.
 * Stream() parses the URL, lets Upgrade() dial, send the request and follow redirects, and builds
 * a SPDY session from the connection and the bytes already read past the response head. Threads
 * then copy output, collect the error stream and feed stdin, while the calling thread waits on a
 * condition variable for the end. Teardown has a fixed order: look for a lost connection, stop
 * stdin, close the session, join the threads. DecodeErrorStream() makes the final verdict from the
 * protocol version, the error text and that loss.
 */
#include "cmd/ostrelctl/remotecommand.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/quote.h"
#include "cmd/ostrelctl/conn.h"
#include "cmd/ostrelctl/spdy_session.h"

namespace cmd::ostrelctl::remotecommand {
namespace {

constexpr base::Duration kDialTimeout = 30 * base::kSecond;
constexpr base::Duration kStreamReplyTimeout = 30 * base::kSecond;
constexpr int kMaxRedirects = 10;
// ReadHead checks this before each read, so the buffer can pass the limit by up to one 16 KiB
// chunk before the head is refused.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxErrorBody = 1 << 20;

// The protocol versions, most preferred first.
constexpr std::string_view kProtocols[] = {"v4.channel.k8s.io", "v3.channel.k8s.io",
                                           "v2.channel.k8s.io", "channel.k8s.io"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Percent-encodes what a request line cannot carry as it is.
std::string EncodeRequestUri(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A percent sign passes unchanged, so "%20" in the URL is not escaped twice. A space (0x20)
    // becomes "%20": the high four bits give '2', the low four '0'. The unsigned copy matters for
    // bytes from 0x80 up, which as a signed char would index kHex with a negative number.
    if (c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
        ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    // A colon is allowed because ParseTarget has already taken the brackets off an IPv6 address.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// --- the HTTP response to the upgrade ---

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Names are stored in lower case, so the argument must be lower case too. The first of several
  // equal headers wins, and a missing one reads as empty.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

base::Result<Response> ParseHead(std::string_view head) {
  auto bad = [&] {
    return base::Error::Format("malformed HTTP response {}",
                               base::Quote(head.substr(0, head.find("\r\n"))));
  };
  Response r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // In "HTTP/1.1 101 Switching Protocols" byte 8 is the space and bytes 9 to 11 are the status,
  // which the loop builds as 1, 10, 101. The length check comes before line[8] and keeps those
  // indexes in range.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return bad();
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return bad();
    status = status * 10 + (line[i] - '0');
  }
  r.status = status;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // end == pos is the empty line that closes the head.
    if (end == std::string_view::npos || end == pos) break;
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return bad();
    r.headers.emplace_back(Lower(Trim(h.substr(0, colon))), std::string(Trim(h.substr(colon + 1))));
  }
  return r;
}

// Reads from `conn` up to the blank line ending the response head; the
// bytes after it are left in `rest`.
base::Result<std::string> ReadHead(Conn& conn, std::string* rest) {
  std::string buf;
  char chunk[16 * 1024];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *rest = buf.substr(end + 4);
      // The head keeps its closing blank line, so ParseHead finds a line end after each header.
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > kMaxHead) return base::Error::New("HTTP response head too large");
    size_t n = TRY(conn.Read(std::span<char>(chunk, sizeof chunk)));
    if (n == 0) return base::Error::New("unexpected EOF reading the HTTP response");
    buf.append(chunk, n);
  }
}

// The body of a response that refused the upgrade, as far as it arrives.
std::string ReadBody(Conn& conn, const Response& r, std::string data) {
  // Grows data to at least want bytes and tells whether it got there. It gives up at the end of
  // input, on a read error or at kMaxErrorBody; whatever arrived stays in data, so callers can
  // still show a partial body.
  auto more = [&](size_t want) {
    char chunk[16 * 1024];
    while (data.size() < want && data.size() < kMaxErrorBody) {
      auto n = conn.Read(std::span<char>(chunk, sizeof chunk));
      if (!n.ok() || *n == 0) return false;
      data.append(chunk, *n);
    }
    return data.size() >= want;
  };
  std::string length = r.Header("content-length");
  if (!length.empty()) {
    // A length that is not a number parses as 0 and gives an empty body.
    size_t n = std::min<size_t>(std::strtoull(length.c_str(), nullptr, 10), kMaxErrorBody);
    more(n);
    return data.substr(0, std::min(n, data.size()));
  }
  if (Lower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    std::string body;
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = data.find("\r\n", pos)) == std::string::npos) {
        if (!more(data.size() + 1)) return body;
      }
      size_t size = std::strtoull(data.substr(pos, eol - pos).c_str(), nullptr, 16);
      // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, so 1+2+5 = 8 bytes are
      // needed, "hello" is taken from offset 3, and pos moves to 10, the start of the next size
      // line. Size 0 is the last chunk, and a size line that is no hex number reads as 0 and ends
      // the body as well.
      if (size == 0 || body.size() + size > kMaxErrorBody) return body;
      if (!more(eol + 2 + size)) return body + data.substr(eol + 2);
      body += data.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  }
  // With neither a length nor chunks, the body runs until the server closes the connection or the
  // limit is reached.
  more(kMaxErrorBody);
  return data;
}

// The error of a response that refused the upgrade: the message of a
// status record in its body, else the body's text.
base::Error UpgradeRefused(std::string_view body) {
  if (auto v = base::ParseJson(body); v.ok() && v->is_object()) {
    const base::Json* kind = base::FindMember(*v, "kind");
    const base::Json* message = base::FindMember(*v, "message");
    if (kind && kind->is_string() && *kind == "Status" && message && message->is_string()) {
      return base::Error::New(message->get<std::string>());
    }
  }
  return base::Error::Format("unable to upgrade connection: {}", Trim(body));
}

struct Upgraded {
  std::unique_ptr<Conn> conn;
  std::string protocol;
  std::string leftover;
};

// Takes the target by value because each redirect replaces it, and every round dials a new
// connection. A 302 with a Location is followed; any other status but 101 becomes an error made
// from the response body.
base::Result<Upgraded> Upgrade(Target t) {
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<Conn> conn = t.scheme == "https" ? TRY(DialTLS(t.host, t.port, kDialTimeout))
                                                     : TRY(DialTCP(t.host, t.port, kDialTimeout));
    TRY(conn->Write(UpgradeRequest(t)));
    std::string rest;
    std::string head = TRY(ReadHead(*conn, &rest));
    Response r = TRY(ParseHead(head));
    if (r.status == 101) {
      // Both headers are compared in lower case and by substring, since Connection may hold a list
      // such as "keep-alive, Upgrade".
      if (Lower(r.Header("connection")).find("upgrade") == std::string::npos ||
          Lower(r.Header("upgrade")).find("spdy/3.1") == std::string::npos) {
        return base::Error::New(
            "unable to upgrade connection: the server did not switch to SPDY/3.1");
      }
      // The read that completed the head may also have taken the first SPDY bytes. They travel
      // along in rest, as the session would otherwise start in the middle of a frame.
      return Upgraded{std::move(conn), r.Header("x-stream-protocol-version"), std::move(rest)};
    }
    std::string location = r.Header("location");
    if (r.status == 302 && !location.empty()) {
      // redirects counts from 0, so the tenth 302 in a row fails here and at most nine are
      // followed.
      if (redirects + 1 >= kMaxRedirects) {
        return base::Error::Format("stopped after {} redirects", kMaxRedirects);
      }
      t = TRY(ResolveTarget(t, location));
      continue;
    }
    return UpgradeRefused(ReadBody(*conn, r, std::move(rest)));
  }
}

// --- the command's outcome ---

base::Error ProtocolError(std::string_view what) {
  return base::Error::Format("error stream protocol error: {}", what);
}

// Reads the JSON status that version 4 sends. "Success" is Ok, and a "Failure" whose reason is not
// "NonZeroExitCode" yields its plain message. For a non-zero exit, the first cause with reason
// "ExitCode" decides, and its message is the code in decimal. Anything that does not fit this
// shape is a protocol error, not a result of the command.
base::Result<> DecodeStatus(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) {
    return ProtocolError(fmt::format("{} in {}", parsed.error().Message(), base::Quote(text)));
  }
  const base::Json& v = *parsed;
  auto text_of = [](const base::Json* j) {
    return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
  };
  std::string status = text_of(base::FindMember(v, "status"));
  if (status == "Success") return base::Ok();
  if (status != "Failure") return ProtocolError("unknown error");
  if (text_of(base::FindMember(v, "reason")) != "NonZeroExitCode") {
    return base::Error::New(text_of(base::FindMember(v, "message")));
  }
  const base::Json* details = base::FindMember(v, "details");
  if (details == nullptr || details->is_null()) return ProtocolError("details must be set");
  const base::Json* causes = base::FindMember(*details, "causes");
  if (causes != nullptr && causes->is_array()) {
    for (const base::Json& cause : *causes) {
      if (text_of(base::FindMember(cause, "reason")) != "ExitCode") continue;
      std::string m = text_of(base::FindMember(cause, "message"));
      int code = -1;
      // At most three digits reach std::stoi, so it can neither throw nor overflow. "137" gives
      // 137; "256" parses but fails the range check below; an empty or non-numeric text leaves -1
      // and fails there too.
      if (!m.empty() && m.size() <= 3 && std::all_of(m.begin(), m.end(), IsDigit)) {
        code = std::stoi(m);
      }
      if (code < 0 || code > 255) {
        return ProtocolError(fmt::format("invalid exit code value {}", base::Quote(m)));
      }
      return base::Error::WithDetail(ExitCode{code},
                                     fmt::format("command terminated with exit code {}", code));
    }
  }
  return ProtocolError("no ExitCode cause given");
}

// --- copying the standard streams ---

// Puts a terminal in raw mode for the object's lifetime.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) {
    if (fd < 0 || ::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
    struct termios raw = saved_;
    ::cfmakeraw(&raw);
    // fd_ is set only once raw mode is really on, so the destructor restores just what was
    // changed. A descriptor of -1 makes the whole object do nothing.
    if (::tcsetattr(fd, TCSANOW, &raw) == 0) fd_ = fd;
  }
  ~RawTerminal() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_ = -1;
  struct termios saved_ {};
};

// Copies a stream to a local descriptor until the stream ends. A local
// write that fails (a reader that went away) stops the writing, not the
// reading, so that the session can still end in order.
void CopyOut(spdy::Stream* s, int fd) {
  std::vector<char> buf(64 * 1024);
  bool writable = true;
  for (;;) {
    auto n = s->Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok() || *n == 0) return;
    if (writable && !base::WriteAll(fd, std::string_view(buf.data(), *n)).ok()) writable = false;
  }
}

// Reads a stream to its end.
std::string ReadAllOf(spdy::Stream* s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s->Read(std::span<char>(buf, sizeof buf));
    // A read error ends the text just like a normal end. Stream() tells the two apart afterwards
    // through LostError().
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Copies local input to the stdin stream on a task of its own, until the
// input ends (then half-closes the stream, from version 2 on), the server
// ends its side of the stream (version 2 on), or Stop().
class StdinCopier {
 public:
  StdinCopier(spdy::Stream* s, int fd, bool half_close) : s_(s), fd_(fd), half_close_(half_close) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wake_read_.Reset(p[0]);
    wake_write_.Reset(p[1]);
    // Started in the constructor body, after every member is initialized, because the thread uses
    // the pipe and the fields declared after it.
    copier_ = std::thread([this] { Copy(); });
    if (half_close_) {
      // The copier may be blocked in poll() on quiet local input when the server ends the stream.
      // This second thread waits for that end and wakes it through Stop().
      watcher_ = std::thread([this] {
        s_->WaitEnd();
        Stop();
      });
    }
  }
  ~StdinCopier() {
    Stop();
    if (copier_.joinable()) copier_.join();
    if (watcher_.joinable()) watcher_.join();
  }
  StdinCopier(const StdinCopier&) = delete;
  StdinCopier& operator=(const StdinCopier&) = delete;

  // Both the watcher and the destructor may call this, and the lock lets just one of them write.
  // The byte is never read, so the pipe stays readable and the copier sees the stop at whichever
  // poll comes next.
  void Stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    (void)::write(wake_write_.get(), "x", 1);
  }

 private:
  void Copy() {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop is checked before the read, so it wins over input that is also waiting.
      if (n < 0 || (p[1].revents & POLLIN) != 0) break;
      // p[0].revents needs no check: poll() returned without a wake-up, so the input has data, a
      // hangup or an error, and read() reports which.
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      // A failed write leaves without the half-close below, as the stream no longer accepts data.
      if (!s_->Write(std::string_view(buf.data(), static_cast<size_t>(got))).ok()) return;
    }
    if (half_close_) (void)s_->CloseWrite();
  }

  spdy::Stream* s_;
  int fd_;
  bool half_close_;
  base::Fd wake_read_, wake_write_;
  std::mutex mu_;
  bool stopped_ = false;
  std::thread copier_, watcher_;
};

// An empty name means that the server sent no protocol header, which counts as version 1. Stream()
// treats 0 as an unsupported protocol.
int VersionOf(std::string_view protocol) {
  if (protocol == "v4.channel.k8s.io") return 4;
  if (protocol == "v3.channel.k8s.io") return 3;
  if (protocol == "v2.channel.k8s.io") return 2;
  if (protocol.empty() || protocol == "channel.k8s.io") return 1;
  return 0;
}

}  // namespace

base::Result<Target> ParseTarget(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Error::Format("parse {}: {}", base::Quote(url), why);
  };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  Target t;
  size_t colon = url.find("://");
  std::string scheme = colon == std::string_view::npos ? "" : Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return base::Error::Format("unsupported protocol scheme {}", base::Quote(scheme));
  }
  t.scheme = scheme;
  // colon is a real position here, because a URL without "://" has an empty scheme and was refused
  // above.
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is never sent: the endpoint needs no credentials.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  // In "[::1]:8080" the brackets mark where the address ends, so its own colons are not taken for
  // the port separator: host is "::1", port "8080". host_header keeps the brackets.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after host");
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return base::Error::New("http: no Host in request URL");
  if (!ValidHost(host)) return fail(fmt::format("invalid host {}", base::Quote(host)));
  if (!port.empty()) {
    // The length and digit checks guard std::stoi, which throws on other text. 99999 passes them
    // and is then refused as above 65535.
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
    if (!digits || std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
      return fail(fmt::format("invalid port {} after host", base::Quote(":" + std::string(port))));
    }
  }
  t.host = host;
  t.port = port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  t.host_header = std::string(authority);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string uri = EncodeRequestUri(rest);
  if (uri.empty() || uri[0] == '?') uri = "/" + uri;
  t.request_uri = uri;
  return t;
}

base::Result<Target> ResolveTarget(const Target& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return ParseTarget(location);
  if (location.starts_with("//")) return ParseTarget(base.scheme + ":" + std::string(location));
  std::string path(location);
  if (!location.starts_with('/')) {
    // The query goes first, since it may contain slashes. For a base of "/a/b?x=1" and a location
    // "c", dir becomes "/a/b", then "/a/", and the path "/a/c".
    std::string dir = base.request_uri.substr(0, base.request_uri.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    path = dir + path;
  }
  return ParseTarget(base.scheme + "://" + base.host_header + path);
}

std::string UpgradeRequest(const Target& t) {
  std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: ostrelctl\r\n",
                                t.request_uri, t.host_header);
  out += "Connection: Upgrade\r\nUpgrade: SPDY/3.1\r\n";
  for (std::string_view p : kProtocols) out += fmt::format("X-Stream-Protocol-Version: {}\r\n", p);
  out += "\r\n";
  return out;
}

base::Result<> DecodeErrorStream(int version, std::string_view text,
                                 const std::optional<base::Error>& lost) {
  if (version >= 4) {
    // Text from the server outranks a lost connection, as it is the command's own report.
    if (!text.empty()) return DecodeStatus(text);
    if (lost) return *lost;
    // A server of this version reports every outcome, success too.
    return ProtocolError("no status was sent");
  }
  if (!text.empty()) {
    return base::Error::Format("{} executing remote command: {}", version == 1 ? "Error" : "error",
                               text);
  }
  if (lost) return *lost;
  return base::Ok();
}

base::Result<> Stream(const std::string& url, const StreamOptions& opts) {
  Target target = TRY(ParseTarget(url));
  Upgraded up = TRY(Upgrade(std::move(target)));
  int version = VersionOf(up.protocol);
  if (version == 0) {
    return base::Error::Format("unsupported streaming protocol {}", base::Quote(up.protocol));
  }
  spdy::Session session(std::move(up.conn), std::move(up.leftover));
  auto open = [&](const char* type) {
    return session.OpenStream({{"streamtype", type}}, kStreamReplyTimeout);
  };
  // The order and set of streams are what the server waits for.
  spdy::Stream* error_s = TRY(open("error"));
  spdy::Stream* stdin_s = opts.stdin ? TRY(open("stdin")) : nullptr;
  spdy::Stream* stdout_s = TRY(open("stdout"));
  spdy::Stream* stderr_s = opts.tty ? nullptr : TRY(open("stderr"));
  if (opts.tty && version >= 3) TRY(open("resize"));

  // Raw mode begins after all streams are open, so a failed upgrade or open leaves the terminal as
  // it was.
  RawTerminal raw(opts.tty && opts.stdin ? opts.in_fd : -1);
  std::mutex mu;
  std::condition_variable cv;
  int outputs_left = stderr_s ? 2 : 1;
  bool error_done = false;
  std::string error_text;
  auto finish_output = [&] {
    std::lock_guard lock(mu);
    --outputs_left;
    cv.notify_all();
  };
  // From here to the joins the function must not return early: destroying a std::thread that is
  // still joinable terminates the program.
  std::thread out_t([&] {
    CopyOut(stdout_s, opts.out_fd);
    finish_output();
  });
  std::thread err_t;
  if (stderr_s) {
    err_t = std::thread([&] {
      CopyOut(stderr_s, opts.err_fd);
      finish_output();
    });
  }
  std::thread error_t([&] {
    std::string text = ReadAllOf(error_s);
    std::lock_guard lock(mu);
    error_text = std::move(text);
    error_done = true;
    cv.notify_all();
  });
  std::optional<StdinCopier> stdin_copier;
  // Version 1 gets no half-close, so the server does not learn there that local input has ended.
  if (stdin_s) stdin_copier.emplace(stdin_s, opts.in_fd, version >= 2);

  // Done when every output and the error stream have ended; version 1
  // also as soon as the error stream brought a failure.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      // error_text is filled in when the error stream ends, so for version 1 a failure can finish
      // the wait while output threads are still reading.
      return (outputs_left == 0 && error_done) || (version == 1 && !error_text.empty());
    });
  }
  std::string text;
  {
    std::lock_guard lock(mu);
    text = error_text;
  }
  // A stream that ended with the connection, with no GOAWAY before, means
  // the command's end may never have been reported.
  std::optional<base::Error> lost = error_s->LostError();
  // The streams are asked before session.Close() below, so that closing the session here cannot be
  // mistaken for a connection that broke.
  if (!lost) lost = stdout_s->LostError();
  if (!lost && stderr_s) lost = stderr_s->LostError();

  // The copier goes first so that nothing writes to stdin while the session closes. Close() must
  // come before the joins, because after a version 1 failure the output threads may still be
  // blocked in Read().
  stdin_copier.reset();
  session.Close();
  out_t.join();
  if (err_t.joinable()) err_t.join();
  error_t.join();
  return DecodeErrorStream(version, text, lost);
}

}  // namespace cmd::ostrelctl::remotecommand
