#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace storage::pkg::system {

// mknod(2): `mode` holds the file type and permission bits.
base::Result<> Mknod(const std::string& path, uint32_t mode, uint64_t dev);

}  // namespace storage::pkg::system
