// The docker transport against a real registry (Debian's docker-registry
// over TLS with token authentication): images pushed through the
// destination and read back through the source, with lookaside
// signatures, tag lists, foreign layers and deletion; and deletions
// against scripted registries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/digest.h"
#include "base/fd.h"
#include "image/docker/docker_image.h"
#include "image/docker/docker_image_dest.h"
#include "image/docker/docker_image_src.h"
#include "image/docker/docker_transport.h"
#include "image/docker/transport_test_fixture.h"
#include "image/manifest/manifest.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One image's bytes.
struct TestImage {
  std::string layer, config, manifest;
  types::BlobInfo layer_info, config_info;
};

TestImage MakeImage(unsigned seed, const std::string& foreign_url = "") {
  TestImage img;
  img.layer = RandomBytes(1 << 20, seed);
  img.config = fmt::format(
      R"({{"architecture":"amd64","os":"linux","rootfs":{{"type":"layers","diff_ids":["sha256:{}"]}}}})",
      std::string(64, 'a' + seed % 6));
  img.layer_info = {.Digest = base::digest::FromBytes(img.layer),
                    .Size = int64_t(img.layer.size())};
  img.config_info = {.Digest = base::digest::FromBytes(img.config),
                     .Size = int64_t(img.config.size())};
  std::string layers = fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})",
                                   manifest::Schema2LayerType, img.layer.size(),
                                   img.layer_info.Digest.String());
  if (!foreign_url.empty()) {
    layers += fmt::format(R"(,{{"mediaType":"{}","size":7,"digest":"{}","urls":["{}"]}})",
                          manifest::Schema2ForeignLayerType,
                          base::digest::FromBytes("foreign").String(), foreign_url);
  }
  img.manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
      manifest::Schema2ManifestType, manifest::Schema2ConfigType, img.config.size(),
      img.config_info.Digest.String(), layers);
  return img;
}

class RegistryTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    issuer_ = testing_support::TokenIssuer::Start(
                  env_->Join("issuer"), env_->ca(),
                  {.username = "alice", .password = "s3cret", .grants = {{"*", {"pull", "push", "delete"}}}})
                  .value();
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"),
                    {.ca = &env_->ca(),
                     .tls = true,
                     .token_issuer = issuer_.get(),
                     .allowed_manifest_urls = {"^https://127\\.0\\.0\\.1:"}})
                    .value();
    ASSERT_THAT(env_->TrustCA(registry_->host()), IsOk());
    ASSERT_THAT(env_->home().WriteConfigJSON(
                    R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                    testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("}}})"),
                IsOk());
  }

  std::string Name(const std::string& rest) { return registry_->host() + "/" + rest; }

  base::Result<> Push(dockerImageDestination& dest, const TestImage& img,
                      const std::vector<std::string>& signatures = {}) {
    base::io::StringReader layer(img.layer);
    types::BlobInfo stored = TRY(dest.PutBlob(layer, img.layer_info));
    if (!(stored == img.layer_info)) return base::Error::New("layer stored differently");
    base::io::StringReader config(img.config);
    stored = TRY(dest.PutBlob(config, img.config_info));
    if (!(stored == img.config_info)) return base::Error::New("config stored differently");
    TRY(dest.PutManifest(img.manifest));
    TRY(dest.PutSignatures(signatures));
    TRY(dest.Commit());
    return dest.Close();
  }

  std::unique_ptr<testing_support::TokenIssuer> issuer_;
  std::unique_ptr<testing_support::Registry> registry_;
};

TEST_F(RegistryTransportTest, PushedImagesPullBackByteForByte) {
  std::string sigstore = UseFileLookaside();
  TestImage img = MakeImage(1);
  ASSERT_THAT(Push(*Destination(Name("ns/app:v1")), img, {"sig-one", "sig-two"}), IsOk());

  // A second push finds every blob: the streams are not even read.
  auto again = Destination(Name("ns/app:v2"));
  base::io::StringReader layer(img.layer);
  EXPECT_THAT(again->PutBlob(layer, img.layer_info), IsOkAndHolds(img.layer_info));
  EXPECT_EQ(layer.Remaining(), img.layer.size());
  ASSERT_THAT(Push(*again, img), IsOk());

  base::digest::Digest manifest_digest = base::digest::FromBytes(img.manifest);
  std::string sig_dir =
      fmt::format("{}/ns/app@sha256={}", sigstore, std::string(manifest_digest.Hex()));
  EXPECT_EQ(base::ReadFile(sig_dir + "/signature-1").value(), "sig-one");
  EXPECT_EQ(base::ReadFile(sig_dir + "/signature-2").value(), "sig-two");

  for (std::string name : {Name("ns/app:v1"), Name("ns/app@" + manifest_digest.String())}) {
    SCOPED_TRACE(name);
    auto src = Source(name);
    auto m = src->GetManifest();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->bytes, img.manifest);
    EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
    auto target = src->GetTargetManifest(manifest_digest);
    ASSERT_THAT(target, IsOk());
    EXPECT_EQ(target->bytes, img.manifest);
    for (const auto& [info, bytes] : {std::pair{img.layer_info, img.layer},
                                      std::pair{img.config_info, img.config}}) {
      auto blob = src->GetBlob(info);
      ASSERT_THAT(blob, IsOk());
      EXPECT_EQ(blob->size, info.Size);
      EXPECT_EQ(base::digest::FromReader(*blob->stream).value(), info.Digest);
      EXPECT_THAT(blob->stream->Close(), IsOk());
    }
    EXPECT_THAT(src->GetSignatures(base::Context::Background()),
                IsOkAndHolds(ElementsAre("sig-one", "sig-two")));
    EXPECT_THAT(src->GetRepositoryTags(), IsOkAndHolds(UnorderedElementsAre("v1", "v2")));
    EXPECT_THAT(src->Close(), IsOk());
  }
  EXPECT_THAT(Source(Name("ns/app:v1"))->GetBlob(types::BlobInfo{
                  .Digest = base::digest::FromBytes("never pushed")}),
              ErrorMessage("Invalid status code returned when fetching blob 404"));
}

TEST_F(RegistryTransportTest, NewImageParsesTheImageAndListsTags) {
  TestImage img = MakeImage(4);
  ASSERT_THAT(Push(*Destination(Name("img/app:v1")), img), IsOk());
  ASSERT_THAT(Push(*Destination(Name("img/app:v2")), img), IsOk());

  auto opened = Ref(Name("img/app:v1"))->NewImage(&env_->sys());
  ASSERT_THAT(opened, IsOk());
  auto* image = dynamic_cast<Image*>(opened->get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->SourceRefFullName(), Name("img/app"));
  EXPECT_EQ(image->Reference().StringWithinTransport(), "//" + Name("img/app:v1"));
  EXPECT_THAT(image->LayerInfos(), ElementsAre(img.layer_info));
  EXPECT_EQ(image->ConfigInfo().Digest, img.config_info.Digest);
  EXPECT_THAT(image->ConfigBlob(), IsOkAndHolds(img.config));
  auto inspect = image->Inspect();
  ASSERT_THAT(inspect, IsOk());
  EXPECT_EQ(inspect->Architecture, "amd64");
  EXPECT_THAT(inspect->Layers, ElementsAre(img.layer_info.Digest));
  EXPECT_THAT(image->GetRepositoryTags(), IsOkAndHolds(UnorderedElementsAre("v1", "v2")));
  EXPECT_THAT(image->Close(), IsOk());

  EXPECT_THAT(Ref(Name("img/none:v1"))->NewImage(&env_->sys()),
              ErrorMessage(HasSubstr("manifest unknown")));
}

TEST_F(RegistryTransportTest, ForeignLayersAreFetchedWithoutAuthorization) {
  auto foreign = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/blobs/foreign") return HTTPServerResponse{.body = "foreign"};
    return HTTPServerResponse{.status = 404};
  });
  TestImage img = MakeImage(2, foreign->URL("/blobs/foreign"));
  ASSERT_THAT(Push(*Destination(Name("team/app:v1")), img), IsOk());

  auto src = Source(Name("team/app:v1"));
  // The registry's requests are authenticated with a token by now.
  ASSERT_THAT(src->GetManifest(), IsOk());
  auto blob = src->GetBlob(types::BlobInfo{.Digest = base::digest::FromBytes("foreign"),
                                           .Size = 7,
                                           .URLs = {foreign->URL("/blobs/foreign")}});
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(blob->size, 7);
  EXPECT_EQ(base::io::ReadAll(*blob->stream).value(), "foreign");

  ASSERT_EQ(foreign->Requests().size(), 1u);
  EXPECT_FALSE(foreign->Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(foreign->Requests()[0].Header("Docker-Distribution-API-Version"), "registry/2.0");
  EXPECT_GE(issuer_->TokenRequests(), 1u);
}

TEST_F(RegistryTransportTest, DeleteImageRemovesTheManifestAndItsLookasideSignatures) {
  std::string sigstore = UseFileLookaside();
  TestImage img = MakeImage(3);
  ASSERT_THAT(Push(*Destination(Name("del/app:v1")), img, {"s1", "s2", "s3"}), IsOk());
  std::string sig_dir = fmt::format("{}/del/app@sha256={}", sigstore,
                                    std::string(base::digest::FromBytes(img.manifest).Hex()));
  ASSERT_TRUE(std::filesystem::exists(sig_dir + "/signature-3"));

  size_t tokens = issuer_->TokenRequests();
  ASSERT_THAT(Ref(Name("del/app:v1"))->DeleteImage(&env_->sys()), IsOk());
  ASSERT_EQ(issuer_->TokenRequests(), tokens + 1);
  EXPECT_EQ(issuer_->Requests().back().QueryParam("scope"), "repository:del/app:pull,push,delete");
  EXPECT_THAT(Source(Name("del/app:v1"))->GetManifest(), ErrorMessage(HasSubstr("manifest unknown")));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(std::filesystem::exists(fmt::format("{}/signature-{}", sig_dir, n))) << n;
  }
  // Blobs stay; only the manifest goes.
  auto dest = Destination(Name("del/app:v1"));
  EXPECT_TRUE(dest->HasBlob(img.layer_info)->present);

  EXPECT_THAT(Ref(Name("del/app:v1"))->DeleteImage(&env_->sys()),
              ErrorMessage(fmt::format("Unable to delete {}/del/app:v1. Image may not exist or is "
                                       "not stored with a v2 Schema in a v2 registry",
                                       registry_->host())));
}

class DeleteImageTest : public TransportTest {};

TEST_F(DeleteImageTest, FailuresOfTheManifestRequests) {
  const std::string digest = base::digest::FromBytes("m").String();
  struct Case {
    int get_status;
    int delete_status;
    std::string message;  // "%h" is the server's host
  };
  const Case cases[] = {
      // The image may be there, but only as a schema-1 manifest.
      {404, 202,
       "Unable to delete %h/app:v1. Image may not exist or is not stored with a v2 Schema in a v2 "
       "registry"},
      {500, 202, "Failed to delete %h/app:v1: get body (500 Internal Server Error)"},
      {200, 400, "Failed to delete /v2/app/manifests/" + digest + ": delete body (400 Bad Request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto server = TLSServer([&](const HTTPServerRequest& r) {
      if (r.path == "/v2/") return PingReply();
      if (r.method == "GET" && r.path == "/v2/app/manifests/v1") {
        return HTTPServerResponse{.status = c.get_status,
                                  .headers = {{"Docker-Content-Digest", digest}},
                                  .body = c.get_status == 200 ? "m" : "get body"};
      }
      if (r.method == "DELETE") return HTTPServerResponse{.status = c.delete_status, .body = "delete body"};
      return HTTPServerResponse{.status = 400};
    });
    std::string want = c.message;
    if (size_t at = want.find("%h"); at != std::string::npos) want.replace(at, 2, server->host());
    EXPECT_THAT(Ref(server->host() + "/app:v1")->DeleteImage(&env_->sys()), ErrorMessage(want));
    size_t deletes = 0;
    for (const HTTPServerRequest& r : server->Requests()) {
      if (r.path == "/v2/app/manifests/v1") {
        EXPECT_THAT(r.HeaderValues("Accept"), ElementsAre(manifest::Schema2ManifestType));
      }
      deletes += r.method == "DELETE";
    }
    EXPECT_EQ(deletes, c.get_status == 200 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace image::docker
