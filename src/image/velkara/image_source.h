#pragma once

// The image source of the tessal transport: the reference's tag is
// resolved through the cluster's image stream to an image, which is then
// read through a registry image source at the reference's own host (never
// at a host the image stream names). Signatures come from the image API.
//
// Nothing is contacted until the first manifest, blob or signature is
// asked for; a failed resolution is tried again on the next call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "image/types/types.h"
#include "image/velkara/client.h"
#include "image/velkara/velkara.h"

namespace image::velkara {

class velkaraImageSource final : public types::ImageSource {
 public:
  // Reads the client configuration (newVelkaraClient's errors); `sys` is
  // copied and handed to the registry source unchanged.
  static base::Result<std::unique_ptr<velkaraImageSource>> newImageSource(
      const types::SystemContext* sys, const velkaraReference& ref);

  const types::ImageReference& Reference() const override { return client_->ref(); }
  // Closes the registry source, when one is open, and forgets it, so that
  // the source is unresolved again.
  base::Result<> Close() override;
  // Each resolves first (without cancellation), then asks the registry
  // source.
  base::Result<types::ManifestBlob> GetManifest() override;
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& digest) override;
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override;
  // Resolves with `ctx`, then the contents of the image's signatures of
  // type "tessal", in the API's order.
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override;

  // The API's name of the resolved image (its manifest digest); empty
  // while unresolved.
  const std::string& imageStreamImageName() const { return imageStreamImageName_; }
  bool resolved() const { return docker_ != nullptr; }

 private:
  velkaraImageSource(std::unique_ptr<velkaraClient> client, const types::SystemContext* sys)
      : client_(std::move(client)) {
    if (sys != nullptr) sys_ = *sys;
  }

  // Reads the image stream, takes the first item of the first entry of the
  // reference's tag that has items ("No matching tag found" without one),
  // and opens the registry source of that image at the reference's host.
  base::Result<> ensureImageIsResolved(const base::Context& ctx);

  std::unique_ptr<velkaraClient> client_;
  std::optional<types::SystemContext> sys_;
  std::unique_ptr<types::ImageSource> docker_;
  std::string imageStreamImageName_;
};

}  // namespace image::velkara
