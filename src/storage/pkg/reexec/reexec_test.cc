#include "storage/pkg/reexec/reexec.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/matchers.h"

namespace storage::pkg::reexec {
namespace {

using ::testing::HasSubstr;
using testing_support::IsOk;
using testing_support::ErrorMessage;

// Runs a command whose standard output goes to a pipe; returns that output.
base::Result<std::string> RunForOutput(Command cmd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe");
  base::Fd r(p[0]), w(p[1]);
  cmd.stdout_fd = w.get();
  auto child = TRY(Start(cmd));
  w.Reset();
  auto out = TRY(base::ReadAll(r.get()));
  TRY(child.Wait());
  return out;
}

bool g_marked = false;
void MarkMain() { g_marked = true; }

TEST(InitTest, RunsOnlyTheEntryPointNamedByArgumentZero) {
  Register("reexec-test-mark", MarkMain);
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
  EXPECT_EXIT(
      {
        Register("reexec-test-twice", MarkMain);
        Register("reexec-test-twice", MarkMain);
      },
      ::testing::ExitedWithCode(1),
      "reexec func already registered under name \"reexec-test-twice\"");
}

TEST(StartTest, ChildGetsArgumentsAndOnlyTheGivenEnvironment) {
  auto out = RunForOutput({.args = {"reexec-test-echo", "/some dir", "x"},
                           .env = std::vector<std::string>{"OPT={\"a\":1}"}});
  ASSERT_OK(out);
  EXPECT_EQ(*out, "arg reexec-test-echo\narg /some dir\narg x\nenv OPT={\"a\":1}\n");
}

TEST(StartTest, UnsetEnvironmentIsInherited) {
  ASSERT_EQ(::setenv("REEXEC_TEST_INHERITED", "yes", 1), 0);
  auto out = RunForOutput({.args = {"reexec-test-echo"}});
  ::unsetenv("REEXEC_TEST_INHERITED");
  ASSERT_OK(out);
  EXPECT_THAT(*out, HasSubstr("env REEXEC_TEST_INHERITED=yes\n"));
}

TEST(StartTest, ChildInheritsOnlyTheNamedDescriptors) {
  // A descriptor opened without O_CLOEXEC must still not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  base::Fd leaky_fd(leaky);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd extra_r(p[0]), extra_w(p[1]);
  ASSERT_OK(base::WriteAll(extra_w.get(), "through three"));
  extra_w.Reset();

  auto out = RunForOutput({.args = {"reexec-test-fds"}, .extra_fds = {extra_r.get()}});
  ASSERT_OK(out);
  EXPECT_EQ(*out, "0 1 2 3 \nthrough three");
}

TEST(StartTest, SourcesThatAreTargetNumbersAreNotOverwritten) {
  // Standard output goes to a pipe and standard error to our descriptor 1:
  // placing the pipe at 1 first must not send standard error into the pipe.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd r(p[0]), w(p[1]);
  auto child = Start({.args = {"reexec-test-fail"}, .stdout_fd = w.get(), .stderr_fd = 1});
  ASSERT_OK(child);
  w.Reset();
  auto out = base::ReadAll(r.get());
  ASSERT_OK(out);
  EXPECT_EQ(*out, "");
  EXPECT_THAT(child->Wait(), ErrorMessage("exit status 3"));
}

TEST(StartTest, WaitReportsSignals) {
  auto child = Start({.args = {"reexec-test-fail"}});
  ASSERT_OK(child);
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  auto r = child->Wait();
  EXPECT_THAT(r, ErrorMessage("signal: killed"));
  ASSERT_FALSE(r.ok());
  const ExitStatus* status = r.error().As<ExitStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(WIFSIGNALED(status->wait_status));
}

TEST(StartTest, UnregisteredNameRunsTheProgramItself) {
  // Not an entry point: the test binary runs its tests, here filtered to
  // none, and succeeds.
  EXPECT_THAT(RunForOutput({.args = {"reexec-test-none", "--gtest_filter=-*"}}), IsOk());
}

}  // namespace
}  // namespace storage::pkg::reexec
