#pragma once

// The image model: turns what an ImageSource delivers into the parsed
// types::Image that the rest of the system works with.
//
//   std::unique_ptr<types::ImageSource> src = TRY(ref.NewImageSource(ctx));
//   auto img = TRY(image::image::FromSource(src));   // src is the image's now
//   auto info = TRY(img->Inspect());
//
// The copy pipeline goes in two steps, so that the signature policy can
// judge the manifest before it is parsed:
//
//   std::shared_ptr<image::image::UnparsedImage> unparsed =
//       image::image::UnparsedFromSource(std::move(src));
//   ... policy looks at *unparsed ...
//   auto img = TRY(image::image::FromUnparsedImage(unparsed));
//   auto updated = TRY(img->UpdatedImage(options));  // converted in memory
//
// A manifest is parsed by its media type: Docker schema 2, a Docker
// manifest list (resolved to the entry for amd64/linux), OCI, and schema 1
// for anything else. Images are used by one thread at a time; an image
// made by UpdatedImage must not outlive the image it came from, whose
// source it may still read its configuration through.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/types/types.h"

namespace image::image {

// A source's manifest and signatures, each fetched once on first success
// and then kept; a failure keeps nothing, so the next call asks again.
// The manifest is checked against the digest of the source reference's
// registry name when that name carries one.
class UnparsedImage final : public types::UnparsedImage {
 public:
  // Reads nothing yet.
  explicit UnparsedImage(std::unique_ptr<types::ImageSource> src) : src_(std::move(src)) {}

  // The source's.
  const types::ImageReference& Reference() const override { return src_->Reference(); }
  // Closes the source.
  base::Result<> Close() override { return src_->Close(); }
  // The manifest bytes and the media type the source reported (may be
  // empty). Under a reference with a digest a manifest of another digest
  // fails with "Manifest does not match provided manifest digest %s";
  // a digest that cannot be computed fails with "Error computing manifest
  // digest: " and the cause.
  base::Result<types::ManifestBlob> Manifest() override;
  // The source's signatures, asked with the first caller's context.
  base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) override;

  // The source, which stays this object's.
  types::ImageSource& source() { return *src_; }

 private:
  friend base::Result<std::unique_ptr<types::Image>> FromSource(
      std::unique_ptr<types::ImageSource>& src);

  std::unique_ptr<types::ImageSource> src_;
  std::optional<types::ManifestBlob> cachedManifest_;
  std::optional<std::vector<std::string>> cachedSignatures_;
};

// An UnparsedImage that owns `src`, shared by the images parsed from it.
std::shared_ptr<UnparsedImage> UnparsedFromSource(std::unique_ptr<types::ImageSource> src);

// Parses the manifest of `unparsed` (fetching it if not yet kept). The
// image shares `unparsed`: its Reference, Close and Signatures are those
// of `unparsed`, its Manifest the bytes and type as fetched (for a list,
// the list), Size -1 and IsMultiImage true exactly for a manifest list.
// Errors of the fetch and of the models are returned as they are.
base::Result<std::unique_ptr<types::Image>> FromUnparsedImage(
    const std::shared_ptr<UnparsedImage>& unparsed);

// FromUnparsedImage over a new UnparsedImage of `src`. On success the image
// owns the source and `src` is left null; on failure `src` stays the
// caller's, still open.
base::Result<std::unique_ptr<types::Image>> FromSource(std::unique_ptr<types::ImageSource>& src);

}  // namespace image::image
