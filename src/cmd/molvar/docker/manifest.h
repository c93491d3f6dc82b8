#pragma once

// The Docker Registry manifest records of schema 1 and schema 2, and the
// version-1 record inside each schema-1 history entry. JSON as in
// config.h: keys in field order, the "omitted when empty" ones left out
// when empty, every other one always written (an absent list as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace cmd::molvar::docker {

// The members every manifest starts with.
struct V2Versioned {
  int64_t SchemaVersion = 0;  // "schemaVersion"
  std::string MediaType;      // "mediaType", omitted when empty

  friend bool operator==(const V2Versioned&, const V2Versioned&) = default;
};

// A blob of a schema-2 manifest.
struct V2S2Descriptor {
  std::string MediaType;         // "mediaType", omitted when empty
  int64_t Size = 0;              // "size", omitted when zero
  base::digest::Digest Digest;   // "digest", omitted when empty
  std::vector<std::string> URLs;  // "urls", omitted when empty

  friend bool operator==(const V2S2Descriptor&, const V2S2Descriptor&) = default;
};

// A schema-2 manifest: the V2Versioned members, then "config" and
// "layers".
struct V2S2Manifest : V2Versioned {
  V2S2Descriptor Config;                               // "config"
  std::optional<std::vector<V2S2Descriptor>> Layers;  // "layers"

  friend bool operator==(const V2S2Manifest&, const V2S2Manifest&) = default;
};

struct V2S1FSLayer {
  base::digest::Digest BlobSum;  // "blobSum"

  friend bool operator==(const V2S1FSLayer&, const V2S1FSLayer&) = default;
};

struct V2S1History {
  // The JSON text of one V1Compatibility record.
  std::string V1Compatibility;  // "v1Compatibility"

  friend bool operator==(const V2S1History&, const V2S1History&) = default;
};

// A schema-1 manifest: the V2Versioned members, then the rest.
struct V2S1Manifest : V2Versioned {
  std::string Name;                                  // "name"
  std::string Tag;                                   // "tag"
  std::string Architecture;                          // "architecture"
  std::optional<std::vector<V2S1FSLayer>> FSLayers;  // "fsLayers"
  std::optional<std::vector<V2S1History>> History;   // "history"

  friend bool operator==(const V2S1Manifest&, const V2S1Manifest&) = default;
};

// The "container_config" of a V1Compatibility record.
struct V1CompatibilityContainerConfig {
  std::optional<std::vector<std::string>> Cmd;  // "Cmd"

  friend bool operator==(const V1CompatibilityContainerConfig&,
                         const V1CompatibilityContainerConfig&) = default;
};

// The record inside each schema-1 history entry.
struct V1Compatibility {
  std::string ID;       // "id"
  std::string Parent;   // "parent", omitted when empty
  std::string Comment;  // "comment", omitted when empty
  base::Time Created;   // "created"
  V1CompatibilityContainerConfig ContainerConfig;  // "container_config"
  std::string Author;      // "author", omitted when empty
  bool ThrowAway = false;  // "throwaway", omitted when false

  friend bool operator==(const V1Compatibility&, const V1Compatibility&) = default;
};

void WriteJson(base::JsonWriter& w, const V2Versioned& v);
void WriteJson(base::JsonWriter& w, const V2S2Descriptor& v);
void WriteJson(base::JsonWriter& w, const V2S2Manifest& v);
void WriteJson(base::JsonWriter& w, const V2S1FSLayer& v);
void WriteJson(base::JsonWriter& w, const V2S1History& v);
void WriteJson(base::JsonWriter& w, const V2S1Manifest& v);
void WriteJson(base::JsonWriter& w, const V1CompatibilityContainerConfig& v);
void WriteJson(base::JsonWriter& w, const V1Compatibility& v);

base::Result<> ReadJson(const base::Json& v, V2Versioned* out);
base::Result<> ReadJson(const base::Json& v, V2S2Descriptor* out);
base::Result<> ReadJson(const base::Json& v, V2S2Manifest* out);
base::Result<> ReadJson(const base::Json& v, V2S1FSLayer* out);
base::Result<> ReadJson(const base::Json& v, V2S1History* out);
base::Result<> ReadJson(const base::Json& v, V2S1Manifest* out);
base::Result<> ReadJson(const base::Json& v, V1CompatibilityContainerConfig* out);
base::Result<> ReadJson(const base::Json& v, V1Compatibility* out);

}  // namespace cmd::molvar::docker
