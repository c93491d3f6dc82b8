/*
 * Checks a container's state record: its JSON form, how a state file is merged into it, and how
 * stop signals, the network namespace path and the finish time are derived. The fixture gives a
 * container its own temporary directory; its tests write state.json there, call FromDisk and look
 * at State, which hands out the shared record itself. The last test feeds FromDisk the output of a
 * real runc, and is skipped without root, runc or busybox.
 */
#include "oci/container.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "base/time_json.h"
#include "testing/matchers.h"

namespace oci {
namespace {

using ::testing::HasSubstr;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// EXPECT_OK records a failure without returning, which a helper with a return value needs; the
// test then goes on with a default time.
base::Time MustParse(std::string_view s) {
  auto t = base::Time::ParseRFC3339(s);
  EXPECT_OK(t);
  return t.value_or(base::Time());
}

std::string StateJson(const ContainerState& s) {
  auto text = base::ToJson(s);
  EXPECT_OK(text);
  return text.value_or("");
}

// A fixed path unlike any under /proc, so that a test can tell which source NetNsPath used.
class FakeNetNs : public NetNsHandle {
 public:
  std::string Path() const override { return "/var/run/netns/pod1-0a1b2c3d"; }
};

TEST(ContainerStateTest, NewContainerWritesOnlyItsCreationTime) {
  auto c = NewContainer({.id = "ctr", .created = MustParse("2017-06-01T10:00:00.5+02:00")});
  // The id stays empty although the container was given "ctr": only the creation time reaches the
  // record. The pid, annotations, exit code, OOM flag and error are left out while they are empty
  // or zero.
  EXPECT_EQ(StateJson(*c->State()),
            R"({"ociVersion":"","id":"","status":"","bundle":"",)"
            R"("created":"2017-06-01T10:00:00.5+02:00",)"
            R"("started":"0001-01-01T00:00:00Z","finished":"0001-01-01T00:00:00Z"})");
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC, so equal times may have different offsets.
  EXPECT_EQ(c->CreatedAt(), MustParse("2017-06-01T08:00:00.5Z"));
  EXPECT_TRUE(c->Volumes().empty());
  EXPECT_EQ(c->MountPoint(), "");
}

TEST(ContainerStateTest, EveryFieldWrittenInOrderAndReadBack) {
  ContainerState s;
  s.Version = "1.0.2-dev";
  s.ID = "abc";
  s.Status = "stopped";
  s.Pid = 4242;
  s.Bundle = "/run/b";
  s.Annotations = {{"z", "<last>"}, {"a", "first"}};
  s.Created = MustParse("2017-06-01T10:00:00.123456789Z");
  // The fraction .100 is written as .1, while the offset -07:00 is kept rather than turned into
  // UTC.
  s.Started = MustParse("2017-06-01T10:00:01.100-07:00");
  s.Finished = MustParse("2017-06-01T10:00:02Z");
  s.ExitCode = -1;
  s.OOMKilled = true;
  s.Error = "start failed";
  std::string text = StateJson(s);
  EXPECT_EQ(text,
            R"({"ociVersion":"1.0.2-dev","id":"abc","status":"stopped","pid":4242,)"
            R"("bundle":"/run/b","annotations":{"a":"first","z":"\u003clast\u003e"},)"
            R"("created":"2017-06-01T10:00:00.123456789Z",)"
            R"("started":"2017-06-01T10:00:01.1-07:00","finished":"2017-06-01T10:00:02Z",)"
            R"("exitCode":-1,"oomKilled":true,"error":"start failed"})");
  ContainerState back;
  ASSERT_OK(base::FromJson(text, &back));
  EXPECT_EQ(back, s);
}

class ContainerTest : public ::testing::Test {
 protected:
  // The directory comes first because the container takes its path, and StatePath lies below it.
  void SetUp() override {
    auto d = base::TempDir::Make({}, "oci-container-test");
    ASSERT_OK(d);
    dir_ = std::move(*d);
    created_ = MustParse("2017-06-01T10:00:00.5+02:00");
    c_ = NewContainer({.id = "ctr", .dir = dir_.path(), .created = created_});
  }

  // A failed ASSERT_OK leaves only this helper; the calling test still runs on.
  void WriteState(std::string_view text) {
    ASSERT_OK(base::WriteFile(c_->StatePath(), text));
  }

  base::TempDir dir_;
  base::Time created_;
  std::shared_ptr<Container> c_;
};

TEST_F(ContainerTest, FromDiskMergesOverTheRecord) {
  ASSERT_EQ(c_->StatePath(), dir_.path() + "/state.json");
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // substring; empty for success
    std::string status, bundle;
    int pid;
  };
  // Each row starts from a record that holds only a creation time. The wrong type row reports an
  // error for "pid" and yet expects "status" and "bundle" to be applied, while the syntax error
  // row expects nothing to be applied, not even the status before the break.
  std::vector<Case> cases = {
      {"only the status", R"({"status":"stopped"})", "", "stopped", "", 0},
      {"keys in other cases and unknown keys", R"({"Status":"running","PID":7,"rootfs":"/r"})",
       "", "running", "", 7},
      {"a wrong type keeps the other fields", R"({"status":"stopped","pid":"7","bundle":"/b"})",
       "cannot unmarshal string into field \"pid\"", "stopped", "/b", 0},
      {"a syntax error applies nothing", R"({"status":"stopped",)", "invalid JSON", "", "", 0},
      {"not an object", R"(["stopped"])", "cannot unmarshal array", "", "", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each row, since FromDisk merges and the fields of an earlier row would
    // otherwise remain.
    c_->SetState(std::make_shared<ContainerState>(ContainerState{.Created = created_}));
    WriteState(tc.text);
    if (tc.error.empty()) {
      EXPECT_THAT(c_->FromDisk(), IsOk());
    } else {
      EXPECT_THAT(c_->FromDisk(), ErrorMessage(HasSubstr(tc.error)));
    }
    // Checked after failures too, as an error does not mean that the record is unchanged.
    auto s = c_->State();
    EXPECT_EQ(s->Status, tc.status);
    EXPECT_EQ(s->Bundle, tc.bundle);
    EXPECT_EQ(s->Pid, tc.pid);
    EXPECT_EQ(s->Created, created_);
    // Compared apart from the time, because equality holds across offsets; a conversion to UTC
    // would show only here.
    EXPECT_EQ(s->Created.offset(), 2 * 3600);
  }
}

TEST_F(ContainerTest, FromDiskWithoutStateFileChangesNothing) {
  auto before = c_->State();
  // A copy by value, since `before` points to the live record and would change along with it.
  ContainerState copy = *before;
  EXPECT_THAT(c_->FromDisk(), ErrnoIs(ENOENT));
  EXPECT_EQ(c_->State(), before);  // the same shared record
  EXPECT_EQ(*c_->State(), copy);
}

TEST_F(ContainerTest, StateIsTheSharedRecord) {
  auto s = c_->State();
  // Written through the returned pointer, with no SetState, and seen by the next State call.
  s->Status = "running";
  EXPECT_EQ(c_->State()->Status, "running");
  auto replacement = std::make_shared<ContainerState>();
  c_->SetState(replacement);
  EXPECT_EQ(c_->State(), replacement);

  c_->AddVolume("/data", "/srv/data", true);
  c_->AddVolume("/etc/hosts", "/run/hosts", false);
  EXPECT_THAT(c_->Volumes(),
              ::testing::ElementsAre(ContainerVolume{"/data", "/srv/data", true},
                                     ContainerVolume{"/etc/hosts", "/run/hosts", false}));
  EXPECT_THAT(base::ToJson(c_->Volumes()[0]),
              IsOkAndHolds(R"({"container_path":"/data","host_path":"/srv/data","readonly":true})"));
}

// Names match in any case and lose one "SIG" prefix, so "SIGSIGKILL" leaves "SIGKILL", which is no
// known name. Unknown names, numbers such as "9" and blanks in front fall back to TERM and 15.
// With SIGRTMIN at 34, "RTMIN+3" is 37; with SIGRTMAX at 64, "RTMAX-1" is 63. "CLD" keeps its own
// name but has the number of SIGCHLD.
TEST(ContainerSignalTest, GetStopSignal) {
  struct Case {
    std::string given, name;
    int number;
  } cases[] = {
      {"sigkill", "KILL", 9},      {"SIGRTMIN+3", "RTMIN+3", 37}, {"rtmax-1", "RTMAX-1", 63},
      {"Term", "TERM", 15},        {"SIGCLD", "CLD", 17},         {"9", "TERM", 15},
      {"SIGFOO", "TERM", 15},      {"SIG", "TERM", 15},           {"", "TERM", 15},
      {"SIGSIGKILL", "TERM", 15},  {"RTMIN+16", "TERM", 15},      {" KILL", "TERM", 15},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.given);
    auto c = NewContainer({.stopSignal = tc.given});
    EXPECT_EQ(c->GetStopSignal(), tc.name);
    EXPECT_EQ(c->GetStopSignalNumber(), tc.number);
  }
}

TEST(ContainerSignalTest, TableAgreesWithTheCLibrary) {
  for (int sig = 1; sig < 32; ++sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    // A number without an abbreviation has nothing to compare.
    if (abbrev == nullptr) continue;
    SCOPED_TRACE(abbrev);
    EXPECT_EQ(SignalNumber(abbrev), sig);
  }
  EXPECT_EQ(SignalNumber("RTMIN"), SIGRTMIN);
  EXPECT_EQ(SignalNumber("RTMAX"), SIGRTMAX);
  // The two loops meet without overlap: RTMIN+15 is 49 and RTMAX-14 is 50, given limits of 34 and
  // 64.
  for (int k = 1; k <= 15; ++k) EXPECT_EQ(SignalNumber(fmt::format("RTMIN+{}", k)), SIGRTMIN + k);
  for (int k = 1; k <= 14; ++k) EXPECT_EQ(SignalNumber(fmt::format("RTMAX-{}", k)), SIGRTMAX - k);
  // SignalNumber returns 0 for a name it does not know, and does not trim blanks.
  EXPECT_EQ(SignalNumber("KILL "), 0);
}

TEST(ContainerNetNsTest, NetNsPath) {
  auto c = NewContainer({.id = "ctr"});
  c->State()->Pid = 4242;
  EXPECT_THAT(c->NetNsPath(), IsOkAndHolds("/proc/4242/ns/net"));

  auto with_ns = NewContainer({.netns = std::make_shared<FakeNetNs>()});
  // This record has no pid, so the path can come only from the handle.
  EXPECT_THAT(with_ns->NetNsPath(), IsOkAndHolds("/var/run/netns/pod1-0a1b2c3d"));

  // `c` has no namespace handle and depends on the pid in its state; without a state the call must
  // fail.
  c->SetState(nullptr);
  EXPECT_THAT(c->NetNsPath(), ErrorMessage("container state is not populated"));
}

TEST_F(ContainerTest, FinishedTimeIsTheStatusChangeTimeInTheLocalZone) {
  std::string exit_file = dir_.Join("exit");
  ASSERT_OK(base::WriteFile(exit_file, "0"));
  struct stat st;
  ASSERT_EQ(::stat(exit_file.c_str(), &st), 0);
  // The change and modification times are set far apart, so the result shows which one was read.
  st.st_ctim = {.tv_sec = 1496304000, .tv_nsec = 123456789};
  st.st_mtim = {.tv_sec = 1, .tv_nsec = 0};
  // A zone of a fixed 3 hours east, in the POSIX form that needs no
  // zone files.
  const char* tz = ::getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned.
  std::string saved = tz ? tz : "";
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  // Must run while the test's zone is set; the result keeps its offset after the old zone is
  // restored.
  base::Time t = getFinishedTime(st);
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(t.UnixSeconds(), 1496304000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.offset(), 3 * 3600);
  // 1496304000 is 08:00 UTC on that day, and three hours east makes it 11:00.
  EXPECT_EQ(t.FormatRFC3339Nano(), "2017-06-01T11:00:00.123456789+03:00");
}

// A real runtime's state record, from a container created (not started) in
// a bundle of busybox, under a runtime root of the test's own.
TEST_F(ContainerTest, RealRuntimeStateDecodes) {
  SKIP_UNLESS_ROOT();
  if (::access("/usr/sbin/runc", X_OK) != 0 || ::access("/bin/busybox", X_OK) != 0) {
    GTEST_SKIP() << "needs runc and busybox-static";
  }
  std::string bundle = dir_.Join("bundle");
  std::string rootfs = bundle + "/rootfs";
  std::string runtime_root = dir_.Join("runc-root");
  ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rootfs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((rootfs + "/bin").c_str(), 0755), 0);
  auto busybox = base::ReadFile("/bin/busybox");
  ASSERT_OK(busybox);
  ASSERT_OK(base::WriteFile(rootfs + "/bin/busybox", *busybox, 0755));
  // Busybox picks its applet by the name it is called with, so this link is what makes "sleep"
  // work in the bundle.
  ASSERT_EQ(::symlink("busybox", (rootfs + "/bin/sleep").c_str()), 0);
  // Writes a default config.json into the bundle, which is then edited below.
  ASSERT_OK(base::Run({.path = "/usr/sbin/runc", .args = {"runc", "spec", "--bundle", bundle}}));
  // A detached process without a terminal that waits to be started.
  auto spec = base::ReadFile(bundle + "/config.json");
  ASSERT_OK(spec);
  auto json = base::ParseJson(*spec);
  ASSERT_OK(json);
  (*json)["process"]["terminal"] = false;
  (*json)["process"]["args"] = {"sleep", "30"};
  ASSERT_OK(base::WriteFile(bundle + "/config.json", json->dump()));

  std::mt19937_64 rng(std::random_device{}());
  // A random id keeps separate runs from using the same container name.
  std::string id = fmt::format("test-oci-state-{:016x}", rng());
  auto argv = [&](std::vector<std::string> args) {
    // --root is an option of runc itself and has to stand before the subcommand.
    std::vector<std::string> v = {"runc", "--root", runtime_root};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  auto runc = [&](std::vector<std::string> args) {
    return base::Run({.path = "/usr/sbin/runc", .args = argv(std::move(args))});
  };
  // The container's process keeps the standard streams of `create`, so they
  // are /dev/null rather than pipes that would never reach their end.
  auto create = base::ChildProcess::Start(
      {.path = "/usr/sbin/runc", .args = argv({"create", "--bundle", bundle, id})});
  ASSERT_OK(create);
  // Set up before the wait, so that a failed create is cleaned up as well. --force also ends the
  // process still waiting to be started, and the guard runs before the fixture removes the runtime
  // root.
  base::ScopeGuard remove([&] { EXPECT_OK(runc({"delete", "--force", id})); });
  ASSERT_OK(create->Wait());
  auto state = runc({"state", id});
  ASSERT_OK(state);

  auto c = NewContainer({.id = id, .dir = dir_.path(), .created = created_});
  WriteState(state->out);
  ASSERT_OK(c->FromDisk());
  auto s = c->State();
  EXPECT_EQ(s->ID, id);
  EXPECT_EQ(s->Status, "created");
  // A created container already has a process, which waits for the start.
  EXPECT_GT(s->Pid, 0);
  EXPECT_EQ(s->Bundle, bundle);
  EXPECT_FALSE(s->Version.empty());
  // The runtime's own creation time replaces the record's.
  EXPECT_NE(s->Created, created_);
  EXPECT_LT(base::Time::Now().Sub(s->Created), 60 * base::kSecond);
  // The runtime's output has no start time, so the merge leaves the zero value.
  EXPECT_TRUE(s->Started.IsZero());
}

}  // namespace
}  // namespace oci
