/*
 * Checks the schema-1 and schema-2 manifest records against exact JSON text, in both directions.
 * Records are built by hand, written with base::ToJson, compared with the expected text and read
 * back, so a slip in the key order or in the rules for empty values shows up as a text difference.
 * The schema-1 test goes one level deeper, since each history entry carries another record as
 * escaped text.
 */
#include "cmd/molvar/docker/manifest.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::docker {
namespace {

using testing_support::IsOkAndHolds;

// Records a failed read without ending the test, and returns the record as far as it was filled.
template <typename T>
T Read(const std::string& text) {
  T out;
  auto r = base::FromJson(text, &out);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return out;
}

// 64 hex digits, the length of a SHA-256 digest in text form.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

TEST(V2S2ManifestTest, WritesVersionedKeysFirstAndRoundTrips) {
  V2S2Manifest m;
  m.SchemaVersion = 2;
  m.MediaType = "application/vnd.docker.distribution.manifest.v2+json";
  // URLs is not set here, so the config descriptor has no "urls" key, while the layer below does
  // have one.
  m.Config = {.MediaType = "application/vnd.docker.container.image.v1+json",
              .Size = 1470,
              .Digest = base::digest::Digest(kDigestA)};
  m.Layers = std::vector<V2S2Descriptor>{
      {.MediaType = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
       .Size = 10,
       .Digest = base::digest::Digest(kDigestB),
       .URLs = {"https://example.com/b"}}};
  // Adjacent literals are joined before "+" applies, so the digests are spliced in between a few
  // long pieces of text.
  const std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":1470,)"
      R"("digest":")" + kDigestA + R"("},"layers":[{"mediaType":)"
      R"("application/vnd.docker.image.rootfs.foreign.diff.tar.gzip","size":10,"digest":")" +
      kDigestB + R"(","urls":["https://example.com/b"]}]})";
  EXPECT_THAT(base::ToJson(m), IsOkAndHolds(want));
  EXPECT_EQ(Read<V2S2Manifest>(want), m);
}

TEST(V2S2ManifestTest, EmptyRecordsKeepTheirAlwaysWrittenKeys) {
  EXPECT_THAT(base::ToJson(V2S2Manifest{}),
              IsOkAndHolds(std::string(R"({"schemaVersion":0,"config":{},"layers":null})")));
  V2S2Manifest m;
  // Makes the list present but empty, which changes the output from null to [].
  m.Layers.emplace();
  EXPECT_THAT(base::ToJson(m),
              IsOkAndHolds(std::string(R"({"schemaVersion":0,"config":{},"layers":[]})")));
  // The same distinction has to survive reading: [] gives a present list and null an absent one.
  EXPECT_TRUE(Read<V2S2Manifest>(R"({"layers":[]})").Layers.has_value());
  EXPECT_FALSE(Read<V2S2Manifest>(R"({"layers":null})").Layers.has_value());
}

TEST(V2S1ManifestTest, RoundTripsWithItsHistoryText) {
  V1Compatibility v1;
  v1.ID = std::string(64, 'c');
  v1.Parent = std::string(64, 'd');
  // One nanosecond past the second needs all nine fraction digits, ".000000001".
  v1.Created = base::Time::Date(2016, 9, 23, 23, 20, 0, 1);
  v1.ContainerConfig.Cmd = std::vector<std::string>{"/bin/sh", "-c", "#(nop) ADD file"};
  v1.ThrowAway = true;
  const std::string v1_text = R"({"id":")" + v1.ID + R"(","parent":")" + v1.Parent +
                              R"(","created":"2016-09-23T23:20:00.000000001Z",)"
                              R"("container_config":{"Cmd":["/bin/sh","-c","#(nop) ADD file"]},)"
                              R"("throwaway":true})";
  EXPECT_THAT(base::ToJson(v1), IsOkAndHolds(v1_text));
  EXPECT_EQ(Read<V1Compatibility>(v1_text), v1);

  V2S1Manifest m;
  m.SchemaVersion = 1;
  m.Name = "library/busybox";
  m.Tag = "latest";
  m.Architecture = "amd64";
  m.FSLayers = std::vector<V2S1FSLayer>{{base::digest::Digest(kDigestA)}};
  // The history entry holds the serialized record as a plain string, so it must be built before
  // the manifest is.
  m.History = std::vector<V2S1History>{{v1_text}};
  auto text = base::ToJson(m);
  ASSERT_TRUE(text.ok());
  // The prefix ends inside the history string, at {\", to show that the inner quotes are escaped
  // and the record is not a nested object.
  EXPECT_THAT(*text, testing::StartsWith(R"({"schemaVersion":1,"name":"library/busybox",)"
                                         R"("tag":"latest","architecture":"amd64",)"
                                         R"("fsLayers":[{"blobSum":")" +
                                         kDigestA + R"("}],"history":[{"v1Compatibility":"{\")"));
  V2S1Manifest back = Read<V2S1Manifest>(*text);
  EXPECT_EQ(back, m);
  // Unpacks twice: the manifest read gives back the entry's text, and reading that text gives the
  // original record.
  EXPECT_EQ(Read<V1Compatibility>(back.History->at(0).V1Compatibility), v1);
}

TEST(V2S1ManifestTest, EmptyRecordsWriteEveryKey) {
  EXPECT_THAT(base::ToJson(V2S1Manifest{}),
              IsOkAndHolds(std::string(R"({"schemaVersion":0,"name":"","tag":"",)"
                                       R"("architecture":"","fsLayers":null,"history":null})")));
  // Parent, comment, author and throwaway are empty and drop out, while the nested config keeps
  // its Cmd as null.
  EXPECT_THAT(base::ToJson(V1Compatibility{}),
              IsOkAndHolds(std::string(R"({"id":"","created":"0001-01-01T00:00:00Z",)"
                                       R"("container_config":{"Cmd":null}})")));
}

TEST(ManifestTest, WrongTypesFailTheRead) {
  struct Case {
    const char* text;
    // Selects the record the text is read into: V2S2Manifest when true, V2S1Manifest when false.
    // This matters because unknown keys are ignored, so "fsLayers" read as schema 2 would not
    // fail.
    bool schema2;
  } cases[] = {
      {R"({"schemaVersion":"2"})", true},
      {R"({"layers":{}})", true},
      {R"({"config":{"size":"1"}})", true},
      {R"({"config":{"urls":"x"}})", true},
      {R"({"fsLayers":[{"blobSum":1}]})", false},
      {R"({"history":[{"v1Compatibility":{}}]})", false},
      {R"({"schemaVersion":1.5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    V2S2Manifest m2;
    V2S1Manifest m1;
    auto r = c.schema2 ? base::FromJson(c.text, &m2) : base::FromJson(c.text, &m1);
    // The error is read below, so a text that is accepted has to end the test here.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<base::JsonTypeError>(), nullptr) << r.error().Message();
  }
  V1Compatibility v1;
  // Cmd is a plain list in this record, so one string is refused, unlike the Cmd of Config, which
  // accepts it.
  EXPECT_FALSE(base::FromJson(R"({"container_config":{"Cmd":"sh"}})", &v1).ok());
  EXPECT_FALSE(base::FromJson(R"({"throwaway":"true"})", &v1).ok());
}

}  // namespace
}  // namespace cmd::molvar::docker
