#include "base/log.h"
#include "image/oci/archive/internal/archive.h"
#include "image/oci/layout/layout.h"

namespace image::oci::archive::internal {
namespace {

class ociArchiveImageSource final : public types::ImageSource {
 public:
  ociArchiveImageSource(const ociArchiveReference& ref,
                        std::unique_ptr<types::ImageSource> unpacked, tempDirOCIRef temp)
      : ref_(ref.file(), ref.resolvedFile(), ref.image()),
        unpackedSrc_(std::move(unpacked)),
        tempDirRef_(std::move(temp)) {}

  const types::ImageReference& Reference() const override { return ref_; }

  // The layout source's result; a directory that cannot be removed is
  // logged, since the image itself was read.
  base::Result<> Close() override {
    auto closed = unpackedSrc_->Close();
    if (auto removed = tempDirRef_.deleteTempDir(); !removed) {
      base::log::Warnf("error deleting temp directory: {}", removed.error().Message());
    }
    return closed;
  }

  base::Result<types::ManifestBlob> GetManifest() override { return unpackedSrc_->GetManifest(); }
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& d) override {
    return unpackedSrc_->GetTargetManifest(d);
  }
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    return unpackedSrc_->GetBlob(info);
  }
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override {
    return unpackedSrc_->GetSignatures(ctx);
  }

 private:
  ociArchiveReference ref_;
  std::unique_ptr<types::ImageSource> unpackedSrc_;
  tempDirOCIRef tempDirRef_;
};

}  // namespace

base::Result<std::unique_ptr<types::ImageSource>> ociArchiveReference::NewImageSource(
    const types::SystemContext* ctx) const {
  tempDirOCIRef temp = TRY_WRAP(createUntarTempDir(*this), "error creating temp directory");
  // What the archive holds is outside input: its links and special files
  // must not make the source read anything outside the directory.
  auto src = layout::NewImageSource(*temp.ociRefExtracted, ctx, layout::FileAccess::kContained);
  if (!src) {
    if (auto removed = temp.deleteTempDir(); !removed) {
      return removed.error().Wrap("error deleting temp directory");
    }
    return src.error();
  }
  return std::make_unique<ociArchiveImageSource>(*this, std::move(*src), std::move(temp));
}

}  // namespace image::oci::archive::internal
