/*
 * Stands in for what an image built in memory lacks: a reference, a transport and signatures.
 * Reference() hands out one shared placeholder whose fallible operations all end in
 * NoReferenceError, while its plain getters give empty values or null. The manifest bytes come
 * from the model on demand and are kept in serialized_.
 */
#include "image/image/memory.h"

namespace image::image {
namespace {

base::Error NoReferenceError() {
  return base::Error::New("Internal error: an image modified in memory has no reference");
}

class noTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return ""; }
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view) const override {
    return NoReferenceError();
  }
  base::Result<> ValidatePolicyConfigurationScope(std::string_view) const override {
    return NoReferenceError();
  }
};

class noReference final : public types::ImageReference {
 public:
  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<noReference>();
  }
  const types::ImageTransport& Transport() const override {
    // Made on first use and left allocated, so the returned reference stays valid even while other
    // statics are being destroyed at exit.
    static const noTransport* const kTransport = new noTransport();
    return *kTransport;
  }
  std::string StringWithinTransport() const override { return ""; }
  // Null here means no registry name, so a caller has to test the pointer before using it.
  docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return ""; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  base::Result<std::unique_ptr<types::Image>> NewImage(const types::SystemContext*) const override {
    return NoReferenceError();
  }
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext*) const override {
    return NoReferenceError();
  }
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext*) const override {
    return NoReferenceError();
  }
  base::Result<> DeleteImage(const types::SystemContext*) const override {
    return NoReferenceError();
  }
};

}  // namespace

const types::ImageReference& memoryImage::Reference() const {
  static const noReference* const kReference = new noReference();
  return *kReference;
}

base::Result<types::ManifestBlob> memoryImage::Manifest() {
  // TRY returns before the assignment when serialize fails, so the next call tries again. After a
  // success, changes made to the model through manifest() no longer show in these bytes.
  if (!serialized_) serialized_ = TRY(manifest_->serialize());
  return types::ManifestBlob{*serialized_, manifest_->manifestMIMEType()};
}

base::Result<std::vector<std::string>> memoryImage::Signatures(const base::Context&) {
  return base::Error::New(
      "Internal error: Image.Signatures() is not supported for images modified in memory");
}

// `m` must not be null: the image takes ownership and its methods dereference the model without a
// check.
std::unique_ptr<types::Image> memoryImageFromManifest(std::unique_ptr<genericManifest> m) {
  return std::make_unique<memoryImage>(std::move(m));
}

}  // namespace image::image
