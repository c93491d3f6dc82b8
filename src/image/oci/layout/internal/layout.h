#pragma once

// The reference type of the "oci" transport, and the file access of its
// source, shared by the package's files.

#include <memory>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "base/fd.h"
#include "image/oci/layout/layout.h"
#include "image/types/types.h"

namespace image::oci::layout::internal {

class ociReference final : public types::ImageReference {
 public:
  ociReference(std::string dir, std::string resolved_dir, std::string image)
      : dir_(std::move(dir)), resolvedDir_(std::move(resolved_dir)), image_(std::move(image)) {}

  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<ociReference>(dir_, resolvedDir_, image_);
  }
  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override { return dir_ + ":" + image_; }
  docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return resolvedDir_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override {
    return PathNamespaces(resolvedDir_);
  }
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  const std::string& dir() const { return dir_; }
  const std::string& resolvedDir() const { return resolvedDir_; }
  const std::string& image() const { return image_; }
  // "index.json" and "oci-layout" below the directory.
  std::string indexPath() const;
  std::string ociLayoutPath() const;

 private:
  std::string dir_;
  std::string resolvedDir_;
  std::string image_;
};

// "blobs/ALG/HEX" of a digest that must be valid ("unexpected digest
// reference DIGEST: " and the check's message otherwise), so that no
// digest text names a file outside "blobs/".
base::Result<std::string> blobRelativePath(const base::digest::Digest& digest);

// Opens the files of one layout for reading as a FileAccess says.
class LayoutFiles {
 public:
  // kContained opens the directory now; its error is returned.
  static base::Result<LayoutFiles> Open(const std::string& dir, FileAccess access);

  // The file `rel` ("index.json", a blob path) below the directory.
  base::Result<base::Fd> OpenFile(const std::string& rel) const;
  base::Result<std::string> ReadFile(const std::string& rel) const;

 private:
  LayoutFiles(std::string dir, base::Fd root) : dir_(std::move(dir)), root_(std::move(root)) {}
  std::string dir_;
  base::Fd root_;  // kContained only
};

// The chosen index entry of `ref`'s image (see LoadManifestDescriptor).
base::Result<Descriptor> chooseManifest(const ociReference& ref, const LayoutFiles& files);

base::Result<std::unique_ptr<types::ImageSource>> newImageSource(const ociReference& ref,
                                                                 FileAccess access);
std::unique_ptr<types::ImageDestination> newImageDestination(const ociReference& ref);

}  // namespace image::oci::layout::internal
