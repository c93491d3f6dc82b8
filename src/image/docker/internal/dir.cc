/*
 * Drains a directory stream into a vector and closes it before a read error is reported, so a
 * failed read yields no partial list.
 */
#include "image/docker/internal/dir.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include "base/fd.h"

namespace image::docker::internal {

base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool sorted) {
  base::Fd fd = TRY(base::Open(dir, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return base::Error::FromErrno("open " + dir);
  fd.Release();  // owned by the stream now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Error::Errno(err, "readdirent " + dir);
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

}  // namespace image::docker::internal
