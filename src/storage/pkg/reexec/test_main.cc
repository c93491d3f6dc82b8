/*
 * Acts as the test runner or, when argument 0 names one of the registered helpers, as a child for
 * the reexec tests. Each helper writes its report and leaves through _exit(), so it does not fall
 * through to the test runner.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "storage/pkg/reexec/reexec.h"

namespace {

// Writes its arguments, one a line, then its environment, one a line.
[[noreturn]] void EchoMain() {
  std::string out;
  for (const auto& a : storage::pkg::reexec::Args()) out += "arg " + a + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  (void)base::WriteAll(STDOUT_FILENO, out);
  ::_exit(0);
}

// Lists its open descriptors and copies descriptor 3 to standard output.
[[noreturn]] void FdsMain() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    // F_GETFD fails on a closed number, so it probes without changing anything.
    if (::fcntl(fd, F_GETFD) >= 0) out += std::to_string(fd) + " ";
  }
  out += "\n";
  if (auto extra = base::ReadAll(3); extra.ok()) out += *extra;
  (void)base::WriteAll(STDOUT_FILENO, out);
  ::_exit(0);
}

[[noreturn]] void FailMain() {
  (void)base::WriteAll(STDERR_FILENO, "it failed");
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::pkg::reexec::Register("reexec-test-echo", EchoMain);
  storage::pkg::reexec::Register("reexec-test-fds", FdsMain);
  storage::pkg::reexec::Register("reexec-test-fail", FailMain);
  // Comes after the registrations it searches, and before gtest parses flags, as a helper's
  // arguments are not meant for it.
  if (storage::pkg::reexec::Init()) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
