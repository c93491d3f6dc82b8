// Copies into, out of and between repositories of a real registry
// (Debian's docker-registry over TLS with token authentication) through
// the docker transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/copy/copy.h"
#include "image/copy/test_util.h"
#include "image/docker/docker_transport.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::copy {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AcceptAnything;
using testing::AddSchema2Image;
using testing::Gunzip;
using testing::Gzip;
using testing::HandingReference;
using testing::Tar;
using testing_support::ErrorMessage;
using testing_support::FakeImageSource;
using testing_support::IsOk;
using testing_support::RecordingImageDestination;

// The digest in its text form, as manifests and error messages show it.
std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }

// Gives each test its own registry and token issuer, and a context that trusts and can log in to
// that registry. The members are destroyed in reverse order, so the registry stops before the
// issuer it relies on, and the environment they both use goes last.
class RegistryCopyTest : public ::testing::Test {
 protected:
  // The order matters: the environment supplies the directories and the CA, the issuer must exist
  // before the registry that is given it, and trust and credentials are stored under the host name
  // of the running registry.
  void SetUp() override {
    env_ = testing_support::RegistryTestEnv::Make().value();
    // The one account may pull and push in every repository, so the tests can use names freely.
    issuer_ = testing_support::TokenIssuer::Start(
                  env_->Join("issuer"), env_->ca(),
                  {.username = "alice", .password = "s3cret", .grants = {{"*", {"pull", "push"}}}})
                  .value();
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"),
                    {.ca = &env_->ca(), .tls = true, .token_issuer = issuer_.get()})
                    .value();
    ASSERT_THAT(env_->TrustCA(registry_->host()), IsOk());
    // The credentials are keyed by the registry's host and match the issuer's account.
    ASSERT_THAT(env_->home().WriteConfigJSON(
                    R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                    testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("}}})"),
                IsOk());
    ctx_ = std::make_shared<types::SystemContext>(env_->sys());
  }

  // The reference has the form "//host/repo:tag". EXPECT is used because ASSERT cannot appear in a
  // function that returns a value.
  std::unique_ptr<types::ImageReference> Ref(const std::string& repo) {
    auto r = docker::ParseReference("//" + registry_->host() + "/" + repo);
    EXPECT_THAT(r, IsOk());
    return std::move(*r);
  }

  // Uses the same context for both sides, so either end may be the registry. Without a report
  // writer the copy runs silently.
  base::Result<> Run(const types::ImageReference& dest, const types::ImageReference& src,
                     base::io::Writer* report = nullptr) {
    auto policy = AcceptAnything();
    Options o{.ReportWriter = report, .SourceCtx = ctx_, .DestinationCtx = ctx_};
    return Image(*policy, dest, src, &o);
  }

  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<testing_support::TokenIssuer> issuer_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::shared_ptr<types::SystemContext> ctx_;
};

TEST_F(RegistryCopyTest, PushPullAndCopyBetweenRepositories) {
  const std::string tar = Tar({{"etc/hostname", "registry\n"}, {"big", std::string(100000, 'r')}});
  const std::string gz = Gzip(Tar({{"bin/tool", std::string(5000, 't')}}));
  FakeImageSource fake;
  // The layer is already compressed and goes through unchanged, so a DiffID that does not belong
  // to it must make no difference.
  const std::string manifest = AddSchema2Image(fake, {{.bytes = gz}}, {Sha("unused")});
  HandingReference fake_ref("source", &fake, nullptr);

  auto v1 = Ref("ns/app:v1");
  base::io::StringWriter report;
  ASSERT_THAT(Run(*v1, fake_ref, &report), IsOk());
  // The helper creates the config, so its digest and size are read back from the manifest.
  const std::string config = nlohmann::json::parse(manifest)["config"]["digest"];
  // The string writer is no terminal, so each blob's progress is a single plain line. Both blobs
  // are small enough for their sizes to be printed in plain bytes.
  EXPECT_EQ(report.str(), fmt::format("Getting image source signatures\n"
                                      "Copying blob {}\n{} B / {} B\n"
                                      "Copying config {}\n{} B / {} B\n"
                                      "Writing manifest to image destination\n"
                                      "Storing signatures\n",
                                      Sha(gz), gz.size(), gz.size(), config,
                                      nlohmann::json::parse(manifest)["config"]["size"].get<int>(),
                                      nlohmann::json::parse(manifest)["config"]["size"].get<int>()));

  // Registry to registry, and back out: the manifest and blobs byte for byte.
  auto v2 = Ref("other/app:v2");
  ASSERT_THAT(Run(*v2, *v1), IsOk());
  RecordingImageDestination out;
  // Keeps the destination from asking for compression, so that the stored bytes can be compared
  // with the original ones.
  out.SetShouldCompressLayers(false);
  HandingReference out_ref("out", nullptr, &out);
  ASSERT_THAT(Run(out_ref, *v2), IsOk());
  // Compared as text, not as parsed JSON, since any change of formatting would change the
  // manifest's digest.
  EXPECT_EQ(*out.manifest(), manifest);
  EXPECT_EQ(out.blobs().at(base::digest::Digest(Sha(gz))), gz);

  // An uncompressed layer is compressed for the registry, and the
  // manifest names the compressed blob.
  FakeImageSource plain;
  // For an uncompressed layer the blob digest and the DiffID are the same value.
  AddSchema2Image(plain, {{.bytes = tar}}, {Sha(tar)});
  HandingReference plain_ref("plain", &plain, nullptr);
  auto v3 = Ref("ns/app:v3");
  ASSERT_THAT(Run(*v3, plain_ref), IsOk());
  RecordingImageDestination back;
  back.SetShouldCompressLayers(false);
  HandingReference back_ref("back", nullptr, &back);
  ASSERT_THAT(Run(back_ref, *v3), IsOk());
  nlohmann::json m = nlohmann::json::parse(*back.manifest());
  // The compressed blob's digest is not known beforehand, so it is taken from the manifest that
  // came back.
  const std::string stored = m["layers"][0]["digest"];
  EXPECT_NE(stored, Sha(tar));
  // Unpacking must restore the original tar, which shows that the manifest names the right blob.
  EXPECT_EQ(Gunzip(back.blobs().at(base::digest::Digest(stored))), tar);
}

// The source serves valid gzip data, but not the data its manifest promises, so only the digest
// check can catch the difference.
TEST_F(RegistryCopyTest, ABlobNotMatchingItsDigestIsNotStored) {
  const std::string gz = Gzip(Tar({{"x", "promised"}}));
  const std::string other = Gzip(Tar({{"x", "served"}}));
  FakeImageSource fake;
  AddSchema2Image(fake, {{.bytes = gz}}, {Sha("unused")});
  // Set after the image is added, so that the other bytes are served under the promised digest.
  fake.AddBlob(base::digest::Digest(Sha(gz)), other);
  HandingReference fake_ref("source", &fake, nullptr);
  auto dest = Ref("ns/bad:v1");
  EXPECT_THAT(Run(*dest, fake_ref),
              ErrorMessage(AllOf(StartsWith("Error writing blob: "),
                                 HasSubstr(fmt::format("Digest did not match, expected {}, got {}",
                                                       Sha(gz), Sha(other))))));
  // Neither digest became a blob of the repository, and no manifest exists.
  auto opened = dest->NewImageDestination(ctx_.get());
  ASSERT_THAT(opened, IsOk());
  // Both are looked up because the upload could have been stored under the promised digest or
  // under that of the bytes actually sent.
  for (const std::string& d : {Sha(gz), Sha(other)}) {
    auto has = (*opened)->HasBlob({.Digest = base::digest::Digest(d)});
    // The lookup itself must succeed, so that "not present" is the registry's answer and not a
    // failed request.
    ASSERT_THAT(has, IsOk());
    EXPECT_FALSE(has->present) << d;
  }
  (void)(*opened)->Close();
  auto src = dest->NewImageSource(ctx_.get());
  ASSERT_THAT(src, IsOk());
  // Opening the source works without a manifest; fetching it is what has to fail.
  EXPECT_FALSE((*src)->GetManifest().ok());
  (void)(*src)->Close();
}

}  // namespace
}  // namespace image::copy
