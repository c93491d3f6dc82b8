#include "storage/pkg/directory/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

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
      if (errno == ENOENT && path != root) return base::Ok();
      return base::Error::FromErrno("lstat " + path);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (st.st_size != 0 && seen.insert(st.st_ino).second) size += st.st_size;
      return base::Ok();
    }
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      if (errno == ENOENT && path != root) return base::Ok();
      return base::Error::FromErrno("open " + path);
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::Error::Errno(err, "readdirent " + path);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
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
