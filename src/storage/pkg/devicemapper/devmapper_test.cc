/*
 * Drives the binding's public functions against a scripted fake and compares the library calls,
 * errors and log lines that result. The BindingTest fixture installs the fake before a test body
 * and puts the previous library back afterwards; a test fills in scripts by task type, runs an
 * operation, then reads the call list in order. Scripted log lines enter through the callback the
 * real library uses, so sorting errors by logged text is exercised too. The last tests leave the
 * fixture: they feed the default logger directly, query the real library, and discard a loop
 * device as root.
 */
#include "storage/pkg/devicemapper/devmapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/pkg/loopback/loopback.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace storage::pkg::devicemapper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// A scripted library: every call is written to `calls` as one line, and
// each task type's run answers as `script` says.
class FakeLibrary final : public Library {
 public:
  // The defaults describe a task that succeeds: run and info return 1, nothing is logged, and
  // there are no deps, version or targets. A test names just the fields it wants to differ.
  struct Script {
    int run = 1;                                  // what dm_task_run returns
    std::vector<std::pair<int, std::string>> log;  // lines logged during the run
    int info_result = 1;
    Info info;
    std::string version;
    std::optional<Deps> deps;
    std::vector<std::pair<std::string, std::string>> targets;  // type, params
  };

  // Holds the calls in the order they were made, so ElementsAre checks both which steps ran and
  // their sequence. Getters such as TaskGetDeps and GetNextTarget add no line.
  std::vector<std::string> calls;
  std::map<int, Script> script;  // by task type
  // TaskCreate still logs its line when this is set, then returns null.
  bool refuse_create = false;
  int wait_result = 1;
  int set_cookie_result = 1;

  TaskHandle TaskCreate(int type) override {
    calls.push_back(fmt::format("create {}", type));
    if (refuse_create) return nullptr;
    tasks_.push_back(type);
    // A handle is the task's position plus one, so the first task gets 1 and null stays free to
    // mean a refused create.
    return reinterpret_cast<TaskHandle>(tasks_.size());
  }
  void TaskDestroy(TaskHandle) override { calls.push_back("destroy"); }
  // Replays the scripted log lines before returning, so the binding has received them by the time
  // it learns the run's result.
  int TaskRun(TaskHandle t) override {
    calls.push_back("run");
    // A type with no script gets a default entry from operator[], so its run succeeds.
    const Script& s = script[Type(t)];
    for (const auto& [level, text] : s.log) {
      StorageDevmapperLogCallback(level, "libdm-fake.c", 42, 0, text.c_str());
    }
    return s.run;
  }
  int TaskSetName(TaskHandle, const std::string& name) override {
    calls.push_back("name " + name);
    return 1;
  }
  int TaskSetMessage(TaskHandle, const std::string& message) override {
    calls.push_back("message " + message);
    return 1;
  }
  int TaskSetSector(TaskHandle, uint64_t sector) override {
    calls.push_back(fmt::format("sector {}", sector));
    return 1;
  }
  int TaskSetCookie(TaskHandle, uint32_t* cookie, uint16_t flags) override {
    // The incoming value is logged before it is replaced, so "cookie 0" shows that the caller
    // started from zero. New values count up from 1, even when set_cookie_result reports a
    // failure.
    calls.push_back(fmt::format("cookie {} flags {}", *cookie, flags));
    *cookie = ++last_cookie_;
    return set_cookie_result;
  }
  int TaskSetAddNode(TaskHandle, int add_node) override {
    calls.push_back(fmt::format("addnode {}", add_node));
    return 1;
  }
  int TaskAddTarget(TaskHandle, uint64_t start, uint64_t size, const std::string& type,
                    const std::string& params) override {
    calls.push_back(fmt::format("target {} {} {} {}", start, size, type, params));
    return 1;
  }
  std::optional<Deps> TaskGetDeps(TaskHandle t) override { return script[Type(t)].deps; }
  int TaskGetInfo(TaskHandle t, Info* info) override {
    calls.push_back("info");
    *info = script[Type(t)].info;
    // Cleared so that this call and the deferred form give different records from one script,
    // which lets a test tell which of the two the binding used.
    info->DeferredRemove = 0;
    return script[Type(t)].info_result;
  }
  int TaskGetInfoWithDeferred(TaskHandle t, Info* info) override {
    calls.push_back("info deferred");
    *info = script[Type(t)].info;
    return script[Type(t)].info_result;
  }
  std::string TaskGetDriverVersion(TaskHandle t) override { return script[Type(t)].version; }
  void* GetNextTarget(TaskHandle t, void* next, uint64_t* start, uint64_t* length,
                      std::string* type, std::string* params) override {
    const auto& targets = script[Type(t)].targets;
    // `next` carries the target's index, with null as 0, the first target. With two targets the
    // first call returns 1 and the second returns null, which ends the walk; their lengths are 100
    // and 200. An empty list gives empty strings and null at once.
    size_t i = reinterpret_cast<size_t>(next);
    *start = 0;
    *length = 100 * (i + 1);
    *type = i < targets.size() ? targets[i].first : "";
    *params = i < targets.size() ? targets[i].second : "";
    return i + 1 < targets.size() ? reinterpret_cast<void*>(i + 1) : nullptr;
  }
  int TaskDeferredRemove(TaskHandle) override {
    calls.push_back("deferred");
    return 1;
  }
  int UdevWait(uint32_t cookie) override {
    calls.push_back(fmt::format("wait {}", cookie));
    return wait_result;
  }
  int UdevGetSyncSupport() override { return 1; }
  int SetDevDir(const std::string& dir) override {
    calls.push_back("devdir " + dir);
    return dir.empty() ? 0 : 1;
  }
  int GetLibraryVersion(std::string* v) override {
    *v = "1.02.999";
    return 1;
  }
  std::string DmDir() override { return "/fake/mapper"; }
  // InstallLibrary calls this, but there is nothing to hook up: TaskRun invokes the log callback
  // itself.
  void LogWithErrnoInit() override {}

 private:
  // Undoes the plus one of TaskCreate. Entries stay in `tasks_` after TaskDestroy, so a handle
  // keeps its type and a later task gets a new number.
  int Type(TaskHandle t) const { return tasks_[reinterpret_cast<size_t>(t) - 1]; }
  std::vector<int> tasks_;
  // Clearing `calls` does not reset this, so the second cookie of a test is 2.
  uint32_t last_cookie_ = 0;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = InstallLibrary(&lib_); }
  // The fake is a member of the fixture, so it must be uninstalled before the fixture goes away. A
  // null `previous_` selects the real library again.
  void TearDown() override { InstallLibrary(previous_); }

  // Assigning a braced Script replaces the whole entry, and fields left out fall back to their
  // defaults. To keep the rest, set a single field through the reference.
  FakeLibrary::Script& On(TaskType t) { return lib_.script[static_cast<int>(t)]; }

  FakeLibrary lib_;
  Library* previous_ = nullptr;
};

// The size goes in as bytes and comes out as 512-byte sectors, rounded down: 10 GiB is 20971520
// sectors and the extra 511 bytes vanish. The cookie has to be set before the run, and the wait
// follows the run with the value the library handed back, 1.
TEST_F(BindingTest, ActivateDeviceMarshalsTheThinTargetAndWaitsOnItsCookie) {
  ASSERT_OK(ActivateDevice("/dev/mapper/pool", "dev-1", 7, (uint64_t{10} << 30) + 511));
  EXPECT_THAT(lib_.calls,
              ElementsAre("create 0", "name dev-1", "target 0 20971520 thin /dev/mapper/pool 7",
                          "addnode 1", "cookie 0 flags 0", "run", "wait 1", "destroy"));
}

// The pool operations listed here travel as a target message, task type 17. They set no cookie, so
// no wait line is expected. For a snapshot the new id 4 comes before its origin 3.
TEST_F(BindingTest, MessagesGoToSectorZeroOfThePool) {
  const struct {
    std::function<base::Result<>()> op;
    std::string message;
  } cases[] = {
      {[] { return CreateDevice("pool", 3); }, "create_thin 3"},
      {[] { return CreateSnapDeviceRaw("pool", 4, 3); }, "create_snap 4 3"},
      {[] { return DeleteDevice("pool", 4); }, "delete 4"},
      {[] { return SetTransactionID("pool", 8, 9); }, "set_transaction_id 8 9"},
      {[] { return CancelDeferredRemove("pool"); }, "@cancel_deferred_remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    lib_.calls.clear();
    ASSERT_OK(c.op());
    EXPECT_THAT(lib_.calls, ElementsAre("create 17", "name pool", "sector 0",
                                        "message " + c.message, "run", "destroy"));
  }
}

// A failed run becomes a named error when a known text was logged during it, and which texts count
// depends on the operation. RemoveDevice knows busy and missing, and busy wins even when logged
// second; RemoveDeviceDeferred reports missing but not busy; DeleteDevice does not react to "File
// exists". A busy line counts at level 3 but not at level 7. Without a match the generic
// dm_task_run text is returned.
TEST_F(BindingTest, LogLinesClassifyFailedRuns) {
  const struct {
    std::string name;
    TaskType type;
    std::vector<std::pair<int, std::string>> log;
    std::function<base::Result<>()> op;
    const base::Sentinel* want;  // null: the run-failure text
    std::string text;
  } cases[] = {
      {"create_thin taken", TaskType::kTargetMsg, {{3, "message ioctl failed: File exists"}},
       [] { return CreateDevice("pool", 1); }, &ErrDeviceIDExists, ""},
      {"create_snap taken", TaskType::kTargetMsg, {{3, "message ioctl failed: File exists"}},
       [] { return CreateSnapDeviceRaw("pool", 2, 1); }, &ErrDeviceIDExists, ""},
      {"delete busy", TaskType::kTargetMsg, {{3, "Device or resource busy"}},
       [] { return DeleteDevice("pool", 1); }, &ErrDeviceBusy, ""},
      {"remove busy", TaskType::kRemove, {{3, "Device or resource busy"}},
       [] { return RemoveDevice("x"); }, &ErrDeviceBusy, ""},
      {"remove missing", TaskType::kRemove, {{3, "No such device or address"}},
       [] { return RemoveDevice("x"); }, &ErrNoSuchDevice, ""},
      {"busy wins", TaskType::kRemove,
       {{3, "No such device or address"}, {3, "Device or resource busy"}},
       [] { return RemoveDevice("x"); }, &ErrDeviceBusy, ""},
      {"cancel missing", TaskType::kTargetMsg, {{3, "No such device or address"}},
       [] { return CancelDeferredRemove("x"); }, &ErrNoSuchDevice, ""},
      {"deferred missing", TaskType::kRemove, {{3, "No such device or address"}},
       [] { return RemoveDeviceDeferred("x"); }, &ErrNoSuchDevice, ""},
      {"busy at debug level", TaskType::kRemove, {{7, "Device or resource busy"}},
       [] { return RemoveDevice("x"); }, nullptr,
       "devicemapper: Error running RemoveDevice dm_task_run failed"},
      {"exists but delete", TaskType::kTargetMsg, {{3, "File exists"}},
       [] { return DeleteDevice("pool", 1); }, nullptr,
       "devicemapper: Error running DeleteDevice dm_task_run failed"},
      {"plain failure", TaskType::kTargetMsg, {},
       [] { return CreateSnapDeviceRaw("pool", 2, 1); }, nullptr,
       "devicemapper: Error running deviceCreate (CreateSnapDeviceRaw) dm_task_run failed"},
      {"deferred busy is no class of its own", TaskType::kRemove, {{3, "busy"}},
       [] { return RemoveDeviceDeferred("x"); }, nullptr,
       "devicemapper: Error running RemoveDeviceDeferred dm_task_run failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows use different task types, so a failure left from an earlier row would otherwise stay
    // scripted.
    lib_.script.clear();
    On(c.type) = {.run = 0, .log = c.log};
    auto r = c.op();
    if (c.want != nullptr) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(r, ErrorMessage(c.text));
    }
  }
  // A successful run succeeds whatever was logged.
  lib_.script.clear();
  On(TaskType::kRemove) = {.run = 1, .log = {{3, "Device or resource busy"}}};
  EXPECT_OK(RemoveDevice("x"));
}

// Setting a cookie makes libdevmapper create a system-wide semaphore, and the wait removes it.
// Skipping the wait after a failed run would leave that semaphore behind.
TEST_F(BindingTest, AFailedRemovalStillWaitsOnItsCookie) {
  On(TaskType::kRemove) = {.run = 0};
  EXPECT_THAT(RemoveDevice("x"), ErrorMessage(HasSubstr("Error running RemoveDevice")));
  EXPECT_THAT(lib_.calls,
              ElementsAre("create 2", "name x", "cookie 0 flags 0", "run", "wait 1", "destroy"));

  lib_.calls.clear();
  // Back to the default script, so this removal succeeds. Its cookie is the fake's second, hence
  // "wait 2".
  lib_.script.clear();
  EXPECT_OK(RemoveDeviceDeferred("x"));
  EXPECT_THAT(lib_.calls, ElementsAre("create 2", "name x", "deferred", "cookie 0 flags 32", "run",
                                      "wait 2", "destroy"));

  // A failed wait is only logged.
  testing_support::LogCapture log;
  // The resume itself ran, so the caller still gets success although UdevWait now fails; the log
  // names the third cookie.
  lib_.wait_result = 0;
  lib_.script.clear();
  EXPECT_OK(ResumeDevice("x"));
  EXPECT_THAT(log.Text(), HasSubstr("devicemapper: Failed to wait on udev cookie 3, 0"));
}

TEST_F(BindingTest, CookieAndTaskStepFailures) {
  // With the cookie refused, both operations must stop before dm_task_run. Their messages are
  // worded differently, and both wordings are pinned here.
  lib_.set_cookie_result = 0;
  EXPECT_THAT(RemoveDevice("x"),
              ErrorMessage("devicemapper: Can not set cookie: dm_task_set_cookie failed"));
  EXPECT_THAT(ResumeDevice("x"),
              ErrorMessage("devicemapper: Can't set cookie dm_task_set_cookie failed"));
  EXPECT_THAT(lib_.calls, Not(testing::Contains("run")));

  auto task = Task::TaskCreate(TaskType::kInfo);
  ASSERT_NE(task, nullptr);
  // The binding has to reject the null pointer itself, since the fake's TaskSetCookie would
  // dereference it.
  EXPECT_THAT(task->SetCookie(nullptr, 0), ErrorIs(ErrNilCookie));
  lib_.calls.clear();
  EXPECT_THAT(task->SetAddNode(static_cast<AddNodeType>(2)), ErrorIs(ErrInvalidAddNode));
  EXPECT_THAT(lib_.calls, IsEmpty()) << "the library is not asked";
  task.reset();
  EXPECT_THAT(lib_.calls, ElementsAre("destroy"));

  // The null handle becomes an error that names the numeric type, 6 for kInfo, while
  // GetDriverVersion has a wording of its own.
  lib_.refuse_create = true;
  EXPECT_THAT(GetInfo("x"), ErrorMessage("devicemapper: Can't create task of type 6"));
  EXPECT_THAT(GetDriverVersion(), ErrorMessage("devicemapper: Can't create deviceVersion task"));
}

// The check goes by message text, so a separately made error with the same words matches. Wrapping
// adds context to the text and the match is lost, so callers must ask before they wrap.
TEST_F(BindingTest, DeviceIDExistsComparesTheWholeText) {
  EXPECT_TRUE(DeviceIDExists(base::Error::From(ErrDeviceIDExists)));
  EXPECT_TRUE(DeviceIDExists(base::Error::New("Device Id Exists")));
  EXPECT_FALSE(DeviceIDExists(base::Error::From(ErrDeviceIDExists).Wrap("context")));
  EXPECT_FALSE(DeviceIDExists(base::Error::From(ErrDeviceBusy)));
}

// Task types 4 and 5 are suspend and resume. The thin target requires an active origin to be
// suspended while its snapshot is made, or the snapshot may be corrupt. A failed info query counts
// as no active origin, and the snapshot still goes ahead.
TEST_F(BindingTest, SnapshotsSuspendOnlyAnExistingOrigin) {
  const struct {
    std::string name;
    int info_result;
    int exists;
    bool suspends;
  } cases[] = {
      {"info fails", 0, 1, false},
      {"origin missing", 1, 0, false},
      {"origin active", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib_.calls.clear();
    lib_.script.clear();
    On(TaskType::kInfo) = {.info_result = c.info_result, .info = {.Exists = c.exists}};
    ASSERT_OK(CreateSnapDevice("pool", 5, "origin", 1));
    bool suspended = std::find(lib_.calls.begin(), lib_.calls.end(), "create 4") != lib_.calls.end();
    bool resumed = std::find(lib_.calls.begin(), lib_.calls.end(), "create 5") != lib_.calls.end();
    EXPECT_EQ(suspended, c.suspends);
    EXPECT_EQ(resumed, c.suspends);
  }

  // A failed snapshot resumes the origin; when that fails too both errors
  // are named.
  lib_.script.clear();
  On(TaskType::kInfo) = {.info = {.Exists = 1}};
  On(TaskType::kTargetMsg) = {.run = 0};
  On(TaskType::kResume) = {.run = 0};
  EXPECT_THAT(CreateSnapDevice("pool", 5, "origin", 1),
              ErrorMessage("CreateSnapDeviceRaw Error: (devicemapper: Error running deviceCreate "
                           "(CreateSnapDeviceRaw) dm_task_run failed): ResumeDevice Error: "
                           "(devicemapper: Error running deviceResume dm_task_run failed)"));
  // The failing message script stays in place, so the snapshot's error still reaches the caller
  // after a resume that works.
  On(TaskType::kResume) = {.run = 1};
  EXPECT_THAT(CreateSnapDevice("pool", 5, "origin", 1),
              ErrorMessage(HasSubstr("(CreateSnapDeviceRaw) dm_task_run failed")));
}

TEST_F(BindingTest, StatusTableInfoDepsAndVersion) {
  testing_support::LogCapture log;
  // The run succeeds here; it is Exists = 0 in the info that makes the device count as missing.
  On(TaskType::kStatus) = {.info = {.Exists = 0}};
  EXPECT_THAT(GetStatus("gone"), ErrorMessage("devicemapper: Non existing device gone"));
  EXPECT_THAT(log.Text(), HasSubstr("devicemapper: GetStatus() Non existing device gone"));

  On(TaskType::kTable) = {.info = {.Exists = 1},
                          .targets = {{"thin-pool", "7:1 7:0 128 32768 1 skip_block_zeroing"}}};
  auto table = ASSERT_OK_AND_GET(GetTable("pool"));
  EXPECT_EQ(table.target_type, "thin-pool");
  EXPECT_EQ(table.params, "7:1 7:0 128 32768 1 skip_block_zeroing");
  EXPECT_EQ(table.length, 100u);

  On(TaskType::kStatus) = {.run = 0};
  EXPECT_THAT(GetStatus("x"), ErrorIs(ErrTaskRun));
  EXPECT_THAT(log.Text(), HasSubstr("devicemapper: GetStatus() Error Run: dm_task_run failed"));

  On(TaskType::kInfo) = {.info = {.Exists = 1, .OpenCount = 2, .DeferredRemove = 1}};
  EXPECT_THAT(GetInfo("x"), IsOkAndHolds(Info{.Exists = 1, .OpenCount = 2}));
  EXPECT_THAT(GetInfoWithDeferred("x"),
              IsOkAndHolds(Info{.Exists = 1, .OpenCount = 2, .DeferredRemove = 1}));
  // Edits one field in place, so the run still succeeds and the error comes from reading the info.
  On(TaskType::kInfo).info_result = 0;
  EXPECT_THAT(GetInfo("x"), ErrorIs(ErrTaskGetInfo));

  // No deps are scripted yet, so the fake returns nullopt after a successful run.
  EXPECT_THAT(GetDeps("x"), ErrorIs(ErrTaskGetDeps));
  On(TaskType::kDeps) = {.deps = Deps{.Count = 2, .Device = {0x701, 0x700}}};
  EXPECT_THAT(GetDeps("x"), IsOkAndHolds(Deps{.Count = 2, .Device = {0x701, 0x700}}));

  // The library layer signals a failed version query with an empty string, which must turn into an
  // error and not an empty result.
  EXPECT_THAT(GetDriverVersion(), ErrorIs(ErrTaskGetDriverVersion));
  On(TaskType::kVersion) = {.version = "4.48.0"};
  EXPECT_THAT(GetDriverVersion(), IsOkAndHolds(std::string("4.48.0")));

  EXPECT_THAT(GetLibraryVersion(), IsOkAndHolds(std::string("1.02.999")));
  EXPECT_THAT(SetDevDir(""), ErrorIs(ErrSetDevDir));
  EXPECT_EQ(DmDir(), "/fake/mapper");
  EXPECT_TRUE(UdevSyncSupported());
}

// Flattens the callback's arguments into one string, so a single comparison covers them all.
class RecordingLogger final : public DevmapperLogger {
 public:
  void DMLog(int level, const std::string& file, int line, int errno_or_class,
             const std::string& message) override {
    lines.push_back(fmt::format("{} {}:{} {} {}", level, file, line, errno_or_class, message));
  }
  std::vector<std::string> lines;
};

TEST_F(BindingTest, LogLinesReachTheInstalledLogger) {
  RecordingLogger logger;
  LogInit(&logger);
  StorageDevmapperLogCallback(4, "ioctl.c", 7, 16, "some warning");
  // The logger is a local, so it has to be unhooked before it goes out of scope.
  LogReset(&logger);
  StorageDevmapperLogCallback(4, "ioctl.c", 8, 16, "after the reset");
  EXPECT_THAT(logger.lines, ElementsAre("4 ioctl.c:7 16 some warning"));
}

// The constructor's number is the highest level let through: with 7, level 7 appears as debug and
// 8 is dropped. Lower numbers are more severe, and 2 and 3 both come out as errors.
TEST(DefaultLoggerTest, LevelsMapOntoTheLog) {
  const struct {
    int level;
    std::string want;  // empty: not logged
  } cases[] = {
      {2, "level=error"}, {3, "level=error"}, {4, "level=warning"}, {5, "level=info"},
      {6, "level=info"},  {7, "level=debug"}, {8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A fresh capture for each row makes the empty text for level 8 mean that this very call
    // logged nothing.
    testing_support::LogCapture log;
    DefaultLogger logger(7);
    logger.DMLog(c.level, "libdm-iface.c", 1927, 6, "msg");
    if (c.want.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.want));
      EXPECT_THAT(log.Text(),
                  HasSubstr(fmt::format("libdevmapper({}): libdm-iface.c:1927 (6) msg", c.level)));
    }
  }
  testing_support::LogCapture log;
  // Level 3 would be an error, yet it lies above the limit of 2 and is dropped.
  DefaultLogger(2).DMLog(3, "f.c", 1, 0, "quiet");
  EXPECT_EQ(log.Text(), "");
}

// The real library on this kernel: without device-mapper its tasks are
// refused, and nothing is made under /dev.
TEST(RealLibraryTest, NoDeviceMapperMeansNoVersion) {
  auto misc = base::ReadFile("/proc/misc");
  // The leading space and the newline match the whole driver name. An unreadable file also skips
  // the test, since the library layer then assumes that device-mapper is there.
  if (!misc.ok() || misc->find(" device-mapper\n") != std::string::npos) {
    GTEST_SKIP() << "this kernel has device-mapper";
  }
  struct stat st;
  // Taken before the query because the node may already exist on the host; what counts is that the
  // query leaves its presence unchanged.
  bool had_control = ::stat("/dev/mapper/control", &st) == 0;
  EXPECT_THAT(GetDriverVersion(), ErrorMessage("devicemapper: Can't create deviceVersion task"));
  EXPECT_EQ(::stat("/dev/mapper/control", &st) == 0, had_control);
}

TEST(BlockDeviceTest, SizeAndDiscardOfALoopDevice) {
  SKIP_UNLESS_ROOT();
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "blkdev"));
  std::string path = dir.Join("img");
  {
    base::Fd f = ASSERT_OK_AND_GET(base::Open(path, O_RDWR | O_CREAT, 0600));
    // Writes 1 MiB of data, then extends the file to 8 MiB without writing the rest. The device
    // should report all 8388608 bytes, while the written part gives the discard something to free.
    ASSERT_OK(base::WriteAll(f.get(), std::string(1 << 20, 'x')));
    ASSERT_EQ(::ftruncate(f.get(), 8 << 20), 0);
  }
  auto loop = ASSERT_OK_AND_GET(loopback::AttachLoopDevice(path));
  EXPECT_THAT(GetBlockDeviceSize(loop.file.get()), IsOkAndHolds(uint64_t{8} << 20));
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The loop driver turns a discard into a hole punched in the backing file, so success shows as
  // fewer allocated blocks in `path`.
  ASSERT_OK(BlockDeviceDiscard(loop.path));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_LT(after.st_blocks, before.st_blocks) << "the discard punched the data out";

  testing_support::LogCapture log;
  // A regular file does not answer the block-size ioctl, which provokes a real kernel failure
  // without a fake.
  base::Fd plain = ASSERT_OK_AND_GET(base::Open(path, O_RDONLY));
  EXPECT_THAT(GetBlockDeviceSize(plain.get()), ErrorIs(ErrGetBlockSize));
  EXPECT_THAT(log.Text(), HasSubstr("devicemapper: Error getblockdevicesize: "));
}

}  // namespace
}  // namespace storage::pkg::devicemapper
