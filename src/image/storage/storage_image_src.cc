#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_image.h"

namespace image::storage {

base::Result<std::unique_ptr<storageImageSource>> newImageSource(const storageReference& ref) {
  storageReference resolved(ref);
  ::storage::Image img = TRY(resolved.resolveImage());
  std::unique_ptr<storageImageSource> src(new storageImageSource(std::move(resolved)));
  src->store_ = src->image_ref_.store();
  src->meta_.Created = base::Time::Now();
  src->meta_.ID = img.ID;
  TRY_WRAP(base::FromJson(img.Metadata, &src->meta_), "error decoding metadata for source image");
  src->image_ = std::move(img);
  return src;
}

base::Result<types::ManifestBlob> storageImageSource::GetManifest() {
  std::string bytes = TRY(store_->ImageBigData(meta_.ID, "manifest"));
  std::string type = manifest::GuessMIMEType(bytes);
  return types::ManifestBlob{.bytes = std::move(bytes), .mime_type = std::move(type)};
}

base::Result<types::ManifestBlob> storageImageSource::GetTargetManifest(
    const base::digest::Digest&) {
  return base::Error::From(ErrManifestListsRefused);
}

base::Result<types::BlobStream> storageImageSource::GetBlob(const types::BlobInfo& info) {
  auto [blob, layer_id] = TRY(getBlobAndLayerID(info));
  return std::move(blob);
}

base::Result<std::pair<types::BlobStream, std::string>> storageImageSource::getBlobAndLayerID(
    const types::BlobInfo& info) {
  TRY(info.Digest.Validate());
  const std::string& digest = info.Digest.String();
  if (auto it = meta_.Layers.find(digest); it != meta_.Layers.end() && !it->second.empty()) {
    // Successive requests for one digest take the layers made from it in
    // turn: an image whose layer list repeats a blob gets each of its layers
    // once per pass.
    size_t& next = layer_position_[digest];
    const size_t i = next % it->second.size();
    next = (i + 1) % it->second.size();
    const std::string& layer_id = it->second[i];
    base::log::Debugf("exporting filesystem layer {} for blob {}", base::Quote(layer_id),
                      base::Quote(digest));
    types::BlobStream blob = TRY(diffLayer(*store_, layer_id));
    return std::pair{std::move(blob), layer_id};
  }
  std::string data = TRY(store_->ImageBigData(meta_.ID, digest));
  base::log::Debugf("exporting opaque data as blob {}", base::Quote(digest));
  const auto size = static_cast<int64_t>(data.size());
  return std::pair{
      types::BlobStream{.stream = std::make_unique<base::io::OwnedStringReader>(std::move(data)),
                        .size = size},
      std::string()};
}

base::Result<std::vector<std::string>> storageImageSource::GetSignatures(const base::Context&) {
  std::string data = TRY(store_->ImageBigData(meta_.ID, "signatures"));
  int64_t sum = 0;
  for (int64_t size : meta_.SignatureSizes) {
    // Another program may have written the record: a negative size would
    // cut outside the item.
    if (size < 0) return base::Error::Format("invalid signature size {}", size);
    sum += size;
  }
  const auto length = static_cast<int64_t>(data.size());
  if (sum != length) {
    return base::Error::Format("signatures data contained {} extra bytes", length - sum);
  }
  std::vector<std::string> out;
  size_t offset = 0;
  for (int64_t size : meta_.SignatureSizes) {
    out.push_back(data.substr(offset, static_cast<size_t>(size)));
    offset += static_cast<size_t>(size);
  }
  return out;
}

base::Result<int64_t> storageImageSource::getSize() {
  const std::string& id = image_ref_.id();
  // The record the source was opened on is the one the store would find
  // again for this ID: its data items and recorded sizes serve, and only a
  // size it lacks is asked of the store (which may find it elsewhere).
  int64_t sum = 0;
  for (const std::string& name : image_.BigDataNames) {
    if (auto it = image_.BigDataSizes.find(name); it != image_.BigDataSizes.end()) {
      sum += it->second;
      continue;
    }
    sum += TRY_WRAP(store_->ImageBigDataSize(id, name), "error reading data blob size {} for {}",
                    base::Quote(name), base::Quote(id));
  }
  for (int64_t size : meta_.SignatureSizes) sum += size;
  for (const auto& [digest, layers] : meta_.Layers) {
    for (const std::string& layer_id : layers) {
      ::storage::Layer layer = TRY(store_->Layer(layer_id));
      storageLayerMetadata m{.Size = -1};
      if (!layer.Metadata.empty()) {
        TRY_WRAP(base::FromJson(layer.Metadata, &m), "error decoding metadata for layer {}",
                 base::Quote(layer_id));
      }
      if (m.Size < 0) {
        return base::Error::Format("size for layer {} is unknown, failing getSize()",
                                   base::Quote(layer_id));
      }
      sum += m.Size;
    }
  }
  return sum;
}

}  // namespace image::storage
