#pragma once

// The two records of the runtime daemon's information endpoints, "/info"
// and "/containers/<ID>", as it serves them over HTTP on its socket.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace types {

using StringMap = std::map<std::string, std::string>;

// The daemon's own information.
struct OstrelInfo {
  std::string StorageDriver;
  std::string StorageRoot;
  std::string CgroupDriver;

  bool operator==(const OstrelInfo&) const = default;
};

// What the daemon knows of one container. An absent map (null on the wire)
// stays distinct from an empty one.
struct ContainerInfo {
  std::string Name;
  int64_t Pid = 0;
  std::string Image;
  int64_t CreatedTime = 0;
  std::optional<StringMap> Labels;
  std::optional<StringMap> Annotations;
  std::optional<StringMap> OstrelAnnotations;
  std::string LogPath;
  std::string Root;
  std::string Sandbox;
  std::string IP;

  bool operator==(const ContainerInfo&) const = default;
};

// Every key is written, in the order above; maps with sorted keys.
void WriteJson(base::JsonWriter& w, const OstrelInfo& info);
void WriteJson(base::JsonWriter& w, const ContainerInfo& info);
// Keys match without regard to case; unknown keys are ignored and missing
// ones leave their fields as they are.
base::Result<> ReadJson(const base::Json& v, OstrelInfo* info);
base::Result<> ReadJson(const base::Json& v, ContainerInfo* info);

}  // namespace types
