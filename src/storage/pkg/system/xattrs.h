#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace storage::pkg::system {

// Returns the value of the extended attribute `attr` of `path` itself (a
// final symbolic link is not followed), or no value when it is not set.
base::Result<std::optional<std::string>> Lgetxattr(const std::string& path,
                                                   const std::string& attr);

// lsetxattr(2) with `flags` unchanged.
base::Result<> Lsetxattr(const std::string& path, const std::string& attr, std::string_view data,
                         int flags);

}  // namespace storage::pkg::system
