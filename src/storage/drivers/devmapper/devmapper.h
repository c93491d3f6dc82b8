#pragma once

// Registration of the device-mapper thin-pool driver. Only its entry checks
// are here so far: Init reads the kernel's device-mapper driver version and
// fails as not supported when it cannot, so that driver selection goes on.
// The thin-pool device set itself is not part of this build; on a host whose
// kernel has device-mapper, Init fails as not supported too, saying so.

#include <memory>
#include <string>
#include <vector>

#include "storage/drivers/driver.h"

namespace storage::drivers::devmapper {

base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps);

// Parses a device-mapper driver version text such as "4.48.0".
base::Result<std::vector<int>> ParseDriverVersion(const std::string& version);

// Registers "devicemapper" in the process-wide registry.
void RegisterDriver();

}  // namespace storage::drivers::devmapper
