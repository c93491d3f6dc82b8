#pragma once

// A stored image's layer chain as a read-only image reference, for pushing
// and saving: opening its source exports every layer from the store as a
// tar stream (gzip-compressed on request), stages each as a file named by
// its digest in a private temporary directory, and writes a fresh
// configuration and manifest (OCI, or Docker schema 2). Closing the source
// removes the directory.
//
//   CopyRef ref({.store = store, .layerID = image.TopLayer, ...});
//   TRY(image::copy::Image(*pc, *dest_ref, ref, &options));

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"
#include "storage/pkg/archive/compression.h"
#include "storage/store.h"

namespace libtesk::images {

// The layer media types of the Docker schema-2 manifest.
inline constexpr std::string_view kDockerLayerType = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view kDockerGzipLayerType =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

class CopyRef final : public image::types::ImageReference {
 public:
  struct Fields {
    std::shared_ptr<storage::Store> store;
    // Of the layer blobs written: Uncompressed or Gzip.
    storage::pkg::archive::Compression compression = storage::pkg::archive::Uncompressed;
    // The first of `names`, parsed; null when it did not parse.
    image::docker::reference::NamedPtr name;
    std::vector<std::string> names;
    // The image's top layer.
    std::string layerID;
    // Appends one history entry (`created`, `createdBy`) to the
    // configurations written.
    bool addHistory = false;
    // The OCI image configuration and the Docker V2Image to start from.
    std::string oconfig;
    std::string dconfig;
    base::Time created;
    std::string createdBy;
    // Of the OCI manifest written.
    std::map<std::string, std::string> annotations;
    // The OCI or the Docker schema-2 manifest type; any other fails the
    // opening.
    std::string preferredManifestType;
    // Off: layer IDs stand in for blob digests and nothing is written.
    bool exporting = true;
  };

  explicit CopyRef(Fields f) : f_(std::move(f)) {}

  const Fields& fields() const { return f_; }

  std::unique_ptr<image::types::ImageReference> Clone() const override;
  // The store transport.
  const image::types::ImageTransport& Transport() const override;
  // The first name; empty for an image without names.
  std::string StringWithinTransport() const override;
  image::docker::reference::NamedPtr DockerReference() const override { return f_.name; }
  // Empty: the signature policy judges the image by its transport's default.
  std::string PolicyConfigurationIdentity() const override { return {}; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }

  // The source over the opened source; when parsing it fails the source is
  // closed first.
  base::Result<std::unique_ptr<image::types::Image>> NewImage(
      const image::types::SystemContext* ctx) const override;
  // Stages every layer and writes the configuration and manifest; see the
  // file comment. Errors: "no supported manifest types (attempted to use
  // %q, only know %q and %q)" before anything is read; "unable to read
  // layer %q"; "media type for bzip2-compressed layers is not defined";
  // "error extracting layer %q", "error decompressing layer %q", "error
  // opening file for layer %q", "error compressing layer %q", "error
  // storing layer %q to file" (a failed write, such as a full disk, and a
  // failed close among them). Nothing is left on disk after a failure.
  base::Result<std::unique_ptr<image::types::ImageSource>> NewImageSource(
      const image::types::SystemContext* ctx) const override;
  // "can't write to a container".
  base::Result<std::unique_ptr<image::types::ImageDestination>> NewImageDestination(
      const image::types::SystemContext* ctx) const override;
  // Does nothing: the stored image is not this reference's to delete.
  base::Result<> DeleteImage(const image::types::SystemContext* ctx) const override;

 private:
  Fields f_;
};

}  // namespace libtesk::images
