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

// The standard fixes the output of mt19937, so a seed gives the same bytes, and therefore the same
// digests, on each run. The cast keeps the low eight bits of each number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One image's bytes.
struct TestImage {
  // The exact bytes as pushed; tests compare what they read back with these strings.
  std::string layer, config, manifest;
  // Digest and size of layer and config, in the form that PutBlob and GetBlob take.
  types::BlobInfo layer_info, config_info;
};

// Builds a schema-2 image with one random layer of 1 MiB. A non-empty foreign_url adds a second
// layer to the manifest that is described by its URL and has no bytes in the result.
TestImage MakeImage(unsigned seed, const std::string& foreign_url = "") {
  TestImage img;
  img.layer = RandomBytes(1 << 20, seed);
  // The diff_id is a filler of 64 equal hex digits and is not computed from the layer: seed 1
  // gives all "b", seed 6 all "a". The second history entry is marked as an empty layer, so a
  // conversion to schema 1 needs a blob for it.
  img.config = fmt::format(
      R"({{"architecture":"amd64","os":"linux","rootfs":{{"type":"layers","diff_ids":["sha256:{}"]}},)"
      R"("history":[{{"created":"2020-01-02T03:04:05Z","created_by":"/bin/sh -c #(nop) ADD file:x in / "}},)"
      R"({{"created":"2020-01-02T03:04:06Z","created_by":"/bin/sh -c #(nop)  CMD [\"sh\"]","empty_layer":true}}]}})",
      std::string(64, 'a' + seed % 6));
  // The digests must be taken from the final bytes, before the manifest below quotes them.
  img.layer_info = {.Digest = base::digest::FromBytes(img.layer),
                    .Size = int64_t(img.layer.size())};
  img.config_info = {.Digest = base::digest::FromBytes(img.config),
                     .Size = int64_t(img.config.size())};
  std::string layers = fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})",
                                   manifest::Schema2LayerType, img.layer.size(),
                                   img.layer_info.Digest.String());
  if (!foreign_url.empty()) {
    // The size 7 is the length of the text "foreign", whose digest stands beside it; a server for
    // this URL must return exactly that text.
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

// Runs a token issuer and a registry for each test and gives the client credentials for them.
class RegistryTransportTest : public TransportTest {
 protected:
  // The steps build on each other: the registry needs the running issuer, and the trust and login
  // entries need the registry's host, which is known once it has started.
  void SetUp() override {
    TransportTest::SetUp();
    // The grant covers all repositories and includes "delete", without which the deletion test
    // could not get its token.
    issuer_ = testing_support::TokenIssuer::Start(
                  env_->Join("issuer"), env_->ca(),
                  {.username = "alice", .password = "s3cret", .grants = {{"*", {"pull", "push", "delete"}}}})
                  .value();
    // The URL pattern lets manifests with foreign layers in when their URLs are https on the
    // loopback address. The access log is what the tests read through Requests().
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"),
                    {.ca = &env_->ca(),
                     .tls = true,
                     .token_issuer = issuer_.get(),
                     .allowed_manifest_urls = {"^https://127\\.0\\.0\\.1:"},
                     .access_log = true})
                    .value();
    ASSERT_THAT(env_->TrustCA(registry_->host()), IsOk());
    // The raw strings join to {"auths":{"HOST":{"auth":"VALUE"}}}, so the login applies to this
    // registry's host alone.
    ASSERT_THAT(env_->home().WriteConfigJSON(
                    R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                    testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("}}})"),
                IsOk());
  }

  // Gives a full image name without the leading "//", for example HOST/ns/app:v1 for "ns/app:v1".
  std::string Name(const std::string& rest) { return registry_->host() + "/" + rest; }

  // Pushes a whole image and stops at the first error. Blobs go first because a registry checks
  // that the blobs named by a manifest exist, and signatures follow the manifest because they are
  // filed under its digest.
  base::Result<> Push(dockerImageDestination& dest, const TestImage& img,
                      const std::vector<std::string>& signatures = {}) {
    base::io::StringReader layer(img.layer);
    types::BlobInfo stored = TRY(dest.PutBlob(layer, img.layer_info));
    // The destination may report other properties than it was given. A difference is made an error
    // here, since the manifest already names the original digest and size.
    if (!(stored == img.layer_info)) return base::Error::New("layer stored differently");
    base::io::StringReader config(img.config);
    stored = TRY(dest.PutBlob(config, img.config_info));
    if (!(stored == img.config_info)) return base::Error::New("config stored differently");
    TRY(dest.PutManifest(img.manifest));
    TRY(dest.PutSignatures(signatures));
    TRY(dest.Commit());
    // Closes the destination, so a caller that passes a named one must not push through it again.
    return dest.Close();
  }

  // Declared before registry_ and so destroyed after it, because the registry was started with a
  // plain pointer to the issuer.
  std::unique_ptr<testing_support::TokenIssuer> issuer_;
  std::unique_ptr<testing_support::Registry> registry_;
};

TEST_F(RegistryTransportTest, PushedImagesPullBackByteForByte) {
  std::string sigstore = UseFileLookaside();
  TestImage img = MakeImage(1);
  // The temporary destination lives until the end of the whole statement, which covers the push.
  ASSERT_THAT(Push(*Destination(Name("ns/app:v1")), img, {"sig-one", "sig-two"}), IsOk());

  // A second push finds every blob: the streams are not even read, and
  // the registry sees blob checks and the manifest only.
  size_t before = registry_->Requests().size();
  auto again = Destination(Name("ns/app:v2"));
  base::io::StringReader layer(img.layer);
  EXPECT_THAT(again->PutBlob(layer, img.layer_info), IsOkAndHolds(img.layer_info));
  // All bytes are still unread, which shows that the HEAD check alone settled the matter.
  EXPECT_EQ(layer.Remaining(), img.layer.size());
  ASSERT_THAT(Push(*again, img), IsOk());
  std::vector<testing_support::RegistryRequest> second = registry_->Requests();
  second.erase(second.begin(), second.begin() + before);
  std::vector<std::string> seen;
  for (const auto& r : second) {
    // Version pings are left out, as their number is no concern of this test.
    if (r.target != "/v2/") seen.push_back(fmt::format("{} {} {}", r.method, r.target, r.status));
  }
  const std::string blobs = "HEAD /v2/ns/app/blobs/";
  // The first HEAD comes from the direct PutBlob and the next two from Push. Any upload request
  // would add an entry and fail the match.
  EXPECT_THAT(seen, ElementsAre(blobs + img.layer_info.Digest.String() + " 200",
                                blobs + img.layer_info.Digest.String() + " 200",
                                blobs + img.config_info.Digest.String() + " 200",
                                "PUT /v2/ns/app/manifests/v2 201"));

  base::digest::Digest manifest_digest = base::digest::FromBytes(img.manifest);
  // Lookaside files are grouped by repository and manifest digest, not by tag. Both tags therefore
  // share this directory, and the second push with its empty signature list must leave the two
  // files alone.
  std::string sig_dir =
      fmt::format("{}/ns/app@sha256={}", sigstore, std::string(manifest_digest.Hex()));
  EXPECT_EQ(base::ReadFile(sig_dir + "/signature-1").value(), "sig-one");
  EXPECT_EQ(base::ReadFile(sig_dir + "/signature-2").value(), "sig-two");

  // The same image is read once by tag and once by digest, and both ways must give the same
  // manifest, blobs, signatures and tags.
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
      // Hashing the stream reads it to the end and checks its content against the digest without a
      // second copy of the layer.
      EXPECT_EQ(base::digest::FromReader(*blob->stream).value(), info.Digest);
      EXPECT_THAT(blob->stream->Close(), IsOk());
    }
    EXPECT_THAT(src->GetSignatures(base::Context::Background()),
                IsOkAndHolds(ElementsAre("sig-one", "sig-two")));
    // The list is of the repository, so it holds both tags whichever name opened the source.
    EXPECT_THAT(src->GetRepositoryTags(), IsOkAndHolds(UnorderedElementsAre("v1", "v2")));
    EXPECT_THAT(src->Close(), IsOk());
  }
  // The digest is well formed but unknown to the registry, so the error comes from the blob
  // request itself.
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
  // Borrowed from opened, which must outlive this pointer. The cast reaches the methods that the
  // general image interface does not offer.
  auto* image = dynamic_cast<Image*>(opened->get());
  ASSERT_NE(image, nullptr);
  // The full name leaves off the tag, while the reference checked next keeps it.
  EXPECT_EQ(image->SourceRefFullName(), Name("img/app"));
  EXPECT_EQ(image->Reference().StringWithinTransport(), "//" + Name("img/app:v1"));
  EXPECT_THAT(image->LayerInfos(), ElementsAre(img.layer_info));
  EXPECT_EQ(image->ConfigInfo().Digest, img.config_info.Digest);
  EXPECT_THAT(image->ConfigBlob(), IsOkAndHolds(img.config));
  auto inspect = image->Inspect();
  ASSERT_THAT(inspect, IsOk());
  EXPECT_EQ(inspect->Architecture, "amd64");
  // Inspect lists the real layer alone; the history entry marked empty adds none.
  EXPECT_THAT(inspect->Layers, ElementsAre(img.layer_info.Digest));
  EXPECT_THAT(image->GetRepositoryTags(), IsOkAndHolds(UnorderedElementsAre("v1", "v2")));
  EXPECT_THAT(image->Close(), IsOk());

  // Opening reads the manifest, so a missing image fails in NewImage and not at a later call.
  EXPECT_THAT(Ref(Name("img/none:v1"))->NewImage(&env_->sys()),
              ErrorMessage(HasSubstr("manifest unknown")));
}

TEST_F(RegistryTransportTest, ForeignLayersAreFetchedWithoutAuthorization) {
  // Any path but the one in the manifest gets a 404, so a wrongly built URL would show as a failed
  // fetch.
  auto foreign = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/blobs/foreign") return HTTPServerResponse{.body = "foreign"};
    return HTTPServerResponse{.status = 404};
  });
  TestImage img = MakeImage(2, foreign->URL("/blobs/foreign"));
  // Push uploads the ordinary layer and the config. The registry still takes the manifest,
  // although the foreign layer's blob was never sent to it.
  ASSERT_THAT(Push(*Destination(Name("team/app:v1")), img), IsOk());

  auto src = Source(Name("team/app:v1"));
  // The registry's requests are authenticated with a token by now.
  ASSERT_THAT(src->GetManifest(), IsOk());
  // The bytes exist only at the URL, so a successful read proves that GetBlob went there.
  auto blob = src->GetBlob(types::BlobInfo{.Digest = base::digest::FromBytes("foreign"),
                                           .Size = 7,
                                           .URLs = {foreign->URL("/blobs/foreign")}});
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(blob->size, 7);
  EXPECT_EQ(base::io::ReadAll(*blob->stream).value(), "foreign");

  // Ensures that the first element exists for the checks below, and that a single request was
  // enough.
  ASSERT_EQ(foreign->Requests().size(), 1u);
  EXPECT_FALSE(foreign->Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(foreign->Requests()[0].Header("Docker-Distribution-API-Version"), "registry/2.0");
  // Shows that tokens were in use at all; without that, the missing header on the foreign request
  // would prove nothing.
  EXPECT_GE(issuer_->TokenRequests(), 1u);
}

TEST_F(RegistryTransportTest, DeleteImageRemovesTheManifestAndItsLookasideSignatures) {
  std::string sigstore = UseFileLookaside();
  TestImage img = MakeImage(3);
  ASSERT_THAT(Push(*Destination(Name("del/app:v1")), img, {"s1", "s2", "s3"}), IsOk());
  std::string sig_dir = fmt::format("{}/del/app@sha256={}", sigstore,
                                    std::string(base::digest::FromBytes(img.manifest).Hex()));
  // Confirms that the last signature was written, since its absence after the deletion would
  // otherwise mean little.
  ASSERT_TRUE(std::filesystem::exists(sig_dir + "/signature-3"));

  // Taken after the push, so the difference counts the token requests of the deletion alone.
  size_t tokens = issuer_->TokenRequests();
  ASSERT_THAT(Ref(Name("del/app:v1"))->DeleteImage(&env_->sys()), IsOk());
  // One token with all three actions must serve both the GET and the DELETE. The assertion also
  // guarantees that back() below has an element.
  ASSERT_EQ(issuer_->TokenRequests(), tokens + 1);
  EXPECT_EQ(issuer_->Requests().back().QueryParam("scope"), "repository:del/app:pull,push,delete");
  EXPECT_THAT(Source(Name("del/app:v1"))->GetManifest(), ErrorMessage(HasSubstr("manifest unknown")));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(std::filesystem::exists(fmt::format("{}/signature-{}", sig_dir, n))) << n;
  }
  // Blobs stay; only the manifest goes.
  auto dest = Destination(Name("del/app:v1"));
  EXPECT_TRUE(dest->HasBlob(img.layer_info)->present);

  // The second attempt ends at the manifest GET, which now answers 404, and never gets as far as a
  // DELETE.
  EXPECT_THAT(Ref(Name("del/app:v1"))->DeleteImage(&env_->sys()),
              ErrorMessage(fmt::format("Unable to delete {}/del/app:v1. Image may not exist or is "
                                       "not stored with a v2 Schema in a v2 registry",
                                       registry_->host())));
}

// The signed schema-1 form that the image model makes of the pushed
// schema-2 image `source`, for `dest` (which receives the empty layer).
base::Result<std::string> Schema1Of(const types::SystemContext* sys, const dockerReference& source,
                                    dockerImageDestination& dest) {
  // Reads the schema-2 image back from its registry, so `source` must have been pushed before.
  std::unique_ptr<Image> img = TRY(newImage(sys, source));
  types::ManifestUpdateOptions options{.ManifestMIMEType =
                                           std::string(manifest::Schema1SignedManifestType)};
  // Must be set before UpdatedImage: the conversion uploads the empty layer there, and the
  // resulting manifest refers to it. It should be the destination that will receive that manifest.
  options.InformationOnly.Destination = &dest;
  std::unique_ptr<types::Image> converted = TRY(img->UpdatedImage(options));
  types::ManifestBlob m = TRY(converted->Manifest());
  return m.bytes;
}

TEST_F(RegistryTransportTest, Schema1ManifestsOnlyWhereTheRegistryTakesThem) {
  // A second registry that differs in accepting schema 1. It uses the same issuer, so one account
  // works for both.
  auto compat = testing_support::Registry::Start(
                    env_->Join("compat"), {.ca = &env_->ca(),
                                           .tls = true,
                                           .token_issuer = issuer_.get(),
                                           .schema1 = true})
                    .value();
  ASSERT_THAT(env_->TrustCA(compat->host()), IsOk());
  // Replaces the login file from SetUp, which names one host, with one that has an entry for each
  // registry.
  ASSERT_THAT(env_->home().WriteConfigJSON(
                  R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                  testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("},")" +
                  compat->host() + R"(":{"auth":")" +
                  testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("}}})"),
              IsOk());
  TestImage img = MakeImage(5);

  // Both registries get the same steps up to the upload of the schema-1 manifest, where the
  // expected results part.
  for (const testing_support::Registry* reg : {compat.get(), registry_.get()}) {
    const bool takes_schema1 = reg == compat.get();
    SCOPED_TRACE(takes_schema1 ? "compatibility on" : "compatibility off");
    std::string host = reg->host();
    // The conversion below reads this tag, so the schema-2 image has to be in the same registry
    // first.
    ASSERT_THAT(Push(*Destination(host + "/s1/app:schema2"), img), IsOk());
    auto dest = Destination(host + "/s1/app:v1");
    auto schema1 = Schema1Of(&env_->sys(), *Ref(host + "/s1/app:schema2"), *dest);
    ASSERT_THAT(schema1, IsOk());
    // Rules out that the conversion handed back an unsigned or unconverted manifest, which would
    // make the later checks meaningless.
    ASSERT_EQ(manifest::GuessMIMEType(*schema1), manifest::Schema1SignedManifestType);
    // The conversion stored the empty layer through the destination.
    EXPECT_TRUE(dest->HasBlob(types::BlobInfo{
                        .Digest = base::digest::Digest(
                            "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4")})
                    ->present);

    auto put = dest->PutManifest(*schema1);
    if (!takes_schema1) {
      // This registry answers with an undocumented 500 rather than a
      // manifest-invalid error, so the type is not refused as a type.
      EXPECT_THAT(put, ErrorMessage("Error uploading manifest to /v2/s1/app/manifests/v1: "
                                    "received unexpected HTTP status: 500 Internal Server Error"));
      EXPECT_EQ(types::AsManifestTypeRejected(put.error()), nullptr);
      // Nothing was stored under v1 here, so the checks that read it back do not apply.
      continue;
    }
    ASSERT_THAT(put, IsOk());
    auto m = Source(host + "/s1/app:v1")->GetManifest();
    // The digest of a signed schema-1 manifest covers the payload without its signatures. The two
    // are therefore equal even when the signature blocks differ, where a comparison of bytes could
    // fail.
    ASSERT_THAT(m, IsOk());
    // The registry signs what it serves itself; the payload is ours.
    EXPECT_EQ(manifest::Digest(m->bytes).value(), manifest::Digest(*schema1).value());
    EXPECT_EQ(m->mime_type, manifest::Schema1SignedManifestType);
    EXPECT_EQ(dest->manifestDigest(), manifest::Digest(*schema1).value());

    // The registry checks the signature: a payload changed after signing
    // is refused, and not as a matter of the manifest's type.
    std::string tampered = *schema1;
    size_t at = tampered.find("\"architecture\":\"amd64\"");
    ASSERT_NE(at, std::string::npos);
    // Both texts have the same length, so the payload keeps its size and just its content no
    // longer fits the signature.
    tampered.replace(at, strlen("\"architecture\":\"amd64\""), "\"architecture\":\"arm64\"");
    // A fresh destination keeps the state of the successful upload above out of this attempt.
    auto refused = Destination(host + "/s1/app:v1")->PutManifest(tampered);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused, ErrorMessage("Error uploading manifest to /v2/s1/app/manifests/v1: "
                                      "manifest unverified"));
    EXPECT_EQ(types::AsManifestTypeRejected(refused.error()), nullptr);
  }
}

// A registry that takes only schema 1: the type refusal of a schema-2
// manifest lets its signed schema-1 form through, which the registry
// checks.
TEST_F(TransportTest, RegistryRefusingSchema2TakesTheSchema1Form) {
  // Takes both schemas itself; the refusal of schema 2 is added by the front below.
  auto backend =
      testing_support::Registry::Start(env_->Join("backend"), {.schema1 = true}).value();
  auto front = testing_support::RegistryFront::Start(
                   *backend, env_->ca(),
                   [](const HTTPServerRequest& r) -> std::optional<HTTPServerResponse> {
                     std::string type = r.Header("Content-Type");
                     // Just manifest uploads of the two newer types are refused. Blob uploads,
                     // reads and schema-1 manifests do not match.
                     if (r.method == "PUT" && r.path.find("/manifests/") != std::string::npos &&
                         (type == manifest::Schema2ManifestType ||
                          type == manifest::OCIManifestType)) {
                       // The error code matters: the client reads this answer as a refusal of the
                       // manifest type, unlike the status 500 or the unverified manifest in the
                       // test above.
                       return HTTPServerResponse{
                           .status = 400,
                           .body = R"({"errors":[{"code":"MANIFEST_INVALID",)"
                                   R"("message":"manifest invalid","detail":"schema 1 only"}]})"};
                     }
                     // No answer of its own, so the request goes on to the backend.
                     return std::nullopt;
                   })
                   .value();
  ASSERT_THAT(env_->TrustCA(front->host()), IsOk());
  TestImage img = MakeImage(6);
  auto dest = Destination(front->host() + "/only1/app:v1");
  base::io::StringReader layer(img.layer), config(img.config);
  // The blobs are uploaded before the refused manifest and serve the schema-1 form too, so they
  // are not sent again later.
  ASSERT_THAT(dest->PutBlob(layer, img.layer_info), IsOk());
  ASSERT_THAT(dest->PutBlob(config, img.config_info), IsOk());
  auto refused = dest->PutManifest(img.manifest);
  ASSERT_FALSE(refused.ok());
  // This marker is what tells a caller that another manifest type may be worth trying.
  ASSERT_NE(types::AsManifestTypeRejected(refused.error()), nullptr);
  // The text appears twice because the error code is spelled out first and the server's own
  // message follows.
  EXPECT_EQ(refused.error().Message(),
            "Error uploading manifest to /v2/only1/app/manifests/v1: manifest invalid: manifest "
            "invalid");

  // The schema-1 form of the same image, converted from a copy that the
  // backend holds as schema 2 (written to it directly).
  ASSERT_THAT(env_->TrustCA(backend->host()), IsOk());
  // A copy, so the changed TLS setting applies to calls that are given this context and not to the
  // fixture's own.
  types::SystemContext insecure = env_->sys();
  insecure.DockerInsecureSkipTLSVerify = true;
  {
    // Goes to the backend's host and so avoids the front, which would refuse this manifest.
    auto direct = dockerImageDestination::newImageDestination(&insecure,
                                                               *Ref(backend->host() + "/only1/app:s2"))
                      .value();
    base::io::StringReader l(img.layer), c(img.config);
    ASSERT_THAT(direct->PutBlob(l, img.layer_info), IsOk());
    ASSERT_THAT(direct->PutBlob(c, img.config_info), IsOk());
    ASSERT_THAT(direct->PutManifest(img.manifest), IsOk());
  }
  // Source and destination differ on purpose: the image is read from the backend, while the empty
  // layer goes through the front, where the converted manifest is pushed next.
  auto schema1 = Schema1Of(&insecure, *Ref(backend->host() + "/only1/app:s2"), *dest);
  ASSERT_THAT(schema1, IsOk());
  ASSERT_THAT(dest->PutManifest(*schema1), IsOk());
  // Read through the front, which shows that the accepted manifest is served under the tag that
  // was refused before.
  auto m = Source(front->host() + "/only1/app:v1")->GetManifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->mime_type, manifest::Schema1SignedManifestType);
  EXPECT_EQ(manifest::Digest(m->bytes).value(), manifest::Digest(*schema1).value());
}

// Uses scripted servers, so it does without the issuer and registry of the fixture above.
class DeleteImageTest : public TransportTest {};

// Checks that each failing status gives its own message, and that no DELETE is sent unless the GET
// succeeded.
TEST_F(DeleteImageTest, FailuresOfTheManifestRequests) {
  const std::string digest = base::digest::FromBytes("m").String();
  struct Case {
    int get_status;
    // Has an effect only when get_status is 200, because otherwise the deletion stops earlier.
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
    // The handler refers to the current case and to digest, both of which outlive the server made
    // in this round.
    auto server = TLSServer([&](const HTTPServerRequest& r) {
      if (r.path == "/v2/") return PingReply();
      if (r.method == "GET" && r.path == "/v2/app/manifests/v1") {
        // The body "m" is what digest was computed from, so header and body agree in the
        // successful case.
        return HTTPServerResponse{.status = c.get_status,
                                  .headers = {{"Docker-Content-Digest", digest}},
                                  .body = c.get_status == 200 ? "m" : "get body"};
      }
      // The path is not checked here; the expected message of the third case, which contains the
      // digest path, does that.
      if (r.method == "DELETE") return HTTPServerResponse{.status = c.delete_status, .body = "delete body"};
      return HTTPServerResponse{.status = 400};
    });
    std::string want = c.message;
    // The host is known only once the server runs. The third message has no "%h" and stays as it
    // is.
    if (size_t at = want.find("%h"); at != std::string::npos) want.replace(at, 2, server->host());
    EXPECT_THAT(Ref(server->host() + "/app:v1")->DeleteImage(&env_->sys()), ErrorMessage(want));
    size_t deletes = 0;
    for (const HTTPServerRequest& r : server->Requests()) {
      // Matches the GET by tag; a DELETE names the digest and has another path.
      if (r.path == "/v2/app/manifests/v1") {
        EXPECT_THAT(r.HeaderValues("Accept"), ElementsAre(manifest::Schema2ManifestType));
      }
      deletes += r.method == "DELETE";
    }
    // One DELETE for the case with status 200 and none for 404 and 500, so a failed lookup never
    // removes anything.
    EXPECT_EQ(deletes, c.get_status == 200 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace image::docker
