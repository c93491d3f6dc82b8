/*
 * Serves the manifest, configuration and layers of a Docker tarball by finding members by name and
 * streaming their content. GetManifest and GetBlob first run ensureCachedDataIsPresent, which
 * decodes manifest.json and the configuration, pairs layer members with DiffIDs and keeps the
 * outcome in the Source. Later calls reuse that state and the member index, while a member read
 * opens the tar file anew. Layer bytes pass from a member reader through compression detection to
 * a decompressor if one is needed, and layerStreamSize takes the same path to measure what GetBlob
 * will deliver.
 */
#include "image/docker/tarfile/src.h"

#include <fcntl.h>

#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "image/manifest/manifest.h"
#include "image/pkg/compression/compression.h"
#include "storage/pkg/tar/tar.h"

namespace image::docker::tarfile {
namespace {

// A layer stream: reads the decompressor's output (or the member itself)
// and, when closed, closes the member.
class readCloseWrapper final : public base::io::ReadCloser {
 public:
  readCloseWrapper(std::unique_ptr<base::io::ReadCloser> member,
                   std::unique_ptr<base::io::ReadCloser> detected,
                   std::unique_ptr<base::io::ReadCloser> decompressed)
      : member_(std::move(member)),
        detected_(std::move(detected)),
        decompressed_(std::move(decompressed)) {}

  // Detection has already consumed the start of the member, so an uncompressed layer is read
  // through detected_ and not through member_. No Read may follow Close, which leaves both
  // pointers null.
  base::Result<size_t> Read(std::span<char> buf) override {
    return decompressed_ ? decompressed_->Read(buf) : detected_->Read(buf);
  }
  base::Result<> Close() override {
    std::optional<base::Error> err;
    if (decompressed_) {
      if (auto r = decompressed_->Close(); !r.ok()) err = r.error();
      decompressed_.reset();
    }
    detected_.reset();
    if (member_) {
      // The member is closed even when the decompressor failed to close, but the earlier error is
      // the one reported.
      if (auto r = member_->Close(); !r.ok() && !err) err = r.error();
    }
    if (err) return *err;
    return base::Ok();
  }

 private:
  // Each stream borrows the one before it, so they go in reverse order.
  std::unique_ptr<base::io::ReadCloser> member_;
  std::unique_ptr<base::io::ReadCloser> detected_;
  std::unique_ptr<base::io::ReadCloser> decompressed_;
};

// This is the same errno that opening an absent tarball gives, so callers cannot tell a missing
// member from a missing file by the code alone.
base::Error NotFound() { return base::Error::Errno(ENOENT); }

// Whether a cleaned path climbs above the tarball's root.
bool Escapes(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

}  // namespace

Source::Source(std::string tar_path) : tar_path_(std::move(tar_path)) {}

base::Result<std::unique_ptr<internal::MemberReader>> Source::openTarComponent(
    std::string_view name) {
  // A fresh descriptor per call gives streams that are open together their own file positions.
  base::Fd file = TRY(base::Open(tar_path_, O_RDONLY));
  std::optional<internal::Member> m = TRY(index_.Find(file.get(), name));
  if (!m) return NotFound();
  if (m->typeflag == storage::pkg::tar::kTypeSymlink) {
    // Go's path.Join of the member's directory and the target: an absolute
    // target is joined the same way.
    std::string target = base::CleanPath(base::PathDir(m->name) + "/" + m->linkname);
    // From "d/layer.tar", the target "../../x" cleans to "../x" and is refused here, even if the
    // archive has a member of that very name.
    if (Escapes(target)) return NotFound();
    // A second link is not followed: if the target is itself a symbolic link, it falls through to
    // the regular-file check, and the error names the target, not the name asked for.
    m = TRY(index_.Find(file.get(), target));
    if (!m) return NotFound();
  }
  if (!internal::IsRegular(*m)) {
    return base::Error::Format("Error reading tar archive component {}: not a regular file",
                               m->name);
  }
  return internal::MemberReader::Open(std::move(file), *m);
}

base::Result<std::string> Source::readTarComponent(std::string_view name) {
  auto member = TRY_WRAP(openTarComponent(name), "Error loading tar component {}", name);
  // The result is checked only after the close, so the member is closed on a failed read too.
  auto data = base::io::ReadAll(*member);
  (void)member->Close();
  if (!data.ok()) return data.error().Wrapf("Error loading tar component {}", name);
  return data;
}

base::Result<std::vector<ManifestItem>> Source::loadTarManifest() {
  std::string bytes = TRY(readTarComponent(kManifestFileName));
  std::vector<ManifestItem> items;
  TRY_WRAP(base::FromJson(bytes, &items), "Error decoding tar manifest.json");
  return items;
}

base::Result<std::vector<ManifestItem>> Source::LoadTarManifest() { return loadTarManifest(); }

base::Result<> Source::ensureCachedDataIsPresent() {
  // tarManifest_ doubles as the "loaded" flag, which is why it may be set only when the whole load
  // has succeeded.
  if (tarManifest_) return base::Ok();
  std::vector<ManifestItem> items = TRY(loadTarManifest());
  if (items.size() != 1) {
    return base::Error::Format("Unexpected tar manifest.json: expected 1 item, got {}",
                               items.size());
  }
  std::string config_bytes = TRY(readTarComponent(items[0].Config));
  imageConfig config;
  TRY_WRAP(base::FromJson(config_bytes, &config), "Error decoding tar config {}",
           items[0].Config);
  auto layers = TRY(prepareLayerData(items[0], config));

  // Nothing that can return an error follows, so a failed load leaves these fields untouched and
  // the next call tries again. The digest must be taken before config_bytes is moved away, and the
  // DiffIDs are moved only after prepareLayerData has used them.
  tarManifest_ = std::move(items[0]);
  configDigest_ = base::digest::FromBytes(config_bytes);
  configBytes_ = std::move(config_bytes);
  orderedDiffIDList_ = std::move(config.RootFS.DiffIDs);
  knownLayers_ = std::move(layers);
  return base::Ok();
}

// Pairs Layers[i] with DiffIDs[i] by position, then checks that the archive has a member for each
// path that was kept.
base::Result<std::map<base::digest::Digest, Source::layerInfo>> Source::prepareLayerData(
    const ManifestItem& item, const imageConfig& config) {
  const auto& diff_ids = config.RootFS.DiffIDs;
  if (item.Layers.size() != diff_ids.size()) {
    return base::Error::Format("Inconsistent layer count: {} in manifest, {} in config",
                               item.Layers.size(), diff_ids.size());
  }
  std::map<base::digest::Digest, layerInfo> known;
  std::set<std::string> claimed, unsized;
  for (size_t i = 0; i < diff_ids.size(); ++i) {
    // A repeated DiffID keeps its first path. DiffIDs A, A with layers "1", "other" map A to "1",
    // and "other" is never looked for.
    if (known.contains(diff_ids[i])) continue;
    const std::string& path = item.Layers[i];
    // The reverse is an error: DiffIDs A, B with layers "1", "1" would give one content two
    // digests.
    if (!claimed.insert(path).second) {
      return base::Error::Format("Layer tarfile {} used for two different DiffID values", path);
    }
    known[diff_ids[i]] = layerInfo{.path = path};
    unsized.insert(path);
  }

  base::Fd file = TRY(base::Open(tar_path_, O_RDONLY));
  // Scanning to the end makes damage in the archive fail the load here, before anything is cached.
  TRY(index_.ScanAll(file.get()));
  for (auto& [diff_id, layer] : known) {
    // Find does not follow links, so a layer that is a dangling symbolic link passes this check
    // and fails only when GetBlob opens it.
    std::optional<internal::Member> m = TRY(index_.Find(file.get(), layer.path));
    if (!m) continue;
    layer.size = m->size;
    unsized.erase(layer.path);
  }
  if (!unsized.empty()) return base::Error::New("Some layer tarfiles are missing in the tarball");
  return known;
}

base::Result<std::unique_ptr<base::io::ReadCloser>> Source::openLayer(
    const base::digest::Digest& digest, const layerInfo& layer) {
  std::unique_ptr<base::io::ReadCloser> member = TRY(openTarComponent(layer.path));
  auto detected = pkg::compression::DetectCompression(*member);
  if (!detected.ok()) {
    (void)member->Close();
    return detected.error().Wrapf("Detecting compression in blob {}", digest.String());
  }
  std::unique_ptr<base::io::ReadCloser> decompressed;
  // A null decompressor means the content was not recognised as compressed.
  if (detected->decompressor != nullptr) {
    auto d = detected->decompressor(*detected->stream);
    if (!d.ok()) {
      // The detected stream borrows the member, so it goes before the member is closed.
      detected->stream.reset();
      (void)member->Close();
      return d.error().Wrapf("Decompressing blob {} stream", digest.String());
    }
    decompressed = std::move(*d);
  }
  return std::unique_ptr<base::io::ReadCloser>(std::make_unique<readCloseWrapper>(
      std::move(member), std::move(detected->stream), std::move(decompressed)));
}

int64_t Source::layerStreamSize(layerInfo& layer) {
  // A stored -1 counts as computed, so a layer that could not be measured is not tried again.
  if (layer.stream_size) return *layer.stream_size;
  // An uncompressed member (the usual case, and what `docker save` writes)
  // is its own length; a compressed one is decompressed once to count it.
  // A layer that cannot be read gets -1 here and its error from GetBlob.
  int64_t size = -1;
  if (auto member = openTarComponent(layer.path); member.ok()) {
    // Taken before detection, which reads from the member and so lowers Remaining.
    int64_t length = (*member)->Remaining();
    if (auto detected = pkg::compression::DetectCompression(**member); detected.ok()) {
      if (detected->decompressor == nullptr) {
        size = length;
      } else if (auto plain = detected->decompressor(*detected->stream); plain.ok()) {
        auto n = base::io::Drain(**plain);
        (void)(*plain)->Close();
        // If decompression breaks off midway, the partial count is dropped and the size stays -1.
        if (n.ok()) size = *n;
      }
    }
    (void)(*member)->Close();
  }
  layer.stream_size = size;
  return size;
}

base::Result<types::ManifestBlob> Source::GetManifest() {
  if (!generatedManifest_) {
    TRY(ensureCachedDataIsPresent());
    schema2Manifest m{
        .SchemaVersion = 2,
        .MediaType = std::string(manifest::Schema2ManifestType),
        .Config = {.MediaType = std::string(manifest::Schema2ConfigType),
                   .Size = static_cast<int64_t>(configBytes_.size()),
                   .Digest = configDigest_},
    };
    // Walking the ordered list, not the map, keeps the configuration's order and its repeats; a
    // repeat reuses the size computed for the first.
    for (const base::digest::Digest& diff_id : orderedDiffIDList_) {
      auto it = knownLayers_.find(diff_id);
      if (it == knownLayers_.end()) {
        return base::Error::Format("Internal inconsistency: Information about layer {} missing",
                                   diff_id.String());
      }
      m.Layers.push_back({.MediaType = std::string(manifest::Schema2LayerType),
                          .Size = layerStreamSize(it->second),
                          .Digest = diff_id});
    }
    generatedManifest_ = TRY(base::ToJson(m));
  }
  return types::ManifestBlob{*generatedManifest_, std::string(manifest::Schema2ManifestType)};
}

base::Result<types::BlobStream> Source::GetBlob(const types::BlobInfo& info) {
  TRY(ensureCachedDataIsPresent());
  if (info.Digest == configDigest_) {
    return types::BlobStream{std::make_unique<base::io::OwnedStringReader>(configBytes_),
                             static_cast<int64_t>(configBytes_.size())};
  }
  auto it = knownLayers_.find(info.Digest);
  if (it == knownLayers_.end()) return base::Error::Format("Unknown blob {}", info.Digest.String());
  // Opening comes first, so an unreadable layer returns its error before its size is computed.
  // layerStreamSize opens the member separately and leaves this stream's position alone, but its
  // first call for a compressed layer decompresses the whole of it.
  std::unique_ptr<base::io::ReadCloser> stream = TRY(openLayer(info.Digest, it->second));
  return types::BlobStream{std::move(stream), layerStreamSize(it->second)};
}

base::Result<std::vector<std::string>> Source::GetSignatures(const base::Context&) {
  return std::vector<std::string>{};
}

}  // namespace image::docker::tarfile
