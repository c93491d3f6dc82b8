/*
 * Runs the atomic write path against a real temporary directory and judges it by what is left
 * there: the names, the contents and the mode bits. Failures are real ones too, brought about by a
 * missing directory, a writer dropped before its close, or a file-size limit that stops a write
 * part way. Several tests change state that belongs to the whole process, such as the umask, the
 * working directory, a resource limit or a signal's handling. They put it back before they end, so
 * they must not run at the same time in one process.
 */
#include "storage/pkg/ioutils/fswriters.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::ioutils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing_support::ErrnoIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Sorted because readdir promises no order, and callers compare the whole list. A directory that
// cannot be opened gives the same empty list as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat so that a symbolic link left at the path shows up as a link and not as the file it
// points to. A failed lookup gives 0, which matches no regular file's mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make();
    ASSERT_OK(d);
    dir_ = std::move(*d);
    // The permission bits must be exactly the requested ones.
    old_umask_ = ::umask(0);
  }
  void TearDown() override { ::umask(old_umask_); }
  base::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWriteTest, ReplacesTargetWithContentAndMode) {
  struct Case {
    const char* name;
    std::string content;
    mode_t perm;
    // What stands at the target before the write.
    enum { kNothing, kFile, kSymlink } before;
  };
  const std::vector<Case> cases = {
      {"empty content, new file", "", 0644, Case::kNothing},
      {"new file", "hello\n", 0600, Case::kNothing},
      {"existing file with other mode", "new", 0640, Case::kFile},
      {"symbolic link", "over a link", 0644, Case::kSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table keeps the targets apart, t-0 to t-3, so no case finds the file of an
    // earlier one.
    std::string target = dir_.Join(std::string("t-") + std::to_string(&c - cases.data()));
    std::string link_dest = target + ".dest";
    if (c.before == Case::kFile) {
      // Mode 0777 differs from the 0640 this case asks for, so bits carried over from the old file
      // would be noticed.
      ASSERT_OK(base::WriteFile(target, "old content", 0777));
    } else if (c.before == Case::kSymlink) {
      ASSERT_OK(base::WriteFile(link_dest, "link destination", 0644));
      ASSERT_EQ(::symlink(link_dest.c_str(), target.c_str()), 0);
    }
    ASSERT_THAT(AtomicWriteFile(target, c.content, c.perm), IsOk());
    EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(c.content));
    // The file type is compared as well: for the link case this shows that the rename replaced the
    // link itself.
    EXPECT_EQ(ModeOf(target), S_IFREG | c.perm);
    if (c.before == Case::kSymlink) {
      EXPECT_THAT(base::ReadFile(link_dest), IsOkAndHolds(std::string("link destination")));
    }
  }
  for (const std::string& name : Entries(dir_.path())) {
    EXPECT_THAT(name, ::testing::Not(StartsWith(".tmp-")));
  }
}

TEST_F(AtomicWriteTest, RelativeNameResolvesAgainstWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // Declared before the writer, so the working directory is also restored when an assertion leaves
  // the test early.
  auto back = base::ScopeGuard([&] { (void)::chdir(old); });
  auto w = NewAtomicFileWriter("rel.json", 0600);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write("{}"));
  // Moving away before the rename must not change where the file lands.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_THAT((*w)->Close(), IsOk());
  EXPECT_THAT(base::ReadFile(dir_.Join("rel.json")), IsOkAndHolds(std::string("{}")));
}

TEST_F(AtomicWriteTest, TargetUntouchedUntilClose) {
  std::string target = dir_.Join("layers.json");
  ASSERT_OK(base::WriteFile(target, "old", 0600));
  auto w = NewAtomicFileWriter(target, 0600);
  ASSERT_OK(w);
  auto& writer = **w;
  // The temporary file stands beside the target from the moment the writer exists. It comes first
  // because '.' sorts before letters.
  EXPECT_THAT(Entries(dir_.path()), ElementsAre(StartsWith(".tmp-layers.json"), "layers.json"));
  EXPECT_THAT(writer.Write("new "), IsOkAndHolds(4u));
  EXPECT_THAT(writer.Write("content"), IsOkAndHolds(7u));
  EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(std::string("old")));
  ASSERT_THAT(writer.Close(), IsOk());
  EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(std::string("new content")));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("layers.json"));
}

TEST_F(AtomicWriteTest, StaleTemporaryFilesOfChosenTargetsAreRemoved) {
  // What killed writers leave: open writers whose rename never came.
  std::vector<std::unique_ptr<AtomicFileWriter>> killed;
  // Two writers share one target, and mkostemp gives them different suffixes, so the cleanup has
  // to remove more than one file per target.
  for (const char* target : {"layers.json", "layers.json", "a.tar-split.gz", "images.json"}) {
    killed.push_back(ASSERT_OK_AND_GET(NewAtomicFileWriter(dir_.Join(target), 0600)));
  }
  // The last six characters are cut off as a suffix whatever they are, so this name yields the
  // target "layer", which the predicate below refuses.
  ASSERT_OK(base::WriteFile(dir_.Join(".tmp-layers.json"), ""));  // no suffix: not ours
  ASSERT_OK(base::WriteFile(dir_.Join("layers.json"), "[]"));
  ASSERT_OK(RemoveStaleTempFiles(dir_.path(), [](std::string_view t) {
    return t == "layers.json" || t.ends_with(".tar-split.gz");
  }));
  EXPECT_THAT(Entries(dir_.path()),
              ElementsAre(StartsWith(".tmp-images.json"), ".tmp-layers.json", "layers.json"));
  for (auto& w : killed) w->SetWriteError(base::Error::New("killed"));
  EXPECT_THAT(RemoveStaleTempFiles(dir_.Join("missing"), [](std::string_view) { return true; }),
              IsOk());
}

TEST_F(AtomicWriteTest, MissingDirectoryFailsWithoutCreatingAnything) {
  // mkostemp fails because the parent is missing, and the error returns before there is a writer
  // to close.
  EXPECT_THAT(AtomicWriteFile(dir_.Join("missing/file"), "x", 0600), ErrnoIs(ENOENT));
  EXPECT_THAT(Entries(dir_.path()), IsEmpty());
}

TEST_F(AtomicWriteTest, AbandonedWriterRemovesTemporaryFile) {
  std::string target = dir_.Join("images.json");
  {
    auto w = NewAtomicFileWriter(target, 0600);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write("partial"));
  }
  // The writer was never closed, so its destructor unlinked the temporary file.
  EXPECT_THAT(Entries(dir_.path()), IsEmpty());
}

// A write that the file system cuts short (here by the file-size limit) must
// leave the old target in place and no temporary file behind.
TEST_F(AtomicWriteTest, FailedWriteKeepsOldTarget) {
  std::string target = dir_.Join("containers.json");
  ASSERT_OK(base::WriteFile(target, "old", 0600));

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets write() fail with EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto restore = [&] {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
  };
  auto guard = base::ScopeGuard(restore);

  std::string big(100, 'x');
  {
    auto w = NewAtomicFileWriter(target, 0600);
    ASSERT_OK(w);
    // The first write() takes 10 of the 100 bytes and returns short. The loop tries again at
    // offset 10 and gets EFBIG, so the error carries a partial count of 10.
    auto n = (*w)->Write(big);
    EXPECT_THAT(n, ErrnoIs(EFBIG));
    if (!n.ok()) {
      EXPECT_EQ(base::io::PartialCount(n.error()), 10u);
    }
    // The caller has the write's error already; closing only cleans up.
    EXPECT_THAT((*w)->Close(), IsOk());
  }
  // Close() succeeds after a failed write, so the one-call form has to return the write's error.
  EXPECT_THAT(AtomicWriteFile(target, big, 0644), ErrnoIs(EFBIG));
  // Dismissed first, so that the limit and the handler are restored once, here, and not again at
  // the end of the scope.
  guard.Dismiss();
  restore();

  EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(std::string("old")));
  // Still 0600, although 0644 was asked for: the chmod only touches the temporary file.
  EXPECT_EQ(ModeOf(target), S_IFREG | 0600);
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("containers.json"));
}

// Large contents are written in pieces: a limit reached in a later piece
// still reports every byte accepted before it, and still leaves the old
// target and no temporary file.
TEST_F(AtomicWriteTest, FailedWriteInALaterPieceKeepsOldTarget) {
  std::string target = dir_.Join("layers.json");
  ASSERT_OK(base::WriteFile(target, "old", 0600));
  constexpr size_t kLimit = 3 << 19;  // one and a half MiB

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto guard = base::ScopeGuard([&] {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
  });

  const std::string big(3 << 20, 'x');
  {
    auto w = NewAtomicFileWriter(target, 0600);
    ASSERT_OK(w);
    // The first piece takes 1048576 bytes, the second is cut to 524288, and the next write()
    // fails. The count is their sum, 1572864, which is kLimit.
    auto n = (*w)->Write(big);
    EXPECT_THAT(n, ErrnoIs(EFBIG));
    if (!n.ok()) {
      EXPECT_EQ(base::io::PartialCount(n.error()), kLimit);
    }
    EXPECT_THAT((*w)->Close(), IsOk());
  }
  EXPECT_THAT(AtomicWriteFile(target, big, 0644), ErrnoIs(EFBIG));

  EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(std::string("old")));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("layers.json"));
}

// How many descriptors of this process name `path` after it was deleted.
int DeletedOpen(const std::string& path) {
  int n = 0;
  // The listing includes the descriptor that read the directory itself. It is closed by now, so
  // its readlink fails and it is skipped.
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[4096];
    // readlink adds no terminating zero, hence the view built from the returned length.
    ssize_t len = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    // Linux appends " (deleted)" to the link text once the file's name is gone.
    if (len > 0 && std::string_view(target, len) == path + " (deleted)") ++n;
  }
  return n;
}

// A replaced large file is freed by a close on another thread; it must
// still be closed, and in a forked child (which has no such thread) at
// once.
TEST_F(AtomicWriteTest, ReplacedLargeFileIsClosed) {
  const std::string target = dir_.Join("images.json");
  // Twice the 1 MiB of allocated blocks from which a replaced file is held open.
  const std::string big(2 << 20, 'x');
  ASSERT_OK(AtomicWriteFile(target, big, 0600));
  // The first write found nothing to replace. This one hands the old file to the closing thread,
  // starting it if need be.
  ASSERT_OK(AtomicWriteFile(target, big, 0600));
  // Polls for at most 500 times 10 ms, about five seconds, since the other thread closes in its
  // own time.
  for (int i = 0; i < 500 && DeletedOpen(target) > 0; ++i) ::usleep(10000);
  EXPECT_EQ(DeletedOpen(target), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No polling here: the child sees that the thread's owner is another process and closes the
    // file before the call returns.
    bool ok = AtomicWriteFile(target, big, 0600).ok() && DeletedOpen(target) == 0;
    // _Exit runs no destructors or exit handlers, so the child does not tear down the fixture it
    // shares with the parent.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(base::ReadFile(target), IsOkAndHolds(big));
}

}  // namespace
}  // namespace storage::pkg::ioutils
