/*
 * Turns option strings into mount system calls, and uses the mount table to skip work already
 * done. Mount and Unmount look the target up first and then do the same work as their Force
 * variants, which go straight to the kernel. One request may need up to three mount calls, which
 * MountSequence issues in a fixed order and stops at the first failure.
 */
#include "storage/pkg/mount/mount.h"

#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "storage/pkg/fileutils/fileutils.h"

namespace storage::pkg::mount {

namespace {

constexpr uint64_t kPropagationKinds = MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;
// A propagation change is refused if other flags come with it, so the second call keeps just these
// bits.
constexpr uint64_t kPropagationCallMask = kPropagationKinds | MS_REC | MS_SILENT;
constexpr uint64_t kReadOnlyBind = MS_BIND | MS_RDONLY;

base::Result<> SysMount(const std::string& device, const std::string& target,
                        const std::string& type, uint64_t flags, const std::string& data) {
  if (::mount(device.c_str(), target.c_str(), type.c_str(), flags, data.c_str()) != 0) {
    return base::Error::FromErrno(fmt::format("mount {} on {} (type {:?}, flags {:#x})", device,
                                              target, type, flags));
  }
  return base::Ok();
}

// "rbind,rprivate" first binds with MS_BIND | MS_REC, then issues MS_PRIVATE | MS_REC on the
// target. The order matters: the second call acts on the mount that the first one made.
base::Result<> MountSequence(const std::string& device, const std::string& target,
                             const std::string& type, uint64_t flags, const std::string& data) {
  uint64_t base_flags = flags & ~kPropagationKinds;
  bool change = (flags & MS_REMOUNT) != 0 || device.empty() || device == "none";
  // Data forces this call even without a real device, so "none" with "defaults" is mounted here,
  // since that word counts as data.
  if (!change || !data.empty()) TRY(SysMount(device, target, type, base_flags, data));
  if ((flags & kPropagationKinds) != 0) {
    TRY(SysMount("", target, "", flags & kPropagationCallMask, ""));
  }
  // The kernel ignores MS_RDONLY on the first call of a bind mount.
  if ((base_flags & kReadOnlyBind) == kReadOnlyBind) {
    // Keeps MS_BIND next to MS_REMOUNT so that the read-only change applies to this mount point
    // and not to the whole file system beneath it.
    return SysMount("", target, "", base_flags | MS_REMOUNT, "");
  }
  return base::Ok();
}

}  // namespace

base::Result<bool> Mounted(const std::string& path) {
  std::vector<Info> mounts = TRY(GetMounts());
  // The table lists real paths, so a symbolic link has to be resolved before the exact comparison.
  std::string resolved = TRY(fileutils::ReadSymlinkedDirectory(path));
  for (const Info& m : mounts) {
    if (m.Mountpoint == resolved) return true;
  }
  return false;
}

base::Result<> ForceMount(const std::string& device, const std::string& target,
                          const std::string& type, const std::string& options) {
  auto [flags, data] = internal::ParseOptions(options);
  return MountSequence(device, target, type, flags, data);
}

base::Result<> Mount(const std::string& device, const std::string& target,
                     const std::string& type, const std::string& options) {
  auto [flags, data] = internal::ParseOptions(options);
  // A remount needs an existing mount, so the early return for mounted targets must not apply to
  // it.
  if ((flags & MS_REMOUNT) == 0) {
    if (TRY(Mounted(target))) return base::Ok();
  }
  return MountSequence(device, target, type, flags, data);
}

base::Result<> Unmount(const std::string& target) {
  if (!TRY(Mounted(target))) return base::Ok();
  return ForceUnmount(target);
}

base::Result<> ForceUnmount(const std::string& target) {
  base::Result<> last = base::Ok();
  for (int i = 0; i < 10; ++i) {
    // With no flags a busy mount is refused and not detached lazily, and the pause gives its users
    // time to let go.
    if (::umount2(target.c_str(), 0) == 0) return base::Ok();
    // Captured before the sleep, which may change errno.
    last = base::Error::FromErrno("unmount " + target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

}  // namespace storage::pkg::mount
