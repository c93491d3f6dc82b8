/*
 * Fetches a daemon's JSON records over HTTP on a unix socket. New checks the socket path and
 * stores it in a transport record without dialling. ContainerInfo and DaemonInfo go through
 * GetJson, which has Get send the request and then decodes the body. Get makes a new libcurl
 * handle per call, so requests share just the transport settings and the library that LoadCurl
 * keeps. Connection failures take a "dial unix" form, other transfer failures carry libcurl's
 * text.
 */
#include "client/client.h"

#include <fcntl.h>

#include "base/curl.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/time.h"

namespace client {
namespace {

constexpr base::Duration kDialTimeout = 32 * base::kSecond;
constexpr char kHost[] = "ostrel";

// How requests reach the daemon: whatever address the HTTP layer asks for,
// a connection to the socket path.
struct UnixTransport {
  std::string path;
  base::Duration dial_timeout = 0;
  bool disable_compression = false;
};

base::Result<> configureUnixTransport(UnixTransport* t, const std::string& path) {
  // A path of exactly 108 bytes passes here and is dealt with later by SocketPathAlias.
  if (path.size() > kMaxUnixPathLength) {
    return base::Error::Format("Unix socket path {} is too long", base::Quote(path));
  }
  t->disable_compression = true;
  t->path = path;
  t->dial_timeout = kDialTimeout;
  return base::Ok();
}

// A path that reaches the same socket and that libcurl can take: it needs
// room for a terminating NUL, so a path of the full address size is
// reached through the process's descriptor of its directory.
class SocketPathAlias {
 public:
  static base::Result<SocketPathAlias> For(const std::string& path) {
    SocketPathAlias a;
    // 107 bytes plus the NUL fill the 108-byte field, so just the 108-byte path goes on to the
    // alias below.
    if (path.size() < kMaxUnixPathLength) {
      a.path_ = path;
      return a;
    }
    std::string dir = base::PathDir(path);
    a.dir_ = TRY(base::Open(dir, O_PATH | O_DIRECTORY));
    // With descriptor 5 and a socket named "s.sock" this gives "/proc/self/fd/5/s.sock".
    a.path_ = fmt::format("/proc/self/fd/{}/{}", a.dir_.get(), base::PathBase(path));
    return a;
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay open while the path is in use, as the /proc entry goes away with the descriptor.
  // Left unset for short paths.
  base::Fd dir_;
  std::string path_;
};

// libcurl, loaded and set up on the first request.
base::Result<const base::curl::Library*> LoadCurl() {
  // The result is kept whether loading worked or not, so a failed load is not tried again. It is
  // held by pointer and so not destroyed at exit.
  static const base::Result<const base::curl::Library*>* loaded = [] {
    auto lib = base::curl::Load();
    if (lib) (*lib)->global_init(CURL_GLOBAL_DEFAULT);
    return new base::Result<const base::curl::Library*>(lib);
  }();
  return *loaded;
}

// libcurl may call this several times per body. Returning any other count than it passed in would
// abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  const base::curl::Library* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};

class ostrelClientImpl final : public OstrelClient {
 public:
  explicit ostrelClientImpl(UnixTransport transport) : transport_(std::move(transport)) {}

  base::Result<types::ContainerInfo> ContainerInfo(const std::string& id) override {
    types::ContainerInfo info;
    TRY(GetJson("/containers/" + id, &info));
    return info;
  }

  base::Result<types::OstrelInfo> DaemonInfo() override {
    types::OstrelInfo info;
    TRY(GetJson("/info", &info));
    return info;
  }

 private:
  // Transport errors return before any parsing. Text after the first JSON value is ignored.
  template <typename T>
  base::Result<> GetJson(const std::string& path, T* out) {
    std::string body = TRY(Get(path));
    base::Json v = TRY(base::ParseFirstJson(body));
    return base::ReadJsonValue(v, out);
  }

  // Sends the request and returns the body; the status is not looked at.
  base::Result<std::string> Get(const std::string& path) {
    std::string url = std::string("http://") + kHost + EscapePath(path);
    auto fail = [&](std::string_view why) {
      return base::Error::Format("Get {}: {}", base::Quote(url), why);
    };
    auto dial_error = [&](int err) {
      return base::Error::Errno(err, "dial unix " + transport_.path + ": connect")
          .Wrapf("Get {}", base::Quote(url));
    };
    // Made before libcurl is loaded, so a missing socket directory reads as a dial error. The
    // alias has to outlive easy_perform, since it owns the descriptor its path names.
    auto alias = SocketPathAlias::For(transport_.path);
    if (!alias.ok()) return dial_error(alias.error().Errno());
    const base::curl::Library* api = TRY_WRAP(LoadCurl(), "Get {}", base::Quote(url));
    std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
    if (!curl) return fail("cannot make an HTTP request handle");
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    api->easy_setopt(c, CURLOPT_URL, url.c_str());
    api->easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, alias->path().c_str());
    // Keeps dot segments: "/containers/../info" would otherwise be sent as "/info".
    api->easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    api->easy_setopt(c, CURLOPT_PROXY, "");
    // "*" matches every host, so proxy variables in the environment have no effect.
    api->easy_setopt(c, CURLOPT_NOPROXY, "*");
    api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // An empty list asks for every encoding libcurl can decode.
    if (!transport_.disable_compression) api->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Stops libcurl from using signals for time-outs, which would disturb other threads.
    api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(transport_.dial_timeout / base::kMillisecond));
    api->easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    api->easy_setopt(c, CURLOPT_WRITEDATA, &body);
    api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = api->easy_perform(c);
    // The connect time-out is the one limit set here, so a time-out counts as a dial failure, with
    // ETIMEDOUT when the system gave no errno. A refused connection without an errno falls through
    // to the general message.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
      long err = 0;
      api->easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      if (err == 0 && rc == CURLE_OPERATION_TIMEDOUT) err = ETIMEDOUT;
      if (err != 0) return dial_error(static_cast<int>(err));
    }
    if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : api->easy_strerror(rc));
    return body;
  }

  UnixTransport transport_;
};

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // "/" is kept, so an id may span segments, while "?" and "#" are encoded and cannot start a
    // query or fragment. "%" is encoded too: "%20" becomes "%2520".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High half first: a space, 0x20, gives "%20". The unsigned copy keeps bytes from 0x80 up
      // from becoming negative indexes.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::unique_ptr<OstrelClient>> New(const std::string& socket_path) {
  UnixTransport transport;
  TRY(configureUnixTransport(&transport, socket_path));
  return std::unique_ptr<OstrelClient>(new ostrelClientImpl(std::move(transport)));
}

}  // namespace client
