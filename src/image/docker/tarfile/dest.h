#pragma once

// The writer of a single-image Docker tarball onto any output stream: the
// docker-archive transport writes into a file, the docker-daemon transport
// into the engine's image load. Members are written as the blobs arrive,
// each named by the digest text the caller gave, then "manifest.json";
// Commit ends the archive.
//
//   tarfile::Destination dest(file, *named_tagged);
//   TRY(dest.PutBlob(layer, {.Digest = d, .Size = n}));
//   ...
//   TRY(dest.PutManifest(schema2_manifest));
//   TRY(dest.Commit());
//
// Every member header is a regular file of mode 0444, owner and group 0
// without names, modification time 0: plain USTAR, with extended records
// only where a field does not fit. A blob of known size streams straight
// into the tarball, digested on the way; one of unknown size is spooled
// to a temporary file in "/var/tmp" first, since a tar header carries the
// size before the data. One thread at a time.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"
#include "storage/pkg/tar/tar.h"

namespace image::docker::tarfile {

// A blob whose bytes do not have the digest the caller gave.
inline constexpr base::Sentinel ErrBlobDigestDiffers{"blob digest mismatch"};

class Destination {
 public:
  // A writer onto `output`, which is not owned and must outlive it
  // (NewDestination). The repository tag is `ref`'s full Name, ":" and its
  // Tag. Nothing is written yet.
  Destination(base::io::Writer& output, const reference::NamedTagged& ref);
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Schema2ManifestType only.
  std::vector<std::string> SupportedManifestMIMETypes();
  // "Storing signatures for docker tar files is not supported".
  base::Result<> SupportsSignatures();
  bool ShouldCompressLayers() { return false; }
  bool AcceptsForeignLayerURLs() { return false; }
  bool MustMatchRuntimeOS() { return false; }

  // (true, recorded size) for a digest text PutBlob has written, else
  // (false, -1). An empty digest fails with "Can not check for a blob with
  // unknown digest".
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info);

  // Writes `stream` as the member named by info.Digest's text, unless a
  // blob of that text was written already (then returns the recorded
  // record and reads nothing). Errors: "Can not stream a blob with unknown
  // digest to docker tarfile"; a digest text that is not a clean relative
  // member name; "Size mismatch when copying %s, expected %d, got %d";
  // ErrBlobDigestDiffers when info.Digest is a valid digest that the bytes
  // do not have. A failure can leave a partly written member behind.
  // Returns the digest (in info.Digest's algorithm when that is valid,
  // else SHA-256) and the size.
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream, const types::BlobInfo& info);

  // `info`, unchanged.
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) { return info; }

  // Writes "manifest.json": one item with the schema-2 manifest's config
  // digest, the repository tag and its layer digests. Errors: "Error
  // parsing manifest" in front of a decode error; "Unsupported manifest
  // type, need a Docker schema 2 manifest" for anything but schemaVersion
  // 2 with mediaType Schema2ManifestType.
  base::Result<> PutManifest(std::string_view manifest);

  // Nothing for an empty list, else the SupportsSignatures error.
  base::Result<> PutSignatures(const std::vector<std::string>& signatures);

  // Writes the end-of-archive marker; the output stays open.
  base::Result<> Commit();

 private:
  base::Result<> sendFile(const std::string& name, int64_t expected_size,
                          base::io::Reader& stream);

  storage::pkg::tar::Writer tar_;
  std::string repoTag_;
  std::map<std::string, types::BlobInfo> blobs_;
};

}  // namespace image::docker::tarfile
