/*
 * Reads a source in two stages: UnparsedImage fetches, checks and keeps the manifest, then
 * FromUnparsedImage parses it into a model and wraps both in a sourcedImage. That image sends
 * questions about the source (reference, signatures, closing) to the shared UnparsedImage and
 * questions about content to the model. The model is given a bare pointer to the source, so the
 * image's share in the UnparsedImage is what keeps that pointer valid.
 */
#include "image/image/image.h"

#include "image/image/generic_manifest.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

namespace {

// An image read from a source: the source's manifest as fetched, and the
// model of it (for a manifest list, of the entry chosen for this platform).
class sourcedImage final : public types::Image {
 public:
  sourcedImage(std::shared_ptr<UnparsedImage> unparsed, types::ManifestBlob manifest,
               std::unique_ptr<genericManifest> model)
      : unparsed_(std::move(unparsed)), manifest_(std::move(manifest)), model_(std::move(model)) {}

  const types::ImageReference& Reference() const override { return unparsed_->Reference(); }
  Result<> Close() override { return unparsed_->Close(); }
  Result<types::ManifestBlob> Manifest() override { return manifest_; }
  Result<std::vector<std::string>> Signatures(const base::Context& ctx) override {
    return unparsed_->Signatures(ctx);
  }

  types::BlobInfo ConfigInfo() override { return model_->ConfigInfo(); }
  Result<std::string> ConfigBlob() override { return model_->ConfigBlob(); }
  Result<types::OCIImage> OCIConfig() override { return model_->OCIConfig(); }
  std::vector<types::BlobInfo> LayerInfos() override { return model_->LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) override {
    return model_->EmbeddedDockerReferenceConflicts(name);
  }
  Result<types::ImageInspectInfo> Inspect() override { return inspectManifest(*model_); }
  // Judged by the manifest as fetched, since the model of a list describes just the chosen entry.
  bool IsMultiImage() override { return manifest_.mime_type == manifest::ManifestListType; }
  Result<int64_t> Size() override { return int64_t{-1}; }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) override {
    return model_->UpdatedImageNeedsLayerDiffIDs(options);
  }
  Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override {
    return model_->UpdatedImage(options);
  }

 private:
  // Declared before model_ so that it is destroyed after it: the model may hold a pointer to the
  // source owned here.
  std::shared_ptr<UnparsedImage> unparsed_;
  types::ManifestBlob manifest_;
  std::unique_ptr<genericManifest> model_;
};

}  // namespace

Result<types::ManifestBlob> UnparsedImage::Manifest() {
  if (cachedManifest_) return *cachedManifest_;
  types::ManifestBlob m = TRY(src_->GetManifest());
  // A registry-style name with a digest pins the manifest; a tag alone
  // pins nothing.
  if (auto canonical = docker::reference::AsCanonical(src_->Reference().DockerReference())) {
    base::digest::Digest want = canonical->Digest();
    auto matches = manifest::MatchesDigest(m.bytes, want);
    if (!matches) return matches.error().Wrap("Error computing manifest digest");
    if (!*matches) {
      return base::Error::Format("Manifest does not match provided manifest digest {}",
                                 want.String());
    }
  }
  // Stored after the check has passed; stored earlier, a mismatching manifest would be returned as
  // good by the next call.
  cachedManifest_ = std::move(m);
  return *cachedManifest_;
}

Result<std::vector<std::string>> UnparsedImage::Signatures(const base::Context& ctx) {
  // An empty list is kept too, since the optional then holds a value, so a source without
  // signatures is asked once.
  if (!cachedSignatures_) cachedSignatures_ = TRY(src_->GetSignatures(ctx));
  return *cachedSignatures_;
}

std::shared_ptr<UnparsedImage> UnparsedFromSource(std::unique_ptr<types::ImageSource> src) {
  return std::make_shared<UnparsedImage>(std::move(src));
}

Result<std::unique_ptr<types::Image>> FromUnparsedImage(
    const std::shared_ptr<UnparsedImage>& unparsed) {
  types::ManifestBlob m = TRY(unparsed->Manifest());
  // Must come before `m` is moved into the image, as the parser reads its bytes and type.
  std::unique_ptr<genericManifest> model =
      TRY(manifestInstanceFromBlob(&unparsed->source(), m.bytes, m.mime_type));
  return std::make_unique<sourcedImage>(unparsed, std::move(m), std::move(model));
}

Result<std::unique_ptr<types::Image>> FromSource(std::unique_ptr<types::ImageSource>& src) {
  // `src` is null from here on, until a failure puts the source back.
  std::shared_ptr<UnparsedImage> unparsed = UnparsedFromSource(std::move(src));
  auto img = FromUnparsedImage(unparsed);
  // Nothing else holds the unparsed image after a failure: hand the source
  // back, still open.
  if (!img) src = std::move(unparsed->src_);
  return img;
}

}  // namespace image::image
