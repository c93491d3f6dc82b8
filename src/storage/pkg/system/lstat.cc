/*
 * Reads a path's status with lstat and narrows it to a StatT, or reports errno.
 */
#include "storage/pkg/system/stat.h"

namespace storage::pkg::system {

base::Result<StatT> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + path);
  return StatT::FromStat(st);
}

}  // namespace storage::pkg::system
