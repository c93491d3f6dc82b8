/*
 * Runs dockerClient against scripted local HTTP servers and checks what goes over the wire: the
 * ping and the choice of scheme, the answer to authentication challenges, token caching and
 * signature reads. ClientTest holds the environment, the test CA and the helpers that make clients
 * and TLS servers; BearerTest adds a token server. Settings are changed through env_->sys() before
 * the client under test is made, so most tests make a second client to see a changed setting.
 * Handlers can run while the test thread changes the values they read, so those values are atomic
 * or kept under a mutex.
 */
#include "image/docker/docker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/base64.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/temp.h"
#include "image/docker/errcode.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace image::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::ScriptedHTTPServer;

const base::Context& Bg() { return base::Context::Background(); }

// Fills in a short name's defaults, so "busybox:latest" has the remote name library/busybox. Pass
// only strings that parse, since the result is unwrapped unchecked.
reference::NamedPtr Ref(const std::string& s) { return reference::ParseNormalizedNamed(s).value(); }

// Every client test runs in an environment of its own (testing/registry.h),
// so that nothing of the machine's is read.
class ClientTest : public ::testing::Test {
 protected:
  // A derived fixture must call this first, because Client() and TLSServer() both use env_.
  void SetUp() override { env_ = testing_support::RegistryTestEnv::Make().value(); }

  // ASSERT_THAT returns from this helper only; a caller goes on after a failure, with the failure
  // recorded.
  void TrustCA(const std::string& host) { ASSERT_THAT(env_->TrustCA(host), IsOk()); }

  // Returns null when construction fails, after recording the failure. Tests of failing
  // construction call newDockerClient directly instead.
  std::unique_ptr<dockerClient> Client(const std::string& ref, const std::string& actions = "pull",
                                       bool write = false) {
    auto c = newDockerClient(&env_->sys(), *Ref(ref), write, actions);
    EXPECT_THAT(c, IsOk());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The certificate is issued before the start because the server needs its files, while the CA is
  // trusted after it because trust is stored under the host, which is read from the running
  // server. Clients made for this host then accept the certificate.
  std::unique_ptr<ScriptedHTTPServer> TLSServer(testing_support::HTTPHandler h) {
    auto cert = env_->ca().IssueServer("fake-registry").value();
    auto s = ScriptedHTTPServer::Start(
        std::move(h), testing_support::HTTPServerTLS{cert.cert_path, cert.key_path});
    EXPECT_THAT(s, IsOk());
    TrustCA((*s)->host());
    return std::move(*s);
  }

  // Held by the base fixture, so it is destroyed after the servers that a derived fixture owns.
  std::unique_ptr<testing_support::RegistryTestEnv> env_;
};

// ---- construction ----

TEST_F(ClientTest, ConstructionUsesTheDomainForCredentialsAndTheAPIHostForRequests) {
  // Docker Hub credentials are stored under the index URL, not under the API host that the client
  // is expected to report below.
  ASSERT_THAT(
      env_->home().WriteConfigJSON(R"({"auths":{"https://index.docker.io/v1/":{"auth":")" +
                                   testing_support::FakeHome::AuthValue("hub", "pw") + R"("}}})"),
      IsOk());
  ASSERT_THAT(env_->WriteRegistriesD("x.yaml",
                                     "docker:\n  docker.io/library:\n    sigstore: file:///read\n"
                                     "    sigstore-staging: file:///write\n"),
              IsOk());
  auto reader = Client("busybox:latest");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->registry(), "registry-1.docker.io");
  EXPECT_EQ(reader->scope().remoteName, "library/busybox");
  EXPECT_EQ(reader->scope().actions, "pull");
  EXPECT_EQ(reader->scheme(), "");  // nothing is sent before the first request
  ASSERT_TRUE(reader->signatureBase().has_value());
  EXPECT_EQ(reader->signatureBase()->String(), "file:///read/library/busybox");
  auto writer = Client("busybox:latest", "pull,push", true);
  EXPECT_EQ(writer->signatureBase()->String(), "file:///write/library/busybox");
}

// Each case breaks one input and repairs it before the next, so an error can come only from the
// input being tested.
TEST_F(ClientTest, ConstructionFailsOnBadCredentialsCertificatesOrLookaside) {
  ASSERT_THAT(env_->home().WriteConfigJSON("{"), IsOk());
  EXPECT_THAT(newDockerClient(&env_->sys(), *Ref("reg.example/a:b"), false, "pull"),
              ErrorMessage(StartsWith("invalid JSON: ")));
  ASSERT_THAT(env_->home().WriteConfigJSON("{}"), IsOk());

  // A key without its certificate must stop construction rather than be passed over.
  ASSERT_THAT(env_->WriteCertFile("reg.example", "client.key", "x"), IsOk());
  EXPECT_THAT(newDockerClient(&env_->sys(), *Ref("reg.example/a:b"), false, "pull"),
              ErrorMessage("missing client certificate client.cert for key client.key"));
  ASSERT_EQ(::unlink((env_->cert_dir() + "/reg.example/client.key").c_str()), 0);

  // The unclosed bracket makes the YAML unparsable, and the error has to name the file.
  ASSERT_THAT(env_->WriteRegistriesD("x.yaml", "docker: [x"), IsOk());
  EXPECT_THAT(
      newDockerClient(&env_->sys(), *Ref("reg.example/a:b"), false, "pull"),
      ErrorMessage(StartsWith("Error parsing " + env_->sys().RegistriesDirPath + "/x.yaml")));
}

// ---- ping ----

TEST_F(ClientTest, PingLearnsSchemeChallengesAndSignatureSupport) {
  // A 401 still counts as a successful ping, since that is how a registry announces its
  // challenges.
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") {
      return HTTPServerResponse{.status = 401,
                                .headers = {{"WWW-Authenticate", "Basic realm=\"reg\""},
                                            {"WWW-Authenticate", "Negotiate"},
                                            {"X-Registry-Supports-Signatures", "1"}}};
    }
    return HTTPServerResponse{.status = 200};
  });
  auto c = Client(server->host() + "/app:1");
  ASSERT_THAT(c->detectProperties(Bg()), IsOk());
  EXPECT_EQ(c->scheme(), "https");
  // Two header lines of the same name stay two challenges, in the order sent, with their scheme
  // names in lower case.
  ASSERT_EQ(c->challenges().size(), 2u);
  EXPECT_EQ(c->challenges()[0].Scheme, "basic");
  EXPECT_EQ(c->challenges()[1].Scheme, "negotiate");
  EXPECT_TRUE(c->supportsSignatures());
  // Pinged once only.
  ASSERT_THAT(c->detectProperties(Bg()), IsOk());
  // makeRequest does the detection itself when none has succeeded yet; here it has to reuse the
  // earlier result, which the count of one ping proves.
  ASSERT_THAT(c->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr), IsOk());
  EXPECT_EQ(server->CountRequests("/v2/"), 1u);
}

TEST_F(ClientTest, UnauthenticatedRegistryWithoutChallenges) {
  auto server = TLSServer([](const HTTPServerRequest& r) {
    // The ping gets a 401 that names no scheme, so there is nothing to answer and requests go out
    // without an Authorization header.
    return HTTPServerResponse{.status = r.path == "/v2/" ? 401 : 200};
  });
  auto c = Client(server->host() + "/app:1");
  auto resp = c->makeRequest(Bg(), "GET", "/v2/app/manifests/1", {}, nullptr);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_TRUE(c->challenges().empty());
  EXPECT_FALSE(c->supportsSignatures());
  for (const auto& r : server->Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(ClientTest, FailedV2PingTriesV1AndNeverPlainHTTPUnlessAllowed) {
  // Atomic because the handler reads it while the test changes it between requests.
  std::atomic<int> v1_status{200};
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v1/_ping") return HTTPServerResponse{.status = v1_status.load()};
    return HTTPServerResponse{.status = 404};
  });
  auto c = Client(server->host() + "/app:1");
  // A v1 registry that answers does not rescue the request. It only turns the general ping error
  // into one saying that v1 is unsupported.
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr),
              ErrorIs(ErrV1RegistryUnsupported));
  v1_status = 404;
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr),
              ErrorMessage("pinging docker registry returned: error pinging repository, response "
                           "code 404"));
  // The v1 endpoint would now answer 200, so getting the general error again shows that it was not
  // asked.
  env_->sys().DockerDisableV1Ping = true;
  v1_status = 200;
  auto no_v1 = Client(server->host() + "/app:1");
  EXPECT_THAT(no_v1->detectProperties(Bg()),
              ErrorMessage("pinging docker registry returned: error pinging repository, response "
                           "code 404"));
  // Every attempt went over https, and a failed ping is tried again.
  EXPECT_EQ(server->CountRequests("/v2/"), 3u);
  EXPECT_EQ(server->CountRequests("/v1/_ping"), 2u);
  // Three v2 pings and two v1 pings make five connections, one for each request. A plain HTTP
  // attempt would have shown up as a sixth.
  EXPECT_EQ(server->ConnectionCount(), 5u);
}

TEST_F(ClientTest, InsecureRegistryFallsBackToPlainHTTP) {
  // Started without certificate files, so this server speaks plain HTTP only.
  auto server = ScriptedHTTPServer::Start([](const HTTPServerRequest&) {
                  return HTTPServerResponse{.status = 200};
                }).value();
  auto secure = Client(server->host() + "/app:1");
  EXPECT_THAT(secure->detectProperties(Bg()),
              ErrorMessage(StartsWith("pinging docker registry returned: Get \"https://" +
                                      server->host() + "/v2/\"")));
  EXPECT_EQ(server->Requests().size(), 0u);  // https only, which this server does not speak

  env_->sys().DockerInsecureSkipTLSVerify = true;
  auto insecure = Client(server->host() + "/app:1");
  // The fallback takes place during the ping. The request itself is then sent once, over the
  // scheme that the ping settled on.
  ASSERT_THAT(insecure->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr), IsOk());
  EXPECT_EQ(insecure->scheme(), "http");
  EXPECT_EQ(server->CountRequests("/v2/app/tags/list"), 1u);
}

TEST_F(ClientTest, InsecureSkipsCertificateVerification) {
  // The server is started directly because TLSServer() would also trust the CA, and verification
  // has to fail here.
  auto cert = env_->ca().IssueServer("untrusted").value();
  auto server =
      ScriptedHTTPServer::Start([](const HTTPServerRequest&) { return HTTPServerResponse{}; },
                                testing_support::HTTPServerTLS{cert.cert_path, cert.key_path})
          .value();
  // No CA in the certificate directory: verification fails.
  EXPECT_THAT(Client(server->host() + "/app:1")->detectProperties(Bg()),
              ErrorMessage(HasSubstr("certificate")));
  env_->sys().DockerInsecureSkipTLSVerify = true;
  auto c = Client(server->host() + "/app:1");
  ASSERT_THAT(c->detectProperties(Bg()), IsOk());
  // Allowing insecure access does not by itself mean plain HTTP: https is kept when it works
  // without verification.
  EXPECT_EQ(c->scheme(), "https");
}

// ---- requests ----

TEST_F(ClientTest, RequestsCarryAPIVersionUserAgentAndExtraHeaders) {
  auto server = TLSServer([](const HTTPServerRequest&) { return HTTPServerResponse{}; });
  env_->sys().DockerRegistryUserAgent = "molvar-test/1";
  auto c = Client(server->host() + "/app:1");
  // Two values under one name must arrive as two Accept values in this order, not be merged or
  // dropped.
  HeaderMap headers{{"Accept", {"application/a", "application/b"}}};
  base::io::StringReader body("payload");
  ASSERT_THAT(c->makeRequest(Bg(), "PUT", "/v2/app/manifests/1", headers, &body), IsOk());
  // The ping comes first, so the last recorded request is the PUT.
  HTTPServerRequest put = server->Requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.Header("Docker-Distribution-API-Version"), "registry/2.0");
  EXPECT_EQ(put.Header("User-Agent"), "molvar-test/1");
  EXPECT_THAT(put.HeaderValues("Accept"), ElementsAre("application/a", "application/b"));
  EXPECT_EQ(put.body, "payload");
  EXPECT_TRUE(put.chunked);  // makeRequest sends bodies of unknown length

  base::io::StringReader sized("12345");
  URL url = URL::Parse(server->URL("/upload")).value();
  // The full URL is used as given, and the stated length of 5 yields a Content-Length header where
  // makeRequest would send chunks.
  ASSERT_THAT(c->makeRequestToResolvedURL(Bg(), "PATCH", url, {}, &sized, 5, false), IsOk());
  EXPECT_EQ(server->Requests().back().Header("Content-Length"), "5");
}

TEST_F(ClientTest, BasicChallengeSendsCredentialsEvenWhenEmpty) {
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") {
      return HTTPServerResponse{.status = 401,
                                .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}};
    }
    return HTTPServerResponse{};
  });
  // With no credentials configured, a Basic challenge is still answered, using an empty name and
  // an empty password. The header then carries the encoding of a lone colon, "Og==".
  auto anonymous = Client(server->host() + "/app:1");
  ASSERT_THAT(anonymous->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr), IsOk());
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Basic " + base::EncodeBase64(":"));

  env_->sys().DockerAuthConfig = std::make_shared<types::DockerAuthConfig>("alice", "s3cret");
  auto alice = Client(server->host() + "/app:1");
  ASSERT_THAT(alice->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr), IsOk());
  EXPECT_EQ(server->Requests().back().Header("Authorization"),
            "Basic " + base::EncodeBase64("alice:s3cret"));
}

TEST_F(ClientTest, UnsupportedChallengesSendTheRequestUnauthenticated) {
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") {
      return HTTPServerResponse{.status = 401, .headers = {{"WWW-Authenticate", "Negotiate"}}};
    }
    return HTTPServerResponse{};
  });
  auto log = base::TempFile::Make().value();
  // The log level and output are global to the process, so the old level is kept for restoring.
  // The level must admit informational messages for the expected text to be written.
  base::log::Level old_level = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kInfo);
  base::log::SetOutputFd(log.fd());
  auto c = Client(server->host() + "/app:1");
  auto r = c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr);
  // Restored before any assertion, because a failing ASSERT returns at once and would leave later
  // tests logging to the temporary file. Descriptor 2 is standard error.
  base::log::SetOutputFd(2);
  base::log::SetLevel(old_level);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(server->Requests().back().HasHeader("Authorization"));
  EXPECT_THAT(base::ReadFile(log.path()).value(),
              HasSubstr("None of the challenges sent by server (negotiate) are supported, trying "
                        "an unauthenticated request anyway"));
}

// A fake registry with a token service of its own (plain HTTP, for
// anonymous tokens) and a switchable token reply.
class BearerTest : public ClientTest {
 protected:
  // Both servers must be running before the challenge is set, because the challenge contains the
  // token server's URL. No request arrives before the setup ends, so the empty initial values are
  // not served.
  void SetUp() override {
    ClientTest::SetUp();
    server_ = TLSServer([this](const HTTPServerRequest& r) { return Handle(r); });
    token_server_ = ScriptedHTTPServer::Start([this](const HTTPServerRequest&) {
                      std::lock_guard<std::mutex> l(mu_);
                      return token_reply_;
                    }).value();
    // The realm has a query of its own, with b ahead of a, to show that existing parameters are
    // kept and that the final query is sorted.
    SetChallenge("Bearer realm=\"" + token_server_->URL("/token?b=2&a=1") + "\",service=\"svc\"");
    SetTokenReply({.body = R"({"token":"tok-1"})"});
  }
  // Sends the Authorization header back as the body of every path but the ping, so a test can read
  // from the response which credentials the client used.
  HTTPServerResponse Handle(const HTTPServerRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    if (r.path == "/v2/") return {.status = 401, .headers = {{"WWW-Authenticate", challenge_}}};
    return {.status = 200, .body = r.Header("Authorization")};
  }
  void SetChallenge(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    challenge_ = std::move(c);
  }
  // Affects the next token request only; a client that holds a valid token goes on using it.
  void SetTokenReply(HTTPServerResponse r) {
    std::lock_guard<std::mutex> l(mu_);
    token_reply_ = std::move(r);
  }
  // Makes an ordinary registry request, fetching a token on the way if one is needed, and returns
  // the header as the server saw it. The result is empty if the request fails, with the failure
  // recorded.
  std::string Authorization(dockerClient& c) {
    auto r = c.makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? base::io::ReadAll(*r->body).value() : "";
  }

  // Guards challenge_ and token_reply_, which the handlers read while a test may be replacing
  // them.
  std::mutex mu_;
  std::string challenge_;
  HTTPServerResponse token_reply_;
  // The servers are declared last and so destroyed first, while the mutex and replies used by
  // their handlers still exist.
  std::unique_ptr<ScriptedHTTPServer> server_;
  std::unique_ptr<ScriptedHTTPServer> token_server_;
};

TEST_F(BearerTest, TokenRequestKeepsRealmQueryAndAddsServiceAndScope) {
  auto c = Client(server_->host() + "/team/app:1", "pull,push");
  EXPECT_EQ(Authorization(*c), "Bearer tok-1");
  auto reqs = token_server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/token");
  // Keys come out sorted and values percent-encoded. The scope decodes to
  // repository:team/app:pull,push, which has the repository path without the registry's host.
  EXPECT_EQ(reqs[0].query, "a=1&b=2&scope=repository%3Ateam%2Fapp%3Apull%2Cpush&service=svc");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));  // no credentials configured
  // That header belongs to registry requests and must not be sent to the token service.
  EXPECT_FALSE(reqs[0].HasHeader("Docker-Distribution-API-Version"));
}

TEST_F(BearerTest, TokenIsReusedUntilItExpires) {
  struct Case {
    std::string reply;
    int valid_seconds;
  };
  base::Time issued = base::Time::Date(2030, 1, 2, 3, 4, 5);
  // Sixty seconds is both the default and the minimum: an expires_in of 10 is still held for 60,
  // while 300 is taken as it is.
  const Case cases[] = {
      {R"({"token":"t","issued_at":"2030-01-02T03:04:05Z"})", 60},  // no expires_in: 60
      {R"({"token":"t","expires_in":10,"issued_at":"2030-01-02T03:04:05Z"})", 60},
      {R"({"token":"t","expires_in":300,"issued_at":"2030-01-02T03:04:05Z"})", 300},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    SetTokenReply({.body = tc.reply});
    // The token server outlives each case, so requests are counted from here rather than from
    // zero.
    size_t before = token_server_->Requests().size();
    // A new client starts with no cached token, which keeps the cases independent.
    auto c = Client(server_->host() + "/app:1");
    base::Time now = issued;
    // The clock captures now by reference, so assigning to it moves the client's time without
    // waiting.
    c->SetClockForTesting([&] { return now; });
    EXPECT_EQ(Authorization(*c), "Bearer t");
    // One second inside the lifetime. For 300 the clock reads 03:09:04, and the first token must
    // still serve.
    now = issued.Add((tc.valid_seconds - 1) * base::kSecond);
    EXPECT_EQ(Authorization(*c), "Bearer t");
    EXPECT_EQ(token_server_->Requests().size(), before + 1);
    // One second past the lifetime, so a second token request is due. The exact moment of expiry
    // is left untested.
    now = issued.Add((tc.valid_seconds + 1) * base::kSecond);
    // The reply repeats the old issued_at, so by its own dates the new token has already expired.
    // It is still used for the request that fetched it.
    EXPECT_EQ(Authorization(*c), "Bearer t");
    EXPECT_EQ(token_server_->Requests().size(), before + 2);
  }
}

TEST_F(BearerTest, TokenWithoutIssueTimeCountsFromItsArrival) {
  SetTokenReply({.body = R"({"token":"t","expires_in":120})"});
  auto c = Client(server_->host() + "/app:1");
  base::Time now = base::Time::Date(2031, 5, 6);
  c->SetClockForTesting([&] { return now; });
  EXPECT_EQ(Authorization(*c), "Bearer t");
  // The lifetime runs from the client's clock at arrival. At 119 seconds the token is within its
  // 120; the two seconds added below make 121, and a new one is fetched.
  now = now.Add(119 * base::kSecond);
  EXPECT_EQ(Authorization(*c), "Bearer t");
  EXPECT_EQ(token_server_->Requests().size(), 1u);
  now = now.Add(2 * base::kSecond);
  EXPECT_EQ(Authorization(*c), "Bearer t");
  EXPECT_EQ(token_server_->Requests().size(), 2u);
}

TEST_F(BearerTest, TokenServiceFailuresEndTheRequestOnly) {
  // One client is used throughout, to show that a failed token request leaves nothing behind that
  // would spoil the next.
  auto c = Client(server_->host() + "/app:1");
  // A 401 has a fixed message of its own, and the details in the body do not appear in it.
  SetTokenReply({.status = 401, .body = R"({"details":"no"})"});
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
              ErrorMessage("unable to retrieve auth token: 401 unauthorized"));
  SetTokenReply({.status = 500});
  // Other failing statuses report the code and the complete token URL, including the added scope
  // and service.
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
              ErrorMessage("unexpected http code: 500, URL: " + token_server_->URL("/token") +
                           "?a=1&b=2&scope=repository%3Aapp%3Apull&service=svc"));
  SetTokenReply({.body = "not json"});
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
              ErrorMessage(StartsWith("invalid JSON: ")));
  // The client stays usable.
  SetTokenReply({.body = R"({"token":"ok"})"});
  EXPECT_EQ(Authorization(*c), "Bearer ok");
}

TEST_F(BearerTest, MalformedChallengesHaveNoRealm) {
  // The spaces around the equals sign keep the realm from being recognized, although the URL
  // itself is good.
  SetChallenge("Bearer realm = \"" + token_server_->URL("/token") + "\"");
  auto c = Client(server_->host() + "/app:1");
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
              ErrorMessage("missing realm in bearer auth challenge"));
  // The ping succeeded, so its challenge is kept and a second request fails in the same way.
  EXPECT_THAT(c->makeRequest(Bg(), "GET", "/v2/y", {}, nullptr),
              ErrorMessage("missing realm in bearer auth challenge"));
  // The first client keeps the challenge it learned, so the changed one needs a new client. This
  // realm is found but does not parse as a URL.
  SetChallenge("Bearer realm=\"http://bad host/token\"");
  auto bad = Client(server_->host() + "/app:1");
  EXPECT_THAT(bad->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
              ErrorMessage(HasSubstr("invalid character \" \" in host name")));
  EXPECT_EQ(token_server_->Requests().size(), 0u);
}

TEST_F(BearerTest, CredentialsStayOnTLSUnlessInsecureIsAllowed) {
  // The token server speaks plain HTTP. Anonymous token requests may go there, as in the tests
  // above, but with credentials configured the request has to be refused before anything is sent.
  env_->sys().DockerAuthConfig = std::make_shared<types::DockerAuthConfig>("alice", "s3cret");
  auto c = Client(server_->host() + "/app:1");
  EXPECT_THAT(
      c->makeRequest(Bg(), "GET", "/v2/x", {}, nullptr),
      ErrorMessage(StartsWith("refusing to send credentials to the token service http://")));
  EXPECT_EQ(token_server_->Requests().size(), 0u);

  env_->sys().DockerInsecureSkipTLSVerify = true;
  auto insecure = Client(server_->host() + "/app:1");
  EXPECT_EQ(Authorization(*insecure), "Bearer tok-1");
  ASSERT_EQ(token_server_->Requests().size(), 1u);
  EXPECT_EQ(token_server_->Requests()[0].Header("Authorization"),
            "Basic " + base::EncodeBase64("alice:s3cret"));
}

TEST_F(ClientTest, ExtensionSignatures) {
  // Sixty-four hex digits make a well-formed SHA-256 digest; no content needs to match it.
  base::digest::Digest digest("sha256:" + std::string(64, 'a'));
  std::atomic<int> mode{0};
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return HTTPServerResponse{.status = 200};
    // Any other path gets a 500, so a wrongly built URL fails the test instead of receiving the
    // list.
    if (r.path != "/extensions/v2/team/app/signatures/sha256:" + std::string(64, 'a')) {
      return HTTPServerResponse{.status = 500};
    }
    switch (mode.load()) {
      case 0:
        // The second entry has no content field and must still decode, giving a list of two.
        return HTTPServerResponse{
            .body = R"({"signatures":[{"schemaVersion":2,"name":"n1","type":"tessal","content":")" +
                    base::EncodeBase64("sig\x01") +
                    R"("},{"schemaVersion":1,"name":"n2","type":"x"}]})"};
      case 1:
        return HTTPServerResponse{
            .status = 404,
            .body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})"};
      default:
        return HTTPServerResponse{.body = R"({"signatures":{}})"};
    }
  });
  auto c = Client(server->host() + "/team/app:1");
  auto list = c->getExtensionsSignatures(Bg(), *Ref(server->host() + "/team/app:1"), digest);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->Signatures.size(), 2u);
  EXPECT_EQ(list->Signatures[0].SchemaVersion, 2);
  EXPECT_EQ(list->Signatures[0].Name, "n1");
  EXPECT_EQ(list->Signatures[0].Type, "tessal");
  // Content travels as base64 in the JSON and is held as raw bytes once decoded.
  EXPECT_EQ(list->Signatures[0].Content, "sig\x01");
  mode = 1;
  auto missing = c->getExtensionsSignatures(Bg(), *Ref(server->host() + "/team/app:1"), digest);
  ASSERT_FALSE(missing.ok());
  // The registry's own error code must survive in the returned error, so that callers can tell an
  // unknown manifest from other failures.
  EXPECT_EQ(FirstErrorCode(missing.error()), "MANIFEST_UNKNOWN");
  mode = 2;
  // An object where a list belongs is a decoding error, not an empty list.
  EXPECT_THAT(c->getExtensionsSignatures(Bg(), *Ref(server->host() + "/team/app:1"), digest),
              ErrorMessage(StartsWith("Error decoding signature list: ")));

  base::JsonWriter w;
  // The length is given because the bytes include a zero, at which a plain literal would end.
  // Base64 carries all three, as "/wB6".
  WriteJson(w, extensionSignature{2, "name@x", "tessal", std::string("\xff\x00z", 3)});
  EXPECT_EQ(w.Finish().value(),
            R"({"schemaVersion":2,"name":"name@x","type":"tessal","content":")" +
                base::EncodeBase64(std::string("\xff\x00z", 3)) + R"("})");
}

TEST_F(ClientTest, LookasideReadsGoThroughTheClientsTLSSettings) {
  // The store's certificate comes from the test CA, so a read succeeds only if the client applies
  // its own TLS settings to the lookaside server too.
  auto store =
      TLSServer([](const HTTPServerRequest&) { return HTTPServerResponse{.body = "sig"}; });
  ASSERT_THAT(env_->WriteRegistriesD("x.yaml", "docker:\n  " + store->host() +
                                                   ":\n    sigstore: " + store->URL("/s") + "\n"),
              IsOk());
  // The store is the registry's own host here, so its CA is trusted for it.
  auto c = Client(store->host() + "/app:1");
  // Index 0 asks for the first signature stored for the digest.
  URL url = *signatureStorageURL(c->signatureBase(),
                                 base::digest::Digest("sha256:" + std::string(64, 'b')), 0);
  auto sig = c->getOneSignature(Bg(), url);
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(sig->bytes, "sig");
  // Signatures can be read over https but not written there; the error tells the user which
  // setting to add.
  EXPECT_THAT(c->putOneSignature(url, "x"),
              ErrorMessage(HasSubstr("Configure a sigstore-staging")));
}

}  // namespace
}  // namespace image::docker
