#pragma once

// Lexical path helpers shared by the store's files.

#include "base/path.h"

namespace storage::internal {

using base::CleanPath;
using base::IsPathElement;
using base::JoinPath;

}  // namespace storage::internal
