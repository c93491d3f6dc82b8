#pragma once

// The aufs graph driver: every layer is a directory of its own changes,
// HOME/diff/ID, in which deletions and opaque directories stay recorded as
// aufs whiteout files. A layer with ancestors is presented as an aufs union
// at HOME/mnt/ID: its own directory is the one writable branch, the diff
// directories of its ancestors, nearest first, are read-only branches. The
// ancestors of each layer are listed in HOME/layers/ID, one ID a line,
// nearest first. The driver makes its own diffs and reads single files of a
// layer straight from its diff directory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/fsmagic.h"

namespace storage::drivers::aufs {

// Why the kernel cannot run the driver.
inline constexpr base::Sentinel ErrAufsNotFound{"AUFS was not found in /proc/filesystems"};
inline constexpr base::Sentinel ErrAufsUserNamespace{
    "AUFS cannot be used in non-init user namespace"};

// The eCryptfs magic, which the file-system name table does not list.
inline constexpr FsMagic kFsMagicEcryptfs = 0xF15F;

// What the driver asks of the kernel and the host's tools. Tests put a
// recording one in its place.
class System {
 public:
  System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  virtual ~System() = default;

  // Loads the aufs module and checks that the kernel offers aufs outside a
  // user namespace: ErrAufsUserNamespace, ErrAufsNotFound, or the error of
  // reading "/proc/filesystems".
  virtual base::Result<> SupportsAufs() = 0;
  // The type of the file system holding `path`'s parent (GetFSMagic).
  virtual base::Result<FsMagic> GetFSMagic(const std::string& path) = 0;
  // The type of the file system at `path` itself (statfs).
  virtual base::Result<FsMagic> FsType(const std::string& path) = 0;
  // The mount system call.
  virtual base::Result<> Mount(const std::string& source, const std::string& target,
                               const std::string& fstype, unsigned long flags,
                               const std::string& data) = 0;
  // The unmount system call.
  virtual base::Result<> Unmount(const std::string& target, int flags) = 0;
  // Runs "auplink TARGET flush".
  virtual base::Result<> Auplink(const std::string& target) = 0;
  // MakePrivate and Unmount of the mount package (the home's own mount).
  virtual base::Result<> MakePrivate(const std::string& path) = 0;
  virtual base::Result<> UnmountIfMounted(const std::string& path) = 0;
};

// The system calls, "modprobe", "auplink" and "/proc".
std::shared_ptr<System> RealSystem();

// Constructs the driver with home `home` over the real system. Options are
// ignored. Fails with ErrDriverNotSupported when the kernel has no aufs,
// and with ErrBackingFSUnsupported when the graph root is on aufs, btrfs
// or eCryptfs.
base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps);
// As Init, over `system`. The driver it returns is a DiffGetterDriver.
base::Result<std::unique_ptr<Driver>> InitWithSystem(const std::string& home,
                                                     const std::vector<std::string>& options,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps,
                                                     std::shared_ptr<System> system);

// Registers "aufs" in the process-wide registry.
void RegisterDriver();

namespace internal {

// Whether the first line of "/proc/self/uid_map" says that the process runs
// in a user namespace other than the initial one (anything but 0 0
// 4294967295).
bool InUserNamespace(std::string_view uid_map);
// Whether a line of "/proc/filesystems" mentions aufs; ErrAufsNotFound when
// none does. Lines of 64 KiB or more fail.
base::Result<> FindAufs(std::string_view filesystems);
// The non-empty lines of an ancestry file. Lines of 64 KiB or more fail.
base::Result<std::vector<std::string>> ParseIDs(std::string_view text);

}  // namespace internal

}  // namespace storage::drivers::aufs
