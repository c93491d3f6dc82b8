#pragma once

#include <time.h>

#include <span>
#include <string>

#include "base/error.h"

namespace storage::pkg::system {

// The range of times that Chtimes sets: the Unix epoch up to 2^63-1
// nanoseconds after it (2262-04-11 23:47:16.854775807 UTC), the times that
// a signed 64-bit nanosecond count can hold.
inline constexpr struct timespec kUnixEpochTime = {0, 0};
inline constexpr struct timespec kUnixMaxTime = {9223372036, 854775807};

// Sets the access and modification times of `path`, following symbolic
// links. A time before the epoch or after kUnixMaxTime is set as the epoch
// (not the bound); the bounds themselves are kept.
base::Result<> Chtimes(const std::string& path, struct timespec atime, struct timespec mtime);

// Sets the access and modification times (ts[0], ts[1]) of `path` itself,
// not following a final symbolic link. A kernel without the call (ENOSYS)
// counts as success; a path holding a NUL byte fails with EINVAL.
base::Result<> LUtimesNano(const std::string& path, std::span<const struct timespec, 2> ts);

}  // namespace storage::pkg::system
