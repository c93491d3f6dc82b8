#pragma once

// Plain cgroup directories of the cgroup-v1 hierarchies, for placing the
// monitor into its sandbox's cgroup without systemd.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace oci::internal {

// One cgroup path made in every cgroup-v1 hierarchy of this host, without
// resource limits.
class V1Cgroup {
 public:
  // Creates `path` (absolute within each hierarchy) and its missing parents
  // in every v1 hierarchy that /proc/self/mountinfo shows (each hierarchy
  // once); cpuset directories get their parent's CPUs and memory nodes, as
  // processes could not join them otherwise. Fails when the host has no v1
  // hierarchy or a directory cannot be made; what was made stays.
  static base::Result<V1Cgroup> New(const std::string& path);

  // Moves the process into the cgroup of every hierarchy.
  base::Result<> Add(pid_t pid) const;
  // Removes the cgroup's own directory in every hierarchy (its parents
  // stay); fails while a process is in it. Returns the first failure.
  base::Result<> Delete() const;

  // The cgroup's directory in each hierarchy.
  const std::vector<std::string>& Dirs() const { return dirs_; }

 private:
  std::vector<std::string> dirs_;
};

}  // namespace oci::internal
