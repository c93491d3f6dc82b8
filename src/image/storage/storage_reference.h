#pragma once

// References of the store transport: one image, by name, ID or both, in one
// store. See storage_transport.h for the text forms.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/storage/storage_transport.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace image::storage {

// A reference to one image in one store. At least one of the name and the
// ID is present.
class storageReference final : public types::ImageReference {
 public:
  // `name` is taken as it is (callers add the default tag); `reference` is
  // its verboseName, or empty without a name.
  storageReference(const storageTransport& transport, std::string reference, std::string id,
                   docker::reference::NamedPtr name);
  storageReference(const storageReference& o);

  std::unique_ptr<types::ImageReference> Clone() const override;
  // A transport over a copy of this reference's transport record, so that
  // its GetStore gives this reference's store.
  const types::ImageTransport& Transport() const override { return transport_; }
  // The store prefix "[driver@graphroot+runroot:options]" (the options part
  // only with options), then "@" and the ID without a name, the name and
  // "@" and the ID with both, or the name alone.
  std::string StringWithinTransport() const override;
  // The name; null for an ID-only reference.
  docker::reference::NamedPtr DockerReference() const override { return name_; }
  // "[driver@graphroot]" followed by what StringWithinTransport prints
  // after its store prefix.
  std::string PolicyConfigurationIdentity() const override;
  // The identity without its ID (when it has both), the name's leading path
  // components (longest first), "[driver@graphroot]" and "[graphroot]".
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  // The SystemContext arguments are not used.
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  // Never fails.
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  // Deletes the image and the layers that nothing else uses; resolveImage's
  // and the store's errors are returned unchanged.
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  // The store's image record this reference names. Without an ID, the name
  // is looked up; with one, the image of that ID must carry the name (when
  // there is one). ErrNotAnImage when either fails; a store error reading
  // the ID is wrapped as "error reading image %q". Fills in the ID on this
  // object, so call it on a copy.
  base::Result<::storage::Image> resolveImage();

  // The name with its tag ("docker.io/library/busybox:latest"), or empty.
  const std::string& reference() const { return reference_; }
  // The image ID (hexadecimal, without the algorithm), or empty.
  const std::string& id() const { return id_; }
  const docker::reference::NamedPtr& name() const { return name_; }
  // The store; null only for a reference made over no store.
  std::shared_ptr<::storage::Store> store() const { return transport_.store(); }
  const storageTransport& transport() const { return transport_; }

 private:
  std::string storePrefix() const;
  std::string policyPrefix() const;
  std::string tail() const;

  storageTransport transport_;
  std::string reference_;
  std::string id_;
  docker::reference::NamedPtr name_;
};

// TagNameOnly(name), printed as its name, ":" and its tag, or only its name
// when it has no tag (a digest is not printed).
std::string verboseName(const docker::reference::NamedPtr& name);

}  // namespace image::storage
