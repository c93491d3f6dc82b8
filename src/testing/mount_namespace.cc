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
  if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Error::FromErrno("making / private");
  }
  return base::Ok();
}

base::Result<std::unique_ptr<EtcOverlay>> EtcOverlay::Mount() {
  std::unique_ptr<EtcOverlay> etc(new EtcOverlay(TRY(base::TempDir::Make({}, "etc-overlay"))));
  // The upper layer on a tmpfs: overlay refuses some file systems as upper.
  const std::string& dir = etc->dir_.path();
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return base::Error::FromErrno("mounting a tmpfs on " + dir);
  }
  etc->mounted_tmpfs_ = true;
  const std::string upper = base::JoinPath(dir, "upper");
  const std::string work = base::JoinPath(dir, "work");
  for (const std::string& d : {upper, work}) {
    if (::mkdir(d.c_str(), 0755) != 0) return base::Error::FromErrno("mkdir " + d);
  }
  const std::string data = fmt::format("lowerdir=/etc,upperdir={},workdir={}", upper, work);
  if (::mount("overlay", "/etc", "overlay", 0, data.c_str()) != 0) {
    return base::Error::FromErrno("mounting an overlay on /etc");
  }
  etc->mounted_etc_ = true;
  return etc;
}

EtcOverlay::~EtcOverlay() {
  if (mounted_etc_) (void)::umount2("/etc", MNT_DETACH);
  if (mounted_tmpfs_) (void)::umount2(dir_.path().c_str(), MNT_DETACH);
}

base::Result<> EtcOverlay::Write(const std::string& relative, std::string_view data) const {
  const std::string path = base::JoinPath("/etc", relative);
  std::string dir = base::PathDir(path);
  // Each missing level, top down.
  std::vector<std::string> missing;
  for (std::string d = dir; d != "/etc" && ::access(d.c_str(), F_OK) != 0; d = base::PathDir(d)) {
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::FromErrno("mkdir " + *it);
    }
  }
  return base::WriteFile(path, data);
}

base::Result<> EtcOverlay::Remove(const std::string& relative) const {
  const std::string path = base::JoinPath("/etc", relative);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("unlink " + path);
  }
  return base::Ok();
}

}  // namespace testing_support
