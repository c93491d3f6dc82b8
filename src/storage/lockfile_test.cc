/*
 * Checks lock files both among the handles and threads of one process and between forked
 * processes. The fixture gives each test a fresh directory, in which the test opens handles, locks
 * them and compares what Modified(), Touch() and the kernel report. Whatever has to open a lock
 * file by other means while its path is registered here runs in a child, through ReadInChild() or
 * WouldConflict(), because a close in this process would drop its record locks. Children report
 * through exit codes, which the parent collects with WaitChild().
 */
#include "storage/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/errors.h"
#include "testing/fork_child.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::ErrnoIs;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::ForkChild;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::StillRunningAfter;
using testing_support::WaitChild;

// Reads a file in a child process: opening and closing a lock file here would
// drop this process's record locks on it.
std::string ReadInChild(const std::string& path) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe failed>";
  pid_t pid = ForkChild([&] {
    auto content = base::ReadFile(path);
    if (!content.ok()) return 1;
    return base::WriteAll(p[1], *content).ok() ? 0 : 1;
  });
  ::close(p[1]);
  base::Fd r(p[0]);
  // Drained before the wait, so that a child blocked on a full pipe can finish. End of file comes
  // because the parent has closed its own write end and the child's goes away when it exits.
  auto out = base::ReadAll(r.get());
  if (WaitChild(pid) != 0 || !out.ok()) return "<read failed>";
  return *out;
}

// Asks the kernel, from a child process with its own descriptor, whether a
// lock of `type` on the whole file would conflict with a lock held here.
bool WouldConflict(const std::string& path, short type) {
  pid_t pid = ForkChild([&] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    // F_GETLK rewrites lk to describe one conflicting lock, or sets l_type to F_UNLCK when there
    // is none. It does not report locks of the calling process, so the question has to come from a
    // child, which does not inherit the parent's record locks.
    if (::fcntl(fd, F_GETLK, &lk) != 0) return 2;
    return lk.l_type == F_UNLCK ? 0 : 1;
  });
  auto status = WaitChild(pid);
  EXPECT_TRUE(status == 0 || status == 1) << "probe failed";
  return status == 1;
}

// The registry behind GetLockfile() keeps each opened path for the life of the process, so a fresh
// directory per test keeps a path from turning up already registered with the other kind.
class LockfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "lockfile");
    ASSERT_OK(d);
    dir_ = std::move(*d);
  }
  base::TempDir dir_;
};

TEST_F(LockfileTest, CreatesEmptyFileWithMode0600AndSharesOneLockPerCleanedPath) {
  std::string path = dir_.Join("a.lock");
  auto first = ASSERT_OK_AND_GET(GetLockfile(dir_.path() + "//./a.lock"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(first->IsReadWrite());

  auto second = ASSERT_OK_AND_GET(GetLockfile(path));
  EXPECT_EQ(second->File(), dir_.path() + "//./a.lock");

  // The two handles are one lock: the second waits for the first.
  first->Lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    second->Lock();
    got = true;
    second->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  first->Unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST_F(LockfileTest, KindConflictsAndOpenFailures) {
  std::string rw = dir_.Join("rw.lock");
  std::string ro = dir_.Join("ro.lock");
  ASSERT_OK(base::WriteFile(ro, "", 0600));
  // The returned handles are dropped at once, but their registry entries stay, so asking for the
  // opposite kind still conflicts below.
  ASSERT_OK(GetLockfile(rw));
  ASSERT_OK(GetROLockfile(ro));

  auto as_rw = GetLockfile(ro);
  EXPECT_THAT(as_rw, ErrorIs(ErrLockNotReadWrite));
  EXPECT_THAT(as_rw, ErrorMessage("lock \"" + ro + "\" is a read-only lock: " +
                                  ErrLockNotReadWrite.text));
  EXPECT_THAT(GetROLockfile(rw), ErrorMessage("lock \"" + rw + "\" is a read-write lock"));

  std::string missing = dir_.Join("missing.lock");
  auto r = GetROLockfile(missing);
  EXPECT_THAT(r, ErrnoIs(ENOENT));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("error opening \"" + missing + "\"")));
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
  // Nothing was registered: the path can still be had read-write.
  EXPECT_OK(GetLockfile(missing));

  auto no_dir = GetLockfile(dir_.Join("no/such/dir.lock"));
  EXPECT_THAT(no_dir, ErrnoIs(ENOENT));
}

TEST_F(LockfileTest, FirstModifiedReportsAChange) {
  std::string path = dir_.Join("c.lock");
  auto writer = ASSERT_OK_AND_GET(GetLockfile(path));
  writer->Lock();
  // Never touched: the short read is an error, which counts as a change.
  EXPECT_THAT(writer->Modified(), ErrnoIs(ENOSPC));
  ASSERT_OK(writer->Touch());
  EXPECT_THAT(writer->Modified(), IsOkAndHolds(false));
  writer->Unlock();

  auto reader = ASSERT_OK_AND_GET(GetLockfile(path));
  reader->Lock();
  EXPECT_THAT(reader->Modified(), IsOkAndHolds(true));
  EXPECT_THAT(reader->Modified(), IsOkAndHolds(false));
  reader->Unlock();
}

TEST_F(LockfileTest, HandlesOfOnePathKeepTheirOwnTokens) {
  std::string path = dir_.Join("shared.lock");
  auto a = ASSERT_OK_AND_GET(GetLockfile(path));
  auto b = ASSERT_OK_AND_GET(GetLockfile(path));
  // Locking through a covers b as well, since both point at one SharedLock. A b->Lock() here would
  // wait forever for the flag that a has set.
  a->Lock();
  ASSERT_OK(a->Touch());
  // Say a wrote T1: b still holds its random token, reads T1 and reports a change. b then writes
  // T2, which a, still at T1, reports once, while b remembers T2 and reports nothing.
  EXPECT_THAT(b->Modified(), IsOkAndHolds(true));
  ASSERT_OK(b->Touch());
  // b's write is a change that a has not seen yet.
  EXPECT_THAT(a->Modified(), IsOkAndHolds(true));
  EXPECT_THAT(a->Modified(), IsOkAndHolds(false));
  EXPECT_THAT(b->Modified(), IsOkAndHolds(false));
  a->Unlock();
}

TEST_F(LockfileTest, TouchWritesTokenInPlaceWithoutTruncating) {
  std::string path = dir_.Join("t.lock");
  auto l = ASSERT_OK_AND_GET(GetLockfile(path));
  l->Lock();
  ASSERT_OK(l->Touch());
  l->Unlock();
  std::string first = ReadInChild(path);
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{64}"));

  l->Lock();
  ASSERT_OK(l->Touch());
  l->Unlock();
  std::string second = ReadInChild(path);
  EXPECT_THAT(second, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first, second);

  // Longer content left by someone else: only the first 64 bytes change.
  std::string other = dir_.Join("long.lock");
  // Touch() seeks to 0 and writes 64 bytes, so of the 80 here the last 80 - 64 = 16 keep their x.
  ASSERT_OK(base::WriteFile(other, std::string(80, 'x'), 0600));
  auto o = ASSERT_OK_AND_GET(GetLockfile(other));
  o->Lock();
  ASSERT_OK(o->Touch());
  o->Unlock();
  std::string content = ReadInChild(other);
  ASSERT_EQ(content.size(), 80u);
  EXPECT_EQ(content.substr(64), std::string(16, 'x'));
}

TEST_F(LockfileTest, TouchOnReadOnlyLockFails) {
  std::string path = dir_.Join("r.lock");
  ASSERT_OK(base::WriteFile(path, "", 0600));
  auto l = ASSERT_OK_AND_GET(GetROLockfile(path));
  EXPECT_FALSE(l->IsReadWrite());
  l->Lock();
  EXPECT_THAT(l->Touch(), ErrnoIs(EBADF));
  l->Unlock();
}

TEST_F(LockfileTest, TouchedSinceComparesModificationTime) {
  std::string path = dir_.Join("m.lock");
  auto l = ASSERT_OK_AND_GET(GetLockfile(path));
  EXPECT_TRUE(l->TouchedSince({}));
  auto later = base::Time::Now().Add(base::kHour);
  EXPECT_FALSE(l->TouchedSince(later));

  // Move the file's time into the past, then touch: it is newer again.
  struct timespec past[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  EXPECT_FALSE(l->TouchedSince(base::Time::Unix(1000, 5)));  // strictly later only
  EXPECT_TRUE(l->TouchedSince(base::Time::Unix(1000, 4)));
  // 2000 s lies between the forced time of 1000 s and the present, so the answer can turn from
  // false to true only through the Touch() below.
  auto before = base::Time::Unix(2000);
  EXPECT_FALSE(l->TouchedSince(before));
  l->Lock();
  ASSERT_OK(l->Touch());
  l->Unlock();
  EXPECT_TRUE(l->TouchedSince(before));
}

TEST_F(LockfileTest, ThreadsOfOneProcessExcludeEachOtherForBothKinds) {
  struct Case {
    const char* name;
    bool read_write;
  };
  // A record lock does not exclude threads of its own process, so in both cases the second Lock()
  // is stopped by the held flag of SharedLock alone, even though read locks are shared between
  // processes.
  for (const Case& c : {Case{"read-write", true}, Case{"read-only", false}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Join(std::string(c.name) + ".lock");
    ASSERT_OK(base::WriteFile(path, "", 0600));
    auto l = ASSERT_OK_AND_GET(c.read_write ? GetLockfile(path) : GetROLockfile(path));
    l->Lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
      l->Lock();
      got = true;
      l->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    l->Unlock();
    t.join();
    EXPECT_TRUE(got);
  }
}

TEST_F(LockfileTest, UnlockFromAnotherThread) {
  auto l = ASSERT_OK_AND_GET(GetLockfile(dir_.Join("u.lock")));
  l->Lock();
  std::thread([&] { l->Unlock(); }).join();
  l->Lock();  // would hang if the first lock were still held
  l->Unlock();
}

TEST_F(LockfileTest, ReadLocksOverlapAndWriteLocksExcludeBetweenProcesses) {
  std::string path = dir_.Join("x.lock");
  ASSERT_OK(base::WriteFile(path, "", 0600));
  {
    auto ro = ASSERT_OK_AND_GET(GetROLockfile(path));
    EXPECT_FALSE(WouldConflict(path, F_RDLCK));
    ro->Lock();
    EXPECT_FALSE(WouldConflict(path, F_RDLCK));
    EXPECT_TRUE(WouldConflict(path, F_WRLCK));
    ro->Unlock();
    EXPECT_FALSE(WouldConflict(path, F_WRLCK));
  }
  // A second path is needed: x.lock stays registered read-only in this process, and GetLockfile()
  // on it would fail with ErrLockNotReadWrite.
  std::string wpath = dir_.Join("w.lock");
  auto rw = ASSERT_OK_AND_GET(GetLockfile(wpath));
  rw->Lock();
  EXPECT_TRUE(WouldConflict(wpath, F_RDLCK));
  rw->Unlock();
  EXPECT_FALSE(WouldConflict(wpath, F_RDLCK));
}

TEST_F(LockfileTest, WriteLockMakesOtherProcessWait) {
  std::string path = dir_.Join("wait.lock");
  auto l = ASSERT_OK_AND_GET(GetLockfile(path));
  // The child takes the lock first; this process must wait for it.
  pid_t pid = ForkChild([&] {
    // The child's copy of the registry already has this path, so it locks through the descriptor
    // it inherited. Record locks belong to a process, not to a descriptor, and therefore still
    // exclude the parent.
    auto c = GetLockfile(path);
    if (!c.ok()) return 1;
    (*c)->Lock();
    ::usleep(200 * 1000);
    bool touched = (*c)->Touch().ok();
    (*c)->Unlock();
    return touched ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  // Wait until the child holds the lock, then take it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A write lock conflicts even with a read probe. The child's 200 ms pause gives the polling time
  // to see the lock, and the deadline ends the loop if it never shows.
  bool child_holds = false;
  while (!(child_holds = WouldConflict(path, F_RDLCK)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(child_holds) << "the child never took the lock";
  // The file starts empty, so a lock granted before the child's Touch() would show up in
  // Modified() as a short read with ENOSPC, not as true.
  l->Lock();
  // The child touched before it let go, so the change is already visible.
  EXPECT_THAT(l->Modified(), IsOkAndHolds(true));
  l->Unlock();
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST_F(LockfileTest, ProcessesIncrementingUnderTheLockLoseNoUpdate) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 50;
  std::string lock_path = dir_.Join("counter.lock");
  // The counter must be a separate file: ReadFile() and WriteFile() open and close it, which on
  // the lock file itself would drop the record lock.
  std::string counter = dir_.Join("counter");
  ASSERT_OK(base::WriteFile(counter, "0", 0600));
  ASSERT_OK(GetLockfile(lock_path));

  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(ForkChild([&] {
      auto l = GetLockfile(lock_path);
      if (!l.ok()) return 1;
      for (int i = 0; i < kIncrements; ++i) {
        (*l)->Lock();
        auto text = base::ReadFile(counter);
        // A child that leaves here still holds the lock, but the kernel releases record locks when
        // a process exits, so the others go on and the failure shows as exit code 1.
        if (!text.ok()) return 1;
        int n = std::stoi(*text);
        ::usleep(50);  // widen the window a missing lock would leave
        if (!base::WriteFile(counter, std::to_string(n + 1), 0600).ok()) return 1;
        (*l)->Unlock();
      }
      return 0;
    }));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
  // Were two children to read the same n, both would write n + 1 and one step would be lost; 4 *
  // 50 = 200 is reached only when no two updates overlap.
  EXPECT_THAT(base::ReadFile(counter), IsOkAndHolds(std::to_string(kProcesses * kIncrements)));
}

TEST_F(LockfileTest, AnotherProcessTouchIsSeenExactlyOnce) {
  std::string path = dir_.Join("once.lock");
  auto l = ASSERT_OK_AND_GET(GetLockfile(path));
  l->Lock();
  ASSERT_OK(l->Touch());
  EXPECT_THAT(l->Modified(), IsOkAndHolds(false));
  l->Unlock();

  pid_t pid = ForkChild([&] {
    auto c = GetLockfile(path);
    if (!c.ok()) return 1;
    (*c)->Lock();
    bool ok = (*c)->Touch().ok();
    (*c)->Unlock();
    return ok ? 0 : 1;
  });
  // Once the child has exited, its token is in the file while l remembers its own, so the first
  // Modified() below differs and stores the new token, and the second compares equal.
  ASSERT_EQ(WaitChild(pid), 0);

  l->Lock();
  EXPECT_THAT(l->Modified(), IsOkAndHolds(true));
  EXPECT_THAT(l->Modified(), IsOkAndHolds(false));
  l->Unlock();
}

TEST_F(LockfileTest, GuardReleasesAtScopeEnd) {
  std::string path = dir_.Join("g.lock");
  auto l = ASSERT_OK_AND_GET(GetLockfile(path));
  {
    LockGuard g(*l);
    EXPECT_TRUE(WouldConflict(path, F_RDLCK));
  }
  EXPECT_FALSE(WouldConflict(path, F_RDLCK));
}

}  // namespace
}  // namespace storage
