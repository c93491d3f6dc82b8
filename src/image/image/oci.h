#pragma once

// The OCI image manifest model: a configuration blob, the layer blobs
// (base first) and annotations of the manifest and of each descriptor.
// Written {"schemaVersion","config","layers",annotations} with annotations
// left out when empty; the model has no media-type field, so a "mediaType"
// key read is never written back. Converts to schema 2.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image/generic_manifest.h"
#include "image/types/types.h"

namespace image::image {

class manifestOCI1 final : public genericManifest {
 public:
  // Reads a model bound to `src` (may be null; must outlive the model).
  // Only the JSON reader's errors fail it.
  static base::Result<std::unique_ptr<manifestOCI1>> FromManifest(types::ImageSource* src,
                                                                  std::string_view manifest_blob);
  // A model of schemaVersion 2 without annotations from its parts.
  static std::unique_ptr<manifestOCI1> FromComponents(
      descriptorOCI1 config, types::ImageSource* src, std::optional<std::string> config_blob,
      std::optional<std::vector<descriptorOCI1>> layers);

  base::Result<std::string> ConfigBlob() override;
  // Digest, size and annotations.
  types::BlobInfo ConfigInfo() override;
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named&) override { return false; }
  // Digest, size and annotations of each layer; never URLs.
  std::vector<types::BlobInfo> LayerInfos() override;
  base::Result<types::OCIImage> OCIConfig() override;
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions&) override {
    return false;
  }
  base::Result<types::ImageInspectInfo> imageInspectInfo() override;
  std::string manifestMIMEType() override;
  base::Result<std::string> serialize() override;

  // The conversion to schema 2: descriptors retyped, annotations dropped,
  // the configuration blob unchanged and fetched from the source when
  // needed.
  base::Result<std::unique_ptr<types::Image>> convertToManifestSchema2();

  int SchemaVersion = 0;
  descriptorOCI1 ConfigDescriptor;
  std::optional<std::vector<descriptorOCI1>> LayersDescriptors;
  std::map<std::string, std::string> Annotations;

 private:
  manifestOCI1() = default;
  std::unique_ptr<manifestOCI1> Copy() const;

  types::ImageSource* src_ = nullptr;
  std::optional<std::string> configBlob_;
};

}  // namespace image::image
