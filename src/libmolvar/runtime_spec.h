#pragma once

// The OCI runtime configuration "config.json" of a sandbox or container, as
// the container server reads and rewrites it. Reading gives the few sections
// the server uses; the record also keeps every member of the file with its
// exact value, so that a rewrite (Save) changes only the annotations.
//
//   libmolvar::RuntimeSpec spec = TRY(libmolvar::LoadRuntimeSpec(path));
//   spec.Annotations["io.kubernetes.ostrel.Name"] = "new";
//   TRY(libmolvar::SaveRuntimeSpec(path, spec));

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace libmolvar {

// One mount. JSON keys "destination"; "type", "source" and "options" left
// out when empty.
struct SpecMount {
  std::string Destination;
  std::string Type;
  std::string Source;
  std::vector<std::string> Options;

  friend bool operator==(const SpecMount&, const SpecMount&) = default;
};
void WriteJson(base::JsonWriter& w, const SpecMount& m);
base::Result<> ReadJson(const base::Json& v, SpecMount* out);

// One entry of the Linux namespace list.
struct SpecNamespace {
  std::string Type;
  std::string Path;
};
base::Result<> ReadJson(const base::Json& v, SpecNamespace* out);

struct RuntimeSpec {
  // "annotations": written back, sorted by key, on Save.
  std::map<std::string, std::string> Annotations;
  // "process": "args" (absent or null: no list) and "apparmorProfile".
  std::optional<std::vector<std::string>> Args;
  std::string ApparmorProfile;
  // "mounts".
  std::vector<SpecMount> Mounts;
  // "linux": whether the file has the section, its "namespaces" and
  // "mountLabel".
  bool HasLinux = false;
  std::vector<SpecNamespace> Namespaces;
  std::string MountLabel;

  // Every top-level member of the file in file order, values as read.
  std::vector<std::pair<std::string, base::RawJson>> members;
};

// Decodes a configuration text. A member of the wrong kind fails with the
// reader's type error; an empty text fails as JSON does.
base::Result<RuntimeSpec> ParseRuntimeSpec(std::string_view text);

// ParseRuntimeSpec without the members, for a configuration that is only
// read: it accepts and refuses the same texts and fills the same sections,
// but the record cannot be saved.
base::Result<RuntimeSpec> ParseRuntimeSpecSections(std::string_view text);

// Loads "config.json" at `path`. A missing file fails with "template
// configuration at %s not found" (the path); other failures are returned.
base::Result<RuntimeSpec> LoadRuntimeSpec(const std::string& path);

// The text Save writes: the members in their order, "annotations" replaced
// by Annotations (added before "linux", "solaris" and "windows" when the
// file had none, left out when empty), a "linux" section whose value is an
// empty object or null left out; indented with one tab per level, without
// a final line feed.
base::Result<std::string> EncodeRuntimeSpec(const RuntimeSpec& spec);

// Writes EncodeRuntimeSpec to `path` through a temporary file beside it,
// flushed and renamed over it, so that a reader or a crash sees the old or
// the new file whole. An existing file keeps its mode; a new one gets 0666
// less the process's file-mode mask.
base::Result<> SaveRuntimeSpec(const std::string& path, const RuntimeSpec& spec);

}  // namespace libmolvar
