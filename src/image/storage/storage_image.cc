/*
 * Opens an image kept in the store as a general image object whose size is already known. newImage
 * opens the source, gives it to the image model, measures it once and wraps the result in
 * storageImage. The wrapper answers Size from the saved number and forwards every other call to
 * the model.
 */
#include "image/storage/storage_image.h"

#include "image/image/image.h"

namespace image::storage {
namespace {

// The image model's image over a store source, with the size on disk that
// the source computed when the image was opened.
class storageImage final : public types::Image {
 public:
  storageImage(std::unique_ptr<types::Image> image, int64_t size)
      : image_(std::move(image)), size_(size) {}

  const types::ImageReference& Reference() const override { return image_->Reference(); }
  base::Result<> Close() override { return image_->Close(); }
  base::Result<types::ManifestBlob> Manifest() override { return image_->Manifest(); }
  base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) override {
    return image_->Signatures(ctx);
  }
  types::BlobInfo ConfigInfo() override { return image_->ConfigInfo(); }
  base::Result<std::string> ConfigBlob() override { return image_->ConfigBlob(); }
  base::Result<types::OCIImage> OCIConfig() override { return image_->OCIConfig(); }
  std::vector<types::BlobInfo> LayerInfos() override { return image_->LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) override {
    return image_->EmbeddedDockerReferenceConflicts(name);
  }
  base::Result<types::ImageInspectInfo> Inspect() override { return image_->Inspect(); }
  bool IsMultiImage() override { return image_->IsMultiImage(); }
  // Cannot fail: an unknown size already made newImage fail.
  base::Result<int64_t> Size() override { return size_; }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) override {
    return image_->UpdatedImageNeedsLayerDiffIDs(options);
  }
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override {
    // The result is the model's own image, not wrapped again, so size_ does not carry over to it.
    return image_->UpdatedImage(options);
  }

 private:
  std::unique_ptr<types::Image> image_;
  int64_t size_;
};

}  // namespace

base::Result<std::unique_ptr<types::Image>> newImage(const storageReference& ref) {
  std::unique_ptr<storageImageSource> src = TRY(newImageSource(ref));
  // Taken before the move below empties src; getSize needs the concrete type, and the pointer is
  // valid only while the source's owner lives.
  storageImageSource* source = src.get();
  std::unique_ptr<types::ImageSource> owned = std::move(src);
  std::unique_ptr<types::Image> img = TRY(image::FromSource(owned));
  // The image owns the source from here on; on a failure closing the image
  // closes it too.
  auto size = source->getSize();
  // An image whose size cannot be computed is not returned at all. The caller gets the size error,
  // and a failure of Close is dropped.
  if (!size.ok()) {
    (void)img->Close();
    return size.error();
  }
  return std::unique_ptr<types::Image>(std::make_unique<storageImage>(std::move(img), *size));
}

}  // namespace image::storage
