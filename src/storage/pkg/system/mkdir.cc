#include "storage/pkg/system/mkdir.h"

#include <sys/stat.h>

namespace storage::pkg::system {

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<> MkdirAll(const std::string& path, mode_t mode, const std::string& /*sddl*/) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::Errno(ENOTDIR, "mkdir " + path);
  }
  // Trailing slashes, then the last element, give the parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    TRY(MkdirAll(path.substr(0, parent_end), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or the name ends in "/.".
    if (IsDir(path)) return base::Ok();
    return base::Error::Errno(err, "mkdir " + path);
  }
  return base::Ok();
}

}  // namespace storage::pkg::system
