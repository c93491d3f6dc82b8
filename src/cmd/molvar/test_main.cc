// The main of the molvar tests: everything the program registers, then the
// re-exec check, as the program's own main has it, since the stores the
// tests seed re-execute the test binary. As root, the whole binary then
// moves into a private mount namespace, so that the files a test puts
// under /etc and the mounts it makes never reach the host.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "cmd/molvar/builtins.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/mount_namespace.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  cmd::molvar::RegisterBuiltins();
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
