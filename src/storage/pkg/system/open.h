#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace storage::pkg::system {

// Opens `path` for reading.
base::Result<base::Fd> OpenSequential(const std::string& path);
// Opens `path` with `flags`, creating it with `mode` where the flags ask.
base::Result<base::Fd> OpenFileSequential(const std::string& path, int flags, unsigned mode);

}  // namespace storage::pkg::system
