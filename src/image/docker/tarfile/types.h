#pragma once

// The records of a Docker image tarball: the items of its "manifest.json",
// the part of the image configuration that the reader looks at, and the
// package's own schema-2 manifest, which the Destination reads and the
// Source generates.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace image::docker::tarfile {

// The member name of the tarball's index.
inline constexpr char kManifestFileName[] = "manifest.json";
// Where blobs of unknown size are spooled before they are written.
inline constexpr char kTemporaryDirectory[] = "/var/tmp";

// A blob descriptor as "LayerSources" and schema-2 manifests carry it; each
// key is left out when empty or zero.
struct distributionDescriptor {
  std::string MediaType;  // "mediaType"
  int64_t Size = 0;       // "size"
  base::digest::Digest Digest;  // "digest"
  std::vector<std::string> URLs;  // "urls"

  friend bool operator==(const distributionDescriptor&, const distributionDescriptor&) = default;
};

// One image of "manifest.json".
struct ManifestItem {
  std::string Config;                 // "Config": the configuration's member name
  std::vector<std::string> RepoTags;  // "RepoTags": "name:tag" texts
  std::vector<std::string> Layers;    // "Layers": layer member names, base first
  std::string Parent;                 // "Parent": an image ID; left out when empty
  // "LayerSources": by DiffID text; left out when empty.
  std::map<std::string, distributionDescriptor> LayerSources;

  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

// "rootfs" of an image configuration.
struct rootFS {
  std::string Type;                            // "type"
  std::vector<base::digest::Digest> DiffIDs;   // "diff_ids"; left out when empty
};

// The part of an image configuration that the tarball reader uses.
struct imageConfig {
  rootFS RootFS;  // "rootfs"; absent or null reads as empty
};

// A Docker schema-2 manifest, keys in this order.
struct schema2Manifest {
  int64_t SchemaVersion = 0;   // "schemaVersion"
  std::string MediaType;       // "mediaType"; left out when empty
  distributionDescriptor Config;               // "config"
  std::vector<distributionDescriptor> Layers;  // "layers"; [] when empty
};

base::Result<> ReadJson(const base::Json& v, distributionDescriptor* out);
base::Result<> ReadJson(const base::Json& v, ManifestItem* out);
base::Result<> ReadJson(const base::Json& v, rootFS* out);
base::Result<> ReadJson(const base::Json& v, imageConfig* out);
base::Result<> ReadJson(const base::Json& v, schema2Manifest* out);

void WriteJson(base::JsonWriter& w, const distributionDescriptor& d);
void WriteJson(base::JsonWriter& w, const ManifestItem& item);
void WriteJson(base::JsonWriter& w, const schema2Manifest& m);

}  // namespace image::docker::tarfile
