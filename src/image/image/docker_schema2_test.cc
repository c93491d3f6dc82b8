/*
 * These tests check the schema-2 image model from parsing through to conversion. Manifest text is
 * parsed into a manifestSchema2 that reads its configuration blob from a FakeImageSource, and the
 * tests then compare what it serializes, inspects, updates or converts to OCI against literals or
 * stored fixtures. The fake source records each blob request and counts open streams, so caching
 * and cleanup can be checked too. A model keeps using the source it was given, so the source has
 * to outlive it. The last group covers the JSON reading and writing of the configuration records.
 */
#include "image/image/docker_schema2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image/docker_config.h"
#include "image/image/generic_manifest.h"
#include "image/image/memory.h"
#include "image/image/oci.h"
#include "image/image/test_fixtures.h"
#include "image/manifest/manifest.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"

namespace image::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Fixture;
using testing::GoldenDigest;
using testing_support::ErrorMessage;
using testing_support::FakeImageSource;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

std::string Blob(char c) { return "sha256:" + std::string(64, c); }

// Drops blanks and newlines everywhere, inside JSON strings as well, so it yields the compact form
// only for fixtures whose values contain neither.
std::string WithoutWhiteSpace(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

// Both casts are to references, so an image that is not a memoryImage over an OCI manifest throws
// std::bad_cast instead of giving a null. The result is a part of img and must not be used after
// img is gone.
manifestOCI1& OCIOf(types::Image& img) {
  return dynamic_cast<manifestOCI1&>(dynamic_cast<memoryImage&>(img).manifest());
}

// A schema-2 manifest over one configuration blob kept in a fake source.
struct Fixture2 {
  // The digest comes from the source itself and the size from the string, so the descriptor agrees
  // with the stored bytes and ConfigBlob passes its check. The layers text is spliced in as raw
  // JSON and has to be a complete array.
  explicit Fixture2(std::string config, std::string layers = R"([])") {
    std::string digest = src.AddBlob(config).String();
    text = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":{}}})",
        manifest::Schema2ManifestType, manifest::Schema2ConfigType, config.size(), digest, layers);
  }
  // Each call parses the text again and gives an independent model, with no configuration fetched
  // yet. The model reads through the address of src, so it must not outlive this fixture.
  std::unique_ptr<manifestSchema2> Model() { return *manifestSchema2::FromManifest(&src, text); }

  FakeImageSource src;
  std::string text;
};

TEST(Schema2ModelTest, ReadsAManifestThatAnEnginePushed) {
  FakeImageSource src;
  std::string text = Fixture("docker/built.s2.json");
  auto m = manifestSchema2::FromManifest(&src, text);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)->manifestMIMEType(), manifest::Schema2ManifestType);
  EXPECT_EQ((*m)->ConfigInfo(),
            (types::BlobInfo{.Digest = base::digest::Digest(
                                 "sha256:b74e55e721e2427b61f2894da10e685fe572f549ce6ac49d66602b558e64a7a3"),
                             .Size = 2098}));
  std::vector<types::BlobInfo> layers = (*m)->LayerInfos();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].Digest.String(),
            "sha256:f8bd9bdc07395b9102e311441426b729477ea4a3b84ec9332bac5aa33bceca8b");
  EXPECT_EQ(layers[0].Size, 214);
  EXPECT_EQ(layers[1].Size, 119);
  // Written back compactly in the same key order as the engine wrote it.
  EXPECT_THAT((*m)->serialize(), IsOkAndHolds(WithoutWhiteSpace(text)));
  // Schema 2 embeds no image name, so a new reference has nothing to conflict with.
  EXPECT_FALSE((*m)->EmbeddedDockerReferenceConflicts(**docker::reference::ParseNamed("docker.io/a/b:c")));
  // With default options no conversion is requested, and the layer diff IDs are not needed.
  EXPECT_FALSE((*m)->UpdatedImageNeedsLayerDiffIDs({}));
}

TEST(Schema2ModelTest, MissingKeysAreReadAsEmptyAndWrittenBack) {
  // Parsing does not touch the source, so a null one is enough until the configuration is asked
  // for.
  auto m = manifestSchema2::FromManifest(nullptr, R"({"schemaVersion":2,"config":{}})");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)->manifestMIMEType(), "");
  EXPECT_TRUE((*m)->LayerInfos().empty());
  // An absent layer list is written as null, while the empty list below stays []. The model has to
  // keep the two apart, or reading and writing a manifest would change its bytes and with them its
  // digest.
  EXPECT_THAT((*m)->serialize(),
              IsOkAndHolds(R"({"schemaVersion":2,"mediaType":"","config":{"mediaType":"","size":0,"digest":""},"layers":null})"));
  auto empty_list = manifestSchema2::FromManifest(nullptr, R"({"layers":[]})");
  ASSERT_THAT(empty_list, IsOk());
  EXPECT_THAT((*empty_list)->serialize(), IsOkAndHolds(HasSubstr(R"("layers":[])")));

  // Each text is valid JSON with one value of the wrong kind: an object for a list, a string for a
  // number, a fraction for an integer, a string for a list of URLs, and an array where the whole
  // manifest should be an object.
  for (std::string bad : {R"({"layers":{}})", R"({"config":{"size":"1"}})",
                          R"({"schemaVersion":2.5})", R"({"config":{"urls":"x"}})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(manifestSchema2::FromManifest(nullptr, bad), ErrorMessage(HasSubstr("cannot unmarshal")));
  }
}

TEST(Schema2ModelTest, ConfigBlobIsFetchedOnceAndChecked) {
  Fixture2 f(Fixture("docker/built.config.json"));
  auto m = f.Model();
  // The failure is set after the model was built, so it strikes the first fetch of the
  // configuration.
  f.src.FailBlobs(base::Error::New("network down"));
  EXPECT_THAT(m->ConfigBlob(), ErrorMessage("network down"));
  f.src.FailBlobs(std::nullopt);  // a failure kept nothing
  EXPECT_THAT(m->ConfigBlob(), IsOkAndHolds(Fixture("docker/built.config.json")));
  // This read is answered from the bytes the model kept. The two requests counted next are
  // therefore the failed one and the first successful one.
  EXPECT_THAT(m->ConfigBlob(), IsOk());
  EXPECT_EQ(f.src.blob_requests().size(), 2u);
  // The stream of a successful fetch must be closed by the model, as nobody else holds it.
  EXPECT_EQ(f.src.open_streams(), 0);
  EXPECT_EQ(f.src.blob_requests()[1].Digest, m->ConfigInfo().Digest);
  // The request carries the size from the descriptor, here the length of the configuration
  // fixture.
  EXPECT_EQ(f.src.blob_requests()[1].Size, 2098);

  // The stored bytes do not match the descriptor.
  FakeImageSource liar;
  // This form of AddBlob files the bytes under the digest it is told, which lets the source answer
  // with content that does not belong to the digest.
  liar.AddBlob(base::digest::Digest(Blob('c')), "other bytes");
  // The size 11 is the true length of "other bytes", so only the digest can give the mismatch
  // away.
  auto wrong = manifestSchema2::FromManifest(
      &liar, R"({"config":{"digest":")" + Blob('c') + R"(","size":11,"urls":["https://u"]}})");
  ASSERT_THAT(wrong, IsOk());
  EXPECT_THAT((*wrong)->ConfigBlob(),
              ErrorMessage(fmt::format("Download config.json digest {} does not match expected {}",
                                       base::digest::FromBytes("other bytes").String(), Blob('c'))));
  // The URLs of the config descriptor travel with the request, and the stream is closed on the
  // mismatch path as well.
  EXPECT_THAT(liar.blob_requests().back().URLs, ElementsAre("https://u"));
  EXPECT_EQ(liar.open_streams(), 0);

  // Another algorithm never matches, even over the right bytes.
  std::string bytes = "{}";
  // This digest is correct for the bytes, yet the check computes its own digest with the default
  // algorithm and compares the whole text, prefix included.
  std::string sha512 = base::digest::FromBytes(bytes, base::digest::Algorithm::kSHA512).String();
  liar.AddBlob(base::digest::Digest(sha512), bytes);
  auto other_algorithm = manifestSchema2::FromManifest(&liar, R"({"config":{"digest":")" + sha512 + R"("}})");
  EXPECT_THAT((*other_algorithm)->ConfigBlob(), ErrorMessage(HasSubstr("does not match expected sha512:")));

  // With neither a source nor kept bytes there is nowhere to read from, and the model reports that
  // as an error instead of using the null pointer.
  auto no_source = manifestSchema2::FromManifest(nullptr, R"({"config":{}})");
  EXPECT_THAT((*no_source)->ConfigBlob(),
              ErrorMessage("Internal error: neither src nor configBlob set in manifestSchema2"));
}

TEST(Schema2ModelTest, InspectComesFromTheConfiguration) {
  FakeImageSource src;
  src.AddBlob(Fixture("docker/built.config.json"));
  auto m = manifestSchema2::FromManifest(&src, Fixture("docker/built.s2.json"));
  ASSERT_THAT(m, IsOk());
  auto info = inspectManifest(**m);
  ASSERT_THAT(info, IsOk());
  // The stored inspect output is an array with one object per image, hence the index 0.
  base::Json want = (*base::ParseJson(Fixture("docker/built.inspect.json")))[0];
  // A schema-2 manifest holds no tag, so the field stays empty.
  EXPECT_EQ(info->Tag, "");
  EXPECT_EQ(info->DockerVersion, want["DockerVersion"]);
  EXPECT_EQ(info->Created, *base::Time::ParseRFC3339(want["Created"].get<std::string>()));
  EXPECT_EQ(base::Json(info->Labels), want["Config"]["Labels"]);
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Os, "linux");
  // The layers are the digests of the manifest's layer descriptors, in manifest order, whereas the
  // fields above come from the configuration.
  EXPECT_THAT(info->Layers,
              ElementsAre(base::digest::Digest("sha256:f8bd9bdc07395b9102e311441426b729477ea4a3b84ec9332bac5aa33bceca8b"),
                          base::digest::Digest("sha256:a94f33e790e4ba65a34758098c96f87789fba3db7bf6d14f84556c23e2d36da5")));

  // The offset is taken off when the times are compared: 07:08:09.5 at +01:00 is 06:08:09.5 UTC,
  // with the half second given as 500000000 nanoseconds. The fixture's default layer list is
  // empty, so the inspected one is too.
  Fixture2 bare(R"({"architecture":"arm64","created":"2021-05-06T07:08:09.5+01:00"})");
  info = inspectManifest(*bare.Model());
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->Labels.empty());
  EXPECT_EQ(info->Created, base::Time::Date(2021, 5, 6, 6, 8, 9, 500000000));
  EXPECT_TRUE(info->Layers.empty());

  // A value of the wrong type fails the whole inspection instead of leaving the field empty, and
  // the message names the key.
  Fixture2 bad_created(R"({"created":5})");
  EXPECT_THAT(inspectManifest(*bad_created.Model()), ErrorMessage(HasSubstr("created")));
  Fixture2 bad_labels(R"({"config":{"Labels":{"a":1}}})");
  EXPECT_THAT(inspectManifest(*bad_labels.Model()), ErrorMessage(HasSubstr("cannot unmarshal number")));
}

TEST(Schema2UpdateTest, LayerInfosReplaceDigestsSizesAndURLsButKeepMediaTypes) {
  // The two layers differ in media type, and the second has an old URL, so the test can tell what
  // is replaced from what is carried over by position.
  Fixture2 f("{}", fmt::format(R"([{{"mediaType":"{}","size":1,"digest":"{}"}},{{"mediaType":"{}","size":2,"digest":"{}","urls":["https://old"]}}])",
                               manifest::Schema2LayerType, Blob('1'), manifest::Schema2ForeignLayerType, Blob('2')));
  auto m = f.Model();
  types::ManifestUpdateOptions options;
  // Neither entry gives a media type. The annotation is there to show that it does not reach the
  // result, since schema 2 has no place for it.
  options.LayerInfos = std::vector<types::BlobInfo>{
      {.Digest = base::digest::Digest(Blob('a')), .Size = 10, .Annotations = {{"k", "v"}}},
      {.Digest = base::digest::Digest(Blob('b')), .Size = 20, .URLs = {"https://new"}}};
  // A new reference is accepted although the manifest cannot store it.
  options.EmbeddedDockerReference = *docker::reference::ParseNamed("docker.io/x/y:z");
  auto img = m->UpdatedImage(options);
  ASSERT_THAT(img, IsOk());
  EXPECT_THAT((*img)->LayerInfos(),
              ElementsAre(types::BlobInfo{.Digest = base::digest::Digest(Blob('a')), .Size = 10},
                          types::BlobInfo{.Digest = base::digest::Digest(Blob('b')), .Size = 20,
                                          .URLs = {"https://new"}}));
  auto man = (*img)->Manifest();
  ASSERT_THAT(man, IsOk());
  EXPECT_THAT(man->bytes, HasSubstr(fmt::format(R"({{"mediaType":"{}","size":10,"digest":"{}"}})",
                                                manifest::Schema2LayerType, Blob('a'))));
  EXPECT_THAT(man->bytes, HasSubstr(fmt::format(R"({{"mediaType":"{}","size":20,"digest":"{}","urls":["https://new"]}})",
                                                manifest::Schema2ForeignLayerType, Blob('b'))));
  // The model itself is unchanged, and the copy shares its source.
  EXPECT_EQ(m->LayerInfos()[0].Digest.String(), Blob('1'));
  EXPECT_THAT((*img)->ConfigBlob(), IsOkAndHolds("{}"));

  types::ManifestUpdateOptions more;
  // Media types are taken over by position, so three infos for two layers cannot be matched up and
  // the update is refused.
  more.LayerInfos = std::vector<types::BlobInfo>(3);
  EXPECT_THAT(m->UpdatedImage(more),
              ErrorMessage("Error preparing updated manifest: layer count changed from 2 to 3"));
  // Asking for the type the image already has is refused in the same way as an unknown type; a
  // caller that wants no conversion leaves ManifestMIMEType unset.
  for (std::string_view refused : {manifest::Schema2ManifestType, std::string_view("application/json")}) {
    types::ManifestUpdateOptions o;
    o.ManifestMIMEType = std::string(refused);
    EXPECT_THAT(m->UpdatedImage(o),
                ErrorMessage(fmt::format("Conversion of image manifest from {} to {} is not implemented",
                                         manifest::Schema2ManifestType, refused)));
  }
}

TEST(Schema2ConversionTest, ToOCIGivesTheExpectedBytes) {
  struct Case {
    std::string manifest, config, want_manifest, want_config;
  };
  // One image comes from an engine and the other is synthetic, with a foreign layer among its own.
  const Case cases[] = {
      {"docker/built.s2.json", "docker/built.config.json", "built.oci.manifest.json", "built.oci.config.json"},
      {"synthetic/raw.s2.json", "synthetic/raw.config.json", "raw.oci.manifest.json", "raw.oci.config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    FakeImageSource src;
    src.AddBlob(Fixture(c.config));
    auto m = manifestSchema2::FromManifest(&src, Fixture(c.manifest));
    ASSERT_THAT(m, IsOk());
    types::ManifestUpdateOptions options;
    options.ManifestMIMEType = std::string(manifest::OCIManifestType);
    auto img = (*m)->UpdatedImage(options);
    ASSERT_THAT(img, IsOk());
    auto man = (*img)->Manifest();
    ASSERT_THAT(man, IsOk());
    EXPECT_EQ(man->mime_type, manifest::OCIManifestType);
    // The comparison is byte for byte because the digest of a manifest is taken over its exact
    // text; a changed key order or escape would give a different image.
    EXPECT_EQ(man->bytes, Fixture("golden/" + c.want_manifest));
    EXPECT_EQ(base::digest::FromBytes(man->bytes), GoldenDigest(c.want_manifest));
    // The new configuration is kept in memory: no further fetch.
    size_t fetches = src.blob_requests().size();
    // The fetch count is taken just before this call, so the check isolates the read of the new
    // configuration from the fetch the conversion itself needed.
    EXPECT_THAT((*img)->ConfigBlob(), IsOkAndHolds(Fixture("golden/" + c.want_config)));
    EXPECT_EQ(src.blob_requests().size(), fetches);
    EXPECT_EQ((*img)->ConfigInfo().Digest, GoldenDigest(c.want_config));
    // The configuration is rewritten as an OCI record, so its digest has to change along with its
    // bytes.
    EXPECT_NE((*img)->ConfigInfo().Digest, (*m)->ConfigInfo().Digest);
  }
}

TEST(Schema2ConversionTest, ForeignLayersBecomeNonDistributableAndKeepTheirURLs) {
  FakeImageSource src;
  src.AddBlob(Fixture("synthetic/raw.config.json"));
  auto m = manifestSchema2::FromManifest(&src, Fixture("synthetic/raw.s2.json"));
  ASSERT_THAT(m, IsOk());
  auto img = (*m)->convertToManifestOCI1();
  ASSERT_THAT(img, IsOk());
  manifestOCI1& oci = OCIOf(**img);
  ASSERT_EQ(oci.LayersDescriptors->size(), 2u);
  EXPECT_EQ((*oci.LayersDescriptors)[0].MediaType, manifest::OCINondistributableLayerType);
  // The URL holds an ampersand, which must come through as the plain character in the model,
  // whatever escape the JSON text uses.
  EXPECT_THAT((*oci.LayersDescriptors)[0].URLs, ElementsAre("https://example.test/layer?a=1&b=2"));
  // Layer order is kept, and the ordinary layer next to the foreign one becomes a plain gzip
  // layer.
  EXPECT_EQ((*oci.LayersDescriptors)[1].MediaType, manifest::OCILayerGzipType);
  EXPECT_EQ(oci.ConfigDescriptor.MediaType, manifest::OCIConfigType);
}

TEST(Schema2ConversionTest, ToOCIFailsWhereTheConfigurationIsNoOCIRecord) {
  // Cmd is one string here, while the OCI record takes only a list. The conversion decodes the
  // configuration as an OCI record, so it fails at this field.
  Fixture2 f(R"({"config":{"Cmd":"/bin/sh -c true"}})");
  types::ManifestUpdateOptions options;
  options.ManifestMIMEType = std::string(manifest::OCIManifestType);
  EXPECT_THAT(f.Model()->UpdatedImage(options), ErrorMessage(HasSubstr(R"(cannot unmarshal string into field "Cmd")")));
  // The Docker reading of the same configuration takes the one string.
  config c;
  ASSERT_THAT(base::FromJson(R"({"Cmd":"/bin/sh -c true"})", &c), IsOk());
  // The string becomes a single element and is not split at its blanks.
  EXPECT_THAT(c.Cmd.values(), ElementsAre("/bin/sh -c true"));
}

TEST(DockerConfigTest, RecordsWriteInTheirKeyOrder) {
  // Trailing zeros of the fraction are dropped on writing, so .600 comes out as .6. The unset
  // fields leave no keys behind.
  imageHistory h{.Created = *base::Time::ParseRFC3339("2020-01-02T03:04:05.600Z")};
  EXPECT_THAT(base::ToJson(h), IsOkAndHolds(R"({"created":"2020-01-02T03:04:05.6Z"})"));
  // Assigning a new record resets Created to the zero time. Unlike the other fields it is still
  // written, as the first day of year 1.
  h = imageHistory{.Author = "a", .CreatedBy = "b", .Comment = "c", .EmptyLayer = true};
  EXPECT_THAT(base::ToJson(h),
              IsOkAndHolds(R"({"created":"0001-01-01T00:00:00Z","author":"a","created_by":"b","comment":"c","empty_layer":true})"));
  // An empty diff ID list and an empty base layer are left out, not written as null or as an empty
  // string.
  EXPECT_THAT(base::ToJson(rootFS{.Type = "layers"}), IsOkAndHolds(R"({"type":"layers"})"));
  EXPECT_THAT(base::ToJson(rootFS{.Type = "layers", .DiffIDs = {base::digest::Digest(Blob('1'))}, .BaseLayer = "b"}),
              IsOkAndHolds(R"({"type":"layers","diff_ids":[")" + Blob('1') + R"("],"base_layer":"b"})"));

  dockerImage img;
  // Keys match their fields regardless of case, so "EMPTY_LAYER" sets EmptyLayer. A null config
  // leaves the optional unset, and the missing creation time reads as the zero time.
  ASSERT_THAT(base::FromJson(R"({"ID":"x","History":[{"EMPTY_LAYER":true}],"RootFS":{"Type":"layers"},"config":null})", &img),
              IsOk());
  EXPECT_EQ(img.ID, "x");
  ASSERT_EQ(img.History.size(), 1u);
  EXPECT_TRUE(img.History[0].EmptyLayer);
  EXPECT_EQ(img.RootFS->Type, "layers");
  EXPECT_FALSE(img.Config.has_value());
  EXPECT_TRUE(img.Created.IsZero());
}

}  // namespace
}  // namespace image::image
