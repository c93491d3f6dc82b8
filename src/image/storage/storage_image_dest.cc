#include <optional>
#include <span>
#include <utility>

#include "base/digest.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_image.h"
#include "storage/pkg/archive/compression.h"

namespace image::storage {
namespace {

using base::digest::Digest;

// How many bytes tell a layer from data.
constexpr size_t kPeekBytes = 512;
// How often an existing layer that was not made from the blob is replaced
// before giving up (another process may keep making it again).
constexpr int kReplaceAttempts = 3;

// Counts what passes through it, and digests it once told to.
class BlobMeter final : public base::io::Writer {
 public:
  BlobMeter(base::digest::Algorithm a, bool hashing) : digester_(a), hashing_(hashing) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (hashing_) digester_.Update(data);
    count_ += static_cast<int64_t>(data.size());
    return data.size();
  }
  // Digests from here on; right only before the first byte.
  void StartHashing() { hashing_ = true; }
  bool hashing() const { return hashing_; }
  Digest Sum() const { return digester_.Sum(); }
  int64_t count() const { return count_; }

 private:
  base::digest::Digester digester_;
  bool hashing_;
  int64_t count_ = 0;
};

// The blob as the store reads it: the peeked bytes, then the rest of the
// stream, all of it through the meter.
struct MeteredBlob {
  MeteredBlob(std::string prefix, base::io::Reader& rest, base::digest::Algorithm a, bool hashing)
      : meter(a, hashing), whole(std::move(prefix), rest), tee(whole, meter) {}
  BlobMeter meter;
  base::io::PrefixReader whole;
  base::io::TeeReader tee;
};

base::digest::Algorithm AlgorithmFor(const Digest& given) {
  if (given.Validate().ok()) {
    if (auto a = given.algorithm()) return *a;
  }
  return base::digest::kCanonical;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

std::unique_ptr<storageImageDestination> newImageDestination(const storageReference& ref) {
  return std::make_unique<storageImageDestination>(ref);
}

storageImageDestination::storageImageDestination(const storageReference& ref)
    : image_ref_(ref), store_(ref.store()) {
  meta_.Tag = ref.reference();
  meta_.Created = base::Time::Now();
  meta_.ID = ref.id();
}

std::vector<std::string> storageImageDestination::SupportedManifestMIMETypes() {
  return {std::string(manifest::Schema2ManifestType),
          std::string(manifest::Schema1SignedManifestType),
          std::string(manifest::Schema1ManifestType)};
}

base::Result<types::BlobInfo> storageImageDestination::PutBlob(base::io::Reader& stream,
                                                               const types::BlobInfo& info) {
  return putBlob(stream, info, true);
}

base::Result<types::BlobInfo> storageImageDestination::putBlob(base::io::Reader& stream,
                                                               const types::BlobInfo& info,
                                                               bool enforce) {
  if (!store_) return base::Error::New("Internal error: a store destination without a store");
  std::string prefix(kPeekBytes, '\0');
  size_t got = 0;
  while (got < prefix.size()) {
    size_t n = TRY(stream.Read(std::span(prefix).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  prefix.resize(got);
  if (!prefix.empty() && ::storage::pkg::archive::IsArchive(prefix)) {
    return putLayer(stream, prefix, info, enforce);
  }
  base::io::PrefixReader whole(std::move(prefix), stream);
  return putData(whole, info, enforce);
}

base::Result<bool> storageImageDestination::madeFrom(const std::string& layer_id,
                                                     const Digest& given) {
  ::storage::Layer layer = TRY(store_->Layer(layer_id));
  storageLayerMetadata record;
  bool have_record = !layer.Metadata.empty() && base::FromJson(layer.Metadata, &record).ok() &&
                     !record.Digest.empty();
  if (have_record) {
    // What this destination recorded it received when it made the layer.
    if (base::digest::Equivalent(record.Digest, given)) return true;
  } else if (base::digest::Equivalent(Digest(layer.CompressedDigest), given) ||
             base::digest::Equivalent(Digest(layer.UncompressedDigest), given)) {
    // Made by a process that ended before recording: the store's own
    // digests of what it applied.
    return true;
  }
  // A layer made through ReapplyBlob received another layer's diff, whose
  // bytes differ from the blob when it is compressed: it matches when its
  // content equals that of a layer applied from exactly this blob.
  if (layer.UncompressedDigest.empty()) return false;
  for (auto lookup : {&::storage::Store::LayersByCompressedDigest,
                      &::storage::Store::LayersByUncompressedDigest}) {
    auto others = ((*store_).*lookup)(given.String());
    if (!others.ok()) continue;
    for (const ::storage::Layer& other : *others) {
      if (other.ID != layer.ID && other.UncompressedDigest == layer.UncompressedDigest) {
        return true;
      }
    }
  }
  return false;
}

base::Result<types::BlobInfo> storageImageDestination::putLayer(base::io::Reader& stream,
                                                                const std::string& prefix,
                                                                const types::BlobInfo& info,
                                                                bool enforce) {
  // The store digests with SHA-256 exactly what it applies, and a stream
  // it applies is read to its end: when that is the algorithm, the store's
  // digest serves and the blob is hashed once, not twice.
  const base::digest::Algorithm algorithm = AlgorithmFor(info.Digest);
  MeteredBlob blob(prefix, stream, algorithm, algorithm != base::digest::kCanonical);
  const bool valid_digest = info.Digest.Validate().ok();
  const std::string parent = topLayer();
  const std::string id = valid_digest ? layerID(parent, info.Digest.String()) : "";

  std::string layer_id;
  int64_t applied_size = -1;
  std::optional<::storage::Layer> applied;
  bool made = false;
  for (int attempt = 0;; ++attempt) {
    auto put = store_->PutLayer(id, parent, {}, "", true, &blob.tee);
    if (put.ok()) {
      made = true;
      layer_id = put->layer.ID;
      applied_size = put->size;
      applied = std::move(put->layer);
      break;
    }
    if (id.empty() || !put.error().Is(::storage::ErrIDInUse)) {
      base::log::Debugf("error importing layer blob {} as {}: {}", base::Quote(info.Digest),
                        base::Quote(id), put.error().Message());
      return put.error();
    }
    if (blob.meter.count() != 0) {
      return base::Error::New("Internal error: the store read a blob for a layer it refused");
    }
    // Nothing is applied: this destination digests the blob itself.
    blob.meter.StartHashing();
    // The layer exists and nothing was read. A process killed after the
    // store applied a blob but before the blob failed its digest check
    // leaves a layer of this ID with other content: reuse only a layer
    // made from this blob.
    auto matches = madeFrom(id, info.Digest);
    if (!matches.ok() && matches.error().Is(::storage::ErrLayerNotKnown) &&
        attempt + 1 < kReplaceAttempts) {
      continue;  // deleted meanwhile by another process
    }
    if (TRY(std::move(matches))) {
      layer_id = id;
      break;
    }
    auto deleted = store_->DeleteLayer(id);
    if (deleted.ok() || deleted.error().Is(::storage::ErrNotALayer)) {
      base::log::Debugf("layer {} was not made from blob {}, replacing it", base::Quote(id),
                        base::Quote(info.Digest));
      if (attempt + 1 < kReplaceAttempts) continue;
      return base::Error::From(ErrLayerContentMismatch)
          .Wrapf("layer {} of blob {} keeps being made from other content", base::Quote(id),
                 base::Quote(info.Digest));
    }
    return base::Error::From(ErrLayerContentMismatch)
        .Wrapf("layer {} of blob {} is in use and cannot be replaced ({})", base::Quote(id),
               base::Quote(info.Digest), deleted.error().Message());
  }

  // Removes a layer this call made from a blob that is then refused; the
  // refusal stays the innermost cause.
  auto refuse = [&](base::Error e) -> base::Error {
    if (!made) return e;
    if (auto r = store_->DeleteLayer(layer_id); !r.ok()) {
      return e.Wrapf("layer {} made from the refused blob could not be deleted ({})",
                     base::Quote(layer_id), r.error().Message());
    }
    return e;
  };

  // The digest and count cover the whole blob: an existing layer's blob is
  // read here, and whatever the store may have left after the archive.
  const int64_t applied_count = blob.meter.count();
  auto rest = base::io::Drain(blob.tee);
  if (!rest.ok()) {
    base::log::Debugf("error digesting layer blob {}: {}", base::Quote(info.Digest),
                      rest.error().Message());
    return refuse(rest.error());
  }
  Digest computed;
  if (blob.meter.hashing()) {
    computed = blob.meter.Sum();
  } else if (*rest == 0 && applied && applied->CompressedSize == applied_count &&
             !applied->CompressedDigest.empty()) {
    computed = Digest(applied->CompressedDigest);
  } else {
    // Bytes the store did not digest: the blob's digest is not known.
    return refuse(base::Error::Format("layer blob {} does not end where its archive ends",
                                      base::Quote(info.Digest)));
  }
  const int64_t count = blob.meter.count();

  if (made) {
    auto text = base::ToJson(
        storageLayerMetadata{.Digest = computed, .Size = applied_size, .CompressedSize = count});
    if (text.ok() && !text->empty()) (void)store_->SetMetadata(layer_id, *text);
  }
  if (enforce) {
    if (info.Size >= 0 && info.Size != count) {
      base::log::Debugf("layer blob {} size is {}, not {}, rejecting", base::Quote(info.Digest),
                        count, info.Size);
      return refuse(base::Error::From(ErrBlobSizeDiffers));
    }
    if (valid_digest && !base::digest::Equivalent(info.Digest, computed)) {
      base::log::Debugf("layer blob {} digests to {}, rejecting", base::Quote(info.Digest),
                        base::Quote(computed));
      return refuse(base::Error::From(ErrBlobDigestDiffers));
    }
  }

  const Digest digest = info.Digest.empty() ? computed : info.Digest;
  const int64_t size = info.Size >= 0 ? info.Size : count;
  meta_.Layers[digest.String()].push_back(layer_id);
  meta_.BlobList.push_back({.Digest = digest, .Size = count});
  if (made) {
    base::log::Debugf("blob {} imported as a filesystem layer {}", base::Quote(digest),
                      base::Quote(layer_id));
  } else {
    base::log::Debugf("layer blob {} already present as layer {}", base::Quote(digest),
                      base::Quote(layer_id));
  }
  return types::BlobInfo{.Digest = digest, .Size = size};
}

base::Result<types::BlobInfo> storageImageDestination::putData(base::io::Reader& blob,
                                                               const types::BlobInfo& info,
                                                               bool enforce) {
  // A registry may send any size: hold no more than the allowance and
  // refuse the blob past it.
  const int64_t allowance = kMaxDataBlobBytes - held_;
  base::io::LimitedReader limited(blob, allowance + 1);
  std::string data = TRY(base::io::ReadAll(limited));
  if (static_cast<int64_t>(data.size()) > allowance) {
    return base::Error::From(ErrDataBlobTooLarge)
        .Wrapf("blob {} holds more than {} bytes", base::Quote(info.Digest), kMaxDataBlobBytes);
  }
  const Digest computed = base::digest::FromBytes(data, AlgorithmFor(info.Digest));
  const auto length = static_cast<int64_t>(data.size());
  if (enforce) {
    if (info.Size >= 0 && info.Size != length) {
      base::log::Debugf("blob {} size is {}, not {}, rejecting", base::Quote(info.Digest), length,
                        info.Size);
      return base::Error::From(ErrBlobSizeDiffers);
    }
    if (info.Digest.Validate().ok() && !base::digest::Equivalent(info.Digest, computed)) {
      base::log::Debugf("blob {} digests to {}, rejecting", base::Quote(info.Digest),
                        base::Quote(computed));
      return base::Error::From(ErrBlobDigestDiffers);
    }
  }
  const Digest digest = info.Digest.empty() ? computed : info.Digest;
  const int64_t size = info.Size >= 0 ? info.Size : length;
  std::string& slot = blob_data_[digest.String()];
  held_ += length - static_cast<int64_t>(slot.size());
  slot = std::move(data);
  meta_.BlobList.push_back({.Digest = digest, .Size = length});
  base::log::Debugf("blob {} imported as opaque data {}", base::Quote(info.Digest),
                    base::Quote(digest));
  return types::BlobInfo{.Digest = digest, .Size = size};
}

base::Result<types::BlobPresence> storageImageDestination::HasBlob(const types::BlobInfo& info) {
  if (info.Digest.empty()) {
    return base::Error::New("Can not check for a blob with unknown digest");
  }
  for (const types::BlobInfo& b : meta_.BlobList) {
    if (b.Digest == info.Digest) return types::BlobPresence{.present = true, .size = b.Size};
  }
  return types::BlobPresence{};
}

base::Result<types::BlobInfo> storageImageDestination::ReapplyBlob(const types::BlobInfo& info) {
  TRY(info.Digest.Validate());
  if (!store_) return base::Error::New("Internal error: a store destination without a store");
  if (auto it = meta_.Layers.find(info.Digest.String());
      it != meta_.Layers.end() && !it->second.empty()) {
    types::BlobStream diff = TRY(diffLayer(*store_, it->second.back()));
    auto put = putBlob(*diff.stream, info, false);
    if (auto closed = diff.stream->Close(); !closed.ok() && put.ok()) return closed.error();
    return put;
  }
  std::string data = TRY(store_->ImageBigData(meta_.ID, info.Digest.String()));
  return types::BlobInfo{.Digest = info.Digest, .Size = static_cast<int64_t>(data.size())};
}

base::Result<> storageImageDestination::PutManifest(std::string_view manifest) {
  manifest_ = std::string(manifest);
  return base::Ok();
}

base::Result<> storageImageDestination::PutSignatures(const std::vector<std::string>& signatures) {
  signatures_.clear();
  meta_.SignatureSizes.clear();
  for (const std::string& s : signatures) {
    signatures_ += s;
    meta_.SignatureSizes.push_back(static_cast<int64_t>(s.size()));
  }
  return base::Ok();
}

std::string storageImageDestination::topLayer() const {
  std::string top;
  for (const types::BlobInfo& b : meta_.BlobList) {
    auto it = meta_.Layers.find(b.Digest.String());
    if (it != meta_.Layers.end() && !it->second.empty()) top = it->second.back();
  }
  return top;
}

void storageImageDestination::cleanup() {
  if (auto r = store_->DeleteImage(meta_.ID, true); !r.ok()) {
    base::log::Debugf("error deleting incomplete image {}: {}", base::Quote(meta_.ID),
                      r.error().Message());
  }
}

base::Result<> storageImageDestination::Commit() {
  if (!store_) return base::Error::New("Internal error: a store destination without a store");
  const std::string top = topLayer();
  const std::string requested = meta_.ID;
  ::storage::Image img;
  if (auto created = store_->CreateImage(requested, {}, top, "", nullptr); created.ok()) {
    img = std::move(*created);
    base::log::Debugf("created new image ID {}", base::Quote(img.ID));
  } else if (!created.error().Is(::storage::ErrIDInUse)) {
    base::log::Debugf("error creating image: {}", base::Quote(created.error().Message()));
    return created.error().Wrapf("error creating image {}", base::Quote(requested));
  } else {
    img = TRY_WRAP(store_->Image(requested), "error reading image {}", base::Quote(requested));
    if (img.TopLayer != top) {
      base::log::Debugf("error creating image: image with ID {} exists, but uses different layers",
                        base::Quote(requested));
      return base::Error::From(::storage::ErrIDInUse)
          .Wrapf("image with ID {} already exists, but uses a different top layer",
                 base::Quote(requested));
    }
    base::log::Debugf("reusing image ID {}", base::Quote(img.ID));
  }
  meta_.ID = img.ID;

  for (const auto& [digest, data] : blob_data_) {
    if (auto r = store_->SetImageBigData(img.ID, digest, data); !r.ok()) {
      cleanup();
      base::log::Debugf("error saving big data {} for image {}: {}", base::Quote(digest),
                        base::Quote(img.ID), r.error().Message());
      return r.error();
    }
  }
  blob_data_.clear();
  held_ = 0;
  if (auto r = store_->SetImageBigData(img.ID, "manifest", manifest_); !r.ok()) {
    cleanup();
    base::log::Debugf("error saving manifest for image {}: {}", base::Quote(img.ID),
                      r.error().Message());
    return r.error();
  }
  if (auto r = store_->SetImageBigData(img.ID, "signatures", signatures_); !r.ok()) {
    cleanup();
    base::log::Debugf("error saving signatures for image {}: {}", base::Quote(img.ID),
                      r.error().Message());
    return r.error();
  }
  auto text = base::ToJson(meta_);
  if (!text.ok()) {
    cleanup();
    base::log::Debugf("error encoding metadata for image {}: {}", base::Quote(img.ID),
                      text.error().Message());
    return text.error();
  }
  if (!text->empty()) {
    if (auto r = store_->SetMetadata(img.ID, *text); !r.ok()) {
      cleanup();
      base::log::Debugf("error saving metadata for image {}: {}", base::Quote(img.ID),
                        r.error().Message());
      return r.error();
    }
    base::log::Debugf("saved image metadata {}", base::Quote(*text));
  }

  // The name goes on last: until the image is whole, an image that carries
  // the tag (one this write replaces) keeps it, also when the process is
  // killed half-way.
  std::vector<std::string> names = img.Names;
  if (!meta_.Tag.empty()) names.push_back(meta_.Tag);
  if (!names.empty()) {
    if (auto r = store_->SetNames(img.ID, names); !r.ok()) {
      cleanup();
      base::log::Debugf("error setting names on image {}: {}", base::Quote(img.ID),
                        r.error().Message());
      return r.error();
    }
    base::log::Debugf("set names of image {} to {}", base::Quote(img.ID), Names(names));
  }
  return base::Ok();
}

}  // namespace image::storage
