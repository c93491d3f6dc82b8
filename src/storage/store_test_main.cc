// The main of the store's test binary. Drivers and the cross-process tests
// re-execute the binary under entry-point names, so the re-exec check runs
// first. As root, the whole binary then moves into a private mount
// namespace so that no mount of a test reaches the host.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/store_test_util.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::storetest::RegisterTestDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  storage::storetest::RegisterHelperEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;

  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "cannot make a private mount namespace: %s\n", std::strerror(errno));
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
