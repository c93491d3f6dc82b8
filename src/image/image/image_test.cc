/*
 * Tests how images are read from a source: checking the manifest against a digest in the
 * reference, keeping what was fetched, choosing a parser, resolving a manifest list and changing
 * an image in memory. The tests run on a fake source loaded with fixtures, which counts reads and
 * can be told to fail. Some move that source into the object under test and keep a raw pointer to
 * look at its counters later; the pointer is good while the owner lives. Layer counts tell the
 * fixtures apart: one for the base image, two for the built one, five for its schema-1 form.
 */
#include "image/image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image/generic_manifest.h"
#include "image/image/test_fixtures.h"
#include "image/manifest/manifest.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"

namespace image::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Fixture;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::FakeImageSource;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
namespace reference = docker::reference;

// Digests over the exact bytes of docker/built.s2.json and docker/base.s2.json, so a change of
// even one space in a fixture needs a new value here.
const std::string kBuiltS2Digest = "sha256:ee76b931c3c75029d705183d981d99b86f2308bf595ef60d911fd269443dbe2a";
const std::string kBaseS2Digest = "sha256:6b33e3001293842963b00e2edd938c961106eca3f01613b4f98080bb186dbb36";
// What the registry reported for its schema-1 form of the image.
const std::string kBuiltS1Digest = "sha256:ba5fe03e34e4a3d1edd7a2666eb48612d49382a2fa963e8b58272aae36bdc0e8";

// For names known to parse: the result is dereferenced without a check.
reference::NamedPtr Named(const std::string& s) { return *reference::ParseNamed(s); }

// A source over the engine-made schema-2 image, named `name`.
std::unique_ptr<FakeImageSource> BuiltSource(reference::NamedPtr name = nullptr) {
  // With the default null name the reference carries no digest, so the manifest is accepted
  // unchecked.
  auto src = std::make_unique<FakeImageSource>(std::move(name));
  src->SetManifest(Fixture("docker/built.s2.json"), manifest::Schema2ManifestType);
  src->AddBlob(Fixture("docker/built.config.json"));
  return src;
}

TEST(UnparsedImageTest, ChecksTheManifestAgainstTheReferenceDigest) {
  const std::string other = "sha256:" + std::string(64, '0');
  struct Case {
    std::string name;
    bool ok;
  };
  // The third name spells the digest of the built image in upper case and must still match. A tag
  // next to a digest changes nothing: the digest alone decides, for a match and for a mismatch.
  const Case cases[] = {
      {"docker.io/test/built@" + kBuiltS2Digest, true},
      {"docker.io/test/built:1@" + kBuiltS2Digest, true},
      {"docker.io/test/built@sha256:" + std::string("EE76B931C3C75029D705183D981D99B86F2308BF595EF60D911FD269443DBE2A"), true},
      {"docker.io/test/built:1", true},  // a tag pins nothing
      {"docker.io/test/built@" + other, false},
      {"docker.io/test/built:1@" + other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = BuiltSource(Named(c.name));
    FakeImageSource* fake = src.get();
    UnparsedImage unparsed(std::move(src));
    // Three calls tell a kept manifest from one fetched anew: the read counter ends at 1 when the
    // first result was kept and at 3 when each call went back to the source.
    for (int i = 0; i < 3; ++i) {
      auto m = unparsed.Manifest();
      if (c.ok) {
        ASSERT_THAT(m, IsOk());
        EXPECT_EQ(m->bytes, Fixture("docker/built.s2.json"));
        EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
      } else {
        // Both failing cases name the digest `other`, so the message can be built from it; it
        // quotes the wanted digest, not the one found.
        EXPECT_THAT(m, ErrorMessage("Manifest does not match provided manifest digest " + other));
      }
    }
    // A match is fetched once; a mismatch keeps nothing and asks again.
    EXPECT_EQ(fake->manifest_reads(), c.ok ? 1 : 3);
  }

  // No registry name, nothing to check.
  UnparsedImage plain(BuiltSource());
  EXPECT_THAT(plain.Manifest(), IsOk());
}

TEST(UnparsedImageTest, SignedSchema1MatchesByItsPayload) {
  auto src = std::make_unique<FakeImageSource>(Named("docker.io/test/built@" + kBuiltS1Digest));
  src->SetManifest(Fixture("docker/built.s1.json"), manifest::Schema1SignedManifestType);
  UnparsedImage unparsed(std::move(src));
  EXPECT_THAT(unparsed.Manifest(), IsOk());

  // Here the digest cannot be computed at all, as "!!" is not base64. That must surface as an
  // error of its own kind, not as a mismatch.
  auto broken = std::make_unique<FakeImageSource>(Named("docker.io/test/built@" + kBuiltS1Digest));
  broken->SetManifest(R"({"schemaVersion":1,"signatures":[{"protected":"!!"}]})",
                      manifest::Schema1SignedManifestType);
  UnparsedImage bad(std::move(broken));
  EXPECT_THAT(bad.Manifest(), ErrorMessage(HasSubstr("Error computing manifest digest: ")));
}

TEST(UnparsedImageTest, SourceErrorsAreReturnedAndNothingIsKept) {
  auto src = BuiltSource();
  FakeImageSource* fake = src.get();
  fake->SetSignatures({"sig1", "sig2"});
  UnparsedImage unparsed(std::move(src));
  // Both failures are set before the first call, so nothing has been kept that could hide them.
  fake->FailManifest(base::Error::New("manifest unavailable"));
  fake->FailSignatures(base::Error::New("signatures unavailable"));
  EXPECT_THAT(unparsed.Manifest(), ErrorMessage("manifest unavailable"));
  EXPECT_THAT(unparsed.Signatures(base::Context::Background()), ErrorMessage("signatures unavailable"));
  fake->FailManifest(std::nullopt);
  fake->FailSignatures(std::nullopt);
  EXPECT_THAT(unparsed.Manifest(), IsOk());
  EXPECT_THAT(unparsed.Signatures(base::Context::Background()), IsOkAndHolds(ElementsAre("sig1", "sig2")));
  // The source now has other signatures, but the earlier ones were kept and must come back.
  fake->SetSignatures({"changed"});
  EXPECT_THAT(unparsed.Signatures(base::Context::Background()), IsOkAndHolds(ElementsAre("sig1", "sig2")));
  // One read for the failed call and one for the first success; the third call was answered from
  // what was kept.
  EXPECT_EQ(fake->signature_reads(), 2);
  // Compares addresses: the reference is the source's own object, not a copy.
  EXPECT_EQ(&unparsed.Reference(), &fake->Reference());
  EXPECT_THAT(unparsed.Close(), IsOk());
  EXPECT_TRUE(fake->closed());
}

TEST(FromSourceTest, TheImageOwnsTheSourceOnlyOnSuccess) {
  std::unique_ptr<types::ImageSource> src = BuiltSource(Named("docker.io/test/built:1"));
  // Taken before FromSource empties `src`; the source object itself stays at the same address
  // inside the image.
  auto* fake = static_cast<FakeImageSource*>(src.get());
  auto img = FromSource(src);
  ASSERT_THAT(img, IsOk());
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ((*img)->Reference().StringWithinTransport(), "docker.io/test/built:1");
  EXPECT_FALSE((*img)->IsMultiImage());
  EXPECT_THAT((*img)->Size(), IsOkAndHolds(-1));
  EXPECT_THAT((*img)->Manifest(), IsOkAndHolds(::testing::Field(&types::ManifestBlob::bytes,
                                                               Fixture("docker/built.s2.json"))));
  auto info = (*img)->Inspect();
  ASSERT_THAT(info, IsOk());
  // A schema-2 manifest embeds no tag, and the "1" of the reference is not filled in. The schema-1
  // image in MemoryImageTest does report one.
  EXPECT_EQ(info->Tag, "");
  EXPECT_EQ(info->Layers.size(), 2u);
  EXPECT_EQ(info->DockerVersion, "20.10.24+dfsg1");
  // Parsing, Manifest and Inspect together cost a single manifest read.
  EXPECT_EQ(fake->manifest_reads(), 1);
  ASSERT_THAT((*img)->Close(), IsOk());
  EXPECT_TRUE(fake->closed());

  // An empty media type leads to the schema-1 reader, which fails on text that is not JSON. By
  // then the source has already been moved into an UnparsedImage, so this covers the path that
  // hands it back.
  std::unique_ptr<types::ImageSource> bad = std::make_unique<FakeImageSource>();
  static_cast<FakeImageSource*>(bad.get())->SetManifest("not json", "");
  auto failed = FromSource(bad);
  EXPECT_FALSE(failed.ok());
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(static_cast<FakeImageSource*>(bad.get())->closed());
  EXPECT_THAT(bad->Close(), IsOk());
}

// Building the image parses the manifest but does not fetch the configuration. Closing before the
// first ConfigBlob call therefore makes that call fail, although the image itself was made without
// error.
TEST(FromSourceTest, AConfigurationNotYetFetchedNeedsTheOpenSource) {
  std::unique_ptr<types::ImageSource> src = BuiltSource();
  auto img = FromSource(src);
  ASSERT_THAT(img, IsOk());
  ASSERT_THAT((*img)->Close(), IsOk());
  EXPECT_THAT((*img)->ConfigBlob(), ErrorMessage("source is closed"));
}

TEST(FromUnparsedImageTest, DispatchesByMediaType) {
  struct Case {
    std::string name, fixture, mime_type;
    size_t layers;
    std::string error;
  };
  // The media type decides, not the content. Schema 2 without a type reaches the schema-1 reader
  // and is refused for its version, while the same bytes under the OCI type are accepted. Cases
  // with an error leave `layers` at 0, which is not looked at.
  const Case cases[] = {
      {"schema 2", "docker/built.s2.json", std::string(manifest::Schema2ManifestType), 2, ""},
      {"OCI", "oci/manifest.json", std::string(manifest::OCIManifestType), 1, ""},
      {"signed schema 1", "docker/built.s1.json", std::string(manifest::Schema1SignedManifestType), 5, ""},
      {"schema 1 as unsigned", "docker/built.s1.json", std::string(manifest::Schema1ManifestType), 5, ""},
      {"schema 1 without a type", "docker/built.s1.json", "", 5, ""},
      {"schema 1 as JSON", "docker/built.s1.json", "application/json", 5, ""},
      {"schema 1 under an unknown type", "docker/built.s1.json", "text/x-unknown", 5, ""},
      {"schema 2 without a type", "docker/built.s2.json", "", 0, "unsupported schema version 2"},
      {"an OCI index", "oci/index.json", std::string(manifest::OCIIndexType), 0,
       "unsupported schema version 2"},
      {"schema 2 under the OCI type", "docker/built.s2.json", std::string(manifest::OCIManifestType), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No blobs are added, so the cases that succeed also show that parsing and LayerInfos do
    // without the configuration.
    auto src = std::make_unique<FakeImageSource>();
    src->SetManifest(Fixture(c.fixture), c.mime_type);
    auto img = FromUnparsedImage(UnparsedFromSource(std::move(src)));
    if (!c.error.empty()) {
      EXPECT_THAT(img, ErrorMessage(c.error));
      continue;
    }
    ASSERT_THAT(img, IsOk());
    EXPECT_EQ((*img)->LayerInfos().size(), c.layers);
    // The type is passed on as the source reported it, even when it is empty or unknown and the
    // manifest was read as schema 1.
    EXPECT_EQ((*img)->Manifest()->mime_type, c.mime_type);
    EXPECT_THAT((*img)->Size(), IsOkAndHolds(-1));
  }
}

// A source whose manifest is the engine-made list (arm64 first, then amd64),
// holding both images it names.
std::unique_ptr<FakeImageSource> ListSource(std::string list) {
  auto src = std::make_unique<FakeImageSource>();
  src->SetManifest(std::move(list), manifest::ManifestListType);
  // Both images are present, so a wrong choice would show up as a wrong layer count or
  // configuration digest and not as a failed fetch.
  src->AddTargetManifest(Fixture("docker/built.s2.json"), manifest::Schema2ManifestType);
  src->AddTargetManifest(Fixture("docker/base.s2.json"), manifest::Schema2ManifestType);
  src->AddBlob(Fixture("docker/built.config.json"));
  src->AddBlob(Fixture("docker/base.config.json"));
  return src;
}

TEST(ManifestListTest, ChoosesTheAmd64LinuxEntry) {
  auto src = ListSource(Fixture("docker/list.json"));
  FakeImageSource* fake = src.get();
  auto img = FromUnparsedImage(UnparsedFromSource(std::move(src)));
  ASSERT_THAT(img, IsOk());
  EXPECT_TRUE((*img)->IsMultiImage());
  // The image still presents the list as its manifest, while layers and configuration below are
  // those of the chosen entry.
  auto m = (*img)->Manifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->bytes, Fixture("docker/list.json"));
  EXPECT_EQ(m->mime_type, manifest::ManifestListType);
  // The second entry, the built image with two layers.
  EXPECT_EQ(fake->target_manifest_reads(), 1);
  EXPECT_EQ((*img)->LayerInfos().size(), 2u);
  EXPECT_EQ((*img)->ConfigInfo().Digest.String(),
            "sha256:b74e55e721e2427b61f2894da10e685fe572f549ce6ac49d66602b558e64a7a3");
  // The operating system is read from the configuration, so this also fetches the chosen image's
  // configuration blob through the list's source.
  EXPECT_THAT((*img)->Inspect(), IsOkAndHolds(::testing::Field(&types::ImageInspectInfo::Os, "linux")));
}

// Joins the entries with commas and puts none before the first: entries a and b give [a,b], and no
// entries give a valid empty array.
std::string List(const std::vector<std::string>& entries) {
  std::string s = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}
// `platform` goes in as raw JSON, which lets a case supply a value of the wrong type. The size is
// a fixed 1 that fits no fixture; entries are accepted all the same, so these tests do not depend
// on it. The doubled braces are how fmt writes literal ones.
std::string Entry(const std::string& digest, const std::string& platform) {
  return fmt::format(R"({{"mediaType":"{}","size":1,"digest":"{}","platform":{}}})",
                     manifest::Schema2ManifestType, digest, platform);
}

TEST(ManifestListTest, PlatformChoiceAndItsFailures) {
  struct Case {
    std::string name, list;
    size_t layers;  // of the chosen image
    std::string error;
  };
  // The layer count shows which entry was taken. In "the first match wins" both entries fit, and 1
  // means the base image, listed first. In "empty digest" the first entry fits the platform but
  // has no digest; the valid second entry is not tried and the whole list fails.
  const Case cases[] = {
      {"a variant does not matter",
       List({Entry(kBaseS2Digest, R"({"architecture":"amd64","os":"linux","variant":"v3","os.features":["x"]})")}), 1, ""},
      {"the first match wins",
       List({Entry(kBaseS2Digest, R"({"architecture":"amd64","os":"linux"})"),
             Entry(kBuiltS2Digest, R"({"architecture":"amd64","os":"linux"})")}), 1, ""},
      {"windows only", List({Entry(kBuiltS2Digest, R"({"architecture":"amd64","os":"windows"})")}), 0,
       "no supported platform found in manifest list"},
      {"letter case counts", List({Entry(kBuiltS2Digest, R"({"architecture":"AMD64","os":"linux"})")}), 0,
       "no supported platform found in manifest list"},
      {"no entries", List({}), 0, "no supported platform found in manifest list"},
      {"empty digest", List({Entry("", R"({"architecture":"amd64","os":"linux"})"),
                             Entry(kBuiltS2Digest, R"({"architecture":"amd64","os":"linux"})")}), 0,
       "no supported platform found in manifest list"},
      {"unknown digest", List({Entry("sha256:" + std::string(64, '7'), R"({"architecture":"amd64","os":"linux"})")}), 0,
       "manifest sha256:" + std::string(64, '7') + " not known"},
      {"platform of the wrong type", List({Entry(kBuiltS2Digest, R"("amd64")")}), 0, "cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = FromUnparsedImage(UnparsedFromSource(ListSource(c.list)));
    if (!c.error.empty()) {
      EXPECT_THAT(img, ErrorMessage(HasSubstr(c.error)));
      continue;
    }
    ASSERT_THAT(img, IsOk());
    EXPECT_EQ((*img)->LayerInfos().size(), c.layers);
  }
  // Checks the error's identity as well as its text, since callers can test for the sentinel.
  auto none = FromUnparsedImage(UnparsedFromSource(ListSource(List({}))));
  EXPECT_THAT(none, ErrorIs(ErrNoSupportedPlatform));
}

TEST(ManifestListTest, TheEntryMustMatchItsDigestAndIsParsedByItsOwnType) {
  const std::string digest = "sha256:" + std::string(64, '5');
  auto src = ListSource(List({Entry(digest, R"({"architecture":"amd64","os":"linux"})")}));
  // Files the built image under a digest that is not its own. The fetch by digest then succeeds,
  // and the check made on the fetched bytes has to reject them.
  src->AddTargetManifest(base::digest::Digest(digest), Fixture("docker/built.s2.json"),
                         manifest::Schema2ManifestType);
  auto img = FromUnparsedImage(UnparsedFromSource(std::move(src)));
  EXPECT_THAT(img, ErrorMessage("Manifest image does not match selected manifest digest " + digest));

  // An OCI manifest in a Docker list is parsed as OCI.
  std::string oci = Fixture("oci/manifest.json");
  std::string oci_digest = base::digest::FromBytes(oci).String();
  // Entry labels the manifest as schema 2, but the source reports it as OCI when it is fetched.
  // The reported type wins over the list's label.
  auto mixed = ListSource(List({Entry(oci_digest, R"({"architecture":"amd64","os":"linux"})")}));
  mixed->AddTargetManifest(oci, manifest::OCIManifestType);
  mixed->AddBlob(Fixture("oci/config.json"));
  img = FromUnparsedImage(UnparsedFromSource(std::move(mixed)));
  ASSERT_THAT(img, IsOk());
  EXPECT_EQ((*img)->ConfigInfo().Digest.String(),
            "sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316");
  EXPECT_THAT((*img)->OCIConfig(), IsOkAndHolds(::testing::Field(&types::OCIImage::Author, "Jane <jane@example.test>")));
}

TEST(MemoryImageTest, ManifestIsSerialisedOnceAndSignaturesAreRefused) {
  // A schema-1 image signs with a new key each time it serialises, so equal
  // bytes on two calls show that it serialised once.
  auto src = std::make_unique<FakeImageSource>();
  src->SetManifest(Fixture("docker/built.s1.json"), manifest::Schema1SignedManifestType);
  auto img = FromUnparsedImage(UnparsedFromSource(std::move(src)));
  ASSERT_THAT(img, IsOk());
  // Empty options ask for no change, yet the result is a separate image in memory that serialises
  // its own manifest.
  auto updated = (*img)->UpdatedImage({});
  ASSERT_THAT(updated, IsOk());
  auto first = (*updated)->Manifest();
  auto second = (*updated)->Manifest();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(first->bytes, second->bytes);
  EXPECT_EQ(first->mime_type, manifest::Schema1SignedManifestType);
  // The counterpart of the comparison above: a second image from the same model signs anew and
  // gets different bytes, so the equal bytes there cannot come from repeatable signing.
  auto another = (*img)->UpdatedImage({});
  ASSERT_THAT(another, IsOk());
  EXPECT_NE((*another)->Manifest()->bytes, first->bytes);

  EXPECT_THAT((*updated)->Signatures(base::Context::Background()),
              ErrorMessage("Internal error: Image.Signatures() is not supported for images modified in memory"));
  EXPECT_FALSE((*updated)->IsMultiImage());
  EXPECT_THAT((*updated)->Size(), IsOkAndHolds(-1));
  EXPECT_THAT((*updated)->Close(), IsOk());
  // An image in memory comes from no registry, so its reference has no name and cannot be opened
  // as a source.
  EXPECT_EQ((*updated)->Reference().DockerReference(), nullptr);
  EXPECT_FALSE((*updated)->Reference().NewImageSource(nullptr).ok());
  auto info = (*updated)->Inspect();
  ASSERT_THAT(info, IsOk());
  // The tag comes from the schema-1 manifest itself, as this source was made without a name.
  EXPECT_EQ(info->Tag, "1");
  EXPECT_EQ(info->Layers.size(), 5u);
}

TEST(MemoryImageTest, ImagesFromAListKeepTheChosenImagesModel) {
  auto img = FromUnparsedImage(UnparsedFromSource(ListSource(Fixture("docker/list.json"))));
  ASSERT_THAT(img, IsOk());
  types::ManifestUpdateOptions options;
  // Asks for a conversion from schema 2 to OCI. `img` has to stay alive while `oci` is used,
  // because the new image may still read through its source.
  options.ManifestMIMEType = std::string(manifest::OCIManifestType);
  auto oci = (*img)->UpdatedImage(options);
  ASSERT_THAT(oci, IsOk());
  // The golden file is the built image in OCI form, so equal bytes show that the chosen entry was
  // converted, and not the list or the base image.
  EXPECT_EQ((*oci)->Manifest()->bytes, Fixture("golden/built.oci.manifest.json"));
}

}  // namespace
}  // namespace image::image
