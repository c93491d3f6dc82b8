/*
 * Checks how schema-1 manifests are read, updated, signed and converted to schema 2, by feeding
 * text to manifestSchema1::FromManifest and looking at the model that comes back. Small inputs are
 * put together by S1 from Blob and V1 strings; larger ones, and the outputs expected of them, are
 * stored fixtures. Two orders meet throughout: fsLayers and history in the text run newest first,
 * while LayerInfos, the layer lists given to UpdatedImage and the schema-2 layers run base first.
 * Updates and conversions return a general Image, which Schema1Of and Schema2Of unwrap so that a
 * test can look at the model's fields.
 */
#include "image/image/docker_schema1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "image/image/docker_schema2.h"
#include "image/image/memory.h"
#include "image/image/test_fixtures.h"
#include "image/manifest/manifest.h"
#include "testing/matchers.h"
#include "testing/schema1_signature.h"

namespace image::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Fixture;
using testing::GoldenDigest;
using testing_support::ErrorMessage;
using testing_support::IsOk;
namespace reference = docker::reference;

// The result is a valid ID only when c is a lower-case hexadecimal digit, such as 'a'. Tests that
// need a bad ID build the string themselves.
std::string Id(char c) { return std::string(64, c); }
// Serves as a label to compare, since these tests compare the digests of layers and never fetch
// the layers' content.
std::string Blob(char c) { return "sha256:" + std::string(64, c); }

// A legacy record with an ID and a parent.
std::string V1(const std::string& id, const std::string& parent = "") {
  // The strings are pasted in without escaping, so neither may contain a quote or a backslash.
  std::string s = R"({"id":")" + id + '"';
  // An empty parent leaves the key out altogether, which is how a base layer is written: V1("x")
  // gives {"id":"x"} and V1("x", "y") gives {"id":"x","parent":"y"}.
  if (!parent.empty()) s += R"(,"parent":")" + parent + '"';
  return s + "}";
}

// A schema-1 manifest of the given blobs and records, newest first.
std::string S1(const std::vector<std::string>& blobs, const std::vector<std::string>& records,
               std::string_view version = "1") {
  // Blobs and records are written by separate loops and their counts are not compared, so a test
  // can ask for a manifest whose two lists differ in length.
  base::JsonWriter w;
  w.BeginObject();
  w.Field("name", "test/x");
  w.Field("tag", "latest");
  w.Field("architecture", "amd64");
  w.Key("fsLayers");
  w.BeginArray();
  for (const std::string& b : blobs) {
    w.BeginObject();
    w.Field("blobSum", b);
    w.EndObject();
  }
  w.EndArray();
  w.Key("history");
  w.BeginArray();
  for (const std::string& r : records) {
    w.BeginObject();
    // The record goes in as a JSON string, not as a nested object. Even a broken record such as
    // "{" therefore leaves the outer manifest well formed, and the failure comes from reading the
    // record.
    w.Field("v1Compatibility", r);
    w.EndObject();
  }
  w.EndArray();
  w.Key("schemaVersion");
  // Written without quotes and exactly as passed, so that a case can use 1.0 and keep its
  // fraction.
  w.Raw(version);
  w.EndObject();
  return *w.Finish();
}

// Keeps the order of the manifest, newest first; LayerInfos gives the same blobs the other way
// round.
std::vector<std::string> Blobs(const manifestSchema1& m) {
  std::vector<std::string> out;
  for (const fsLayersSchema1& l : m.FSLayers) out.push_back(l.BlobSum.String());
  return out;
}

// The reference points into img and is valid only while img lives. A cast of a reference throws
// std::bad_cast when the type differs, so an unexpected kind of image or manifest fails the test
// instead of giving a null pointer.
manifestSchema1& Schema1Of(types::Image& img) {
  return dynamic_cast<manifestSchema1&>(dynamic_cast<memoryImage&>(img).manifest());
}
// The counterpart for results of a conversion to schema 2, with the same lifetime and the same
// failure by exception.
manifestSchema2& Schema2Of(types::Image& img) {
  return dynamic_cast<manifestSchema2&>(dynamic_cast<memoryImage&>(img).manifest());
}

TEST(Schema1ReadTest, RefusesWhatIsNotAConsistentSchema1Manifest) {
  const std::string a = Id('a'), b = Id('b');
  struct Case {
    // The error is a part of the expected message; an empty one means that some message must exist
    // but its wording is left open.
    std::string name, manifest, error;
  };
  // Each input is meant to fail for one reason. In the case of an ID away from its run, the IDs
  // are a, b, a and every parent names the next record's ID, so only the return of a after b is
  // left to refuse. The two-layer case with a base parent likewise has a correct link from a to b.
  const Case cases[] = {
      {"schema 2", S1({Blob('1')}, {V1(a)}, "2"), "unsupported schema version 2"},
      {"no version", R"({"fsLayers":[],"history":[]})", "unsupported schema version 0"},
      {"version with a fraction", S1({Blob('1')}, {V1(a)}, "1.0"), "cannot unmarshal number"},
      {"more layers than history", S1({Blob('1'), Blob('2'), Blob('3')}, {V1(a, b), V1(b)}),
       "length of history not equal to number of layers"},
      {"empty", S1({}, {}), "no FSLayers in manifest"},
      {"fsLayers of the wrong type", R"({"schemaVersion":1,"fsLayers":"x"})", "cannot unmarshal"},
      {"not JSON", "{", ""},
      {"record not JSON", S1({Blob('1')}, {"{"}), ""},
      {"record of the wrong type", S1({Blob('1')}, {R"({"id":5})"}), "cannot unmarshal number"},
      {"upper-case ID", S1({Blob('1')}, {V1(std::string(64, 'A'))}),
       "image ID \"" + std::string(64, 'A') + "\" is invalid"},
      {"63 characters", S1({Blob('1')}, {V1(std::string(63, 'a'))}),
       "image ID \"" + std::string(63, 'a') + "\" is invalid"},
      {"no ID", S1({Blob('1')}, {"{}"}), "image ID \"\" is invalid"},
      {"base layer with a parent", S1({Blob('1'), Blob('2')}, {V1(a, b), V1(b, a)}),
       "Invalid parent ID in the base layer of the image"},
      {"ID away from its run", S1({Blob('1'), Blob('2'), Blob('3')}, {V1(a, b), V1(b, a), V1(a)}),
       "ID " + a + " appears multiple times in manifest"},
      {"wrong parent", S1({Blob('1'), Blob('2')}, {V1(a, Id('c')), V1(b)}),
       "Invalid parent ID. Expected " + b + ", got " + Id('c')},
      {"missing parent", S1({Blob('1'), Blob('2')}, {V1(a), V1(b)}),
       "Invalid parent ID. Expected " + b + ", got "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifestSchema1::FromManifest(c.manifest);
    // An assertion that ends the test is needed here, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().Message(), HasSubstr(c.error));
    // HasSubstr with an empty string matches any message, so these cases need a check of their
    // own.
    if (c.error.empty()) {
      EXPECT_FALSE(m.error().Message().empty());
    }
  }
}

// Neighbouring records with the same ID are folded into one, and the entry nearest the base
// survives. For A A B over blobs 1, 2, 3 the run of A covers blobs 1 and 2; blob 2 is the older,
// so 2 and 3 remain. For A A A only blob 3 is left.
TEST(Schema1ReadTest, RepeatedAdjacentIDsKeepTheOldestOfEachRun) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c');
  struct Case {
    std::string name;
    std::vector<std::string> blobs, records, want_blobs;
  };
  const Case cases[] = {
      {"A A B", {Blob('1'), Blob('2'), Blob('3')}, {V1(a, b), V1(a, b), V1(b)}, {Blob('2'), Blob('3')}},
      {"A A A", {Blob('1'), Blob('2'), Blob('3')}, {V1(a), V1(a), V1(a)}, {Blob('3')}},
      {"A B B C",
       {Blob('1'), Blob('2'), Blob('3'), Blob('4')},
       {V1(a, b), V1(b, c), V1(b, c), V1(c)},
       {Blob('1'), Blob('3'), Blob('4')}},
      {"A B C", {Blob('1'), Blob('2'), Blob('3')}, {V1(a, b), V1(b, c), V1(c)},
       {Blob('1'), Blob('2'), Blob('3')}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto m = manifestSchema1::FromManifest(S1(cs.blobs, cs.records));
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(Blobs(**m), cs.want_blobs);
    // History has to shrink together with the layers, because the two lists are paired by index.
    EXPECT_EQ((*m)->History.size(), cs.want_blobs.size());
  }
}

TEST(Schema1ReadTest, ValidateV1ID) {
  EXPECT_THAT(validateV1ID("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
              IsOk());
  // Two of these have the right length of 64 but the wrong content: the prefixed digest (7 + 57
  // characters) and the 63 digits followed by a line feed. The latter would pass a pattern whose
  // end anchor also matches before a final line feed.
  for (std::string bad : {std::string(65, 'a'), std::string(63, 'a'), std::string(64, 'g'),
                          "sha256:" + std::string(57, 'a'), std::string(""),
                          std::string(63, 'a') + "\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(validateV1ID(bad), ErrorMessage(HasSubstr("is invalid")));
  }
  // The ID is quoted with escapes in the message, so a quote inside it cannot be taken for the end
  // of the value.
  EXPECT_THAT(validateV1ID("a\"b"), ErrorMessage(R"(image ID "a\"b" is invalid)"));
}

TEST(Schema1ModelTest, ARegistryManifestReadsWithItsFieldsAndInspect) {
  auto m = manifestSchema1::FromManifest(Fixture("docker/built.s1.json"));
  ASSERT_THAT(m, IsOk());
  manifestSchema1& s1 = **m;
  EXPECT_EQ(s1.Name, "test/built");
  EXPECT_EQ(s1.Tag, "1");
  EXPECT_EQ(s1.manifestMIMEType(), manifest::Schema1SignedManifestType);
  // Schema 1 has no separate configuration blob. The model reports that as an empty digest with
  // size 0 and an empty text, not as an error.
  EXPECT_EQ(s1.ConfigInfo(), types::BlobInfo{.Size = 0});
  EXPECT_THAT(s1.ConfigBlob(), testing_support::IsOkAndHolds(""));

  // Base first; sizes unknown; throw-away entries (the empty layer) kept.
  std::vector<types::BlobInfo> layers = s1.LayerInfos();
  // Stops the test on a wrong count, since the lines below index up to element 3.
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[0].Digest.String(),
            "sha256:f8bd9bdc07395b9102e311441426b729477ea4a3b84ec9332bac5aa33bceca8b");
  // This entry is the placeholder blob of a step without file-system content; it stays in the list
  // here and is dropped only on conversion to schema 2.
  EXPECT_EQ(layers[1].Digest.String(), emptyLayerGzipDigest);
  EXPECT_EQ(layers[3].Digest.String(),
            "sha256:a94f33e790e4ba65a34758098c96f87789fba3db7bf6d14f84556c23e2d36da5");
  for (const auto& l : layers) EXPECT_EQ(l.Size, -1);

  // What the engine itself reports for this image.
  base::Json inspect = *base::ParseJson(Fixture("docker/built.inspect.json"));
  // The report is an array with one object per image, hence the first element.
  const base::Json& want = inspect[0];
  auto info = s1.imageInspectInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Tag, "1");
  EXPECT_EQ(info->DockerVersion, want["DockerVersion"]);
  // Both sides are compared as times, so a different spelling of the same instant does not matter.
  EXPECT_EQ(info->Created, *base::Time::ParseRFC3339(want["Created"].get<std::string>()));
  EXPECT_EQ(info->Architecture, want["Architecture"]);
  EXPECT_EQ(info->Os, want["Os"]);
  EXPECT_EQ(base::Json(info->Labels), want["Config"]["Labels"]);
}

TEST(Schema1ModelTest, EmbeddedDockerReferenceConflicts) {
  auto m = manifestSchema1::FromManifest(Fixture("docker/built.s1.json"));  // test/built:1
  ASSERT_THAT(m, IsOk());
  struct Case {
    std::string ref;
    bool conflicts;
  };
  // Path and tag must both equal the embedded ones. A reference without a tag counts as a
  // conflict, because nothing in it equals the embedded 1, while a digest next to a matching tag
  // is not taken into account.
  const Case cases[] = {
      {"docker.io/test/built:1", false},
      {"registry.example.test:5000/test/built:1", false},  // the domain is not embedded
      {"docker.io/test/built", true},
      {"docker.io/test/built:2", true},
      {"docker.io/test/other:1", true},
      {"docker.io/test/built:1@sha256:" + std::string(64, 'e'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto named = reference::ParseNamed(c.ref);
    ASSERT_THAT(named, IsOk());
    EXPECT_EQ((*m)->EmbeddedDockerReferenceConflicts(**named), c.conflicts);
  }
}

TEST(Schema1ModelTest, SerializedFormIsSignedAndReadsBack) {
  auto m = manifestSchema1::FromManifest(Fixture("docker/built.s1.json"));
  ASSERT_THAT(m, IsOk());
  auto signed_text = (*m)->serialize();
  ASSERT_THAT(signed_text, IsOk());
  EXPECT_EQ(manifest::GuessMIMEType(*signed_text), manifest::Schema1SignedManifestType);
  // The payload keeps the registry's records as they were; only the key
  // order of the manifest itself is ours.
  auto payload_digest = manifest::Digest(*signed_text);
  // The digest of a signed manifest is that of its payload without the signatures. The end of the
  // test confirms this by hashing the payload that the verifier recovers.
  ASSERT_THAT(payload_digest, IsOk());
  auto again = manifestSchema1::FromManifest(*signed_text);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(Blobs(**again), Blobs(**m));
  // Equal blob lists were checked just above, and a manifest with unequal layer and history counts
  // is refused on reading, so the same index is valid in both histories.
  for (size_t i = 0; i < (*m)->History.size(); ++i) {
    EXPECT_EQ((*again)->History[i].V1Compatibility, (*m)->History[i].V1Compatibility);
  }
  // The skip stands after the checks that need no outside tool, so that those still run on a
  // machine without Python.
  if (!testing_support::CanVerifySchema1Signatures()) {
    GTEST_SKIP() << "python3 with cryptography is not installed";
  }
  auto payload = testing_support::VerifySchema1Signatures(*signed_text);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(base::digest::FromBytes(*payload), *payload_digest);
  // The order of the keys is part of the signed bytes, so a reordering in the writer would change
  // the digest; the prefix pins the first three.
  EXPECT_TRUE(payload->starts_with(R"({"name":"test/built","tag":"1","architecture":"amd64",)"))
      << *payload;
}

// UpdatedImage must leave the model it is called on untouched, because the same model is used for
// several updates below and would otherwise carry changes from one into the next.
TEST(Schema1UpdateTest, LayerInfosAndEmbeddedReferenceChangeOnlyTheCopy) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c');
  auto m = manifestSchema1::FromManifest(
      S1({Blob('3'), Blob('2'), Blob('1')}, {V1(a, b), V1(b, c), V1(c)}));
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT((*m)->LayerInfos(),
              ElementsAre(types::BlobInfo{.Digest = base::digest::Digest(Blob('1')), .Size = -1},
                          types::BlobInfo{.Digest = base::digest::Digest(Blob('2')), .Size = -1},
                          types::BlobInfo{.Digest = base::digest::Digest(Blob('3')), .Size = -1}));

  types::ManifestUpdateOptions options;
  // Given base first as d, e, f, these must appear in the manifest as f, e, d. A missing reversal
  // would show at once in the comparison of blobs below.
  options.LayerInfos = std::vector<types::BlobInfo>{
      {.Digest = base::digest::Digest(Blob('d')), .Size = 10, .URLs = {"https://x"}},
      {.Digest = base::digest::Digest(Blob('e')), .Size = 20},
      {.Digest = base::digest::Digest(Blob('f')), .Size = 30}};
  // Only the path and the tag are taken over; the domain has no place in the manifest, so the name
  // becomes other/name.
  options.EmbeddedDockerReference = *reference::ParseNamed("example.test/other/name:v2");
  auto updated = (*m)->UpdatedImage(options);
  ASSERT_THAT(updated, IsOk());
  manifestSchema1& copy = Schema1Of(**updated);
  EXPECT_THAT(Blobs(copy), ElementsAre(Blob('f'), Blob('e'), Blob('d')));
  EXPECT_EQ(copy.Name, "other/name");
  EXPECT_EQ(copy.Tag, "v2");
  EXPECT_EQ(copy.History.size(), 3u);
  EXPECT_THAT(Blobs(**m), ElementsAre(Blob('3'), Blob('2'), Blob('1')));
  EXPECT_EQ((*m)->Name, "test/x");
  EXPECT_EQ((*updated)->Manifest()->mime_type, manifest::Schema1SignedManifestType);

  // A name without a tag clears the tag.
  types::ManifestUpdateOptions untagged;
  untagged.EmbeddedDockerReference = *reference::ParseNamed("example.test/other/name");
  updated = (*m)->UpdatedImage(untagged);
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(Schema1Of(**updated).Tag, "");

  types::ManifestUpdateOptions fewer;
  // The entries are left empty on purpose: the count, 2 against 3, is refused whatever they hold.
  fewer.LayerInfos = std::vector<types::BlobInfo>(2);
  EXPECT_THAT((*m)->UpdatedImage(fewer),
              ErrorMessage("Error preparing updated manifest: layer count changed from 3 to 2"));

  // Either schema-1 type as a target leaves the image in schema 1, since the model always presents
  // itself as signed.
  for (std::string_view keep : {manifest::Schema1ManifestType, manifest::Schema1SignedManifestType}) {
    types::ManifestUpdateOptions o;
    o.ManifestMIMEType = std::string(keep);
    auto img = (*m)->UpdatedImage(o);
    ASSERT_THAT(img, IsOk());
    // The cast inside throws for any other model, so the absence of an exception is the check of
    // the type.
    EXPECT_NO_THROW((void)Schema1Of(**img));
  }
  for (std::string_view refused : {manifest::OCIManifestType, std::string_view("text/plain")}) {
    types::ManifestUpdateOptions o;
    o.ManifestMIMEType = std::string(refused);
    EXPECT_THAT((*m)->UpdatedImage(o),
                ErrorMessage(fmt::format(
                    "Conversion of image manifest from {} to {} is not implemented",
                    manifest::Schema1SignedManifestType, refused)));
  }
  types::ManifestUpdateOptions to2;
  to2.ManifestMIMEType = std::string(manifest::Schema2ManifestType);
  // A schema-2 configuration lists diff IDs, which a schema-1 manifest does not carry, so the
  // caller is told to supply them. Options without a target need none.
  EXPECT_TRUE((*m)->UpdatedImageNeedsLayerDiffIDs(to2));
  EXPECT_FALSE((*m)->UpdatedImageNeedsLayerDiffIDs({}));
}

// The input is a path below the fixture root, while manifest and config are file names below
// golden/. With with_info set, the caller also supplies layer sizes and diff IDs.
struct GoldenCase {
  std::string input, manifest, config;
  bool with_info;
};

TEST(Schema1ConversionTest, ToSchema2GivesTheExpectedBytes) {
  const GoldenCase cases[] = {
      {"docker/built.s1.json", "built.s1.s2.manifest.json", "built.s1.s2.config.json", false},
      {"docker/built.s1.json", "built.s1.s2.info.manifest.json", "built.s1.s2.info.config.json",
       true},
      {"golden/raw.s1.payload.json", "raw.s1.s2.manifest.json", "raw.s1.s2.config.json", false},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto m = manifestSchema1::FromManifest(Fixture(c.input));
    ASSERT_THAT(m, IsOk());
    // Counted after reading, when repeated IDs are already folded. The lists supplied below need
    // one element for each remaining entry, throw-away ones included, or the conversion refuses
    // them.
    const size_t n = (*m)->History.size();
    types::ManifestUpdateOptions options;
    options.ManifestMIMEType = std::string(manifest::Schema2ManifestType);
    if (c.with_info) {
      // As golden.py: sizes 3200+j and diff IDs j+1, by history position.
      for (size_t j = 0; j < n; ++j) {
        options.InformationOnly.LayerInfos.push_back(
            {.Digest = base::digest::Digest(Blob('0')), .Size = static_cast<int64_t>(3200 + j)});
        // The number is padded to 64 hexadecimal digits to form a well-shaped digest: j = 0 ends
        // in 01 and j = 9 ends in 0a.
        options.InformationOnly.LayerDiffIDs.push_back(
            base::digest::Digest(fmt::format("sha256:{:064x}", j + 1)));
      }
    }
    auto img = (*m)->UpdatedImage(options);
    ASSERT_THAT(img, IsOk());
    auto man = (*img)->Manifest();
    ASSERT_THAT(man, IsOk());
    // The bytes are compared and not the parsed values, because a change in spacing, key order or
    // escaping gives the image another digest.
    EXPECT_EQ(man->bytes, Fixture("golden/" + c.manifest));
    EXPECT_EQ(base::digest::FromBytes(man->bytes), GoldenDigest(c.manifest));
    EXPECT_EQ(man->mime_type, manifest::Schema2ManifestType);
    auto config = (*img)->ConfigBlob();
    ASSERT_THAT(config, IsOk());
    EXPECT_EQ(*config, Fixture("golden/" + c.config));
    // The manifest must name exactly the configuration bytes checked above, or a reader that
    // verifies digests would refuse them.
    EXPECT_EQ((*img)->ConfigInfo().Digest, GoldenDigest(c.config));
  }
}

TEST(Schema1ConversionTest, ThrowAwayEntriesBecomeEmptyHistorySteps) {
  const std::string a = Id('a'), b = Id('b'), c = Id('c');
  // The record of blob 2, between a and c, is marked as a throw-away. Base first the history is
  // therefore c, b, a, with layers 1 and 3 and nothing stored for b.
  const std::string middle_throwaway = R"({"id":")" + b + R"(","parent":")" + c +
                                       R"(","throwaway":true,"container_config":{"Cmd":["/bin/sh","-c","#(nop) ENV X=1"]}})";
  auto m = manifestSchema1::FromManifest(
      S1({Blob('3'), Blob('2'), Blob('1')}, {V1(a, b), middle_throwaway, V1(c)}));
  ASSERT_THAT(m, IsOk());
  // Null for both arguments means that neither sizes nor diff IDs are known; the conversion still
  // succeeds and fills in neutral values.
  auto img = (*m)->convertToManifestSchema2(nullptr, nullptr);
  ASSERT_THAT(img, IsOk());
  manifestSchema2& s2 = Schema2Of(**img);
  ASSERT_TRUE(s2.LayersDescriptors.has_value());
  ASSERT_EQ(s2.LayersDescriptors->size(), 2u);
  EXPECT_EQ((*s2.LayersDescriptors)[0].Digest.String(), Blob('1'));
  EXPECT_EQ((*s2.LayersDescriptors)[1].Digest.String(), Blob('3'));
  // An unknown size comes out as 0 here, not as the -1 that LayerInfos of the schema-1 model
  // reports.
  EXPECT_EQ((*s2.LayersDescriptors)[0].Size, 0);
  EXPECT_EQ((*s2.LayersDescriptors)[0].MediaType, manifest::Schema2LayerType);

  dockerImage config;
  ASSERT_THAT(base::FromJson(*s2.ConfigBlob(), &config), IsOk());
  ASSERT_EQ(config.History.size(), 3u);
  EXPECT_FALSE(config.History[0].EmptyLayer);
  EXPECT_TRUE(config.History[1].EmptyLayer);
  // The arguments of the legacy command are joined with single blanks to give the text of the
  // step.
  EXPECT_EQ(config.History[1].CreatedBy, "/bin/sh -c #(nop) ENV X=1");
  EXPECT_FALSE(config.History[2].EmptyLayer);
  ASSERT_TRUE(config.RootFS.has_value());
  EXPECT_EQ(config.RootFS->Type, "layers");
  // There is one element for each kept layer, so two and not three, and each is empty because no
  // diff IDs were passed.
  EXPECT_THAT(config.RootFS->DiffIDs, ElementsAre(base::digest::Digest(), base::digest::Digest()));
  // Empty digests are written as empty strings and not left out, which keeps the list as long as
  // the list of layers.
  EXPECT_THAT(*s2.ConfigBlob(), HasSubstr(R"("diff_ids":["",""])"));
}

TEST(Schema1ConversionTest, AllThrowAwayEntriesGiveNullLayersAndNoDiffIDs) {
  const std::string a = Id('a'), b = Id('b');
  auto m = manifestSchema1::FromManifest(
      S1({Blob('2'), Blob('1')}, {R"({"id":")" + a + R"(","parent":")" + b + R"(","throwaway":true})",
                                  R"({"id":")" + b + R"(","throwaway":true})"}));
  ASSERT_THAT(m, IsOk());
  auto img = (*m)->convertToManifestSchema2(nullptr, nullptr);
  ASSERT_THAT(img, IsOk());
  auto man = (*img)->Manifest();
  ASSERT_THAT(man, IsOk());
  // With no layer kept, the list must be absent and not merely empty, since manifestSchema2 writes
  // null only for an absent one. In the same way the configuration leaves out diff_ids.
  EXPECT_TRUE(man->bytes.ends_with(R"(,"layers":null})")) << man->bytes;
  std::string config = *(*img)->ConfigBlob();
  EXPECT_THAT(config, HasSubstr(R"("rootfs":{"type":"layers"})"));
  EXPECT_TRUE((*img)->LayerInfos().empty());
}

TEST(Schema1ConversionTest, RefusesInconsistentInput) {
  const std::string a = Id('a'), b = Id('b');
  auto m = manifestSchema1::FromManifest(S1({Blob('2'), Blob('1')}, {V1(a, b), V1(b)}));
  ASSERT_THAT(m, IsOk());
  // The manifest has two layers, so three blob infos are one too many and one diff ID is one too
  // few; each list is checked by itself.
  std::vector<types::BlobInfo> three(3);
  std::vector<base::digest::Digest> one(1);
  EXPECT_THAT((*m)->convertToManifestSchema2(&three, nullptr),
              ErrorMessage("Internal error: uploaded 3 blobs, but schema1 manifest has 2 fsLayers"));
  EXPECT_THAT(
      (*m)->convertToManifestSchema2(nullptr, &one),
      ErrorMessage("Internal error: collected 1 DiffID values, but schema1 manifest has 2 fsLayers"));

  // Models from components are not checked, so the conversion checks.
  auto empty = manifestSchema1::FromComponents(nullptr, {}, {}, "amd64");
  EXPECT_THAT(empty->convertToManifestSchema2(nullptr, nullptr),
              ErrorMessage(fmt::format("Cannot convert an image with 0 history entries to {}",
                                       manifest::Schema2ManifestType)));
  // Two empty layers stand against one record, a mismatch that FromManifest would have refused.
  auto uneven = manifestSchema1::FromComponents(nullptr, {{}, {}}, {{V1(a)}}, "amd64");
  EXPECT_THAT(uneven->convertToManifestSchema2(nullptr, nullptr),
              ErrorMessage("Inconsistent schema 1 manifest: 1 history entries, 2 fsLayers entries"));

  // A Cmd written as one string is not a legacy record.
  auto string_cmd = manifestSchema1::FromManifest(
      S1({Blob('2'), Blob('1')},
         {V1(a, b), R"({"id":")" + b + R"(","container_config":{"Cmd":"/bin/sh -c true"}})"}));
  // Reading succeeds although Cmd has the wrong type; the mismatch comes to light only when the
  // conversion decodes the whole record.
  ASSERT_THAT(string_cmd, IsOk());
  auto r = (*string_cmd)->convertToManifestSchema2(nullptr, nullptr);
  // Entries are numbered as in the manifest, newest first, so the base record of this two-layer
  // image is entry 1, not 0.
  EXPECT_THAT(r, ErrorMessage(HasSubstr("Error decoding history entry 1: ")));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("cannot unmarshal string")));
}

TEST(Schema1ConversionTest, OCIConfigComesFromTheConvertedConfiguration) {
  auto m = manifestSchema1::FromManifest(Fixture("docker/built.s1.json"));
  ASSERT_THAT(m, IsOk());
  auto config = (*m)->OCIConfig();
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->Architecture, "amd64");
  EXPECT_EQ(config->OS, "linux");
  EXPECT_THAT(config->Config.Cmd, ElementsAre("/bin/sh", "-c", "cat /greeting.txt"));
  // All five steps stay in the history, but only the two with file-system content have a diff ID.
  EXPECT_EQ(config->History.size(), 5u);
  ASSERT_TRUE(config->RootFS.DiffIDs.has_value());
  EXPECT_EQ(config->RootFS.DiffIDs->size(), 2u);
}

TEST(Schema1ConfigTest, ConfigJSONFromV1ConfigKeepsRawValuesAndDropsLegacyKeys) {
  rootFS fs{.Type = "layers", .DiffIDs = {base::digest::Digest("sha256:" + std::string(64, '1'))}};
  std::vector<imageHistory> history{{.Created = base::Time::Unix(0), .CreatedBy = "a<b"}};
  // The input mixes what must go, stay and be replaced. The six legacy keys are dropped, but "ID"
  // stays because names are matched by exact case. The given rootfs and history are replaced by
  // the arguments, and of the two "b" keys the last one counts.
  auto config = configJSONFromV1Config(
      R"({ "id": "x", "parent": "y", "Size": 3, "parent_id": 1, "layer_id": 2, "throwaway": true,
          "ID": "kept", "b": [1.50, 1e3] , "a": "\u00e9\/<", "rootfs": 1, "history": 2, "b": {"last": true} })",
      fs, history);
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(*config,
            R"({"ID":"kept","a":"\u00e9\/\u003c","b":{"last":true},)"
            R"("history":[{"created":"1970-01-01T00:00:00Z","created_by":"a\u003cb"}],)"
            R"("rootfs":{"type":"layers","diff_ids":["sha256:)" + std::string(64, '1') + R"("]}})");
  // A JSON null is treated as an object without keys, and an empty history is written as [] and
  // not left out.
  EXPECT_THAT(configJSONFromV1Config("null", fs, {}),
              testing_support::IsOkAndHolds(
                  R"({"history":[],"rootfs":{"type":"layers","diff_ids":["sha256:)" +
                  std::string(64, '1') + R"("]}})"));
  // Any other value that is not an object is refused with a type error; text that is not JSON
  // fails too, with its wording left open.
  EXPECT_THAT(configJSONFromV1Config("[1]", fs, {}), ErrorMessage(HasSubstr("cannot unmarshal")));
  EXPECT_FALSE(configJSONFromV1Config("{", fs, {}).ok());
}

}  // namespace
}  // namespace image::image
