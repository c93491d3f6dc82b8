/*
 * Runs ChangesDirs on small trees made in temporary directories and compares the returned change
 * list with the expected one. BuildTree gives both sides equal contents and times, so a difference
 * comes only from what a test alters afterwards. ExpectChanges then checks the result twice, once
 * as a set of strings and once for directories coming ahead of their contents. The new tree is the
 * first argument of ChangesDirs and the old tree the second, so swapping them turns additions into
 * deletions.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/archive/changes_test_util.h"
#include "storage/pkg/archive/internal/changes_fs.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing_support::ErrnoIs;
using testing_support::IsOkAndHolds;
using namespace testing_util;

constexpr time_t kT = 1500000000;

// The order among siblings is free; each directory must come ahead of what
// is below it.
void ExpectChanges(const std::vector<Change>& got, const std::vector<std::string>& want) {
  // Duplicates count here: a directory recorded twice, such as a second "C /d", fails the match
  // even though its path is expected.
  EXPECT_THAT(Strings(got), UnorderedElementsAreArray(want));
  EXPECT_TRUE(DirsAheadOfContents(got));
}

// Builds the same small tree under `root`, every entry with the time kT
// plus 100 ns:
//   /d/  /d/f ("hello")  /d/sub/  /d/sub/g  /l -> d/f  /top
base::Result<> BuildTree(const std::string& root) {
  TRY(MkdirAt(root, "/d"));
  TRY(WriteFileAt(root, "/d/f", "hello"));
  TRY(MkdirAt(root, "/d/sub"));
  TRY(WriteFileAt(root, "/d/sub/g", "g"));
  TRY(SymlinkAt(root, "/l", "d/f"));
  TRY(WriteFileAt(root, "/top", "top"));
  // Times are set only after the whole tree exists, because creating an entry moves the time of
  // its directory. The link gets its own time, since SetMtimeAt does not follow it to d/f.
  for (const char* p : {"/d/f", "/d/sub/g", "/d/sub", "/d", "/l", "/top"}) {
    // The nanoseconds must not be zero: MtimeDifferent ignores them when either side has zero.
    // With 100 here, a later 200 counts as a change and a later 0 does not.
    TRY(SetMtimeAt(root, p, kT, 100));
  }
  return base::Ok();
}

class ChangesDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make({}, "changesdirs");
    ASSERT_OK(dir);
    tmp_ = std::move(*dir);
    old_ = tmp_.Join("old");
    new_ = tmp_.Join("new");
    // An empty relative path names the root itself, so this creates the tree's top directory.
    ASSERT_OK(MkdirAt(old_, ""));
    ASSERT_OK(MkdirAt(new_, ""));
  }

  base::TempDir tmp_;
  std::string old_, new_;
};

TEST_F(ChangesDirsTest, AgainstEmptyTreeEverythingIsAdded) {
  ASSERT_OK(BuildTree(new_));
  auto changes = ASSERT_OK_AND_GET(ChangesDirs(new_, ""));
  ExpectChanges(changes, {"A /d", "A /d/f", "A /d/sub", "A /d/sub/g", "A /l", "A /top"});
  // An explicitly empty old tree gives the same.
  auto against_dir = ASSERT_OK_AND_GET(ChangesDirs(new_, old_));
  ExpectChanges(against_dir, Strings(changes));
}

TEST_F(ChangesDirsTest, EmptyStandInIsRemoved) {
  auto tmpdir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "tmpdir"));
  const char* saved = ::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the string getenv returned; afterwards the
  // pointer is only tested for null.
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
  // Both results are kept and checked only after TMPDIR is restored. An assertion returning early
  // from here would leave the changed variable to later tests.
  auto changes = ChangesDirs(new_, "");
  auto missing = ChangesDirs(tmp_.Join("missing"), "");
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(changes, IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(missing, ErrnoIs(ENOENT));
  EXPECT_THAT(internal::ReadDirNames(tmpdir.path()), IsOkAndHolds(IsEmpty()));
}

TEST_F(ChangesDirsTest, IdenticalTreesGiveNothing) {
  ASSERT_OK(BuildTree(old_));
  ASSERT_OK(BuildTree(new_));
  // The copies differ in inode numbers and change times only.
  ASSERT_OK(Check(::chmod((new_ + "/top").c_str(), 0644), "chmod"));
  EXPECT_THAT(ChangesDirs(new_, old_), IsOkAndHolds(IsEmpty()));
  // With one tree on both sides, inode and device match for each top-level name, so Walk skips
  // them all and compares two empty node trees. The line above takes the other path, where
  // separate copies are compared entry by entry.
  EXPECT_THAT(ChangesDirs(new_, new_), IsOkAndHolds(IsEmpty()));
}

TEST_F(ChangesDirsTest, MissingRootsAreErrors) {
  EXPECT_THAT(ChangesDirs(tmp_.Join("missing"), old_), ErrnoIs(ENOENT));
  EXPECT_THAT(ChangesDirs(new_, tmp_.Join("missing")), ErrnoIs(ENOENT));
}

TEST_F(ChangesDirsTest, ErrorsInsideEitherTreeAreReturned) {
  ASSERT_OK(MkdirTooDeep(new_));
  // The chain is 25 names of 200 bytes, over 5000 bytes with the slashes. Walk uses full paths and
  // passes over only a missing entry, so ENAMETOOLONG ends the comparison. The swapped call below
  // puts the chain on the old side.
  EXPECT_THAT(ChangesDirs(new_, old_), ErrnoIs(ENAMETOOLONG));
  EXPECT_THAT(ChangesDirs(old_, new_), ErrnoIs(ENAMETOOLONG));
}

TEST_F(ChangesDirsTest, WhatCountsAsChanged) {
  using Mutation = std::function<base::Result<>(const std::string& root)>;
  struct Case {
    std::string name;
    Mutation mutate;
    std::vector<std::string> want;
  } cases[] = {
      {"file contents of another size",
       [](const std::string& r) -> base::Result<> {
         // Writing moves the file's time, so it is set back and only the size differs, 5 bytes
         // against 11. "C /d" is expected too, since AddChanges records a directory ahead of
         // changes below it; the root is never recorded.
         TRY(WriteFileAt(r, "/d/f", "hello world"));
         return SetMtimeAt(r, "/d/f", kT, 100);
       },
       {"C /d", "C /d/f"}},
      {"file time in whole seconds",
       [](const std::string& r) { return SetMtimeAt(r, "/d/sub/g", kT + 1, 100); },
       {"C /d", "C /d/sub", "C /d/sub/g"}},
      {"file time in nanoseconds",
       [](const std::string& r) { return SetMtimeAt(r, "/top", kT, 200); },
       {"C /top"}},
      {"file time that lost its nanoseconds",
       [](const std::string& r) { return SetMtimeAt(r, "/top", kT, 0); },
       {}},
      {"file mode",
       [](const std::string& r) { return Check(::chmod((r + "/top").c_str(), 0600), "chmod"); },
       {"C /top"}},
      {"directory time only",
       [](const std::string& r) { return SetMtimeAt(r, "/d", kT + 50, 7); },
       {}},
      {"directory mode",
       [](const std::string& r) { return Check(::chmod((r + "/d").c_str(), 0700), "chmod"); },
       {"C /d"}},
      {"link target of another length",
       [](const std::string& r) -> base::Result<> {
         // A link's size is the length of its target, here 3 against 7. With the time put back,
         // that length is the only difference found, as targets themselves are not compared.
         TRY(Check(::unlink((r + "/l").c_str()), "unlink"));
         TRY(SymlinkAt(r, "/l", "d/sub/g"));
         return SetMtimeAt(r, "/l", kT, 100);
       },
       {"C /l"}},
      {"file added in a subdirectory",
       [](const std::string& r) { return WriteFileAt(r, "/d/sub/new", "n"); },
       {"C /d", "C /d/sub", "A /d/sub/new"}},
      {"file removed from a directory",
       [](const std::string& r) { return Check(::unlink((r + "/d/f").c_str()), "unlink"); },
       {"C /d", "D /d/f"}},
      {"file removed from the root",
       [](const std::string& r) { return Check(::unlink((r + "/top").c_str()), "unlink"); },
       {"D /top"}},
      {"directory removed with its contents",
       [](const std::string& r) { return base::RemoveAll(r + "/d/sub"); },
       {"C /d", "D /d/sub"}},
      {"directory replaced by a file",
       [](const std::string& r) -> base::Result<> {
         // No "D /d/sub/g" is expected: AddChanges collects old children only when the new node is
         // a directory.
         TRY(base::RemoveAll(r + "/d/sub"));
         return WriteFileAt(r, "/d/sub", "now a file");
       },
       {"C /d", "C /d/sub"}},
      {"file replaced by a directory",
       [](const std::string& r) -> base::Result<> {
         // Recording the modification marks /top as added, which keeps the entries below it from
         // inserting a second "C /top".
         TRY(Check(::unlink((r + "/top").c_str()), "unlink"));
         TRY(MkdirAt(r, "/top"));
         TRY(WriteFileAt(r, "/top/x", "x"));
         TRY(MkdirAt(r, "/top/y"));
         return WriteFileAt(r, "/top/y/z", "z");
       },
       {"C /top", "A /top/x", "A /top/y", "A /top/y/z"}},
      {"new directory with contents",
       [](const std::string& r) -> base::Result<> {
         TRY(MkdirAt(r, "/d/sub/n"));
         return WriteFileAt(r, "/d/sub/n/f", "f");
       },
       {"C /d", "C /d/sub", "A /d/sub/n", "A /d/sub/n/f"}},
      {"changed directory and a change inside it",
       [](const std::string& r) -> base::Result<> {
         // The mode change already records /d, so the new file inside must not record it again.
         TRY(Check(::chmod((r + "/d").c_str(), 0700), "chmod"));
         return WriteFileAt(r, "/d/new", "n");
       },
       {"C /d", "A /d/new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh trees for each case keep one mutation from showing up in the next.
    auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "changesdirs"));
    std::string old_root = dir.Join("old"), new_root = dir.Join("new");
    ASSERT_OK(MkdirAt(old_root, ""));
    ASSERT_OK(MkdirAt(new_root, ""));
    ASSERT_OK(BuildTree(old_root));
    ASSERT_OK(BuildTree(new_root));
    ASSERT_OK(c.mutate(new_root));
    auto changes = ASSERT_OK_AND_GET(ChangesDirs(new_root, old_root));
    ExpectChanges(changes, c.want);
  }
}

TEST_F(ChangesDirsTest, OwnersDevicesAndCapabilities) {
  SKIP_UNLESS_ROOT();
  for (const auto& root : {old_, new_}) {
    ASSERT_OK(BuildTree(root));
    ASSERT_OK(MknodAt(root, "/blk", S_IFBLK | 0600, makedev(7, 0)));
    ASSERT_OK(MknodAt(root, "/chr", S_IFCHR | 0600, makedev(1, 3)));
    // mknod stamps the current time, which could differ between the two trees.
    ASSERT_OK(SetMtimeAt(root, "/blk", kT));
    ASSERT_OK(SetMtimeAt(root, "/chr", kT));
  }
  auto before = ASSERT_OK_AND_GET(ChangesDirs(new_, old_));
  // An empty list before the mutations shows that the changes found later come from them alone.
  ASSERT_THAT(before, IsEmpty());
  // A block device with a new time, a character device with another device
  // number, a file with a new owner, a file that gained a capability.
  ASSERT_OK(SetMtimeAt(new_, "/blk", kT + 5));
  // A node's device number is fixed at creation, so the node is replaced. Mode and time are the
  // same again, leaving the minor number, 3 against 5, as the difference.
  ASSERT_OK(Check(::unlink((new_ + "/chr").c_str()), "unlink"));
  ASSERT_OK(MknodAt(new_, "/chr", S_IFCHR | 0600, makedev(1, 5)));
  ASSERT_OK(SetMtimeAt(new_, "/chr", kT));
  ASSERT_OK(Check(::lchown((new_ + "/d/f").c_str(), 1000, 1000), "lchown"));
  // VFS_CAP_REVISION_2 with CAP_NET_BIND_SERVICE permitted.
  const char cap[20] = {0, 0, 0, 2, 0, 4, 0, 0};
  // The length is passed explicitly because the value contains zero bytes, at which a plain C
  // string would end.
  ASSERT_OK(SetXattrAt(new_, "/d/sub/g", "security.capability", std::string_view(cap, 20)));
  auto changes = ASSERT_OK_AND_GET(ChangesDirs(new_, old_));
  ExpectChanges(changes, {"C /blk", "C /chr", "C /d", "C /d/f", "C /d/sub", "C /d/sub/g"});
}

}  // namespace
}  // namespace storage::pkg::archive
