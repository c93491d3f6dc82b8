#pragma once

// The zfs graph driver: every layer is a ZFS file system below one parent
// dataset, PARENT/ID. A layer without a parent is a new empty file system,
// a layer with a parent a clone of a fresh snapshot of the parent's. Layer
// datasets have the mount point "legacy"; the driver mounts a layer at
// HOME/graph/ID on first use and unmounts it when the last user leaves.
// A per-layer "size" storage option becomes the dataset's quota. Dataset
// work goes through the zfs and zpool programs (command.h); diffs come
// from NaiveDiffDriver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/fsmagic.h"
#include "storage/pkg/mount/mount.h"

namespace storage::drivers::zfs {

// What the driver asks of the kernel besides the zfs programs. Tests put a
// recording one in its place.
class System {
 public:
  System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  virtual ~System() = default;

  // Opens "/dev/zfs" for reading and writing and closes it again.
  virtual base::Result<> OpenZfsDevice() = 0;
  // The type of the file system at `path` (statfs).
  virtual base::Result<FsMagic> FsType(const std::string& path) = 0;
  // The device number of `path` (stat).
  virtual base::Result<uint64_t> Device(const std::string& path) = 0;
  virtual base::Result<std::vector<pkg::mount::Info>> GetMounts() = 0;
  // Mount and Unmount of the mount package.
  virtual base::Result<> Mount(const std::string& device, const std::string& target,
                               const std::string& type, const std::string& options) = 0;
  virtual base::Result<> Unmount(const std::string& target) = 0;
  virtual base::Result<> MakePrivate(const std::string& path) = 0;
  // Whether the mount table lists `path`; errors count as not mounted.
  virtual bool IsMountPoint(const std::string& path) = 0;
};

// The system calls and the process's mount table.
std::shared_ptr<System> RealSystem();

// Constructs the driver with home `home` over the real system.
base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps);

// As Init, over `system`. Fails with ErrDriverPrerequisites when there is
// no "zfs" program, "/dev/zfs" cannot be opened, or (without "zfs.fsname")
// the graph root is not on zfs. The option "zfs.fsname" names the parent
// dataset; by default it is the dataset mounted on the graph root. Any other
// option fails with "Unknown option KEY".
base::Result<std::unique_ptr<Driver>> InitWithSystem(const std::string& home,
                                                     const std::vector<std::string>& options,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps,
                                                     std::shared_ptr<System> system);

// Registers "zfs" in the process-wide registry.
void RegisterDriver();

}  // namespace storage::drivers::zfs
