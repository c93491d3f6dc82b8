#pragma once

// The registry-backed parsed image: the image model over a registry image
// source, and the repository's tag list.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/docker/docker_image_src.h"
#include "image/docker/docker_transport.h"
#include "image/types/types.h"

namespace image::docker {

// Every Image operation is the parsed image's; the source belongs to it.
class Image final : public types::Image {
 public:
  Image(std::unique_ptr<types::Image> image, dockerImageSource* src)
      : image_(std::move(image)), src_(src) {}

  // The full name (domain "/" path) of the source's reference.
  std::string SourceRefFullName() const;
  // The repository's tags (the first page the registry returns).
  base::Result<std::vector<std::string>> GetRepositoryTags();

  const types::ImageReference& Reference() const override { return image_->Reference(); }
  base::Result<> Close() override { return image_->Close(); }
  base::Result<types::ManifestBlob> Manifest() override { return image_->Manifest(); }
  base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) override {
    return image_->Signatures(ctx);
  }
  types::BlobInfo ConfigInfo() override { return image_->ConfigInfo(); }
  base::Result<std::string> ConfigBlob() override { return image_->ConfigBlob(); }
  base::Result<types::OCIImage> OCIConfig() override { return image_->OCIConfig(); }
  std::vector<types::BlobInfo> LayerInfos() override { return image_->LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const reference::Named& name) override {
    return image_->EmbeddedDockerReferenceConflicts(name);
  }
  base::Result<types::ImageInspectInfo> Inspect() override { return image_->Inspect(); }
  bool IsMultiImage() override { return image_->IsMultiImage(); }
  base::Result<int64_t> Size() override { return image_->Size(); }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) override {
    return image_->UpdatedImageNeedsLayerDiffIDs(options);
  }
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override {
    return image_->UpdatedImage(options);
  }

 private:
  std::unique_ptr<types::Image> image_;
  dockerImageSource* src_;  // owned by image_
};

// Opens a source of `ref` and parses its image.
base::Result<std::unique_ptr<Image>> newImage(const types::SystemContext* sys,
                                              const dockerReference& ref);

}  // namespace image::docker
