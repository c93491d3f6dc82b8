#pragma once

// The graph-driver framework: the interface through which the store keeps
// the file tree of every layer, the registry of driver constructors and the
// selection of one driver for a store.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage::drivers {

// The host cannot run the driver: the kernel lacks it, or is too old.
inline constexpr base::Sentinel ErrDriverNotSupported{"driver not supported"};
// A tool, device or file system the driver needs is missing.
inline constexpr base::Sentinel ErrDriverPrerequisites{
    "prerequisites for driver not satisfied (wrong filesystem?)"};
// The file system under the driver's home cannot hold its layers.
inline constexpr base::Sentinel ErrBackingFSUnsupported{
    "backing file system is unsupported for this graph driver"};

// A layer ID that is not a single path element.
inline constexpr base::Sentinel ErrInvalidLayerID{"invalid layer ID"};

// One UID or GID mapping list, absent or present (see idtools).
using IDMapList = pkg::idtools::IDMapList;
// Per-layer storage options ("size" and the like).
using StorageOptions = std::map<std::string, std::string>;
// Diagnostic rows, in the driver's own fixed order.
using StatusRows = std::vector<std::pair<std::string, std::string>>;

// The layer operations every driver offers. Not copyable; calls for one
// layer are serialised by the store's layer-catalogue lock.
class ProtoDriver {
 public:
  ProtoDriver() = default;
  ProtoDriver(const ProtoDriver&) = delete;
  ProtoDriver& operator=(const ProtoDriver&) = delete;
  virtual ~ProtoDriver() = default;

  // The name under which the driver was registered.
  virtual std::string String() const = 0;
  // Makes a new empty layer on top of `parent` (may be empty). A driver that
  // takes no storage options refuses a non-empty map.
  virtual base::Result<> Create(const std::string& id, const std::string& parent,
                                const std::string& mount_label, const StorageOptions& opts) = 0;
  // Makes a writable layer for a container; the same as Create here.
  virtual base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                         const std::string& mount_label,
                                         const StorageOptions& opts) = 0;
  // Deletes the layer's storage; a missing layer is not an error.
  virtual base::Result<> Remove(const std::string& id) = 0;
  // Makes the layer's tree available (mounting it when needed) and returns
  // its absolute path. Every successful Get is paired with one Put.
  virtual base::Result<std::string> Get(const std::string& id, const std::string& mount_label) = 0;
  // Releases one Get; the last user's Put unmounts.
  virtual base::Result<> Put(const std::string& id) = 0;
  // Whether the layer's storage exists.
  virtual bool Exists(const std::string& id) = 0;
  virtual StatusRows Status() = 0;
  // Driver-specific facts about one layer; may be empty.
  virtual base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) = 0;
  // Releases what the driver holds for its whole home.
  virtual base::Result<> Cleanup() = 0;
  // Extra read-only image stores whose layers the driver also serves.
  virtual std::vector<std::string> AdditionalImageStores() = 0;
};

// A ProtoDriver with the four diff operations.
class Driver : public ProtoDriver {
 public:
  // Uncompressed tar of the layer's changes against `parent` (the whole tree
  // when `parent` is empty). Closing the stream releases what the driver
  // took for it.
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& id,
                                                                   const std::string& parent) = 0;
  // The layer's changes against `parent`; all additions when it is empty.
  virtual base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& id,
                                                                  const std::string& parent) = 0;
  // Extracts an uncompressed layer tar into the layer, reading `diff` to its
  // end; returns the bytes the applied content occupies.
  virtual base::Result<int64_t> ApplyDiff(const std::string& id, const std::string& parent,
                                          base::io::Reader& diff) = 0;
  // Bytes of the layer's changes against `parent`.
  virtual base::Result<int64_t> DiffSize(const std::string& id, const std::string& parent) = 0;
};

// One file of a layer, read without producing a tar. Get may be called
// from several tasks at once (a rebuild reads files ahead).
class FileGetCloser {
 public:
  FileGetCloser() = default;
  FileGetCloser(const FileGetCloser&) = delete;
  FileGetCloser& operator=(const FileGetCloser&) = delete;
  virtual ~FileGetCloser() = default;
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& path) = 0;
  virtual base::Result<> Close() = 0;
};

// A driver that reads single files of a layer; callers find it with
// dynamic_cast.
class DiffGetterDriver : public Driver {
 public:
  virtual base::Result<std::unique_ptr<FileGetCloser>> DiffGetter(const std::string& id) = 0;
};

// A driver constructor: home directory (graph root joined with the
// registered name), "key=value" options, UID maps, GID maps.
using InitFunc = std::function<base::Result<std::unique_ptr<Driver>>(
    const std::string& home, const std::vector<std::string>& options, const IDMapList& uid_maps,
    const IDMapList& gid_maps)>;

// The names New tries when none is given, in order.
inline constexpr const char* kPriority[] = {"overlay", "devicemapper", "aufs",
                                            "btrfs",   "zfs",          "vfs"};

// Driver names and their constructors. The process has one (DefaultRegistry)
// filled at start-up; tests make their own.
class Registry {
 public:
  // Adds a constructor; a name already present fails with
  // "Name already registered NAME" and keeps the first one.
  base::Result<> Register(const std::string& name, InitFunc init);
  // Runs the constructor registered under `name` with home = root/name. An
  // unknown name fails with ErrDriverNotSupported.
  base::Result<std::unique_ptr<Driver>> GetDriver(const std::string& name, const std::string& root,
                                                  const std::vector<std::string>& options,
                                                  const IDMapList& uid_maps,
                                                  const IDMapList& gid_maps) const;
  // Picks and initialises a driver for the graph root: the named one, else
  // the prior driver whose directory exists under `root` (two are an error),
  // else the first of the priority list, then of the registry, whose
  // construction does not fail as not supported.
  base::Result<std::unique_ptr<Driver>> New(const std::string& root, const std::string& name,
                                            const std::vector<std::string>& options,
                                            const IDMapList& uid_maps,
                                            const IDMapList& gid_maps) const;
  bool Has(const std::string& name) const { return inits_.contains(name); }

 private:
  base::Result<std::unique_ptr<Driver>> Run(const std::string& name, const std::string& root,
                                            const std::vector<std::string>& options,
                                            const IDMapList& uid_maps, const IDMapList& gid_maps,
                                            const char* what) const;
  std::map<std::string, InitFunc> inits_;
};

// The process-wide registry; written only during start-up.
Registry& DefaultRegistry();

// The process-wide registry's operations.
base::Result<> Register(const std::string& name, InitFunc init);
base::Result<std::unique_ptr<Driver>> GetDriver(const std::string& name, const std::string& root,
                                                const std::vector<std::string>& options,
                                                const IDMapList& uid_maps,
                                                const IDMapList& gid_maps);
base::Result<std::unique_ptr<Driver>> New(const std::string& root, const std::string& name,
                                          const std::vector<std::string>& options,
                                          const IDMapList& uid_maps, const IDMapList& gid_maps);

// Whether a construction failure lets selection go on to the next driver:
// its innermost cause is one of the three not-supported values.
bool IsDriverNotSupported(const base::Error& e);

// Checks that a layer ID names exactly one path element below a driver's
// home: not empty, not "." or "..", no "/" and no NUL. Drivers join IDs onto
// their home, so anything else would reach outside it. Fails with
// ErrInvalidLayerID.
base::Result<> CheckLayerID(const std::string& id);

}  // namespace storage::drivers
