// Driver selection over the built-in drivers on this host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/registration/register.h"
#include "testing/matchers.h"

namespace storage::drivers {
namespace {

using ::storage::drivers::drivertest::Dir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;

// Checks how New settles on a graph driver: by an explicit name, by a directory in the graph root
// named after a driver, or by walking a list until one is supported. SetUp gives each test a fresh
// root and finds out whether overlay works on this host. Tests whose expected result hangs on
// overlay or on a missing device-mapper skip themselves when the host does not fit. TearDown
// unmounts what the drivers left below the root.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    // SetUp runs for every test, but the function-local static makes the registration run once per
    // process.
    static const bool registered = (registration::RegisterBuiltinDrivers(), true);
    (void)registered;
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    // The probe has its own directory because a driver leaves its home behind, and an "overlay"
    // directory in root_ would count as a prior driver.
    auto probe = base::TempDir::Make();
    ASSERT_OK(probe);
    auto overlay = GetDriver("overlay", probe->path(), {}, std::nullopt, std::nullopt);
    overlay_supported_ = overlay.ok();
    if (overlay.ok()) (void)(*overlay)->Cleanup();
    // The probe directory goes out of scope when SetUp returns, so mounts below it have to go
    // first.
    drivertest::UnmountUnder(probe->path());
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped, when root_ may still be empty.
    if (!root_.path().empty()) drivertest::UnmountUnder(root_.path());
  }

  bool HostHasDeviceMapper() {
    auto misc = base::ReadFile("/proc/misc");
    // The leading space and the newline make this match a whole device name at the end of a line.
    // An unreadable file counts as present, so the tests that need device-mapper absent skip
    // rather than fail.
    return !misc.ok() || misc->find(" device-mapper\n") != std::string::npos;
  }

  base::TempDir root_;
  bool overlay_supported_ = false;
};

TEST_F(SelectionTest, BuiltinNamesAreRegistered) {
  for (const char* name : {"aufs", "btrfs", "devicemapper", "overlay", "overlay2", "vfs", "zfs"}) {
    EXPECT_TRUE(DefaultRegistry().Has(name)) << name;
  }
}

TEST_F(SelectionTest, PriorityWalkAndPriorDirectories) {
  if (!overlay_supported_) GTEST_SKIP() << "overlay is not supported here";
  std::string graph = root_.Join("graph");
  ASSERT_EQ(::mkdir(graph.c_str(), 0700), 0);
  const struct {
    std::string label;
    std::string name;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {"first supported of the list", "", {}, "overlay"},
      {"an overlay directory is prior", "", {"overlay"}, "overlay"},
      {"a vfs directory does not count", "", {"vfs"}, "overlay"},
      {"overlay2 directory: not in the list, walk picks overlay", "", {"overlay2"}, "overlay"},
      {"explicit name", "vfs", {}, "vfs"},
      {"explicit overlay2", "overlay2", {}, "overlay2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own root (graph/0, graph/1 and so on), since the home left by one driver
    // would steer the next selection.
    std::string g = graph + "/" + std::to_string(n++);
    ASSERT_EQ(::mkdir(g.c_str(), 0700), 0);
    for (const auto& d : c.dirs) ASSERT_EQ(::mkdir((g + "/" + d).c_str(), 0700), 0);
    auto driver = New(g, c.name, {}, std::nullopt, std::nullopt);
    ASSERT_OK(driver);
    EXPECT_EQ((*driver)->String(), c.want);
    struct stat st;
    EXPECT_EQ(::stat((g + "/" + c.want).c_str(), &st), 0) << "the home is root/" << c.want;
    (void)(*driver)->Cleanup();
  }
}

TEST_F(SelectionTest, NotSupportedDriversAreSkippedUntilVfs) {
  // On overlay, the overlay driver refuses its backing file system; the
  // device-mapper probe fails without the kernel driver, and the names no
  // package registered are not supported either, so vfs is left.
  if (HostHasDeviceMapper()) GTEST_SKIP() << "this host has device-mapper";
  if (!overlay_supported_) GTEST_SKIP() << "overlay is not supported here";
  ASSERT_OK(drivertest::WriteTree(
      root_.path(), {Dir("lower"), Dir("lower/graph"), Dir("upper"), Dir("work"), Dir("merged")}));
  std::string data =
      fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", root_.path());
  // The directory lower/graph shows up as merged/graph, which gives New a graph root that itself
  // lies on overlay.
  ASSERT_EQ(::mount("overlay", root_.Join("merged").c_str(), "overlay", 0, data.c_str()), 0);
  auto driver = New(root_.Join("merged/graph"), "", {}, std::nullopt, std::nullopt);
  ASSERT_OK(driver);
  EXPECT_EQ((*driver)->String(), "vfs");
}

TEST_F(SelectionTest, PriorDriverThatFailsIsNotSkipped) {
  if (HostHasDeviceMapper()) GTEST_SKIP() << "this host has device-mapper";
  // An empty directory is enough to make devicemapper the prior driver. Its failure is then
  // returned, where the plain walk would move on to the next name.
  ASSERT_EQ(::mkdir(root_.Join("devicemapper").c_str(), 0700), 0);
  auto driver = New(root_.path(), "", {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorIs(ErrDriverNotSupported));
  EXPECT_THAT(driver, ErrorMessage(HasSubstr("unable to determine version of device mapper")));
}

TEST_F(SelectionTest, TwoPriorDirectoriesAreAnError) {
  if (!overlay_supported_) GTEST_SKIP() << "overlay is not supported here";
  ASSERT_EQ(::mkdir(root_.Join("overlay").c_str(), 0700), 0);
  // Alone, an overlay2 directory does not sway the walk, but next to overlay it counts towards the
  // conflict and is named in the error.
  ASSERT_EQ(::mkdir(root_.Join("overlay2").c_str(), 0700), 0);
  auto driver = New(root_.path(), "", {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorMessage(AllOf(HasSubstr("contains several valid graphdrivers"),
                                         HasSubstr("overlay, overlay2"))));
}

TEST_F(SelectionTest, UnknownExplicitName) {
  auto driver = New(root_.path(), "no-such-driver", {}, std::nullopt, std::nullopt);
  // An explicit name has no fallback: the walk is not tried, and the error carries the name, the
  // root and the cause.
  EXPECT_THAT(driver, ErrorIs(ErrDriverNotSupported));
  EXPECT_THAT(driver, ErrorMessage("failed to GetDriver graph no-such-driver " + root_.path() +
                                   ": driver not supported"));
}

}  // namespace
}  // namespace storage::drivers
