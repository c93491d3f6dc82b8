// Creation and execution through the monitor, with our stand-in monitor
// steered by its knobs (no runtime runs here; runtime_runc_test.cc has the
// real runc behind the stand-in).

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/temp.h"
#include "oci/runtime.h"
#include "storage/pkg/mount/mount.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/runc_bundle.h"
#include "testing/systemd_standin.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::RuncBundle;

// Every test gets a bundle, a runtime over the stand-in monitor and a
// default temporary directory of its own, which must be empty again after
// each execution.
class MonitorTest : public ::testing::Test {
 protected:
  // Order matters here: the caller's TMPDIR is saved before it is replaced with the bundle's
  // scratch directory. After a skip or a failed bundle the test body does not run, so a body may
  // use bundle_ without a null check.
  void SetUp() override {
    if (auto why = testing_support::ContainerTestsUnsupported()) GTEST_SKIP() << *why;
    auto b = RuncBundle::Make({"true"});
    ASSERT_OK(b);
    bundle_ = std::move(*b);
    // The value is copied into a string because the pointer from getenv need not survive the
    // setenv that follows.
    if (const char* t = ::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", bundle_->Scratch().c_str(), 1);
  }
  // Restores the difference between a TMPDIR that was unset and one that was set to some value,
  // since the next test in this process reads the same environment.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::unique_ptr<Runtime> MakeRuntime(const std::string& knob,
                                       const std::string& manager = "cgroupfs",
                                       int64_t log_size_max = -1, bool no_pivot = false) {
    return New(testing_support::kRuncPath, "", "trusted", testing_support::WardrelStandInPath(),
               bundle_->WardrelEnv(knob), manager, bundle_->ExitsDir(), log_size_max, no_pivot);
  }
  // Each call gives a new object with the same ID, bundle and log path, so a loop can run many
  // cases against one bundle and read the records of the latest run.
  std::shared_ptr<Container> MakeContainer(bool terminal = false, bool stdin = false) {
    return NewContainer({.id = bundle_->ID(),
                         .name = "c1",
                         .bundlePath = bundle_->Bundle(),
                         .logPath = bundle_->LogPath(),
                         .terminal = terminal,
                         .stdin = stdin,
                         .created = base::Time::Now()});
  }
  // What is left in the temporary directory, but for the log captures'
  // own files ("tmp...").
  std::vector<std::string> ScratchFiles() {
    std::vector<std::string> left;
    auto names = base::ReadDirNames(bundle_->Scratch());
    // An unreadable directory must not look like an empty one, so it yields a name that no test
    // expects.
    if (!names) return {"?"};
    for (auto& n : *names) {
      if (!n.starts_with("tmp")) left.push_back(std::move(n));
    }
    return left;
  }

  // Stays null when SetUp skips or fails before the bundle is made.
  std::unique_ptr<RuncBundle> bundle_;
  // No value means that TMPDIR was not set, which TearDown answers with unsetenv.
  std::optional<std::string> old_tmpdir_;
};

// The knob makes the monitor report a failure after it has written its records, so creation ends
// quickly and its arguments, environment, directory and process group can still be read.
TEST_F(MonitorTest, CreationArgumentsEnvironmentDirectoryAndGroup) {
  auto rt = MakeRuntime("fail:recorded");
  auto c = MakeContainer();
  EXPECT_THAT(rt->CreateContainer(*c, bundle_->CgroupParent()),
              ErrorMessage("container create failed: recorded"));
  std::string id = bundle_->ID();
  // The whole list is compared, so this also proves that the default options add none of "-s",
  // "--log-size-max", "--no-pivot", "-t" or "-i".
  EXPECT_THAT(bundle_->RecordedArgs("create"),
              ElementsAre(testing_support::WardrelStandInPath(), "-c", id, "-u", id, "-r",
                          testing_support::kRuncPath, "-b", bundle_->Bundle(), "-p",
                          bundle_->Bundle() + "/pidfile", "-l", bundle_->LogPath(), "--exit-dir",
                          bundle_->ExitsDir()));
  // The monitor gets the configured environment and then the two pipe variables, in this order.
  // The comparison is exact, so a variable leaking in from the test's own environment would fail
  // it. The numbers are the descriptors at which the monitor finds its pipes.
  std::vector<std::string> env = bundle_->WardrelEnv("fail:recorded");
  env.push_back("_OCI_SYNCPIPE=3");
  env.push_back("_OCI_STARTPIPE=4");
  std::string want_env;
  for (const auto& e : env) want_env += e + "\n";
  EXPECT_EQ(bundle_->Record("create-env"), want_env);
  EXPECT_EQ(bundle_->Record("create-cwd"), bundle_->Bundle());
  // The monitor must lead a process group of its own instead of sharing that of its parent.
  EXPECT_EQ(bundle_->Record("create-pgrp"), "own");
}

TEST_F(MonitorTest, CreationArgumentsOfTheOptions) {
  struct Case {
    std::string manager;
    int64_t log_size_max;
    bool no_pivot, terminal, stdin;
    // What must directly follow the program path, and what must end the list. The arguments in
    // between are covered by the test above.
    std::vector<std::string> head, tail;
  } cases[] = {
      {"systemd", 0, false, true, false, {"-s", "-c"}, {"--log-size-max", "0", "-t"}},
      {"cgroupfs", 1024, true, false, true, {"-c"}, {"--log-size-max", "1024", "--no-pivot", "-i"}},
      {"cgroupfs", -1, false, true, true, {"-c"}, {"--exit-dir", bundle_->ExitsDir(), "-t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", c.manager, c.log_size_max, c.no_pivot, c.terminal,
                             c.stdin));
    std::unique_ptr<testing_support::SystemdStandIn> systemd;
    if (c.manager == "systemd") {
      auto s = testing_support::SystemdStandIn::Start();
      ASSERT_OK(s);
      systemd = std::move(*s);
    }
    auto rt = MakeRuntime("fail", c.manager, c.log_size_max, c.no_pivot);
    EXPECT_THAT(rt->CreateContainer(*MakeContainer(c.terminal, c.stdin), bundle_->CgroupParent()),
                ErrorMessage("container create failed"));
    std::vector<std::string> args = bundle_->RecordedArgs("create");
    // Keeps the iterator arithmetic below within the list. The first case has two head and three
    // tail arguments, so with the program path there must be at least six.
    ASSERT_GT(args.size(), c.head.size() + c.tail.size());
    EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.begin() + 1 + c.head.size()),
                ElementsAreArray(c.head));
    // In the last case the tail starts at "--exit-dir", which shows that a size of -1 adds nothing
    // after the exit directory, and that with both terminal and stdin set the list ends in "-t"
    // with no "-i" after it.
    EXPECT_THAT(std::vector<std::string>(args.end() - c.tail.size(), args.end()),
                ElementsAreArray(c.tail));
  }
}

// A failure that the monitor reports itself gets the prefix "container create failed", with a
// colon only if there is a text. A monitor that ends without a report gives the read error or its
// exit status, without that prefix.
TEST_F(MonitorTest, CreationFailures) {
  struct Case {
    const char* knob;
    const char* error;
  } cases[] = {
      {"fail:no such image", "container create failed: no such image"},
      {"fail", "container create failed"},
      {"eof", "error reading container (probably exited) json message: EOF"},
      {"exit:3", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    // A fresh capture for each case, so that a log line of an earlier case cannot satisfy a later
    // one.
    testing_support::LogCapture log;
    EXPECT_THAT(MakeRuntime(c.knob)->CreateContainer(*MakeContainer(), bundle_->CgroupParent()),
                ErrorMessage(c.error));
    // Only these knobs make the monitor send an answer, and a failed creation is answered with a
    // pid of -1. The other cases have no pid to log.
    if (std::string_view(c.knob).starts_with("fail")) {
      EXPECT_THAT(log.Text(), HasSubstr("msg=\"Received container pid: -1\""));
    }
  }
  // New accepts a monitor path that does not exist; the mistake shows only when a container is
  // created and the program has to be started.
  auto missing = New(testing_support::kRuncPath, "", "trusted", "/nonexistent/wardrel", {}, "cgroupfs",
                     "/x", -1, false);
  EXPECT_THAT(missing->CreateContainer(*MakeContainer(), bundle_->CgroupParent()),
              ErrorMessage("fork/exec /nonexistent/wardrel: no such file or directory"));
}

TEST_F(MonitorTest, CreationLogsTheMonitorCommand) {
  testing_support::LogCapture log;
  (void)MakeRuntime("fail:x")->CreateContainer(*MakeContainer(), bundle_->CgroupParent());
  // The text stops in the middle of the argument list, because the full list is compared
  // elsewhere. The program path is in the message and is not repeated in "args".
  EXPECT_THAT(log.Text(),
              HasSubstr(fmt::format("level=debug msg=\"running wardrel: {}\" args=\"[-c {} -u {}",
                                    testing_support::WardrelStandInPath(), bundle_->ID(),
                                    bundle_->ID())));
  // The monitor's reason is logged as well as returned, here without the prefix that the returned
  // error has.
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Container creation error: x\""));
}

// The lower bound shows that the runtime really waits its ten seconds for a silent monitor. The
// upper bound leaves another ten for starting processes and clearing up on a slow machine.
TEST_F(MonitorTest, CreationWithoutAnswerTimesOutAfterTenSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(MakeRuntime("silent")->CreateContainer(*MakeContainer(), bundle_->CgroupParent()),
              ErrorMessage("create container timeout"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// The cgroup-v1 hierarchies as the mount table shows them, each once.
std::vector<std::string> V1Hierarchies() {
  std::vector<std::string> out;
  // Device numbers already met. One hierarchy mounted at two places has the same pair at both, so
  // only its first mount point is kept.
  std::set<std::pair<int64_t, int64_t>> seen;
  auto mounts = storage::pkg::mount::GetMounts();
  // An unreadable mount table gives an empty list, which the test below takes as a reason to skip.
  if (!mounts) return out;
  for (const auto& m : *mounts) {
    // The type is tested first, so other file systems never enter the set. A cgroup-v2 mount has
    // the type "cgroup2" and is passed over.
    if (m.Fstype == "cgroup" && seen.insert(std::make_pair(m.Major, m.Minor)).second) {
      out.push_back(m.Mountpoint);
    }
  }
  return out;
}

TEST_F(MonitorTest, CgroupfsPutsTheMonitorIntoEveryV1Hierarchy) {
  SKIP_UNLESS_ROOT();
  auto hierarchies = V1Hierarchies();
  if (hierarchies.empty()) GTEST_SKIP() << "no cgroup-v1 hierarchy";
  testing_support::LogCapture log;
  // This knob makes creation succeed with 4242 as the container's pid, so the monitor can be
  // looked up in its cgroups afterwards.
  ASSERT_OK(MakeRuntime("answer:4242")->CreateContainer(*MakeContainer(), bundle_->CgroupParent()));
  // A failed placement does not fail the creation, so the log has to be checked for the warning
  // too.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Failed to add wardrel")));
  std::string monitor = bundle_->Record("child-" + bundle_->ID() + ".pid");
  ASSERT_FALSE(monitor.empty());
  // The monitor gets a leaf of its own below the parent cgroup, named after the container.
  std::string leaf = bundle_->CgroupParent() + "/ostrel-wardrel-" + bundle_->ID();
  for (const auto& h : hierarchies) {
    SCOPED_TRACE(h);
    auto procs = base::ReadFile(base::JoinPath(h, leaf) + "/cgroup.procs");
    ASSERT_OK(procs);
    // The file lists one PID per line, so equality means that the monitor is in this cgroup and
    // that nothing else is.
    EXPECT_EQ(*procs, monitor + "\n");
  }
}

TEST_F(MonitorTest, SystemdGetsAScopeForTheMonitor) {
  // Has to be running before CreateContainer, which connects to it while placing the monitor.
  auto systemd = ASSERT_OK_AND_GET(testing_support::SystemdStandIn::Start());
  testing_support::LogCapture log;
  // Placement comes before the monitor's answer is read, so the scope is requested even though
  // this creation fails.
  EXPECT_THAT(MakeRuntime("fail", "systemd")->CreateContainer(*MakeContainer(), "pod-x.slice"),
              ErrorMessage("container create failed"));
  std::string unit = "ostrel-wardrel-" + bundle_->ID() + ".scope";
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format(
                              "msg=\"Running wardrel under slice pod-x.slice and unitName {}\"",
                              unit)));
  auto calls = systemd->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, unit);
  EXPECT_EQ(calls[0].mode, "replace");
  // The properties are checked by position below, so this count must stop the test before an index
  // runs past the end.
  ASSERT_EQ(calls[0].properties.size(), 4u);
  EXPECT_EQ(calls[0].properties[0].name, "Slice");
  EXPECT_EQ(calls[0].properties[0].text, "pod-x.slice");
  EXPECT_EQ(calls[0].properties[1].name, "PIDs");
  EXPECT_THAT(calls[0].properties[1].numbers,
              ElementsAre(static_cast<uint32_t>(std::stoul(bundle_->Record("create-pid")))));
  EXPECT_EQ(calls[0].properties[2].name, "Delegate");
  EXPECT_TRUE(calls[0].properties[2].flag);
  EXPECT_EQ(calls[0].properties[3].name, "DefaultDependencies");
  EXPECT_FALSE(calls[0].properties[3].flag);
}

TEST_F(MonitorTest, FailedPlacementIsOnlyAWarning) {
  // No systemd answers on this bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bundle_->Scratch() + "/none").c_str(), 1);
  testing_support::LogCapture log;
  // The result is kept and checked later, so that the bus address is removed again before an
  // assertion can leave the test.
  auto r = MakeRuntime("fail:went on", "systemd")->CreateContainer(*MakeContainer(), "x.slice");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The knob's text can come only from a monitor that was still run and heard after its placement
  // had failed.
  EXPECT_THAT(r, ErrorMessage("container create failed: went on"));
  // The match ends after "connecting to systemd: " because what follows depends on the socket
  // error.
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"Failed to add wardrel to systemd sandbox "
                                    "cgroup: connecting to systemd: "));
}

TEST_F(MonitorTest, ExecutionArguments) {
  struct Case {
    bool terminal;
    int64_t timeout;
    // The arguments from index 8 up to and including "-l". A time-out is passed on only if it is
    // positive: 5 gives "-T 5", while 0 and -3 give nothing.
    std::vector<std::string> after_e;
  } cases[] = {
      {false, 0, {"-l"}},
      {false, -3, {"-l"}},
      {false, 5, {"-T", "5", "-l"}},
      {true, 5, {"-t", "-T", "5", "-l"}},
      {true, 0, {"-t", "-l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("terminal={} timeout={}", c.terminal, c.timeout));
    auto r = MakeRuntime("exec-log")->ExecSync(*MakeContainer(c.terminal), {"true"}, c.timeout);
    ASSERT_OK(r);
    std::vector<std::string> args = bundle_->RecordedArgs("exec");
    // The checks up to index 7 need eight arguments; the exact number is checked once the place of
    // "-l" is known.
    ASSERT_GE(args.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 6),
                ElementsAre(testing_support::WardrelStandInPath(), "-c", bundle_->ID(), "-r",
                            testing_support::kRuncPath, "-p"));
    // Temporary files get a varying ending, so only the start of each name can be compared.
    EXPECT_THAT(base::PathBase(args[6]), StartsWith("pidfile"));
    EXPECT_EQ(base::PathDir(args[6]), bundle_->Scratch());
    EXPECT_EQ(args[7], "-e");
    // Index of "-l", the last element of after_e. For {"-t", "-T", "5", "-l"} it is 8 + 4 - 1 =
    // 11, so the log path is at 12, "--exec-process-spec" at 13, its file at 14, and there are 15
    // arguments.
    size_t l = 8 + c.after_e.size() - 1;
    ASSERT_EQ(args.size(), l + 4);
    EXPECT_THAT(std::vector<std::string>(args.begin() + 8, args.begin() + l + 1),
                ElementsAreArray(c.after_e));
    EXPECT_THAT(base::PathBase(args[l + 1]), StartsWith("ostrel-log-" + bundle_->ID()));
    EXPECT_EQ(args[l + 2], "--exec-process-spec");
    EXPECT_THAT(base::PathBase(args[l + 3]), StartsWith("exec-process"));
    // The pid file, the log and the process specification must all be gone once ExecSync has
    // returned.
    EXPECT_THAT(ScratchFiles(), ElementsAre());
  }
  // Checks the record of the last run. Unlike creation, an execution gets a sync pipe but no start
  // pipe.
  std::vector<std::string> env = bundle_->WardrelEnv("exec-log");
  std::string want_env;
  for (const auto& e : env) want_env += e + "\n";
  EXPECT_EQ(bundle_->Record("exec-env"), want_env + "_OCI_SYNCPIPE=3\n");
}

TEST_F(MonitorTest, ExecutionProcessSpecification) {
  ASSERT_OK(MakeRuntime("exec-log")->ExecSync(*MakeContainer(), {"echo", "a b"}, 0));
  std::string env;
  // Every entry gets a comma in front and substr(1) drops the first one: a and b become ,"a","b"
  // and then "a","b". The values are not escaped, so this holds only while they need no escaping
  // in JSON.
  for (const auto& e : bundle_->WardrelEnv("exec-log")) env += fmt::format(",\"{}\"", e);
  // Doubled braces are literal ones for fmt. The argument "a b" must stay one element, and the
  // environment is the one the runtime was given for the monitor.
  EXPECT_EQ(bundle_->Record("exec-spec"),
            fmt::format(R"({{"user":{{"uid":0,"gid":0}},"args":["echo","a b"],"env":[{}],)"
                        R"("cwd":"/"}})",
                        env.substr(1)));
  EXPECT_EQ(bundle_->Record("exec-spec-mode"), "644");
}

TEST_F(MonitorTest, ExecutionSplitsTheLog) {
  testing_support::LogCapture log;
  auto r = MakeRuntime("exec-log")->ExecSync(*MakeContainer(), {"true"}, 0);
  ASSERT_OK(r);
  // Lines of one stream are joined in log order even with a line of the other between them, and a
  // last piece without a line break is kept without one.
  EXPECT_EQ(r->Stdout, "A\nC without line break");
  EXPECT_EQ(r->Stderr, "B\n");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Received container exit code: 0, message: \""));
  // A line that cannot be split is logged and left out of both outputs. It is quoted twice, once
  // in the message and once by the log format, hence the doubled backslash before the n.
  EXPECT_THAT(log.Text(), HasSubstr("hit invalid log format: \\\"no-two-spaces\\\\n\\\""));
  EXPECT_THAT(ScratchFiles(), ElementsAre());
}

TEST_F(MonitorTest, ExecutionFailures) {
  struct Case {
    const char* knob;
    std::string out, err;
    int32_t exit_code;
    // An exit code of -1 stands for an execution that gave no exit status. With "exec-status:2"
    // the monitor itself ends with 2, and what it printed is returned in the error.
    std::string cause;
  } cases[] = {
      {"exec-fail:exec failed: no such file", "", "", -1, "exec failed: no such file"},
      {"exec-status:2", "monitor out", "monitor err", 2, "exit status 2"},
      {"eof", "", "", -1, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    auto r = MakeRuntime(c.knob)->ExecSync(*MakeContainer(), {"true"}, 0);
    // Must stop the test on success, because r.error() is used below.
    ASSERT_FALSE(r);
    EXPECT_THAT(r, ErrorMessage(fmt::format("command error: {}, stdout: {}, stderr: {}, exit code {}",
                                            c.cause, c.out, c.err, c.exit_code)));
    // Callers can get the parts of the failure from the typed error and need not parse the
    // message.
    const ExecSyncError* e = r.error().As<ExecSyncError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Stdout, c.out);
    EXPECT_EQ(e->Stderr, c.err);
    EXPECT_EQ(e->ExitCode, c.exit_code);
    EXPECT_EQ(e->Err.Message(), c.cause);
    EXPECT_THAT(ScratchFiles(), ElementsAre());
  }
  auto missing = New(testing_support::kRuncPath, "", "trusted", "/nonexistent/wardrel", {}, "cgroupfs",
                     "/x", -1, false);
  // Even if the monitor cannot be started, the temporary files written for it must be removed.
  auto r = missing->ExecSync(*MakeContainer(), {"true"}, 0);
  EXPECT_THAT(r, ErrorMessage("command error: fork/exec /nonexistent/wardrel: no such file or "
                              "directory, stdout: , stderr: , exit code -1"));
  EXPECT_THAT(ScratchFiles(), ElementsAre());
}

}  // namespace
}  // namespace oci
