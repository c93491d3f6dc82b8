/*
 * Starts real programs, mostly short /bin/sh scripts, through ChildProcess, Run and RunCombined
 * and checks exit codes, signals, captured text and descriptors. Start gives an error or a child
 * to wait for, while Run does both steps and collects the output. A child that ends badly is
 * reported as an ExitError inside the returned error. Several checks read /proc and so need Linux.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

ProcessOptions Shell(std::string script) {
  return {.path = "/bin/sh", .args = {"sh", "-c", std::move(script)}};
}

// A child ended by a signal has no exit code, so ExitCode gives -1: with kill -TERM $$ the shell
// signals itself, and the row expects -1 and SIGTERM.
TEST(ProcessTest, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string message;  // empty: success
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"exit 77", "exit status 77", 77, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child = ASSERT_OK_AND_GET(ChildProcess::Start(Shell(c.script)));
    auto r = child.Wait();
    EXPECT_EQ(child.ExitCode(), c.exit_code);
    if (c.message.empty()) {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    ASSERT_THAT(r, ErrorMessage(c.message));
    const ExitError* e = r.error().As<ExitError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->exit_code, c.exit_code);
    EXPECT_EQ(e->signal, c.signal);
  }
}

TEST(ProcessTest, WaitOnlyOnce) {
  ChildProcess child = ASSERT_OK_AND_GET(ChildProcess::Start(Shell("true")));
  EXPECT_OK(child.Wait());
  EXPECT_THAT(child.Wait(), ErrorMessage(HasSubstr("already")));
  // After the wait the kernel may give the pid to another process, so a late signal has to be
  // refused rather than sent.
  EXPECT_THAT(child.Signal(SIGTERM), ErrorMessage(HasSubstr("already finished")));
  EXPECT_THAT(ChildProcess().Wait(), ErrorMessage(HasSubstr("not started")));
}

TEST(ProcessTest, StartFailuresAreReported) {
  TempDir dir = ASSERT_OK_AND_GET(TempDir::Make());
  ASSERT_OK(WriteFile(dir.Join("plain"), "not a program", 0644));
  EXPECT_THAT(ChildProcess::Start({.path = dir.Join("missing")}), ErrnoIs(ENOENT));
  EXPECT_THAT(ChildProcess::Start({.path = dir.Join("missing")}),
              ErrorMessage("fork/exec " + dir.Join("missing") + ": no such file or directory"));
  if (::geteuid() != 0) {
    EXPECT_THAT(ChildProcess::Start({.path = dir.Join("plain")}), ErrnoIs(EACCES));
  }
  EXPECT_THAT(ChildProcess::Start({.path = dir.path()}), ErrnoIs(EACCES));
  // The program exists here; ENOENT comes from the missing working directory, and Start itself
  // reports it, not a later Wait.
  auto no_dir = Shell("true");
  no_dir.dir = dir.Join("missing");
  EXPECT_THAT(ChildProcess::Start(no_dir), ErrnoIs(ENOENT));
  EXPECT_THAT(ChildProcess::Start({}), ErrorMessage("exec: no command"));
  EXPECT_THAT(ChildProcess::Start({.path = "/bin/true", .out = Stdio::FromFd(-1)}),
              ErrorMessage(HasSubstr("Internal error")));
  EXPECT_THAT(ChildProcess::Start({.path = "/bin/true", .extra_fds = {-1}}),
              ErrorMessage(HasSubstr("Internal error")));
}

TEST(ProcessTest, RunCapturesBothStreamsWithoutStalling) {
  // Standard error fills far beyond a pipe's buffer before standard output
  // is written: reading the streams one after the other would stall.
  auto r = base::Run(Shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 700000 /dev/zero | tr "
                     "'\\0' o; echo -n end >&2"));
  ASSERT_OK(r);
  EXPECT_EQ(r->err, std::string(1000000, 'e') + "end");
  EXPECT_EQ(r->out, std::string(700000, 'o'));
}

TEST(ProcessTest, RunFeedsInput) {
  // 3 MiB exceeds a pipe's default capacity, so Run has to interleave writing and reading: cat
  // stops reading once its output pipe is full. The letters mark positions: 4099 % 26 is 17, so
  // index 0 gets 'a' and index 4099 gets 'r'.
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
  auto r = base::Run({.path = "/bin/cat"}, input);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, input);
  // A child that stops reading early is fine.
  auto early = base::Run(Shell("head -c 3"), input);
  // The parent's write fails once head has exited, and Run must not report that when the child
  // itself succeeded.
  ASSERT_OK(early);
  EXPECT_EQ(early->out, input.substr(0, 3));
}

TEST(ProcessTest, RunFailureCarriesOutput) {
  auto r = base::Run(Shell("echo partial; echo -n 'bad thing happened' >&2; exit 3"));
  ASSERT_THAT(r, ErrorMessage("exit status 3"));
  const ExitError* e = r.error().As<ExitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exit_code, 3);
  EXPECT_EQ(e->stdout_text, "partial\n");
  EXPECT_EQ(e->stderr_text, "bad thing happened");
}

TEST(ProcessTest, ArgumentZeroEnvironmentAndDirectory) {
  auto r = base::Run({.path = "/bin/sh", .args = {"custom-name", "-c", "echo $0"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "custom-name\n");

  auto exact = base::Run({.path = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two words"}});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->out, "A=1\nB=two words\n");
  // An empty list means an empty environment; an unset env inherits the parent's, as the next case
  // shows.
  auto none = base::Run({.path = "/usr/bin/env", .env = std::vector<std::string>{}});
  ASSERT_OK(none);
  EXPECT_EQ(none->out, "");

  ::setenv("BASE_PROCESS_TEST_VAR", "inherited", 1);
  auto inherit = base::Run(Shell("echo $BASE_PROCESS_TEST_VAR"));
  ::unsetenv("BASE_PROCESS_TEST_VAR");
  ASSERT_OK(inherit);
  EXPECT_EQ(inherit->out, "inherited\n");

  TempDir dir = ASSERT_OK_AND_GET(TempDir::Make());
  auto in_dir = Shell("pwd -P");
  in_dir.dir = dir.path();
  auto pwd = base::Run(in_dir);
  ASSERT_OK(pwd);
  // pwd -P prints a path with symbolic links resolved, so the expected path is resolved too, in
  // case the temporary root is a link.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(pwd->out, std::string(real) + "\n");
}

TEST(ProcessTest, StandardDescriptors) {
  TempFile in = ASSERT_OK_AND_GET(TempFile::Make());
  ASSERT_OK(WriteAll(in.fd(), "from a file"));
  // The child shares this descriptor's file offset, which stands at 11 after the write; without
  // the rewind cat would meet the end of the file at once.
  ASSERT_EQ(::lseek(in.fd(), 0, SEEK_SET), 0);
  TempFile out = ASSERT_OK_AND_GET(TempFile::Make());
  auto opts = Shell("cat; echo -n ' to stderr' >&2");
  opts.in = Stdio::FromFd(in.fd());
  opts.out = Stdio::FromFd(out.fd());
  opts.err = Stdio::FromFd(out.fd());
  ChildProcess child = ASSERT_OK_AND_GET(ChildProcess::Start(opts));
  ASSERT_OK(child.Wait());
  EXPECT_THAT(ReadFile(out.path()), testing_support::IsOkAndHolds("from a file to stderr"));

  // The default is /dev/null for all three.
  auto null = base::Run({.path = "/bin/cat"});
  ASSERT_OK(null);
  EXPECT_EQ(null->out, "");

  // A pipe to standard input, closed by the parent to end the input.
  auto piped = Shell("wc -c >&3");
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  Fd result_r(result[0]), result_w(result[1]);
  piped.in = Stdio::Pipe();
  piped.extra_fds = {result_w.get()};
  ChildProcess wc = ASSERT_OK_AND_GET(ChildProcess::Start(piped));
  // The parent's copy of the write end has to go, or ReadAll would never see the end of the pipe.
  result_w.Reset();
  ASSERT_OK(WriteAll(wc.stdin_pipe().get(), "12345"));
  // wc prints only at the end of its input, so this close has to come before the read below, or
  // both sides would wait forever.
  wc.stdin_pipe().Reset();
  EXPECT_THAT(ReadAll(result_r.get()), testing_support::IsOkAndHolds("5\n"));
  EXPECT_OK(wc.Wait());
}

TEST(ProcessTest, ExtraDescriptorsLandInOrder) {
  // Many pipes, passed in reverse order, so that sources and targets overlap
  // in number.
  constexpr int kCount = 20;
  std::vector<Fd> readers, writers;
  for (int i = 0; i < kCount; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    readers.emplace_back(p[0]);
    writers.emplace_back(p[1]);
  }
  // Descriptors 3 to 22 each receive their own number. Opening them through /proc also works for
  // two-digit numbers, which the >&N form does not handle in some shells.
  ProcessOptions opts = Shell("i=3; while [ $i -lt 23 ]; do echo $i > /proc/self/fd/$i; i=$((i+1)); done");
  for (int i = kCount - 1; i >= 0; --i) opts.extra_fds.push_back(writers[i].get());
  ChildProcess child = ASSERT_OK_AND_GET(ChildProcess::Start(opts));
  writers.clear();
  ASSERT_OK(child.Wait());
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    // Writer i went to descriptor 3 + (kCount - 1 - i).
    EXPECT_THAT(ReadAll(readers[i].get()),
                testing_support::IsOkAndHolds(std::to_string(3 + kCount - 1 - i) + "\n"));
  }
}

TEST(ProcessTest, NoOtherDescriptorLeaks) {
  int leaky = ::dup(0);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 0);
  Fd guard(leaky);
  // The word after the script becomes $0 and the number $1. Without a close-on-exec flag, exec
  // alone would leave the descriptor open, so "closed" shows that starting a child closes it.
  auto r = base::Run({.path = "/bin/sh",
                .args = {"sh", "-c", "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi",
                         "sh", std::to_string(leaky)}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "closed\n");
}

TEST(ProcessTest, ChildDoesNotInheritIgnoredSigpipe) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child's
  // disposition has to be reset before exec.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto r = base::Run({.path = "/bin/grep", .args = {"grep", "^SigIgn", "/proc/self/status"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_OK(r);
  // After the colon comes a hexadecimal mask in which signal n is bit n - 1: where SIGPIPE is 13,
  // its bit is 0x1000. stoull skips the leading tab.
  std::string mask = r->out.substr(r->out.find(':') + 1);
  uint64_t ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(ProcessTest, SignalAndDestructorReap) {
  ChildProcess child = ASSERT_OK_AND_GET(ChildProcess::Start({.path = "/bin/sleep", .args = {"sleep", "30"}}));
  ASSERT_OK(child.Signal(SIGTERM));
  EXPECT_THAT(child.Wait(), ErrorMessage("signal: terminated"));

  pid_t pid;
  {
    ChildProcess forgotten =
        ASSERT_OK_AND_GET(ChildProcess::Start({.path = "/bin/sleep", .args = {"sleep", "30"}}));
    pid = forgotten.pid();
  }
  // Killed and reaped: the pid no longer names a process or a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 sends nothing and would succeed for a zombie, so ESRCH shows that the destructor also
  // waited.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, ParentDeathSignalFollowsTheStartingThread) {
  ChildProcess child;
  // Linux ties the parent-death signal to the creating thread, not to its process, so Start runs
  // in a short-lived thread. The join makes its write to child visible here.
  std::thread starter([&] {
    auto r = ChildProcess::Start(
        {.path = "/bin/sleep", .args = {"sleep", "30"}, .parent_death_signal = SIGKILL});
    if (r) child = std::move(*r);
  });
  starter.join();
  ASSERT_GT(child.pid(), 0);
  // The thread that started the child has ended, so the child was killed
  // although this process lives on.
  EXPECT_THAT(child.Wait(), ErrorMessage("signal: killed"));
}

TEST(ProcessTest, RunCombinedKeepsTheOrderOfBothStreams) {
  // The order holds only if both streams feed one pipe; two pipes would lose the sequence between
  // them.
  auto r = RunCombined(Shell("echo one; echo two >&2; echo three"));
  EXPECT_THAT(r, testing_support::IsOkAndHolds("one\ntwo\nthree\n"));

  auto failed = RunCombined(Shell("echo out; echo err >&2; exit 4"));
  EXPECT_THAT(failed, ErrorMessage("exit status 4"));
  ASSERT_FALSE(failed);
  const ExitError* how = failed.error().As<ExitError>();
  ASSERT_NE(how, nullptr);
  EXPECT_EQ(how->exit_code, 4);
  EXPECT_EQ(how->stdout_text, "out\nerr\n");

  TempDir dir = ASSERT_OK_AND_GET(TempDir::Make());
  EXPECT_THAT(RunCombined({.path = dir.Join("missing")}), ErrnoIs(ENOENT));
}

TEST(ProcessTest, OwnProcessGroup) {
  // The shell prints its process group (field 5 of its stat line) and its
  // own ID.
  auto own = Shell("cut -d' ' -f5 /proc/$$/stat; echo $$");
  own.new_process_group = true;
  auto r = base::Run(own);
  ASSERT_OK(r);
  std::string pgid, pid;
  std::istringstream lines(r->out);
  // The shell expands $$ before cut runs, so both lines describe the shell. A group leader's group
  // ID equals its process ID.
  lines >> pgid >> pid;
  EXPECT_EQ(pgid, pid) << r->out;

  auto inherited = base::Run(Shell("cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_OK(inherited);
  EXPECT_EQ(std::stoi(inherited->out), ::getpgrp());
}

TEST(ProcessTest, RerunsOwnExecutable) {
  // Listing tests does not run them, so the copy ends without starting another copy.
  auto r = base::Run({.path = kSelfExe,
                .args = {"self", "--gtest_list_tests", "--gtest_filter=ProcessTest.RerunsOwnExecutable"}});
  ASSERT_OK(r);
  EXPECT_THAT(r->out, HasSubstr("RerunsOwnExecutable"));
}

TEST(ProcessTest, WaitStatusText) {
  // The argument is a raw wait status: exit code in bits 8 to 15, signal in the low seven bits,
  // and 0x80 for a core dump.
  EXPECT_EQ(WaitStatusText(0), "exit status 0");
  EXPECT_EQ(WaitStatusText(2 << 8), "exit status 2");
  EXPECT_EQ(WaitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(WaitStatusText(SIGABRT), "signal: aborted");
}

}  // namespace
}  // namespace base
