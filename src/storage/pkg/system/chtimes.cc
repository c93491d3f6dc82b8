/*
 * Sets a file's two timestamps with utimensat, after a range check on each that swaps a time out
 * of range for the epoch.
 */
#include "storage/pkg/system/chtimes.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace storage::pkg::system {

namespace {

bool Before(const struct timespec& a, const struct timespec& b) {
  // Nanoseconds count only when the seconds tie: {9223372036, 854775807} comes before {9223372037,
  // 0}.
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec IntoRange(struct timespec t) {
  if (Before(t, kUnixEpochTime) || Before(kUnixMaxTime, t)) return kUnixEpochTime;
  return t;
}

}  // namespace

base::Result<> Chtimes(const std::string& path, struct timespec atime, struct timespec mtime) {
  const struct timespec ts[2] = {IntoRange(atime), IntoRange(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return base::Error::FromErrno("chtimes " + path);
  }
  return base::Ok();
}

}  // namespace storage::pkg::system
