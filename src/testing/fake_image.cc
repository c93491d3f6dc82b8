/*
 * Each read is counted before its outcome is decided, so failed reads count too, and a set error
 * wins over the stored value.
 */
#include "testing/fake_image.h"

namespace testing_support {

base::Result<image::types::ManifestBlob> FakeUnparsedImage::Manifest() {
  ++manifest_reads_;
  if (manifest_error_) return *manifest_error_;
  return manifest_;
}

base::Result<std::vector<std::string>> FakeUnparsedImage::Signatures(const base::Context&) {
  ++signature_reads_;
  if (signatures_error_) return *signatures_error_;
  return signatures_;
}

}  // namespace testing_support
