/*
 * Checks the text functions against tables, then runs the directory lookups on a real tree in a
 * temporary directory, once with each resolver. The fixture puts a decoy directory beside the root
 * and fills the root with links that try to leave it. Directories are compared by device and
 * inode, since a descriptor does not show which path led to it. The last test checks that removing
 * a tree spares what its links point to.
 */
#include "storage/pkg/archive/internal/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::archive::internal {
namespace {

using testing_support::ErrnoIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

TEST(LexPathTest, CleanJoinRel) {
  struct Case {
    std::string_view in, clean;
  } cases[] = {
      {"", "."},        {"a//b/./c/", "a/b/c"}, {"a/../../x", "../x"}, {"..", ".."},
      {"/..", "/"},     {"/../etc", "/etc"},     {"./", "."},            {"/", "/"},
      {"a/b/../..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LexClean(c.in), c.clean);
  }
  // An absolute name is still placed below `dir`, but ".." can climb out of it, as the next line
  // shows: joining alone confines nothing.
  EXPECT_EQ(LexJoin("/x/dir", "/etc/passwd"), "/x/dir/etc/passwd");
  EXPECT_EQ(LexJoin("/x/dir", "../x"), "/x/x");
  EXPECT_THAT(LexRel("/x/dir", "/x/dir"), IsOkAndHolds("."));
  // "dir" and "dir2" differ as whole elements, so only "x" is shared and one step up is needed.
  EXPECT_THAT(LexRel("/x/dir", "/x/dir2/f"), IsOkAndHolds("../dir2/f"));
  EXPECT_THAT(LexRel("/x", "/x/a/b"), IsOkAndHolds("a/b"));
  EXPECT_FALSE(LexRel("/x", "a").ok());
  EXPECT_EQ(LexDir("a/b"), "a");
  EXPECT_EQ(LexDir("b"), ".");
  EXPECT_EQ(LexBase("a/b/"), "b");
}

// The false cases are those a plain prefix test gets wrong: "/x/dir2/f" merely begins with the
// same letters, and "/x/dir/../f" cleans to "/x/f".
TEST(LexPathTest, IsInside) {
  struct Case {
    std::string_view root, path;
    bool inside;
  } cases[] = {
      {"/x/dir", "/x/dir", true},       {"/x/dir", "/x/dir/f", true},
      {"/x/dir", "/x/dir2/f", false},   {"/x/dir", "/x/dir/../f", false},
      {"/", "/anything/at/all", true},  {"/x/dir/", "/x/dir/a/../b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.path));
    EXPECT_EQ(IsInside(c.root, c.path), c.inside);
  }
}

// The device and inode of a path, to tell directories apart.
std::pair<dev_t, ino_t> Id(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Works on the O_PATH descriptors that OpenDir returns, as fstat needs no read access to the
// directory.
std::pair<dev_t, ino_t> Id(int fd) {
  struct stat st = {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// The parameter is true for the component resolver and false for openat2. On a kernel without
// openat2 both runs end up in the component resolver.
class ResolverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceComponentResolverForTesting(GetParam());
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    root_ = tmp_.Join("root");
    outside_ = tmp_.Join("outside");
    // Parents come before their children, since mkdir makes one level only. The decoy has its own
    // "etc", so a lookup that escapes could open a real directory and is caught by its inode.
    for (auto d : {root_, outside_, root_ + "/etc", root_ + "/a", root_ + "/a/b",
                   outside_ + "/etc"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    }
    auto link = [&](const char* target, const std::string& at) {
      ASSERT_EQ(::symlink(target, at.c_str()), 0) << at;
    };
    link("/etc", root_ + "/abs");             // absolute: the root's own etc
    link("../../..", root_ + "/a/b/up");       // climbs past the root
    link("../outside", root_ + "/rel");        // relative, out of the root
    link("abs", root_ + "/chain");             // a link to a link
    link("/proc/self/root", root_ + "/magic");  // a magic link: refused or in-root
    link("loop2", root_ + "/loop1");
    link("loop1", root_ + "/loop2");
  }
  // The flag is global to the process and would otherwise carry over into later tests.
  void TearDown() override { ForceComponentResolverForTesting(false); }

  base::TempDir tmp_;
  std::string root_, outside_;
};

TEST_P(ResolverTest, LinksResolveInsideTheRoot) {
  auto root = RootDir::Open(root_);
  ASSERT_OK(root);
  struct Case {
    // In "a/b/up/etc" the link climbs three levels from a depth of two, stops at the root, and
    // "etc" is then found there. "/etc" and "../../etc" must reach the same directory.
    std::string rel, expect;  // expect relative to the root
  } cases[] = {
      {".", "."},        {"abs", "etc"},        {"chain", "etc"},  {"a/b/up", "."},
      {"a/b/up/etc", "etc"}, {"../../etc", "etc"}, {"/etc", "etc"}, {"a/../a/b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = root->OpenDir(c.rel);
    ASSERT_OK(fd);
    // Joining with "." cleans back to the root's own path, so the cases that expect the root need
    // no special treatment.
    EXPECT_EQ(Id(fd->get()), Id(LexJoin(root_, c.expect)));
  }
  // "../outside" from the root is the root's own (missing) "outside".
  EXPECT_THAT(root->OpenDir("rel"), ErrnoIs(ENOENT));
  // The two links name each other, so the component resolver gives up at the 41st link and the
  // kernel at its own limit.
  EXPECT_THAT(root->OpenDir("loop1"), ErrnoIs(ELOOP));
  // The root holds no "proc", so reading the target inside the root ends in ENOENT. The other
  // accepted errors cover a resolver that refuses the link itself.
  auto magic = root->OpenDir("magic");
  if (magic.ok()) {
    // The component resolver reads the link text and stays inside.
    EXPECT_NE(Id(magic->get()), Id("/"));
  } else {
    EXPECT_THAT(magic, ::testing::AnyOf(ErrnoIs(ELOOP), ErrnoIs(ENOENT), ErrnoIs(EXDEV)));
  }
}

TEST_P(ResolverTest, MkdirAllCreatesThroughLinksInsideTheRoot) {
  auto root = RootDir::Open(root_);
  ASSERT_OK(root);
  // "abs" leads to the root's "etc", which exists; "new" and "deeper" are missing and must be made
  // there, each with the given owner.
  auto fd = root->MkdirAll("abs/new/deeper", 0750, Owner{1234, 5678});
  ASSERT_OK(fd);
  EXPECT_EQ(Id(fd->get()), Id(root_ + "/etc/new/deeper"));
  struct stat st = {};
  ASSERT_EQ(::stat((root_ + "/etc/new").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // The existing "etc" keeps its owner.
  ASSERT_EQ(::stat((root_ + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Neither the decoy's "etc" nor the machine's real one may have received the new directories.
  EXPECT_NE(::access((outside_ + "/etc/new").c_str(), F_OK), 0);
  EXPECT_NE(::access("/etc/new/deeper", F_OK), 0);

  // "up" resolves to the root, so "made" must appear directly in it and not above it.
  ASSERT_OK(root->MkdirAll("a/b/up/made", 0755, std::nullopt));
  EXPECT_EQ(::access((root_ + "/made").c_str(), F_OK), 0);
}

// Bool() yields false and true, and the lambda turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(BothResolvers, ResolverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Components" : "Openat2"; });

TEST(RemoveAllAtTest, RemovesTreesWithoutFollowingLinks) {
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  std::string keep = tmp->Join("keep"), tree = tmp->Join("tree");
  ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(keep + "/precious", "x"));
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(tree + "/sub/f", "y"));
  // The link is absolute and leads to a directory beside the tree. A removal that followed it
  // would delete "precious".
  ASSERT_EQ(::symlink(keep.c_str(), (tree + "/sub/link").c_str()), 0);

  // An O_PATH descriptor is enough here, because RemoveAllAt uses it only as the starting point of
  // *at calls.
  auto dir = base::Open(tmp->path(), O_PATH | O_DIRECTORY);
  ASSERT_OK(dir);
  EXPECT_THAT(RemoveAllAt(dir->get(), "tree"), IsOk());
  EXPECT_NE(::access(tree.c_str(), F_OK), 0);
  // Only the link itself was unlinked; its target kept its contents.
  EXPECT_EQ(::access((keep + "/precious").c_str(), F_OK), 0);
  EXPECT_THAT(RemoveAllAt(dir->get(), "missing"), IsOk());
}

}  // namespace
}  // namespace storage::pkg::archive::internal
