#pragma once

// The vfs graph driver: every layer is a plain directory holding the layer's
// whole tree, made by copying the parent's tree. It needs nothing from the
// kernel; its diffs come from NaiveDiffDriver.

#include <memory>
#include <string>
#include <vector>

#include "storage/drivers/driver.h"

namespace storage::drivers::vfs {

// Constructs the driver under `home` (options are ignored), wrapped in a
// NaiveDiffDriver with the same maps.
base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps);

// Registers "vfs" in the process-wide registry.
void RegisterDriver();

}  // namespace storage::drivers::vfs
