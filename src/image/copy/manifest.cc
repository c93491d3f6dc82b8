/*
 * Decides which manifest type to try first at the destination, and whether the Docker reference
 * embedded in the manifest must be renamed. Both functions only record a request in
 * manifestUpdates and leave its field alone when no change is needed; neither rewrites the
 * manifest itself. When modification is forbidden, the type choice falls back to the source's
 * type, while a conflicting reference is an error.
 */
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "image/copy/internal/copier.h"
#include "image/manifest/manifest.h"
#include "image/transports/transports.h"

namespace image::copy::internal {

using base::Error;
using base::Result;

namespace {

// Our own preference among the types a destination takes.
constexpr std::string_view kPreferredManifestMIMETypes[] = {manifest::Schema2ManifestType,
                                                            manifest::Schema1SignedManifestType};

}  // namespace

Result<manifestConversion> determineManifestConversion(
    types::ManifestUpdateOptions& manifestUpdates, types::Image& src,
    const std::vector<std::string>& destSupportedManifestMIMETypes, bool canModifyManifest) {
  types::ManifestBlob m = TRY_WRAP(src.Manifest(), "Error reading manifest");
  const std::string& srcType = m.mime_type;
  // A destination that lists no types gets the source's type, with no alternatives.
  if (destSupportedManifestMIMETypes.empty()) return manifestConversion{srcType, {}};

  // The views point into the caller's strings, which outlive this set.
  std::set<std::string_view> supported(destSupportedManifestMIMETypes.begin(),
                                       destSupportedManifestMIMETypes.end());
  orderedSet candidates;
  // Keeping the manifest as it is comes first whenever the destination
  // takes it.
  if (supported.contains(srcType)) candidates.append(srcType);
  if (!canModifyManifest) {
    base::log::Debugf("We can't modify the manifest, hoping for the best...");
    // Returned even when the destination does not list the type, and without fallbacks, since each
    // would be a conversion.
    return manifestConversion{srcType, {}};
  }
  for (std::string_view t : kPreferredManifestMIMETypes) {
    if (supported.contains(t)) candidates.append(std::string(t));
  }
  // Types already placed keep their position. An OCI source with destination order signed schema1,
  // schema1, schema2 yields schema2, signed schema1, schema1.
  for (const std::string& t : destSupportedManifestMIMETypes) candidates.append(t);

  const std::vector<std::string>& list = candidates.list();
  base::log::Debugf("Manifest has MIME type {}, ordered candidate list [{}]", srcType,
                    fmt::join(list, ", "));
  // Not empty: the destination's list is not.
  const std::string& preferred = list.front();
  if (preferred != srcType) {
    manifestUpdates.ManifestMIMEType = preferred;
  } else {
    base::log::Debugf("... will first try using the original manifest unmodified");
  }
  // The remaining types keep their order as fallbacks after the preferred one.
  return manifestConversion{preferred, std::vector<std::string>(list.begin() + 1, list.end())};
}

Result<> updateEmbeddedDockerReference(types::ManifestUpdateOptions& manifestUpdates,
                                       types::ImageDestination& dest, types::Image& src,
                                       bool canModifyManifest) {
  docker::reference::NamedPtr destRef = dest.Reference().DockerReference();
  // Without a Docker reference at the destination there is no name to conflict with.
  if (!destRef) return base::Ok();
  if (!src.EmbeddedDockerReferenceConflicts(*destRef)) return base::Ok();
  if (!canModifyManifest) {
    return Error::Format(
        "Copying a schema1 image with an embedded Docker reference to {} (Docker reference {}) "
        "would invalidate existing signatures. Explicitly enable signature removal to proceed "
        "anyway",
        transports::ImageName(dest.Reference()), destRef->String());
  }
  manifestUpdates.EmbeddedDockerReference = destRef;
  return base::Ok();
}

}  // namespace image::copy::internal
