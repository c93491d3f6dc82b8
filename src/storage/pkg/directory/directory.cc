/*
 * Sums the sizes of everything but directories under a root, by a depth-first walk with lstat.
 * Size starts a fresh Walk, whose running total and set of seen inodes are shared by the recursive
 * visits.
 */
#include "storage/pkg/directory/directory.h"

#include <sys/stat.h>

#include <unordered_set>
#include <vector>

#include "base/fd.h"

namespace storage::pkg::directory {

namespace {

struct Walk {
  std::string root;
  std::unordered_set<ino_t> seen;
  int64_t size = 0;

  // Visits `path` and, for a directory, its entries in ascending byte order.
  base::Result<> Visit(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // An entry below the root may vanish after its name was read; a missing root is an error.
      if (errno == ENOENT && path != root) return base::Ok();
      return base::Error::FromErrno("lstat " + path);
    }
    if (!S_ISDIR(st.st_mode)) {
      // Empty files add nothing, so their inodes are not remembered.
      if (st.st_size != 0 && seen.insert(st.st_ino).second) size += st.st_size;
      return base::Ok();
    }
    auto names = base::ReadDirNames(path);
    if (!names.ok()) {
      if (names.error().IsNotExist() && path != root) return base::Ok();
      return names.error();
    }
    for (const std::string& name : *names) {
      TRY(Visit(path.back() == '/' ? path + name : path + "/" + name));
    }
    return base::Ok();
  }
};

}  // namespace

base::Result<int64_t> Size(const std::string& dir) {
  Walk w{.root = dir};
  TRY(w.Visit(dir));
  return w.size;
}

}  // namespace storage::pkg::directory
