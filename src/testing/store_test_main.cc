// The main of test binaries that use a real store (library
// testing_main_store): the store's drivers re-execute the binary under
// entry-point names, so the re-exec check runs first; as root the binary
// then moves into a private mount namespace, so that no mount of a test
// reaches the host.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/mount_namespace.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;

  if (::geteuid() == 0) {
    if (auto r = testing_support::EnterPrivateMountNamespace(); !r) {
      std::fprintf(stderr, "cannot make a private mount namespace: %s\n",
                   r.error().Message().c_str());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
