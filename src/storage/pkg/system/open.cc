/*
 * Both functions forward to base::Open, one fixed to read-only, the other with the caller's flags
 * and mode.
 */
#include "storage/pkg/system/open.h"

#include <fcntl.h>

namespace storage::pkg::system {

base::Result<base::Fd> OpenSequential(const std::string& path) {
  return base::Open(path, O_RDONLY);
}

base::Result<base::Fd> OpenFileSequential(const std::string& path, int flags, unsigned mode) {
  return base::Open(path, flags, mode);
}

}  // namespace storage::pkg::system
