#pragma once

// The thin layer between the thin-pool driver and the device-mapper
// library: one Task per library task, one operation per device-mapper
// action the driver needs, udev cookies, two block-device ioctls, and the
// library's log lines turned into log entries and into three error values
// (busy, ID exists, no such device) that the driver tests for.
//
// The three conditions are process-wide flags set by the log callback and
// cleared by the operation that tests them; they mean something only
// because the driver runs every pool and device operation under its device
// set's lock.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "storage/pkg/devicemapper/library.h"

namespace storage::pkg::devicemapper {

// The library's task-type numbers.
enum class TaskType : int {
  kCreate = 0,
  kReload = 1,
  kRemove = 2,
  kSuspend = 4,
  kResume = 5,
  kInfo = 6,
  kDeps = 7,
  kVersion = 9,
  kStatus = 10,
  kTable = 11,
  kTargetMsg = 17,
};

// When the library makes the device node.
enum class AddNodeType : int { kOnResume = 0, kOnCreate = 1 };

// Udev flags of the cookies.
inline constexpr uint16_t kUdevDisableSubsystemRulesFlag = 2;
inline constexpr uint16_t kUdevDisableDiskRulesFlag = 4;
inline constexpr uint16_t kUdevDisableOtherRulesFlag = 8;
inline constexpr uint16_t kUdevDisableLibraryFallback = 32;

// Failures of single library steps.
inline constexpr base::Sentinel ErrTaskRun{"dm_task_run failed"};
inline constexpr base::Sentinel ErrTaskSetName{"dm_task_set_name failed"};
inline constexpr base::Sentinel ErrTaskSetMessage{"dm_task_set_message failed"};
inline constexpr base::Sentinel ErrTaskSetSector{"dm_task_set_sector failed"};
inline constexpr base::Sentinel ErrTaskSetCookie{"dm_task_set_cookie failed"};
inline constexpr base::Sentinel ErrNilCookie{"cookie ptr can't be nil"};
inline constexpr base::Sentinel ErrTaskSetAddNode{"dm_task_set_add_node failed"};
inline constexpr base::Sentinel ErrInvalidAddNode{"Invalid AddNode type"};
inline constexpr base::Sentinel ErrTaskAddTarget{"dm_task_add_target failed"};
inline constexpr base::Sentinel ErrTaskGetDeps{"dm_task_get_deps failed"};
inline constexpr base::Sentinel ErrTaskGetInfo{"dm_task_get_info failed"};
inline constexpr base::Sentinel ErrTaskGetDriverVersion{"dm_task_get_driver_version failed"};
inline constexpr base::Sentinel ErrTaskDeferredRemove{"dm_task_deferred_remove failed"};
inline constexpr base::Sentinel ErrUdevWait{"wait on udev cookie failed"};
inline constexpr base::Sentinel ErrSetDevDir{"dm_set_dev_dir failed"};
inline constexpr base::Sentinel ErrGetLibraryVersion{"dm_get_library_version failed"};
inline constexpr base::Sentinel ErrGetBlockSize{"Can't get block size"};
// The conditions read from the library's log lines.
inline constexpr base::Sentinel ErrDeviceBusy{"Device is Busy"};
inline constexpr base::Sentinel ErrDeviceIDExists{"Device Id Exists"};
inline constexpr base::Sentinel ErrNoSuchDevice{"No such device or address"};

// One library task, destroyed with the object.
class Task {
 public:
  // A new task of the type, or null when the library refuses.
  static std::unique_ptr<Task> TaskCreate(TaskType type);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  base::Result<> Run();
  base::Result<> SetName(const std::string& name);
  base::Result<> SetMessage(const std::string& message);
  base::Result<> SetSector(uint64_t sector);
  // Fails with ErrNilCookie for a null cookie, without asking the library.
  base::Result<> SetCookie(uint32_t* cookie, uint16_t flags);
  // Only kOnResume and kOnCreate; anything else fails with
  // ErrInvalidAddNode without asking the library.
  base::Result<> SetAddNode(AddNodeType add_node);
  base::Result<> AddTarget(uint64_t start, uint64_t size, const std::string& target_type,
                           const std::string& params);
  base::Result<> DeferredRemove();
  base::Result<Deps> GetDeps();
  base::Result<Info> GetInfo();
  base::Result<Info> GetInfoWithDeferred();
  base::Result<std::string> GetDriverVersion();

  // One target of the table: start and length in sectors.
  struct Target {
    uint64_t start = 0;
    uint64_t length = 0;
    std::string target_type;
    std::string params;
  };
  // The target after `next` (the first for null); returns the handle of the
  // following one, null after the last.
  void* GetNextTarget(void* next, Target* target);

 private:
  explicit Task(TaskHandle handle) : handle_(handle) {}
  TaskHandle handle_;
};

// TaskCreate and SetName; fails with "devicemapper: Can't create task of
// type N" or "devicemapper: Can't set task name NAME".
base::Result<std::unique_ptr<Task>> TaskCreateNamed(TaskType type, const std::string& name);

// A file the pool stands on: the path it is known by and an open descriptor.
struct FileRef {
  std::string name;
  int fd = -1;
};

// Pool and device operations. Names are device-mapper names (a path below
// the device directory names its device too); sizes are bytes.
base::Result<> CreatePool(const std::string& pool_name, const FileRef& data_file,
                          const FileRef& metadata_file, uint32_t pool_block_size);
base::Result<> ReloadPool(const std::string& pool_name, const FileRef& data_file,
                          const FileRef& metadata_file, uint32_t pool_block_size);
base::Result<> ActivateDevice(const std::string& pool_name, const std::string& name,
                              int device_id, uint64_t size);
// ErrDeviceIDExists when the pool already has the ID.
base::Result<> CreateDevice(const std::string& pool_name, int device_id);
base::Result<> CreateSnapDeviceRaw(const std::string& pool_name, int device_id,
                                   int base_device_id);
// Suspends an existing origin around the snapshot and resumes it after.
base::Result<> CreateSnapDevice(const std::string& pool_name, int device_id,
                                const std::string& base_name, int base_device_id);
// ErrDeviceBusy when the device is in use.
base::Result<> DeleteDevice(const std::string& pool_name, int device_id);
base::Result<> SetTransactionID(const std::string& pool_name, uint64_t old_id, uint64_t new_id);
// ErrDeviceBusy, or ErrNoSuchDevice when the device is gone.
base::Result<> CancelDeferredRemove(const std::string& device_name);
base::Result<> RemoveDevice(const std::string& name);
// ErrNoSuchDevice when the device is gone.
base::Result<> RemoveDeviceDeferred(const std::string& name);
base::Result<> SuspendDevice(const std::string& name);
base::Result<> ResumeDevice(const std::string& name);
base::Result<Info> GetInfo(const std::string& name);
base::Result<Info> GetInfoWithDeferred(const std::string& name);
base::Result<Deps> GetDeps(const std::string& name);
base::Result<std::string> GetDriverVersion();
// The first target of the live table; a device that does not exist fails
// with "devicemapper: Non existing device NAME".
base::Result<Task::Target> GetStatus(const std::string& name);
base::Result<Task::Target> GetTable(const std::string& name);
// Fails with ErrUdevWait.
base::Result<> UdevWait(const uint32_t* cookie);
bool UdevSyncSupported();
base::Result<> SetDevDir(const std::string& dir);
base::Result<std::string> GetLibraryVersion();
// The directory of the device nodes, "/dev/mapper" on a normal host.
std::string DmDir();
// Whether the whole text of `err` is that of ErrDeviceIDExists.
bool DeviceIDExists(const base::Error& err);

// Size in bytes of an open block device (BLKGETSIZE64); fails with
// ErrGetBlockSize.
base::Result<uint64_t> GetBlockDeviceSize(int fd);
// Discards every block of the device at `path`, then syncs the system.
base::Result<> BlockDeviceDiscard(const std::string& path);

// The sink of the library's log lines.
class DevmapperLogger {
 public:
  virtual ~DevmapperLogger() = default;
  virtual void DMLog(int level, const std::string& file, int line, int dm_errno_or_class,
                     const std::string& message) = 0;
};

// Logs lines whose level is at or below Level as
// "libdevmapper(LEVEL): FILE:LINE (ERRNO) MESSAGE".
class DefaultLogger final : public DevmapperLogger {
 public:
  explicit DefaultLogger(int level) : Level(level) {}
  void DMLog(int level, const std::string& file, int line, int dm_errno_or_class,
             const std::string& message) override;
  int Level;
};

// Installs the process-wide log sink; null installs the default logger
// (Level 2) again. The sink must stay alive while it is installed.
void LogInit(DevmapperLogger* logger);
// Installs the default logger again when `logger` is the installed one.
void LogReset(DevmapperLogger* logger);

}  // namespace storage::pkg::devicemapper

// Called with every line the library logs: sets the condition flags (below
// debug level) and hands the line to the installed sink.
extern "C" void StorageDevmapperLogCallback(int level, const char* file, int line,
                                            int dm_errno_or_class, const char* message);
