#include "image/velkara/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace image::velkara {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::ScriptedHTTPServer;

docker::URL U(const std::string& s) { return docker::URL::Parse(s).value(); }

TEST(DefaultServerURLTest, TakesURLsAndHostPortPairs) {
  struct Case {
    std::string host;
    std::string url;      // empty: fails
    std::string message;  // of the failure
  };
  const Case cases[] = {
      {"https://api.example:6443", "https://api.example:6443", ""},
      {"https://api.example:6443/prefix/", "https://api.example:6443/prefix/", ""},
      {"HTTP://api.example", "http://api.example", ""},
      {"api.example", "http://api.example", ""},
      {"api.example/", "http://api.example/", ""},
      {"api.example/api", "", "host must be a URL or a host:port pair: \"api.example/api\""},
      // A host and port without scheme: the host becomes the scheme...
      {"localhost:6443", "localhost:6443", ""},
      // ... unless it cannot be one.
      {"10.0.0.1:6443", "", "parse \"10.0.0.1:6443\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto u = defaultServerURLFor(restConfig{.Host = c.host});
    if (c.url.empty()) {
      EXPECT_THAT(u, ErrorMessage(c.message));
    } else {
      ASSERT_THAT(u, IsOk());
      EXPECT_EQ(u->String(), c.url);
    }
  }
  EXPECT_EQ(defaultServerURL("localhost:6443")->scheme, "localhost");
}

class TLSMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::TempDir::Make().value();
    ca_ = testing_support::TestCA::Make(dir_.Join("pki")).value();
    client_ = ca_.IssueClient("alice").value();
  }
  base::TempDir dir_;
  testing_support::TestCA ca_;
  testing_support::TestCertificate client_;
};

TEST_F(TLSMaterialTest, TLSSettingsFollowTheMaterial) {
  // No material at all: the default transport.
  auto none = tlsConfigFor(restConfig{.Host = "https://a", .BearerToken = "t"});
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  auto rc = restClientFor(restConfig{.Host = "https://a", .BearerToken = "t"});
  ASSERT_THAT(rc, IsOk());
  EXPECT_FALSE(rc->client.has_value());
  EXPECT_FALSE(transportFor(restConfig{.Host = "https://a"})->has_value());

  auto insecure = tlsConfigFor(restConfig{.Host = "https://a", .Insecure = true});
  ASSERT_THAT(insecure, IsOk());
  ASSERT_TRUE(insecure->has_value());
  EXPECT_TRUE((*insecure)->insecure_skip_verify);
  EXPECT_EQ((*insecure)->min_version, 0x0301);
  EXPECT_TRUE((*insecure)->include_system_roots);

  for (restTLSClientConfig tls : {restTLSClientConfig{.CAFile = ca_.cert_path()},
                                  restTLSClientConfig{.CAData = ca_.cert_pem()}}) {
    EXPECT_THAT(tlsConfigFor(restConfig{.Host = "https://a", .TLSClientConfig = tls,
                                        .Insecure = true}),
                ErrorMessage("specifying a root certificates file with the insecure flag is not "
                             "allowed"));
    auto pool = tlsConfigFor(restConfig{.Host = "https://a", .TLSClientConfig = tls});
    ASSERT_THAT(pool, IsOk());
    EXPECT_EQ((*pool)->root_cas, std::vector<std::string>{ca_.cert_pem()});
    EXPECT_FALSE((*pool)->include_system_roots);
    EXPECT_FALSE((*pool)->insecure_skip_verify);
  }

  // An empty file leaves the system's roots; data without a certificate
  // trusts nothing.
  std::string empty = dir_.Join("empty.pem");
  ASSERT_THAT(base::WriteFile(empty, ""), IsOk());
  auto system = tlsConfigFor(restConfig{.TLSClientConfig = {.CAFile = empty}});
  ASSERT_THAT(system, IsOk());
  EXPECT_FALSE((*system)->root_cas.has_value());
  EXPECT_TRUE((*system)->include_system_roots);
  auto nothing = tlsConfigFor(restConfig{.TLSClientConfig = {.CAData = "no certificate here"}});
  ASSERT_THAT(nothing, IsOk());
  EXPECT_EQ((*nothing)->root_cas, std::vector<std::string>{});
  EXPECT_FALSE((*nothing)->include_system_roots);

  // Data wins over a path, which is then not read.
  auto data_wins = tlsConfigFor(restConfig{
      .TLSClientConfig = {.CAFile = dir_.Join("missing.pem"), .CAData = ca_.cert_pem()}});
  ASSERT_THAT(data_wins, IsOk());
  EXPECT_EQ((*data_wins)->root_cas, std::vector<std::string>{ca_.cert_pem()});
  EXPECT_THAT(tlsConfigFor(restConfig{.TLSClientConfig = {.CAFile = dir_.Join("missing.pem")}}),
              ErrorMessage("open " + dir_.Join("missing.pem") + ": no such file or directory"));

  auto pair = tlsConfigFor(restConfig{
      .TLSClientConfig = {.CertFile = client_.cert_path, .KeyData = client_.key_pem}});
  ASSERT_THAT(pair, IsOk());
  ASSERT_EQ((*pair)->certificates.size(), 1u);
  EXPECT_FALSE((*pair)->root_cas.has_value());
  auto other = ca_.IssueClient("bob").value();
  EXPECT_THAT(tlsConfigFor(restConfig{.TLSClientConfig = {.CertData = client_.cert_pem,
                                                          .KeyData = other.key_pem}}),
              ErrorMessage("tls: private key does not match public key"));
  EXPECT_THAT(tlsConfigFor(restConfig{.TLSClientConfig = {.CertData = client_.cert_pem}}),
              ErrorMessage("tls: failed to find any PEM data in key input"));
}

TEST_F(TLSMaterialTest, LoadTLSFilesKeepsTheFirstFailure) {
  restConfig s{.TLSClientConfig = {.CertFile = dir_.Join("missing-cert"),
                                   .KeyFile = client_.key_path,
                                   .CAFile = ca_.cert_path()}};
  EXPECT_THAT(loadTLSFiles(&s), ErrorMessage(StartsWith("open " + dir_.Join("missing-cert"))));
  EXPECT_EQ(s.TLSClientConfig.CAData, ca_.cert_pem());  // read before the failure
  EXPECT_EQ(s.TLSClientConfig.KeyData, "");             // not reached

  EXPECT_EQ(dataFromSliceOrFile("given", "/nonexistent").value(), "given");
  EXPECT_EQ(dataFromSliceOrFile("", "").value(), "");
  EXPECT_FALSE(rootCertPool("").has_value());
}

TEST(ProxierTest, CIDRBlocksOfNO_PROXYGoDirect) {
  auto delegate = [](const docker::URL& u) -> base::Result<std::optional<docker::URL>> {
    return std::optional<docker::URL>(U("http://proxy.example:3128/" + u.host));
  };
  struct Case {
    std::string url;
    bool direct;
  };
  {
    ScopedEnv e("NO_PROXY", "10.0.0.0/8,other.example, 192.168.0.0/16,fd00::/8");
    ScopedEnv lower("no_proxy", "11.0.0.0/8");  // only the upper-case variable counts here
    docker::ProxyFunc p = newProxierWithNoProxyCIDR(delegate);
    const Case cases[] = {
        {"https://10.1.2.3/", true},
        {"https://10.1.2.3:6443/", true},
        {"https://[fd00::1]:6443/", true},
        {"https://11.1.2.3/", false},
        {"https://192.168.1.1/", false},  // its block had a blank and was dropped
        {"https://other.example/", false},  // names follow the delegate
        {"https://api.example:6443/", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      auto r = p(U(c.url));
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(!r->has_value(), c.direct);
    }
  }
  ScopedEnv e("NO_PROXY", "other.example");
  auto r = newProxierWithNoProxyCIDR(delegate)(U("https://10.1.2.3/"));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->has_value());
}

TEST_F(TLSMaterialTest, ConnectionsUseTheMaterialAndHTTP2Setting) {
  auto server_cert = ca_.IssueServer("api").value();
  auto server = ScriptedHTTPServer::Start(
                    [](const HTTPServerRequest& r) {
                      return HTTPServerResponse{.status = 200, .body = r.client_cert_cn};
                    },
                    testing_support::HTTPServerTLS{.cert_path = server_cert.cert_path,
                                                   .key_path = server_cert.key_path,
                                                   .client_ca_path = ca_.cert_path()})
                    .value();
  ScopedEnv np("NO_PROXY", std::nullopt);
  ScopedEnv hp("HTTPS_PROXY", std::nullopt);
  ScopedEnv hp2("https_proxy", std::nullopt);
  restConfig settings{.Host = server->URL(),
                      .TLSClientConfig = {.CertFile = client_.cert_path,
                                          .KeyFile = client_.key_path,
                                          .CAData = ca_.cert_pem()}};
  for (std::optional<std::string> disable : {std::optional<std::string>(),
                                             std::optional<std::string>(""),
                                             std::optional<std::string>("1")}) {
    SCOPED_TRACE(disable.value_or("(unset)"));
    ScopedEnv d("DISABLE_HTTP2", disable);
    auto rc = restClientFor(settings);
    ASSERT_THAT(rc, IsOk());
    ASSERT_TRUE(rc->client.has_value());
    bool http2 = !disable || disable->empty();
    EXPECT_EQ(rc->client->transport().http2, http2);
    docker::HTTPRequest req{.url = rc->baseURL};
    auto resp = rc->client->Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(base::io::ReadAll(*resp->body).value(), "alice");
    auto offered = server->Requests().back().alpn_offered;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "h2") != offered.end(), http2);
  }

  // A pool of another authority's certificate does not trust the server,
  // nor do the system's roots.
  auto other = testing_support::TestCA::Make(dir_.Join("other"), "Other CA").value();
  settings.TLSClientConfig.CAData = other.cert_pem();
  auto rc = restClientFor(settings);
  ASSERT_THAT(rc, IsOk());
  EXPECT_THAT(rc->client->Do({.url = rc->baseURL}), ErrorMessage(HasSubstr("certificate")));
  EXPECT_THAT(DefaultHTTPClient().Do({.url = rc->baseURL}), ErrorMessage(HasSubstr("certificate")));
  EXPECT_TRUE(DefaultTransport().http2);
}

TEST(URLDebugStringTest, MasksThePassword) {
  std::string text = DebugString(U("https://alice:s3cret@api.example:6443/x"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, HasSubstr("Host:\"api.example:6443\""));
  EXPECT_THAT(text, HasSubstr("url.UserPassword(\"alice\""));
}

}  // namespace
}  // namespace image::velkara
