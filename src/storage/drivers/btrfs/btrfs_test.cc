/*
 * Exercises the btrfs storage driver against a real btrfs file system, apart from two tests that
 * cover option parsing and a home directory on another file system. The fixture mounts a fresh
 * loop-backed btrfs for each test, Open starts a driver on it, and Subvolume gives the path where
 * a layer is expected. Results are checked from outside the driver as well, through stat, file
 * contents and the btrfs command line tool. Driver tests need root and are skipped without it.
 * Teardown has to release the driver's own mount before the file system under it can go.
 */
#include "storage/drivers/btrfs/btrfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/drivers/btrfs/testfs.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/fsdiff.h"
#include "testing/matchers.h"

namespace storage::drivers::btrfs {
namespace {

using ::storage::drivers::drivertest::File;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// Keys match in any letter case, blanks around the equals sign are ignored and the last of several
// values wins: 1G followed by 512m gives 512 << 20 = 536870912. The separate given flag is what
// tells an explicit 0 from no option at all, since both leave min_space at 0.
TEST(BtrfsOptionsTest, ParseOptions) {
  const struct {
    std::vector<std::string> options;
    uint64_t min_space;
    bool given;
  } cases[] = {
      {{}, 0, false},
      {{"btrfs.min_space=10G"}, uint64_t{10} << 30, true},
      {{"BTRFS.MIN_SPACE=10G"}, uint64_t{10} << 30, true},
      {{"btrfs.min_space=1G", "btrfs.min_space = 512m"}, uint64_t{512} << 20, true},
      {{"btrfs.min_space=0"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    auto opts = ParseOptions(c.options);
    ASSERT_OK(opts);
    EXPECT_EQ(opts->min_space, c.min_space);
    EXPECT_EQ(opts->min_space_given, c.given);
  }
  // A valid option in front does not hide a bad one after it. The unknown key is reported in lower
  // case, so Foo.Bar comes back as foo.bar.
  EXPECT_THAT(ParseOptions({"btrfs.min_space=1G", "Foo.Bar=1"}),
              ErrorMessage("Unknown option foo.bar"));
  EXPECT_THAT(ParseOptions({"btrfs.min_space=lots"}), ErrorMessage("invalid size: 'lots'"));
  EXPECT_THAT(ParseOptions({"btrfs.min_space"}), ErrorMessage(HasSubstr("btrfs.min_space")));
}

// Holds only where the temporary directory itself is not on btrfs. The home does not exist when
// Init is called, so the check has to work from an existing directory above it, and the closing
// stat proves that the refusal came before anything was created.
TEST(BtrfsInitTest, HomeNotOnBtrfsIsAPrerequisiteFailure) {
  auto root = base::TempDir::Make();
  ASSERT_OK(root);
  std::string home = root->Join("btrfs");
  auto driver = Init(home, {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorIs(ErrDriverPrerequisites));
  EXPECT_THAT(driver, ErrorMessage(HasSubstr("\"" + home + "\" is not on a btrfs filesystem")));
  struct stat st;
  EXPECT_NE(::stat(home.c_str(), &st), 0) << "nothing is made on a refused file system";
}

// The quota-group limit on referenced bytes of a subvolume as btrfs-progs
// reports it ("none" or a byte count), or the tool's failure.
base::Result<std::string> MaxReferenced(const std::string& path) {
  // With -r the limit on referenced bytes is the fourth column, --raw prints plain byte counts
  // instead of rounded units, and -f narrows the list to the group of this path.
  auto out = base::Run(
      {.path = "/usr/bin/btrfs", .args = {"btrfs", "qgroup", "show", "-r", "--raw", "-f", path}});
  if (!out.ok()) return out.error();
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, rfer, excl, max_rfer;
    fields >> id >> rfer >> excl >> max_rfer;
    // Level 0 groups belong to single subvolumes and are written as 0/<subvolume id>. The test on
    // that prefix also steps over the heading lines, whatever their number.
    if (id.starts_with("0/")) return max_rfer;
  }
  return base::Error::New("no qgroup line in: " + out->out);
}

// Quota is a property of the whole file system, so any path on it will do. The answer rests on the
// tool failing while quota is off; any other failure of the tool reads as off too.
bool QuotaEnabled(const std::string& path) { return MaxReferenced(path).ok(); }

// Each test gets its own btrfs on a loop device, mounted on the graph root
// inside the test binary's private mount namespace.
class BtrfsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here still leads to TearDown, which therefore has to cope with
    // a null driver_ and an empty root_ path.
    SKIP_UNLESS_ROOT();
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    // The file system covers the temporary directory itself, so home_ must be a path below it to
    // land on btrfs.
    ASSERT_OK(testfs::MountLoopBtrfs(root_.path()));
    home_ = root_.Join("btrfs");
  }
  void TearDown() override {
    // The order matters: Cleanup drops the driver's mount on the home, then the driver goes, and
    // only then is everything under the root unmounted. The temporary directory is removed later
    // still, when root_ is destroyed, by which time the image file is visible in it again.
    if (driver_) (void)driver_->Cleanup();
    driver_.reset();
    if (!root_.path().empty()) drivertest::UnmountUnder(root_.path());
  }

  // Needs the mount from SetUp. A test may call it again once it has cleaned up and reset the
  // earlier driver, to act as a later start on the same file system.
  void Open(const std::vector<std::string>& options = {}, IDMapList uids = std::nullopt,
            IDMapList gids = std::nullopt) {
    auto driver = Init(home_, options, uids, gids);
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
  }

  std::string Subvolume(const std::string& id) { return home_ + "/subvolumes/" + id; }

  base::TempDir root_;
  std::string home_;
  std::unique_ptr<Driver> driver_;
};

// Follows a layer from creation through a snapshot to the removal of its parent. The child has to
// see what the base held at the moment of the snapshot, and nothing written to the base
// afterwards.
TEST_F(BtrfsDriverTest, LayersAreSubvolumesAndSnapshotsAreIndependent) {
  Open();
  EXPECT_EQ(driver_->String(), "btrfs");
  EXPECT_THAT(driver_->Status(),
              ElementsAre(Pair("Build Version", "Btrfs v4.9.1"), Pair("Library Version", "102")));
  ASSERT_OK(driver_->Create("base", "", "", {}));
  auto base_path = driver_->Get("base", "");
  ASSERT_THAT(base_path, IsOkAndHolds(Subvolume("base")));
  EXPECT_FALSE(drivertest::IsMountPoint(*base_path)) << "nothing is mounted per layer";
  EXPECT_THAT(internal::IsSubvolume(*base_path), IsOkAndHolds(true));
  ASSERT_OK(drivertest::WriteTree(*base_path, {File("shared", "v1"), File("only-base", "b")}));
  ASSERT_OK(driver_->Put("base"));

  ASSERT_OK(driver_->Create("child", "base", "", {}));
  std::string child = Subvolume("child");
  EXPECT_THAT(internal::IsSubvolume(child), IsOkAndHolds(true));
  // The directory that holds the layers lies on the same btrfs but is an ordinary directory, so
  // IsSubvolume must look at more than the file system type.
  EXPECT_THAT(internal::IsSubvolume(home_ + "/subvolumes"), IsOkAndHolds(false));
  EXPECT_THAT(base::ReadFile(child + "/shared"), IsOkAndHolds("v1"));

  // Changes on either side stay on that side.
  ASSERT_OK(base::WriteFile(child + "/shared", "child", 0644));
  ASSERT_EQ(::unlink((child + "/only-base").c_str()), 0);
  ASSERT_OK(base::WriteFile(*base_path + "/later", "late", 0644));
  EXPECT_THAT(base::ReadFile(*base_path + "/shared"), IsOkAndHolds("v1"));
  EXPECT_THAT(base::ReadFile(*base_path + "/only-base"), IsOkAndHolds("b"));
  struct stat st;
  EXPECT_NE(::stat((child + "/later").c_str(), &st), 0);

  // The parent can go while its snapshot stays.
  ASSERT_OK(driver_->Remove("base"));
  EXPECT_FALSE(driver_->Exists("base"));
  EXPECT_TRUE(driver_->Exists("child"));
  EXPECT_THAT(base::ReadFile(child + "/shared"), IsOkAndHolds("child"));
}

// A missing layer surfaces as ENOENT from Remove, Get and Create alike, and a Create that fails on
// its parent leaves no child behind. A plain file in a layer's place is a different case, with its
// own message naming the path.
TEST_F(BtrfsDriverTest, MissingLayersAndParents) {
  Open();
  EXPECT_THAT(driver_->Remove("nope"), ErrnoIs(ENOENT));
  EXPECT_THAT(driver_->Get("nope", ""), ErrnoIs(ENOENT));
  EXPECT_THAT(driver_->Create("child", "nope", "", {}), ErrnoIs(ENOENT));
  EXPECT_FALSE(driver_->Exists("child"));
  ASSERT_OK(base::WriteFile(home_ + "/subvolumes/file", "", 0644));
  EXPECT_THAT(driver_->Create("child", "file", "", {}),
              ErrorMessage(Subvolume("file") + ": not a directory"));
  EXPECT_THAT(driver_->Get("file", ""), ErrorMessage(Subvolume("file") + ": not a directory"));
}

// Makes a subvolume the way a container might inside its layer.
void MakeSubvolume(const std::string& path) {
  auto made = base::Run({.path = "/usr/bin/btrfs", .args = {"btrfs", "subvolume", "create", path}});
  ASSERT_OK(made);
}

TEST_F(BtrfsDriverTest, NestedSubvolumesAreRemovedDeepestFirst) {
  Open();
  ASSERT_OK(driver_->Create("layer", "", "", {}));
  std::string layer = Subvolume("layer");
  ASSERT_OK(drivertest::WriteTree(layer, {drivertest::Dir("a"), drivertest::Dir("a/b")}));
  // Two deep, next to a plain directory and under one.
  MakeSubvolume(layer + "/a/b/outer");
  MakeSubvolume(layer + "/a/b/outer/inner");
  ASSERT_OK(base::WriteFile(layer + "/a/b/outer/inner/data", "x", 0644));
  MakeSubvolume(layer + "/sibling");
  // A btrfs destroy of a subvolume that still holds another fails, so the
  // removal only succeeds when every nested one went first.
  ASSERT_OK(driver_->Remove("layer"));
  EXPECT_FALSE(driver_->Exists("layer"));
  // The file system is new and held only this layer, so an empty listing proves that the layer and
  // its three nested subvolumes are all gone. Exists alone would only speak for the layer's own
  // path.
  auto list = base::Run({.path = "/usr/bin/btrfs", .args = {"btrfs", "subvolume", "list", home_}});
  ASSERT_OK(list);
  EXPECT_EQ(list->out, "") << "no subvolume is left behind";
}

// Sizes are binary multiples: 1G must arrive in the quota group as 1 << 30 = 1073741824 and 512M
// as 512 << 20 = 536870912. Switching quota on for one layer leaves the layers made before it
// without a limit.
TEST_F(BtrfsDriverTest, SizeOptionSetsTheQuotaGroupLimit) {
  Open();
  ASSERT_OK(driver_->Create("plain", "", "", {}));
  EXPECT_FALSE(QuotaEnabled(home_)) << "quota is only switched on when a size is asked for";

  // Only the lower-case key is looked at; alone, another spelling is no
  // request at all.
  ASSERT_OK(driver_->Create("capital", "", "", {{"Size", "1G"}}));
  EXPECT_FALSE(QuotaEnabled(home_));

  ASSERT_OK(driver_->Create("sized", "", "", {{"size", "1G"}}));
  EXPECT_THAT(MaxReferenced(Subvolume("sized")), IsOkAndHolds("1073741824"));
  EXPECT_THAT(MaxReferenced(Subvolume("plain")), IsOkAndHolds("none"));

  // A snapshot gets its own limit.
  ASSERT_OK(driver_->Create("sized-child", "sized", "", {{"size", "512M"}}));
  // Both are read again because the child's smaller limit must neither be replaced by the parent's
  // nor change it.
  EXPECT_THAT(MaxReferenced(Subvolume("sized-child")), IsOkAndHolds("536870912"));
  EXPECT_THAT(MaxReferenced(Subvolume("sized")), IsOkAndHolds("1073741824"));

  // Failures after the subvolume was made leave it in place.
  EXPECT_THAT(driver_->Create("extra", "", "", {{"size", "1G"}, {"foo", "1"}}),
              ErrorMessage("Unknown option foo"));
  EXPECT_TRUE(driver_->Exists("extra"));
  EXPECT_THAT(driver_->Create("zero", "", "", {{"size", "0"}}),
              ErrorMessage("btrfs: invalid storage size: 0 B"));
  EXPECT_THAT(driver_->Create("junk", "", "", {{"size", "big"}}),
              ErrorMessage("invalid size: 'big'"));
  EXPECT_TRUE(driver_->Exists("junk"));
}

// The minimum alone turns quota on at start, before any layer asks for a size. The message shows
// it in decimal units, so 2G = 2147483648 bytes reads as 2.147 GB.
TEST_F(BtrfsDriverTest, MinSpaceSwitchesQuotaOnAndBoundsTheSize) {
  Open({"BTRFS.MIN_SPACE=2G"});
  EXPECT_TRUE(QuotaEnabled(home_));
  EXPECT_THAT(driver_->Create("small", "", "", {{"size", "1G"}}),
              ErrorMessage("btrfs: storage size cannot be less than 2.147 GB"));
  // The refused layer still exists, since its subvolume is made before the size is checked, but no
  // limit was set on it.
  EXPECT_THAT(MaxReferenced(Subvolume("small")), IsOkAndHolds("none"));
  ASSERT_OK(driver_->Create("big", "", "", {{"size", "3G"}}));
  EXPECT_THAT(MaxReferenced(Subvolume("big")), IsOkAndHolds("3221225472"));
}

TEST_F(BtrfsDriverTest, CleanupUnmountsTheHomeAndKeepsEveryLimit) {
  Open();
  EXPECT_TRUE(drivertest::IsMountPoint(home_)) << "the home is made private";
  ASSERT_OK(driver_->Create("sized", "", "", {{"size", "1G"}}));
  ASSERT_OK(driver_->Cleanup());
  driver_.reset();
  EXPECT_FALSE(drivertest::IsMountPoint(home_));
  // Another user of the file system (or this store, opened again) still
  // has its limit.
  EXPECT_THAT(MaxReferenced(Subvolume("sized")), IsOkAndHolds("1073741824"));

  // A second driver on the same file system finds quota on and sets limits.
  Open();
  ASSERT_OK(driver_->Create("again", "", "", {{"size", "2G"}}));
  EXPECT_THAT(MaxReferenced(Subvolume("again")), IsOkAndHolds("2147483648"));
}

TEST_F(BtrfsDriverTest, OwnersFollowTheIDMaps) {
  // Maps 65536 ids starting at 0 to host ids starting at 100000, so root inside a container is
  // 100000 + 0 on the host. The home, the directory of layers, a fresh layer and a snapshot must
  // all carry that owner.
  IDMapList maps = std::vector<pkg::idtools::IDMap>{{0, 100000, 65536}};
  Open({}, maps, maps);
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  for (const std::string& path :
       {home_, home_ + "/subvolumes", Subvolume("base"), Subvolume("child")}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 100000u);
    EXPECT_EQ(st.st_gid, 100000u);
  }
}

// The driver has no diff code of its own in play here: Init hands back a NaiveDiffDriver, which
// compares directory trees.
TEST_F(BtrfsDriverTest, DiffsComeFromTheNaiveWrapper) {
  Open();
  EXPECT_NE(dynamic_cast<NaiveDiffDriver*>(driver_.get()), nullptr);
  ASSERT_OK(driver_->Create("base", "", "", {}));
  base::io::OwnedStringReader tar(drivertest::MakeTar({File("a", "1"), File("b", "22")}));
  // The result counts file contents only, 1 byte in a and 2 in b, not the size of the tar stream.
  EXPECT_THAT(driver_->ApplyDiff("base", "", tar), IsOkAndHolds(3));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  ASSERT_OK(base::WriteFile(Subvolume("child") + "/c", "333", 0644));
  EXPECT_THAT(
      driver_->Changes("child", "base"),
      IsOkAndHolds(ElementsAre(pkg::archive::Change{"/c", pkg::archive::ChangeType::ChangeAdd})));
  // Only the added file c counts, with its 3 bytes; a and b came with the snapshot and are
  // unchanged.
  EXPECT_THAT(driver_->DiffSize("child", "base"), IsOkAndHolds(3));
}

}  // namespace
}  // namespace storage::drivers::btrfs
