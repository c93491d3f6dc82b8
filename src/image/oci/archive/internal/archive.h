#pragma once

// The reference type of the "oci-archive" transport, its temporary
// layouts and the packing of a layout into the archive, shared by the
// package's files.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/temp.h"
#include "image/types/types.h"

namespace image::oci::archive::internal {

class ociArchiveReference final : public types::ImageReference {
 public:
  ociArchiveReference(std::string file, std::string resolved_file, std::string image)
      : file_(std::move(file)), resolvedFile_(std::move(resolved_file)), image_(std::move(image)) {}

  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<ociArchiveReference>(file_, resolvedFile_, image_);
  }
  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override { return file_ + ":" + image_; }
  docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return resolvedFile_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  const std::string& file() const { return file_; }
  const std::string& resolvedFile() const { return resolvedFile_; }
  const std::string& image() const { return image_; }

 private:
  std::string file_;
  std::string resolvedFile_;
  std::string image_;
};

// A temporary directory and an "oci" reference to a layout in it. The
// directory goes, with everything in it, when the record is destroyed.
struct tempDirOCIRef {
  base::TempDir tempDirectory;
  std::unique_ptr<types::ImageReference> ociRefExtracted;

  // Removes the directory now, reporting a failure.
  base::Result<> deleteTempDir();
};

// Where temporary layouts are made, and their name prefix.
inline constexpr char kTempDirParent[] = "/var/tmp";
inline constexpr char kTempDirPrefix[] = "oci";

// An empty temporary directory with a reference for `image` in it.
base::Result<tempDirOCIRef> createOCIRef(const std::string& image);
// The archive of `ref` unpacked into a temporary directory.
base::Result<tempDirOCIRef> createUntarTempDir(const ociArchiveReference& ref);

// Packs the directory `src` into the tar file `dst` (see Commit).
base::Result<> tarDirectory(const std::string& src, const std::string& dst);

}  // namespace image::oci::archive::internal
