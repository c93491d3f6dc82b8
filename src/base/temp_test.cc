/*
 * Tests temporary directories, temporary files and recursive removal against the real filesystem.
 * Each test makes its own TempDir or TempFile, lets a scope end or moves, releases or removes what
 * it holds, then asks the filesystem what is left. BuildReadOnlyTree supplies the hard input for
 * removal, once through a destructor and once through RemoveAll in a forked child without root's
 * rights. The child reports by exit status, since its own test assertions would not reach the
 * parent.
 */
#include "base/temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// lstat looks at a link itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds a tree with read-only directories at several depths, the top one
// included, holding files and symbolic links.
Result<> BuildReadOnlyTree(const std::string& top) {
  // Parents come before children, as mkdir makes one level at a time. EEXIST is accepted so that
  // top may already be there.
  for (const char* d : {"", "/ro", "/ro/deeper", "/ro/deeper/leaf", "/open"}) {
    if (::mkdir((top + d).c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir");
  }
  TRY(WriteFile(top + "/ro/file", "x"));
  TRY(WriteFile(top + "/ro/deeper/leaf/file", "x"));
  TRY(WriteFile(top + "/open/file", "x"));
  if (::symlink("/", (top + "/ro/deeper/root-link").c_str()) != 0) return Error::FromErrno("symlink");
  // Write permission is taken away only now, with the files and the link in place, since an
  // ordinary user cannot create entries in a 0500 directory. /open keeps 0700.
  for (const char* d : {"/ro/deeper/leaf", "/ro/deeper", "/ro", ""}) {
    if (::chmod((top + d).c_str(), 0500) != 0) return Error::FromErrno("chmod");
  }
  return Ok();
}

TEST(TempDirTest, MakeJoinAndRemoveOnDestruction) {
  TempDir parent = ASSERT_OK_AND_GET(TempDir::Make());
  std::string path;
  {
    TempDir d = ASSERT_OK_AND_GET(TempDir::Make(parent.path(), "layer-"));
    path = d.path();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(parent.path() + "/layer-", 0), 0u) << path;
    EXPECT_EQ(d.Join("a/b"), path + "/a/b");
    EXPECT_EQ(d.Join("/c"), path + "/c");
    ASSERT_OK(BuildReadOnlyTree(d.Join("tree")));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempDirTest, MoveAndRelease) {
  TempDir a = ASSERT_OK_AND_GET(TempDir::Make());
  std::string first = a.path();
  TempDir b = std::move(a);
  EXPECT_TRUE(a.path().empty());
  EXPECT_EQ(b.path(), first);
  TempDir c = ASSERT_OK_AND_GET(TempDir::Make());
  std::string second = c.path();
  c = std::move(b);  // the directory c held goes
  EXPECT_FALSE(Exists(second));
  EXPECT_TRUE(Exists(first));
  std::string kept = c.Release();
  // Release hands the directory to the caller, so the object moved from c in the scope below has
  // nothing to remove.
  EXPECT_EQ(kept, first);
  { TempDir gone = std::move(c); }
  EXPECT_TRUE(Exists(kept));
  EXPECT_OK(RemoveAll(kept));
  EXPECT_FALSE(Exists(kept));
}

TEST(TempFileTest, OpenCloseOnExecAndRemoved) {
  std::string path;
  {
    TempFile f = ASSERT_OK_AND_GET(TempFile::Make());
    path = f.path();
    EXPECT_TRUE(Exists(path));
    EXPECT_NE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_OK(WriteAll(f.fd(), "data"));
    EXPECT_THAT(ReadFile(path), IsOkAndHolds("data"));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempFileTest, ReleasedFileIsKept) {
  std::string path;
  {
    TempFile f = ASSERT_OK_AND_GET(TempFile::Make());
    path = f.Release();
    EXPECT_TRUE(f.path().empty());
    // The descriptor still works after Release has emptied the path, and what is written through
    // it must be in the kept file.
    ASSERT_OK(WriteAll(f.fd(), "kept"));
  }
  EXPECT_THAT(ReadFile(path), IsOkAndHolds("kept"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
}

TEST(RemoveAllTest, DoesNotFollowSymlinksOutOfTheTree) {
  TempDir outside = ASSERT_OK_AND_GET(TempDir::Make());
  ASSERT_OK(WriteFile(outside.Join("keep"), "precious"));
  ASSERT_EQ(::mkdir(outside.Join("dir").c_str(), 0700), 0);
  ASSERT_OK(WriteFile(outside.Join("dir/keep"), "precious"));

  TempDir tree = ASSERT_OK_AND_GET(TempDir::Make());
  ASSERT_EQ(::mkdir(tree.Join("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.Join("dir").c_str(), tree.Join("sub/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), tree.Join("file-link").c_str()), 0);
  // Seen from sub, this link leads up out of the tree, so following it would reach directories the
  // test does not own.
  ASSERT_EQ(::symlink("../../..", tree.Join("sub/up").c_str()), 0);
  ASSERT_OK(RemoveAll(tree.path()));
  EXPECT_FALSE(Exists(tree.path()));
  EXPECT_THAT(ReadFile(outside.Join("keep")), IsOkAndHolds("precious"));
  EXPECT_THAT(ReadFile(outside.Join("dir/keep")), IsOkAndHolds("precious"));

  // A link given as the path itself is removed, not its target.
  ASSERT_EQ(::symlink(outside.Join("dir").c_str(), outside.Join("link").c_str()), 0);
  ASSERT_OK(RemoveAll(outside.Join("link")));
  EXPECT_FALSE(Exists(outside.Join("link")));
  EXPECT_TRUE(Exists(outside.Join("dir/keep")));
}

TEST(RemoveAllTest, MissingPathsAndFiles) {
  TempDir d = ASSERT_OK_AND_GET(TempDir::Make());
  EXPECT_THAT(RemoveAll(d.Join("missing")), IsOk());
  EXPECT_THAT(RemoveAll(d.Join("missing/below")), IsOk());
  ASSERT_OK(WriteFile(d.Join("file"), ""));
  EXPECT_THAT(RemoveAll(d.Join("file")), IsOk());
  EXPECT_FALSE(Exists(d.Join("file")));
}

TEST(RemoveAllTest, ReadOnlyDirectoriesWithoutPrivileges) {
  // Root may write anywhere; the read-only modes only bite an ordinary
  // user, so as root the removal runs in a child that drops to one.
  TempDir parent = ASSERT_OK_AND_GET(TempDir::Make());
  std::string top = parent.Join("tree");
  bool root = ::geteuid() == 0;
  if (root) {
    // The child creates and removes tree inside parent, so after dropping root it must own parent.
    ASSERT_EQ(::chown(parent.path().c_str(), 65534, 65534), 0);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group ids.
    if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    if (!BuildReadOnlyTree(top)) ::_exit(3);
    if (!RemoveAll(top)) ::_exit(4);
    ::_exit(Exists(top) ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: drop privileges, 3: build, 4: remove, 5: still there";
}

}  // namespace
}  // namespace base
