#include "storage/pkg/system/umask.h"

#include <sys/stat.h>

namespace storage::pkg::system {

base::Result<mode_t> Umask(mode_t newmask) { return ::umask(newmask); }

}  // namespace storage::pkg::system
