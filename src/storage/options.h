#pragma once

// The options a store is opened from, and the process-wide default filled at
// start-up from built-in paths, the store configuration file and the
// environment.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage {

struct StoreOptions {
  // Run-time state: layer mount counts, container run directories.
  std::string RunRoot;
  // The persistent store: catalogues, graph lock, driver directories.
  std::string GraphRoot;
  // Empty: the graph-driver framework chooses.
  std::string GraphDriverName;
  // "key=value" options handed to the driver unchanged.
  std::vector<std::string> GraphDriverOptions;
  pkg::idtools::IDMapList UIDMap;
  pkg::idtools::IDMapList GIDMap;
};

// JSON keys "runroot", "root", "driver", "driver-options", "uidmap" and
// "gidmap", each left out when its field is empty.
void WriteJson(base::JsonWriter& w, const StoreOptions& o);
base::Result<> ReadJson(const base::Json& v, StoreOptions* o);

inline constexpr std::string_view kDefaultRunRoot = "/var/run/containers/storage";
inline constexpr std::string_view kDefaultGraphRoot = "/var/lib/containers/storage";
inline constexpr std::string_view kDefaultConfigFile = "/etc/containers/storage.conf";

// The process's default options: the built-in values until
// InitDefaultStoreOptions() ran. Only read after start-up; copy it to change
// it.
const StoreOptions& DefaultStoreOptions();

// The start-up step: fills DefaultStoreOptions() from "/etc/containers/
// storage.conf" and the variables STORAGE_DRIVER and STORAGE_OPTS. Run it
// once, before any thread exists. Never fails: a file that exists but cannot
// be read or decoded costs one line on standard output and leaves the
// built-in values, with the environment ignored.
void InitDefaultStoreOptions();

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The work of InitDefaultStoreOptions() with the file and the environment
// given: returns the options and sets `*message` to the line to print
// ("Failed to read %s %v\n" or "Failed to parse %s %v\n"), or to empty.
StoreOptions ReadStoreOptions(const std::string& config_file, const EnvLookup& getenv,
                              std::string* message);

// Whether GetStore replaces `options` by the default as a whole: run root,
// graph root and driver name all empty and no driver options (ID maps do not
// count).
bool UsesDefaultStoreOptions(const StoreOptions& options);

}  // namespace storage
