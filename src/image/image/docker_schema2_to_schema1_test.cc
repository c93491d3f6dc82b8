/*
 * These tests check the conversion from schema 2 to schema 1: the stored empty layer, the v1 ID
 * rule, the rewritten newest record and the manifest as a whole. Synthetic images are built from a
 * list of empty-step flags and a layer count, converted against a RecordingImageDestination, and
 * examined through the resulting manifestSchema1. The history goes in oldest first and comes out
 * newest first, so index 0 of the result is the last step. Expected IDs are recomputed from their
 * text with Hex, and full manifests are compared with stored payloads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "image/image/docker_schema1.h"
#include "image/image/docker_schema2.h"
#include "image/image/memory.h"
#include "image/image/test_fixtures.h"
#include "image/manifest/manifest.h"
#include "image/pkg/compression/compression.h"
#include "testing/fake_image_source.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/schema1_signature.h"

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
using testing_support::RecordingImageDestination;

std::string Blob(char c) { return "sha256:" + std::string(64, c); }

// Recomputes an ID straight from the text that should have been hashed, so the expected values do
// not depend on the function under test.
std::string Hex(std::string_view text) {
  return std::string(base::digest::FromBytes(text).Hex());
}

// Reference casts, so a result of another kind throws std::bad_cast. The manifest belongs to img
// and goes away with it.
manifestSchema1& Schema1Of(types::Image& img) {
  return dynamic_cast<manifestSchema1&>(dynamic_cast<memoryImage&>(img).manifest());
}

struct Record {
  std::string id, parent;
  bool throwaway = false;
};
// Missing keys read as an empty string or false. An absent parent therefore looks like an empty
// one here, and tests that care compare the raw text instead.
Record Parse(const std::string& v1_compatibility) {
  base::Json j = *base::ParseJson(v1_compatibility);
  return {j.value("id", ""), j.value("parent", ""), j.value("throwaway", false)};
}

// A schema-2 image whose configuration has history entries with the given
// empty_layer flags (oldest first) and whose manifest has `layers` layers
// named Blob('1'), Blob('2'), ...
struct Image2 {
  // The extra text is spliced in ahead of "history" and needs its own trailing comma. The step
  // number forms a one-digit day and the layer number a one-digit hex character, so use at most
  // nine of each. Step 0 is dated 2020-01-01 and layer 0 is Blob('1').
  Image2(std::vector<bool> empty, int layers, std::string extra = "") {
    std::string history;
    for (size_t j = 0; j < empty.size(); ++j) {
      if (j > 0) history += ',';
      history += fmt::format(R"({{"created":"2020-01-0{}T00:00:00Z","created_by":"step {}"{}}})", j + 1, j,
                             empty[j] ? R"(,"empty_layer":true)" : "");
    }
    config = fmt::format(R"({{"architecture":"arm64",{}"history":[{}],"rootfs":{{"type":"layers"}}}})", extra,
                         history);
    // Size and digest are derived from the finished configuration, so the model's digest check
    // passes.
    std::string digest = src.AddBlob(config).String();
    std::string layer_list;
    for (int i = 0; i < layers; ++i) {
      if (i > 0) layer_list += ',';
      layer_list += fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})", manifest::Schema2LayerType,
                                100 + i, Blob(static_cast<char>('1' + i)));
    }
    std::string text = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
        manifest::Schema2ManifestType, manifest::Schema2ConfigType, config.size(), digest, layer_list);
    // The model keeps the address of the src member, so an Image2 has to stay where it was built.
    model = *manifestSchema2::FromManifest(&src, text);
  }
  // Goes through the public update path, which receives the destination in InformationOnly,
  // whereas the stored-payload test calls convertToManifestSchema1 directly.
  base::Result<std::unique_ptr<types::Image>> Convert(RecordingImageDestination& dest) {
    types::ManifestUpdateOptions options;
    options.ManifestMIMEType = std::string(manifest::Schema1SignedManifestType);
    options.InformationOnly.Destination = &dest;
    return model->UpdatedImage(options);
  }

  // Declared ahead of model so that it is destroyed after it.
  FakeImageSource src;
  std::string config;
  std::unique_ptr<manifestSchema2> model;
};

TEST(EmptyLayerTest, IsAGzippedEmptyTarStoredByteForByte) {
  EXPECT_EQ(emptyLayerGzip.size(), 32u);
  // The digest is a separate constant that ends up in manifests, so it has to agree with the bytes
  // that are uploaded.
  EXPECT_EQ(base::digest::FromBytes(emptyLayerGzip).String(), emptyLayerGzipDigest);
  base::io::StringReader in(emptyLayerGzip);
  auto plain = pkg::compression::GzipDecompressor(in);
  ASSERT_THAT(plain, IsOk());
  // An empty tar archive is just its end marker, two blocks of 512 zero bytes, which makes 1024.
  EXPECT_THAT(base::io::ReadAll(**plain), IsOkAndHolds(std::string(1024, '\0')));
}

TEST(V1IDTest, HashesTheHexDigitsAndTheComponentsJoinedWithBlanks) {
  const std::string hex(64, 'a');
  // The empty parent of an oldest step still contributes its blank, which is why the hashed text
  // ends in one.
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest("sha256:" + hex), {""}),
              IsOkAndHolds(Hex(hex + " ")));
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest("sha256:" + hex), {"p", "{}"}),
              IsOkAndHolds(Hex(hex + " p {}")));
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest("sha256:" + hex), {}),
              IsOkAndHolds(Hex(hex)));
  // Validation runs before any hashing and its error comes through unchanged: too few hex digits,
  // an unknown algorithm and an empty string each keep their own kind.
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest("sha256:abc"), {""}),
              testing_support::ErrorIs(base::digest::ErrDigestInvalidLength));
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest("md5:abc"), {""}),
              testing_support::ErrorIs(base::digest::ErrDigestUnsupported));
  EXPECT_THAT(v1IDFromBlobDigestAndComponents(base::digest::Digest(""), {""}),
              testing_support::ErrorIs(base::digest::ErrDigestInvalidFormat));
}

TEST(Schema1FromSchema2Test, EngineImageGivesTheExpectedSignedManifest) {
  struct Case {
    std::string manifest, config, destination, golden;
  };
  // The second case has no destination name, which gives a null reference and a manifest without
  // name and tag.
  const Case cases[] = {
      {"docker/built.s2.json", "docker/built.config.json", "registry.example.test/test/built:1",
       "built.s1.payload.json"},
      {"synthetic/raw.s2.json", "synthetic/raw.config.json", "", "raw.s1.payload.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    FakeImageSource src;
    src.AddBlob(Fixture(c.config));
    auto m = manifestSchema2::FromManifest(&src, Fixture(c.manifest));
    ASSERT_THAT(m, IsOk());
    RecordingImageDestination dest(
        c.destination.empty() ? nullptr : *docker::reference::ParseNamed(c.destination));
    // Has to be in place before the conversion, as it is the conversion that logs.
    testing_support::LogCapture log;
    auto img = (*m)->convertToManifestSchema1(&dest);
    ASSERT_THAT(img, IsOk());
    EXPECT_THAT(log.Text(), HasSubstr("Uploading empty layer during conversion to schema 1"));

    // Both images have empty history steps; the empty layer goes up once.
    ASSERT_EQ(dest.put_blob_calls().size(), 1u);
    EXPECT_EQ(dest.put_blob_calls()[0],
              (types::BlobInfo{.Digest = base::digest::Digest(std::string(emptyLayerGzipDigest)), .Size = 32}));
    // The bytes are checked as well as the descriptor, since the empty layer contains zero bytes
    // that a careless copy would cut off.
    EXPECT_EQ(dest.blobs().at(base::digest::Digest(std::string(emptyLayerGzipDigest))), emptyLayerGzip);

    auto man = (*img)->Manifest();
    ASSERT_THAT(man, IsOk());
    EXPECT_EQ(man->mime_type, manifest::Schema1SignedManifestType);
    // The expected digest is that of the unsigned payload, so the signatures in the text play no
    // part in it.
    EXPECT_THAT(manifest::Digest(man->bytes), IsOkAndHolds(GoldenDigest(c.golden)));
    // Schema 1 has no separate configuration blob; its data sits in the newest history record.
    EXPECT_TRUE((*img)->ConfigInfo().Digest.empty());
    if (!testing_support::CanVerifySchema1Signatures()) {
      GTEST_SKIP() << "python3 with cryptography is not installed";
    }
    // Verifying returns the signed payload, which is then compared byte for byte. This needs an
    // external tool, unlike the checks before it.
    auto payload = testing_support::VerifySchema1Signatures(man->bytes);
    ASSERT_THAT(payload, IsOk());
    EXPECT_EQ(*payload, Fixture("golden/" + c.golden));
  }
}

TEST(Schema1FromSchema2Test, EmptyStepsShareOneUploadedLayerAndLinkParents) {
  // E0 non-empty, E1 empty, E2 non-empty over layers L0 = Blob('1'), L1 = Blob('2').
  Image2 f({false, true, false}, 2);
  RecordingImageDestination dest;
  auto img = f.Convert(dest);
  ASSERT_THAT(img, IsOk());
  manifestSchema1& s1 = Schema1Of(**img);
  ASSERT_EQ(s1.FSLayers.size(), 3u);
  EXPECT_EQ(s1.FSLayers[0].BlobSum.String(), Blob('2'));
  EXPECT_EQ(s1.FSLayers[1].BlobSum.String(), emptyLayerGzipDigest);
  EXPECT_EQ(s1.FSLayers[2].BlobSum.String(), Blob('1'));
  EXPECT_EQ(dest.put_blob_calls().size(), 1u);

  Record oldest = Parse(s1.History[2].V1Compatibility);
  Record middle = Parse(s1.History[1].V1Compatibility);
  Record newest = Parse(s1.History[0].V1Compatibility);
  // The oldest step has an empty parent, so its text is the 64 digits and one blank.
  EXPECT_EQ(oldest.id, Hex(std::string(64, '1') + " "));
  EXPECT_EQ(oldest.parent, "");
  EXPECT_EQ(middle.parent, oldest.id);
  // An empty step is hashed like the others, with the empty layer's digits, so its ID still
  // differs by position through the parent.
  EXPECT_EQ(middle.id, Hex(std::string(base::digest::Digest(std::string(emptyLayerGzipDigest)).Hex()) + " " + oldest.id));
  EXPECT_TRUE(middle.throwaway);
  EXPECT_EQ(newest.parent, middle.id);
  // The newest ID also covers the complete configuration text, so two images that differ only in
  // configuration get different newest IDs.
  EXPECT_EQ(newest.id, Hex(std::string(64, '2') + " " + middle.id + " " + f.config));
  EXPECT_FALSE(newest.throwaway);
  // Compared as raw text to show that an older record holds only its step's data, with neither a
  // parent nor a throwaway key when these are empty or false.
  EXPECT_EQ(s1.History[2].V1Compatibility,
            R"({"id":")" + oldest.id +
                R"(","created":"2020-01-01T00:00:00Z","container_config":{"Cmd":["step 0"]}})");
  EXPECT_EQ(s1.Architecture, "arm64");
  // Without a registry name the manifest names nothing.
  EXPECT_EQ(s1.Name, "");
  EXPECT_EQ(s1.Tag, "");
  // The result reads back as a valid layer chain.
  auto text = (*img)->Manifest();
  ASSERT_THAT(text, IsOk());
  // Reading the text back runs the parser's own checks over the IDs and parents just produced.
  EXPECT_THAT(manifestSchema1::FromManifest(text->bytes), IsOk());
}

TEST(Schema1FromSchema2Test, HistoryShapes) {
  struct Case {
    std::string name;
    std::vector<bool> empty;
    int layers;
    size_t uploads;
    std::vector<std::string> fs_layers;  // newest first; "E" for the empty layer
  };
  // For the first case, step 0 lands at the end of the list as "1" and the two empty steps come
  // before it, with one upload between them. In "layers beyond the history" the third layer is
  // simply absent from the result.
  const Case cases[] = {
      {"two empty steps", {false, true, true}, 1, 1, {"E", "E", "1"}},
      {"all empty", {true, true}, 0, 1, {"E", "E"}},
      {"no empty step", {false, false}, 2, 0, {"2", "1"}},
      {"layers beyond the history", {false, false}, 3, 0, {"2", "1"}},
      {"newest empty", {false, true}, 1, 1, {"E", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image2 f(c.empty, c.layers);
    RecordingImageDestination dest;
    auto img = f.Convert(dest);
    ASSERT_THAT(img, IsOk());
    EXPECT_EQ(dest.put_blob_calls().size(), c.uploads);
    manifestSchema1& s1 = Schema1Of(**img);
    std::vector<std::string> got;
    for (const auto& l : s1.FSLayers) {
      // The prefix "sha256:" is seven characters long, so this picks the first hex digit, which
      // names the layer: Blob('2') becomes "2".
      got.push_back(l.BlobSum.String() == emptyLayerGzipDigest ? "E" : l.BlobSum.String().substr(7, 1));
    }
    EXPECT_EQ(got, c.fs_layers);
    // The newest record is rebuilt from the configuration, and its flag must still come from the
    // last history entry.
    EXPECT_EQ(Parse(s1.History[0].V1Compatibility).throwaway, c.empty.back());
    if (c.empty.back()) {
      EXPECT_THAT(s1.History[0].V1Compatibility, HasSubstr(R"("throwaway":true)"));
    }
  }
}

TEST(Schema1FromSchema2Test, OneStepHasNoParentAndTwoBlanksInItsIDText) {
  // The configuration's own "parent" key stays when the conversion sets none.
  Image2 f({false}, 1, R"("parent":"theirs","id":"replaced",)");
  RecordingImageDestination dest(*docker::reference::ParseNamed("example.test/ns/app:v1"));
  auto img = f.Convert(dest);
  ASSERT_THAT(img, IsOk());
  manifestSchema1& s1 = Schema1Of(**img);
  ASSERT_EQ(s1.History.size(), 1u);
  // The first blank precedes the empty parent and the second the configuration text.
  std::string id = Hex(std::string(64, '1') + "  " + f.config);
  // The keys come out sorted, "rootfs" and "history" are gone, and "theirs" survives beside the
  // replaced id.
  EXPECT_EQ(s1.History[0].V1Compatibility,
            R"({"architecture":"arm64","id":")" + id + R"(","parent":"theirs"})");
  EXPECT_EQ(s1.Name, "ns/app");
  EXPECT_EQ(s1.Tag, "v1");
  EXPECT_TRUE(dest.put_blob_calls().empty());
}

TEST(Schema1FromSchema2Test, Failures) {
  {
    // Two steps that are not empty need two layers, and the second one finds none.
    Image2 f({false, false}, 1);
    RecordingImageDestination dest;
    EXPECT_THAT(f.Convert(dest),
                ErrorMessage("Invalid image configuration, needs more than the 1 distributed layers"));
  }
  {
    Image2 f({}, 1);
    RecordingImageDestination dest;
    EXPECT_THAT(f.Convert(dest),
                ErrorMessage(fmt::format("Cannot convert an image with 0 history entries to {}",
                                         manifest::Schema1SignedManifestType)));
  }
  {
    // The empty step comes first, so the upload fails before a layer is looked at.
    Image2 f({true, false}, 1);
    RecordingImageDestination dest;
    dest.FailPutBlob(base::Error::New("disk full"));
    EXPECT_THAT(f.Convert(dest), ErrorMessage("Error uploading empty layer: disk full"));
  }
  {
    // The upload itself succeeds here, but the destination reports another digest and the
    // conversion stops.
    Image2 f({true}, 0);
    RecordingImageDestination dest;
    dest.ReportDigest(base::digest::Digest(Blob('9')));
    EXPECT_THAT(f.Convert(dest),
                ErrorMessage(fmt::format("Internal error: Uploaded empty layer has digest \"{}\" instead of {}",
                                         Blob('9'), emptyLayerGzipDigest)));
  }
  {
    Image2 f({false}, 1);
    // Set after the model was built, whose configuration is not fetched until the conversion asks
    // for it. The source's error is passed on without a prefix.
    f.src.FailBlobs(base::Error::New("no config"));
    RecordingImageDestination dest;
    EXPECT_THAT(f.Convert(dest), ErrorMessage("no config"));
  }
  {
    // A layer digest that is no digest cannot give a v1 ID.
    FakeImageSource src;
    // The one history entry has no empty_layer key, so it counts as a real step and takes the
    // malformed layer digest. The letters xyz are not hex digits, so the error is about format and
    // not length.
    std::string config = R"({"history":[{}]})";
    std::string digest = src.AddBlob(config).String();
    auto m = manifestSchema2::FromManifest(
        &src, fmt::format(R"({{"config":{{"size":{},"digest":"{}"}},"layers":[{{"digest":"sha256:xyz"}}]}})",
                          config.size(), digest));
    RecordingImageDestination dest;
    EXPECT_THAT((*m)->convertToManifestSchema1(&dest), testing_support::ErrorIs(base::digest::ErrDigestInvalidFormat));
  }
}

TEST(Schema1FromSchema2Test, NewestRecordKeepsConfigurationKeysSorted) {
  // Values are carried over as raw JSON: 1.0 does not turn into 1, while spacing is removed and
  // "<" is escaped. Sorting is by byte, so "A" comes before "a". The old id and the false
  // throwaway are both overwritten.
  auto v1 = v1ConfigFromConfigJSON(
      R"( {"z": 1, "rootfs": {}, "history": [], "A": [1.0, "<"], "id": "old", "throwaway": false,
           "a": {"x" : null}} )",
      "newid", "", true);
  EXPECT_THAT(v1, IsOkAndHolds(R"({"A":[1.0,"\u003c"],"a":{"x":null},"id":"newid","throwaway":true,"z":1})"));
  // When the step is not a throwaway one the key is left alone, so the configuration's own false
  // stays in the text.
  v1 = v1ConfigFromConfigJSON(R"({"throwaway": false})", "i", "p", false);
  EXPECT_THAT(v1, IsOkAndHolds(R"({"id":"i","parent":"p","throwaway":false})"));
  // Only an object has members to carry over, so an array is refused.
  EXPECT_THAT(v1ConfigFromConfigJSON("[]", "i", "", false), ErrorMessage(HasSubstr("cannot unmarshal")));
}

}  // namespace
}  // namespace image::image
