/*
 * Builds a lower directory and a read-write directory by hand, walks them with Changes or
 * OverlayChanges and compares the records as short strings such as "A /a/b". The checks are
 * order-sensitive, since the walk visits names in byte order and puts a pulled-in parent right
 * before the entry that needs it. Directory times decide much of the outcome, so tests that expect
 * an unchanged directory fix both copies' times after the last write into them. The remaining
 * tests cover the text form, the sorting and the size count of a list.
 */
#include "storage/pkg/archive/changes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/pkg/archive/changes_test_util.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::ErrnoIs;
using testing_support::IsOkAndHolds;
using namespace testing_util;

// A fixed time in the past, so a directory that was just written to cannot match it by accident.
constexpr time_t kT = 1500000000;

TEST(ChangeStringTest, KindsAndChanges) {
  struct Case {
    ChangeType kind;
    std::string letter;
  } cases[] = {
      {ChangeModify, "C"},
      {ChangeAdd, "A"},
      {ChangeDelete, "D"},
      {static_cast<ChangeType>(3), ""},
      {static_cast<ChangeType>(-1), ""},
  };
  // The last two values lie outside the enumeration; they match no case of the switch and give the
  // empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(String(c.kind), c.letter);
  }
  EXPECT_EQ(String(Change{.Path = "/a", .Kind = ChangeAdd}), "A /a");
  EXPECT_EQ(String(Change{.Path = "/etc/hosts", .Kind = ChangeDelete}), "D /etc/hosts");
}

TEST(ChangeStringTest, SortByPathComparesBytes) {
  std::vector<Change> changes = {
      {.Path = "/b", .Kind = ChangeAdd},      {.Path = "/a/b", .Kind = ChangeDelete},
      {.Path = "/a", .Kind = ChangeModify},   {.Path = "/a-b", .Kind = ChangeAdd},
      {.Path = "/\xc3\xa9", .Kind = ChangeAdd}, {.Path = "/B", .Kind = ChangeAdd},
  };
  SortChangesByPath(changes);
  // "-" (0x2d) sorts before "/" (0x2f); bytes above 0x7f sort last.
  EXPECT_THAT(Strings(changes),
              ElementsAre("A /B", "C /a", "A /a-b", "D /a/b", "A /b", "A /\xc3\xa9"));
}

// A layer directory `rw` over one lower directory, both under a temporary
// directory.
class LayerChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make({}, "changes");
    ASSERT_OK(dir);
    tmp_ = std::move(*dir);
    lower_ = tmp_.Join("lower");
    rw_ = tmp_.Join("rw");
    ASSERT_OK(MkdirAt(lower_, ""));
    ASSERT_OK(MkdirAt(rw_, ""));
  }

  // A directory present in both trees with equal mode, size and time.
  void SameDir(const std::string& rel) {
    // A failed assertion in a helper returns from the helper alone; the calling test records the
    // failure but runs on.
    ASSERT_OK(MkdirAt(lower_, rel));
    ASSERT_OK(MkdirAt(rw_, rel));
  }

  // Gives both copies of each directory the same time once its contents
  // are in place.
  void Settle(const std::vector<std::string>& dirs) {
    // Call it after the last write into these directories: adding an entry renews the directory's
    // modification time, and the walk would then report the directory as changed.
    for (const auto& d : dirs) {
      ASSERT_OK(SetMtimeAt(lower_, d, kT));
      ASSERT_OK(SetMtimeAt(rw_, d, kT));
    }
  }

  base::TempDir tmp_;
  std::string lower_, rw_;
};

// The first look at the root fails as not found, which the walk treats like entries vanishing on
// the way: it returns what it has seen, here nothing.
TEST_F(LayerChangesTest, MissingReadWriteDirectoryGivesEmptyList) {
  EXPECT_THAT(Changes({lower_}, tmp_.Join("nowhere")), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(OverlayChanges({lower_}, tmp_.Join("nowhere")), IsOkAndHolds(IsEmpty()));
}

TEST_F(LayerChangesTest, NewFileInUnchangedDirectoryPullsItIn) {
  SameDir("/a");
  ASSERT_OK(WriteFileAt(rw_, "/a/b", "new"));
  Settle({"/a"});
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // The visit of "/a" finds an equal directory and records nothing. "/a/b" is then an addition
  // whose parent is not yet noted, so "C /a" is put in just ahead of it.
  EXPECT_THAT(Strings(changes), ElementsAre("C /a", "A /a/b"));
}

TEST_F(LayerChangesTest, ModifiedFileDoesNotPullItsDirectoryIn) {
  SameDir("/a");
  ASSERT_OK(WriteFileAt(lower_, "/a/f", "old"));
  ASSERT_OK(WriteFileAt(rw_, "/a/f", "new contents"));
  Settle({"/a"});
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // Only additions and deletions record their parent. "/a/f" exists below, so it counts as
  // modified and the equal "/a" stays out.
  EXPECT_THAT(Strings(changes), ElementsAre("C /a/f"));
}

// Seconds must match exactly. Differing nanoseconds still count as equal when one side has 0: 0
// against 500 is the same time, 700 against 500 is not.
TEST_F(LayerChangesTest, DirectoryComparedBySizeModeAndTime) {
  struct Case {
    std::string name;
    unsigned rw_mode;
    long lower_nsec, rw_nsec;
    time_t rw_sec;
    bool recorded;
  } cases[] = {
      {"same", 0755, 0, 0, kT, false},
      {"one side lost its nanoseconds", 0755, 0, 500, kT, false},
      {"other side lost its nanoseconds", 0755, 700, 0, kT, false},
      {"nanoseconds differ", 0755, 700, 500, kT, true},
      {"seconds differ", 0755, 0, 0, kT + 1, true},
      {"mode differs", 0700, 0, 0, kT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of trees, so no mode or time carries over from the one before.
    auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "changes"));
    std::string lower = dir.Join("lower"), rw = dir.Join("rw");
    ASSERT_OK(MkdirAt(lower, ""));
    ASSERT_OK(MkdirAt(rw, ""));
    ASSERT_OK(MkdirAt(lower, "/d"));
    ASSERT_OK(MkdirAt(rw, "/d", c.rw_mode));
    // Comes last for the same reason as Settle, and both sides are set explicitly because the
    // creation times would differ.
    ASSERT_OK(SetMtimeAt(lower, "/d", kT, c.lower_nsec));
    ASSERT_OK(SetMtimeAt(rw, "/d", c.rw_sec, c.rw_nsec));
    auto changes = ASSERT_OK_AND_GET(Changes({lower}, rw));
    if (c.recorded) {
      EXPECT_THAT(Strings(changes), ElementsAre("C /d"));
    } else {
      EXPECT_THAT(changes, IsEmpty());
    }
  }
}

TEST_F(LayerChangesTest, FirstLowerLayerThatHasThePathDecides) {
  std::string lower2 = tmp_.Join("lower2");
  ASSERT_OK(MkdirAt(lower2, ""));
  // /d exists as an equal directory only in the second lower layer, while
  // the first one has a different /d: the first one decides.
  ASSERT_OK(MkdirAt(lower_, "/d", 0700));
  ASSERT_OK(MkdirAt(lower2, "/d"));
  ASSERT_OK(MkdirAt(rw_, "/d"));
  ASSERT_OK(WriteFileAt(lower2, "/only-below", "x"));
  ASSERT_OK(WriteFileAt(rw_, "/only-below", "y"));
  ASSERT_OK(WriteFileAt(rw_, "/new", "z"));
  // With equal times everywhere, the mode 0700 in the first layer is the one thing that can make
  // "/d" count as modified.
  for (const auto& root : {lower_, lower2, rw_}) ASSERT_OK(SetMtimeAt(root, "/d", kT));
  auto changes = ASSERT_OK_AND_GET(Changes({lower_, lower2}, rw_));
  // "/only-below" is missing in the first layer, so the search goes on and finds it in the second,
  // which makes it modified. "/new" is found in neither and stays an addition.
  EXPECT_THAT(Strings(changes), ElementsAre("C /d", "A /new", "C /only-below"));
}

TEST_F(LayerChangesTest, LowerLayerFollowsLinks) {
  // Below, /d is a link to a directory equal to the layer's /d: the lower
  // side is looked at through the link, so /d is not recorded.
  ASSERT_OK(MkdirAt(lower_, "/real"));
  // The walk examines the read-write side without following links but the lower side through them.
  // "/real" gives no record either, because entries that exist only below are never visited.
  ASSERT_OK(SymlinkAt(lower_, "/d", "real"));
  ASSERT_OK(MkdirAt(rw_, "/d"));
  ASSERT_OK(SetMtimeAt(lower_, "/real", kT));
  ASSERT_OK(SetMtimeAt(rw_, "/d", kT));
  EXPECT_THAT(Changes({lower_}, rw_), IsOkAndHolds(IsEmpty()));
}

TEST_F(LayerChangesTest, AufsWhiteouts) {
  SameDir("/x");
  ASSERT_OK(WriteFileAt(rw_, "/x/.wh.y", ""));
  ASSERT_OK(MkdirAt(rw_, "/new"));
  ASSERT_OK(WriteFileAt(rw_, "/new/.wh.gone", ""));
  SameDir("/d");
  // One ".wh." is taken off the name, which leaves ".wh..opq" as the deleted path's last part. The
  // exporter puts the prefix back and so restores the marker.
  ASSERT_OK(WriteFileAt(rw_, "/d/.wh..wh..opq", ""));
  // Not caught by the metadata rule, which asks for "/.wh..wh." at the start of the path, so it is
  // an ordinary deletion of "/top".
  ASSERT_OK(WriteFileAt(rw_, "/.wh.top", ""));
  // "/new" is left out because it has no lower copy to be equal to.
  Settle({"/x", "/d"});
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // /new is recorded as added already, so its whiteout does not pull it in
  // a second time; a deletion at the top has no parent to record.
  EXPECT_THAT(Strings(changes), ElementsAre("D /top", "C /d", "D /d/.wh..opq", "A /new",
                                            "D /new/gone", "C /x", "D /x/y"));
}

// Skipping an entry leaves it out of the list but does not stop the walk from going into it. The
// file "1234" is therefore still an addition and pulls the skipped directory in as its parent,
// whereas the empty ".wh..wh.orph" leaves no trace.
TEST_F(LayerChangesTest, AufsMetadataSkippedAtTopOnly) {
  ASSERT_OK(MkdirAt(rw_, "/.wh..wh.plnk"));
  ASSERT_OK(WriteFileAt(rw_, "/.wh..wh.plnk/1234", "x"));
  ASSERT_OK(MkdirAt(rw_, "/.wh..wh.orph"));
  ASSERT_OK(MkdirAt(rw_, "/sub"));
  ASSERT_OK(MkdirAt(rw_, "/sub/.wh..wh.plnk"));
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // Below the top level the same name is an ordinary whiteout.
  EXPECT_THAT(Strings(changes), ElementsAre("C /.wh..wh.plnk", "A /.wh..wh.plnk/1234", "A /sub",
                                            "D /sub/.wh.plnk"));
}

TEST_F(LayerChangesTest, DirectoryThatReplacedALowerFile) {
  ASSERT_OK(WriteFileAt(lower_, "/a", "file below"));
  ASSERT_OK(MkdirAt(rw_, "/a"));
  ASSERT_OK(WriteFileAt(rw_, "/a/b", "x"));
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // "/a" exists below as a file, so it is modified. Looking up "/a/b" there fails with ENOTDIR
  // rather than ENOENT, which counts as absent too and makes "/a/b" an addition.
  EXPECT_THAT(Strings(changes), ElementsAre("C /a", "A /a/b"));
}

TEST_F(LayerChangesTest, UnreadableDirectoryEndsTheWalk) {
  // Root is not held back by the mode 0 set below, so the error under test would not occur.
  if (testing_support::IsRoot()) GTEST_SKIP() << "root reads every directory";
  ASSERT_OK(MkdirAt(rw_, "/locked", 0));
  // "/locked" itself can be examined, but listing it fails. The error replaces the list, including
  // what was recorded up to then.
  EXPECT_THAT(Changes({lower_}, rw_), ErrnoIs(EACCES));
}

// Only a not-found error ends the walk with a partial list. Both sets of rules share that walk, so
// both must return the same error.
TEST_F(LayerChangesTest, WalkErrorsOtherThanNotFoundAreReturned) {
  ASSERT_OK(MkdirTooDeep(rw_));
  EXPECT_THAT(Changes({lower_}, rw_), ErrnoIs(ENAMETOOLONG));
  EXPECT_THAT(OverlayChanges({lower_}, rw_), ErrnoIs(ENAMETOOLONG));
}

TEST_F(LayerChangesTest, LinksAreNotFollowed) {
  ASSERT_OK(MkdirAt(rw_, "/target"));
  ASSERT_OK(WriteFileAt(rw_, "/target/f", "x"));
  ASSERT_OK(SymlinkAt(rw_, "/link", "target"));
  ASSERT_OK(SymlinkAt(rw_, "/dangling", "/nowhere"));
  auto changes = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  // No "/link/f" appears, so the walk did not enter the linked directory, and the link without a
  // target is recorded like any other entry.
  EXPECT_THAT(Strings(changes), ElementsAre("A /dangling", "A /link", "A /target", "A /target/f"));
}

TEST_F(LayerChangesTest, OverlayWhiteoutDevices) {
  // Creating device nodes needs root.
  SKIP_UNLESS_ROOT();
  SameDir("/etc");
  ASSERT_OK(MknodAt(rw_, "/x", S_IFCHR, makedev(0, 0)));
  ASSERT_OK(MknodAt(rw_, "/etc/passwd", S_IFCHR, makedev(0, 0)));
  // Only 0/0 is a whiteout; any other character device is a file.
  ASSERT_OK(MknodAt(rw_, "/null", S_IFCHR | 0666, makedev(1, 3)));
  // Minor 256 has a low byte of 0, so the device looks like 0/0 unless the upper minor bits are
  // decoded as well: the device number 0x100000 shifted right by 12 gives 0x100.
  ASSERT_OK(MknodAt(rw_, "/minor", S_IFCHR | 0666, makedev(0, 256)));
  Settle({"/etc"});
  auto changes = ASSERT_OK_AND_GET(OverlayChanges({lower_}, rw_));
  // "/etc" was equal on both sides; it is recorded because the deletion inside it pulls its parent
  // in.
  EXPECT_THAT(Strings(changes),
              ElementsAre("C /etc", "D /etc/passwd", "A /minor", "A /null", "D /x"));
  // The aufs rules take the same devices for plain files.
  auto aufs = ASSERT_OK_AND_GET(Changes({lower_}, rw_));
  EXPECT_THAT(Strings(aufs),
              ElementsAre("C /etc", "A /etc/passwd", "A /minor", "A /null", "A /x"));
}

TEST_F(LayerChangesTest, OverlayOpaqueDirectories) {
  // Attributes in the "trusted." namespace can be set only with administrative privileges.
  SKIP_UNLESS_ROOT();
  struct Case {
    std::string value;
    bool opaque;
  } cases[] = {{"y", true}, {"n", false}, {"yy", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("opaque=\"" + c.value + "\"");
    auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "changes"));
    std::string lower = dir.Join("lower"), rw = dir.Join("rw");
    ASSERT_OK(MkdirAt(lower, ""));
    ASSERT_OK(MkdirAt(rw, ""));
    ASSERT_OK(MkdirAt(lower, "/d"));
    ASSERT_OK(WriteFileAt(lower, "/d/kept", "old"));
    ASSERT_OK(MkdirAt(rw, "/d"));
    ASSERT_OK(WriteFileAt(rw, "/d/kept", "new"));
    ASSERT_OK(WriteFileAt(rw, "/d/f", "x"));
    ASSERT_OK(SetXattrAt(rw, "/d", "trusted.overlay.opaque", c.value));
    // Equal times make "/d" look unchanged. The opaque check comes before the comparison with the
    // lower layer, so it still reports the deletion.
    ASSERT_OK(SetMtimeAt(lower, "/d", kT));
    ASSERT_OK(SetMtimeAt(rw, "/d", kT));
    auto changes = ASSERT_OK_AND_GET(OverlayChanges({lower}, rw));
    if (c.opaque) {
      // The deletion comes first and the contents follow; the added file
      // does not pull /d in a second time.
      EXPECT_THAT(Strings(changes), ElementsAre("D /d", "A /d/f", "C /d/kept"));
    } else {
      // "/d" equals its lower copy, so it appears only because the added "/d/f" pulls it in.
      EXPECT_THAT(Strings(changes), ElementsAre("C /d", "A /d/f", "C /d/kept"));
    }
  }
}

TEST(ChangesSizeTest, CountsFilesOnceAndNothingElse) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "changes"));
  std::string root = dir.path();
  ASSERT_OK(WriteFileAt(root, "/f", std::string(100, 'x')));
  // Raises the link count to 2, which is what makes the size count remember the inode.
  ASSERT_OK(LinkAt(root, "/f", "/g"));
  ASSERT_OK(WriteFileAt(root, "/plain", std::string(7, 'p')));
  ASSERT_OK(SymlinkAt(root, "/link", "plain"));  // counts its 5-byte target
  ASSERT_OK(MkdirAt(root, "/d"));
  ASSERT_OK(WriteFileAt(root, "/deleted-but-present", std::string(1000, 'd')));

  // The second mention of a hard-linked inode is dropped whichever name or kind comes first.
  // "/plain" has a single link and is not remembered, so two mentions give 7 + 7 = 14.
  struct Case {
    std::string name;
    std::vector<Change> changes;
    int64_t size;
  } cases[] = {
      {"two added hard links to one file",
       {{"/f", ChangeAdd}, {"/g", ChangeAdd}},
       100},
      {"hard link met as modified and added",
       {{"/g", ChangeModify}, {"/f", ChangeAdd}},
       100},
      {"the same change twice counts a single-link file twice",
       {{"/plain", ChangeAdd}, {"/plain", ChangeModify}},
       14},
      {"symbolic link and directory", {{"/link", ChangeAdd}, {"/d", ChangeAdd}}, 5},
      {"deletions count nothing", {{"/deleted-but-present", ChangeDelete}}, 0},
      {"a missing file is left out", {{"/missing", ChangeAdd}, {"/plain", ChangeAdd}}, 7},
      {"unknown kind", {{"/plain", static_cast<ChangeType>(7)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count returns no error: the missing file is logged and the sum goes on with the next
    // change, which leaves the 7 bytes of "/plain".
    EXPECT_EQ(ChangesSize(root, c.changes), c.size);
  }
}

}  // namespace
}  // namespace storage::pkg::archive
