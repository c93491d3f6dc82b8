/*
 * Runs the tar writer and the extractor against each other on real files and compares the result
 * with the source. The fixture supplies an empty source directory, and MakeTree fills it with
 * links, devices, set-ID bits and a capability for the round trip through shifted IDs. The other
 * tests cover how the copy helpers choose a destination and how an archive file is unpacked by
 * path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <deque>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/extract.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    src_ = tmp_.Join("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
  }

  // A tree with every kind of object the tar code carries, owned by `uid`
  // and `gid`, with whole-second times (tar headers keep no more).
  void MakeTree(uid_t uid, gid_t gid) {
    std::deque<std::string> keep;  // stable: two paths may be in use at once
    auto at = [&](const char* rel) { return keep.emplace_back(src_ + "/" + rel).c_str(); };
    ASSERT_EQ(::mkdir(at("dir"), 0750), 0);
    ASSERT_OK(base::WriteFile(src_ + "/dir/file", "contents", 0640));
    ASSERT_EQ(::chmod(at("dir/file"), 04711), 0);
    ASSERT_EQ(::link(at("dir/file"), at("hard")), 0);
    ASSERT_EQ(::symlink("dir/file", at("sym")), 0);
    ASSERT_EQ(::mkfifo(at("fifo"), 0604), 0);
    ASSERT_EQ(::mknod(at("chr"), S_IFCHR | 0600, makedev(1, 7)), 0);
    const std::string cap = std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) + std::string(12, '\0');
    // Uses lchown so that "sym" itself changes owner and not its target. "hard" is absent because
    // it shares the inode of "dir/file".
    for (const char* p : {"dir", "dir/file", "sym", "fifo", "chr", "."}) {
      ASSERT_EQ(::lchown(at(p), uid, gid), 0) << p;
    }
    ASSERT_EQ(::chmod(at("dir/file"), 04711), 0);  // the owner change cleared set-ID
    // Must follow the owner change, which would drop the capability as well.
    ASSERT_EQ(::lsetxattr(at("dir/file"), "security.capability", cap.data(), cap.size(), 0), 0);
    struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
    // Times come last, once nothing more is created in "dir", since each new child would update
    // the directory's time.
    for (const char* p : {"dir/file", "sym", "fifo", "chr", "dir"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, at(p), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
  }

  base::TempDir tmp_;
  std::string src_;
};

TEST_F(ArchiverTest, TarThenUntarKeepsTheTree) {
  SKIP_UNLESS_ROOT();
  MakeTree(100123, 100456);
  // Host ID 100123 is stored as 123 in the tar and becomes 100123 again on extraction, so equal
  // snapshots require both directions to be right.
  idtools::IDMappings mappings(std::vector<idtools::IDMap>{{0, 100000, 65536}},
                               std::vector<idtools::IDMap>{{0, 100000, 65536}});
  // Host IDs become container IDs in the tar and host IDs again on the way
  // in.
  auto stream = TarWithOptions(src_, TarOptions{.UIDMaps = mappings.UIDs(),
                                                .GIDMaps = mappings.GIDs()});
  ASSERT_OK(stream);
  std::string dest = tmp_.Join("dest");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  TarOptions in{.UIDMaps = mappings.UIDs(), .GIDMaps = mappings.GIDs()};
  ASSERT_OK(Untar(stream->get(), dest, &in));
  ASSERT_OK((*stream)->Close());

  auto want = testing_support::SnapshotTree(src_);
  auto got = testing_support::SnapshotTree(dest);
  // The root is left out: the test makes dest itself, with an owner and times of its own.
  want.erase(".");
  got.erase(".");
  EXPECT_EQ(want, got);
  struct stat a, b;
  ASSERT_EQ(::lstat((dest + "/hard").c_str(), &a), 0);
  ASSERT_EQ(::lstat((dest + "/dir/file").c_str(), &b), 0);
  // Equal contents would also result from two separate files; only the shared inode proves that
  // the link was kept.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::lstat((dest + "/chr").c_str(), &a), 0);
  EXPECT_EQ(a.st_rdev, makedev(1, 7));
  char cap[32];
  // The value is 8 bytes plus 12 zero bytes, and the call returns that length of 20.
  EXPECT_EQ(::lgetxattr((dest + "/dir/file").c_str(), "security.capability", cap, sizeof cap),
            20);
}

TEST_F(ArchiverTest, CopyWithTarCopiesTreesAndFiles) {
  ASSERT_OK(base::WriteFile(src_ + "/f", "one"));
  ASSERT_EQ(::mkdir((src_ + "/sub").c_str(), 0700), 0);
  ASSERT_OK(base::WriteFile(src_ + "/sub/g", "two"));
  Archiver a{.Untar = Untar, .IDMappings = {}};

  // None of these parents exist yet, so CopyWithTar has to create the whole path.
  std::string tree = tmp_.Join("new/parents/tree");
  ASSERT_OK(a.CopyWithTar(src_, tree));
  EXPECT_THAT(base::ReadFile(tree + "/sub/g"), IsOkAndHolds("two"));

  // The trailing slash keeps the source's name, giving "into/f", and the missing directory is
  // created. Without a slash, as in "renamed" below, the last component is the new file name.
  ASSERT_OK(a.CopyWithTar(src_ + "/f", tmp_.Join("into/")));
  EXPECT_THAT(base::ReadFile(tmp_.Join("into/f")), IsOkAndHolds("one"));
  ASSERT_OK(a.CopyFileWithTar(src_ + "/sub/g", tmp_.Join("renamed")));
  EXPECT_THAT(base::ReadFile(tmp_.Join("renamed")), IsOkAndHolds("two"));
  // CopyFileWithTar refuses a directory outright, whereas CopyWithTar would have switched to
  // copying the tree.
  EXPECT_THAT(a.CopyFileWithTar(src_, tmp_.Join("x")), ErrorMessage("Can't copy a directory"));
}

TEST_F(ArchiverTest, UntarPathUnpacksAnArchiveFile) {
  std::string tar = testing_support::BuildTar({testing_support::TarFile("a", "from file")});
  std::string file = tmp_.Join("layer.tar");
  ASSERT_OK(base::WriteFile(file, tar));
  std::string dest = tmp_.Join("out");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // The free function builds an Archiver with empty mappings, so no ID ranges are set up here.
  ASSERT_OK(UntarPath(file, dest));
  EXPECT_THAT(base::ReadFile(dest + "/a"), IsOkAndHolds("from file"));
}

}  // namespace
}  // namespace storage::pkg::archive
