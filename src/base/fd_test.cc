#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing_support::ErrnoIs;
using ::testing_support::IsOkAndHolds;

TEST(FdTest, ReadDirNamesSortsByByteOrder) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  EXPECT_THAT(ReadDirNames(dir->path()), IsOkAndHolds(IsEmpty()));
  for (const char* name : {"b", "a.json", "B", "a"}) ASSERT_OK(WriteFile(dir->Join(name), ""));
  ASSERT_EQ(::mkdir(dir->Join("sub").c_str(), 0755), 0);
  EXPECT_THAT(ReadDirNames(dir->path()), IsOkAndHolds(ElementsAre("B", "a", "a.json", "b", "sub")));
  EXPECT_THAT(ReadDirNames(dir->Join("missing")), ErrnoIs(ENOENT));
  EXPECT_THAT(ReadDirNames(dir->Join("a")), ErrnoIs(ENOTDIR));
}

// A regular file is read into a buffer of its size; a file whose size says
// nothing (a /proc file, a pipe) is read to its end all the same.
TEST(FdTest, ReadAllReadsEveryKindOfFileToItsEnd) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  for (size_t size : {0, 1, 65535, 65536, 65537, 300000}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_OK(WriteFile(dir->Join("f"), data));
    EXPECT_THAT(ReadFile(dir->Join("f")), IsOkAndHolds(data)) << size;
  }
  auto status = ReadFile("/proc/self/status");
  ASSERT_OK(status);
  EXPECT_NE(status->find("\nPid:"), std::string::npos);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string sent(200000, 'p');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    (void)WriteAll(p[1], sent);
    ::_exit(0);
  }
  ::close(p[1]);
  EXPECT_THAT(ReadAll(p[0]), IsOkAndHolds(sent));
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);

  // From where the descriptor stands, past the size the file first had.
  auto fd = Open(dir->Join("f"), O_RDWR | O_TRUNC);
  ASSERT_OK(fd);
  ASSERT_OK(WriteAll(fd->get(), "abc"));
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  char first;
  ASSERT_EQ(::read(fd->get(), &first, 1), 1);
  ASSERT_EQ(::pwrite(fd->get(), "defgh", 5, 3), 5);
  EXPECT_THAT(ReadAll(fd->get()), IsOkAndHolds(std::string("bcdefgh")));
}

// Links and ".." that lead out of the root land inside it instead, and read
// what the root holds under that name, never the file outside.
TEST(FdTest, OpenInRootNeverLeavesTheRoot) {
  auto top = TempDir::Make();
  ASSERT_OK(top);
  const std::string root = top->Join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_OK(WriteFile(top->Join("outside"), "secret"));
  ASSERT_OK(WriteFile(root + "/inside", "mine"));
  ASSERT_EQ(::symlink((top->path() + "/outside").c_str(), (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("/inside", (root + "/rooted").c_str()), 0);
  auto dir = Open(root, O_RDONLY | O_DIRECTORY);
  ASSERT_OK(dir);

  EXPECT_THAT(OpenInRoot(dir->get(), "abs", O_RDONLY), ErrnoIs(ENOENT));
  EXPECT_THAT(OpenInRoot(dir->get(), "../outside", O_RDONLY), ErrnoIs(ENOENT));
  for (const char* name : {"inside", "/inside", "rooted", "../inside"}) {
    SCOPED_TRACE(name);
    auto fd = OpenInRoot(dir->get(), name, O_RDONLY);
    ASSERT_OK(fd);
    EXPECT_THAT(ReadAll(fd->get()), IsOkAndHolds(std::string("mine")));
  }
  // "rel" resolves to "/outside" inside the root, which does not exist.
  EXPECT_THAT(OpenInRoot(dir->get(), "rel", O_RDONLY), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace base
