#pragma once

// The registry image source: one image's manifest, blobs and signatures,
// read through a registry client made for pulling.
//
// Blobs are streamed: GetBlob hands out the reply body itself. Manifests,
// signatures and tag lists are read whole. Every request but those of
// GetSignatures runs under a context that never cancels.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "image/docker/docker_client.h"
#include "image/docker/docker_transport.h"
#include "image/docker/http.h"
#include "image/types/types.h"

namespace image::docker {

class dockerImageSource final : public types::ImageSource {
 public:
  // A source of `ref`; its client is made with the actions "pull".
  static base::Result<std::unique_ptr<dockerImageSource>> newImageSource(
      const types::SystemContext* sys, const dockerReference& ref);

  const types::ImageReference& Reference() const override { return *ref_; }
  // Holds nothing between requests.
  base::Result<> Close() override { return base::Ok(); }
  // The manifest of the reference's tag or digest, fetched once; the media
  // type is the reply's "Content-Type" without parameters (may be empty).
  // A failed fetch keeps nothing. Not checked against the reference's
  // digest: the image model does that.
  base::Result<types::ManifestBlob> GetManifest() override;
  // The manifest under `digest`, fetched on every call.
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& digest) override;
  // The blob's reply body, with the size of "Content-Length" (-1 when the
  // registry does not say). A stream whose body ends before that size
  // fails with base::io::ErrUnexpectedEOF; one that goes on past it fails
  // too. A blob with URLs (a foreign layer) is fetched from the first URL
  // that answers 200, without the registry's authentication.
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override;
  // From lookaside storage when it is configured for reading, else from
  // the registry signature extension when the registry offers it, else
  // none. Lookaside signatures are read from "signature-1" up to the first
  // missing one.
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override;

  // The repository's tags: the first page of "/v2/NAME/tags/list" ("Invalid
  // status code returned when fetching tags list %d" for a status but 200).
  base::Result<std::vector<std::string>> GetRepositoryTags();

  const dockerReference& ref() const { return *ref_; }
  dockerClient& client() { return *c_; }

 private:
  dockerImageSource(std::unique_ptr<dockerReference> ref, std::unique_ptr<dockerClient> c)
      : ref_(std::move(ref)), c_(std::move(c)) {}

  base::Result<types::ManifestBlob> fetchManifest(const base::Context& ctx,
                                                  std::string_view tag_or_digest);
  base::Result<> ensureManifestIsLoaded(const base::Context& ctx);
  base::Result<types::BlobStream> getExternalBlob(const std::vector<std::string>& urls);
  base::Result<base::digest::Digest> manifestDigest(const base::Context& ctx);
  base::Result<std::vector<std::string>> getSignaturesFromLookaside(const base::Context& ctx);
  base::Result<std::vector<std::string>> getSignaturesFromAPIExtension(const base::Context& ctx);

  std::unique_ptr<dockerReference> ref_;
  std::unique_ptr<dockerClient> c_;
  std::optional<types::ManifestBlob> cachedManifest_;
};

// The media type of a "Content-Type" value: type and subtype in lower
// case, without parameters; empty for an empty value and for one that does
// not parse as a media type with parameters.
std::string simplifyContentType(std::string_view content_type);

// The reply's "Content-Length" as a number; -1 when absent, negative or
// not a decimal number.
int64_t getBlobSize(const HTTPResponse& resp);

// The tags of a "tags/list" reply ({"tags": [...]}, other keys ignored).
base::Result<std::vector<std::string>> decodeTagList(std::string_view body);

}  // namespace image::docker
