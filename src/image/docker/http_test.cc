#include "image/docker/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/io.h"
#include "base/temp.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::IsOk;
using testing_support::ScriptedHTTPServer;

URL U(const std::string& text) { return URL::Parse(text).value(); }

std::unique_ptr<ScriptedHTTPServer> StartServer(
    testing_support::HTTPHandler h, std::optional<testing_support::HTTPServerTLS> tls = {}) {
  auto s = ScriptedHTTPServer::Start(std::move(h), std::move(tls));
  EXPECT_THAT(s, IsOk());
  return std::move(*s);
}

HTTPServerResponse Echo(const HTTPServerRequest& r) {
  return {.status = 200, .headers = {{"X-Method", r.method}}, .body = r.body};
}

// A reader that hands out a fixed text in small pieces and then fails or
// ends.
class PieceReader : public base::io::Reader {
 public:
  PieceReader(std::string data, std::optional<base::Error> fail)
      : data_(std::move(data)), fail_(fail) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ == data_.size()) {
      if (fail_) return *fail_;
      return size_t{0};
    }
    size_t n = std::min({buf.size(), data_.size() - off_, size_t{1000}});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t off_ = 0;
  std::optional<base::Error> fail_;
};

TEST(HTTPClientTest, StreamsALargeBodyAndKeepsRepeatedHeaders) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  auto server = StartServer([&](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 200,
                              .headers = {{"WWW-Authenticate", "Basic realm=a"},
                                          {"www-authenticate", "Bearer realm=\"b\""},
                                          {"Content-Type", "application/octet-stream"}},
                              .body = big};
  });
  HTTPClient client;
  HTTPRequest req{.url = U(server->URL("/v2/blob"))};
  req.header.Add("X-Multi", "one");
  req.header.Add("X-Multi", "two");
  auto resp = client.Do(req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->header.Values("Www-Authenticate"),
            (std::vector<std::string>{"Basic realm=a", "Bearer realm=\"b\""}));
  EXPECT_EQ(resp->header.Get("content-length"), std::to_string(big.size()));
  std::string got;
  char buf[10000];
  while (true) {
    auto n = resp->body->Read(buf);
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == big);
  ASSERT_THAT(resp->body->Close(), IsOk());

  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
  // libcurl's defaults that the protocol does not ask for are not sent.
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_FALSE(seen[0].HasHeader("User-Agent"));
}

TEST(HTTPClientTest, MethodsAndBodyFraming) {
  auto server = StartServer(Echo);
  HTTPClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    int64_t length;
    std::string want_length;  // "" when no Content-Length is expected
    bool want_chunked;
  };
  const Case cases[] = {
      {"GET", std::nullopt, -1, "", false},
      {"DELETE", std::nullopt, -1, "", false},
      {"POST", std::nullopt, -1, "0", false},
      {"PUT", std::nullopt, -1, "0", false},
      {"PUT", std::string(5000, 'x'), 5000, "5000", false},
      {"PATCH", std::string(70000, 'y'), -1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    PieceReader body(c.body.value_or(""), std::nullopt);
    HTTPRequest req{.method = c.method, .url = U(server->URL("/m")), .content_length = c.length};
    if (c.body) req.body = &body;
    auto resp = client.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->header.Get("X-Method"), c.method);
    EXPECT_EQ(base::io::ReadAll(*resp->body).value(), c.body.value_or(""));
    HTTPServerRequest seen = server->Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.Header("Content-Length"), c.want_length);
    EXPECT_EQ(seen.chunked, c.want_chunked);
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }
  auto head = client.Do({.method = "HEAD", .url = U(server->URL("/h"))});
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(base::io::ReadAll(*head->body).value(), "");
}

TEST(HTTPClientTest, ShortBodyIsUnexpectedEOF) {
  auto server = StartServer([](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 200, .body = "abc", .content_length = 10};
  });
  auto resp = HTTPClient().Do({.url = U(server->URL("/"))});
  ASSERT_THAT(resp, IsOk());
  EXPECT_THAT(base::io::ReadAll(*resp->body), ErrorIs(base::io::ErrUnexpectedEOF));
}

TEST(HTTPClientTest, TransportErrorsNameMethodAndURL) {
  int port = testing_support::FreeLoopbackPort().value();
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/v2/";
  auto resp = HTTPClient().Do({.url = U(url)});
  EXPECT_THAT(resp, ErrorMessage(StartsWith(
                        "Get \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/v2/\": ")));
  EXPECT_THAT(HTTPClient().Do({.url = U("ftp://x/")}),
              ErrorMessage(HasSubstr("unsupported protocol scheme \"ftp\"")));
  HTTPRequest bad{.url = U(url)};
  bad.header.Add("X-Evil", "a\r\nInjected: yes");
  EXPECT_THAT(HTTPClient().Do(bad), ErrorMessage(HasSubstr("invalid header field value")));
}

TEST(HTTPClientTest, UploadReadErrorIsTheRequestError) {
  auto server = StartServer(Echo);
  PieceReader body(std::string(3000, 'z'), base::Error::New("source broke"));
  auto resp = HTTPClient().Do(
      {.method = "PATCH", .url = U(server->URL("/u")), .body = &body, .content_length = -1});
  EXPECT_THAT(resp, ErrorMessage(HasSubstr("source broke")));
}

TEST(HTTPClientTest, CancelledRequestStops) {
  base::Context ctx;
  ctx.Cancel();
  auto server = StartServer(Echo);
  EXPECT_THAT(HTTPClient().Do({.url = U(server->URL("/")), .ctx = &ctx}),
              ErrorIs(base::ErrContextCanceled));
  EXPECT_EQ(server->Requests().size(), 0u);
}

TEST(HTTPClientTest, TLSHandshakeTimesOut) {
  // A listener that never accepts: the TCP handshake completes in the
  // kernel, the TLS one never does.
  int port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  Transport t;
  t.tls_handshake_timeout = 300 * base::kMillisecond;
  auto start = std::chrono::steady_clock::now();
  auto resp = HTTPClient(t).Do({.url = U("https://127.0.0.1:" + std::to_string(port) + "/")});
  EXPECT_THAT(resp, ErrorMessage(HasSubstr("net/http: TLS handshake timeout")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
}

TEST(HTTPClientTest, GetFollowsRedirectsWithoutCredentialsToOtherHosts) {
  auto target = StartServer(
      [](const HTTPServerRequest&) { return HTTPServerResponse{.status = 200, .body = "blob"}; });
  std::string target_url = "http://localhost:" + std::to_string(target->port()) + "/storage/blob";
  auto front = StartServer([&](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 307, .headers = {{"Location", target_url}}};
  });
  HTTPRequest get{.url = U(front->URL("/v2/x/blobs/y"))};
  get.header.Set("Authorization", "Bearer secret-token");
  auto resp = HTTPClient().Do(get);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "blob");
  EXPECT_EQ(resp->url.String(), target_url);
  ASSERT_EQ(target->Requests().size(), 1u);
  EXPECT_FALSE(target->Requests()[0].HasHeader("Authorization"));

  auto put = HTTPClient().Do({.method = "PUT", .url = U(front->URL("/v2/x"))});
  ASSERT_THAT(put, IsOk());
  EXPECT_EQ(put->status_code, 307);
  EXPECT_EQ(target->Requests().size(), 1u);
}

class HTTPClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::TempDir::Make().value();
    ca_ = testing_support::TestCA::Make(dir_.Join("pki")).value();
    server_cert_ = ca_.IssueServer("server").value();
  }
  base::TempDir dir_;
  testing_support::TestCA ca_;
  testing_support::TestCertificate server_cert_;
};

TEST_F(HTTPClientTLSTest, VerifiesTheServerUnlessTurnedOff) {
  auto server =
      StartServer(Echo, testing_support::HTTPServerTLS{.cert_path = server_cert_.cert_path,
                                                       .key_path = server_cert_.key_path});
  HTTPRequest req{.url = U(server->URL("/"))};
  EXPECT_THAT(HTTPClient().Do(req), ErrorMessage(HasSubstr("certificate")));

  Transport trusted;
  trusted.tls.root_cas = std::vector<std::string>{ca_.cert_pem()};
  trusted.tls.cipher_suites = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"};
  auto ok = HTTPClient(trusted).Do(req);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->status_code, 200);

  Transport insecure;
  insecure.tls.insecure_skip_verify = true;
  EXPECT_THAT(HTTPClient(insecure).Do(req), IsOk());

  // The certificate names localhost and 127.0.0.1 only.
  HTTPRequest other_name{.url = U("https://127.0.0.2:" + std::to_string(server->port()) + "/")};
  EXPECT_THAT(HTTPClient(trusted).Do(other_name), ErrorMessage(HasSubstr("127.0.0.2")));
}

TEST_F(HTTPClientTLSTest, SendsTheClientCertificateTheServerAccepts) {
  auto server = StartServer(
      [](const HTTPServerRequest& r) {
        return HTTPServerResponse{.status = 200, .body = r.client_cert_cn};
      },
      testing_support::HTTPServerTLS{.cert_path = server_cert_.cert_path,
                                     .key_path = server_cert_.key_path,
                                     .client_ca_path = ca_.cert_path()});
  auto other_ca = testing_support::TestCA::Make(dir_.Join("other"), "Other CA").value();
  auto stranger = other_ca.IssueClient("stranger").value();
  auto alice = ca_.IssueClient("alice").value();

  Transport t;
  t.tls.root_cas = std::vector<std::string>{ca_.cert_pem()};
  HTTPRequest req{.url = U(server->URL("/"))};
  // The server's refusal arrives as a TLS alert or as a reset connection,
  // depending on timing; either way no request reaches it.
  auto refused = ErrorMessage(StartsWith("Get \"" + server->URL("/") + "\": "));
  EXPECT_THAT(HTTPClient(t).Do(req), refused);

  // A certificate of another authority is not offered.
  t.tls.certificates = {{stranger.cert_pem, stranger.key_pem}};
  EXPECT_THAT(HTTPClient(t).Do(req), refused);
  EXPECT_EQ(server->Requests().size(), 0u);

  t.tls.certificates = {{stranger.cert_pem, stranger.key_pem}, {alice.cert_pem, alice.key_pem}};
  auto resp = HTTPClient(t).Do(req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "alice");
}

TEST_F(HTTPClientTLSTest, TrustsOnlyTheGivenRootsWithoutTheSystemPool) {
  auto server =
      StartServer(Echo, testing_support::HTTPServerTLS{.cert_path = server_cert_.cert_path,
                                                       .key_path = server_cert_.key_path});
  HTTPRequest req{.url = U(server->URL("/"))};
  Transport t;
  t.tls.include_system_roots = false;
  t.tls.root_cas = std::vector<std::string>{ca_.cert_pem()};
  EXPECT_THAT(HTTPClient(t).Do(req), IsOk());
  for (auto roots : {std::optional<std::vector<std::string>>(),
                     std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
    t.tls.root_cas = roots;
    EXPECT_THAT(HTTPClient(t).Do(req), ErrorMessage(HasSubstr("certificate")));
  }
}

TEST_F(HTTPClientTLSTest, OffersHTTP2OnlyWhenAskedAndFallsBack) {
  auto server =
      StartServer(Echo, testing_support::HTTPServerTLS{.cert_path = server_cert_.cert_path,
                                                       .key_path = server_cert_.key_path});
  Transport t;
  t.tls.root_cas = std::vector<std::string>{ca_.cert_pem()};
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2);
    t.http2 = http2;
    auto resp = HTTPClient(t).Do({.url = U(server->URL("/"))});
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->proto, "HTTP/1.1");  // the server takes nothing else
    auto offered = server->Requests().back().alpn_offered;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "h2") != offered.end(), http2);
  }
}

TEST(HTTPClientProxyTest, DialsThroughSocks5UnlessBypassed) {
  auto server = StartServer(Echo);
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth);
    auto socks = with_auth ? testing_support::Socks5Proxy::Start("puser", "p@ss:word").value()
                           : testing_support::Socks5Proxy::Start().value();
    std::string socks_url = socks->url();
    Transport t;
    t.socks = SOCKSDialer(U(socks_url), "");
    auto resp = HTTPClient(t).Do({.url = U(server->URL("/via"))});
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(socks->ConnectionCount(), 1u);
    EXPECT_EQ(socks->Targets(), std::vector<std::string>{server->host()});

    t.socks = SOCKSDialer(U(socks_url), "127.0.0.0/8");
    ASSERT_THAT(HTTPClient(t).Do({.url = U(server->URL("/direct"))}), IsOk());
    EXPECT_EQ(socks->ConnectionCount(), 1u);
  }
}

TEST(HTTPClientProxyTest, SendsRequestsToTheHTTPProxy) {
  auto proxy = StartServer([](const HTTPServerRequest& r) {
    return HTTPServerResponse{.status = 200, .body = r.target};
  });
  Transport t;
  t.proxy = ProxyConfig{.http_proxy = proxy->URL()};
  auto resp = HTTPClient(t).Do({.url = U("http://registry.invalid/v2/")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "http://registry.invalid/v2/");

  t.proxy->no_proxy = "registry.invalid";
  EXPECT_THAT(HTTPClient(t).Do({.url = U("http://registry.invalid/v2/")}),
              ErrorMessage(HasSubstr("registry.invalid")));
  EXPECT_EQ(proxy->Requests().size(), 1u);
}

TEST(HTTPClientProxyTest, AProxyFunctionTakesThePlaceOfTheConfiguration) {
  auto proxy = StartServer([](const HTTPServerRequest& r) {
    return HTTPServerResponse{.status = 200, .body = r.target};
  });
  Transport t;
  t.proxy = ProxyConfig{.http_proxy = "http://127.0.0.1:1"};
  std::vector<std::string> asked;
  t.proxy_func = [&](const URL& u) -> base::Result<std::optional<URL>> {
    asked.push_back(u.String());
    if (u.Hostname() == "fail.invalid") return base::Error::New("no proxy for you");
    return std::optional<URL>(U(proxy->URL()));
  };
  auto resp = HTTPClient(t).Do({.url = U("http://registry.invalid/v2/")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "http://registry.invalid/v2/");
  EXPECT_THAT(HTTPClient(t).Do({.url = U("http://fail.invalid/")}),
              ErrorMessage("Get \"http://fail.invalid/\": no proxy for you"));
  EXPECT_EQ(asked, (std::vector<std::string>{"http://registry.invalid/v2/", "http://fail.invalid/"}));
}

TEST(HTTPClientProxyTest, IgnoresProxyVariablesOfItsOwn) {
  auto server = StartServer(Echo);
  testing_support::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  testing_support::ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:1");
  testing_support::ScopedEnv c("ALL_PROXY", "socks5://127.0.0.1:1");
  testing_support::ScopedEnv d("all_proxy", "socks5://127.0.0.1:1");
  // A transport without proxies connects directly whatever the variables say.
  EXPECT_THAT(HTTPClient().Do({.url = U(server->URL("/"))}), IsOk());
}

TEST(HTTPClientUnixSocketTest, ConnectsToTheSocketAndSendsTheHostAsHeader) {
  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("engine.sock");
  auto server = testing_support::HttpServer::ListenUnix(
      path, testing_support::HttpServer::Answer([](const testing_support::HttpRequest& r) {
        return testing_support::HttpResponse{.status = 200, .body = r.target + " " + r.Value("Host")};
      }));
  ASSERT_THAT(server, IsOk());
  Transport t;
  t.unix_socket_path = path;
  // Proxies do not apply to a socket on this host.
  t.proxy = ProxyConfig{.http_proxy = "http://127.0.0.1:1"};
  t.socks = SOCKSDialer(U("socks5://127.0.0.1:1"), "");
  auto resp = HTTPClient(t).Do({.url = U("http://docker/v1.22/images/get?names=a%2Fb")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "/v1.22/images/get?names=a%2Fb docker");

  t.unix_socket_path = dir.Join("nobody.sock");
  EXPECT_THAT(HTTPClient(t).Do({.url = U("http://docker/_ping")}),
              ErrorMessage(StartsWith("Get \"http://docker/_ping\": ")));
}

}  // namespace
}  // namespace image::docker
