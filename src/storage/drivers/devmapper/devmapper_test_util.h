#pragma once

// Test-only: a fixture that runs a device set or the driver in a temporary
// graph root over the stand-in for the kernel's device-mapper.

#include <sys/statfs.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "storage/drivers/devmapper/devmapper.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/testenv.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/fsdiff.h"
#include "testing/matchers.h"

namespace storage::drivers::devmapper {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

class OnStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    root_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "devmapper"));
    home_ = root_.Join("devicemapper");
    ASSERT_EQ(testenv::SetUpGraphRoot(root_.path(), StandInOptions()), "");
  }

  void TearDown() override {
    if (driver_) (void)driver_->Cleanup();
    driver_.reset();
    if (set_) (void)set_->Shutdown(home_);
    set_.reset();
    if (root_.path().empty()) return;
    drivertest::UnmountUnder(root_.path());
    testenv::TearDownGraphRoot(root_.path());
  }

  // What the stand-in is made with; tests override it.
  virtual pkg::devicemapper::standin::Options StandInOptions() { return {}; }
  pkg::devicemapper::standin::StandIn& Kernel() { return *testenv::StandIn(); }

  // Small and quick unless a test asks otherwise: ext4, a 512 MiB base.
  static std::vector<std::string> Opts(std::vector<std::string> extra = {}) {
    std::vector<std::string> out = {"dm.fs=ext4", "dm.basesize=512M"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  base::Result<> Start(const std::vector<std::string>& options) {
    set_ = TRY(DeviceSet::NewDeviceSet(home_, true, options, std::nullopt, std::nullopt));
    return base::Ok();
  }
  base::Result<> Restart(const std::vector<std::string>& options) {
    if (set_) TRY(set_->Shutdown(home_));
    set_.reset();
    return Start(options);
  }
  base::Result<> StartDriver(const std::vector<std::string>& options) {
    driver_ = TRY(Init(home_, options, std::nullopt, std::nullopt));
    return base::Ok();
  }
  base::Result<> RestartDriver(const std::vector<std::string>& options) {
    if (driver_) TRY(driver_->Cleanup());
    driver_.reset();
    return StartDriver(options);
  }
  // The thin-pool driver inside the naive-diff wrapper.
  Driver& Thin() {
    return dynamic_cast<Driver&>(dynamic_cast<NaiveDiffDriver&>(*driver_).Wrapped());
  }

  std::string Meta(const std::string& name) { return home_ + "/metadata/" + name; }
  base::Json ReadJson(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_OK(text);
    auto json = base::ParseJson(text.value_or("null"));
    EXPECT_OK(json);
    return json.value_or(base::Json());
  }

  // Bytes of the file system mounted at `path`.
  static uint64_t FsBytes(const std::string& path) {
    struct statfs st;
    if (::statfs(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
  }

  base::TempDir root_;
  std::string home_;
  std::unique_ptr<DeviceSet> set_;
  std::unique_ptr<drivers::Driver> driver_;
};

}  // namespace storage::drivers::devmapper
