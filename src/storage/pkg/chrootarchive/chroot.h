#pragma once

// Confinement of an extraction child to its target directory.

#include <string>

#include "base/error.h"

namespace storage::pkg::chrootarchive {

// Makes `path` the process's root directory and working directory. In a
// user namespace it uses chroot alone; otherwise it enters a new mount
// namespace, makes "/" recursively private, bind-mounts `path` onto itself
// unless it is a mount point already, and pivots the root onto it, detaching
// the old root. When the bind mount or pivot_root is refused it falls back
// to chroot. Only for single-threaded children: it changes the whole
// process.
base::Result<> Chroot(const std::string& path);

// Whether `path` is the root of a mount.
bool IsMountPoint(const std::string& path);

namespace internal {
// pivot_root(2) as Chroot calls it; tests replace it to see the fallback.
using PivotRootFunc = int (*)(const char* new_root, const char* put_old);
void SetPivotRootForTesting(PivotRootFunc f);
}  // namespace internal

}  // namespace storage::pkg::chrootarchive
