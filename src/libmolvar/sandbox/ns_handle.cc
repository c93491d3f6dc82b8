/*
 * Holds network namespaces open through descriptors and works out what a namespace path refers to.
 * A created namespace is kept alive by a bind mount on a file; its handle owns that mount and file
 * and removes them on Close, while a handle from Open owns only its descriptor. The free functions
 * work on paths alone and keep no state. IsNamespaceMount compares text, so it needs a path in
 * resolved form, such as ResolveNsPath gives.
 */
#include "libmolvar/sandbox/ns_handle.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/system/mkdir.h"

namespace libmolvar::sandbox {
namespace {

base::Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so it is
  // repeated. The 8 bytes Create asks for become 16 hex digits.
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

base::Result<std::shared_ptr<NsHandle>> NsHandle::Open(const std::string& path) {
  base::Fd fd = TRY(base::Open(path, O_RDONLY));
  return std::shared_ptr<NsHandle>(new NsHandle(path, std::move(fd), false));
}

base::Result<std::shared_ptr<NsHandle>> NsHandle::Create(const std::string& dir) {
  TRY(storage::pkg::system::MkdirAll(dir, 0755));
  std::string path = base::JoinPath(dir, "netns-" + TRY(RandomHex(8)));
  {
    // A bind mount needs an existing target. O_EXCL refuses a name that is already there, so no
    // other file gets covered.
    base::Fd placeholder = TRY(base::Open(path, O_RDONLY | O_CREAT | O_EXCL, 0444));
  }
  // unshare() moves only the calling thread; a thread of its own takes the
  // new namespace to its grave once the mount holds it.
  int err = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    // /proc/self/ns/net would be the namespace of the main thread, which has not moved, so the
    // path names this thread.
    std::string own = fmt::format("/proc/self/task/{}/ns/net", ::syscall(SYS_gettid));
    if (::mount(own.c_str(), path.c_str(), "none", MS_BIND, nullptr) != 0) err = errno;
  }).join();
  if (err != 0) {
    ::unlink(path.c_str());
    return base::Error::Errno(err, "creating a network namespace at " + path);
  }
  // Opened after the mount, so the descriptor refers to the namespace and not to the placeholder.
  auto fd = base::Open(path, O_RDONLY);
  if (!fd) {
    ::umount2(path.c_str(), MNT_DETACH);
    ::unlink(path.c_str());
    return fd.error();
  }
  return std::shared_ptr<NsHandle>(new NsHandle(path, std::move(*fd), true));
}

NsHandle::~NsHandle() { (void)Close(); }

int NsHandle::Fd() const {
  std::lock_guard lock(mu_);
  return fd_.get();
}

base::Result<> NsHandle::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  TRY(fd_.Close());
  closed_ = true;
  if (made_) {
    // The unmount goes first, because a file that is a mount point cannot be unlinked. EINVAL
    // means that nothing is mounted there any more, and ENOENT below that the file is gone; both
    // count as done.
    if (::umount2(path_.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
      return base::Error::FromErrno("unmount " + path_);
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno("remove " + path_);
    }
  }
  return base::Ok();
}

bool IsNetNs(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  if (fs.f_type != NSFS_MAGIC && fs.f_type != PROC_SUPER_MAGIC) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int type = ::ioctl(fd, NS_GET_NSTYPE);
  // Saved because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (type >= 0) return type == CLONE_NEWNET;
  // Kernels before 4.11 cannot tell the type; a namespace file is taken.
  return err == ENOTTY && fs.f_type == NSFS_MAGIC;
}

base::Result<std::string> ResolveNsPath(const std::string& path) {
  std::string p = path;
  if (!p.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Error::FromErrno("getwd");
    p = base::JoinPath(cwd, p);
  }
  p = base::CleanPath(p);
  int links = 0;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + p);
    if (!S_ISLNK(st.st_mode)) break;
    if (++links > 40) return base::Error::Errno(ELOOP, "resolving " + path);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return base::Error::FromErrno("readlink " + p);
    std::string target(buf, static_cast<size_t>(n));
    std::string next = target.starts_with('/') ? base::CleanPath(target)
                                               : base::JoinPath(base::PathDir(p), target);
    struct stat next_st, via_link;
    // /proc/42/ns/net reads as text like net:[4026531992], which names no file although the link
    // itself opens, so the path stays at the link. A dangling link fails stat too; the loop then
    // goes on and lstat reports ENOENT.
    if (::lstat(next.c_str(), &next_st) != 0 && errno == ENOENT &&
        ::stat(p.c_str(), &via_link) == 0) {
      break;  // the kernel's own link to an object that has no path
    }
    p = std::move(next);
  }
  char dir[PATH_MAX];
  // Only the parent goes through realpath, which resolves links among the directories and leaves a
  // kernel link alone: /proc/self/ns/net in process 42 becomes /proc/42/ns/net.
  std::string parent = base::PathDir(p);
  if (::realpath(parent.c_str(), dir) == nullptr) return base::Error::FromErrno("realpath " + parent);
  return base::JoinPath(dir, base::PathBase(p));
}

bool OnProcfs(const std::string& path) {
  struct statfs fs;
  // The directory is asked because statfs on the file itself would follow the kernel's link and
  // report nsfs.
  return ::statfs(base::PathDir(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

base::Result<bool> IsNamespaceMount(const std::string& path) {
  auto mounts = TRY(storage::pkg::mount::GetMounts());
  for (const auto& m : mounts) {
    if (m.Mountpoint == path && m.Fstype == "nsfs") return true;
  }
  return false;
}

}  // namespace libmolvar::sandbox
