/*
 * Exercises MkdirAll and CurrentUmask against the real process and temporary directories. Creation
 * runs with the umask cleared, so that the modes found are the modes asked for. The umask is
 * shared by the whole process, so it is put back before the result of MkdirAll is asserted.
 */
#include "storage/pkg/system/mkdir.h"

#include <sys/stat.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/pkg/system/umask.h"
#include "testing/matchers.h"

namespace storage::pkg::system {
namespace {

using ::testing_support::ErrnoIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Uses lstat, so a link is reported as a link. 0 stands for a failed call.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(MkdirAllTest, CreatesMissingParentsWithMode) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  // The call reports the old umask only by replacing it, so this pair reads it and puts it back.
  auto old = Umask(0);
  ASSERT_OK(old);
  EXPECT_THAT(Umask(*old), IsOkAndHolds(mode_t{0}));

  std::string deep = dir->Join("a/b//c/");
  ASSERT_OK(Umask(0));
  auto r = MkdirAll(deep, 0750);
  ASSERT_OK(Umask(*old));
  ASSERT_THAT(r, IsOk());
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ModeOf(dir->Join(p)), S_IFDIR | 0750);
  }
  // An existing directory is no error, and keeps its mode.
  EXPECT_THAT(MkdirAll(dir->Join("a/b"), 0700), IsOk());
  EXPECT_EQ(ModeOf(dir->Join("a/b")), S_IFDIR | 0750);
  // A link to a directory counts as the directory.
  ASSERT_EQ(::symlink("a", dir->Join("link").c_str()), 0);
  EXPECT_THAT(MkdirAll(dir->Join("link/b/d"), 0700), IsOk());
  EXPECT_TRUE(S_ISDIR(ModeOf(dir->Join("a/b/d"))));
}

TEST(MkdirAllTest, FileInTheWayFails) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  ASSERT_OK(base::WriteFile(dir->Join("f"), ""));
  EXPECT_THAT(MkdirAll(dir->Join("f"), 0755), ErrnoIs(ENOTDIR));
  // The recursion reaches `f` as a parent, and its ENOTDIR is passed up.
  EXPECT_THAT(MkdirAll(dir->Join("f/sub/dir"), 0755), ErrnoIs(ENOTDIR));
}

TEST(CurrentUmaskTest, ReadsWithoutChanging) {
  mode_t old = ::umask(027);
  EXPECT_THAT(CurrentUmask(), IsOkAndHolds(mode_t{027}));
  EXPECT_THAT(CurrentUmask(), IsOkAndHolds(mode_t{027}));
  ::umask(old);
  EXPECT_THAT(CurrentUmask(), IsOkAndHolds(old));
}

}  // namespace
}  // namespace storage::pkg::system
