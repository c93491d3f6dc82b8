#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace image::docker::internal {

// The names in a directory ("." and ".." left out), in the order the
// directory gives them, or sorted by bytes. Errors carry the errno and
// read "open DIR: CAUSE" or "readdirent DIR: CAUSE".
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool sorted);

}  // namespace image::docker::internal
