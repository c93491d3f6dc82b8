/*
 * Wraps mknod, passing type, permission bits and device number through and turning a failure into
 * an errno error.
 */
#include "storage/pkg/system/mknod.h"

#include <sys/stat.h>

namespace storage::pkg::system {

base::Result<> Mknod(const std::string& path, uint32_t mode, uint64_t dev) {
  if (::mknod(path.c_str(), mode, static_cast<dev_t>(dev)) != 0) {
    return base::Error::FromErrno("mknod " + path);
  }
  return base::Ok();
}

}  // namespace storage::pkg::system
