/*
 * Gives a test process its own view of the mounts and lays writable overlays over host directories
 * in it. EnterPrivateMountNamespace has to come before DirOverlay::Mount, or the overlay shows up
 * on the host. Writes and removals then go through the ordinary path and end up in a temporary
 * upper layer.
 */
#include "testing/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"

namespace testing_support {

base::Result<> EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return base::Error::FromErrno("unshare");
  // A new namespace copies the propagation of the old mounts, and where / is shared, new mounts
  // would still spread back to the host.
  if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Error::FromErrno("making / private");
  }
  return base::Ok();
}

base::Result<std::unique_ptr<DirOverlay>> DirOverlay::Mount(const std::string& dir) {
  std::unique_ptr<DirOverlay> o(
      new DirOverlay(dir, TRY(base::TempDir::Make({}, "dir-overlay"))));
  // The upper layer on a tmpfs: overlay refuses some file systems as upper.
  const std::string& layer = o->layer_.path();
  if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return base::Error::FromErrno("mounting a tmpfs on " + layer);
  }
  // Set as soon as each mount succeeds, so that an early return below undoes just what was
  // mounted.
  o->mounted_tmpfs_ = true;
  const std::string upper = base::JoinPath(layer, "upper");
  const std::string work = base::JoinPath(layer, "work");
  for (const std::string& d : {upper, work}) {
    if (::mkdir(d.c_str(), 0755) != 0) return base::Error::FromErrno("mkdir " + d);
  }
  // The lower directory is also the mount point: for /etc the overlay reads the host's /etc and
  // covers it. Upper and work lie on the same tmpfs, as overlay requires.
  const std::string data = fmt::format("lowerdir={},upperdir={},workdir={}", dir, upper, work);
  if (::mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) != 0) {
    return base::Error::FromErrno("mounting an overlay on " + dir);
  }
  o->mounted_dir_ = true;
  return o;
}

DirOverlay::~DirOverlay() {
  // The overlay goes before the tmpfs that holds its upper layer. MNT_DETACH works even while
  // files are still open.
  if (mounted_dir_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  if (mounted_tmpfs_) (void)::umount2(layer_.path().c_str(), MNT_DETACH);
}

base::Result<> DirOverlay::Write(const std::string& relative, std::string_view data) const {
  const std::string path = base::JoinPath(dir_, relative);
  // Each missing level, top down.
  std::vector<std::string> missing;
  for (std::string d = base::PathDir(path); d != dir_ && ::access(d.c_str(), F_OK) != 0;
       d = base::PathDir(d)) {
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::FromErrno("mkdir " + *it);
    }
  }
  return base::WriteFile(path, data);
}

base::Result<> DirOverlay::Remove(const std::string& relative) const {
  const std::string path = base::JoinPath(dir_, relative);
  // On the overlay this leaves a whiteout in the upper layer; the host's file stays. A file
  // already absent counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("unlink " + path);
  }
  return base::Ok();
}

}  // namespace testing_support
