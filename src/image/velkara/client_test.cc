#include "image/velkara/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fd.h"
#include "testing/cluster_image_api.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ClusterImageAPI;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::StatusJSON;

const base::Context& Bg() { return base::Context::Background(); }

std::unique_ptr<velkaraReference> Ref(const std::string& text) {
  auto r = newReference(docker::reference::AsNamedTagged(
      docker::reference::ParseNormalizedNamed(text).value()));
  return std::move(r.value());
}

// A cluster API of our own over TLS with a bearer token, and a KUBECONFIG
// that names it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing_support::RegistryTestEnv::Make().value();
    api_ = ClusterImageAPI::Start({.ca = &env_->ca(), .token = kToken}).value();
    WriteConfig("    server: " + api_->URL() + "\n    certificate-authority: " +
                    env_->ca().cert_path() + "\n",
                "    token: " + std::string(kToken) + "\n");
  }

  void WriteConfig(const std::string& cluster, const std::string& user) {
    std::string path = env_->Join("kubeconfig");
    ASSERT_THAT(base::WriteFile(path, "clusters:\n- name: c\n  cluster:\n" + cluster +
                                          "users:\n- name: u\n  user:\n" + user +
                                          "contexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                                          "current-context: x\n"),
                IsOk());
    kubeconfig_.reset();  // restores the old value before the new one is set
    kubeconfig_ = std::make_unique<ScopedEnv>("KUBECONFIG", path);
  }

  std::unique_ptr<velkaraClient> Client(const std::string& ref = "reg.example:5000/ns/app:prod") {
    auto c = newVelkaraClient(*Ref(ref));
    EXPECT_THAT(c, IsOk());
    return c.ok() ? std::move(*c) : nullptr;
  }

  static constexpr const char* kToken = "t0ken-s3cret";
  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<ClusterImageAPI> api_;
  std::unique_ptr<ScopedEnv> kubeconfig_;
};

TEST_F(ClientTest, DoRequestStatusRules) {
  auto c = Client();
  ASSERT_NE(c, nullptr);
  std::string failure = StatusJSON("Failure", "it broke", 500);
  struct Case {
    int code;
    std::string body;
    std::string message;  // empty: succeeds with the body
    bool fails = false;
  };
  const Case cases[] = {
      {200, "anything at all", ""},
      {201, failure, ""},  // a success code wins over a failing status object
      {204, "", ""},
      {206, "[1]", ""},
      {101, failure, "it broke", true},
      {101, StatusJSON("Success", "fine", 0), ""},
      {101, "not json", ""},
      {404, StatusJSON("Failure", "imagestreams \"app\" not found", 404),
       "imagestreams \"app\" not found", true},
      {404, StatusJSON("Failure", "", 404), "", true},  // an empty message, as it is
      {409, StatusJSON("Success", "odd", 409), "odd", true},
      {500, "<html>oops</html>", "HTTP error: status code: 500, body: <html>oops</html>", true},
      {400, R"({"status":"Failure","code":"x"})", "HTTP error: status code: 400, body: "
                                                   R"({"status":"Failure","code":"x"})",
       true},  // not such a record: the code has the wrong type
      {403, R"({"message":"no status"})",
       R"(HTTP error: status code: 403, body: {"message":"no status"})", true},
      {207, "multi", "HTTP error: status code: 207, body: multi", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.code) + " " + tc.body);
    api_->SetOverride([&](const HTTPServerRequest&) {
      return HTTPServerResponse{.status = tc.code, .body = tc.body};
    });
    auto r = c->doRequest(Bg(), "GET", "/velapi/v1/x", nullptr);
    if (!tc.fails) {
      EXPECT_THAT(r, testing_support::IsOkAndHolds(tc.body));
    } else {
      EXPECT_THAT(r, ErrorMessage(tc.message));
    }
  }
  // A failing status object stays reachable as the error's detail.
  api_->SetOverride([&](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 404, .body = StatusJSON("Failure", "gone", 404)};
  });
  auto r = c->doRequest(Bg(), "GET", "/velapi/v1/x", nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<status>(), nullptr);
  EXPECT_EQ(r.error().As<status>()->Code, 404);
}

TEST_F(ClientTest, DoRequestSendsCredentialsAndHeaders) {
  auto c = Client();
  ASSERT_NE(c, nullptr);
  api_->SetOverride([](const HTTPServerRequest&) { return HTTPServerResponse{.status = 200}; });
  ASSERT_THAT(c->doRequest(Bg(), "GET", "/velapi/v1/get", nullptr), IsOk());
  std::string body = R"({"a":1})";
  ASSERT_THAT(c->doRequest(Bg(), "POST", "/velapi/v1/post", &body), IsOk());
  auto requests = api_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const HTTPServerRequest& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Accept"), "application/json, */*");
    EXPECT_EQ(r.Header("User-Agent"), "vantor/0.1.0-dev");
  }
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST_F(ClientTest, TheRequestPathReplacesTheServerPathOnly) {
  WriteConfig("    server: " + api_->URL() + "/some/prefix?keep=1\n    certificate-authority: " +
                  env_->ca().cert_path() + "\n",
              "    token: " + std::string(kToken) + "\n");
  auto c = Client();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->baseURL().Path(), "/some/prefix");
  api_->SetOverride([](const HTTPServerRequest&) { return HTTPServerResponse{.status = 200}; });
  ASSERT_THAT(c->doRequest(Bg(), "GET", "/velapi/v1/x", nullptr), IsOk());
  // The configured server's query went with its path; the request path
  // stands alone.
  EXPECT_EQ(api_->Requests().back().target, "/velapi/v1/x");
}

TEST_F(ClientTest, BasicCredentialsOverHTTPS) {
  auto api = ClusterImageAPI::Start({.ca = &env_->ca(), .username = "alice", .password = "pw:1"})
                 .value();
  WriteConfig("    server: " + api->URL() + "\n    certificate-authority-data: " +
                  base::EncodeBase64(env_->ca().cert_pem()) + "\n",
              "    username: alice\n    password: 'pw:1'\n");
  auto c = Client();
  ASSERT_NE(c, nullptr);
  api->SetStream("ns", "app", {});
  EXPECT_THAT(c->doRequest(Bg(), "GET", imageStreamPath("ns", "app"), nullptr), IsOk());
  auto basic = testing_support::ParseBasicAuth(api->Requests().back().Header("Authorization"));
  ASSERT_TRUE(basic.has_value());
  EXPECT_EQ(basic->first, "alice");
  EXPECT_EQ(basic->second, "pw:1");
}

TEST_F(ClientTest, APlainHTTPServerNeverReceivesCredentials) {
  auto plain = ClusterImageAPI::Start({}).value();
  for (const std::string& user : {"    token: " + std::string(kToken) + "\n",
                                 std::string("    username: alice\n    password: pw\n")}) {
    SCOPED_TRACE(user);
    WriteConfig("    server: " + plain->URL() + "\n", user);
    auto c = Client();
    ASSERT_NE(c, nullptr);
    plain->SetStream("ns", "app", {});
    EXPECT_THAT(c->doRequest(Bg(), "GET", imageStreamPath("ns", "app"), nullptr), IsOk());
    EXPECT_FALSE(plain->Requests().back().HasHeader("Authorization"));
  }
}

TEST_F(ClientTest, WrongTokenIsTheAPIsStatusMessage) {
  WriteConfig("    server: " + api_->URL() + "\n    certificate-authority: " +
                  env_->ca().cert_path() + "\n",
              "    token: wrong\n");
  auto c = Client();
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(c->doRequest(Bg(), "GET", imageStreamPath("ns", "app"), nullptr),
              ErrorMessage("Unauthorized"));
}

TEST_F(ClientTest, GetImageReadsTheImageOfTheStream) {
  auto c = Client("reg.example:5000/ns/app:prod");
  ASSERT_NE(c, nullptr);
  const std::string digest = "sha256:" + std::string(64, 'a');
  api_->SetImage(digest, {{digest + "@1", "tessal", "sig-one"}, {digest + "@2", "other", "x"}});
  auto image = c->getImage(Bg(), digest);
  ASSERT_THAT(image, IsOk());
  EXPECT_EQ(image->Metadata.Name, digest);
  ASSERT_EQ(image->Signatures.size(), 2u);
  EXPECT_EQ(image->Signatures[0].Metadata.Name, digest + "@1");
  EXPECT_EQ(image->Signatures[0].Type, "tessal");
  EXPECT_EQ(image->Signatures[0].Content, "sig-one");
  EXPECT_EQ(api_->Requests().back().path,
            "/velapi/v1/namespaces/ns/imagestreamimages/app@" + digest);

  EXPECT_THAT(c->getImage(Bg(), "sha256:" + std::string(64, 'b')),
              ErrorMessage("imagestreamimages.image \"app@sha256:" + std::string(64, 'b') +
                           "\" not found"));
  api_->SetOverride([](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 200, .body = "[]"};
  });
  EXPECT_THAT(c->getImage(Bg(), digest), ErrorMessage(HasSubstr("cannot unmarshal array")));
  api_->SetOverride([](const HTTPServerRequest&) {
    return HTTPServerResponse{.status = 200, .body = R"({"image":{"signatures":[{"content":"!"}]}})"};
  });
  EXPECT_THAT(c->getImage(Bg(), digest), ErrorMessage(HasSubstr("illegal base64 data")));
}

TEST_F(ClientTest, ConvertDockerImageReferenceMovesToTheReferenceHost) {
  auto c = Client("reg.example:5000/ns/app:prod");
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(c->convertDockerImageReference("elsewhere.example/ns/app@sha256:abc"),
              testing_support::IsOkAndHolds(std::string("reg.example:5000/ns/app@sha256:abc")));
  EXPECT_THAT(c->convertDockerImageReference("/x"),
              testing_support::IsOkAndHolds(std::string("reg.example:5000/x")));
  EXPECT_THAT(c->convertDockerImageReference("no-slash"),
              ErrorMessage("Invalid format of docker reference no-slash: missing '/'"));
}

TEST_F(ClientTest, ConfigurationAndConnectionErrorsComeBackUnchanged) {
  WriteConfig("    server: https://a\n", "    token: t\n    username: u\n");
  EXPECT_THAT(newVelkaraClient(*Ref("reg.example/ns/app:prod")),
              ErrorMessage("invalid configuration: more than one authentication method found for "
                           "u; found [token basicAuth], only one is allowed"));
  WriteConfig("    server: api.example/prefix\n", "    {}\n");
  EXPECT_THAT(newVelkaraClient(*Ref("reg.example/ns/app:prod")),
              ErrorMessage("host must be a URL or a host:port pair: \"api.example/prefix\""));
  WriteConfig("    server: https://a\n    insecure-skip-tls-verify: true\n"
              "    certificate-authority-data: " + base::EncodeBase64("pem") + "\n",
              "    {}\n");
  EXPECT_THAT(newVelkaraClient(*Ref("reg.example/ns/app:prod")),
              ErrorMessage("specifying a root certificates file with the insecure flag is not "
                           "allowed"));
}

TEST_F(ClientTest, DebugLogShowsNoSecrets) {
  auto key = env_->ca().IssueClient("alice").value();
  WriteConfig("    server: " + api_->URL() + "\n    certificate-authority: " +
                  env_->ca().cert_path() + "\n",
              "    token: " + std::string(kToken) + "\n    client-certificate-data: " +
                  base::EncodeBase64(key.cert_pem) + "\n    client-key-data: " +
                  base::EncodeBase64(key.key_pem) + "\n");
  testing_support::LogCapture log;
  auto c = Client();
  ASSERT_NE(c, nullptr);
  api_->SetStream("ns", "app", {{"prod", {{"x/ns/app@sha256:1", "sha256:1"}}}});
  std::string body = R"({"kind":"ImageSignature"})";
  ASSERT_THAT(c->doRequest(Bg(), "GET", imageStreamPath("ns", "app"), nullptr), IsOk());
  (void)c->doRequest(Bg(), "POST", kImageSignaturesPath, &body);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("cmdConfig: "));
  EXPECT_THAT(text, HasSubstr("restConfig: "));
  EXPECT_THAT(text, HasSubstr("URL: "));
  EXPECT_THAT(text, HasSubstr("GET " + api_->URL() + "/velapi/v1/namespaces/ns/imagestreams/app"));
  EXPECT_THAT(text, HasSubstr("Got body: "));
  EXPECT_THAT(text, HasSubstr("Will send body: "));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  // Neither the key's PEM nor its base64 form.
  std::string key_line = key.key_pem.substr(key.key_pem.find('\n') + 1, 40);
  EXPECT_THAT(text, Not(HasSubstr(key_line)));
  EXPECT_THAT(text, Not(HasSubstr(base::EncodeBase64(key.key_pem).substr(0, 40))));
}

TEST(RecordsTest, SignatureKeysInOrderAndEmptyValuesLeftOut) {
  imageSignature s{.Kind = "ImageSignature",
                   .APIVersion = "v1",
                   .Metadata = {.Name = "sha256:1@ab"},
                   .Type = "tessal",
                   .Content = "<sig>"};
  EXPECT_EQ(base::ToJson(s).value(),
            R"({"kind":"ImageSignature","apiVersion":"v1","metadata":{"name":"sha256:1@ab"},)"
            R"("type":"tessal","content":"PHNpZz4="})");
  EXPECT_EQ(base::ToJson(imageSignature{}).value(), R"({"metadata":{},"type":"","content":""})");
  objectMeta m{.Name = "n",
               .Generation = 2,
               .DeletionGracePeriodSeconds = 0,
               .Labels = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(base::ToJson(m).value(),
            R"({"name":"n","generation":2,"deletionGracePeriodSeconds":0,"labels":{"a":"1","b":"2"}})");
  EXPECT_EQ(base::ToJson(status{.Status = "Failure", .Code = 3}).value(),
            R"({"status":"Failure","code":3})");

  imageStream is;
  ASSERT_THAT(base::FromJson(R"({"Status":{"tags":[{"tag":"a","items":null},)"
                             R"({"TAG":"b","items":[{"dockerImageReference":"h/n/s@d","image":"d",)"
                             R"("extra":1}]}]}})",
                             &is),
              IsOk());
  ASSERT_EQ(is.Status.Tags.size(), 2u);
  EXPECT_TRUE(is.Status.Tags[0].Items.empty());
  EXPECT_EQ(is.Status.Tags[1].Tag, "b");
  EXPECT_EQ(is.Status.Tags[1].Items[0].DockerImageReference, "h/n/s@d");
}

}  // namespace
}  // namespace image::velkara
