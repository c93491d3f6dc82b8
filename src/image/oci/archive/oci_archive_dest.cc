/*
 * Writes an image into an archive by first building an OCI layout in a temporary directory.
 * NewImageDestination makes the directory and opens a layout destination in it, and the class
 * passes blobs, manifest and signatures on to that. The archive is touched only by Commit, which
 * packs the finished directory, so a caller commits before it calls Close, which removes the
 * directory.
 */
#include "base/log.h"
#include "base/quote.h"
#include "image/oci/archive/internal/archive.h"

namespace image::oci::archive::internal {
namespace {

class ociArchiveImageDestination final : public types::ImageDestination {
 public:
  ociArchiveImageDestination(const ociArchiveReference& ref,
                             std::unique_ptr<types::ImageDestination> unpacked, tempDirOCIRef temp)
      : ref_(ref.file(), ref.resolvedFile(), ref.image()),
        unpackedDest_(std::move(unpacked)),
        tempDirRef_(std::move(temp)) {}

  const types::ImageReference& Reference() const override { return ref_; }

  base::Result<> Close() override {
    // The layout destination is closed before its directory is removed. A failed removal is only
    // logged, and the caller gets the layout's result.
    auto closed = unpackedDest_->Close();
    if (auto removed = tempDirRef_.deleteTempDir(); !removed) {
      base::log::Warnf("error deleting temp directory: {}", removed.error().Message());
    }
    return closed;
  }

  std::vector<std::string> SupportedManifestMIMETypes() override {
    return unpackedDest_->SupportedManifestMIMETypes();
  }
  base::Result<> SupportsSignatures() override { return unpackedDest_->SupportsSignatures(); }
  bool ShouldCompressLayers() override { return unpackedDest_->ShouldCompressLayers(); }
  bool AcceptsForeignLayerURLs() override { return unpackedDest_->AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() override { return unpackedDest_->MustMatchRuntimeOS(); }
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    return unpackedDest_->PutBlob(stream, info);
  }
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    return unpackedDest_->HasBlob(info);
  }
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override {
    return unpackedDest_->ReapplyBlob(info);
  }
  base::Result<> PutManifest(std::string_view manifest) override {
    return unpackedDest_->PutManifest(manifest);
  }
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override {
    return unpackedDest_->PutSignatures(signatures);
  }

  base::Result<> Commit() override {
    // The layout must be complete before it is packed. If this step fails, the function returns
    // here and an existing archive is left as it was.
    TRY_WRAP(unpackedDest_->Commit(), "error storing image {}", base::Quote(ref_.image()));
    return tarDirectory(tempDirRef_.tempDirectory.path(), ref_.resolvedFile());
  }

 private:
  ociArchiveReference ref_;
  std::unique_ptr<types::ImageDestination> unpackedDest_;
  // Owns the directory, so a destination destroyed without Close still removes it.
  tempDirOCIRef tempDirRef_;
};

}  // namespace

base::Result<std::unique_ptr<types::ImageDestination>> ociArchiveReference::NewImageDestination(
    const types::SystemContext* ctx) const {
  tempDirOCIRef temp = TRY_WRAP(createOCIRef(image_), "error creating oci reference");
  // The layout destination refuses an empty image name.
  auto dest = temp.ociRefExtracted->NewImageDestination(ctx);
  if (!dest) {
    // Removing the directory by hand lets a failure be reported; that error then takes the place
    // of the one from opening the destination.
    if (auto removed = temp.deleteTempDir(); !removed) {
      return removed.error().Wrap("error deleting temp directory");
    }
    return dest.error();
  }
  return std::make_unique<ociArchiveImageDestination>(*this, std::move(*dest), std::move(temp));
}

}  // namespace image::oci::archive::internal
