// The runtime wrapper against stand-in runtime programs (shell scripts that
// record their arguments and print what a test asks for). The real runc
// runs in runtime_runc_test.cc.

#include "oci/runtime.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "base/temp.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// 64 hexadecimal digits. Every container from FakeRuntime gets this ID, so expected command lines
// and the exit file's path can be built from it.
constexpr char kID[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A runtime program that appends its arguments as one line to "calls" and
// then runs `body` (with "$@" its arguments).
class FakeRuntime {
 public:
  // The directories must exist before a test puts an exit file or an "oom" marker into them.
  // EXPECT is used because the ASSERT macros cannot be used in a constructor.
  FakeRuntime() : dir_(*base::TempDir::Make({}, "fake-runtime-")) {
    EXPECT_EQ(::mkdir(exits().c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(bundle().c_str(), 0755), 0);
  }
  // The call is recorded before the body runs, so a body that fails or kills its own shell still
  // leaves its line. A new body replaces the script but not the "calls" file, so calls add up over
  // the life of the object.
  void SetBody(const std::string& body) {
    std::string script = fmt::format("#!/bin/sh\necho \"$@\" >> {}\n{}\n", calls_path(), body);
    ASSERT_OK(base::WriteFile(path(), script, 0755));
  }
  // A state command that prints `json` on standard output.
  void PrintState(const std::string& json) {
    // The JSON goes through a file and not through the script's text, so the shell cannot touch
    // its quotes or backslashes.
    ASSERT_OK(base::WriteFile(dir_.Join("state.json"), json));
    SetBody(fmt::format("cat {}", dir_.Join("state.json")));
  }
  std::string path() const { return dir_.Join("runtime"); }
  std::string calls_path() const { return dir_.Join("calls"); }
  std::string exits() const { return dir_.Join("exits"); }
  std::string bundle() const { return dir_.Join("bundle"); }
  std::string exit_file() const { return base::JoinPath(exits(), kID); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    // A runtime that was never called has no "calls" file and gives an empty list, which is how
    // tests prove that no command ran.
    std::string text = base::ReadFile(calls_path()).value_or("");
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // The monitor path does not exist on purpose: nothing tested with this fake should need a
  // monitor.
  std::unique_ptr<Runtime> Make(const std::string& untrusted = {},
                                const std::string& trust = "trusted") const {
    return New(path(), untrusted, trust, "/nonexistent/wardrel", {}, "cgroupfs", exits(), -1,
               false);
  }
  // ID, name, bundle and creation time always overwrite what the caller passes; other fields, such
  // as stopSignal, are kept. The fixed creation time keeps the container independent of the clock.
  std::shared_ptr<Container> MakeContainer(NewContainerArgs args = {}) const {
    args.id = kID;
    args.name = "c1";
    args.bundlePath = bundle();
    args.created = base::Time::Date(2024, 5, 6, 7, 8, 9, 10);
    return NewContainer(std::move(args));
  }

 private:
  base::TempDir dir_;
};

// Records the waits instead of sleeping.
struct RecordedWaits {
  std::vector<base::Duration> waits;
  // Only the sleep is replaced, so the recorded durations are those of the default schedule. The
  // callback holds a pointer to this object, which must therefore stay in place as long as the
  // runtime uses it.
  ExitFileBackoff Backoff() {
    ExitFileBackoff b;
    b.sleep = [this](base::Duration d) { waits.push_back(d); };
    return b;
  }
};

TEST(RuntimeTest, NameIsTheLastElementOfTheTrustedPath) {
  // None of these paths has to exist, since the name is taken from the text of the first one
  // alone.
  auto rt = New("/usr/sbin/runc", "/usr/bin/kata", "trusted", "/bin/w", {}, "cgroupfs", "/x", -1,
                false);
  EXPECT_EQ(rt->Name(), "runc");
}

// The untrusted path is chosen if it is not empty, the container is not privileged, and either the
// container or the default trust level is untrusted. In every other case the trusted path is used.
TEST(RuntimeTest, PathChoosesByTrustAndPrivilege) {
  struct Case {
    bool trusted;
    const char* trust_level;
    bool privileged;
    const char* untrusted;
    const char* want;
    // True only for a container that is untrusted and privileged: it still gets the trusted
    // runtime, but with a warning.
    bool warns;
  } cases[] = {
      {true, "trusted", false, "/u", "/t", false},
      {true, "trusted", true, "", "/t", false},
      {true, "untrusted", true, "/u", "/t", false},
      {true, "untrusted", false, "/u", "/u", false},
      {true, "untrusted", false, "", "/t", false},
      {false, "trusted", true, "/u", "/t", true},
      {false, "trusted", false, "/u", "/u", false},
      {false, "untrusted", false, "", "/t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("trusted={} level={} privileged={} untrusted={}", c.trusted,
                             c.trust_level, c.privileged, c.untrusted));
    auto rt = New("/t", c.untrusted, c.trust_level, "/w", {}, "cgroupfs", "/x", -1, false);
    auto container = NewContainer({.id = "x", .privileged = c.privileged, .trusted = c.trusted});
    testing_support::LogCapture log;
    EXPECT_EQ(rt->Path(*container), c.want);
    // Compares presence with the expected flag, so an unwanted warning fails the test as much as a
    // missing one.
    EXPECT_EQ(log.Text().find("Running an untrusted but privileged container") != std::string::npos,
              c.warns);
  }
}

TEST(RuntimeTest, VersionIsTheLastWordOfTheFirstLine) {
  FakeRuntime fake;
  auto rt = fake.Make();
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"name version 1.0.0\\ncommit: abc\\n", "1.0.0"},
      {"runc 1.2", "1.2"},
      {"single", "single"},
      {"trailing space \\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The doubled backslash in the table leaves \n for the shell's printf to turn into a line
    // break. In "name version 1.0.0\n" the first line ends with the word 1.0.0; a line that ends
    // in a space has an empty last word.
    fake.SetBody(fmt::format("printf '{}'", c.output));
    EXPECT_THAT(rt->Version(), IsOkAndHolds(std::string(c.want)));
  }
  EXPECT_THAT(fake.Calls(), ::testing::Each(std::string("-v")));

  // The runtime's standard error goes into the message unchanged, including its line break, with
  // the exit status after it.
  fake.SetBody("echo broken >&2; exit 2");
  EXPECT_THAT(rt->Version(),
              ErrorMessage(fmt::format("`{} -v` failed: broken\n  (exit status 2)", fake.path())));
}

// Names arrive without "SIG". Ordinary ones pass through; real-time ones are counted up from 34 or
// down from 64, so RTMIN+3 is 34 + 3 = 37 and RTMAX-14 is 64 - 14 = 50.
TEST(RuntimeTest, KillSignalArgumentNumbersOnlyTheRealTimeNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"TERM", "TERM"},   {"KILL", "KILL"},       {"USR1", "USR1"},
               {"RTMIN", "34"},    {"RTMIN+3", "37"},      {"RTMIN+15", "49"},
               {"RTMAX-14", "50"}, {"RTMAX-1", "63"},      {"RTMAX", "64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KillSignalArgument(c.name), c.want);
  }
}

TEST(RuntimeTest, StartStampsTheStartTime) {
  FakeRuntime fake;
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  fake.SetBody("exit 0");
  // Taken before the call as a lower bound, because the exact start time cannot be known.
  base::Time before = base::Time::Now();
  ASSERT_OK(rt->StartContainer(*c));
  EXPECT_GE(c->State()->Started, before);
  EXPECT_THAT(fake.Calls(), ElementsAre(fmt::format("start {}", kID)));

  // A failed start must leave the earlier time as it was, so the old value is kept for comparison.
  base::Time started = c->State()->Started;
  fake.SetBody("exit 1");
  EXPECT_THAT(rt->StartContainer(*c),
              ErrorMessage(fmt::format("`{} start {}` failed: exit status 1", fake.path(), kID)));
  EXPECT_EQ(c->State()->Started, started);
}

TEST(RuntimeTest, DeleteRunsDeleteForce) {
  FakeRuntime fake;
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  fake.SetBody("exit 0");
  ASSERT_OK(rt->DeleteContainer(*c));
  EXPECT_THAT(fake.Calls(), ElementsAre(fmt::format("delete --force {}", kID)));
  // With -n there is no line break, so the text and the exit status stand on one line of the
  // message.
  fake.SetBody("echo -n 'container does not exist' >&2; exit 1");
  EXPECT_THAT(rt->DeleteContainer(*c),
              ErrorMessage(fmt::format("`{} delete --force {}` failed: container does not exist  "
                                       "(exit status 1)",
                                       fake.path(), kID)));
}

TEST(RuntimeTest, SetStartFailedAndContainerStatus) {
  FakeRuntime fake;
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  // A failed start gets the creation time as both start and finish, so the record has no zero
  // times and shows a run of no length.
  rt->SetStartFailed(*c, base::Error::New("exec format error"));
  auto st = rt->ContainerStatus(*c);
  EXPECT_EQ(st.get(), c->State().get());  // the shared record itself
  EXPECT_EQ(st->Started, c->CreatedAt());
  EXPECT_EQ(st->Finished, c->CreatedAt());
  EXPECT_EQ(st->Error, "exec format error");
}

// A process of our own that stands for a container's first process; it is
// reaped as soon as it ends, as a monitor would, so that it does not linger
// as a zombie.
class Process {
 public:
  // Scripts should "exec" their program, so that the shell is replaced and pid() is that of the
  // program itself.
  explicit Process(const std::string& script) {
    child_ = *base::ChildProcess::Start({.path = "/bin/sh", .args = {"sh", "-c", script}});
    pid_ = child_.pid();
    // A zombie still answers kill(pid, 0), so without this thread a stop could take a process that
    // has ended for a living one. The thread uses child_ through this, so it starts last.
    reaper_ = std::thread([this] { (void)child_.Wait(); });
  }
  // The kill must come first: join returns only when the process has ended, and "sleep 1000" would
  // hold it up for a long time.
  ~Process() {
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }

 private:
  base::ChildProcess child_;
  pid_t pid_;
  std::thread reaper_;
};

TEST(RuntimeTest, StopOfAProcessThatIsGoneRunsNoCommandAndSetsFinished) {
  FakeRuntime fake;
  fake.SetBody("exit 0");
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  pid_t gone;
  {
    base::ChildProcess child = *base::ChildProcess::Start({.path = "/bin/true"});
    gone = child.pid();
    // Reaping the child makes its PID one that belonged to a real process and now names none.
    ASSERT_OK(child.Wait());
  }
  c->State()->Pid = gone;
  base::Time before = base::Time::Now();
  ASSERT_OK(rt->StopContainer(*c, 10));
  // The stop succeeds with nothing to signal, and the finish time is set to about now because the
  // real end is unknown.
  EXPECT_GE(c->State()->Finished, before);
  EXPECT_THAT(fake.Calls(), ElementsAre());
}

TEST(RuntimeTest, StopWithoutAProcessIDSignalsNothing) {
  FakeRuntime fake;
  fake.SetBody("exit 0");
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  // Neither value names one process: for kill(2), 0 means the caller's own process group and -1
  // every process it may signal. A stop that went ahead with them would hit the test itself.
  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    c->State()->Pid = pid;
    EXPECT_THAT(rt->StopContainer(*c, 0),
                ErrorMessage(fmt::format("container {} has no process to stop", kID)));
    EXPECT_TRUE(c->State()->Finished.IsZero());
  }
  EXPECT_THAT(fake.Calls(), ElementsAre());
}

TEST(RuntimeTest, StopSendsTheStopSignalByNameOrRealTimeNumber) {
  struct Case {
    const char* stop_signal;
    // An empty signal means TERM, a leading "SIG" is dropped, and real-time names become numbers,
    // as in 34 + 3 = 37.
    const char* argument;
  } cases[] = {{"", "TERM"}, {"SIGUSR1", "USR1"}, {"SIGRTMIN+3", "37"}, {"RTMAX", "64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_signal);
    // A new fake for each case, because recorded calls add up and the check below expects exactly
    // one.
    FakeRuntime fake;
    fake.SetBody("exit 0");
    auto rt = fake.Make();
    auto container = fake.MakeContainer({.stopSignal = c.stop_signal});
    Process p("exec sleep 1000");
    container->State()->Pid = p.pid();
    // Nothing stops it, so the time-out of 0 kills it at once.
    ASSERT_OK(rt->StopContainer(*container, 0));
    // The stop signal goes through the runtime's kill command. The KILL that ends the process does
    // not, or there would be a second line here.
    EXPECT_THAT(fake.Calls(), ElementsAre(fmt::format("kill {} {}", kID, c.argument)));
    EXPECT_FALSE(container->State()->Finished.IsZero());
  }
}

TEST(RuntimeTest, StopOfAProcessThatEndsInTimeLeavesTheStateAlone) {
  FakeRuntime fake;
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  Process p("exec sleep 1000");
  c->State()->Pid = p.pid();
  // The runtime delivers the signal, as runc would.
  fake.SetBody(fmt::format("kill -TERM {}", p.pid()));
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK(rt->StopContainer(*c, 10));
  // Well below the time-out of 10, so the stop must have noticed the end of the process and not
  // waited for the full time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stop leaves the finish time to the exit file, which a later UpdateStatus reads.
  EXPECT_TRUE(c->State()->Finished.IsZero());
}

TEST(RuntimeTest, StopFailsWhenTheKillCommandFails) {
  FakeRuntime fake;
  fake.SetBody("exit 1");
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  Process p("exec sleep 1000");
  c->State()->Pid = p.pid();
  // A time-out of 0 would normally kill at once, but a failed kill command ends the stop before
  // that.
  EXPECT_THAT(rt->StopContainer(*c, 0),
              ErrorMessage(fmt::format("failed to stop container {}, `{} kill {} TERM` failed: "
                                       "exit status 1",
                                       kID, fake.path(), kID)));
  EXPECT_TRUE(c->State()->Finished.IsZero());
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(p.pid(), 0), 0);  // still running: nothing else happened
}

// The status "stopped" is what makes UpdateStatus look for the exit file.
constexpr char kStoppedState[] =
    R"({"ociVersion":"1.0.2","id":"x","pid":0,"status":"stopped","bundle":"/b"})";

// The content is parsed strictly: a sign is accepted, but a line break, an empty file or a number
// out of range is an error and is not trimmed or replaced with a default.
TEST(RuntimeTest, UpdateStatusReadsTheExitFile) {
  struct Case {
    const char* content;
    std::optional<int32_t> code;  // none: fails
    const char* error;
  } cases[] = {
      {"137", 137, ""},
      {"0", 0, ""},
      {"-1", -1, ""},
      {"+5", 5, ""},
      {"137\n", std::nullopt,
       "status code conversion failed: strconv.Atoi: parsing \"137\\n\": invalid syntax"},
      {"", std::nullopt, "status code conversion failed: strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999", std::nullopt,
       "status code conversion failed: strconv.Atoi: parsing \"99999999999999999999\": value out "
       "of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    FakeRuntime fake;
    fake.PrintState(kStoppedState);
    auto rt = fake.Make();
    RecordedWaits waits;
    rt->SetExitFileBackoff(waits.Backoff());
    auto container = fake.MakeContainer();
    // A value that no case contains, so that an untouched code can be told from a parsed one.
    container->State()->ExitCode = 7;
    ASSERT_OK(base::WriteFile(fake.exit_file(), c.content));
    struct stat st;
    // Taken after the write and before the update, to compare the file's own time with the
    // recorded finish.
    ASSERT_EQ(::stat(fake.exit_file().c_str(), &st), 0);

    auto r = rt->UpdateStatus(*container);
    auto state = container->State();
    if (c.code) {
      ASSERT_OK(r);
      EXPECT_EQ(state->ExitCode, *c.code);
    } else {
      EXPECT_THAT(r, ErrorMessage(c.error));
      EXPECT_EQ(state->ExitCode, 7);  // the old one
    }
    // The finish time is the file's change time, also when it does not parse.
    EXPECT_EQ(state->Finished, getFinishedTime(st));
    EXPECT_EQ(state->Status, "stopped");
    // The runtime's output overwrites the record, here with a bundle other than the one the
    // container was made with.
    EXPECT_EQ(state->Bundle, "/b");
    EXPECT_THAT(waits.waits, ElementsAre());  // found at the first probe
    EXPECT_THAT(fake.Calls(), ElementsAre(fmt::format("state {}", kID)));
  }
}

TEST(RuntimeTest, UpdateStatusWithoutExitFileBacksOffThenGivesMinusOne) {
  FakeRuntime fake;
  fake.PrintState(kStoppedState);
  auto rt = fake.Make();
  RecordedWaits waits;
  rt->SetExitFileBackoff(waits.Backoff());
  auto c = fake.MakeContainer();
  // A fixed past time shows that a missing exit file leaves the finish time alone.
  base::Time finished = base::Time::Date(2024, 1, 1);
  c->State()->Finished = finished;
  testing_support::LogCapture log;
  // A missing exit file is not an error for the caller: the code becomes -1 and a warning is
  // logged.
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_EQ(c->State()->ExitCode, -1);
  EXPECT_EQ(c->State()->Finished, finished);
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"failed to find container exit file: "
                                    "timed out waiting for the condition\""));
  using base::kMillisecond;
  // Each wait is 1.2 times the one before: 500, 600, 720, 864 and 1036.8 ms. After the fifth the
  // search is given up.
  EXPECT_THAT(waits.waits, ElementsAre(500 * kMillisecond, 600 * kMillisecond, 720 * kMillisecond,
                                       864 * kMillisecond, 1036800 * base::kMicrosecond));
}

TEST(RuntimeTest, UpdateStatusWaitsAboutThreeSecondsAndAHalfForAMissingExitFile) {
  FakeRuntime fake;
  fake.PrintState(kStoppedState);
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK(rt->UpdateStatus(*c));
  // The default waits add up to 3720.8 ms, so 3700 is just below what real sleeping must take.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3700));
  EXPECT_EQ(c->State()->ExitCode, -1);
}

TEST(RuntimeTest, UpdateStatusFindsAnExitFileThatComesLate) {
  FakeRuntime fake;
  fake.PrintState(kStoppedState);
  auto rt = fake.Make();
  ExitFileBackoff b;
  std::string exit_file = fake.exit_file();
  int slept = 0;
  // Stands in for a monitor that writes its file late: the file appears during the third wait, the
  // next probe finds it, and there is no fourth wait.
  b.sleep = [&](base::Duration) {
    if (++slept == 3) ASSERT_OK(base::WriteFile(exit_file, "3"));
  };
  rt->SetExitFileBackoff(b);
  auto c = fake.MakeContainer();
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_EQ(slept, 3);
  EXPECT_EQ(c->State()->ExitCode, 3);
}

TEST(RuntimeTest, OutOfMemoryMarkerSticks) {
  FakeRuntime fake;
  fake.PrintState(kStoppedState);
  auto rt = fake.Make();
  RecordedWaits waits;
  rt->SetExitFileBackoff(waits.Backoff());
  auto c = fake.MakeContainer();
  ASSERT_OK(base::WriteFile(fake.exit_file(), "137"));
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_FALSE(c->State()->OOMKilled);

  // The marker belongs in the directory the container was made with. The runtime's state says
  // "/b", so this also shows that the reported bundle is not the one searched.
  std::string oom = base::JoinPath(fake.bundle(), "oom");
  // Only the existence of the file counts, so it may be empty.
  ASSERT_OK(base::WriteFile(oom, ""));
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_TRUE(c->State()->OOMKilled);
  // Once seen, the mark has to outlive its file: an update may set the flag but does not clear it.
  ASSERT_EQ(::unlink(oom.c_str()), 0);
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_TRUE(c->State()->OOMKilled);
}

TEST(RuntimeTest, UpdateStatusOfARunningContainerTakesTheRuntimeState) {
  FakeRuntime fake;
  // Only the first JSON value is read, so the text after the closing brace does no harm.
  fake.PrintState(
      R"({"ociVersion":"1.0.2-dev","id":"x","pid":4242,"status":"running","bundle":"/b",)"
      R"("rootfs":"/b/rootfs","created":"2024-05-06T07:08:09.5Z","owner":""} trailing)");
  auto rt = fake.Make();
  RecordedWaits waits;
  rt->SetExitFileBackoff(waits.Backoff());
  auto c = fake.MakeContainer();
  c->State()->ExitCode = 3;
  ASSERT_OK(rt->UpdateStatus(*c));
  auto st = c->State();
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->Pid, 4242);
  EXPECT_EQ(st->Version, "1.0.2-dev");
  EXPECT_EQ(st->Created, base::Time::Date(2024, 5, 6, 7, 8, 9, 500000000));
  // Fields that the output does not name keep their old values.
  EXPECT_EQ(st->ExitCode, 3);  // not a key of the output
  // A running container has no exit file to wait for, so the backoff must not start.
  EXPECT_THAT(waits.waits, ElementsAre());
}

TEST(RuntimeTest, UpdateStatusReadsBothStreamsTogether) {
  FakeRuntime fake;
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  // The state on standard error alone is read ...
  fake.SetBody(R"(echo '{"status":"running","pid":9}' >&2)");
  ASSERT_OK(rt->UpdateStatus(*c));
  EXPECT_EQ(c->State()->Pid, 9);
  // ... and a warning in front of the state spoils it.
  fake.SetBody(R"(echo 'warning: x' >&2; echo '{"status":"running"}')");
  // Here the same merging does harm: the text to decode starts with "warning", which is not JSON,
  // although standard output alone would have been fine.
  auto r = rt->UpdateStatus(*c);
  EXPECT_THAT(r, ErrorMessage(::testing::StartsWith(
                     fmt::format("failed to decode container status for {}: ", kID))));

  // Valid JSON with a value of the wrong type fails as well, and the message names the field.
  fake.SetBody(R"(echo '{"status":5}')");
  EXPECT_THAT(rt->UpdateStatus(*c),
              ErrorMessage(fmt::format("failed to decode container status for {}: cannot "
                                       "unmarshal number into field \"status\" of type string",
                                       kID)));
}

TEST(RuntimeTest, UpdateStatusOfAContainerTheRuntimeDoesNotKnow) {
  FakeRuntime fake;
  // A runtime that ran and exited with a failure is taken to mean that the container is gone, so
  // the update itself succeeds.
  fake.SetBody("echo 'container does not exist' >&2; exit 1");
  auto rt = fake.Make();
  auto c = fake.MakeContainer();
  c->State()->Status = "running";
  c->State()->Pid = 77;
  base::Time before = base::Time::Now();
  ASSERT_OK(rt->UpdateStatus(*c));
  auto st = c->State();
  EXPECT_EQ(st->Status, "stopped");
  EXPECT_EQ(st->ExitCode, 255);
  EXPECT_GE(st->Finished, before);
  // There was no state to read, so the last known pid remains, while status, exit code and finish
  // time are set.
  EXPECT_EQ(st->Pid, 77);
}

TEST(RuntimeTest, UpdateStatusOfARuntimeThatCannotRunChangesNothing) {
  FakeRuntime fake;
  auto c = fake.MakeContainer();
  c->State()->Status = "running";
  // A copy and not the shared pointer, which would change together with the record.
  ContainerState before = *c->State();

  // The shell kills itself after printing, so it ends by a signal and without an exit status. That
  // says nothing about the container, so it is an error and not "stopped".
  fake.SetBody("echo dying; kill -9 $$");
  EXPECT_THAT(fake.Make()->UpdateStatus(*c),
              ErrorMessage(fmt::format("`{} state {}` failed: dying\n (signal: killed)",
                                       fake.path(), kID)));
  EXPECT_EQ(*c->State(), before);

  // A program that cannot be started is treated the same way: there is an error with empty output,
  // and the record must not change.
  auto missing = New("/nonexistent/runc", "", "trusted", "/w", {}, "cgroupfs", fake.exits(), -1,
                     false);
  EXPECT_THAT(missing->UpdateStatus(*c),
              ErrorMessage(fmt::format("`/nonexistent/runc state {}` failed:  (fork/exec "
                                       "/nonexistent/runc: no such file or directory)",
                                       kID)));
  EXPECT_EQ(*c->State(), before);
}

}  // namespace
}  // namespace oci
