/*
 * Drives vfs through Init in a fresh temporary directory and checks both the returned results and
 * what is left on disk. The fixture needs root and gives each test a home without layers. Trees
 * are written and read directly under HOME/dir, past the driver, so the tests also fix the on-disk
 * layout. Calls pass through the NaiveDiffDriver that Init puts around the driver.
 */
#include "storage/drivers/vfs/vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "testing/matchers.h"

namespace storage::drivers::vfs {
namespace {

using ::storage::drivers::drivertest::File;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();  // layer directories are given to the mapped root
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    home_ = root_.Join("vfs");
    auto driver = Init(home_, {"ignored=option"}, std::nullopt, std::nullopt);
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
  }

  // Returns 0 when stat fails, so a missing path cannot match the modes expected here. The mask
  // drops the file type: a directory's 040700 becomes 0700.
  mode_t Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  base::TempDir root_;
  std::string home_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(VfsTest, LayerWithoutParentIsAnEmptyDirectory) {
  EXPECT_EQ(driver_->String(), "vfs");
  EXPECT_EQ(Mode(home_), 0700u);
  ASSERT_OK(driver_->Create("base", "", "", {}));
  EXPECT_EQ(Mode(home_ + "/dir"), 0700u);
  EXPECT_EQ(Mode(home_ + "/dir/base"), 0755u);
  EXPECT_THAT(driver_->Get("base", ""), IsOkAndHolds(home_ + "/dir/base"));
  EXPECT_THAT(drivertest::ReadTree(home_ + "/dir/base"), IsOkAndHolds(IsEmpty()));
  EXPECT_OK(driver_->Put("base"));
  EXPECT_TRUE(driver_->Status().empty());
  EXPECT_THAT(driver_->Metadata("base"), IsOkAndHolds(IsEmpty()));
  EXPECT_TRUE(driver_->AdditionalImageStores().empty());
}

TEST_F(VfsTest, ChildStartsAsAnIndependentCopy) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  // Mode 0600 lets the test see that the copy carries permissions as well as content.
  ASSERT_OK(drivertest::WriteTree(home_ + "/dir/base", {File("inherited", "i", 0600)}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  auto child = drivertest::ReadTree(home_ + "/dir/child");
  ASSERT_OK(child);
  EXPECT_EQ((*child)["inherited"].content, "i");
  EXPECT_EQ((*child)["inherited"].mode, 0600u);

  ASSERT_OK(drivertest::WriteTree(home_ + "/dir/child", {File("only-child", "c")}));
  EXPECT_THAT(drivertest::ReadTree(home_ + "/dir/base"),
              IsOkAndHolds(Not(Contains(Key("only-child")))));
}

TEST_F(VfsTest, Failures) {
  EXPECT_THAT(driver_->Create("x", "", "", {{"size", "1G"}}),
              ErrorMessage(std::string("--storage-opt is not supported for vfs")));
  // The option check comes before any directory is made, so the refused layer leaves no trace.
  EXPECT_FALSE(driver_->Exists("x"));
  EXPECT_OK(driver_->Remove("never-created"));

  EXPECT_THAT(driver_->Create("orphan", "missing-parent", "", {}),
              ErrorMessage(testing::StartsWith("missing-parent: ")));
  EXPECT_THAT(driver_->Get("missing", ""), ErrnoIs(ENOENT));

  ASSERT_OK(driver_->Create("replaced", "", "", {}));
  // Swaps the layer for a regular file, so that stat succeeds and Get's directory check is what
  // fails. The rmdir works because the layer is still empty.
  ASSERT_EQ(::rmdir((home_ + "/dir/replaced").c_str()), 0);
  ASSERT_OK(base::WriteFile(home_ + "/dir/replaced", "not a dir"));
  EXPECT_THAT(driver_->Get("replaced", ""), ErrorMessage(home_ + "/dir/replaced: not a directory"));
}

TEST_F(VfsTest, RemoveOfDotDotLeavesTheHomeAlone) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  // Joined to HOME/dir, ".." would name the home and "../dir" the directory of all layers, so both
  // must be refused before anything is removed.
  EXPECT_THAT(driver_->Remove(".."), testing_support::ErrorIs(ErrInvalidLayerID));
  EXPECT_THAT(driver_->Remove("../dir"), testing_support::ErrorIs(ErrInvalidLayerID));
  EXPECT_TRUE(driver_->Exists("base"));
  EXPECT_EQ(Mode(home_), 0700u);
}

}  // namespace
}  // namespace storage::drivers::vfs
