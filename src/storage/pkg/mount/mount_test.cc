// These tests mount for real. They need root, and run in a private mount
// namespace of the test process, so nothing they mount is seen outside it
// and everything goes when the process ends.

#include "storage/pkg/mount/mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/mount_namespace.h"

namespace storage::pkg::mount {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Enters a private mount namespace once per process; false with a reason
// when that is impossible.
bool EnterPrivateNamespace(std::string* why) {
  static std::string failure = [] {
    auto r = testing_support::EnterPrivateMountNamespace();
    return r ? std::string() : r.error().Message();
  }();
  *why = failure;
  return failure.empty();
}

std::vector<Info> EntriesAt(const std::string& mountpoint) {
  std::vector<Info> out;
  auto mounts = GetMounts();
  if (!mounts.ok()) return out;
  for (const Info& m : *mounts) {
    if (m.Mountpoint == mountpoint) out.push_back(m);
  }
  return out;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!EnterPrivateNamespace(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
    auto d = base::TempDir::Make();
    ASSERT_OK(d);
    dir_ = std::move(*d);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
  }
  void TearDown() override {
    if (root_.empty()) return;
    // Innermost first, so the temporary directory can be removed.
    auto mounts = GetMounts();
    if (!mounts.ok()) return;
    std::reverse(mounts->begin(), mounts->end());
    for (const Info& m : *mounts) {
      if (m.Mountpoint.starts_with(root_ + "/")) ::umount2(m.Mountpoint.c_str(), MNT_DETACH);
    }
  }
  std::string MakeDir(const std::string& name) {
    std::string p = root_ + "/" + name;
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }

  base::TempDir dir_;
  std::string root_;
};

TEST_F(MountTest, MountAndUnmountIncludingNamesThatNeedEscapes) {
  for (const std::string name : {"plain", "with space", "tab\tand\\backslash"}) {
    SCOPED_TRACE(name);
    std::string target = MakeDir(name);
    EXPECT_THAT(Mounted(target), IsOkAndHolds(false));
    ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
    EXPECT_THAT(Mounted(target), IsOkAndHolds(true));
    // Already a mount point: a second Mount leaves it alone.
    ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
    EXPECT_EQ(EntriesAt(target).size(), 1u);
    ASSERT_THAT(Unmount(target), IsOk());
    EXPECT_THAT(Mounted(target), IsOkAndHolds(false));
    EXPECT_TRUE(EntriesAt(target).empty());
    // Not a mount point: nothing to do.
    EXPECT_THAT(Unmount(target), IsOk());
  }
}

TEST_F(MountTest, RemountIsDoneOnMountPoint) {
  std::string target = MakeDir("t");
  ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
  ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "remount,size=2m"), IsOk());
  auto entries = EntriesAt(target);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].VfsOpts, HasSubstr("size=2048k"));
}

TEST_F(MountTest, ReadOnlyBind) {
  std::string src = MakeDir("src"), dst = MakeDir("dst");
  ASSERT_OK(base::WriteFile(src + "/file", "x"));
  ASSERT_THAT(Mount(src, dst, "none", "bind,ro"), IsOk());
  auto entries = EntriesAt(dst);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].Opts, StartsWith("ro"));
  EXPECT_THAT(base::ReadFile(dst + "/file"), IsOkAndHolds(std::string("x")));
  EXPECT_THAT(base::WriteFile(dst + "/new", "y"), ErrnoIs(EROFS));
  // The source stays writable.
  EXPECT_OK(base::WriteFile(src + "/new", "y"));
}

TEST_F(MountTest, RecursiveBindWithPropagation) {
  std::string src = MakeDir("src"), dst = MakeDir("dst");
  std::string sub = MakeDir("src/sub");
  ASSERT_THAT(Mount("tmpfs", sub, "tmpfs", "size=1m"), IsOk());
  ASSERT_OK(base::WriteFile(sub + "/inner", "i"));
  ASSERT_THAT(Mount(src, dst, "none", "rbind,rprivate"), IsOk());
  EXPECT_THAT(base::ReadFile(dst + "/sub/inner"), IsOkAndHolds(std::string("i")));
  EXPECT_THAT(Mounted(dst + "/sub"), IsOkAndHolds(true));
  for (const Info& m : EntriesAt(dst)) EXPECT_EQ(m.Optional, "");
}

TEST_F(MountTest, MakePrivate) {
  // A directory that is not a mount point becomes one.
  std::string plain = MakeDir("plain");
  ASSERT_THAT(MakePrivate(plain), IsOk());
  auto entries = EntriesAt(plain);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Optional, "");

  // A shared mount stops being shared.
  std::string shared = MakeDir("shared");
  ASSERT_THAT(Mount("tmpfs", shared, "tmpfs", "size=1m"), IsOk());
  ASSERT_THAT(ForceMount("", shared, "none", "shared"), IsOk());
  ASSERT_THAT(EntriesAt(shared).at(0).Optional, StartsWith("shared:"));
  ASSERT_THAT(MakePrivate(shared), IsOk());
  entries = EntriesAt(shared);
  ASSERT_EQ(entries.size(), 1u);  // no second mount on top
  EXPECT_EQ(entries[0].Optional, "");

  // Recursively: the mount below changes too.
  std::string top = MakeDir("top");
  ASSERT_THAT(Mount("tmpfs", top, "tmpfs", "size=1m"), IsOk());
  ASSERT_EQ(::mkdir((top + "/below").c_str(), 0755), 0);
  ASSERT_THAT(Mount("tmpfs", top + "/below", "tmpfs", "size=1m"), IsOk());
  ASSERT_THAT(ForceMount("", top, "none", "rshared"), IsOk());
  ASSERT_THAT(EntriesAt(top + "/below").at(0).Optional, StartsWith("shared:"));
  ASSERT_THAT(MakeRPrivate(top), IsOk());
  EXPECT_EQ(EntriesAt(top).at(0).Optional, "");
  EXPECT_EQ(EntriesAt(top + "/below").at(0).Optional, "");
}

TEST_F(MountTest, ForceMountIssuesCallsOnlyWhenAsked) {
  // With no device and no data nothing is called: a missing target is fine.
  EXPECT_THAT(ForceMount("none", root_ + "/missing", "", ""), IsOk());
  EXPECT_THAT(ForceMount("", root_ + "/missing", "tmpfs", "ro"), IsOk());
  // With data, the call is made and fails on the missing target.
  EXPECT_THAT(ForceMount("none", root_ + "/missing", "tmpfs", "size=1m"), ErrnoIs(ENOENT));
  std::string target = MakeDir("t");
  ASSERT_THAT(ForceMount("none", target, "tmpfs", "size=1m"), IsOk());
  ASSERT_EQ(EntriesAt(target).size(), 1u);
  EXPECT_EQ(EntriesAt(target)[0].Fstype, "tmpfs");
  // ForceMount does not look: a second one stacks.
  ASSERT_THAT(ForceMount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
  EXPECT_EQ(EntriesAt(target).size(), 2u);
}

TEST_F(MountTest, ForceUnmountGivesUpOnBusyMount) {
  std::string target = MakeDir("busy");
  ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
  auto held = base::Open(target + "/held", O_CREAT | O_RDWR, 0600);
  ASSERT_OK(held);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ForceUnmount(target), ErrnoIs(EBUSY));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_THAT(Mounted(target), IsOkAndHolds(true));
  held->Reset();
  EXPECT_THAT(ForceUnmount(target), IsOk());
  EXPECT_THAT(Mounted(target), IsOkAndHolds(false));
}

TEST_F(MountTest, PathResolution) {
  std::string target = MakeDir("m");
  ASSERT_THAT(Mount("tmpfs", target, "tmpfs", "size=1m"), IsOk());
  ASSERT_EQ(::symlink("m", (root_ + "/link").c_str()), 0);
  EXPECT_THAT(Mounted(root_ + "/link"), IsOkAndHolds(true));
  EXPECT_THAT(Mounted(root_ + "/./m/"), IsOkAndHolds(true));
  ASSERT_OK(base::WriteFile(root_ + "/file", ""));
  EXPECT_THAT(Mounted(root_ + "/file"),
              ErrorMessage("canonical path points to a file '" + root_ + "/file'"));
  EXPECT_THAT(Unmount(root_ + "/missing"), ErrorMessage(HasSubstr("failed to canonicalise")));
  EXPECT_THAT(MakePrivate(root_ + "/missing"), ErrnoIs(ENOENT));
  // Unmounting through the link works as well.
  EXPECT_THAT(Unmount(root_ + "/link"), IsOk());
  EXPECT_THAT(Mounted(target), IsOkAndHolds(false));
}

}  // namespace
}  // namespace storage::pkg::mount
