/*
 * Converts the layer and image records to and from the JSON text kept as store metadata, derives
 * layer IDs, and opens a layer's contents as a blob stream. Each WriteJson has a ReadJson that
 * must use the same keys, because a record written at commit is decoded again when a source is
 * opened or a layer is exported. A key that is absent leaves its field as the caller set it, so
 * callers choose defaults such as -1 before decoding to detect a missing size.
 */
#include <optional>

#include "base/digest.h"
#include "base/quote.h"
#include "base/time_json.h"
#include "image/storage/storage_image.h"

namespace image::storage {
namespace {

// One "blob-list" entry as read: the lenient reader binds records through
// functions of their own namespace, which types::BlobInfo lacks.
struct blobListEntry {
  base::digest::Digest Digest;
  int64_t Size = -1;
  std::optional<std::vector<std::string>> URLs;
  std::optional<std::map<std::string, std::string>> Annotations;
};

base::Result<> ReadJson(const base::Json& v, blobListEntry* e) {
  TRY(base::ReadField(v, "Digest", &e->Digest));
  TRY(base::ReadField(v, "Size", &e->Size));
  TRY(base::ReadField(v, "URLs", &e->URLs));
  TRY(base::ReadField(v, "Annotations", &e->Annotations));
  return base::Ok();
}

}  // namespace

void WriteJson(base::JsonWriter& w, const storageLayerMetadata& m) {
  w.BeginObject();
  w.OmitEmpty("digest", m.Digest);
  w.Field("size", m.Size);
  w.OmitEmpty("compressed-size", m.CompressedSize);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, storageLayerMetadata* m) {
  TRY(base::ReadField(v, "digest", &m->Digest));
  TRY(base::ReadField(v, "size", &m->Size));
  TRY(base::ReadField(v, "compressed-size", &m->CompressedSize));
  return base::Ok();
}

void WriteJson(base::JsonWriter& w, const storageImageMetadata& m) {
  w.BeginObject();
  w.OmitEmpty("tag", m.Tag);
  w.Field("created-time", m.Created);
  w.Field("id", m.ID);
  // An empty list leaves the key out altogether. Inside an entry, empty URLs and Annotations are
  // written as null instead, which is why blobListEntry reads both through optionals.
  if (!m.BlobList.empty()) {
    w.Key("blob-list");
    w.BeginArray();
    for (const types::BlobInfo& b : m.BlobList) {
      w.BeginObject();
      w.Field("Digest", b.Digest);
      w.Field("Size", b.Size);
      w.Key("URLs");
      if (b.URLs.empty()) {
        w.Null();
      } else {
        w.Value(b.URLs);
      }
      w.Key("Annotations");
      if (b.Annotations.empty()) {
        w.Null();
      } else {
        w.Value(b.Annotations);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.OmitEmpty("layers", m.Layers);
  w.Field("signature-sizes", m.SignatureSizes);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, storageImageMetadata* m) {
  TRY(base::ReadField(v, "tag", &m->Tag));
  TRY(base::ReadField(v, "created-time", &m->Created));
  TRY(base::ReadField(v, "id", &m->ID));
  std::optional<std::vector<blobListEntry>> blobs;
  TRY(base::ReadField(v, "blob-list", &blobs));
  // Without a list in the record, the BlobList already in m stays as it is; a list that is present
  // replaces it, and absent URLs or Annotations become empty containers.
  if (blobs) {
    m->BlobList.clear();
    for (blobListEntry& e : *blobs) {
      m->BlobList.push_back(
          {.Digest = std::move(e.Digest),
           .Size = e.Size,
           .URLs = e.URLs.value_or(std::vector<std::string>{}),
           .Annotations = e.Annotations.value_or(std::map<std::string, std::string>{})});
    }
  }
  TRY(base::ReadField(v, "layers", &m->Layers));
  TRY(base::ReadField(v, "signature-sizes", &m->SignatureSizes));
  return base::Ok();
}

// Hashes the parent ID, "+" and the blob digest, so parent "ab" with digest "sha256:cd" hashes
// "ab+sha256:cd". The same blob on another parent thus gets another ID. Changing this text would
// change the IDs of layers computed from the same input.
std::string layerID(std::string_view parent, std::string_view digest) {
  std::string text;
  text.reserve(parent.size() + 1 + digest.size());
  text.append(parent).append("+").append(digest);
  return std::string(base::digest::FromBytes(text).Hex());
}

base::Result<types::BlobStream> diffLayer(::storage::Store& store, const std::string& layer_id) {
  ::storage::Layer layer = TRY(store.Layer(layer_id));
  // The -1 survives when the layer has no metadata or its record lacks "compressed-size".
  storageLayerMetadata m{.Size = 0, .CompressedSize = -1};
  if (!layer.Metadata.empty()) {
    TRY_WRAP(base::FromJson(layer.Metadata, &m), "error decoding metadata for layer {}",
             base::Quote(layer_id));
  }
  auto stream = TRY(store.Diff("", layer.ID, nullptr));
  // Zero counts as unknown too, since the writer leaves out an empty compressed size: 9 gives 9,
  // while 0 and -1 both give -1.
  return types::BlobStream{.stream = std::move(stream),
                           .size = m.CompressedSize > 0 ? m.CompressedSize : -1};
}

}  // namespace image::storage
