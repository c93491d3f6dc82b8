#pragma once

// The Docker image configuration records: the container configuration, its
// health check, the version-1 image record and its version-2 extension that
// schema-2 manifests point to. They only exist to be read from and written
// as JSON:
//   - keys in the order of the fields below; a field marked "omitted when
//     empty" is left out when it is "", 0, false, absent, or an empty list
//     or map; every other key is always written, an absent list or map as
//     null (present and empty as [] or {});
//   - times as RFC 3339 text with up to nine fraction digits, durations as
//     integer nanoseconds;
//   - reading takes a key exactly, else without regard to letter case;
//     unknown keys are ignored, null leaves a field as it is, and a value of
//     the wrong JSON type fails the read.
//
//   cmd::molvar::docker::V2Image image;
//   TRY(base::FromJson(blob, &image));
//   std::string text = TRY(base::ToJson(image));

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/pkg/strslice/strslice.h"

namespace cmd::molvar::docker {

using StrSlice = image::pkg::strslice::StrSlice;

using ID = std::string;
// "80/tcp", "53/udp".
using Port = std::string;

// The value of the set-like maps: written as {}, read from any object.
struct EmptyObject {
  friend bool operator==(const EmptyObject&, const EmptyObject&) = default;
};
// Exposed ports: {"80/tcp": {}, ...}.
using PortSet = std::map<Port, EmptyObject>;

struct HealthConfig {
  std::vector<std::string> Test;  // "Test", omitted when empty
  base::Duration Interval = 0;    // "Interval", omitted when zero
  base::Duration Timeout = 0;     // "Timeout", omitted when zero
  int64_t Retries = 0;            // "Retries", omitted when zero

  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

// A container configuration; the keys are the field names.
struct Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  PortSet ExposedPorts;  // omitted when empty
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::optional<std::vector<std::string>> Env;
  StrSlice Cmd;                              // also read from one string
  std::optional<HealthConfig> Healthcheck;  // omitted when absent
  bool ArgsEscaped = false;                 // omitted when false
  std::string Image;
  std::optional<std::map<std::string, EmptyObject>> Volumes;
  std::string WorkingDir;
  StrSlice Entrypoint;  // also read from one string
  bool NetworkDisabled = false;  // omitted when false
  std::string MacAddress;        // omitted when empty
  std::optional<std::vector<std::string>> OnBuild;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string StopSignal;              // omitted when empty
  std::optional<int64_t> StopTimeout;  // omitted when absent
  StrSlice Shell;                      // omitted when empty; also read from one string

  friend bool operator==(const Config&, const Config&) = default;
};

// The version-1 image record.
struct V1Image {
  std::string ID;          // "id", omitted when empty
  std::string Parent;      // "parent", omitted when empty (not in a V2Image)
  std::string Comment;     // "comment", omitted when empty
  base::Time Created;      // "created"
  std::string Container;   // "container", omitted when empty
  docker::Config ContainerConfig;  // "container_config", always written
  std::string DockerVersion;     // "docker_version", omitted when empty
  std::string Author;            // "author", omitted when empty
  std::optional<docker::Config> Config;  // "config", omitted when absent
  std::string Architecture;      // "architecture", omitted when empty
  std::string OS;                // "os", omitted when empty
  int64_t Size = 0;              // "Size", omitted when zero

  friend bool operator==(const V1Image&, const V1Image&) = default;
};

struct V2S2RootFS {
  std::string Type;                           // "type"
  std::vector<base::digest::Digest> DiffIDs;  // "diff_ids", omitted when empty

  friend bool operator==(const V2S2RootFS&, const V2S2RootFS&) = default;
};

// One history entry of a version-2 image.
struct V2S2History {
  base::Time Created;       // "created"
  std::string Author;       // "author", omitted when empty
  std::string CreatedBy;    // "created_by", omitted when empty
  std::string Comment;      // "comment", omitted when empty
  bool EmptyLayer = false;  // "empty_layer", omitted when false

  friend bool operator==(const V2S2History&, const V2S2History&) = default;
};

// The version-2 image configuration: the keys of the V1Image it extends,
// then its own. Its Parent owns the key "parent": the V1Image's Parent
// (reachable as V1Image::Parent) is neither written nor read.
struct V2Image : V1Image {
  docker::ID Parent;                       // "parent", omitted when empty
  std::optional<V2S2RootFS> RootFS;        // "rootfs", omitted when absent
  std::vector<V2S2History> History;        // "history", omitted when empty
  std::string OSVersion;                   // "os.version", omitted when empty
  std::vector<std::string> OSFeatures;     // "os.features", omitted when empty

  friend bool operator==(const V2Image&, const V2Image&) = default;
};

void WriteJson(base::JsonWriter& w, const EmptyObject& v);
void WriteJson(base::JsonWriter& w, const HealthConfig& v);
void WriteJson(base::JsonWriter& w, const Config& v);
void WriteJson(base::JsonWriter& w, const V1Image& v);
void WriteJson(base::JsonWriter& w, const V2S2RootFS& v);
void WriteJson(base::JsonWriter& w, const V2S2History& v);
void WriteJson(base::JsonWriter& w, const V2Image& v);

base::Result<> ReadJson(const base::Json& v, EmptyObject* out);
base::Result<> ReadJson(const base::Json& v, HealthConfig* out);
base::Result<> ReadJson(const base::Json& v, Config* out);
base::Result<> ReadJson(const base::Json& v, V1Image* out);
base::Result<> ReadJson(const base::Json& v, V2S2RootFS* out);
base::Result<> ReadJson(const base::Json& v, V2S2History* out);
base::Result<> ReadJson(const base::Json& v, V2Image* out);

}  // namespace cmd::molvar::docker
