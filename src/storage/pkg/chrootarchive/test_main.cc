/*
 * Serves as the test runner and as a process that confines itself with Chroot and prints what it
 * then sees. main registers the entry points before it calls Init; when Init returns true the
 * process ends there, otherwise the tests run. The two confine entry points differ in one thing:
 * the second replaces the pivot_root call with a stub that fails.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "storage/pkg/chrootarchive/chroot.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"

namespace {

// Fails the way a system call does, with errno set and -1 returned.
int RefusePivot(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

// Confines itself to argument 1 and reports on standard output what it
// sees: whether it is in another mount namespace than before, the names at
// its new root, and the root's mount state.
[[noreturn]] void ConfineMain(bool refuse_pivot) {
  auto args = storage::pkg::reexec::Args();
  if (refuse_pivot) storage::pkg::chrootarchive::internal::SetPivotRootForTesting(RefusePivot);
  // Opened before Chroot, since the path may not resolve afterwards while the descriptor still
  // does.
  int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto ns = [&] {
    char buf[64] = {};
    ssize_t n = ::readlinkat(proc, "self/ns/mnt", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  std::string before = ns();
  auto r = storage::pkg::chrootarchive::Chroot(args.at(1));
  if (!r.ok()) {
    (void)base::WriteAll(2, r.error().Message());
    ::_exit(1);
  }
  std::string out = before == ns() ? "same-ns" : "new-ns";
  DIR* d = ::opendir("/");
  // When opendir fails the loop ends at once and the namespace word is printed alone.
  while (struct dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out += " " + n;
  }
  (void)base::WriteAll(1, out);
  ::_exit(0);
}

[[noreturn]] void ConfineWithPivot() { ConfineMain(false); }
[[noreturn]] void ConfineWithoutPivot() { ConfineMain(true); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::pkg::reexec::Register("chrootarchive-test-confine", ConfineWithPivot);
  storage::pkg::reexec::Register("chrootarchive-test-confine-no-pivot", ConfineWithoutPivot);
  if (storage::pkg::reexec::Init()) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
