// The registry fixtures of src/testing, driven through the HTTP client:
// each variant answers as a real registry does, and the token issuer's
// tokens are accepted only for the scopes it granted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "image/docker/http.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using testing_support::IsOk;

// Runs the fixture servers on the local side of real HTTP exchanges and checks status codes and
// headers. SetUp makes a fresh directory and a certificate authority inside it, and trusted_ is
// the client transport that accepts certificates signed by that authority. Each test starts its
// own registry under dir_, and sends requests with Get or, where a failed handshake or a client
// certificate matters, with an HTTPClient of its own.
class RegistryFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::TempDir::Make().value();
    ca_ = testing_support::TestCA::Make(dir_.Join("pki")).value();
    trusted_.tls.root_cas = std::vector<std::string>{ca_.cert_pem()};
  }

  // Fails the test when no response arrives at all; an HTTP error status such as 401 is still a
  // response and is left to the caller. An empty authorization sends no such header, which is how
  // the tests act as an anonymous client.
  HTTPResponse Get(const std::string& url, const std::string& authorization = "") {
    HTTPRequest req{.url = URL::Parse(url).value()};
    if (!authorization.empty()) req.header.Set("Authorization", authorization);
    auto r = HTTPClient(trusted_).Do(req);
    EXPECT_THAT(r, IsOk());
    return std::move(*r);
  }

  base::TempDir dir_;
  testing_support::TestCA ca_;
  Transport trusted_;
};

TEST_F(RegistryFixtureTest, PlainHTTP) {
  auto reg = testing_support::Registry::Start(dir_.Join("reg"), {});
  ASSERT_THAT(reg, IsOk());
  HTTPResponse r = Get((*reg)->url() + "/v2/");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.header.Get("Docker-Distribution-API-Version"), "registry/2.0");
  EXPECT_EQ((*reg)->url().substr(0, 7), "http://");
}

TEST_F(RegistryFixtureTest, TLSWithHtpasswd) {
  auto reg = testing_support::Registry::Start(
      dir_.Join("reg"), {.ca = &ca_, .tls = true, .htpasswd = {{"alice", "s3cret"}}});
  ASSERT_THAT(reg, IsOk());
  HTTPResponse anon = Get((*reg)->url() + "/v2/");
  EXPECT_EQ(anon.status_code, 401);
  EXPECT_THAT(anon.header.Get("WWW-Authenticate"), HasSubstr("Basic realm="));
  std::string good = "Basic " + base::EncodeBase64("alice:s3cret");
  std::string bad = "Basic " + base::EncodeBase64("alice:wrong");
  EXPECT_EQ(Get((*reg)->url() + "/v2/", good).status_code, 200);
  EXPECT_EQ(Get((*reg)->url() + "/v2/", bad).status_code, 401);
}

TEST_F(RegistryFixtureTest, TLSWithTokensLimitedToGrantedScopes) {
  auto issuer = testing_support::TokenIssuer::Start(
      dir_.Join("issuer"), ca_,
      {.username = "alice", .password = "s3cret", .grants = {{"alice/app", {"pull"}}}});
  ASSERT_THAT(issuer, IsOk());
  auto reg = testing_support::Registry::Start(
      dir_.Join("reg"), {.ca = &ca_, .tls = true, .token_issuer = issuer->get()});
  ASSERT_THAT(reg, IsOk());

  // The first request carries no token, so the registry has to name the issuer's realm in its
  // challenge. That is the address a client would ask next.
  HTTPResponse challenge = Get((*reg)->url() + "/v2/alice/app/tags/list");
  EXPECT_EQ(challenge.status_code, 401);
  EXPECT_THAT(challenge.header.Get("WWW-Authenticate"),
              HasSubstr("Bearer realm=\"" + (*issuer)->realm() + "\""));

  auto token_for = [&](const std::string& scope) {
    // The scope asks for pull and push although the grant is pull alone. The issuer still answers
    // 200, so asking for too much is not an error in itself.
    HTTPResponse t = Get((*issuer)->realm() + "?scope=" + scope + "&service=test-registry",
                         "Basic " + base::EncodeBase64("alice:s3cret"));
    EXPECT_EQ(t.status_code, 200);
    base::Json reply = base::ParseJson(base::io::ReadAll(*t.body).value()).value();
    return reply["token"].get<std::string>();
  };
  // Pulling is granted; the registry answers the tag list (404: no such
  // repository yet) instead of asking again.
  std::string pull = token_for("repository:alice/app:pull,push");
  EXPECT_EQ(Get((*reg)->url() + "/v2/alice/app/tags/list", "Bearer " + pull).status_code, 404);
  // The same token does not reach another repository.
  EXPECT_EQ(Get((*reg)->url() + "/v2/bob/app/tags/list", "Bearer " + pull).status_code, 401);
  // Wrong credentials get no token.
  HTTPResponse refused =
      Get((*issuer)->realm() + "?scope=repository:alice/app:pull&service=test-registry",
          "Basic " + base::EncodeBase64("alice:nope"));
  EXPECT_EQ(refused.status_code, 401);
  // One request came from token_for and one was the refused login, so a request with wrong
  // credentials is counted too.
  EXPECT_EQ((*issuer)->TokenRequests(), 2u);
}

TEST_F(RegistryFixtureTest, TLSRequiringClientCertificates) {
  auto reg = testing_support::Registry::Start(
      dir_.Join("reg"), {.ca = &ca_, .tls = true, .require_client_certificates = true});
  ASSERT_THAT(reg, IsOk());
  HTTPRequest req{.url = URL::Parse((*reg)->url() + "/v2/").value()};
  // trusted_ already accepts the server's certificate, so what is missing here is the client's
  // own. The refusal comes back as an error from Do, not as a response with a status.
  EXPECT_THAT(HTTPClient(trusted_).Do(req), testing_support::ErrorMessage(HasSubstr("Get ")));
  auto alice = ca_.IssueClient("alice").value();
  // A copy, so that trusted_ itself stays without a client certificate.
  Transport with_cert = trusted_;
  with_cert.tls.certificates = {{alice.cert_pem, alice.key_pem}};
  auto r = HTTPClient(with_cert).Do(req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status_code, 200);
}

}  // namespace
}  // namespace image::docker
