// The registry client against real registry servers (Debian's
// docker-registry): pushes and pulls through Basic and bearer
// authentication, client certificates and a SOCKS5 proxy, with credentials
// from every source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/temp.h"
#include "image/docker/docker_client.h"
#include "image/docker/errcode.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/test_ca.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::ScopedEnv;

const base::Context& Bg() { return base::Context::Background(); }

reference::NamedPtr Ref(const std::string& s) { return reference::ParseNormalizedNamed(s).value(); }

// Uploads a blob the way an image destination does: POST, PATCH with the
// data, PUT with the digest. Returns the digest.
base::Result<base::digest::Digest> PushBlob(dockerClient& c, const std::string& repo,
                                            const std::string& data) {
  // The first request of a fresh client also triggers the ping. A refused push shows up here, as
  // "POST: status 401: ...", before any data is sent.
  HTTPResponse start =
      TRY(c.makeRequest(Bg(), "POST", "/v2/" + repo + "/blobs/uploads/", {}, nullptr));
  if (start.status_code != 202) {
    return base::Error::Format("POST: status {}: {}", start.status_code,
                               HandleErrorResponse(start).Message());
  }
  // Location may be relative or absolute; resolving it against the URL of the request covers both.
  URL upload = TRY(start.url.ResolveReference(start.header.Get("Location")));
  base::io::StringReader body(data);
  // The upload URL is already complete, so it bypasses makeRequest, which would put scheme and
  // host in front. Length -1 sends the data chunked.
  HTTPResponse patch = TRY(c.makeRequestToResolvedURL(
      Bg(), "PATCH", upload, {{"Content-Type", {"application/octet-stream"}}}, &body, -1, true));
  (void)base::io::ReadAll(*patch.body);
  // Each step of an upload names the URL for the next, so the PUT must use the Location of the
  // PATCH reply, not that of the POST.
  URL done = TRY(patch.url.ResolveReference(patch.header.Get("Location")));
  base::digest::Digest digest = base::digest::FromBytes(data);
  // The upload URL can carry parameters of its own, which the registry needs back; the digest is
  // added to them instead of replacing the query.
  QueryValues q = ParseQuery(done.raw_query);
  q["digest"] = {digest.String()};
  done.raw_query = EncodeQuery(q);
  // The data went with the PATCH, so this request has no body. It closes the upload, and the
  // registry checks the digest against what it received.
  HTTPResponse put = TRY(c.makeRequestToResolvedURL(
      Bg(), "PUT", done, {{"Content-Type", {"application/octet-stream"}}}, nullptr, -1, true));
  if (put.status_code != 201) {
    return base::Error::Format("PUT: status {}: {}", put.status_code,
                               HandleErrorResponse(put).Message());
  }
  return digest;
}

constexpr char kManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";

// Pushes a one-layer image under `tag` and pulls it back, checking bytes.
base::Result<> PushAndPull(dockerClient& c, const std::string& repo, const std::string& tag) {
  // The bytes repeat with period 251, a prime, so a lost, repeated or shifted block changes the
  // content. Offset 4096 holds 80 (4096 - 16 * 251) where offset 0 holds 0, so a 4096-byte block
  // written twice would be noticed.
  std::string layer(200000, 'l');
  for (size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<char>(i % 251);
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  // Both blobs go up before the manifest, since a registry refuses a manifest that names blobs it
  // does not have.
  base::digest::Digest layer_digest = TRY(PushBlob(c, repo, layer));
  base::digest::Digest config_digest = TRY(PushBlob(c, repo, config));
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the type, sizes and
  // digests.
  std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.docker.container.image.v1+json","size":{},"digest":"{}"}},"layers":[{{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":{},"digest":"{}"}}]}})",
      kManifestType, config.size(), config_digest.String(), layer.size(), layer_digest.String());
  base::io::StringReader manifest_body(manifest);
  HTTPResponse put = TRY(c.makeRequest(Bg(), "PUT", "/v2/" + repo + "/manifests/" + tag,
                                       {{"Content-Type", {kManifestType}}}, &manifest_body));
  if (put.status_code != 201) return HandleErrorResponse(put).Wrap("PUT manifest");

  // Accept names the type that was pushed, so that the registry returns the manifest in that form
  // and it can be compared byte for byte.
  HTTPResponse get = TRY(c.makeRequest(Bg(), "GET", "/v2/" + repo + "/manifests/" + tag,
                                       {{"Accept", {kManifestType}}}, nullptr));
  if (get.status_code != 200) return HandleErrorResponse(get).Wrap("GET manifest");
  std::string got_manifest = TRY(base::io::ReadAll(*get.body));
  if (got_manifest != manifest) return base::Error::New("manifest differs");
  HTTPResponse blob = TRY(
      c.makeRequest(Bg(), "GET", "/v2/" + repo + "/blobs/" + layer_digest.String(), {}, nullptr));
  if (blob.status_code != 200) return HandleErrorResponse(blob).Wrap("GET blob");
  std::string got_layer = TRY(base::io::ReadAll(*blob.body));
  if (got_layer != layer) return base::Error::New("layer differs");
  return base::Ok();
}

// gtest builds a new fixture for each test, so the CA, home directory, certificate directory and
// system context of one test do not leak into another.
class RegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = testing_support::RegistryTestEnv::Make().value(); }

  // A failed ASSERT returns from this helper only; the test is marked as failed but carries on
  // after the call.
  void CertFile(const std::string& host, const std::string& name, const std::string& data) {
    ASSERT_THAT(env_->WriteCertFile(host, name, data), IsOk());
  }

  // Credentials, certificates and the system context are taken in when the client is made, so a
  // test must write its files and set its options before calling this. Actions other than exactly
  // "pull" also select the lookaside writing location. The ":latest" tag does not matter here, as
  // the requests name their own paths.
  base::Result<std::unique_ptr<dockerClient>> Client(const testing_support::Registry& reg,
                                                     const std::string& repo,
                                                     const std::string& actions) {
    return newDockerClient(&env_->sys(), *Ref(reg.host() + "/" + repo + ":latest"),
                           actions != "pull", actions);
  }

  std::unique_ptr<testing_support::RegistryTestEnv> env_;
};

// Covers the Basic path: the ping's 401 carries a basic challenge, and the credentials from
// config.json answer it.
TEST_F(RegistryClientTest, HtpasswdWithConfigJSONCredentials) {
  auto reg =
      testing_support::Registry::Start(
          env_->Join("reg"), {.ca = &env_->ca(), .tls = true, .htpasswd = {{"alice", "s3cret"}}})
          .value();
  // The registry's certificate comes from the test's own CA, so without this file the TLS
  // handshake would fail.
  CertFile(reg->host(), "ca.crt", env_->ca().cert_pem());
  ASSERT_THAT(env_->home().WriteConfigJSON(R"({"auths":{")" + reg->host() + R"(":{"auth":")" +
                                           testing_support::FakeHome::AuthValue("alice", "s3cret") +
                                           R"("}}})"),
              IsOk());
  auto c = Client(*reg, "alice/app", "pull,push").value();
  ASSERT_THAT(PushAndPull(*c, "alice/app", "v1"), IsOk());
  EXPECT_EQ(c->challenges().at(0).Scheme, "basic");

  // Wrong credentials: the registry refuses with its error document.
  ASSERT_THAT(env_->home().WriteConfigJSON(R"({"auths":{")" + reg->host() + R"(":{"auth":")" +
                                           testing_support::FakeHome::AuthValue("alice", "wrong") +
                                           R"("}}})"),
              IsOk());
  // A new client is needed to see the changed file; `c` still holds the credentials it read when
  // it was made.
  auto wrong = Client(*reg, "alice/app", "pull").value();
  // value() works despite the refusal, because makeRequest returns an HTTP error status as a
  // normal reply. Compare the bearer test, where a refused token request makes makeRequest itself
  // fail.
  HTTPResponse r =
      wrong->makeRequest(Bg(), "GET", "/v2/alice/app/manifests/v1", {}, nullptr).value();
  EXPECT_EQ(r.status_code, 401);
  EXPECT_EQ(FirstErrorCode(HandleErrorResponse(r)), "UNAUTHORIZED");
}

// Covers the bearer path: credentials come from a helper program, the token service turns them
// into a token, and the registry accepts that token for the granted actions.
TEST_F(RegistryClientTest, TokensFromCredentialHelperReusedAndScoped) {
  // Declared before the registry, which is given a pointer to it, so it is also destroyed after
  // the registry.
  auto issuer = testing_support::TokenIssuer::Start(env_->Join("issuer"), env_->ca(),
                                                    {.username = "bob",
                                                     .password = "h3lper-pw",
                                                     .grants = {{"bob/app", {"pull", "push"}}},
                                                     .anonymous_actions = {"pull"}})
                    .value();
  auto reg = testing_support::Registry::Start(
                 env_->Join("reg"), {.ca = &env_->ca(), .tls = true, .token_issuer = issuer.get()})
                 .value();
  CertFile(reg->host(), "ca.crt", env_->ca().cert_pem());
  // The token service has a certificate of the same CA: token requests use
  // the registry connection's TLS settings.
  auto bin = base::TempDir::Make().value();
  ASSERT_THAT(testing_support::WriteCredentialHelper(bin.path(), "testhelper",
                                                     {{reg->host(), {"bob", "h3lper-pw"}}}),
              IsOk());
  // Helpers are found through PATH under the name docker-credential-testhelper; config.json gives
  // just the last part. The system directories stay in the list behind the test's own.
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ASSERT_THAT(
      env_->home().WriteConfigJSON(R"({"credHelpers":{")" + reg->host() + R"(":"testhelper"}})"),
      IsOk());

  auto c = Client(*reg, "bob/app", "pull,push").value();
  // The ping is sent before any challenge is known and asks for no token. The first upload request
  // fetches one, and the remaining eight requests reuse it, which is why the count below is 1.
  ASSERT_THAT(PushAndPull(*c, "bob/app", "v1"), IsOk());
  EXPECT_EQ(c->challenges().at(0).Scheme, "bearer");
  // One token served every request of the client.
  EXPECT_EQ(issuer->TokenRequests(), 1u);
  auto token_request = issuer->Requests().at(0);
  // The scope joins the path of the reference and the actions given to newDockerClient, unchanged.
  // The service is copied from the registry's challenge.
  EXPECT_EQ(token_request.QueryParam("scope"), "repository:bob/app:pull,push");
  EXPECT_EQ(token_request.QueryParam("service"), "test-registry");

  // A client for another repository gets a token without push for it.
  auto other = Client(*reg, "carol/app", "pull,push").value();
  // Bob's grant covers bob/app alone. The token request itself succeeds, and it is the registry
  // that turns down the upload's POST, so the error carries PushBlob's status text.
  auto denied = PushAndPull(*other, "carol/app", "v1");
  EXPECT_THAT(denied, ErrorMessage(HasSubstr("status 401")));

  // Wrong helper credentials get no token at all.
  ASSERT_THAT(testing_support::WriteCredentialHelper(bin.path(), "testhelper",
                                                     {{reg->host(), {"bob", "wrong"}}}),
              IsOk());
  auto refused = Client(*reg, "bob/app", "pull").value();
  // The ping succeeds and the failure comes from the token fetch before the real request is sent.
  // The message is matched whole: it has no "pinging docker registry returned" in front.
  EXPECT_THAT(refused->makeRequest(Bg(), "GET", "/v2/bob/app/tags/list", {}, nullptr),
              ErrorMessage("unable to retrieve auth token: 401 unauthorized"));
}

// Runs a full push and pull against a bearer and a Basic registry with debug logging captured in a
// file, then searches that file for secrets.
TEST_F(RegistryClientTest, DebugLogShowsNoPasswordOrToken) {
  auto issuer =
      testing_support::TokenIssuer::Start(
          env_->Join("issuer"), env_->ca(),
          {.username = "dave", .password = "Pa55-w0rd-secret", .grants = {{"*", {"pull", "push"}}}})
          .value();
  auto token_reg =
      testing_support::Registry::Start(
          env_->Join("reg1"), {.ca = &env_->ca(), .tls = true, .token_issuer = issuer.get()})
          .value();
  auto basic_reg = testing_support::Registry::Start(
                       env_->Join("reg2"),
                       {.ca = &env_->ca(), .tls = true, .htpasswd = {{"dave", "Pa55-w0rd-secret"}}})
                       .value();
  CertFile(token_reg->host(), "ca.crt", env_->ca().cert_pem());
  CertFile(basic_reg->host(), "ca.crt", env_->ca().cert_pem());
  // This is the base64 form of user and password, the same text that follows "Basic " in a request
  // header, so searching the log for it also catches a logged header value.
  std::string auth = testing_support::FakeHome::AuthValue("dave", "Pa55-w0rd-secret");
  ASSERT_THAT(env_->home().WriteConfigJSON(R"({"auths":{")" + token_reg->host() + R"(":{"auth":")" +
                                           auth + R"("},")" + basic_reg->host() + R"(":{"auth":")" +
                                           auth + R"("}}})"),
              IsOk());

  auto log = base::TempFile::Make().value();
  base::log::Level old_level = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::SetOutputFd(log.fd());
  // TRY returns from the enclosing function with a Result, which a test body cannot do, so each
  // run sits in a lambda. Failures are kept for later: an ASSERT here would leave the test with
  // the log still redirected and the level changed.
  base::Result<> pushed_token = [&]() -> base::Result<> {
    auto c = TRY(Client(*token_reg, "dave/app", "pull,push"));
    return PushAndPull(*c, "dave/app", "v1");
  }();
  base::Result<> pushed_basic = [&]() -> base::Result<> {
    auto c = TRY(Client(*basic_reg, "dave/app", "pull,push"));
    return PushAndPull(*c, "dave/app", "v1");
  }();
  // Logging goes back to standard error before the first ASSERT that could end the test.
  base::log::SetOutputFd(2);
  base::log::SetLevel(old_level);
  ASSERT_THAT(pushed_token, IsOk());
  ASSERT_THAT(pushed_basic, IsOk());

  std::string text = base::ReadFile(log.path()).value();
  // These two checks prove that debug lines did reach the file; with an empty log the searches for
  // secrets below would pass without showing anything.
  EXPECT_THAT(text, HasSubstr("level=debug"));
  EXPECT_THAT(text, HasSubstr("Ping https://" + token_reg->host() + "/v2/ status 401"));
  EXPECT_THAT(text, Not(HasSubstr("Pa55-w0rd-secret")));
  EXPECT_THAT(text, Not(HasSubstr(auth)));
  // Without this check an empty list would skip the loop and the test would pass with no token
  // examined.
  ASSERT_FALSE(issuer->IssuedTokens().empty());
  // The second search takes what follows the last dot: "aa.bb.cc" gives "cc". A token without a
  // dot is searched whole, since npos + 1 wraps to 0.
  for (const std::string& token : issuer->IssuedTokens()) {
    EXPECT_THAT(text, Not(HasSubstr(token)));
    // Not even a part of one (its signature is the last part).
    EXPECT_THAT(text, Not(HasSubstr(token.substr(token.rfind('.') + 1))));
  }
}

TEST_F(RegistryClientTest, ClientCertificatesFromTheCertificateDirectory) {
  auto reg =
      testing_support::Registry::Start(
          env_->Join("reg"), {.ca = &env_->ca(), .tls = true, .require_client_certificates = true})
          .value();
  CertFile(reg->host(), "ca.crt", env_->ca().cert_pem());
  // Made before the client certificate is written, so it has none to present, and later files do
  // not change that.
  auto without = Client(*reg, "app", "pull").value();
  // The text after the prefix is a transport error for the https request, not a response code.
  // Insecure registries are not allowed here, so no http attempt follows to replace it.
  EXPECT_THAT(without->detectProperties(Bg()),
              ErrorMessage(HasSubstr("pinging docker registry returned: Get \"https://")));

  auto client_cert = env_->ca().IssueClient("molvar-client").value();
  // Certificate and key belong together through their shared base name, "client".
  CertFile(reg->host(), "client.cert", client_cert.cert_pem);
  CertFile(reg->host(), "client.key", client_cert.key_pem);
  auto with = Client(*reg, "team/app", "pull,push").value();
  ASSERT_THAT(PushAndPull(*with, "team/app", "v1"), IsOk());

  // DockerCertPath serves every host without the host appended.
  types::SystemContext one_dir = env_->sys();
  one_dir.DockerCertPath = env_->cert_dir() + "/" + reg->host();
  // Points the per-host lookup at a directory without certificates, so the ping below can succeed
  // only through DockerCertPath.
  one_dir.DockerPerHostCertDirPath = env_->Join("nowhere");
  auto c = newDockerClient(&one_dir, *Ref(reg->host() + "/team/app:v1"), false, "pull").value();
  // The ping is enough: the registry demands the client certificate during the connection, before
  // it answers any request.
  ASSERT_THAT(c->detectProperties(Bg()), IsOk());
}

TEST_F(RegistryClientTest, PlainHTTPRegistryOnlyWhenInsecureIsAllowed) {
  auto reg = testing_support::Registry::Start(env_->Join("reg"), {}).value();
  auto secure = Client(*reg, "app", "pull,push").value();
  EXPECT_THAT(secure->detectProperties(Bg()),
              ErrorMessage(HasSubstr("pinging docker registry returned")));
  // Has no effect on `secure`, which copied the context when it was made; the next client picks it
  // up.
  env_->sys().DockerInsecureSkipTLSVerify = true;
  auto c = Client(*reg, "app", "pull,push").value();
  ASSERT_THAT(PushAndPull(*c, "app", "v1"), IsOk());
  // The https ping failed against the plain server and the http one succeeded, so the scheme of
  // the successful ping was kept.
  EXPECT_EQ(c->scheme(), "http");
}

TEST_F(RegistryClientTest, Socks5ProxyFromTheEnvironment) {
  auto reg =
      testing_support::Registry::Start(env_->Join("reg"), {.ca = &env_->ca(), .tls = true}).value();
  CertFile(reg->host(), "ca.crt", env_->ca().cert_pem());
  // The password contains a colon, the character that also separates user from password in a URL,
  // so a wrong split would fail the proxy's login.
  auto socks = testing_support::Socks5Proxy::Start("proxyuser", "proxy:pw").value();
  {
    ScopedEnv all("all_proxy", socks->url());
    auto c = Client(*reg, "app", "pull,push").value();
    // This makes ten registry requests: one ping, three for each of the two blobs, then the
    // manifest's PUT and GET and the layer's GET. The bound of 8 below leaves some room while
    // still ruling out one shared connection.
    ASSERT_THAT(PushAndPull(*c, "app", "v1"), IsOk());
    // Every request opened its own connection through the proxy.
    EXPECT_GE(socks->ConnectionCount(), 8u);
    for (const std::string& t : socks->Targets()) EXPECT_EQ(t, reg->host());
  }
  // The blocks below compare with this total: a request that succeeds while the count stands still
  // did not pass through the proxy.
  size_t before = socks->ConnectionCount();
  {
    ScopedEnv all("ALL_PROXY", socks->url());
    // Exempts the loopback address from the proxy that ALL_PROXY names, with another entry in
    // front of it so that the list has to be split at the comma.
    ScopedEnv no("no_proxy", "example.com,127.0.0.1");
    auto c = Client(*reg, "app", "pull").value();
    // IsOk here means that a reply arrived. Its status is not checked, as the repository need not
    // exist for this client to show which way it connected.
    ASSERT_THAT(c->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr), IsOk());
    EXPECT_EQ(socks->ConnectionCount(), before);
  }
  {
    // A variable naming another scheme dials directly.
    ScopedEnv all("all_proxy", "http://127.0.0.1:1");
    auto c = Client(*reg, "app", "pull").value();
    // Had the variable been taken for a proxy, the connection would have gone to port 1 instead of
    // the registry. Success therefore shows a direct dial, and the count shows that the SOCKS
    // proxy was not used either.
    ASSERT_THAT(c->makeRequest(Bg(), "GET", "/v2/app/tags/list", {}, nullptr), IsOk());
    EXPECT_EQ(socks->ConnectionCount(), before);
  }
}

}  // namespace
}  // namespace image::docker
