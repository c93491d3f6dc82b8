/*
 * Tests the OCI manifest model on captured umoci files and on a handwritten manifest with
 * annotations and URLs. Manifests are compared as exact text, because their digest depends on each
 * byte. FakeImageSource records blob requests and open streams, which shows when the configuration
 * is really fetched. Models made with a null source show which operations work without one.
 */
#include "image/image/oci.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image/docker_schema2.h"
#include "image/image/generic_manifest.h"
#include "image/image/memory.h"
#include "image/image/test_fixtures.h"
#include "image/manifest/manifest.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"

namespace image::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Fixture;
using testing::GoldenDigest;
using testing_support::ErrorMessage;
using testing_support::FakeImageSource;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// A well-formed digest that belongs to no real content: Blob('f') is "sha256:" and 64 times "f".
// `c` should be a lower-case hex digit.
std::string Blob(char c) { return "sha256:" + std::string(64, c); }

// The umoci-made image with annotations added on the manifest and its
// descriptors, a media-type key, URLs and a non-distributable layer.
std::string Annotated() {
  // Braces are doubled for fmt. The keys stand in another order than the model writes: "digest"
  // before "size", "b" before "a", "z" before "y", so the tests can tell rewritten text from text
  // passed through.
  return fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","digest":"{}","size":554,"annotations":{{"c":"config"}}}},)"
      R"("layers":[{{"mediaType":"{}","digest":"{}","size":111,"annotations":{{"b":"2","a":"1"}}}},)"
      R"({{"mediaType":"{}","digest":"{}","size":5,"urls":["https://example.test/x"]}}],)"
      R"("annotations":{{"z":"<m>","y":"m"}}}})",
      manifest::OCIManifestType, manifest::OCIConfigType,
      "sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316",
      manifest::OCILayerGzipType,
      "sha256:78ebf7f304e98e1b2e0c9abc0cb88381f268b139ada30bb0b4220118843a97e0",
      manifest::OCINondistributableLayerType, Blob('f'));
}

TEST(OCIModelTest, ReadsWhatUmociWroteAndWritesItInItsOwnOrder) {
  FakeImageSource src;
  src.AddBlob(Fixture("oci/config.json"));
  auto m = manifestOCI1::FromManifest(&src, Fixture("oci/manifest.json"));
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)->manifestMIMEType(), manifest::OCIManifestType);
  // Without annotations in the model the key is absent, not an empty object.
  EXPECT_THAT((*m)->serialize(),
              IsOkAndHolds(fmt::format(
                  R"({{"schemaVersion":2,"config":{{"mediaType":"{}","size":554,"digest":"{}"}},"layers":[{{"mediaType":"{}","size":111,"digest":"{}"}}]}})",
                  manifest::OCIConfigType,
                  "sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316",
                  manifest::OCILayerGzipType,
                  "sha256:78ebf7f304e98e1b2e0c9abc0cb88381f268b139ada30bb0b4220118843a97e0")));
  // umoci writes its configuration with the OCI record's own key order, so
  // a pass through the record gives the same bytes (but for the line end
  // its encoder adds).
  auto config = (*m)->OCIConfig();
  ASSERT_THAT(config, IsOk());
  auto written = base::ToJson(*config);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(*written + "\n", Fixture("oci/config.json"));
  EXPECT_EQ(config->Author, "Jane <jane@example.test>");

  // Inspection needs the configuration again and gets the bytes that OCIConfig already fetched.
  auto info = inspectManifest(**m);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Created, *base::Time::ParseRFC3339("2026-12-26T15:03:41.961766446Z"));
  EXPECT_EQ(info->DockerVersion, "");
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"org.example.note", "x&y"}}));
  EXPECT_EQ(info->Os, "linux");
  EXPECT_THAT(info->Layers, ElementsAre(base::digest::Digest(
                                "sha256:78ebf7f304e98e1b2e0c9abc0cb88381f268b139ada30bb0b4220118843a97e0")));
  // One request for two users of the configuration; without the cache in configBlob_ this would be
  // 2.
  EXPECT_EQ(src.blob_requests().size(), 1u);
}

TEST(OCIModelTest, AnnotationsAreKeptAndTheMediaTypeKeyIsNot) {
  // The null source is enough, since reading and writing a manifest touch no blob.
  auto m = manifestOCI1::FromManifest(nullptr, Annotated());
  ASSERT_THAT(m, IsOk());
  auto text = (*m)->serialize();
  ASSERT_THAT(text, IsOk());
  // "config" directly after "schemaVersion" shows that the "mediaType" key of the input is gone.
  EXPECT_TRUE(text->starts_with(R"({"schemaVersion":2,"config":)")) << *text;
  EXPECT_THAT(*text, HasSubstr(R"(,"annotations":{"c":"config"}},"layers")"));
  // Read as "b","a" and written as "a","b": annotations live in a std::map, which iterates in key
  // order.
  EXPECT_THAT(*text, HasSubstr(R"("annotations":{"a":"1","b":"2"}})"));
  EXPECT_TRUE(text->ends_with(
      R"("urls":["https://example.test/x"]}],"annotations":{"y":"m","z":"\u003cm\u003e"}})"))
      << *text;

  types::BlobInfo config = (*m)->ConfigInfo();
  EXPECT_EQ(config.Size, 554);
  EXPECT_EQ(config.Annotations, (std::map<std::string, std::string>{{"c", "config"}}));
  EXPECT_TRUE(config.URLs.empty());
  std::vector<types::BlobInfo> layers = (*m)->LayerInfos();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].Annotations, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(layers[1].URLs.empty());  // never URLs
  EXPECT_EQ(layers[1].Size, 5);
  // Neither a cached blob nor a source exists, so this fails before any fetch is tried.
  EXPECT_THAT((*m)->ConfigBlob(), ErrorMessage("Internal error: neither src nor configBlob set in manifestOCI1"));
  EXPECT_FALSE((*m)->EmbeddedDockerReferenceConflicts(**docker::reference::ParseNamed("docker.io/a/b:c")));

  // Absent keys are no error: the config is written with empty values and the unset layers as
  // null.
  auto none = manifestOCI1::FromManifest(nullptr, R"({"schemaVersion":2})");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE((*none)->LayerInfos().empty());
  EXPECT_THAT((*none)->serialize(),
              IsOkAndHolds(R"({"schemaVersion":2,"config":{"mediaType":"","size":0,"digest":""},"layers":null})"));
  // Annotation values must be strings, so the number 1 fails the reading.
  EXPECT_THAT(manifestOCI1::FromManifest(nullptr, R"({"annotations":{"a":1}})"),
              ErrorMessage(HasSubstr("cannot unmarshal number")));
}

TEST(OCIModelTest, ConfigBlobChecksTheDigest) {
  FakeImageSource src;
  // Wrong bytes are filed under the digest the manifest names, so the fetch itself succeeds and
  // the digest comparison has to catch them.
  src.AddBlob(base::digest::Digest("sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316"),
              "not the configuration");
  auto m = manifestOCI1::FromManifest(&src, Fixture("oci/manifest.json"));
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT((*m)->ConfigBlob(),
              ErrorMessage(fmt::format("Download config.json digest {} does not match expected {}",
                                       base::digest::FromBytes("not the configuration").String(),
                                       "sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316")));
  // The stream must be closed on the failing path as well.
  EXPECT_EQ(src.open_streams(), 0);
}

TEST(OCIUpdateTest, LayerInfosTakeAnnotationsAndDropURLs) {
  auto m = manifestOCI1::FromManifest(nullptr, Annotated());
  ASSERT_THAT(m, IsOk());
  types::ManifestUpdateOptions options;
  // Two entries for the two layers of Annotated(), both with URLs. Only the first has annotations,
  // so the second must come out without that key.
  options.LayerInfos = std::vector<types::BlobInfo>{
      {.Digest = base::digest::Digest(Blob('a')), .Size = 1, .URLs = {"https://a"}, .Annotations = {{"n", "1"}}},
      {.Digest = base::digest::Digest(Blob('b')), .Size = 2, .URLs = {"https://b"}}};
  auto img = (*m)->UpdatedImage(options);
  ASSERT_THAT(img, IsOk());
  auto man = (*img)->Manifest();
  ASSERT_THAT(man, IsOk());
  // Covers the URLs passed in as well as the one the second layer had before.
  EXPECT_THAT(man->bytes, Not(HasSubstr("urls")));
  // The options give no media types; the gzip and the non-distributable type are taken from the
  // old layers by position.
  EXPECT_THAT(man->bytes, HasSubstr(fmt::format(R"({{"mediaType":"{}","size":1,"digest":"{}","annotations":{{"n":"1"}}}})",
                                                manifest::OCILayerGzipType, Blob('a'))));
  EXPECT_THAT(man->bytes, HasSubstr(fmt::format(R"({{"mediaType":"{}","size":2,"digest":"{}"}})",
                                                manifest::OCINondistributableLayerType, Blob('b'))));
  // New layers leave the manifest's own annotations alone.
  EXPECT_THAT(man->bytes, HasSubstr(R"("annotations":{"y":"m","z":"\u003cm\u003e"})"));
  // The model still has its old first layer, because UpdatedImage changed a copy.
  EXPECT_EQ((*m)->LayerInfos()[0].Digest.String(),
            "sha256:78ebf7f304e98e1b2e0c9abc0cb88381f268b139ada30bb0b4220118843a97e0");

  types::ManifestUpdateOptions fewer;
  // One entry against two layers: the old media types could not be matched by position.
  fewer.LayerInfos = std::vector<types::BlobInfo>(1);
  EXPECT_THAT((*m)->UpdatedImage(fewer),
              ErrorMessage("Error preparing updated manifest: layer count changed from 2 to 1"));
  // The OCI type is refused like the schema-1 types, although the model already has it; keeping
  // the type is asked for with an empty string.
  for (std::string_view refused : {manifest::Schema1SignedManifestType, manifest::Schema1ManifestType,
                                   manifest::OCIManifestType}) {
    types::ManifestUpdateOptions o;
    o.ManifestMIMEType = std::string(refused);
    EXPECT_THAT((*m)->UpdatedImage(o),
                ErrorMessage(fmt::format("Conversion of image manifest from {} to {} is not implemented",
                                         manifest::OCIManifestType, refused)));
  }
}

TEST(OCIConversionTest, ToSchema2KeepsTheConfigurationBlob) {
  FakeImageSource src;
  src.AddBlob(Fixture("oci/config.json"));
  auto m = manifestOCI1::FromManifest(&src, Fixture("oci/manifest.json"));
  ASSERT_THAT(m, IsOk());
  types::ManifestUpdateOptions options;
  options.ManifestMIMEType = std::string(manifest::Schema2ManifestType);
  auto img = (*m)->UpdatedImage(options);
  ASSERT_THAT(img, IsOk());
  auto man = (*img)->Manifest();
  ASSERT_THAT(man, IsOk());
  EXPECT_EQ(man->mime_type, manifest::Schema2ManifestType);
  // The stored bytes and, below, the separately recorded digest must both match, so a wrong key
  // order or stray space fails the test.
  EXPECT_EQ(man->bytes, Fixture("golden/oci.s2.manifest.json"));
  EXPECT_EQ(base::digest::FromBytes(man->bytes), GoldenDigest("oci.s2.manifest.json"));
  // The same blob, fetched from the source under its own digest.
  EXPECT_EQ((*img)->ConfigInfo().Digest, (*m)->ConfigInfo().Digest);
  // This has to stand before ConfigBlob is called: it shows that the conversion alone fetches
  // nothing and that the single request counted below comes from reading the configuration.
  EXPECT_TRUE(src.blob_requests().empty());
  EXPECT_THAT((*img)->ConfigBlob(), IsOkAndHolds(Fixture("oci/config.json")));
  EXPECT_EQ(src.blob_requests().size(), 1u);

  // Every layer becomes a plain schema-2 layer, non-distributable ones too;
  // annotations go, URLs stay.
  auto annotated = manifestOCI1::FromManifest(nullptr, Annotated());
  // Called directly, without UpdatedImage, and with no source: retyping descriptors needs no blob.
  auto converted = (*annotated)->convertToManifestSchema2();
  ASSERT_THAT(converted, IsOk());
  auto s2 = (*converted)->Manifest();
  ASSERT_THAT(s2, IsOk());
  // The config keeps size 554 and its digest under the schema-2 type. Both layers share one media
  // type, and the second keeps its "urls".
  EXPECT_EQ(s2->bytes,
            fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":554,"digest":"{}"}},)"
                        R"("layers":[{{"mediaType":"{}","size":111,"digest":"{}"}},{{"mediaType":"{}","size":5,"digest":"{}","urls":["https://example.test/x"]}}]}})",
                        manifest::Schema2ManifestType, manifest::Schema2ConfigType,
                        "sha256:182b30999e69aeb7aded331e8df29a540e1843de95084bc9ab76570174851316",
                        manifest::Schema2LayerType,
                        "sha256:78ebf7f304e98e1b2e0c9abc0cb88381f268b139ada30bb0b4220118843a97e0",
                        manifest::Schema2LayerType, Blob('f')));
  // Without a source the configuration cannot be had.
  EXPECT_THAT((*converted)->ConfigBlob(),
              ErrorMessage("Internal error: neither src nor configBlob set in manifestSchema2"));
}

}  // namespace
}  // namespace image::image
