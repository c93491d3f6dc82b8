#pragma once

// The Docker schema-2 manifest model: a configuration blob and the layer
// blobs, base first, each named by a descriptor. Written
//   {"schemaVersion","mediaType","config","layers"}
// with "layers" null when the list is absent. Converts to OCI and, through
// docker_schema2_to_schema1.cc, to schema 1.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image/generic_manifest.h"
#include "image/types/types.h"

namespace image::image {

class manifestSchema2 final : public genericManifest {
 public:
  // Reads a model bound to `src` (which may be null, and must outlive the
  // model) from manifest bytes. Only the JSON reader's errors fail it;
  // neither schemaVersion nor mediaType is checked.
  static base::Result<std::unique_ptr<manifestSchema2>> FromManifest(types::ImageSource* src,
                                                                     std::string_view manifest_blob);
  // A model of schemaVersion 2 and Schema2ManifestType from its parts.
  static std::unique_ptr<manifestSchema2> FromComponents(
      descriptor config, types::ImageSource* src, std::optional<std::string> config_blob,
      std::optional<std::vector<descriptor>> layers);

  base::Result<std::string> ConfigBlob() override;
  types::BlobInfo ConfigInfo() override;
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named&) override { return false; }
  std::vector<types::BlobInfo> LayerInfos() override;
  base::Result<types::OCIImage> OCIConfig() override;
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions&) override {
    return false;
  }
  base::Result<types::ImageInspectInfo> imageInspectInfo() override;
  std::string manifestMIMEType() override { return MediaType; }
  base::Result<std::string> serialize() override;

  // The conversion to OCI: the configuration rewritten as the OCI record
  // (so its digest changes), layers as gzip or non-distributable OCI layers.
  base::Result<std::unique_ptr<types::Image>> convertToManifestOCI1();
  // The conversion to schema 1 (docker_schema2_to_schema1.cc); may store the
  // empty layer in `dest`, once.
  base::Result<std::unique_ptr<types::Image>> convertToManifestSchema1(
      types::ImageDestination* dest);

  int SchemaVersion = 0;
  std::string MediaType;
  descriptor ConfigDescriptor;
  std::optional<std::vector<descriptor>> LayersDescriptors;

 private:
  manifestSchema2() = default;
  std::unique_ptr<manifestSchema2> Copy() const;

  types::ImageSource* src_ = nullptr;
  std::optional<std::string> configBlob_;
};

// A gzip stream of an empty tar archive (1024 zero bytes), stored byte for
// byte, and its digest: the layer blob that schema 1 names for history
// steps without file-system content.
extern const std::string_view emptyLayerGzip;
inline constexpr std::string_view emptyLayerGzipDigest =
    "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4";

// The legacy image ID of a layer: the SHA-256, as 64 hexadecimal digits, of
// the blob digest's hexadecimal part and each of `others`, joined with
// single blanks. A malformed digest fails with its check's error.
base::Result<std::string> v1IDFromBlobDigestAndComponents(
    const base::digest::Digest& blob_digest, const std::vector<std::string_view>& others);

// The newest legacy record of a conversion to schema 1: the configuration
// without "rootfs" and "history", with "id" set, "parent" set when not
// empty and "throwaway" set when true; keys sorted, values kept as written
// (compacted, with <, > and & escaped as in every written string).
base::Result<std::string> v1ConfigFromConfigJSON(std::string_view config_json,
                                                 std::string_view v1_id,
                                                 std::string_view parent_v1_id, bool throwaway);

// Fetches the configuration blob of `d` from `src`, whole, checking its
// SHA-256 digest against d's (as text). Shared with the OCI model.
base::Result<std::string> fetchConfigBlob(types::ImageSource& src, const descriptor& d);

}  // namespace image::image
