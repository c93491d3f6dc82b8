#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace storage::pkg::system {

// Sets the process's umask and returns the previous one. It applies to every
// task of the process; only the single-purpose layer-apply child calls it.
base::Result<mode_t> Umask(mode_t newmask);

// The process's umask, read from "/proc/self/status" without changing it
// (setting and restoring it would race with other threads creating files).
base::Result<mode_t> CurrentUmask();

}  // namespace storage::pkg::system
