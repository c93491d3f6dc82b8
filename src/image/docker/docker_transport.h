#pragma once

// The "docker" transport: images in registries that speak the Docker
// Registry HTTP API v2, named "docker://" followed by a registry-style
// image name with a tag or a digest.
//
//   auto ref = TRY(image::docker::ParseReference("//registry.example/team/app:v1"));
//   auto src = TRY(ref->NewImageSource(&sys));   // a dockerImageSource
//   auto dest = TRY(ref->NewImageDestination(&sys));
//
// References are immutable values. Sources, destinations and deletions
// each make their own registry client (docker_client.h).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::docker {

class dockerTransport final : public types::ImageTransport {
 public:
  // "docker".
  std::string Name() const override;
  // ParseReference below.
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  // Every scope is accepted.
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;
};

// The process-wide transport, registered by alltransports.
const dockerTransport& DockerTransportInstance();

// A reference of the docker transport: a normalised name with exactly one
// of a tag or a digest.
class dockerReference final : public types::ImageReference {
 public:
  std::unique_ptr<types::ImageReference> Clone() const override;
  const types::ImageTransport& Transport() const override;
  // "//" and the familiar form of the name ("//busybox:latest").
  std::string StringWithinTransport() const override;
  reference::NamedPtr DockerReference() const override { return ref_; }
  // Of package policyconfiguration; a reference made here always has one.
  std::string PolicyConfigurationIdentity() const override;
  std::vector<std::string> PolicyConfigurationNamespaces() const override;

  // The registry-backed parsed image (docker_image.h).
  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override;
  // A dockerImageSource (docker_image_src.h).
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  // A dockerImageDestination (docker_image_dest.h).
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  // deleteImage below.
  base::Result<> DeleteImage(const types::SystemContext* ctx) const override;

  // The name, never null.
  const reference::Named& ref() const { return *ref_; }
  // The last component of the manifest URL: the digest text when the name
  // has one, else the tag.
  base::Result<std::string> tagOrDigest() const;
  // A copy of this reference as its own type.
  std::unique_ptr<dockerReference> clone() const;

 private:
  friend base::Result<std::unique_ptr<dockerReference>> newReference(reference::NamedPtr ref);
  explicit dockerReference(reference::NamedPtr ref) : ref_(std::move(ref)) {}

  reference::NamedPtr ref_;
};

// Parses "//" and an image name as users type it; a name without tag and
// digest gets the tag "latest". A text without "//" fails with "docker:
// image reference %s does not start with //"; name parse errors are
// returned as they are.
base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view reference);

// A reference of `ref`, which must carry a tag or a digest but not both:
// "Docker reference %s has neither a tag nor a digest" (familiar form),
// "Docker references with both a tag and digest are currently not
// supported".
base::Result<std::unique_ptr<types::ImageReference>> NewReference(reference::NamedPtr ref);
// The same, as the reference's own type.
base::Result<std::unique_ptr<dockerReference>> newReference(reference::NamedPtr ref);

// Deletes the image from its registry: GETs the schema-2 manifest of the
// tag or digest ("Unable to delete %v. Image may not exist or is not
// stored with a v2 Schema in a v2 registry" on 404), DELETEs the manifest
// by its "Docker-Content-Digest", then removes the lookaside signatures
// 1, 2, ... of that manifest until one is missing. Signatures kept through
// the registry signature extension stay.
base::Result<> deleteImage(const types::SystemContext* sys, const dockerReference& ref);

}  // namespace image::docker
