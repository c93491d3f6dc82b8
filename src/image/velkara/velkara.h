#pragma once

// The "tessal" transport: images kept in the image streams of a cluster
// platform, named host/namespace/stream:tag. The host is the cluster's
// image registry; namespace and stream name an image stream of the
// cluster's image API, whose tag selects the image. Image bytes are read
// and written through the docker transport at the same host; the tag is
// resolved and the signatures are kept through the image API
// (image_source.h, image_destination.h).
//
//   auto ref = TRY(velkara::ParseReference("registry.example:5000/team/app:prod"));
//   ref->PolicyConfigurationIdentity();  // "registry.example:5000/team/app:prod"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::velkara {

class velkaraTransport final : public types::ImageTransport {
 public:
  // "tessal".
  std::string Name() const override;
  // ParseReference below.
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  // Scopes of a host (any text without "/"), then optionally "/namespace",
  // "/stream" and ":tag" in that order, none of them holding ":" or "/";
  // others fail with "Invalid scope name %s".
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;
};

// The process-wide transport.
const velkaraTransport& Transport();

// Registers the transport as "tessal" and reads the start-up environment
// of the client configuration (client_config.h). Called once, from
// RegisterAllTransports.
void RegisterTransport();

// A reference: a normalised name whose path is exactly namespace/stream,
// with a tag and no digest. An immutable value.
class velkaraReference final : public types::ImageReference {
 public:
  std::unique_ptr<types::ImageReference> Clone() const override;
  const types::ImageTransport& Transport() const override;
  // The familiar form, tag included; ParseReference of it gives this
  // reference again.
  std::string StringWithinTransport() const override;
  docker::reference::NamedPtr DockerReference() const override { return dockerReference_; }
  // "HOST/NAMESPACE/STREAM:TAG".
  std::string PolicyConfigurationIdentity() const override;
  // HOST/NAMESPACE/STREAM, HOST/NAMESPACE, HOST.
  std::vector<std::string> PolicyConfigurationNamespaces() const override;

  // Opens an image source and parses its image.
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  // A velkaraImageSource: reads the client configuration, contacts nothing.
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  // A velkaraImageDestination over a registry destination at the host.
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  // Always "Deleting images not implemented for tessal: images".
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  const docker::reference::NamedTagged& dockerReference() const { return *dockerReference_; }
  // The namespace ("namespace" is a keyword).
  const std::string& namespaceName() const { return namespace_; }
  const std::string& stream() const { return stream_; }
  std::unique_ptr<velkaraReference> clone() const;

 private:
  friend base::Result<std::unique_ptr<velkaraReference>> newReference(
      docker::reference::NamedTaggedPtr name);
  velkaraReference(docker::reference::NamedTaggedPtr name, std::string ns, std::string stream)
      : dockerReference_(std::move(name)), namespace_(std::move(ns)), stream_(std::move(stream)) {}

  docker::reference::NamedTaggedPtr dockerReference_;
  std::string namespace_;
  std::string stream_;
};

// Parses host/namespace/stream:tag as users type it. Errors: "failed to
// parse image reference %q: CAUSE"; "invalid image reference %s, expected
// format: 'hostname/namespace/stream:tag'" without a tag (no default tag
// is given); and those of NewReference.
base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text);

// A reference of `name`, whose path must have exactly two components and
// which must carry no digest ("invalid image reference: %s, expected
// format: 'hostname/namespace/stream:tag'").
base::Result<std::unique_ptr<types::ImageReference>> NewReference(
    docker::reference::NamedTaggedPtr name);
// The same, as its own type.
base::Result<std::unique_ptr<velkaraReference>> newReference(
    docker::reference::NamedTaggedPtr name);

}  // namespace image::velkara
