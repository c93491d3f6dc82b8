#pragma once

// The image configuration record of the OCI image format: what
// Image::OCIConfig gives and what conversions to OCI write. It reads
// leniently, like every record of the library, and writes compactly in the
// key order below:
//   created (left out when absent), author (left out when empty),
//   architecture, os, config (always, possibly {}), rootfs (always:
//   type, then diff_ids, null when absent), history (left out when empty).
// Keys the record lacks are dropped when a configuration passes through it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace image::types {

// The value of the ExposedPorts and Volumes maps: always written as {};
// read from any object.
struct OCIEmptyObject {
  friend bool operator==(const OCIEmptyObject&, const OCIEmptyObject&) = default;
};

// The "config" member; every key is left out when empty.
struct OCIImageConfig {
  std::string User;
  std::map<std::string, OCIEmptyObject> ExposedPorts;
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::map<std::string, OCIEmptyObject> Volumes;
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;

  friend bool operator==(const OCIImageConfig&, const OCIImageConfig&) = default;
};

// The "rootfs" member.
struct OCIRootFS {
  std::string Type;                                          // "type"
  std::optional<std::vector<base::digest::Digest>> DiffIDs;  // "diff_ids"

  friend bool operator==(const OCIRootFS&, const OCIRootFS&) = default;
};

// One "history" entry; every key is left out when empty or false.
struct OCIHistory {
  std::optional<base::Time> Created;  // "created"
  std::string CreatedBy;              // "created_by"
  std::string Author;                 // "author"
  std::string Comment;                // "comment"
  bool EmptyLayer = false;            // "empty_layer"

  friend bool operator==(const OCIHistory&, const OCIHistory&) = default;
};

struct OCIImage {
  std::optional<base::Time> Created;  // "created"
  std::string Author;                 // "author"
  std::string Architecture;           // "architecture"
  std::string OS;                     // "os"
  OCIImageConfig Config;              // "config"
  OCIRootFS RootFS;                   // "rootfs"
  std::vector<OCIHistory> History;    // "history"

  friend bool operator==(const OCIImage&, const OCIImage&) = default;
};

void WriteJson(base::JsonWriter& w, const OCIEmptyObject& v);
void WriteJson(base::JsonWriter& w, const OCIImageConfig& v);
void WriteJson(base::JsonWriter& w, const OCIRootFS& v);
void WriteJson(base::JsonWriter& w, const OCIHistory& v);
void WriteJson(base::JsonWriter& w, const OCIImage& v);

base::Result<> ReadJson(const base::Json& v, OCIEmptyObject* out);
base::Result<> ReadJson(const base::Json& v, OCIImageConfig* out);
base::Result<> ReadJson(const base::Json& v, OCIRootFS* out);
base::Result<> ReadJson(const base::Json& v, OCIHistory* out);
base::Result<> ReadJson(const base::Json& v, OCIImage* out);

}  // namespace image::types
