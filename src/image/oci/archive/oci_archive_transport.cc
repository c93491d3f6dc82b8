/*
 * Provides the "oci-archive" transport and the parts of its references that need no open
 * destination. Text is split into file and image, the file is resolved, and the reference keeps
 * both forms of the path. To read, createUntarTempDir unpacks the archive into a fresh temporary
 * directory and pairs it with a layout reference, through which the image or its descriptor is
 * then loaded. Whoever holds that pair owns the directory.
 */
#include "base/quote.h"
#include "image/image/image.h"
#include "image/oci/archive/archive.h"
#include "image/oci/archive/internal/archive.h"
#include "storage/pkg/archive/extract.h"

namespace image::oci::archive {
namespace {

class ociArchiveTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "oci-archive"; }

  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override {
    // For "/a/b/c.tar:app:1.0" this gives the file "/a/b/c.tar" and the image "app:1.0".
    auto [file, image] = layout::SplitReference(reference);
    return NewReference(file, image);
  }

  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    return layout::ValidatePolicyScope(scope);
  }
};

}  // namespace

const types::ImageTransport& Transport() {
  // Made on first use and never deleted, so references can return it even while static objects are
  // destroyed. There is one instance, so its address identifies the transport.
  static const auto* transport = new ociArchiveTransport();
  return *transport;
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view file,
                                                                  std::string_view image) {
  std::string resolved = TRY(layout::ResolveReferencePath(file, image));
  return std::make_unique<internal::ociArchiveReference>(std::string(file), std::move(resolved),
                                                         std::string(image));
}

base::Result<layout::Descriptor> LoadManifestDescriptor(const types::ImageReference& ref) {
  const auto* archive = dynamic_cast<const internal::ociArchiveReference*>(&ref);
  if (archive == nullptr) {
    return base::Error::New("error typecasting, need type ociArchiveReference");
  }
  // The directory goes when `temp` does, on every way out.
  internal::tempDirOCIRef temp =
      TRY_WRAP(internal::createUntarTempDir(*archive), "error creating temp directory");
  // The descriptor is returned by value, so it outlives the directory it was read from.
  return TRY_WRAP(layout::LoadManifestDescriptor(*temp.ociRefExtracted,
                                                 layout::FileAccess::kContained),
                  "error loading index");
}

namespace internal {

const types::ImageTransport& ociArchiveReference::Transport() const {
  return archive::Transport();
}

std::vector<std::string> ociArchiveReference::PolicyConfigurationNamespaces() const {
  return layout::PathNamespaces(resolvedFile_);
}

base::Result<std::unique_ptr<types::Image>> ociArchiveReference::NewImage(
    const types::SystemContext* ctx) const {
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  auto img = image::FromSource(src);
  // Closing the source removes its unpacked copy.
  if (!img) (void)src->Close();
  return img;
}

base::Result<> ociArchiveReference::DeleteImage(const types::SystemContext*) const {
  return base::Error::New("Deleting images not implemented for oci-archive: images");
}

base::Result<> tempDirOCIRef::deleteTempDir() {
  // Release takes the path away from the TempDir, so its destructor does not remove the directory
  // a second time. A repeated call finds an empty path and succeeds.
  std::string path = tempDirectory.Release();
  if (path.empty()) return base::Ok();
  return base::RemoveAll(path);
}

base::Result<tempDirOCIRef> createOCIRef(const std::string& image) {
  base::TempDir dir = TRY_WRAP(base::TempDir::Make(kTempDirParent, kTempDirPrefix),
                               "error creating temp directory");
  // On failure `dir` removes the directory as it goes.
  std::unique_ptr<types::ImageReference> ref = TRY(layout::NewReference(dir.path(), image));
  // The reference was built from the path before `dir` is moved; the move hands over ownership and
  // leaves the directory where it is.
  return tempDirOCIRef{std::move(dir), std::move(ref)};
}

base::Result<tempDirOCIRef> createUntarTempDir(const ociArchiveReference& ref) {
  tempDirOCIRef temp = TRY_WRAP(createOCIRef(ref.image()), "error creating oci reference");
  // The extraction keeps every entry inside the directory; what the
  // entries themselves point at is kept in by the contained file access of
  // the layout source.
  auto untarred = storage::pkg::archive::UntarPath(ref.resolvedFile(), temp.tempDirectory.path());
  if (!untarred) {
    // The path is copied for the message first, because deleteTempDir takes it out of the TempDir.
    std::string dir = temp.tempDirectory.path();
    if (auto removed = temp.deleteTempDir(); !removed) {
      return removed.error().Wrapf("error deleting temp directory {}", base::Quote(dir));
    }
    return untarred.error().Wrapf("error untarring file {}", base::Quote(ref.resolvedFile()));
  }
  return temp;
}

}  // namespace internal
}  // namespace image::oci::archive
