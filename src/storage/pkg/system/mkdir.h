#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace storage::pkg::system {

// Creates `path` and its missing parents with `mode` (the umask applies). An
// existing directory is no error; an existing non-directory fails with
// ENOTDIR. `sddl` is ignored on this platform (callers pass it empty).
base::Result<> MkdirAll(const std::string& path, mode_t mode, const std::string& sddl = {});

}  // namespace storage::pkg::system
