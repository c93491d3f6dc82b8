#pragma once

// The Docker image configuration records that a schema-2 configuration blob
// holds, as far as the image model reads and writes them. Records read
// leniently (exact key, else without regard to letter case; unknown keys
// ignored; null leaves a field empty; a value of the wrong type fails the
// read) and write compactly in the key order given.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/pkg/strslice/strslice.h"
#include "image/types/types.h"

namespace image::image {

// The parts of a container configuration ("config", "container_config")
// that the model looks at; the JSON keys are the field names.
struct config {
  pkg::strslice::StrSlice Cmd;
  std::map<std::string, std::string> Labels;
};

// A configuration as the legacy image records and schema-2 configurations
// share it (read only).
struct v1Image {
  std::string ID;                          // "id"
  std::string Parent;                      // "parent"
  std::string Comment;                     // "comment"
  base::Time Created;                      // "created"
  std::optional<config> ContainerConfig;   // "container_config"
  std::string DockerVersion;               // "docker_version"
  std::string Author;                      // "author"
  std::optional<config> Config;            // "config"; absent when not an object
  std::string Architecture;                // "architecture"
  std::string OS;                          // "os"
};

// One step of a configuration's history; written
// {"created",author,created_by,comment,empty_layer}, the last four left out
// when empty or false.
struct imageHistory {
  base::Time Created;     // "created"
  std::string Author;     // "author"
  std::string CreatedBy;  // "created_by"
  std::string Comment;    // "comment"
  bool EmptyLayer = false;  // "empty_layer"
};

// The layer list of a configuration; written {"type",diff_ids,base_layer},
// the last two left out when empty.
struct rootFS {
  std::string Type;                          // "type"
  std::vector<base::digest::Digest> DiffIDs;  // "diff_ids"
  std::string BaseLayer;                     // "base_layer"
};

// A schema-2 configuration: every key of v1Image plus its history and
// rootfs (read only). Named so because the package is.
struct dockerImage : v1Image {
  std::vector<imageHistory> History;  // "history"
  std::optional<rootFS> RootFS;       // "rootfs"
};

base::Result<> ReadJson(const base::Json& v, config* out);
base::Result<> ReadJson(const base::Json& v, v1Image* out);
base::Result<> ReadJson(const base::Json& v, imageHistory* out);
base::Result<> ReadJson(const base::Json& v, rootFS* out);
base::Result<> ReadJson(const base::Json& v, dockerImage* out);

// The inspect fields of a configuration (or legacy image record) read as a
// v1Image: DockerVersion, Created, Labels of "config" (none without it),
// Architecture and Os. Tag and Layers stay empty.
base::Result<types::ImageInspectInfo> inspectInfoFromV1Image(std::string_view json);

void WriteJson(base::JsonWriter& w, const imageHistory& v);
void WriteJson(base::JsonWriter& w, const rootFS& v);

}  // namespace image::image
