#pragma once

// The reader of a single-image Docker tarball on disk, as `docker save`
// writes it and Destination writes it: the image configuration member,
// one member per layer (a tar, possibly compressed) and "manifest.json".
// The docker-archive and docker-daemon transports answer their image
// sources' reads with it; the image services also make one over an
// archive path only to call LoadTarManifest.
//
//   tarfile::Source src(path);
//   auto manifest = TRY(src.GetManifest());   // schema 2, layers by DiffID
//   auto blob = TRY(src.GetBlob({.Digest = diff_id}));
//
// The generated manifest names the layers by their DiffIDs (the digests
// of their uncompressed tars), and GetBlob returns every layer
// uncompressed, so that what it reads has the digest and the size that
// the manifest gives. Members are found through one scan of the tarball's
// headers, kept as an index of their offsets, so that reading every layer
// of a large tarball costs one pass over it. Names read from the tarball
// ("manifest.json", symbolic links) are looked up among its members only;
// nothing outside the tar file is ever opened.
//
// A Source holds no open file between calls; every stream it hands out
// owns its own file handle. The tar file must not change while the Source
// is used. One thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "image/docker/tarfile/internal/member_index.h"
#include "image/docker/tarfile/types.h"
#include "image/types/types.h"

namespace image::docker::tarfile {

class Source {
 public:
  // A reader of the tar file at `tar_path` (NewSource); reads nothing yet,
  // so that a missing or broken file shows at the first read.
  explicit Source(std::string tar_path);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& tar_path() const { return tar_path_; }

  // The generated schema-2 manifest and Schema2ManifestType. Its config is
  // the configuration member ("size" its length, "digest" its SHA-256);
  // its layers are the configuration's DiffIDs in order (repeats kept),
  // each with the length of the uncompressed layer, or -1 where that
  // cannot be told (a layer compressed in a way that cannot be undone).
  // Made once, on the first success.
  base::Result<types::ManifestBlob> GetManifest();

  // The configuration (by its SHA-256) or a layer (by its DiffID), with
  // its length; only info.Digest is used. A compressed layer member is
  // returned decompressed. Errors: "Unknown blob %s"; "Detecting
  // compression in blob %s" and "Decompressing blob %s stream" in front of
  // the cause; the member lookup's errors as they are.
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info);

  // An empty list: tarballs carry no signatures.
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx);

  // Every item of "manifest.json" as decoded, read again on every call and
  // not counted. Errors: "Error loading tar component manifest.json" and
  // "Error decoding tar manifest.json" in front of the cause.
  base::Result<std::vector<ManifestItem>> LoadTarManifest();

 private:
  struct layerInfo {
    std::string path;   // member name as "Layers" lists it
    int64_t size = -1;  // that member's header size; -1 until found
    // The length of what GetBlob returns for the layer, once computed
    // (-1: it cannot be told).
    std::optional<int64_t> stream_size;
  };

  // The member `name` (following one symbolic link) as an open stream.
  // Not found: the file system's not-found error (ENOENT). Not a regular
  // file: "Error reading tar archive component %s: not a regular file".
  base::Result<std::unique_ptr<internal::MemberReader>> openTarComponent(std::string_view name);
  base::Result<std::string> readTarComponent(std::string_view name);
  base::Result<std::vector<ManifestItem>> loadTarManifest();
  base::Result<> ensureCachedDataIsPresent();
  base::Result<std::map<base::digest::Digest, layerInfo>> prepareLayerData(
      const ManifestItem& item, const imageConfig& config);
  // The layer's uncompressed length, computed once.
  int64_t layerStreamSize(layerInfo& layer);
  // The member stream, decompressed when it is compressed.
  base::Result<std::unique_ptr<base::io::ReadCloser>> openLayer(const base::digest::Digest& digest,
                                                                const layerInfo& layer);

  std::string tar_path_;
  std::optional<ManifestItem> tarManifest_;
  std::string configBytes_;
  base::digest::Digest configDigest_;
  std::vector<base::digest::Digest> orderedDiffIDList_;
  std::map<base::digest::Digest, layerInfo> knownLayers_;
  std::optional<std::string> generatedManifest_;
  internal::MemberIndex index_;
};

}  // namespace image::docker::tarfile
