// The main of test binaries that mount: as root, the whole binary moves
// into a private mount namespace first, so that no mount of a test reaches
// the host or another test process.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "testing/mount_namespace.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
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
