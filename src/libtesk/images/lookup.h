#pragma once

// Finding one stored image by what a user typed (a name, a store-transport
// reference or an ID), and opening it as a parsed image for its inspect
// information, manifest digest and size.
//
//   storage::Image record = TRY(images::FindImage(store, "busybox"));
//   auto img = TRY(images::FindImageRef(store, "busybox"));  // caller closes
//
// Nothing here writes to the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace libtesk::images {

// The image record `name` names: parsed as a store-transport reference
// (name[:tag], name[:tag]@ID or @ID; a name is normalised and gets "latest")
// and looked up by the transport, else looked up by the store as typed (ID,
// name or unambiguous ID prefix). When both fail, the first way's error is
// returned, in "unable to locate image %q" when `name` parsed and in
// "error parsing reference to image %q" when it did not.
base::Result<storage::Image> FindImage(const std::shared_ptr<storage::Store>& store,
                                       std::string_view name);

// FindImage's image opened as a parsed image, which the caller closes.
// Errors: FindImage's in "unable to locate image %q" (the name); the store
// reference of the image's ID in "error parsing reference to image %q" and
// the opening in "error reading image %q" (both the ID).
base::Result<std::unique_ptr<image::types::Image>> FindImageRef(
    const std::shared_ptr<storage::Store>& store, std::string_view name);

// What InfoAndDigestAndSize reads of an image.
struct ImageInfoDigestSize {
  std::optional<image::types::ImageInspectInfo> info;
  // "sha256:" and the hexadecimal SHA-256 of the manifest; empty for an
  // empty manifest.
  std::string digest;
  int64_t size = -1;
  // On failure `info` is absent, `digest` empty and `size` -1.
  base::Result<> status;
};

// The inspect information, manifest digest and size of a stored image.
// Errors: the image not found or opened, "error reading image %q" (the ID);
// "error reading size of image %q", "error reading manifest for image %q"
// and "error inspecting image %q" with the opened image's transport-
// qualified name.
ImageInfoDigestSize InfoAndDigestAndSize(const std::shared_ptr<storage::Store>& store,
                                         const storage::Image& image);

// The inspect information of a stored image, opened by its ID; errors are
// returned unchanged.
base::Result<image::types::ImageInspectInfo> getImageInspectInfo(
    const std::shared_ptr<storage::Store>& store, const storage::Image& image);

}  // namespace libtesk::images
