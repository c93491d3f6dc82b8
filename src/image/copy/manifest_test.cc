/*
 * Checks the order in which manifest types are tried and when an embedded Docker reference is
 * rewritten. TypedImage supplies just a MIME type and an optional embedded name, so no real
 * manifest is parsed. The table tests build a new image and new update options for each row, then
 * check both the returned value and what the call left in the options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/copy/internal/copier.h"
#include "image/copy/test_util.h"
#include "image/manifest/manifest.h"
#include "testing/matchers.h"

namespace image::copy::internal {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::RecordingImageDestination;

// An image that only answers what the manifest type choice and the
// embedded-reference update ask.
class TypedImage final : public types::Image {
 public:
  // A null embedded name conflicts with nothing, like a manifest that holds no reference.
  explicit TypedImage(std::string mime_type, docker::reference::NamedPtr embedded = nullptr)
      : mime_type_(std::move(mime_type)), embedded_(std::move(embedded)) {}
  // Aborts because there is no reference to return; a call from the code under test would end the
  // test run.
  const types::ImageReference& Reference() const override { std::abort(); }
  base::Result<> Close() override { return base::Ok(); }
  base::Result<types::ManifestBlob> Manifest() override {
    if (fail_) return base::Error::New("unreadable");
    // The body is a bare object because the type choice looks only at the MIME type.
    return types::ManifestBlob{"{}", mime_type_};
  }
  base::Result<std::vector<std::string>> Signatures(const base::Context&) override {
    return std::vector<std::string>{};
  }
  types::BlobInfo ConfigInfo() override { return {}; }
  base::Result<std::string> ConfigBlob() override { return std::string(); }
  base::Result<types::OCIImage> OCIConfig() override { return types::OCIImage{}; }
  std::vector<types::BlobInfo> LayerInfos() override { return {}; }
  // Compares the full text, so names that differ only in their tag conflict too.
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) override {
    return embedded_ && embedded_->String() != name.String();
  }
  base::Result<types::ImageInspectInfo> Inspect() override { return types::ImageInspectInfo{}; }
  bool IsMultiImage() override { return false; }
  base::Result<int64_t> Size() override { return -1; }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions&) override { return false; }
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions&) override {
    return base::Error::New("not here");
  }
  // Public so that a test can make Manifest fail after construction.
  bool fail_ = false;

 private:
  std::string mime_type_;
  docker::reference::NamedPtr embedded_;
};

const std::string kS1(manifest::Schema1ManifestType), kS1Signed(manifest::Schema1SignedManifestType),
    kS2(manifest::Schema2ManifestType), kOCI(manifest::OCIManifestType);

// Each row lists the complete order of attempts. For "registry", the schema2 source comes first,
// signed schema1 follows from the built-in preference, and OCI and plain schema1 are added in the
// destination's order. An empty update means that no conversion was requested, which holds exactly
// where the first candidate is the source type.
TEST(DetermineManifestConversionTest, WorkedOrders) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> dest;
    bool canModify;
    std::vector<std::string> candidates;  // the preferred type first
    std::string update;                   // ManifestMIMEType asked for
  } cases[] = {
      {"registry", kS2, {kOCI, kS2, kS1Signed, kS1}, true, {kS2, kS1Signed, kOCI, kS1}, ""},
      {"store", kOCI, {kS2, kS1Signed, kS1}, true, {kS2, kS1Signed, kS1}, kS2},
      {"docker tarball", kS1Signed, {kS2}, true, {kS2}, kS2},
      {"OCI layout", kS2, {kOCI}, true, {kOCI}, kOCI},
      {"directory", kS2, {}, true, {kS2}, ""},
      {"directory, no changes allowed", kOCI, {}, false, {kOCI}, ""},
      {"no changes allowed, type unsupported", kS2, {kOCI}, false, {kS2}, ""},
      {"no changes allowed, type supported", kS2, {kOCI, kS2}, false, {kS2}, ""},
      {"preferred list before the destination's order", kOCI, {kS1Signed, kS1, kS2}, true,
       {kS2, kS1Signed, kS1}, kS2},
      {"source type once, at its first place", kS1Signed, {kOCI, kS1Signed, kS2}, true,
       {kS1Signed, kS2, kOCI}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TypedImage img(k.source);
    // New for each row, since a type set by one case would otherwise still be there in the next.
    types::ManifestUpdateOptions updates;
    auto conv = determineManifestConversion(updates, img, k.dest, k.canModify);
    ASSERT_THAT(conv, IsOk());
    // Joined into one list, so the comparison covers the order and also shows that the preferred
    // type is not repeated among the fallbacks.
    std::vector<std::string> all{conv->preferredType};
    all.insert(all.end(), conv->otherCandidates.begin(), conv->otherCandidates.end());
    EXPECT_THAT(all, ElementsAreArray(k.candidates));
    EXPECT_EQ(updates.ManifestMIMEType, k.update);
  }
}

// The full message is compared, which pins both the added prefix and the cause.
TEST(DetermineManifestConversionTest, AnUnreadableManifestFails) {
  TypedImage img(kS2);
  img.fail_ = true;
  types::ManifestUpdateOptions updates;
  EXPECT_THAT(determineManifestConversion(updates, img, {kS2}, true),
              ErrorMessage("Error reading manifest: unreadable"));
}

// The second "b" and "a" are dropped without moving the first ones.
TEST(OrderedSetTest, KeepsTheFirstPlace) {
  orderedSet s;
  for (const char* t : {"b", "a", "b", "c", "a"}) s.append(t);
  EXPECT_THAT(s.list(), ElementsAreArray({"b", "a", "c"}));
}

// A rewrite needs three things at once: a name at the destination, a different name embedded in
// the image, and permission to modify the manifest. The rows without a conflict forbid
// modification on purpose, to show that this alone is no error.
TEST(UpdateEmbeddedDockerReferenceTest, RewritesOnlyAConflictingNameWhenAllowed) {
  auto other = copy::testing::Named("registry.example/other:1");
  auto same = copy::testing::Named("registry.example/app:1");
  struct Case {
    std::string name;
    docker::reference::NamedPtr dest_name, embedded;
    bool canModify;
    bool rewritten;
    // Empty when the call must succeed.
    std::string error;
  } cases[] = {
      {"no registry name at the destination", nullptr, same, false, false, ""},
      {"the same name", same, same, false, false, ""},
      {"nothing embedded", other, nullptr, false, false, ""},
      {"another name", other, same, true, true, ""},
      {"another name, signatures carried", other, same, false, false,
       "Copying a schema1 image with an embedded Docker reference to "
       "fake:registry.example/other:1 (Docker reference registry.example/other:1) would "
       "invalidate existing signatures. Explicitly enable signature removal to proceed anyway"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A null name makes a destination without a Docker reference.
    RecordingImageDestination dest(k.dest_name);
    TypedImage img(kS1, k.embedded);
    types::ManifestUpdateOptions updates;
    auto r = updateEmbeddedDockerReference(updates, dest, img, k.canModify);
    if (k.error.empty()) {
      ASSERT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorMessage(k.error));
    }
    // Checked after failures as well: a refused rewrite must leave the options untouched.
    EXPECT_EQ(updates.EmbeddedDockerReference != nullptr, k.rewritten);
    if (k.rewritten) {
      // The new reference is the destination's name, not the one embedded before.
      EXPECT_EQ(updates.EmbeddedDockerReference->String(), k.dest_name->String());
    }
  }
}

}  // namespace
}  // namespace image::copy::internal
