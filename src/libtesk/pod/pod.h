#pragma once

// The newer library's pod: a placeholder whose every operation reports
// ctr::ErrNotImplemented.

#include <vector>

#include "base/error.h"
#include "libtesk/ctr/container.h"

namespace libtesk::pod {

class Pod {
 public:
  base::Result<> Start();
  base::Result<> Stop();
  base::Result<> Status();
  base::Result<> Kill(unsigned int signal);
  base::Result<std::vector<ctr::Container>> GetContainers();
};

}  // namespace libtesk::pod
