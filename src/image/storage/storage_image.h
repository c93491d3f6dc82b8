#pragma once

// Images in the layered store: the destination that writes one image (each
// layer blob streamed straight into a store layer stacked on the previous
// one, every other blob kept until Commit as a named data item), the source
// that gives the same blobs back, and the image over that source. The
// records below are kept in the store as the metadata texts of images and
// layers; other processes read them, so their JSON is fixed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/storage/storage_reference.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace image::storage {

// The metadata text of a layer made from a blob.
struct storageLayerMetadata {
  // The digest of the blob as received (computed, not the one given);
  // "digest", left out when empty.
  base::digest::Digest Digest;
  // The uncompressed size the store reported when applying it; "size".
  int64_t Size = 0;
  // The number of blob bytes read; "compressed-size", left out when 0.
  int64_t CompressedSize = 0;
};
void WriteJson(base::JsonWriter& w, const storageLayerMetadata& m);
base::Result<> ReadJson(const base::Json& v, storageLayerMetadata* m);

// The metadata text of an image written by the destination, keys in this
// order: "tag" (left out when empty), "created-time" (RFC 3339 with up to
// nine fraction digits), "id", "blob-list" (objects "Digest", "Size",
// "URLs", "Annotations"; left out when empty), "layers" (digest text to the
// IDs of the layers made from it, in blob order; left out when empty),
// "signature-sizes" (always, [] when none).
struct storageImageMetadata {
  std::string Tag;
  base::Time Created;
  std::string ID;
  // Every blob accepted, in order: the recorded digest and the bytes read.
  std::vector<types::BlobInfo> BlobList;
  std::map<std::string, std::vector<std::string>> Layers;
  std::vector<int64_t> SignatureSizes;
};
void WriteJson(base::JsonWriter& w, const storageImageMetadata& m);
base::Result<> ReadJson(const base::Json& v, storageImageMetadata* m);

// What a destination holds in memory at most of blobs that are no layer
// (configurations): all of them together, until Commit.
inline constexpr int64_t kMaxDataBlobBytes = 64 << 20;

// The layer ID of a blob with digest text `digest` stacked on `parent` (empty
// for a base layer): the hexadecimal SHA-256 of parent + "+" + digest.
std::string layerID(std::string_view parent, std::string_view digest);

// The diff of a store layer, compressed as its blob was when applied, and
// the blob's recorded size ("compressed-size"), or -1 when not recorded.
// Errors: the store's, unchanged; an undecodable layer metadata text wrapped
// as "error decoding metadata for layer %q".
base::Result<types::BlobStream> diffLayer(::storage::Store& store, const std::string& layer_id);

// Writes one image into the reference's store. Opening writes nothing;
// every layer blob is a complete store layer once PutBlob returns, and
// layers stay when the destination is closed without Commit (a later write
// of the same blobs on the same parents finds them by ID).
class storageImageDestination final : public types::ImageDestination {
 public:
  explicit storageImageDestination(const storageReference& ref);

  const types::ImageReference& Reference() const override { return image_ref_; }
  // Releases nothing; data held in memory is dropped with the object.
  base::Result<> Close() override { return base::Ok(); }
  // Schema 2, signed schema 1, schema 1.
  std::vector<std::string> SupportedManifestMIMETypes() override;
  base::Result<> SupportsSignatures() override { return base::Ok(); }
  bool ShouldCompressLayers() override { return false; }
  bool AcceptsForeignLayerURLs() override { return false; }
  bool MustMatchRuntimeOS() override { return true; }
  // The first 512 bytes tell a layer (a compressed stream or a tar) from
  // data. A layer is applied in the store on the current top layer as it is
  // read, under layerID(parent, info.Digest) when info.Digest is a valid
  // digest (else a random ID); an existing layer of that ID is reused once
  // it is known to be made from this blob, and replaced when it is not and
  // nothing uses it (ErrLayerContentMismatch when something does). A given
  // size or digest that the bytes do not match fails (ErrBlobSizeDiffers,
  // ErrBlobDigestDiffers) and deletes the layer this call made. Data is
  // held for Commit, up to kMaxDataBlobBytes (ErrDataBlobTooLarge).
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override;
  // True only for blobs accepted by this destination, with their size; the
  // store itself is not searched. An empty digest fails with "Can not check
  // for a blob with unknown digest".
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override;
  // A layer blob: the diff of the last layer made from it, stacked on the
  // current top layer without size or digest checks. Data: the data item of
  // that digest of the image being written (before Commit only when the
  // reference named an existing image).
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override;
  // Keeps a copy; no check of the type.
  base::Result<> PutManifest(std::string_view manifest) override;
  // Replaces what an earlier call gave.
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override;
  // Creates the image on the top layer (or reuses the image of the
  // reference's ID on the same top layer), stores the data blobs,
  // "manifest", "signatures" and the metadata, and then adds the tag to its
  // names (taking it from the image that had it), so that a name only ever
  // moves to a complete image. A failure after the image exists deletes it
  // again, with the layers only it used.
  base::Result<> Commit() override;

  // The records as they stand (tests, diagnostics).
  const storageImageMetadata& metadata() const { return meta_; }

 private:
  base::Result<types::BlobInfo> putBlob(base::io::Reader& stream, const types::BlobInfo& info,
                                        bool enforce);
  base::Result<types::BlobInfo> putLayer(base::io::Reader& stream, const std::string& prefix,
                                         const types::BlobInfo& info, bool enforce);
  base::Result<types::BlobInfo> putData(base::io::Reader& stream, const types::BlobInfo& info,
                                        bool enforce);
  // Whether the existing layer `layer_id` was made from the blob `given`.
  base::Result<bool> madeFrom(const std::string& layer_id, const base::digest::Digest& given);
  // The last layer of the last blob that has one; empty for none.
  std::string topLayer() const;
  // Deletes the image after a failed Commit step.
  void cleanup();

  storageReference image_ref_;
  std::shared_ptr<::storage::Store> store_;
  storageImageMetadata meta_;
  std::map<std::string, std::string> blob_data_;
  int64_t held_ = 0;
  std::string manifest_;
  std::string signatures_;
};

// Reads back an image that storageImageDestination wrote. Holds no store
// resources: every call reads the store afresh.
class storageImageSource final : public types::ImageSource {
 public:
  const types::ImageReference& Reference() const override { return image_ref_; }
  base::Result<> Close() override { return base::Ok(); }
  // The data item "manifest" and the type GuessMIMEType gives it.
  base::Result<types::ManifestBlob> GetManifest() override;
  // Always ErrManifestListsRefused.
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& digest) override;
  // A layer blob as the diff of a layer made from it (successive calls for
  // one digest take its layers in turn), with its recorded size or -1; any
  // other blob as the data item of its digest.
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override;
  // The data item "signatures" cut at the recorded sizes; "signatures data
  // contained %d extra bytes" when they do not add up.
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override;

  // The bytes of every data item, the recorded signature sizes and the
  // uncompressed size of every layer; -1 and an error when one is unknown.
  base::Result<int64_t> getSize();
  // GetBlob, and the layer ID the stream came from (empty for data).
  base::Result<std::pair<types::BlobStream, std::string>> getBlobAndLayerID(
      const types::BlobInfo& info);

  const storageImageMetadata& metadata() const { return meta_; }

 private:
  friend base::Result<std::unique_ptr<storageImageSource>> newImageSource(
      const storageReference& ref);
  explicit storageImageSource(storageReference ref) : image_ref_(std::move(ref)) {}

  storageReference image_ref_;
  std::shared_ptr<::storage::Store> store_;
  // The image's record as the source was opened on it.
  ::storage::Image image_;
  storageImageMetadata meta_;
  std::map<std::string, size_t> layer_position_;
};

// The source over the image `ref` names (resolveImage's errors unchanged),
// with its metadata loaded ("error decoding metadata for source image"
// around the decoder's error, also for an empty metadata text).
base::Result<std::unique_ptr<storageImageSource>> newImageSource(const storageReference& ref);
// A destination for `ref`'s store.
std::unique_ptr<storageImageDestination> newImageDestination(const storageReference& ref);
// The image model over newImageSource(ref), whose Size is the source's
// getSize, computed once now.
base::Result<std::unique_ptr<types::Image>> newImage(const storageReference& ref);

}  // namespace image::storage
