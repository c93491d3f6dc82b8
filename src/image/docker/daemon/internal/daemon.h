#pragma once

// The package's own pieces behind daemon_transport.h: the reference, and
// the source and destination opened with a given engine client (the
// reference opens them with the fixed endpoint).

#include <memory>
#include <string>

#include "base/error.h"
#include "image/docker/daemon/client.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::docker::daemon::internal {

// The docker-daemon reference: an image ID or a name, exactly one.
class daemonReference final : public types::ImageReference {
 public:
  daemonReference(std::string id, reference::NamedPtr ref)
      : id_(std::move(id)), ref_(std::move(ref)) {}

  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<daemonReference>(id_, ref_);
  }
  const types::ImageTransport& Transport() const override;
  // The ID, else the name's familiar form.
  std::string StringWithinTransport() const override;
  reference::NamedPtr DockerReference() const override { return ref_; }
  std::string PolicyConfigurationIdentity() const override { return ""; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  // Closes the source again when the image model refuses it, so that its
  // temporary copy goes.
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

 private:
  std::string id_;
  reference::NamedPtr ref_;
};

// The engine's save of the image, in a temporary file. Errors: "Error
// loading image from docker engine" in front of the request's; the
// temporary file's as they are.
base::Result<std::unique_ptr<types::ImageSource>> newImageSource(const daemonReference& ref,
                                                                 const Client& client);

// A destination whose load task talks to `client`. Errors: "Invalid
// destination docker-daemon:%s: a destination must be a name:tag".
base::Result<std::unique_ptr<types::ImageDestination>> newImageDestination(
    const daemonReference& ref, const Client& client);

}  // namespace image::docker::daemon::internal
