#pragma once

// The image destination of the tessal transport: image bytes go to a
// registry image destination at the reference's host (host/namespace/
// stream:tag), and signatures become image-signature objects of the
// cluster's image API, named after the manifest digest and a random
// suffix. The copy pipeline calls PutManifest, PutSignatures and Commit in
// that order, so the signatures reach the API before the registry
// destination commits.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/docker_image_dest.h"
#include "image/types/types.h"
#include "image/velkara/client.h"
#include "image/velkara/velkara.h"

namespace image::velkara {

class velkaraImageDestination final : public types::ImageDestination {
 public:
  // Reads the client configuration and opens the registry destination;
  // no request is made to the API.
  static base::Result<std::unique_ptr<velkaraImageDestination>> newImageDestination(
      const types::SystemContext* sys, const velkaraReference& ref);

  const types::ImageReference& Reference() const override { return client_->ref(); }
  // The registry destination's.
  base::Result<> Close() override { return docker_->Close(); }
  std::vector<std::string> SupportedManifestMIMETypes() override {
    return docker_->SupportedManifestMIMETypes();
  }
  // Always supported: they are kept by the API.
  base::Result<> SupportsSignatures() override { return base::Ok(); }
  bool ShouldCompressLayers() override { return true; }
  bool AcceptsForeignLayerURLs() override { return true; }
  bool MustMatchRuntimeOS() override { return false; }
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    return docker_->PutBlob(stream, info);
  }
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    return docker_->HasBlob(info);
  }
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override {
    return docker_->ReapplyBlob(info);
  }
  // Records the manifest's digest (also when the registry then refuses the
  // manifest), then the registry destination's PutManifest.
  base::Result<> PutManifest(std::string_view manifest) override;
  // Posts each signature the image does not already carry as a "tessal"
  // signature. Needs a PutManifest first ("Internal error: Unknown manifest
  // digest, can't add signatures"), even for an empty list; an empty list
  // then makes no request. Signatures posted before a failure stay.
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override;
  base::Result<> Commit() override { return docker_->Commit(); }

  // The digest of the last manifest put; empty before.
  const std::string& imageStreamImageName() const { return imageStreamImageName_; }
  // Replaces the source of signature names (tests).
  void SetRandomSourceForTesting(docker::RandomSource random) { random_ = std::move(random); }

 private:
  velkaraImageDestination(std::unique_ptr<velkaraClient> client,
                          std::unique_ptr<types::ImageDestination> docker)
      : client_(std::move(client)), docker_(std::move(docker)), random_(docker::SystemRandom) {}

  std::unique_ptr<velkaraClient> client_;
  std::unique_ptr<types::ImageDestination> docker_;
  std::string imageStreamImageName_;
  docker::RandomSource random_;
};

}  // namespace image::velkara
