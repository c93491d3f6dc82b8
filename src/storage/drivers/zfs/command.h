#pragma once

// The wrapper over the "zfs" and "zpool" programs: every operation runs the
// program found on the executable path, waits for it and parses its
// tab-separated output.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace storage::drivers::zfs {

// A dataset as "zfs get -Hp all" lists it.
struct Dataset {
  std::string Name;
  uint64_t Used = 0;
  uint64_t Avail = 0;
  uint64_t Quota = 0;  // 0: none
  std::string Compression;
};

// A pool as "zpool get all -p" lists it.
struct Zpool {
  std::string Name;
  std::string Health;
};

// Detail of a failed command: its line and its standard error. The error's
// text is "CAUSE: \"LINE\" => STDERR".
struct CommandError {
  std::string Debug;  // the command line, program name and arguments
  std::string Stderr;
};

// Sees every command line before it runs.
class Logger {
 public:
  virtual ~Logger() = default;
  // The default logs "[zfs] ARGS" at debug level, the arguments joined by
  // single blanks (program name first).
  virtual void Log(const std::vector<std::string>& args);
};

// Installs the process-wide logger (null: none). The logger must outlive
// every later command.
void SetLogger(Logger* logger);

// The path of an executable `name` on PATH, or an error when there is none.
base::Result<std::string> LookPath(const std::string& name);

// zfs get -rHp -t filesystem all NAME: the file systems at and below NAME,
// in listing order.
base::Result<std::vector<Dataset>> Filesystems(const std::string& name);
// zfs get -Hp all NAME.
base::Result<Dataset> GetDataset(const std::string& name);
// zpool get all -p NAME.
base::Result<Zpool> GetZpool(const std::string& name);
// zfs set KEY=VALUE NAME.
base::Result<> SetProperty(const std::string& name, const std::string& key,
                           const std::string& value);
// zfs create -o mountpoint=legacy NAME (one -o per property, in order), then
// the new dataset read back.
base::Result<Dataset> CreateFilesystem(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties);
// zfs snapshot DATASET@SNAPSHOT (not recursive), then the snapshot read back.
base::Result<Dataset> Snapshot(const std::string& dataset, const std::string& snapshot);
// zfs clone -p -o KEY=VALUE... SNAPSHOT DEST (missing parents are made),
// then the clone read back.
base::Result<Dataset> Clone(const std::string& snapshot, const std::string& dest,
                            const std::vector<std::pair<std::string, std::string>>& properties);

// What "zfs destroy" removes besides the dataset.
struct DestroyFlags {
  bool recursive = false;              // -r: children and snapshots
  bool recursive_with_clones = false;  // -R: also every dependent clone
  bool deferred = false;               // -d: a snapshot, once nothing depends on it
};
// zfs destroy [-r] [-R] [-d] NAME.
base::Result<> Destroy(const std::string& name, DestroyFlags flags);

namespace internal {

// Parses "zfs get -Hp all" output (NAME TAB PROPERTY TAB VALUE TAB SOURCE
// lines) into datasets, in order of first appearance.
base::Result<std::vector<Dataset>> ParseDatasets(const std::string& out);
// Parses "zpool get all -p" output (a header line, then blank-separated
// NAME PROPERTY VALUE SOURCE columns).
base::Result<Zpool> ParseZpool(const std::string& out);

}  // namespace internal

}  // namespace storage::drivers::zfs
