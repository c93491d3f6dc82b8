#pragma once

// The reference type of the "dir" transport and the openers of its source
// and destination, shared by the package's files.

#include <memory>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "image/types/types.h"

namespace image::directory::internal {

class dirReference final : public types::ImageReference {
 public:
  dirReference(std::string path, std::string resolved_path)
      : path_(std::move(path)), resolvedPath_(std::move(resolved_path)) {}

  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<dirReference>(path_, resolvedPath_);
  }
  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override { return path_; }
  docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return resolvedPath_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  // The path as written, under which every file is opened.
  const std::string& path() const { return path_; }
  const std::string& resolvedPath() const { return resolvedPath_; }
  // "manifest.json" below the path.
  std::string manifestPath() const;
  // The blob file of `digest`, which must be a valid digest text (the check
  // keeps a digest such as "sha256:../../x" from naming a file elsewhere).
  base::Result<std::string> layerPath(const base::digest::Digest& digest) const;
  // "signature-N" below the path, for N counted from 0.
  std::string signaturePath(size_t index) const;

 private:
  std::string path_;
  std::string resolvedPath_;
};

std::unique_ptr<types::ImageSource> newImageSource(const dirReference& ref);
std::unique_ptr<types::ImageDestination> newImageDestination(const dirReference& ref);

}  // namespace image::directory::internal
