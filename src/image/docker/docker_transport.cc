/*
 * Turns registry-style image names into dockerReference values and serves the operations on them.
 * ParseReference strips the "//", normalizes the name and hands it through NewReference to
 * newReference, which lets a name through just when it has a tag or a digest but not both. Later
 * methods, such as tagOrDigest and PolicyConfigurationIdentity, lean on that rule. Sources,
 * destinations and images are made by their own classes from the reference, while deleteImage runs
 * here: it fetches the manifest, deletes it by digest and then clears the lookaside signatures.
 */
#include "image/docker/docker_transport.h"

#include <fmt/format.h>

#include "base/log.h"
#include "image/docker/docker_client.h"
#include "image/docker/docker_image.h"
#include "image/docker/docker_image_dest.h"
#include "image/docker/docker_image_src.h"
#include "image/docker/policyconfiguration/naming.h"
#include "image/manifest/manifest.h"

namespace image::docker {

std::string dockerTransport::Name() const { return "docker"; }

base::Result<std::unique_ptr<types::ImageReference>> dockerTransport::ParseReference(
    std::string_view reference) const {
  // The qualifier is needed: a plain ParseReference would find this method again and recurse
  // without end.
  return docker::ParseReference(reference);
}

base::Result<> dockerTransport::ValidatePolicyConfigurationScope(std::string_view) const {
  // Any registry name, namespace or domain is a scope, and a text that is
  // none simply never matches.
  return base::Ok();
}

const dockerTransport& DockerTransportInstance() {
  // Built once on first use and never destroyed, so references to it stay valid even while other
  // static objects are torn down at exit.
  static const auto* transport = new dockerTransport();
  return *transport;
}

base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view reference) {
  if (!reference.starts_with("//")) {
    return base::Error::Format("docker: image reference {} does not start with //", reference);
  }
  reference::NamedPtr named = TRY(reference::ParseNormalizedNamed(reference.substr(2)));
  // For "//busybox" the name becomes docker.io/library/busybox, and TagNameOnly then adds
  // ":latest". A name that already has a tag or a digest passes through unchanged.
  return NewReference(reference::TagNameOnly(std::move(named)));
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(reference::NamedPtr ref) {
  // TRY unwraps the concrete pointer so that it can convert to the interface pointer in a new
  // Result.
  return TRY(newReference(std::move(ref)));
}

base::Result<std::unique_ptr<dockerReference>> newReference(reference::NamedPtr ref) {
  bool tagged = reference::AsTagged(ref) != nullptr;
  bool digested = reference::AsDigested(ref) != nullptr;
  if (!tagged && !digested) {
    return base::Error::Format("Docker reference {} has neither a tag nor a digest",
                               reference::FamiliarString(*ref));
  }
  if (tagged && digested) {
    return base::Error::New(
        "Docker references with both a tag and digest are currently not supported");
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  return std::unique_ptr<dockerReference>(new dockerReference(std::move(ref)));
}

std::unique_ptr<types::ImageReference> dockerReference::Clone() const { return clone(); }

std::unique_ptr<dockerReference> dockerReference::clone() const {
  // No check is repeated here, since ref_ passed newReference when this object was made.
  return std::unique_ptr<dockerReference>(new dockerReference(ref_));
}

const types::ImageTransport& dockerReference::Transport() const {
  return DockerTransportInstance();
}

std::string dockerReference::StringWithinTransport() const {
  return "//" + reference::FamiliarString(*ref_);
}

std::string dockerReference::PolicyConfigurationIdentity() const {
  auto identity = policyconfiguration::DockerReferenceIdentity(*ref_);
  // The signature has no room for an error, so a broken class rule ends in Fatalf. The text is
  // looked at only when the result is ok.
  if (!identity.ok() || identity->empty()) {
    // newReference admits only names that have an identity.
    base::log::Fatalf("Internal inconsistency: policyconfiguration.DockerReferenceIdentity "
                      "returned {}, {}",
                      identity.ok() ? *identity : "",
                      identity.ok() ? "no error" : identity.error().Message());
  }
  return *identity;
}

std::vector<std::string> dockerReference::PolicyConfigurationNamespaces() const {
  return policyconfiguration::DockerReferenceNamespaces(*ref_);
}

base::Result<std::unique_ptr<types::Image>> dockerReference::NewImage(
    const types::SystemContext* ctx) const {
  return TRY(newImage(ctx, *this));
}

base::Result<std::unique_ptr<types::ImageSource>> dockerReference::NewImageSource(
    const types::SystemContext* ctx) const {
  return TRY(dockerImageSource::newImageSource(ctx, *this));
}

base::Result<std::unique_ptr<types::ImageDestination>> dockerReference::NewImageDestination(
    const types::SystemContext* ctx) const {
  return TRY(dockerImageDestination::newImageDestination(ctx, *this));
}

base::Result<> dockerReference::DeleteImage(const types::SystemContext* ctx) const {
  return deleteImage(ctx, *this);
}

base::Result<std::string> dockerReference::tagOrDigest() const {
  // At most one of the two lookups can match, so their order does not change the result.
  if (auto digested = reference::AsDigested(ref_)) return digested->Digest().String();
  if (auto tagged = reference::AsTagged(ref_)) return tagged->Tag();
  return base::Error::Format(
      "Internal inconsistency: Reference {} unexpectedly has neither a digest nor a tag",
      reference::FamiliarString(*ref_));
}

base::Result<> deleteImage(const types::SystemContext* sys, const dockerReference& ref) {
  // The background context carries no deadline or cancellation from the caller.
  const base::Context& ctx = base::Context::Background();
  // The manifest GET needs "pull" and the DELETE "delete" on registries
  // that check token scopes per method; "push" alone would be refused
  // there.
  std::unique_ptr<dockerClient> c =
      TRY(newDockerClient(sys, ref.ref(), true, "pull,push,delete"));
  // Only the schema-2 type is asked for: its digest is what the registry
  // deletes by.
  const HeaderMap headers = {{"Accept", {std::string(manifest::Schema2ManifestType)}}};
  std::string ref_or_digest = TRY(ref.tagOrDigest());
  std::string path = reference::Path(ref.ref());

  HTTPResponse get = TRY(c->makeRequest(
      ctx, "GET", fmt::format("/v2/{}/manifests/{}", path, ref_or_digest), headers, nullptr));
  // Read before the status is checked, because the failure message quotes the body and the
  // signature cleanup computes the digest from it.
  std::string manifest_body = TRY(base::io::ReadAll(*get.body));
  (void)get.body->Close();
  switch (get.status_code) {
    case 200:
      break;
    case 404:
      return base::Error::Format(
          "Unable to delete {}. Image may not exist or is not stored with a v2 Schema in a v2 "
          "registry",
          ref.ref().String());
    default:
      return base::Error::Format("Failed to delete {}: {} ({})", ref.ref().String(), manifest_body,
                                 get.status);
  }

  // A tag such as "v1" is resolved here to the digest the registry reported, so the DELETE path
  // never contains the tag.
  std::string delete_path =
      fmt::format("/v2/{}/manifests/{}", path, get.header.Get("Docker-Content-Digest"));
  HTTPResponse del = TRY(c->makeRequest(ctx, "DELETE", delete_path, headers, nullptr));
  std::string del_body = TRY(base::io::ReadAll(*del.body));
  (void)del.body->Close();
  // Any other status leaves the lookaside signatures in place.
  if (del.status_code != 202) {
    return base::Error::Format("Failed to delete {}: {} ({})", delete_path, del_body, del.status);
  }

  if (c->signatureBase()) {
    base::digest::Digest manifest_digest = TRY(manifest::Digest(manifest_body));
    // Index 0 stands for signature-1. With three signatures, indexes 0 to 2 are deleted and index
    // 3 reports missing, which ends the loop; a gap in the numbering would end it too.
    for (int i = 0;; ++i) {
      std::optional<URL> url = signatureStorageURL(c->signatureBase(), manifest_digest, i);
      if (!url) {
        return base::Error::New(
            "Internal error: signatureStorageURL with non-nil base returned nil");
      }
      bool missing = TRY(c->deleteOneSignature(*url));
      if (missing) break;
    }
  }
  return base::Ok();
}

}  // namespace image::docker
