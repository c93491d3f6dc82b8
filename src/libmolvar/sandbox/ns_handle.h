#pragma once

// Network namespaces as files: a handle on an open namespace, the creation
// of a namespace that persists as a file of its own, and the tests and path
// resolution that the sandbox's namespace links need.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "oci/container.h"

namespace libmolvar::sandbox {

// An open network namespace. Containers name it by its path (through
// oci::NetNsHandle); the sandbox that holds it closes it.
class NsHandle final : public oci::NetNsHandle {
 public:
  // Opens the namespace file at `path`, which the handle keeps as its path.
  // The open's error is returned unchanged.
  static base::Result<std::shared_ptr<NsHandle>> Open(const std::string& path);
  // Creates a new network namespace that persists as the file
  // "netns-" and 16 hexadecimal digits in `dir` (made with its parents when
  // missing): a bind mount of the namespace of a short-lived thread.
  static base::Result<std::shared_ptr<NsHandle>> Create(const std::string& dir);

  NsHandle(const NsHandle&) = delete;
  NsHandle& operator=(const NsHandle&) = delete;
  ~NsHandle() override;

  std::string Path() const override { return path_; }
  // The open descriptor; -1 once closed.
  int Fd() const;
  // Whether Create() made the file (and Close() therefore removes it).
  bool Made() const { return made_; }

  // Closes the descriptor. A namespace made by Create() is unmounted
  // (detached) and its file removed too. Closing again does nothing.
  base::Result<> Close();

 private:
  NsHandle(std::string path, base::Fd fd, bool made)
      : path_(std::move(path)), fd_(std::move(fd)), made_(made) {}

  const std::string path_;
  mutable std::mutex mu_;
  base::Fd fd_;
  const bool made_;
  bool closed_ = false;
};

// Whether `path` names a network namespace (a namespace file of the kernel
// whose type is "net"). A path that cannot be looked at, a missing one
// included, is not one.
bool IsNetNs(const std::string& path);

// Follows `path` while it is a symbolic link, each target taken relative to
// the link's own directory, and returns the absolute path it ends at, its
// directory with every link resolved. A link whose target is not a path,
// as the kernel's "/proc/PID/ns/net" ("net:[4026531833]"), is where the
// walk ends: it names the namespace itself. Fails with the failing look-up
// (ENOENT for a missing path, ELOOP after 40 links).
base::Result<std::string> ResolveNsPath(const std::string& path);

// Whether `path` lies on procfs, whose namespace entries belong to their
// processes and are not files that can be removed.
bool OnProcfs(const std::string& path);

// Whether `path` (resolved) is the mount point of a namespace bind mount
// (file system "nsfs") in this process's mount table.
base::Result<bool> IsNamespaceMount(const std::string& path);

}  // namespace libmolvar::sandbox
