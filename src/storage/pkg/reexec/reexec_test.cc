/*
 * Tests the registry inside the test process, and the children by really starting the test binary
 * again. The helper entry points must be registered by that binary's own main() before it runs
 * tests; their output, read through pipes, shows which arguments, environment and descriptors
 * reached the child.
 */
#include "storage/pkg/reexec/reexec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "testing/matchers.h"

namespace storage::pkg::reexec {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Runs an entry point with standard output captured.
base::Result<std::string> Output(base::ProcessOptions cmd) {
  cmd.out = base::Stdio::Pipe();
  auto child = TRY(base::ChildProcess::Start(cmd));
  // Read to the end before waiting: a child that filled the pipe would block, and the wait would
  // not return.
  auto out = TRY(base::ReadAll(child.stdout_pipe().get()));
  TRY(child.Wait());
  return out;
}

bool g_marked = false;
void MarkMain() { g_marked = true; }

TEST(InitTest, RunsOnlyTheEntryPointNamedByArgumentZero) {
  Register("reexec-test-mark", MarkMain);
  // Init() reads this global, so it is swapped and then put back before the strings it points into
  // are destroyed.
  char* saved = program_invocation_name;
  // Compared exactly: a path ending in the name is another name.
  std::string with_path = "/usr/bin/reexec-test-mark";
  program_invocation_name = with_path.data();
  EXPECT_FALSE(Init());
  EXPECT_FALSE(g_marked);
  std::string exact = "reexec-test-mark";
  program_invocation_name = exact.data();
  EXPECT_TRUE(Init());
  program_invocation_name = saved;
  EXPECT_TRUE(g_marked);
}

TEST(RegisterDeathTest, DuplicateNameStopsTheProcess) {
  // The statement runs in a child process, so neither the exit nor the registration touches this
  // one.
  EXPECT_EXIT(
      {
        Register("reexec-test-twice", MarkMain);
        Register("reexec-test-twice", MarkMain);
      },
      ::testing::ExitedWithCode(1),
      "reexec func already registered under name \"reexec-test-twice\"");
}

TEST(CommandTest, IsTheProgramItselfWithTheParentDeathSignal) {
  base::ProcessOptions cmd = Command({"reexec-test-echo", "x"});
  EXPECT_EQ(cmd.path, "/proc/self/exe");
  EXPECT_EQ(cmd.parent_death_signal, SIGTERM);
  EXPECT_FALSE(cmd.env.has_value());
  EXPECT_TRUE(cmd.extra_fds.empty());
}

TEST(CommandTest, ChildRunsTheEntryPointWithItsArgumentsAndEnvironment) {
  base::ProcessOptions cmd = Command({"reexec-test-echo", "/some dir", "x"});
  // A set environment replaces the inherited one, so the expected output can list a single
  // variable.
  cmd.env = std::vector<std::string>{"OPT={\"a\":1}"};
  EXPECT_THAT(Output(cmd),
              ::testing_support::IsOkAndHolds(
                  "arg reexec-test-echo\narg /some dir\narg x\nenv OPT={\"a\":1}\n"));

  ASSERT_EQ(::setenv("REEXEC_TEST_INHERITED", "yes", 1), 0);
  // Kept in a variable so that the unset below runs before a failed assertion can leave the test.
  auto inherited = Output(Command({"reexec-test-echo"}));
  ::unsetenv("REEXEC_TEST_INHERITED");
  ASSERT_OK(inherited);
  EXPECT_THAT(*inherited, HasSubstr("env REEXEC_TEST_INHERITED=yes\n"));
}

TEST(CommandTest, ChildInheritsOnlyTheNamedDescriptors) {
  // Opened without O_CLOEXEC on purpose: it must still not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  base::Fd leaky_fd(leaky);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd extra_r(p[0]), extra_w(p[1]);
  ASSERT_OK(base::WriteAll(extra_w.get(), "through three"));
  // While this write end stayed open, the child's read of descriptor 3 would not reach its end.
  extra_w.Reset();
  base::ProcessOptions cmd = Command({"reexec-test-fds"});
  // The first extra descriptor becomes number 3 in the child, after the three standard streams.
  cmd.extra_fds = {extra_r.get()};
  EXPECT_THAT(Output(cmd), ::testing_support::IsOkAndHolds("0 1 2 3 \nthrough three"));
}

TEST(CommandTest, FailingEntryPointReportsOnStandardError) {
  base::ProcessOptions cmd = Command({"reexec-test-fail"});
  cmd.err = base::Stdio::Pipe();
  auto child = base::ChildProcess::Start(cmd);
  ASSERT_OK(child);
  auto err = base::ReadAll(child->stderr_pipe().get());
  ASSERT_OK(err);
  EXPECT_EQ(*err, "it failed");
  EXPECT_THAT(child->Wait(), ErrorMessage("exit status 3"));
}

// The filter excludes all tests, so the child does not start children in turn.
TEST(CommandTest, UnregisteredNameRunsTheProgramItself) {
  // Not an entry point: the test binary runs its tests, here none.
  EXPECT_THAT(Output(Command({"reexec-test-none", "--gtest_filter=-*"})), IsOk());
}

}  // namespace
}  // namespace storage::pkg::reexec
