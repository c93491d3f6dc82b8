// The runtime wrapper with the real runc, through our stand-in monitor, on
// busybox bundles. Containers get test-prefixed random IDs in runc's
// default root and are removed with "runc delete --force".

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "oci/runtime.h"
#include "testing/matchers.h"
#include "testing/runc_bundle.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::RuncBundle;

using Clock = std::chrono::steady_clock;

// Create fills the three members, so a test has to call it, or set them itself, before using rt_
// or c_.
class RuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::ContainerTestsUnsupported()) GTEST_SKIP() << *why;
  }

  // A created container running `args`.
  void Create(std::vector<std::string> args) {
    auto b = RuncBundle::Make(std::move(args));
    // A failed ASSERT leaves only this helper and not the test, which is why callers wrap Create
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_OK(b);
    bundle_ = std::move(*b);
    rt_ = New(testing_support::kRuncPath, "", "trusted", testing_support::WardrelStandInPath(),
              bundle_->WardrelEnv(), "cgroupfs", bundle_->ExitsDir(), -1, false);
    c_ = NewContainer({.id = bundle_->ID(),
                       .name = "c1",
                       .bundlePath = bundle_->Bundle(),
                       .logPath = bundle_->LogPath(),
                       .created = base::Time::Now()});
    ASSERT_OK(rt_->CreateContainer(*c_, bundle_->CgroupParent()));
  }
  // The inner wrapper is needed as well: without it, a failed Create would go on to start a
  // container that may be null.
  void CreateAndStart(std::vector<std::string> args) {
    ASSERT_NO_FATAL_FAILURE(Create(std::move(args)));
    ASSERT_OK(rt_->StartContainer(*c_));
  }
  // Waits until the monitor has written the exit file.
  void AwaitExitFile() {
    // The monitor names the exit file after the container ID.
    std::string path = base::JoinPath(bundle_->ExitsDir(), bundle_->ID());
    // Gives up silently after ten seconds; the check that follows in the test then fails with a
    // more telling message.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat st;
    while (::stat(path.c_str(), &st) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Declared first and so destroyed last, after the runtime and the container that refer to its
  // paths.
  std::unique_ptr<RuncBundle> bundle_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Container> c_;
};

TEST_F(RuncTest, VersionOfRunc) {
  // Asking for the version needs only runc, so the monitor path may be empty and the exit
  // directory need not exist.
  auto rt = New(testing_support::kRuncPath, "", "trusted", "", {}, "cgroupfs", "/x", -1, false);
  auto v = rt->Version();
  ASSERT_OK(v);
  // MatchesRegex has to match the whole string, so the ".*" admits suffixes such as "-rc1".
  EXPECT_THAT(*v, ::testing::MatchesRegex("[0-9]+\\.[0-9]+.*"));
}

TEST_F(RuncTest, LifecycleFromCreateToDelete) {
  ASSERT_NO_FATAL_FAILURE(Create({"sleep", "1000"}));
  ASSERT_OK(rt_->UpdateStatus(*c_));
  // This is the container's shared record, so the later calls of UpdateStatus and StopContainer
  // show through st without fetching it again.
  auto st = c_->State();
  EXPECT_EQ(st->Status, "created");
  EXPECT_GT(st->Pid, 0);
  EXPECT_EQ(st->Bundle, bundle_->Bundle());
  EXPECT_EQ(st->ID, bundle_->ID());

  ASSERT_OK(rt_->StartContainer(*c_));
  EXPECT_FALSE(st->Started.IsZero());
  ASSERT_OK(rt_->UpdateStatus(*c_));
  EXPECT_EQ(st->Status, "running");

  // busybox sleep as PID 1 ignores TERM: a time-out of 0 kills it at once.
  auto start = Clock::now();
  ASSERT_OK(rt_->StopContainer(*c_, 0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // StopContainer sets a finish time itself when it had to kill; the exit file replaces it below.
  EXPECT_FALSE(st->Finished.IsZero());

  // The process can be dead before the monitor has written its exit file, so wait here to keep the
  // next update from depending on the timing.
  AwaitExitFile();
  ASSERT_OK(rt_->UpdateStatus(*c_));
  EXPECT_EQ(st->Status, "stopped");
  // 128 + 9, the usual code for a process ended by KILL.
  EXPECT_EQ(st->ExitCode, 137);
  struct stat exit_file;
  ASSERT_EQ(::stat(base::JoinPath(bundle_->ExitsDir(), bundle_->ID()).c_str(), &exit_file), 0);
  // The time now comes from the exit file and no longer from the moment of the stop.
  EXPECT_EQ(st->Finished, getFinishedTime(exit_file));

  ASSERT_OK(rt_->DeleteContainer(*c_));
  // runc no longer knows the container, which is not an error: the status stays "stopped" and the
  // exit code turns from 137 into 255.
  ASSERT_OK(rt_->UpdateStatus(*c_));
  EXPECT_EQ(st->Status, "stopped");
  EXPECT_EQ(st->ExitCode, 255);
}

TEST_F(RuncTest, StopWithTheDefaultTimeOutKillsAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(CreateAndStart({"sleep", "1000"}));
  ASSERT_OK(rt_->UpdateStatus(*c_));
  auto start = Clock::now();
  // A negative time-out selects the default. sleep has no handler for TERM, and the kernel drops
  // such a signal for PID 1 of a container, so the full ten seconds pass before the kill.
  ASSERT_OK(rt_->StopContainer(*c_, -1));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_FALSE(c_->State()->Finished.IsZero());
}

TEST_F(RuncTest, StopOfAContainerThatHonoursTheSignalReturnsSoon) {
  // The shell runs a trap only between commands, so the short sleep bounds how late TERM is
  // noticed.
  ASSERT_NO_FATAL_FAILURE(CreateAndStart(
      {"sh", "-c", "trap 'exit 0' TERM; echo ready; while true; do sleep 0.05; done"}));
  // A signal before the trap is set would be ignored by PID 1.
  auto ready_by = Clock::now() + std::chrono::seconds(10);
  // A log that does not exist yet reads as empty and is simply tried again until the time is up.
  while (base::ReadFile(bundle_->LogPath()).value_or("").find("stdout ready") ==
             std::string::npos &&
         Clock::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Brings the pid and status from runc into the record; a stop needs a pid to work on.
  ASSERT_OK(rt_->UpdateStatus(*c_));
  ASSERT_EQ(c_->State()->Status, "running");
  auto start = Clock::now();
  ASSERT_OK(rt_->StopContainer(*c_, 10));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // A process that ends within the time-out gets no finish time from the stop; the next update
  // takes it from the exit file.
  EXPECT_TRUE(c_->State()->Finished.IsZero());

  AwaitExitFile();
  ASSERT_OK(rt_->UpdateStatus(*c_));
  EXPECT_EQ(c_->State()->ExitCode, 0);
}

TEST_F(RuncTest, ExecutionInARunningContainer) {
  ASSERT_NO_FATAL_FAILURE(CreateAndStart({"sleep", "1000"}));
  ::setenv("TMPDIR", bundle_->Scratch().c_str(), 1);
  // The three results are checked only after TMPDIR is unset, so that a failed ASSERT cannot leave
  // the variable set for later tests.
  auto echo = rt_->ExecSync(*c_, {"echo", "hi"}, 0);
  auto mixed = rt_->ExecSync(*c_, {"sh", "-c", "echo out; echo err >&2; exit 3"}, 5);
  auto missing = rt_->ExecSync(*c_, {"/nonexistent"}, 0);
  ::unsetenv("TMPDIR");
  ASSERT_OK(echo);
  EXPECT_EQ(echo->Stdout, "hi\n");
  EXPECT_EQ(echo->Stderr, "");
  EXPECT_EQ(echo->ExitCode, 0);
  ASSERT_OK(mixed);
  EXPECT_EQ(mixed->Stdout, "out\n");
  EXPECT_EQ(mixed->Stderr, "err\n");
  // A command that fails is a normal result with its code, not an error of ExecSync.
  EXPECT_EQ(mixed->ExitCode, 3);
  // runc itself reports the missing program, on standard error, and fails.
  ASSERT_OK(missing);
  EXPECT_NE(missing->ExitCode, 0);
  EXPECT_THAT(missing->Stderr, ::testing::HasSubstr("nonexistent"));
  // Nothing captures the log here, so the directory must be completely empty, without an exception
  // for "tmp" names.
  EXPECT_THAT(base::ReadDirNames(bundle_->Scratch()),
              testing_support::IsOkAndHolds(ElementsAre()));
}

TEST_F(RuncTest, TheMonitorLogsTheContainerOutput) {
  ASSERT_NO_FATAL_FAILURE(CreateAndStart({"sh", "-c", "echo hello; echo oops >&2"}));
  AwaitExitFile();
  std::string log = base::ReadFile(bundle_->LogPath()).value_or("");
  // A time with nine fractional digits and a numeric zone offset, then the stream, then the text.
  // The line break belongs to the pattern.
  std::regex line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}[+-][0-9]{2}:[0-9]{2} "
      "(stdout hello|stderr oops)\n");
  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    size_t nl = log.find('\n', start);
    // Each piece keeps its line break, as the pattern wants it: for "ab\n" at 0 the break is at 2
    // and the length is 2 + 1 - 0 = 3.
    lines.push_back(log.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  // Either stream may come first, since the order of the two lines is not checked.
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  ASSERT_OK(rt_->UpdateStatus(*c_));
  EXPECT_EQ(c_->State()->Status, "stopped");
  EXPECT_EQ(c_->State()->ExitCode, 0);
}

TEST_F(RuncTest, CreationThatRuncRefusesCarriesItsMessage) {
  // Create cannot be used here because it asserts that the creation succeeds.
  auto b = RuncBundle::Make({"/no/such/program"});
  ASSERT_OK(b);
  bundle_ = std::move(*b);
  rt_ = New(testing_support::kRuncPath, "", "trusted", testing_support::WardrelStandInPath(),
            bundle_->WardrelEnv(), "cgroupfs", bundle_->ExitsDir(), -1, false);
  c_ = NewContainer({.id = bundle_->ID(), .bundlePath = bundle_->Bundle(),
                     .logPath = bundle_->LogPath()});
  // Only the prefix is ours; the rest is runc's wording and may differ between versions.
  EXPECT_THAT(rt_->CreateContainer(*c_, bundle_->CgroupParent()),
              ErrorMessage(StartsWith("container create failed: ")));
}

TEST_F(RuncTest, UpdateStatusOfAContainerRuncDoesNotKnow) {
  auto b = RuncBundle::Make({"true"});
  ASSERT_OK(b);
  auto rt = New(testing_support::kRuncPath, "", "trusted", "", {}, "cgroupfs", (*b)->ExitsDir(),
                -1, false);
  auto c = NewContainer({.id = (*b)->ID(), .bundlePath = (*b)->Bundle()});
  // The container was never created, yet the update succeeds, just as after a deletion.
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_EQ(c->State()->Status, "stopped");
  EXPECT_EQ(c->State()->ExitCode, 255);
}

}  // namespace
}  // namespace oci
