/*
 * Builds small trees in temporary directories and checks the byte total that Size returns for
 * them, then the failures it must pass on. The trees are described as data, so a new case needs
 * only a list of entries and the expected sum.
 */
#include "storage/pkg/directory/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::directory {
namespace {

using ::testing_support::ErrnoIs;
using ::testing_support::IsOkAndHolds;

TEST(SizeTest, Trees) {
  struct Case {
    const char* name;
    // Each entry: "d name" directory, "f name size" file, "h name target"
    // hard link, "s name target" symbolic link.
    std::vector<std::vector<std::string>> entries;
    int64_t want;
  };
  // The nested files give 7 + 5 + 1 = 13. In the last case the links add the lengths of "big" (3)
  // and "nowhere/at/all" (14) to the file's 1000.
  const std::vector<Case> cases = {
      {"empty directory", {}, 0},
      {"empty file and empty directory", {{"f", "empty", "0"}, {"d", "sub"}}, 0},
      {"one file and two hard links to it",
       {{"f", "a", "10"}, {"d", "sub"}, {"h", "sub/b", "a"}, {"h", "c", "a"}},
       10},
      {"files in nested directories",
       {{"d", "x"}, {"d", "x/y"}, {"f", "x/y/z", "7"}, {"f", "x/w", "5"}, {"f", "top", "1"}},
       13},
      {"symbolic link counts its target text, not followed",
       {{"f", "big", "1000"}, {"s", "link", "big"}, {"s", "dangling", "nowhere/at/all"}},
       1000 + 3 + 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    // Entries are made in the listed order, so a directory or a hard link's target must come
    // before what needs it.
    for (const auto& e : c.entries) {
      std::string p = dir->Join(e[1]);
      if (e[0] == "d") {
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
      } else if (e[0] == "f") {
        ASSERT_OK(base::WriteFile(p, std::string(std::stoul(e[2]), 'x')));
      } else if (e[0] == "h") {
        ASSERT_EQ(::link(dir->Join(e[2]).c_str(), p.c_str()), 0);
      } else {
        // The target is stored as written, not joined to the directory, so the link's size is the
        // length of that text.
        ASSERT_EQ(::symlink(e[2].c_str(), p.c_str()), 0);
      }
    }
    EXPECT_THAT(Size(dir->path()), IsOkAndHolds(c.want));
  }
}

TEST(SizeTest, Errors) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  EXPECT_THAT(Size(dir->Join("missing")), ErrnoIs(ENOENT));
  // A file as the root counts itself.
  ASSERT_OK(base::WriteFile(dir->Join("f"), "abc"));
  EXPECT_THAT(Size(dir->Join("f")), IsOkAndHolds(3));
}

TEST(SizeTest, UnreadableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string locked = dir->Join("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  // The lstat of "locked" succeeds, as its parent is readable; listing it fails, and only a
  // vanished entry is forgiven.
  EXPECT_THAT(Size(dir->path()), ErrnoIs(EACCES));
  ::chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace storage::pkg::directory
