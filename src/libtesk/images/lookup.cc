/*
 * Resolves what a user typed to a stored record and opens records as parsed images. FindImage
 * tries the transport's reference first and the store's own lookup second; FindImageRef opens the
 * record found, and InfoAndDigestAndSize uses it to collect inspect information, digest and size.
 * getImageInspectInfo skips the lookup and opens the image by its ID. The last two close the image
 * they open, while FindImageRef hands it to its caller.
 */
#include "libtesk/images/lookup.h"

#include "base/digest.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/transports.h"

namespace libtesk::images {

namespace types = image::types;

namespace {

// The store-transport reference of an image's ID.
base::Result<std::unique_ptr<image::storage::storageReference>> IDReference(
    const std::shared_ptr<storage::Store>& store, const std::string& id) {
  return image::storage::StoreTransportInstance().ParseStoreReference(store, "@" + id);
}

}  // namespace

base::Result<storage::Image> FindImage(const std::shared_ptr<storage::Store>& store,
                                       std::string_view name) {
  auto& transport = image::storage::StoreTransportInstance();
  auto ref = transport.ParseStoreReference(store, name);
  // A parse error is carried on as the lookup result, so the fallback below serves both cases and
  // the first error is still there to be wrapped.
  base::Result<storage::Image> img =
      ref.ok() ? transport.GetStoreImage(*store, **ref) : base::Result<storage::Image>(ref.error());
  if (img.ok()) return img;
  // What the user typed may still be an ID prefix or a name the store
  // knows as it is.
  if (auto typed = store->Image(std::string(name)); typed.ok()) return typed;
  if (ref.ok()) return img.error().Wrapf("unable to locate image {}", base::Quote(name));
  return img.error().Wrapf("error parsing reference to image {}", base::Quote(name));
}

base::Result<std::unique_ptr<types::Image>> FindImageRef(
    const std::shared_ptr<storage::Store>& store, std::string_view name) {
  storage::Image img =
      TRY_WRAP(FindImage(store, name), "unable to locate image {}", base::Quote(name));
  // The reference is built from the record's ID, not from `name`, so the opened image reports its
  // ID form whatever was typed.
  auto ref = TRY_WRAP(IDReference(store, img.ID), "error parsing reference to image {}",
                      base::Quote(img.ID));
  return TRY_WRAP(ref->NewImage(nullptr), "error reading image {}", base::Quote(img.ID));
}

ImageInfoDigestSize InfoAndDigestAndSize(const std::shared_ptr<storage::Store>& store,
                                         const storage::Image& image) {
  auto read = [&]() -> base::Result<ImageInfoDigestSize> {
    std::unique_ptr<types::Image> img = TRY_WRAP(FindImageRef(store, "@" + image.ID),
                                                 "error reading image {}", base::Quote(image.ID));
    // Closes the image on every return below, the error returns included.
    base::ScopeGuard close([&] { (void)img->Close(); });
    // A lambda, so the qualified name is only built when an error needs it.
    auto name = [&] { return base::Quote(image::transports::ImageName(img->Reference())); };
    ImageInfoDigestSize out;
    auto size = img->Size();
    if (!size.ok()) return size.error().Wrapf("error reading size of image {}", name());
    auto manifest = img->Manifest();
    if (!manifest.ok()) {
      return manifest.error().Wrapf("error reading manifest for image {}", name());
    }
    auto info = img->Inspect();
    if (!info.ok()) return info.error().Wrapf("error inspecting image {}", name());
    out.size = *size;
    // Hashing no bytes would still give a well-formed digest, so an empty manifest is left without
    // one.
    if (!manifest->bytes.empty()) out.digest = base::digest::FromBytes(manifest->bytes).String();
    out.info = std::move(*info);
    return out;
  };
  auto result = read();
  // Starts from a fresh struct, so a size already read does not survive a later failure.
  if (!result.ok()) return ImageInfoDigestSize{.status = result.error()};
  return std::move(*result);
}

base::Result<types::ImageInspectInfo> getImageInspectInfo(
    const std::shared_ptr<storage::Store>& store, const storage::Image& image) {
  auto ref = TRY(IDReference(store, image.ID));
  std::unique_ptr<types::Image> img = TRY(ref->NewImage(nullptr));
  // The result is held, not unwrapped with TRY, so that the image is closed after a failed
  // inspection too.
  auto info = img->Inspect();
  (void)img->Close();
  return info;
}

}  // namespace libtesk::images
