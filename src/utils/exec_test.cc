/*
 * Runs real shell commands through both helpers and checks the output and the full error texts. A
 * path that does not exist covers the start failure, which must carry no exit detail, in contrast
 * to a program that ran and exited with 3.
 */
#include "utils/exec.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace utils {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

TEST(ExecCmdTest, ReturnsStandardOutput) {
  EXPECT_THAT(ExecCmd("/bin/sh", {"-c", "echo out; echo err >&2"}), IsOkAndHolds("out\n"));
}

TEST(ExecCmdTest, FailurePutsStandardErrorBeforeStandardOutput) {
  // The script writes OUT first, so ERR leading the message shows that the order is fixed by the
  // formatting and not by time of writing.
  auto r = ExecCmd("/bin/sh", {"-c", "echo -n OUT; echo -n ERR >&2; exit 3"});
  EXPECT_THAT(r, ErrorMessage("`/bin/sh -c echo -n OUT; echo -n ERR >&2; exit 3` failed: "
                              "ERR OUT (exit status 3)"));
  ASSERT_FALSE(r);
  const base::ExitError* how = r.error().As<base::ExitError>();
  ASSERT_NE(how, nullptr);
  EXPECT_EQ(how->exit_code, 3);
}

TEST(ExecCmdTest, ProgramThatCannotStart) {
  auto r = ExecCmd("/nonexistent/runtime", {"state", "x"});
  // Three spaces follow "failed:" because both captured texts are empty.
  EXPECT_THAT(r, ErrorMessage("`/nonexistent/runtime state x` failed:   "
                              "(fork/exec /nonexistent/runtime: no such file or directory)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<base::ExitError>(), nullptr);
}

TEST(ExecCmdWithStdStreamsTest, UsesTheGivenStreams) {
  base::TempFile in = ASSERT_OK_AND_GET(base::TempFile::Make());
  ASSERT_OK(base::WriteAll(in.fd(), "input"));
  // The child shares this descriptor's file offset, so without the rewind cat would start at the
  // end and copy nothing.
  ASSERT_EQ(::lseek(in.fd(), 0, SEEK_SET), 0);
  base::TempFile out = ASSERT_OK_AND_GET(base::TempFile::Make());
  base::TempFile err = ASSERT_OK_AND_GET(base::TempFile::Make());
  ASSERT_OK(ExecCmdWithStdStreams(base::Stdio::FromFd(in.fd()), base::Stdio::FromFd(out.fd()),
                                  base::Stdio::FromFd(err.fd()), "/bin/sh",
                                  {"-c", "cat; echo -n E >&2"}));
  // Reading by path starts at the beginning of the file, whatever offset the child left on the
  // descriptor.
  EXPECT_THAT(base::ReadFile(out.path()), IsOkAndHolds("input"));
  EXPECT_THAT(base::ReadFile(err.path()), IsOkAndHolds("E"));
}

TEST(ExecCmdWithStdStreamsTest, Failures) {
  // The shell kills itself, so the cause names a signal instead of an exit status. The quoted
  // command keeps $$ as written, since only the shell expands it.
  EXPECT_THAT(ExecCmdWithStdStreams(base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null(),
                                    "/bin/sh", {"-c", "kill -9 $$"}),
              ErrorMessage("`/bin/sh -c kill -9 $$` failed: signal: killed"));
  EXPECT_THAT(ExecCmdWithStdStreams(base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null(),
                                    "/nonexistent/runtime", {"start", "x"}),
              ErrorMessage("`/nonexistent/runtime start x` failed: "
                           "fork/exec /nonexistent/runtime: no such file or directory"));
}

}  // namespace
}  // namespace utils
