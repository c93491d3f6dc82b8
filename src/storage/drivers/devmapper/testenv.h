#pragma once

// Test-only: the thin-pool driver on the stand-in for the kernel's
// device-mapper (this kernel has none), for the driver's own tests and the
// driver conformance suite. Root only: the stand-in backs thin devices with
// real loop devices.

#include <string>

#include "storage/pkg/devicemapper/standin.h"

namespace storage::drivers::devmapper::testenv {

// Installs the stand-in with its world under `root`/"kernel" (the other
// fields of `options` as given), and timings short enough for tests: retry
// pauses of 1 ms, a deletion worker period of 20 ms, the grow mount point
// under `root`. Returns a reason to skip the test, or nothing.
std::string SetUpGraphRoot(const std::string& root, pkg::devicemapper::standin::Options options);
inline std::string SetUpGraphRoot(const std::string& root) { return SetUpGraphRoot(root, {}); }

// The installed stand-in; null before SetUpGraphRoot and after the tear-down.
pkg::devicemapper::standin::StandIn* StandIn();

// Removes the stand-in's devices and restores the library and timings.
// Call once the mounts below the root are gone.
void TearDownGraphRoot(const std::string& root);

}  // namespace storage::drivers::devmapper::testenv
