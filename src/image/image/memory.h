#pragma once

// An image whose manifest was changed or converted in memory: what the
// models' UpdatedImage gives. It has no source and no reference of its
// own; a model that still has to fetch its configuration does so through
// the source of the image it was derived from, which must stay open.

#include <memory>
#include <optional>
#include <string>

#include "image/image/generic_manifest.h"
#include "image/types/types.h"

namespace image::image {

class memoryImage final : public types::Image {
 public:
  explicit memoryImage(std::unique_ptr<genericManifest> m) : manifest_(std::move(m)) {}

  // A placeholder with no registry name whose every operation fails: an
  // image in memory has no reference, and the interface cannot say none.
  const types::ImageReference& Reference() const override;
  // Does nothing.
  base::Result<> Close() override { return base::Ok(); }
  // The model's serialised form, made on the first successful call and
  // then kept.
  base::Result<types::ManifestBlob> Manifest() override;
  // Always fails: signatures do not survive a change of the manifest.
  base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) override;

  types::BlobInfo ConfigInfo() override { return manifest_->ConfigInfo(); }
  base::Result<std::string> ConfigBlob() override { return manifest_->ConfigBlob(); }
  base::Result<types::OCIImage> OCIConfig() override { return manifest_->OCIConfig(); }
  std::vector<types::BlobInfo> LayerInfos() override { return manifest_->LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) override {
    return manifest_->EmbeddedDockerReferenceConflicts(name);
  }
  base::Result<types::ImageInspectInfo> Inspect() override { return inspectManifest(*manifest_); }
  bool IsMultiImage() override { return false; }
  base::Result<int64_t> Size() override { return int64_t{-1}; }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) override {
    return manifest_->UpdatedImageNeedsLayerDiffIDs(options);
  }
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override {
    return manifest_->UpdatedImage(options);
  }

  // The model (tests look at it).
  genericManifest& manifest() { return *manifest_; }

 private:
  std::unique_ptr<genericManifest> manifest_;
  std::optional<std::string> serialized_;
};

// A memoryImage of `m`.
std::unique_ptr<types::Image> memoryImageFromManifest(std::unique_ptr<genericManifest> m);

}  // namespace image::image
