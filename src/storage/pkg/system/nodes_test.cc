/*
 * Creates device nodes, a FIFO and a plain file in temporary directories and reads them back, to
 * check Mknod and the sequential open functions. Cases that need root are passed over for other
 * users, so an unprivileged run covers only the FIFO.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "storage/pkg/system/mknod.h"
#include "storage/pkg/system/open.h"
#include "storage/pkg/system/stat.h"
#include "testing/matchers.h"

namespace storage::pkg::system {
namespace {

using ::testing_support::ErrnoIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

TEST(MknodTest, DeviceNodesAndFifos) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  struct Case {
    const char* name;
    uint32_t mode;
    uint64_t dev;
    bool needs_root;
  };
  const Case cases[] = {
      {"fifo", S_IFIFO | 0640, 0, false},
      // The overlay form of a deleted file.
      {"whiteout", S_IFCHR | 0, makedev(0, 0), true},
      {"char", S_IFCHR | 0600, makedev(1, 3), true},
      {"block with large numbers", S_IFBLK | 0600, makedev(259, 70000), true},
  };
  // mknod applies the umask to the permission bits; clearing it lets the mode read back equal the
  // mode asked for.
  mode_t old_umask = ::umask(0);
  // The guard restores the umask even when an ASSERT leaves the test early.
  auto restore = base::ScopeGuard([&] { ::umask(old_umask); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    std::string p = dir->Join(c.name);
    ASSERT_THAT(Mknod(p, c.mode, c.dev), IsOk());
    auto st = Lstat(p);
    ASSERT_OK(st);
    EXPECT_EQ(st->Mode(), c.mode);
    EXPECT_EQ(st->Rdev(), c.dev);
    EXPECT_EQ(st->Size(), 0);
    // The path is taken now, and mknod does not replace what is there.
    EXPECT_THAT(Mknod(p, c.mode, c.dev), ErrnoIs(EEXIST));
  }
}

TEST(OpenTest, SequentialOpens) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string p = dir->Join("f");
  auto w = OpenFileSequential(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_OK(w);
  ASSERT_OK(base::WriteAll(w->get(), "data"));
  // O_EXCL refuses the file that the first open made.
  EXPECT_THAT(OpenFileSequential(p, O_WRONLY | O_CREAT | O_EXCL, 0600), ErrnoIs(EEXIST));
  auto r = OpenSequential(p);
  ASSERT_OK(r);
  EXPECT_THAT(base::ReadAll(r->get()), IsOkAndHolds(std::string("data")));
  // Descriptors do not leak into child programs.
  EXPECT_EQ(::fcntl(r->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_THAT(OpenSequential(dir->Join("missing")), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace storage::pkg::system
