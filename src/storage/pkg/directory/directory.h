#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace storage::pkg::directory {

// The disk usage of the tree at `dir`: the sizes of its entries other than
// directories, a hard-linked file once (by inode number), symbolic links by
// the length of their target, not followed. An entry that disappears during
// the walk is skipped; any other failure, or a missing `dir`, is returned.
base::Result<int64_t> Size(const std::string& dir);

}  // namespace storage::pkg::directory
