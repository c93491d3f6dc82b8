#pragma once

#include "base/error.h"

namespace storage::pkg::system {

// Never returned on Linux; the extraction code accepts it in place of
// success after setting the times of a symbolic link.
inline constexpr base::Sentinel ErrPlatformUnsupported{
    "platform and architecture is not supported"};

}  // namespace storage::pkg::system
