#include "client/client.h"

#include <fcntl.h>

#include <mutex>

#include <curl/curl.h>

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
  std::string protocol;
  std::string path;
  base::Duration dial_timeout = 0;
  bool disable_compression = false;
};

base::Result<> configureUnixTransport(UnixTransport* t, const std::string& protocol,
                                      const std::string& path) {
  if (path.size() > kMaxUnixPathLength) {
    return base::Error::Format("Unix socket path {} is too long", base::Quote(path));
  }
  t->disable_compression = true;
  t->protocol = protocol;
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
    if (path.size() < kMaxUnixPathLength) {
      a.path_ = path;
      return a;
    }
    std::string dir = base::PathDir(path);
    a.dir_ = TRY(base::Open(dir, O_PATH | O_DIRECTORY));
    a.path_ = fmt::format("/proc/self/fd/{}/{}", a.dir_.get(), base::PathBase(path));
    return a;
  }
  const std::string& path() const { return path_; }

 private:
  base::Fd dir_;
  std::string path_;
};

size_t CollectBody(char* data, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

class ostrelClientImpl final : public OstrelClient {
 public:
  ostrelClientImpl(UnixTransport transport, std::string path)
      : transport_(std::move(transport)), ostrelSocketPath_(std::move(path)) {}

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
  template <typename T>
  base::Result<> GetJson(const std::string& path, T* out) {
    std::string body = TRY(Get(path));
    base::Json v = TRY(base::ParseFirstJson(body));
    return base::ReadJsonValue(v, out);
  }

  // Sends the request and returns the body; the status is not looked at.
  base::Result<std::string> Get(const std::string& path) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = std::string("http://") + kHost + EscapePath(path);
    auto fail = [&](std::string_view why) {
      return base::Error::Format("Get {}: {}", base::Quote(url), why);
    };
    auto dial_error = [&](int err) {
      return base::Error::Errno(err, "dial unix " + transport_.path + ": connect")
          .Wrapf("Get {}", base::Quote(url));
    };
    auto alias = SocketPathAlias::For(transport_.path);
    if (!alias.ok()) return dial_error(alias.error().Errno());
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("cannot make an HTTP request handle");
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, alias->path().c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(transport_.dial_timeout / base::kMillisecond));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
      long err = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      if (err == 0 && rc == CURLE_OPERATION_TIMEDOUT) err = ETIMEDOUT;
      if (err != 0) return dial_error(static_cast<int>(err));
    }
    if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    return body;
  }

  UnixTransport transport_;
  std::string ostrelSocketPath_;
};

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::unique_ptr<OstrelClient>> New(const std::string& socket_path) {
  UnixTransport transport;
  TRY(configureUnixTransport(&transport, "unix", socket_path));
  return std::unique_ptr<OstrelClient>(new ostrelClientImpl(std::move(transport), socket_path));
}

}  // namespace client
