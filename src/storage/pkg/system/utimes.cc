/*
 * Sets the times of a path without following a final link; the NUL check comes first because the
 * system call would see the path cut short there.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/pkg/system/chtimes.h"

namespace storage::pkg::system {

base::Result<> LUtimesNano(const std::string& path, std::span<const struct timespec, 2> ts) {
  if (path.find('\0') != std::string::npos) return base::Error::Errno(EINVAL);
  if (::utimensat(AT_FDCWD, path.c_str(), ts.data(), AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOSYS) {
    return base::Error::FromErrno();
  }
  return base::Ok();
}

}  // namespace storage::pkg::system
