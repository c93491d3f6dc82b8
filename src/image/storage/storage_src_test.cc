/*
 * Tests reading images back out of a store: manifest, signatures, config, layers, sizes and the
 * errors on opening. The round-trip suite runs per driver and goes through the public reference
 * interface, while SourceTest opens the concrete source to reach its layer IDs, metadata and size.
 * Several tests rewrite store records between calls. Image metadata is decoded once at opening, so
 * such an edit needs a new source, whereas layer records and data items are read on each call and
 * show up in a source already open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/digest.h"
#include "base/io.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_image.h"
#include "image/storage/test_util.h"
#include "storage/errors.h"
#include "testing/matchers.h"

namespace image::storage {
namespace {

using base::digest::Digest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testutil::Described;
using testutil::TestImage;

// Closes the stream before checking the read, so a failed read still releases it. On failure the
// test is marked failed and the caller goes on with an empty string.
std::string ReadBlob(types::BlobStream& b) {
  auto all = base::io::ReadAll(*b.stream);
  EXPECT_THAT(b.stream->Close(), IsOk());
  EXPECT_THAT(all, IsOk());
  return all.value_or("");
}

// Checks the two leading bytes that mark a gzip stream; the length test keeps shorter blobs from
// being indexed out of range.
bool IsGzip(const std::string& b) { return b.size() >= 2 && b[0] == '\x1f' && b[1] == '\x8b'; }

// An image written and read back gives the same bytes, on every driver the
// host runs.
class RoundTripTest : public testutil::StoreTest,
                      public ::testing::WithParamInterface<std::string> {
 protected:
  // The test parameter is the name of the storage driver to open.
  void SetUp() override { Open(GetParam()); }
};

TEST_P(RoundTripTest, SameBytesBack) {
  TestImage image = testutil::SmallImage(3);
  // A third layer repeats the first blob: it comes back once per entry.
  image.layers.push_back(image.layers[0]);
  // Runs after the extra layer is added, so that it works on the final layer list.
  image.Finish();
  ASSERT_THAT(testutil::WriteImage(*Ref("busybox:rt"), image), IsOk());

  // Through the reference text, as a command line would name it.
  auto ref = ASSERT_OK_AND_GET(transport_.ParseReference("[" + GetParam() + "@" + graph_root() +
                                                         "+" + run_root() + "]busybox:rt"));
  auto src = ASSERT_OK_AND_GET(ref->NewImageSource(nullptr));
  auto m = ASSERT_OK_AND_GET(src->GetManifest());
  EXPECT_EQ(m.bytes, image.manifest);
  EXPECT_EQ(m.mime_type, manifest::Schema2ManifestType);
  EXPECT_THAT(src->GetSignatures(base::Context::Background()), IsOkAndHolds(image.signatures));

  auto config = ASSERT_OK_AND_GET(src->GetBlob(image.config.info));
  EXPECT_EQ(config.size, static_cast<int64_t>(image.config.bytes.size()));
  EXPECT_EQ(ReadBlob(config), image.config.bytes);

  // The repeated digest is asked for twice on one source, which hands out the first of its layers
  // and then the second. Both must give the same bytes.
  for (const testutil::Blob& layer : image.layers) {
    SCOPED_TRACE(layer.info.Digest.String());
    auto blob = ASSERT_OK_AND_GET(src->GetBlob(layer.info));
    // The size comes from the layer's recorded compressed size, not from counting the stream, so
    // it is compared with the blob as first written.
    EXPECT_EQ(blob.size, static_cast<int64_t>(layer.bytes.size()));
    std::string got = ReadBlob(blob);
    if (IsGzip(layer.bytes)) {
      // Compressed again the same way; the tar inside is the same.
      ASSERT_TRUE(IsGzip(got));
      EXPECT_EQ(testutil::Gunzip(got), testutil::Gunzip(layer.bytes));
    } else {
      EXPECT_EQ(got, layer.bytes);  // rebuilt from the header records
    }
  }
  EXPECT_THAT(src->Close(), IsOk());
}

// Each parameterized test runs once with "vfs" and once with "overlay".
INSTANTIATE_TEST_SUITE_P(Drivers, RoundTripTest, ::testing::Values("vfs", "overlay"));

class SourceTest : public testutil::StoreTest {
 protected:
  // Writes the small image under `name` and returns its ID.
  std::string Write(const std::string& name, const TestImage& image = testutil::SmallImage()) {
    EXPECT_THAT(testutil::WriteImage(*Ref(name), image), IsOk());
    // The store knows the image by its full name, so "busybox" is looked up through reference() as
    // docker.io/library/busybox:latest.
    auto img = store_->Image(Ref(name)->reference());
    EXPECT_THAT(img, IsOk());
    return img.ok() ? img->ID : "";
  }
  // Calls newImageSource directly because NewImageSource returns the interface, which hides
  // getBlobAndLayerID, getSize and metadata. Returns null after recording a failure.
  std::unique_ptr<storageImageSource> Source(std::string_view text) {
    auto src = newImageSource(*Ref(text));
    EXPECT_THAT(src, IsOk());
    return src.ok() ? std::move(*src) : nullptr;
  }
  // Replaces one key of an image's metadata record.
  void EditMetadata(const std::string& id, const std::string& key, const std::string& json) {
    // Decodes the whole record, replaces one key and writes it back, so the other keys keep their
    // values. Call this before opening the source that should see the change.
    auto img = ASSERT_OK_AND_GET(store_->Image(id));
    base::Json v = ASSERT_OK_AND_GET(base::ParseJson(img.Metadata));
    v[key] = ASSERT_OK_AND_GET(base::ParseJson(json));
    ASSERT_THAT(store_->SetMetadata(id, v.dump()), IsOk());
  }
};

// Puts one blob twice and checks that the source walks through both layers and then starts over.
TEST_F(SourceTest, RepeatedBlobDigestTakesItsLayersInTurn) {
  TestImage image = testutil::SmallImage();
  const testutil::Blob repeated = image.layers[0];
  auto ref = Ref("busybox");
  auto dest = newImageDestination(*ref);
  // layerID mixes in the parent, so the same bytes stacked on themselves are expected to give two
  // different layers under one digest.
  for (int i = 0; i < 2; ++i) {
    base::io::StringReader r(repeated.bytes);
    ASSERT_THAT(dest->PutBlob(r, repeated.info), IsOk());
  }
  base::io::StringReader c(image.config.bytes);
  ASSERT_THAT(dest->PutBlob(c, image.config.info), IsOk());
  ASSERT_THAT(dest->Commit(), IsOk());
  const auto ids = dest->metadata().Layers.at(repeated.info.Digest.String());
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_NE(ids[0], ids[1]);

  auto src = Source("busybox");
  // With two layers the position goes 0, 1 and then (1 + 1) % 2 = 0, so the third request gets the
  // first layer again.
  for (const std::string& want : {ids[0], ids[1], ids[0]}) {
    auto [blob, layer] = ASSERT_OK_AND_GET(src->getBlobAndLayerID(repeated.info));
    EXPECT_EQ(layer, want);
    EXPECT_EQ(ReadBlob(blob), repeated.bytes);
  }
}

TEST_F(SourceTest, SignaturesAndManifestLists) {
  const std::string id = Write("busybox");
  // The recorded sizes now add up to 3 + 4 = 7, and the data items set below are measured against
  // that sum.
  EditMetadata(id, "signature-sizes", "[3,4]");
  // "first signature" + "second-0" is 23 bytes.
  ASSERT_THAT(store_->SetImageBigData(id, "signatures", "123456789"), IsOk());
  EXPECT_THAT(Source("busybox")->GetSignatures(base::Context::Background()),
              ErrorMessage("signatures data contained 2 extra bytes"));
  // Five bytes are too few: 5 - 7 = -2, and the message prints the negative number as it is.
  ASSERT_THAT(store_->SetImageBigData(id, "signatures", "12345"), IsOk());
  EXPECT_THAT(Source("busybox")->GetSignatures(base::Context::Background()),
              ErrorMessage("signatures data contained -2 extra bytes"));
  // Seven bytes fit exactly and are cut at offsets 0 and 3, into "abc" and "defg".
  ASSERT_THAT(store_->SetImageBigData(id, "signatures", "abcdefg"), IsOk());
  EXPECT_THAT(Source("busybox")->GetSignatures(base::Context::Background()),
              IsOkAndHolds(ElementsAre("abc", "defg")));

  // Committed without signatures: an empty item and an empty list.
  TestImage bare = testutil::SmallImage(1);
  bare.signatures.clear();
  const std::string bare_id = Write("bare", bare);
  // The item has to exist even when empty, since GetSignatures reads it before looking at the
  // sizes and returns the store's error if that read fails.
  EXPECT_THAT(store_->ImageBigData(bare_id, "signatures"), IsOkAndHolds(""));
  EXPECT_THAT(Source("bare")->GetSignatures(base::Context::Background()), IsOkAndHolds(IsEmpty()));

  auto src = Source("busybox");
  // The digest is not examined at all: an empty, a valid and a malformed one give the same
  // refusal.
  for (const Digest& d : {Digest(""), testutil::DigestOf("x"), Digest("sha256:nope")}) {
    EXPECT_THAT(src->GetTargetManifest(d), ErrorIs(ErrManifestListsRefused));
  }
  // The digest is validated before any lookup, so malformed text gives a format error and not a
  // store error.
  EXPECT_THAT(src->GetBlob({.Digest = Digest("not a digest")}),
              ErrorIs(base::digest::ErrDigestInvalidFormat));
  // A valid digest with no layers is looked up as a data item of the image, and the store's own
  // error for a missing item comes back unchanged.
  EXPECT_THAT(src->GetBlob({.Digest = testutil::DigestOf("absent")}),
              ErrorIs(::storage::ErrImageNotKnown));
}

// Separates the two ways opening fails: the reference does not resolve, or it resolves but the
// image's metadata does not decode.
TEST_F(SourceTest, OpeningFailures) {
  EXPECT_THAT(newImageSource(*Ref("absent")), ErrorIs(ErrNotAnImage));
  // An image without a metadata record is not one this transport wrote.
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  // The image carries the full name that "bare" expands to, so resolving succeeds and the decoding
  // step is the one that fails.
  ASSERT_THAT(store_->CreateImage("", {"docker.io/library/bare:latest"}, layer.ID, "", nullptr),
              IsOk());
  EXPECT_THAT(newImageSource(*Ref("bare")),
              ErrorMessage(::testing::StartsWith("error decoding metadata for source image: ")));
  EXPECT_THAT(Ref("bare")->NewImage(nullptr),
              ErrorMessage(::testing::StartsWith("error decoding metadata for source image: ")));
  const std::string id = Write("busybox");
  // This is valid JSON of the wrong type, so the failure comes from binding the "layers" field and
  // not from parsing the text.
  EditMetadata(id, "layers", R"("not an object")");
  EXPECT_THAT(newImageSource(*Ref("busybox")),
              ErrorMessage(::testing::StartsWith("error decoding metadata for source image: ")));
}

TEST_F(SourceTest, SizesOfLayersAndImage) {
  TestImage image = testutil::SmallImage();
  const std::string id = Write("busybox", image);
  auto src = Source("busybox");
  // Every data item, the signatures once more, and each layer's applied
  // size as its record says.
  int64_t want = 0;
  // The "signatures" item is among these keys, so its bytes are counted here and again from the
  // image's signature list below, matching getSize.
  for (const std::string& key : ASSERT_OK_AND_GET(store_->ListImageBigData(id))) {
    want += static_cast<int64_t>(ASSERT_OK_AND_GET(store_->ImageBigData(id, key)).size());
  }
  for (const std::string& s : image.signatures) want += static_cast<int64_t>(s.size());
  std::vector<std::string> layer_ids;
  for (const auto& [digest, ids] : src->metadata().Layers) {
    for (const std::string& l : ids) {
      layer_ids.push_back(l);
      storageLayerMetadata m;
      ASSERT_THAT(base::FromJson(store_->Layer(l)->Metadata, &m), IsOk());
      EXPECT_GT(m.Size, 0);
      want += m.Size;
    }
  }
  // Stops the test here on a wrong count, as layer_ids[0] is used further down.
  ASSERT_EQ(layer_ids.size(), 2u);
  EXPECT_THAT(src->getSize(), IsOkAndHolds(want));
  auto img = ASSERT_OK_AND_GET(Ref("busybox")->NewImage(nullptr));
  // The opened image must report the same total as the source.
  EXPECT_THAT(img->Size(), IsOkAndHolds(want));
  EXPECT_EQ(img->LayerInfos().size(), 2u);
  EXPECT_EQ(img->ConfigInfo().Digest, image.config.info.Digest);
  EXPECT_THAT(img->ConfigBlob(), IsOkAndHolds(image.config.bytes));
  EXPECT_THAT(img->Close(), IsOk());

  // A record without "compressed-size": the blob's size is not known.
  const std::string layer = layer_ids[0];
  // The source opened earlier sees this edit without being reopened, because it reads the layer
  // record from the store at each request.
  ASSERT_THAT(store_->SetMetadata(layer, R"({"digest":"sha256:0","size":7})"), IsOk());
  types::BlobInfo info;
  for (const auto& [digest, ids] : src->metadata().Layers) {
    // Finds the digest whose first layer is the edited one. No blob has been requested from this
    // source yet, so GetBlob starts at position 0 and picks that layer.
    if (ids[0] == layer) info.Digest = Digest(digest);
  }
  auto blob = ASSERT_OK_AND_GET(src->GetBlob(info));
  EXPECT_EQ(blob.size, -1);
  ASSERT_THAT(blob.stream->Close(), IsOk());
  // Without "size" the image's size is unknown, and it does not open.
  ASSERT_THAT(store_->SetMetadata(layer, R"({"digest":"sha256:0","compressed-size":9})"), IsOk());
  const std::string unknown = "size for layer \"" + layer + "\" is unknown, failing getSize()";
  EXPECT_THAT(src->getSize(), ErrorMessage(unknown));
  EXPECT_THAT(Ref("busybox")->NewImage(nullptr), ErrorMessage(unknown));
  // Broken JSON must be reported as a decoding error naming the layer, not as an unknown size.
  ASSERT_THAT(store_->SetMetadata(layer, "{"), IsOk());
  EXPECT_THAT(
      src->getSize(),
      ErrorMessage(::testing::StartsWith("error decoding metadata for layer \"" + layer + "\": ")));
}

}  // namespace
}  // namespace image::storage
