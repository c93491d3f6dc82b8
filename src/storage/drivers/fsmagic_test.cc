/*
 * Checks the name table against literal numbers, then tells the two statfs queries apart by
 * mounting a tmpfs inside a temporary directory. Around that mount point the parent and the path
 * lie on different file systems, so a mix-up of the two queries would show.
 */
#include "storage/drivers/fsmagic.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/mount_namespace.h"

namespace storage::drivers {
namespace {

using ::testing_support::ErrnoIs;
using ::testing_support::IsOkAndHolds;

TEST(FsMagicTest, NameTable) {
  // The numbers are spelled out instead of using the kFsMagic constants, so that an accidental
  // change to a constant fails here.
  const struct {
    FsMagic magic;
    const char* name;
  } cases[] = {
      {0x61756673, "aufs"},        {0x9123683E, "btrfs"},    {0x28CD3D45, "cramfs"},
      {0x0000EF53, "extfs"},       {0xF2F52010, "f2fs"},     {0x47504653, "gpfs"},
      {0x000072B6, "jffs2"},       {0x3153464A, "jfs"},      {0x00006969, "nfs"},
      {0x794C7630, "overlay"},     {0x858458F6, "ramfs"},    {0x52654973, "reiserfs"},
      {0x0000517B, "smb"},         {0x73717368, "squashfs"}, {0x01021994, "tmpfs"},
      {0x00000000, "unsupported"}, {0xA501FCF5, "vxfs"},     {0x58465342, "xfs"},
      {0x2FC12FC1, "zfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FsName(c.magic), c.name);
  }
  // Types outside the table give no name at all, not "unsupported", which is the name of type 0
  // only.
  EXPECT_EQ(FsName(0x0000F15F), std::nullopt);
  EXPECT_EQ(FsName(0x9FA0), std::nullopt);
}

TEST(FsMagicTest, GetFSMagicLooksAtTheParentAndMountedAtThePath) {
  SKIP_UNLESS_ROOT();
  // Each test case runs in a process of its own; keep its mounts there.
  ASSERT_OK(testing_support::EnterPrivateMountNamespace());
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  std::string mnt = dir.Join("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr), 0) << ::strerror(errno);
  // The parent of this directory is the root of the tmpfs, so GetFSMagic must report tmpfs for it.
  ASSERT_EQ(::mkdir((mnt + "/home").c_str(), 0700), 0);

  EXPECT_THAT(GetFSMagic(mnt + "/home"), IsOkAndHolds(kFsMagicTmpFs));
  // The mount point's own parent is on the outer file system.
  auto outer = GetFSMagic(mnt);
  ASSERT_OK(outer);
  EXPECT_NE(*outer, kFsMagicTmpFs);
  // The home need not exist; its parent must.
  EXPECT_THAT(GetFSMagic(mnt + "/not-yet"), IsOkAndHolds(kFsMagicTmpFs));

  EXPECT_THAT(Mounted(kFsMagicTmpFs, mnt), IsOkAndHolds(true));
  // This path is the directory GetFSMagic(mnt) looked at above, so both queries must agree on its
  // type.
  EXPECT_THAT(Mounted(kFsMagicTmpFs, dir.path()), IsOkAndHolds(*outer == kFsMagicTmpFs));
  EXPECT_THAT(Mounted(kFsMagicTmpFs, mnt + "/missing"), ErrnoIs(ENOENT));
  // Here the parent itself is missing, so statfs fails and its ENOENT comes through.
  EXPECT_THAT(GetFSMagic(mnt + "/missing/home"), ErrnoIs(ENOENT));
  // Detached before dir goes out of scope, so that the temporary directory is no longer covered by
  // a mount when it is cleaned up.
  ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace storage::drivers
