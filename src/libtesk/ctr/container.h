#pragma once

// The newer library's container: a placeholder whose every operation
// reports ErrNotImplemented. Only the runtime's image side works.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace libtesk::ctr {

// What every operation of a container, a pod and most of the runtime
// returns.
inline constexpr base::Sentinel ErrNotImplemented{"NOT IMPLEMENTED"};

class Container {
 public:
  base::Result<> Create();
  base::Result<> Start();
  base::Result<> Stop();
  base::Result<> Status();
  base::Result<> Kill(unsigned int signal);
  // Results: the command's output.
  base::Result<std::string> Exec(const std::vector<std::string>& cmd, bool tty, bool stdin);
  base::Result<std::string> Attach(bool noStdin, bool sigProxy);
  // Result: the mount point.
  base::Result<std::string> Mount();
  base::Result<> Export(const std::string& path);
  base::Result<storage::Image> Commit();
};

}  // namespace libtesk::ctr
