#pragma once

// Path-safe file-system access below one directory. Every path is resolved
// as if the directory were the root: ".." stops at it and symbolic links,
// absolute ones included, are followed inside it, never out of it. No path
// is built by joining texts; every operation works on a descriptor of the
// parent directory and a single name.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/path.h"

namespace storage::pkg::archive::internal {

// The shortest lexically equivalent path ("a//b/../c/" is "a/c", "" is ".",
// "/.." is "/").
inline std::string LexClean(std::string_view path) { return base::CleanPath(path); }
// `dir` and `name` joined with one separator and cleaned ("" and "" give ".").
std::string LexJoin(std::string_view dir, std::string_view name);
// The directory part of a path, cleaned ("a/b" gives "a", "b" gives ".").
inline std::string LexDir(std::string_view path) { return base::PathDir(path); }
// The last element of a path ("a/b/" gives "b", "/" gives "/").
inline std::string LexBase(std::string_view path) { return base::PathBase(path); }
// The lexical path of `target` relative to `base`; fails when one is
// absolute and the other not.
base::Result<std::string> LexRel(std::string_view base, std::string_view target);
// Whether `path`, after cleaning, is `root` or lies below it ("/x/dir2" is
// not below "/x/dir"; every absolute path is below "/").
bool IsInside(std::string_view root, std::string_view path);

// Owner given to directories that MkdirAll creates.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// A directory below which all access stays.
class RootDir {
 public:
  // Opens `path` (followed: the caller's own path is trusted).
  static base::Result<RootDir> Open(const std::string& path);

  RootDir(RootDir&&) = default;
  RootDir& operator=(RootDir&&) = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the directory `rel` (relative to the root, "." for the root
  // itself) as an O_PATH descriptor.
  base::Result<base::Fd> OpenDir(std::string_view rel) const;

  // Opens `rel` like OpenDir, creating it and its missing ancestors first
  // with `mode`; each directory it creates gets `owner` when given.
  base::Result<base::Fd> MkdirAll(std::string_view rel, mode_t mode,
                                  std::optional<Owner> owner) const;

  // The directory `rel` through a small cache of descriptors. The caller
  // must Forget() the cache whenever it removes or replaces anything or
  // creates a symbolic link, since a cached directory may then no longer be
  // the one that the path names. With `create`, missing directories are
  // made as by MkdirAll. The descriptor stays valid until the next call.
  base::Result<int> Dir(std::string_view rel, std::optional<mode_t> create,
                        std::optional<Owner> owner);
  // The existing directory `rel`, through the same cache, when it is
  // reached without following any symbolic link, so that it is the
  // directory its text names; else (a link on the way, a missing or
  // unusable component, no openat2) none, and Dir gives the answer. The
  // descriptor is shared, so it may be kept past the next call.
  std::shared_ptr<const base::Fd> LexicalDir(std::string_view rel);
  void Forget() { cache_.clear(); }

 private:
  RootDir(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  base::Fd fd_;
  struct Cached {
    std::shared_ptr<base::Fd> fd;
    bool lexical;
  };
  void Remember(std::string key, base::Fd fd, bool lexical);

  std::unordered_map<std::string, Cached> cache_;
};

// Removes `name` in `dirfd` with everything below it, never following a
// symbolic link. A missing name is no error; a name that is not one plain
// element ("", ".", "..", or one holding "/") fails with EINVAL.
base::Result<> RemoveAllAt(int dirfd, const std::string& name);

// Resolution without openat2, component by component, as on kernels that
// lack it. Exposed so that tests run both resolvers over the same cases.
base::Result<base::Fd> OpenDirByComponents(int rootfd, std::string_view rel);
// Makes OpenDir use the component resolver (true) or openat2 where the
// kernel has it (false, the default).
void ForceComponentResolverForTesting(bool on);

}  // namespace storage::pkg::archive::internal
