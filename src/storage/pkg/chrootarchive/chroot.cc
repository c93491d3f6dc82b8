/*
 * Changes the root of the calling process to a given directory, preferring pivot_root in a private
 * mount namespace and settling for chroot. Chroot picks the route: after unshare it needs the
 * target to be a mount point, which IsMountPoint decides, and then swaps roots through
 * g_pivot_root, a process-wide pointer that tests can replace. A temporary directory inside the
 * target holds the old root until that is detached, and it is removed before success is reported.
 */
#include "storage/pkg/chrootarchive/chroot.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "storage/pkg/archive/extract.h"

namespace storage::pkg::chrootarchive {

namespace {

int SysPivotRoot(const char* new_root, const char* put_old) {
  return static_cast<int>(::syscall(SYS_pivot_root, new_root, put_old));
}

internal::PivotRootFunc g_pivot_root = SysPivotRoot;

base::Error Failed(const char* text) { return base::Error::FromErrno(text); }

base::Result<> RealChroot(const std::string& path) {
  if (::chroot(path.c_str()) != 0) return Failed("Error after fallback to chroot");
  // chroot leaves the working directory where it was, so without this step relative paths would
  // still resolve outside the new root.
  if (::chdir("/") != 0) return Failed("Error changing to new root after chroot");
  return base::Ok();
}

}  // namespace

void internal::SetPivotRootForTesting(PivotRootFunc f) { g_pivot_root = f ? f : SysPivotRoot; }

bool IsMountPoint(const std::string& path) {
  struct statx stx = {};
  // The mask tells whether the kernel reports this attribute at all; without that check a clear
  // bit would read as "not a mount root".
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels without the attribute: a mount root sits on another device than
  // its parent, or is the root itself.
  struct stat self, parent;
  if (::stat(path.c_str(), &self) != 0) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

base::Result<> Chroot(const std::string& path) {
  if (archive::RunningInUserNS()) return RealChroot(path);
  if (::unshare(CLONE_NEWNS) != 0) return Failed("Error creating mount namespace before pivot");
  if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Error::FromErrno("mount / private");
  }
  if (!IsMountPoint(path) &&
      ::mount(path.c_str(), path.c_str(), "bind", MS_BIND | MS_REC, nullptr) != 0) {
    return RealChroot(path);
  }

  // pivot_root wants the place for the old root to lie at or below the new one, hence a directory
  // inside `path`.
  std::string pattern = path + "/.pivot_rootXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Failed("Error setting up pivot dir");
  std::string pivot_dir = pattern;
  bool mounted = false;
  base::Result<> result = base::Ok();
  // With `mounted` still true a step after the pivot has failed, so the old root must be detached
  // before its directory can be removed. An error already in `result` is kept, so the caller sees
  // the first failure.
  auto cleanup = [&]() {
    if (mounted) {
      if (::umount2(pivot_dir.c_str(), MNT_DETACH) != 0) {
        if (result.ok()) result = base::Error::FromErrno("unmount " + pivot_dir);
        return;
      }
    }
    if (::rmdir(pivot_dir.c_str()) != 0 && errno != ENOENT && result.ok()) {
      result = Failed("Error cleaning up after pivot");
    }
  };

  if (g_pivot_root(path.c_str(), pivot_dir.c_str()) != 0) {
    if (::rmdir(pivot_dir.c_str()) != 0) return Failed("Error cleaning up after failed pivot");
    return RealChroot(path);
  }
  mounted = true;
  // "/" and the base name. Cut in place rather than as `"/" + base`, in
  // which GCC 12 warns of an overlapping copy that cannot happen (GCC bug
  // 105329).
  pivot_dir.erase(0, pivot_dir.rfind('/'));
  if (::chdir("/") != 0) {
    result = Failed("Error changing to new root");
  } else if (::mount("", pivot_dir.c_str(), "", MS_PRIVATE | MS_REC, "") != 0) {
    result = Failed("Error making old root private after pivot");
  } else if (::umount2(pivot_dir.c_str(), MNT_DETACH) != 0) {
    result = Failed("Error while unmounting old root after pivot");
  } else {
    mounted = false;
  }
  cleanup();
  return result;
}

}  // namespace storage::pkg::chrootarchive
