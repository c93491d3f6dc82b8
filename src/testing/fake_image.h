#pragma once

// An UnparsedImage whose manifest and signatures a test gives, for code
// that judges images without opening them (the signature policy, say).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/types/types.h"

namespace testing_support {

class FakeUnparsedImage final : public image::types::UnparsedImage {
 public:
  FakeUnparsedImage(std::unique_ptr<image::types::ImageReference> ref, std::string manifest,
                    std::vector<std::string> signatures = {}, std::string mime_type = {})
      : ref_(std::move(ref)),
        manifest_{std::move(manifest), std::move(mime_type)},
        signatures_(std::move(signatures)) {}

  const image::types::ImageReference& Reference() const override { return *ref_; }
  base::Result<> Close() override { return base::Ok(); }
  base::Result<image::types::ManifestBlob> Manifest() override;
  base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) override;

  // Makes Manifest() or Signatures() fail with `e` from now on.
  void FailManifest(base::Error e) { manifest_error_ = std::move(e); }
  void FailSignatures(base::Error e) { signatures_error_ = std::move(e); }
  // How often each was asked for.
  int manifest_reads() const { return manifest_reads_; }
  int signature_reads() const { return signature_reads_; }

 private:
  std::unique_ptr<image::types::ImageReference> ref_;
  image::types::ManifestBlob manifest_;
  std::vector<std::string> signatures_;
  std::optional<base::Error> manifest_error_, signatures_error_;
  int manifest_reads_ = 0, signature_reads_ = 0;
};

}  // namespace testing_support
