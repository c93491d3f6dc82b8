#pragma once

// Test-only: a scratch btrfs file system on a loop device, for the tests
// of the btrfs driver and the driver conformance suite. Root only.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace storage::drivers::btrfs::testfs {

// Makes a sparse image file of `size` bytes inside `dir`, makes a btrfs file
// system in it and mounts it on `dir` itself through a loop device that
// detaches itself when the file system is unmounted. The caller unmounts
// `dir` (and whatever it mounted below) when done; the image file then shows
// again in `dir` and goes with it.
base::Result<> MountLoopBtrfs(const std::string& dir, int64_t size = int64_t{256} << 20);

// For the conformance suite's set-up hook: mounts a scratch btrfs on `root`
// and returns nothing, or the reason why the test has to be skipped.
std::string SetUpGraphRoot(const std::string& root);

}  // namespace storage::drivers::btrfs::testfs
