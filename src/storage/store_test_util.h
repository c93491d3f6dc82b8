#pragma once

// Test-only helpers of the store's tests: a driver with additional image
// stores that needs no root, stores opened in temporary roots, and the
// helper processes of the tests across processes.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/temp.h"
#include "storage/store.h"

namespace storage::storetest {

// "vfsro": vfs whose layers may also live in additional image stores, named
// by the options "vfsro.imagestore=PATH" (the layers of such a store are in
// PATH/vfsro/dir/ID, as a store opened there with this driver keeps them).
inline constexpr char kVfsRO[] = "vfsro";

// Registers kVfsRO in the process-wide registry.
void RegisterTestDrivers();

// The entry point under which the cross-process tests start helpers.
inline constexpr char kHelperEntryPoint[] = "storage-store-test-helper";
void RegisterHelperEntryPoint();

// The IDs of the records of the "crash-ops" helper: each is 64 times one
// character (CrashID).
inline std::string CrashID(char c) { return std::string(64, c); }
inline constexpr char kCrashBase = '1';   // a layer with content
inline constexpr char kCrashSpare = '2';  // an empty layer, deleted later
inline constexpr char kCrashTop = '3';    // a layer with content on the base
inline constexpr char kCrashImage = '9';  // an image on the top layer
// Containers with their layers: the first two on the image, deleted later
// (DeleteContainer, then Delete), the third without an image, kept.
inline constexpr std::pair<char, char> kCrashContainers[] = {{'d', 'a'}, {'e', 'b'}, {'f', 'c'}};

// Opens a fresh store below `root` ("ROOT/graph", "ROOT/run") with the
// driver `driver` and the driver options `options`.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& root, const std::string& driver,
                                               std::vector<std::string> options = {});

// A fresh store per test below a temporary directory, on the driver that
// the parameter names; skipped where that driver cannot run. Tear-down
// shuts the store down with force and unmounts what is left below it.
class DriverStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  base::TempDir dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace storage::storetest
