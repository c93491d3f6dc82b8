/*
 * Turns device-mapper actions into library tasks and the library's result codes into errors. An
 * operation creates a task, names it where it concerns a device, sets its parameters and runs it;
 * those that set a udev cookie also wait on it before they return. A failed run says nothing about
 * its cause, so the log callback picks known phrases out of the library's lines and sets flags. An
 * operation that cares clears its flags right before the run and reads them when the run fails.
 * The callback then passes each line to the installed logger.
 */
#include "storage/pkg/devicemapper/devmapper.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/scope_guard.h"

namespace storage::pkg::devicemapper {

namespace {

// Process-wide, as the library's log callback has no context. Atomic only so
// that a stray log line from another thread is no data race; their meaning
// rests on the device set's lock.
std::atomic<bool> saw_busy{false};
// Set by "File exists"; tested when a new thin device or snapshot is created.
std::atomic<bool> saw_exists{false};
// Set by "No such device or address"; tested by the removals and by CancelDeferredRemove.
std::atomic<bool> saw_no_device{false};

// The mutex guards the pointer, which is never null: without a logger of the caller's it points at
// the fallback. The callback holds the mutex while the logger runs, so a logger must not call
// LogInit or LogReset from DMLog.
struct Sink {
  std::mutex mu;
  DefaultLogger fallback{2};
  DevmapperLogger* installed = &fallback;
};

Sink& TheSink() {
  static Sink* s = new Sink();  // never destroyed: the library may log at exit
  return *s;
}

// Looked up on each call and not kept. A Task stores just its handle, so the current library must
// stay the same from a task's creation to its destruction.
Library& Lib() { return CurrentLibrary(); }

// The run-failure texts print the step's error after a blank.
base::Error Flat(std::string_view context, const base::Error& e) {
  // The result is one new text, "CONTEXT CAUSE". It no longer equals the text of the cause, so a
  // test of the whole message, such as DeviceIDExists, fails on it. Errors that callers test for
  // must therefore be returned without passing through here.
  return base::Error::Format("{} {}", context, e.Message());
}

// Waits on a cookie when the operation returns; the wait never changes the
// operation's result.
auto WaitOnReturn(const uint32_t& cookie) {
  // The guard keeps a reference and reads the cookie when it fires. It must be declared after the
  // cookie and the task, so that it fires while both still exist, and before Run, so that a failed
  // run is waited for too.
  return base::ScopeGuard([&cookie] { (void)UdevWait(&cookie); });
}

// Prepares a message for the named device but does not run it, which leaves the caller room to
// clear the condition flags between the preparation and the run.
base::Result<std::unique_ptr<Task>> MessageTask(const std::string& pool_name,
                                                const std::string& message) {
  auto task = TRY(TaskCreateNamed(TaskType::kTargetMsg, pool_name));
  if (auto r = task->SetSector(0); !r) return Flat("devicemapper: Can't set sector", r.error());
  if (auto r = task->SetMessage(message); !r) {
    return Flat("devicemapper: Can't set message", r.error());
  }
  return task;
}

// Creation and reload share the table line and differ in how the task is run. The size comes from
// the data file's descriptor, while the table names both files by path.
base::Result<> CreateOrReloadPool(TaskType type, const std::string& pool_name,
                                  const FileRef& data_file, const FileRef& metadata_file,
                                  uint32_t pool_block_size) {
  auto task = TRY(TaskCreateNamed(type, pool_name));
  auto size = GetBlockDeviceSize(data_file.fd);
  if (!size) return Flat("devicemapper: Can't get data size", size.error());
  std::string params = fmt::format("{} {} {} 32768 1 skip_block_zeroing", metadata_file.name,
                                   data_file.name, pool_block_size);
  // The table counts in sectors of 512 bytes: a data device of 1073741824 bytes gives a length of
  // 2097152. With a block size of 128 the parameters read "METADATA DATA 128 32768 1
  // skip_block_zeroing".
  if (auto r = task->AddTarget(0, *size / 512, "thin-pool", params); !r) {
    return Flat("devicemapper: Can't add target", r.error());
  }
  // A reload sets no cookie and has nothing to wait for. Device-mapper puts the new table into use
  // at the next resume, which is a separate operation here.
  if (type == TaskType::kReload) {
    if (auto r = task->Run(); !r) return Flat("devicemapper: Error running ReloadPool", r.error());
    return base::Ok();
  }
  uint32_t cookie = 0;
  // The flags combine to 2 + 4 + 8 = 14 and keep three groups of udev rules away from the pool
  // device.
  uint16_t flags =
      kUdevDisableSubsystemRulesFlag | kUdevDisableDiskRulesFlag | kUdevDisableOtherRulesFlag;
  if (auto r = task->SetCookie(&cookie, flags); !r) {
    return Flat("devicemapper: Can't set cookie", r.error());
  }
  auto wait = WaitOnReturn(cookie);
  if (auto r = task->Run(); !r) {
    return Flat("devicemapper: Error running deviceCreate (CreatePool)", r.error());
  }
  return base::Ok();
}

// Shared by GetStatus and GetTable. Failures go to the debug log under the name in `op` and are
// returned with their text unchanged.
base::Result<Task::Target> FirstTarget(TaskType type, const char* op, const std::string& name) {
  auto task = TaskCreateNamed(type, name);
  if (!task) {
    base::log::Debugf("devicemapper: {}() Error TaskCreateNamed: {}", op, task.error().Message());
    return task.error();
  }
  if (auto r = (*task)->Run(); !r) {
    base::log::Debugf("devicemapper: {}() Error Run: {}", op, r.error().Message());
    return r.error();
  }
  auto info = (*task)->GetInfo();
  if (!info) {
    base::log::Debugf("devicemapper: {}() Error GetInfo: {}", op, info.error().Message());
    return info.error();
  }
  // A run and a GetInfo that both succeed do not prove that the device is there; Exists tells.
  if (info->Exists == 0) {
    base::log::Debugf("devicemapper: {}() Non existing device {}", op, name);
    return base::Error::Format("devicemapper: Non existing device {}", name);
  }
  // The pool and thin tables built here hold one target each, so the returned handle of a
  // following one is dropped.
  Task::Target target;
  (void)(*task)->GetNextTarget(nullptr, &target);
  return target;
}

}  // namespace

// --- Task ---

std::unique_ptr<Task> Task::TaskCreate(TaskType type) {
  TaskHandle h = Lib().TaskCreate(static_cast<int>(type));
  if (h == nullptr) return nullptr;
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Task>(new Task(h));
}

Task::~Task() { Lib().TaskDestroy(handle_); }

// The library reports success as 1, here and in the setters below, so any other value counts as
// failure. The error is the same whatever went wrong; the cause shows up just in the log lines
// that arrive during the call.
base::Result<> Task::Run() {
  if (Lib().TaskRun(handle_) != 1) return base::Error::From(ErrTaskRun);
  return base::Ok();
}

base::Result<> Task::SetName(const std::string& name) {
  if (Lib().TaskSetName(handle_, name) != 1) return base::Error::From(ErrTaskSetName);
  return base::Ok();
}

base::Result<> Task::SetMessage(const std::string& message) {
  if (Lib().TaskSetMessage(handle_, message) != 1) return base::Error::From(ErrTaskSetMessage);
  return base::Ok();
}

base::Result<> Task::SetSector(uint64_t sector) {
  if (Lib().TaskSetSector(handle_, sector) != 1) return base::Error::From(ErrTaskSetSector);
  return base::Ok();
}

base::Result<> Task::SetCookie(uint32_t* cookie, uint16_t flags) {
  if (cookie == nullptr) return base::Error::From(ErrNilCookie);
  if (Lib().TaskSetCookie(handle_, cookie, flags) != 1) return base::Error::From(ErrTaskSetCookie);
  return base::Ok();
}

base::Result<> Task::SetAddNode(AddNodeType add_node) {
  if (add_node != AddNodeType::kOnResume && add_node != AddNodeType::kOnCreate) {
    return base::Error::From(ErrInvalidAddNode);
  }
  if (Lib().TaskSetAddNode(handle_, static_cast<int>(add_node)) != 1) {
    return base::Error::From(ErrTaskSetAddNode);
  }
  return base::Ok();
}

base::Result<> Task::AddTarget(uint64_t start, uint64_t size, const std::string& target_type,
                               const std::string& params) {
  if (Lib().TaskAddTarget(handle_, start, size, target_type, params) != 1) {
    return base::Error::From(ErrTaskAddTarget);
  }
  return base::Ok();
}

base::Result<> Task::DeferredRemove() {
  if (Lib().TaskDeferredRemove(handle_) != 1) return base::Error::From(ErrTaskDeferredRemove);
  return base::Ok();
}

base::Result<Deps> Task::GetDeps() {
  auto deps = Lib().TaskGetDeps(handle_);
  if (!deps) return base::Error::From(ErrTaskGetDeps);
  return *std::move(deps);
}

base::Result<Info> Task::GetInfo() {
  Info info;
  if (Lib().TaskGetInfo(handle_, &info) != 1) return base::Error::From(ErrTaskGetInfo);
  return info;
}

// Differs from GetInfo in the library call alone; a failure gives the same ErrTaskGetInfo.
base::Result<Info> Task::GetInfoWithDeferred() {
  Info info;
  if (Lib().TaskGetInfoWithDeferred(handle_, &info) != 1) return base::Error::From(ErrTaskGetInfo);
  return info;
}

base::Result<std::string> Task::GetDriverVersion() {
  // The library layer hands back a plain string, so an empty one stands for failure.
  std::string v = Lib().TaskGetDriverVersion(handle_);
  if (v.empty()) return base::Error::From(ErrTaskGetDriverVersion);
  return v;
}

// The library writes straight into the fields of `target`, which must not be null.
void* Task::GetNextTarget(void* next, Target* target) {
  return Lib().GetNextTarget(handle_, next, &target->start, &target->length, &target->target_type,
                             &target->params);
}

base::Result<std::unique_ptr<Task>> TaskCreateNamed(TaskType type, const std::string& name) {
  std::unique_ptr<Task> task = Task::TaskCreate(type);
  if (!task) {
    return base::Error::Format("devicemapper: Can't create task of type {}",
                               static_cast<int>(type));
  }
  // The text of the SetName error is replaced by one that gives the name. The task is destroyed on
  // this return.
  if (!task->SetName(name)) return base::Error::Format("devicemapper: Can't set task name {}", name);
  return task;
}

// --- operations ---

base::Result<> CreatePool(const std::string& pool_name, const FileRef& data_file,
                          const FileRef& metadata_file, uint32_t pool_block_size) {
  return CreateOrReloadPool(TaskType::kCreate, pool_name, data_file, metadata_file,
                            pool_block_size);
}

base::Result<> ReloadPool(const std::string& pool_name, const FileRef& data_file,
                          const FileRef& metadata_file, uint32_t pool_block_size) {
  return CreateOrReloadPool(TaskType::kReload, pool_name, data_file, metadata_file,
                            pool_block_size);
}

// Makes the thin volume with this ID in the pool available as a device called `name`. The volume
// must already exist in the pool, through CreateDevice or a snapshot.
base::Result<> ActivateDevice(const std::string& pool_name, const std::string& name,
                              int device_id, uint64_t size) {
  auto task = TRY(TaskCreateNamed(TaskType::kCreate, name));
  std::string params = fmt::format("{} {}", pool_name, device_id);
  // The shift turns bytes into 512-byte sectors and rounds down: 10737418240 bytes become 20971520
  // sectors, and 1000 bytes become 1.
  if (auto r = task->AddTarget(0, size >> 9, "thin", params); !r) {
    return Flat("devicemapper: Can't add target", r.error());
  }
  // Asks for the node at creation and not at the resume.
  if (auto r = task->SetAddNode(AddNodeType::kOnCreate); !r) {
    return Flat("devicemapper: Can't add node", r.error());
  }
  uint32_t cookie = 0;
  if (auto r = task->SetCookie(&cookie, 0); !r) {
    return Flat("devicemapper: Can't set cookie", r.error());
  }
  auto wait = WaitOnReturn(cookie);
  if (auto r = task->Run(); !r) {
    return Flat("devicemapper: Error running deviceCreate (ActivateDevice)", r.error());
  }
  return base::Ok();
}

// Adds a thin volume to the pool's metadata through a message to the pool. No device or node
// appears until ActivateDevice is called with the same ID.
base::Result<> CreateDevice(const std::string& pool_name, int device_id) {
  base::log::Debugf("devicemapper: CreateDevice(poolName={}, deviceID={})", pool_name, device_id);
  auto task = TRY(MessageTask(pool_name, fmt::format("create_thin {}", device_id)));
  // Cleared right before the run, so that a line from an earlier operation is not taken for this
  // one's. The flag is read after a failure alone; a run that succeeds ignores it.
  saw_exists = false;
  if (auto r = task->Run(); !r) {
    if (saw_exists) return base::Error::From(ErrDeviceIDExists);
    return Flat("devicemapper: Error running CreateDevice", r.error());
  }
  return base::Ok();
}

// Leaves the origin as it is. An origin that is active has to be suspended by the caller, as
// CreateSnapDevice does.
base::Result<> CreateSnapDeviceRaw(const std::string& pool_name, int device_id,
                                   int base_device_id) {
  auto task =
      TRY(MessageTask(pool_name, fmt::format("create_snap {} {}", device_id, base_device_id)));
  saw_exists = false;
  if (auto r = task->Run(); !r) {
    if (saw_exists) return base::Error::From(ErrDeviceIDExists);
    return Flat("devicemapper: Error running deviceCreate (CreateSnapDeviceRaw)", r.error());
  }
  return base::Ok();
}

base::Result<> CreateSnapDevice(const std::string& pool_name, int device_id,
                                const std::string& base_name, int base_device_id) {
  bool suspended = false;
  // An origin that is not active needs no suspension. One whose info cannot be read is treated the
  // same way, and the snapshot goes ahead.
  if (auto info = GetInfo(base_name); info && info->Exists != 0) {
    TRY(SuspendDevice(base_name));
    suspended = true;
  }
  // The origin is resumed on this path too, or its I/O would stay blocked. When the resume works,
  // the snapshot's own error is returned unchanged, so DeviceIDExists still recognizes it; when
  // both fail, the two texts are joined and it no longer does.
  if (auto r = CreateSnapDeviceRaw(pool_name, device_id, base_device_id); !r) {
    if (suspended) {
      if (auto resumed = ResumeDevice(base_name); !resumed) {
        return base::Error::Format("CreateSnapDeviceRaw Error: ({}): ResumeDevice Error: ({})",
                                   r.error().Message(), resumed.error().Message());
      }
    }
    return r.error();
  }
  // A failed resume is reported even though the snapshot is in the pool by now.
  if (suspended) TRY(ResumeDevice(base_name));
  return base::Ok();
}

// Deletes the volume with this ID from the pool's metadata, whereas RemoveDevice takes away an
// active device by its name and leaves the volume in the pool.
base::Result<> DeleteDevice(const std::string& pool_name, int device_id) {
  auto task = TRY(MessageTask(pool_name, fmt::format("delete {}", device_id)));
  saw_busy = false;
  if (auto r = task->Run(); !r) {
    if (saw_busy) return base::Error::From(ErrDeviceBusy);
    return Flat("devicemapper: Error running DeleteDevice", r.error());
  }
  return base::Ok();
}

// The pool accepts the change when `old_id` matches its current transaction ID. Going from 4 to 5
// sends "set_transaction_id 4 5".
base::Result<> SetTransactionID(const std::string& pool_name, uint64_t old_id, uint64_t new_id) {
  auto task = TRY(MessageTask(pool_name, fmt::format("set_transaction_id {} {}", old_id, new_id)));
  if (auto r = task->Run(); !r) {
    return Flat("devicemapper: Error running SetTransactionID", r.error());
  }
  return base::Ok();
}

// A message that starts with @ is handled by device-mapper itself and not by the target, so it is
// addressed to the device and not to its pool.
base::Result<> CancelDeferredRemove(const std::string& device_name) {
  auto task = TRY(MessageTask(device_name, "@cancel_deferred_remove"));
  saw_busy = false;
  saw_no_device = false;
  if (auto r = task->Run(); !r) {
    if (saw_busy) return base::Error::From(ErrDeviceBusy);
    if (saw_no_device) return base::Error::From(ErrNoSuchDevice);
    return Flat("devicemapper: Error running CancelDeferredRemove", r.error());
  }
  return base::Ok();
}

base::Result<> RemoveDevice(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kRemove, name));
  uint32_t cookie = 0;
  if (auto r = task->SetCookie(&cookie, 0); !r) {
    return Flat("devicemapper: Can not set cookie:", r.error());
  }
  // Armed before the run, so a removal that fails as busy still waits on its cookie.
  auto wait = WaitOnReturn(cookie);
  saw_busy = false;
  saw_no_device = false;
  if (auto r = task->Run(); !r) {
    // Busy is tested first and wins when the run logged both phrases.
    if (saw_busy) return base::Error::From(ErrDeviceBusy);
    if (saw_no_device) return base::Error::From(ErrNoSuchDevice);
    return Flat("devicemapper: Error running RemoveDevice", r.error());
  }
  return base::Ok();
}

// A device still in use is no failure here: the kernel removes it after its last user closes it.
// Hence there is no busy flag to clear or test, unlike in RemoveDevice.
base::Result<> RemoveDeviceDeferred(const std::string& name) {
  base::log::Debugf("devicemapper: RemoveDeviceDeferred START({})", name);
  // Declared first and so fired last: END is logged on each return, after the udev wait.
  base::ScopeGuard end(
      [&name] { base::log::Debugf("devicemapper: RemoveDeviceDeferred END({})", name); });
  auto task = TRY(TaskCreateNamed(TaskType::kRemove, name));
  TRY(task->DeferredRemove());
  // Without the fallback switched off the library would drop the node
  // itself at once, even though the kernel removes the device later.
  uint32_t cookie = 0;
  if (auto r = task->SetCookie(&cookie, kUdevDisableLibraryFallback); !r) {
    return Flat("devicemapper: Can not set cookie:", r.error());
  }
  auto wait = WaitOnReturn(cookie);
  saw_no_device = false;
  if (auto r = task->Run(); !r) {
    if (saw_no_device) return base::Error::From(ErrNoSuchDevice);
    return Flat("devicemapper: Error running RemoveDeviceDeferred", r.error());
  }
  return base::Ok();
}

// Takes no cookie, unlike the resume, whose udev event has to be waited for.
base::Result<> SuspendDevice(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kSuspend, name));
  if (auto r = task->Run(); !r) return Flat("devicemapper: Error running deviceSuspend", r.error());
  return base::Ok();
}

base::Result<> ResumeDevice(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kResume, name));
  uint32_t cookie = 0;
  if (auto r = task->SetCookie(&cookie, 0); !r) {
    return Flat("devicemapper: Can't set cookie", r.error());
  }
  auto wait = WaitOnReturn(cookie);
  if (auto r = task->Run(); !r) return Flat("devicemapper: Error running deviceResume", r.error());
  return base::Ok();
}

// Success does not mean that the device exists; callers look at Exists, as CreateSnapDevice does.
base::Result<Info> GetInfo(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kInfo, name));
  TRY(task->Run());
  return task->GetInfo();
}

base::Result<Info> GetInfoWithDeferred(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kInfo, name));
  TRY(task->Run());
  return task->GetInfoWithDeferred();
}

base::Result<Deps> GetDeps(const std::string& name) {
  auto task = TRY(TaskCreateNamed(TaskType::kDeps, name));
  TRY(task->Run());
  return task->GetDeps();
}

// The version belongs to the driver and not to a device, so the task gets no name.
base::Result<std::string> GetDriverVersion() {
  std::unique_ptr<Task> task = Task::TaskCreate(TaskType::kVersion);
  if (!task) return base::Error::New("devicemapper: Can't create deviceVersion task");
  TRY(task->Run());
  return task->GetDriverVersion();
}

// The target's params hold the status text here and the table's parameters in GetTable.
base::Result<Task::Target> GetStatus(const std::string& name) {
  return FirstTarget(TaskType::kStatus, "GetStatus", name);
}

base::Result<Task::Target> GetTable(const std::string& name) {
  return FirstTarget(TaskType::kTable, "GetTable", name);
}

// The cookie must not be null. The failure is logged here because WaitOnReturn drops the result,
// which would otherwise leave no trace.
base::Result<> UdevWait(const uint32_t* cookie) {
  int res = Lib().UdevWait(*cookie);
  if (res != 1) {
    base::log::Debugf("devicemapper: Failed to wait on udev cookie {}, {}", *cookie, res);
    return base::Error::From(ErrUdevWait);
  }
  return base::Ok();
}

bool UdevSyncSupported() { return Lib().UdevGetSyncSupport() != 0; }

base::Result<> SetDevDir(const std::string& dir) {
  if (Lib().SetDevDir(dir) != 1) {
    base::log::Debugf("devicemapper: Error dm_set_dev_dir");
    return base::Error::From(ErrSetDevDir);
  }
  return base::Ok();
}

base::Result<std::string> GetLibraryVersion() {
  std::string version;
  if (Lib().GetLibraryVersion(&version) != 1) return base::Error::From(ErrGetLibraryVersion);
  return version;
}

std::string DmDir() { return Lib().DmDir(); }

bool DeviceIDExists(const base::Error& err) { return err.Message() == ErrDeviceIDExists.text; }

// --- logging ---

void DefaultLogger::DMLog(int level, const std::string& file, int line, int dm_errno_or_class,
                          const std::string& message) {
  // Lower numbers are more serious. With the fallback's Level of 2, a line of level 3 is dropped
  // although the switch below has a case for it.
  if (level > Level) return;
  std::string text =
      fmt::format("libdevmapper({}): {}:{} ({}) {}", level, file, line, dm_errno_or_class, message);
  base::log::Level to = base::log::Level::kInfo;
  switch (level) {
    case 2:
    case 3:
      to = base::log::Level::kError;
      break;
    case 4:
      to = base::log::Level::kWarning;
      break;
    case 7:
      to = base::log::Level::kDebug;
      break;
    // The levels not listed, such as 5 and 6, are logged as info.
    default:
      break;
  }
  if (base::log::Enabled(to)) base::log::Write(to, text);
}

void LogInit(DevmapperLogger* logger) {
  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  s.installed = logger != nullptr ? logger : &s.fallback;
}

// The comparison protects a logger installed later: after LogInit(A) and LogInit(B), LogReset(A)
// leaves B in place. Since the callback holds the same mutex, no line is still inside the logger
// when this returns, and its owner may destroy it.
void LogReset(DevmapperLogger* logger) {
  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  if (s.installed == logger) s.installed = &s.fallback;
}

}  // namespace storage::pkg::devicemapper

// Null strings are replaced by empty ones before use. The flags are set before the logger sees the
// line and whatever its own level is, so a level 4 line with "busy" in it counts even when the
// fallback drops it.
extern "C" void StorageDevmapperLogCallback(int level, const char* file, int line,
                                            int dm_errno_or_class, const char* message) {
  using namespace storage::pkg::devicemapper;
  std::string msg = message != nullptr ? message : "";
  // Debug lines (level 7 and above) repeat what failed, also for calls
  // whose failure is expected; only real errors count.
  if (level < 7) {
    // The tests are case-sensitive and independent, so one line can set several flags. Nothing is
    // cleared here; that is left to the operations.
    if (msg.find("busy") != std::string::npos) saw_busy = true;
    if (msg.find("File exists") != std::string::npos) saw_exists = true;
    if (msg.find("No such device or address") != std::string::npos) saw_no_device = true;
  }
  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  s.installed->DMLog(level, file != nullptr ? file : "", line, dm_errno_or_class, msg);
}
