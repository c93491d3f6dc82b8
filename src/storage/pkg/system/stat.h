#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace storage::pkg::system {

// The part of a file's status that tree comparison and tar code compare.
class StatT {
 public:
  StatT() = default;
  StatT(uint32_t mode, uint32_t uid, uint32_t gid, uint64_t rdev, int64_t size,
        struct timespec mtim)
      : mode_(mode), uid_(uid), gid_(gid), rdev_(rdev), size_(size), mtim_(mtim) {}
  static StatT FromStat(const struct stat& st) {
    return StatT(st.st_mode, st.st_uid, st.st_gid, st.st_rdev, st.st_size, st.st_mtim);
  }

  uint32_t Mode() const { return mode_; }
  uint32_t UID() const { return uid_; }
  uint32_t GID() const { return gid_; }
  uint64_t Rdev() const { return rdev_; }
  int64_t Size() const { return size_; }
  struct timespec Mtim() const { return mtim_; }

 private:
  uint32_t mode_ = 0;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  uint64_t rdev_ = 0;
  int64_t size_ = 0;
  struct timespec mtim_ = {0, 0};
};

// The status of `path` itself (a final symbolic link is not followed).
base::Result<StatT> Lstat(const std::string& path);

}  // namespace storage::pkg::system
