/*
 * Tests the overlay driver on two levels. The first tests call the option, kernel, file system and
 * short-name functions directly and need no mounts. Those built on OverlayTest run a real driver
 * on a temporary home, which takes root and a kernel with overlay, and are skipped otherwise. They
 * check results from outside the driver, by reading the layer files, the process's mount table and
 * the merged trees.
 */
#include "storage/drivers/overlay/overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "testing/matchers.h"

namespace storage::drivers::overlay {
namespace {

using ::storage::drivers::drivertest::Dir;
using ::storage::drivers::drivertest::File;
using ::storage::drivers::drivertest::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// ParseOptions looks at the disk, so the store cases use a real directory, a real file and a
// missing path. The cases cover both prefixes, mixed case, blanks around the equals sign, cleaning
// of "/./", and stores given by several options or by one list with commas.
TEST(OverlayOptionsTest, Table) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  ASSERT_OK(base::WriteFile(dir.Join("file"), ""));
  const struct {
    std::vector<std::string> options;
    bool override_check;
    std::vector<std::string> stores;
    std::string error;  // substring; empty for success
  } cases[] = {
      {{}, false, {}, ""},
      {{"overlay2.override_kernel_check=TRUE"}, true, {}, ""},
      {{"Overlay.Override_Kernel_Check = 1"}, true, {}, ""},
      {{"overlay.override_kernel_check=f"}, false, {}, ""},
      {{"overlay.override_kernel_check=yes"}, false, {}, "invalid boolean value \"yes\""},
      {{"overlay.imagestore=" + dir.path() + "/./", "overlay2.imagestore=/"},
       false,
       {dir.path(), "/"},
       ""},
      {{"overlay.imagestore=/," + dir.path()}, false, {"/", dir.path()}, ""},
      {{"overlay.imagestore=relative/dir"},
       false,
       {},
       "overlay: image path \"relative/dir\" is not absolute.  Can not be relative"},
      {{"overlay.imagestore=" + dir.Join("missing")},
       false,
       {},
       "overlay: Can't stat imageStore dir " + dir.Join("missing") + ": "},
      {{"overlay.imagestore=" + dir.Join("file")},
       false,
       {},
       "overlay: image path \"" + dir.Join("file") + "\" must be a directory"},
      {{"btrfs.min_space=10G"}, false, {}, "overlay: Unknown option btrfs.min_space"},
      {{"novalue"}, false, {}, "Unable to parse key/value option: novalue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    auto parsed = ParseOptions("overlay", c.options);
    // For a failing case only the message is compared; there is no parsed value to look at.
    if (!c.error.empty()) {
      EXPECT_THAT(parsed, ErrorMessage(HasSubstr(c.error)));
      continue;
    }
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->override_kernel_check, c.override_check);
    EXPECT_EQ(parsed->image_stores, c.stores);
  }
}

// The version 2.99.99 catches a comparison that looks at the parts separately: its minor numbers
// are high, yet it is older than 4.0.0. The override turns the refusal of 3.19.0 into success.
TEST(OverlayKernelTest, MultipleLowersNeedFourZero) {
  const struct {
    int k, maj, min;
    bool override_check, ok;
  } cases[] = {
      {3, 19, 0, false, false}, {3, 19, 0, true, true},  {4, 0, 0, false, true},
      {4, 0, 1, false, true},   {5, 10, 0, false, true}, {2, 99, 99, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{}.{} override={}", c.k, c.maj, c.min, c.override_check));
    auto r = CheckKernelVersion(c.k, c.maj, c.min, c.override_check);
    if (c.ok) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrDriverNotSupported));
      EXPECT_THAT(r, ErrorMessage(HasSubstr("kernel too old to provide multiple lowers")));
    }
  }
}

// The name "extfs" appears twice, once refused and once accepted, which shows that the magic
// number decides and the name only fills in the message.
TEST(OverlayBackingFsTest, RefusedFileSystems) {
  const struct {
    FsMagic magic;
    std::string name;
    bool refused;
  } cases[] = {
      {kFsMagicBtrfs, "btrfs", true}, {kFsMagicAufs, "aufs", true},
      {kFsMagicZfs, "zfs", true},     {kFsMagicOverlay, "overlay", true},
      {0x0000F15F, "extfs", true},    {kFsMagicExtfs, "extfs", false},
      {kFsMagicXfs, "xfs", false},    {kFsMagicTmpFs, "tmpfs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckBackingFS(c.magic, c.name);
    if (c.refused) {
      EXPECT_THAT(r, ErrorIs(ErrBackingFSUnsupported));
      EXPECT_THAT(r, ErrorMessage(HasSubstr("'overlay' is not supported over " + c.name)));
    } else {
      EXPECT_OK(r);
    }
  }
}

// Each name carries 130 random bits, so a repeat among 100 names would in practice mean that the
// generator is broken.
TEST(OverlayShortNameTest, Base32OfRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = GenerateID();
    EXPECT_THAT(id, MatchesRegex("[A-Z2-7]{26}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The mount table's super-block options of the mount at `path`.
std::string SuperOptions(const std::string& path) {
  // An empty result stands for both an unreadable table and a path that is not mounted; the
  // callers look for a substring, so either one fails the test.
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table.ok()) return {};
  std::istringstream in(*table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The fifth field of a mountinfo line is the mount point.
    std::string f[5];
    for (auto& x : f) fields >> x;
    if (f[4] != path) continue;
    // The number of optional fields before the " - " separator varies, so the type, source and
    // super-block options are read from behind it and not by a fixed position.
    auto sep = line.find(" - ");
    std::istringstream rest(line.substr(sep + 3));
    std::string type, source, opts;
    rest >> type >> source >> opts;
    return opts;
  }
  return {};
}

// Counts lines, so two mounts stacked on one path give 2, which a plain "is it mounted" check
// would miss. An unreadable table gives -1, which cannot pass for "not mounted".
int MountCount(const std::string& path) {
  int n = 0;
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table.ok()) return -1;
  std::istringstream in(*table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[5];
    for (auto& x : f) fields >> x;
    if (f[4] == path) ++n;
  }
  return n;
}

// On failure this returns the error text in angle brackets, not an empty string, so a failed
// comparison shows why the file could not be read.
std::string ReadOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  // Formatted: GCC 12 warns of an overlapping copy in `"<" + text`, which
  // cannot overlap (GCC bug 105329).
  return r.ok() ? *r : fmt::format("<{}>", r.error().Message());
}

// Gives each test a fresh temporary root with the driver's home in "overlay" below it. Files that
// must lie outside the home go directly into the root.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    home_ = root_.Join("overlay");
    auto driver = InitAsOverlay(home_, options_, std::nullopt, std::nullopt);
    // Missing overlay support skips the test, while another error fails it. The skip also covers a
    // temporary directory on a file system that the driver refuses, since IsDriverNotSupported
    // accepts that error too.
    if (!driver.ok() && IsDriverNotSupported(driver.error())) {
      GTEST_SKIP() << "overlay is not supported here: " << driver.error().Message();
    }
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
  }
  // Runs after a skipped SetUp as well, when the path may still be empty and there is nothing to
  // unmount. Mounts left by a failed test are taken down here, because a directory with a mount in
  // it cannot be deleted.
  void TearDown() override {
    driver_.reset();
    if (!root_.path().empty()) drivertest::UnmountUnder(root_.path());
  }

  // A failed assertion here ends only this helper, and the test goes on. The empty parent does no
  // harm, since ApplyDiff does not use it for unpacking.
  void Apply(const std::string& id, const std::vector<drivertest::Entry>& entries) {
    base::io::OwnedStringReader tar(drivertest::MakeTar(entries));
    ASSERT_OK(driver_->ApplyDiff(id, "", tar));
  }

  std::vector<std::string> options_;
  // Declared before driver_, so it is destroyed after it.
  base::TempDir root_;
  std::string home_;
  std::unique_ptr<Driver> driver_;
};

// Pins down the files and modes that Create leaves behind, because Get, Metadata and later runs
// depend on them.
TEST_F(OverlayTest, OnDiskLayout) {
  ::umask(022);
  // The umask set above makes the modes predictable: "lower" is written with 0666 and shows up as
  // 0644.
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  ASSERT_OK(driver_->Create("grandchild", "child", "", {}));

  std::string base_link = ReadOrEmpty(home_ + "/base/link");
  std::string child_link = ReadOrEmpty(home_ + "/child/link");
  EXPECT_THAT(base_link, MatchesRegex("[A-Z2-7]{26}"));
  EXPECT_THAT(child_link, MatchesRegex("[A-Z2-7]{26}"));

  // Read in one go, so the checks below all look at the same state of the home.
  auto home_tree = drivertest::ReadTree(home_);
  ASSERT_OK(home_tree);
  auto& t = *home_tree;
  EXPECT_EQ(t["l/" + base_link].kind, Kind::kSymlink);
  EXPECT_EQ(t["l/" + base_link].content, "../base/diff");
  EXPECT_EQ(t["l/" + child_link].content, "../child/diff");
  EXPECT_EQ(t["l"].mode, 0700u);
  // A layer without parent has only "diff" and "link".
  for (const char* absent : {"base/work", "base/merged", "base/lower"}) {
    EXPECT_THAT(t, Not(Contains(Key(absent))));
  }
  const struct {
    std::string path;
    Kind kind;
    mode_t mode;
  } want[] = {
      {"base", Kind::kDir, 0700},         {"base/diff", Kind::kDir, 0755},
      {"base/link", Kind::kFile, 0644},   {"child/work", Kind::kDir, 0700},
      {"child/merged", Kind::kDir, 0700}, {"child/lower", Kind::kFile, 0644},
  };
  // Presence is asserted first, because operator[] on a map would add a missing path and compare
  // its default values.
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    ASSERT_THAT(t, Contains(Key(w.path)));
    EXPECT_EQ(t[w.path].kind, w.kind);
    EXPECT_EQ(t[w.path].mode, w.mode);
  }
  // The chain grows at the front: the child names only base, and the grandchild names the child
  // and then base.
  EXPECT_EQ(t["child/lower"].content, "l/" + base_link);
  EXPECT_EQ(t["grandchild/lower"].content, "l/" + child_link + ":l/" + base_link);

  // Metadata turns the short links back into absolute "diff" paths in the same order, and leaves
  // "LowerDir" out for a layer without ancestors.
  auto meta = driver_->Metadata("grandchild");
  ASSERT_OK(meta);
  EXPECT_EQ((*meta)["LowerDir"], home_ + "/child/diff:" + home_ + "/base/diff");
  EXPECT_EQ((*meta)["UpperDir"], home_ + "/grandchild/diff");
  EXPECT_EQ((*meta)["WorkDir"], home_ + "/grandchild/work");
  EXPECT_EQ((*meta)["MergedDir"], home_ + "/grandchild/merged");
  EXPECT_THAT(driver_->Metadata("base"), IsOkAndHolds(Not(Contains(Key("LowerDir")))));
  auto magic = GetFSMagic(home_);
  ASSERT_OK(magic);
  EXPECT_THAT(driver_->Status(),
              ElementsAre(Pair("Backing Filesystem", FsName(*magic).value_or("<unknown>"))));

  // Remove does not look for descendants, so the child goes although the grandchild still names
  // it. Its directory and its own link disappear, and the link of base stays.
  ASSERT_OK(driver_->Remove("child"));
  auto after = drivertest::ReadTree(home_);
  ASSERT_OK(after);
  EXPECT_THAT(*after, Not(Contains(Key("l/" + child_link))));
  EXPECT_THAT(*after, Not(Contains(Key("child"))));
  EXPECT_THAT(*after, Contains(Key("l/" + base_link)));
}

// Joined onto "l", the planted content would lead from overlay/l two levels up to the victim
// directory beside the home. Remove has to leave that alone and still delete the layer.
TEST_F(OverlayTest, RemoveOnlyFollowsAPlainLinkName) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(drivertest::WriteTree(root_.path(), {Dir("victim"), File("victim/data", "v")}));
  // A damaged "link" file must not steer the removal out of "l".
  ASSERT_OK(base::WriteFile(home_ + "/base/link", "../../victim"));
  ASSERT_OK(driver_->Remove("base"));
  EXPECT_FALSE(driver_->Exists("base"));
  EXPECT_EQ(ReadOrEmpty(root_.Join("victim/data")), "v");
}

// The mount table shows the options as they were passed to the kernel, which makes it possible to
// check that the paths are relative.
TEST_F(OverlayTest, MountDataNamesDirectoriesRelativeToTheHome) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  std::string base_link = ReadOrEmpty(home_ + "/base/link");

  // Without parent the layer is used in place.
  EXPECT_THAT(driver_->Get("base", ""), IsOkAndHolds(home_ + "/base/diff"));
  // A layer used in place was never mounted, and its Put still has to succeed.
  EXPECT_OK(driver_->Put("base"));

  auto merged = driver_->Get("child", "");
  ASSERT_OK(merged);
  EXPECT_EQ(*merged, home_ + "/child/merged");
  std::string opts = SuperOptions(*merged);
  EXPECT_THAT(opts,
              HasSubstr("lowerdir=l/" + base_link + ",upperdir=child/diff,workdir=child/work"));
  // The kernel makes this directory during the mount. Without ID maps the driver's root is user 0,
  // so that is the expected owner.
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/child/work/work").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_OK(driver_->Put("child"));
  EXPECT_EQ(MountCount(*merged), 0);
}

// Two Gets share one mount, and only the second Put removes it. The mount table is read after each
// step, since the return values alone would not show a doubled or an early unmount.
TEST_F(OverlayTest, MountsAreCountedAndNeverDoubled) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  std::string merged = home_ + "/child/merged";

  ASSERT_OK(driver_->Get("child", ""));
  ASSERT_OK(driver_->Get("child", ""));
  EXPECT_EQ(MountCount(merged), 1);
  ASSERT_OK(driver_->Put("child"));
  EXPECT_EQ(MountCount(merged), 1) << "the first Put leaves the mount for the second user";
  ASSERT_OK(driver_->Put("child"));
  EXPECT_EQ(MountCount(merged), 0);

  // An unbalanced Put fails (nothing to unmount) and must not make the
  // following Gets mount twice.
  EXPECT_THAT(driver_->Put("child"), testing_support::ErrnoIs(EINVAL));
  ASSERT_OK(driver_->Get("child", ""));
  ASSERT_OK(driver_->Get("child", ""));
  EXPECT_EQ(MountCount(merged), 1);
  ASSERT_OK(driver_->Put("child"));
  ASSERT_OK(driver_->Put("child"));
  EXPECT_EQ(MountCount(merged), 0);
}

// The second driver has its own counter and knows of the first one's mount only from the file
// system.
TEST_F(OverlayTest, MountLeftByAnotherProcessCountsAsOneUser) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  std::string merged = home_ + "/child/merged";
  ASSERT_OK(driver_->Get("child", ""));
  // A second driver on the same home sees the mount on first sight.
  auto other = InitAsOverlay(home_, {}, std::nullopt, std::nullopt);
  ASSERT_OK(other);
  // The existing mount counts as one user and this Get as the second, so the driver returns the
  // path without mounting again.
  ASSERT_OK((*other)->Get("child", ""));
  EXPECT_EQ(MountCount(merged), 1);
  // Brings the second driver's count from 2 to 1, so the mount stays for the first driver, whose
  // own Put then removes it.
  ASSERT_OK((*other)->Put("child"));
  EXPECT_EQ(MountCount(merged), 1);
  ASSERT_OK(driver_->Put("child"));
  EXPECT_EQ(MountCount(merged), 0);
}

TEST_F(OverlayTest, LowerChainDepthIsLimited) {
  // 64-character IDs as the store makes them; 128 lower entries still give
  // mount data that fits into one page only because it is relative.
  auto id = [](int i) { return fmt::format("{:064x}", i + 1); };
  ASSERT_OK(driver_->Create(id(0), "", "", {}));
  // Put into the lowest layer, so that reading it through the deepest mount proves that the whole
  // chain is in use.
  ASSERT_OK(base::WriteFile(home_ + "/" + id(0) + "/diff/bottom", "b"));
  // Layer number i has i ancestors, so the last one has exactly 128, the most that is allowed.
  for (int i = 1; i <= kMaxDepth; ++i) ASSERT_OK(driver_->Create(id(i), id(i - 1), "", {}));

  auto deepest = id(kMaxDepth);
  auto lower = base::ReadFile(home_ + "/" + deepest + "/lower");
  ASSERT_OK(lower);
  // Entries are separated by colons, so there is one more entry than there are colons.
  EXPECT_EQ(std::count(lower->begin(), lower->end(), ':') + 1, kMaxDepth);

  // This child would need 129 entries. Create notices that only after making the directory, so the
  // checks that follow show that the directory was removed again.
  EXPECT_THAT(driver_->Create("too-deep", deepest, "", {}),
              ErrorMessage(std::string("max depth exceeded")));
  EXPECT_FALSE(driver_->Exists("too-deep"));
  struct stat st;
  EXPECT_NE(::lstat((home_ + "/too-deep").c_str(), &st), 0);

  // The data takes 3877 bytes here: 3711 for 128 entries of 28 characters with their colons, and
  // 166 for the option names and the two directories named by ID.
  auto merged = driver_->Get(deepest, "");
  ASSERT_OK(merged);
  std::string opts = SuperOptions(*merged);
  EXPECT_THAT(opts, HasSubstr("upperdir=" + deepest + "/diff"));
  // The same data with absolute lower paths would not fit.
  EXPECT_GT(static_cast<long>(kMaxDepth * (home_.size() + 1 + 28 + 1)), ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(ReadOrEmpty(*merged + "/bottom"), "b");
  ASSERT_OK(driver_->Put(deepest));
}

// The chain is as deep as in the previous test, and only the IDs are longer. They appear twice in
// the data, in the upper and the work directory, which brings it to 4149 bytes.
TEST_F(OverlayTest, MountDataLongerThanAPageIsRefused) {
  // IDs of 200 characters push a 128-deep chain's data over 4096 bytes.
  auto id = [](int i) { return fmt::format("{:0200x}", i + 1); };
  ASSERT_OK(driver_->Create(id(0), "", "", {}));
  for (int i = 1; i <= kMaxDepth; ++i) ASSERT_OK(driver_->Create(id(i), id(i - 1), "", {}));
  auto deepest = id(kMaxDepth);
  EXPECT_THAT(driver_->Get(deepest, ""),
              ErrorMessage(HasSubstr("cannot mount layer, mount label too large")));
  // The length is checked before the mount is tried, so nothing may be mounted at the layer's
  // path.
  EXPECT_EQ(MountCount(home_ + "/" + deepest + "/merged"), 0);
  // The failed Get left no count behind: a shallower layer still mounts.
  ASSERT_OK(driver_->Get(id(1), ""));
  EXPECT_EQ(MountCount(home_ + "/" + id(1) + "/merged"), 1);
  ASSERT_OK(driver_->Put(id(1)));
}

// The same deletion has two forms: ".wh." names in a tar and kernel markers on disk. ApplyDiff and
// Diff translate between them, and the mount shows whether the kernel accepts the result.
TEST_F(OverlayTest, WhiteoutsAreDevicesOnDiskAndAufsEntriesInDiffs) {
  ASSERT_OK(driver_->Create("base", "", "", {}));
  Apply("base", {Dir("d"), File("d/gone", "1"), File("d/keep", "2"), Dir("o"), File("o/old", "3")});
  ASSERT_OK(driver_->Create("child", "base", "", {}));
  // Deletes one file of "d", and marks "o" as opaque, which hides what base has in it, before
  // adding a new file there.
  base::io::OwnedStringReader tar(
      drivertest::MakeTar({Dir("d"), File("d/.wh.gone", ""), Dir("o"), File("o/.wh..wh..opq", ""),
                           File("o/new", "4")}));
  ASSERT_OK(driver_->ApplyDiff("child", "base", tar));

  std::string diff = home_ + "/child/diff";
  struct stat st;
  // The overlay file system marks a deleted file by a character device with number 0/0 under the
  // same name; the ".wh." name itself must not reach the disk.
  ASSERT_EQ(::lstat((diff + "/d/gone").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(0, 0));
  EXPECT_NE(::lstat((diff + "/d/.wh.gone").c_str(), &st), 0);
  // Zeroed and larger than the value, because lgetxattr does not add a null byte. The expected
  // return value of 1 is the length of "y".
  char value[8] = {};
  EXPECT_EQ(::lgetxattr((diff + "/o").c_str(), "trusted.overlay.opaque", value, sizeof(value)), 1);
  EXPECT_EQ(std::string(value), "y");
  EXPECT_NE(::lstat((diff + "/o/.wh..wh..opq").c_str(), &st), 0);

  auto stream = driver_->Diff("child", "base");
  ASSERT_OK(stream);
  auto entries = drivertest::ReadTar(**stream);
  // Closed before the entries are checked, so a failed read does not leave the stream open.
  ASSERT_OK((*stream)->Close());
  ASSERT_OK(entries);
  // The diff names the deletions in tar form and holds only what the child changed: "d/keep"
  // belongs to base and must not appear.
  EXPECT_THAT(*entries, Contains(Key("d/.wh.gone")));
  EXPECT_THAT(*entries, Contains(Key("o/.wh..wh..opq")));
  EXPECT_THAT(*entries, Contains(Key("o/new")));
  EXPECT_THAT(*entries, Not(Contains(Key("d/gone"))));
  EXPECT_THAT(*entries, Not(Contains(Key("d/keep"))));

  auto merged = driver_->Get("child", "");
  ASSERT_OK(merged);
  auto view = drivertest::ReadTree(*merged);
  // Put comes before the check of the view, so that a failed read does not leave the layer
  // mounted.
  ASSERT_OK(driver_->Put("child"));
  ASSERT_OK(view);
  EXPECT_THAT(*view, Not(Contains(Key("d/gone"))));
  EXPECT_THAT(*view, Not(Contains(Key("o/old"))));
  EXPECT_THAT(*view, Contains(Key("d/keep")));
}

// A layer that exists only in another store serves as the parent of a layer in the home, and the
// store must look the same afterwards.
TEST_F(OverlayTest, LayersOfAdditionalImageStoresAreUsedReadOnly) {
  auto store = ASSERT_OK_AND_GET(base::TempDir::Make());
  {
    // The store is filled by an ordinary driver with its home in STORE/overlay, the place where a
    // driver named "overlay" looks. The inner scope ends that driver before the store is used.
    auto store_driver = InitAsOverlay(store.Join("overlay"), {}, std::nullopt, std::nullopt);
    ASSERT_OK(store_driver);
    ASSERT_OK((*store_driver)->Create("shared", "", "", {}));
    base::io::OwnedStringReader tar(drivertest::MakeTar({File("from-store", "s")}));
    ASSERT_OK((*store_driver)->ApplyDiff("shared", "", tar));
    ASSERT_OK((*store_driver)->Cleanup());
  }
  std::string store_link = ReadOrEmpty(store.Join("overlay/shared/link"));
  // Taken after the store's driver is done, for comparison at the end.
  auto before = drivertest::ReadTree(store.path());
  ASSERT_OK(before);

  auto driver =
      InitAsOverlay(home_, {"overlay.imagestore=" + store.path()}, std::nullopt, std::nullopt);
  ASSERT_OK(driver);
  auto& d = **driver;
  EXPECT_THAT(d.AdditionalImageStores(), ElementsAre(store.path()));
  EXPECT_TRUE(d.Exists("shared"));
  ASSERT_OK(d.Create("child", "shared", "", {}));
  // The entry looks like that of a local parent; where the link lies is found out only at Get.
  EXPECT_EQ(ReadOrEmpty(home_ + "/child/lower"), "l/" + store_link);
  EXPECT_THAT(d.Metadata("child"),
              IsOkAndHolds(Contains(Pair("LowerDir", store.Join("overlay/shared/diff")))));

  auto merged = d.Get("child", "");
  ASSERT_OK(merged);
  // A path relative to the home would not reach the store, so here the lower directory appears as
  // an absolute path.
  EXPECT_THAT(SuperOptions(*merged),
              HasSubstr("lowerdir=" + store.Join("overlay/l/" + store_link) + ","));
  EXPECT_EQ(ReadOrEmpty(*merged + "/from-store"), "s");
  // Writing through the mount goes to the child's upper directory in the home, so the store's tree
  // still equals the snapshot.
  ASSERT_OK(base::WriteFile(*merged + "/written", "w"));
  ASSERT_OK(d.Put("child"));
  EXPECT_THAT(drivertest::ReadTree(store.path()), IsOkAndHolds(*before));
  drivertest::UnmountUnder(store.path());
}

TEST_F(OverlayTest, BackingFileSystemIsChecked) {
  // A graph root inside an overlay mount is refused.
  auto scratch = ASSERT_OK_AND_GET(base::TempDir::Make());
  // Builds an overlay mount by hand, without the driver, to serve as the refused file system. The
  // "graph" directory lies in the lower part and is seen through "merged".
  ASSERT_OK(drivertest::WriteTree(scratch.path(), {Dir("lower"), Dir("lower/graph"), Dir("upper"),
                                                   Dir("work"), Dir("merged")}));
  std::string data =
      fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", scratch.path());
  ASSERT_EQ(::mount("overlay", scratch.Join("merged").c_str(), "overlay", 0, data.c_str()), 0)
      << ::strerror(errno);
  // The home itself does not exist yet, so the file system has to be determined from an existing
  // directory above it.
  auto on_overlay =
      InitAsOverlay2(scratch.Join("merged/graph/overlay2"), {}, std::nullopt, std::nullopt);
  EXPECT_THAT(on_overlay, ErrorIs(ErrBackingFSUnsupported));
  EXPECT_THAT(on_overlay, ErrorMessage(HasSubstr("'overlay' is not supported over overlay")));
  // The refusal also counts as "not supported", the same test that SetUp uses to skip.
  EXPECT_TRUE(IsDriverNotSupported(on_overlay.error()));

  // tmpfs is fine, and the status names it.
  ASSERT_EQ(::mkdir(scratch.Join("tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", scratch.Join("tmp").c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::mkdir(scratch.Join("tmp/graph").c_str(), 0700), 0);
  auto on_tmpfs =
      InitAsOverlay2(scratch.Join("tmp/graph/overlay2"), {}, std::nullopt, std::nullopt);
  ASSERT_OK(on_tmpfs);
  EXPECT_EQ((*on_tmpfs)->String(), "overlay2");
  // The name is shared by the whole process, so this shows that the latest home replaced the name
  // set by the fixture's driver.
  EXPECT_THAT((*on_tmpfs)->Status(), ElementsAre(Pair("Backing Filesystem", "tmpfs")));
  // The driver goes first, and then the mounts made by hand are removed, so that the scratch
  // directory can be deleted.
  on_tmpfs->reset();
  drivertest::UnmountUnder(scratch.path());
}

}  // namespace
}  // namespace storage::drivers::overlay
