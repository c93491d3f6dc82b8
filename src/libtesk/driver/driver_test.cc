/*
 * Checks the driver lookups and the JSON record against real stores, one on vfs and one on
 * overlay. Each test opens its store in a temporary directory through the fixture, creates layers
 * and compares what the lookups report with the paths or emptiness expected. TearDown then shuts
 * the store down and clears mounts below that directory.
 */
#include "libtesk/driver/driver.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/registration/register.h"
#include "testing/matchers.h"

namespace libtesk::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing_support::ErrnoIs;
using testing_support::IsOkAndHolds;

class DriverTest : public ::testing::Test {
 protected:
  // A fresh store on `driver`; skips where the driver cannot run.
  void Open(const std::string& driver) {
    // The built-in drivers have to be registered before GetStore can find one by name.
    storage::drivers::registration::RegisterBuiltinDrivers();
    dir_ = base::TempDir::Make({}, "libtesk-driver").value();
    auto s = storage::GetStore({.RunRoot = dir_.Join("run"),
                                .GraphRoot = dir_.Join("graph"),
                                .GraphDriverName = driver});
    if (!s.ok() && storage::drivers::IsDriverNotSupported(s.error())) {
      GTEST_SKIP() << driver << " not supported here: " << s.error().Message();
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    // Both checks are needed because a test that skips before Open has neither a store nor a
    // directory. The store goes first, then mounts still left under the directory, while dir_
    // still holds the path.
    if (store_) (void)store_->Shutdown(true);
    if (!dir_.path().empty()) storage::drivers::drivertest::UnmountUnder(dir_.path());
  }

  base::TempDir dir_;
  std::shared_ptr<storage::Store> store_;
};

TEST_F(DriverTest, VfsHasNoMetadata) {
  Open("vfs");
  auto layer = store_->CreateLayer("", "", {}, "", false);
  ASSERT_TRUE(layer.ok()) << layer.error().Message();
  EXPECT_THAT(GetDriverName(*store_), IsOkAndHolds(std::string("vfs")));
  EXPECT_THAT(GetDriverMetadata(*store_, layer->ID), IsOkAndHolds(IsEmpty()));
  // An unset Data is written as null, not dropped; that differs from the empty map the lookup
  // above returns.
  EXPECT_THAT(base::ToJson(Data{.Name = "vfs"}),
              IsOkAndHolds(std::string(R"({"Name":"vfs","Data":null})")));
}

TEST_F(DriverTest, OverlayReportsItsDirectories) {
  SKIP_UNLESS_ROOT();
  Open("overlay");
  auto base_layer = store_->CreateLayer("", "", {}, "", false);
  ASSERT_TRUE(base_layer.ok()) << base_layer.error().Message();
  // The second layer sits on the first so that there is a lower directory to report.
  auto top = store_->CreateLayer("", base_layer->ID, {}, "", false);
  ASSERT_TRUE(top.ok()) << top.error().Message();
  EXPECT_THAT(GetDriverName(*store_), IsOkAndHolds(std::string("overlay")));

  const std::string home = dir_.Join("graph") + "/overlay/";
  auto meta = GetDriverMetadata(*store_, top->ID);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  // The map iterates in key order, so ElementsAre needs the pairs sorted by name. For LowerDir
  // only the leading path is pinned.
  EXPECT_THAT(*meta, ElementsAre(Pair("LowerDir", testing::StartsWith(home)),
                                 Pair("MergedDir", home + top->ID + "/merged"),
                                 Pair("UpperDir", home + top->ID + "/diff"),
                                 Pair("WorkDir", home + top->ID + "/work")));
  auto json = base::ToJson(Data{.Name = "overlay", .Data = *meta});
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, testing::StartsWith(R"({"Name":"overlay","Data":{"LowerDir":")"));
  // The driver's own error for a layer it does not have.
  EXPECT_THAT(GetDriverMetadata(*store_, std::string(64, 'f')), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace libtesk::driver
