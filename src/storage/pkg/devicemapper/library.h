#pragma once

// The one place where the binding reaches libdevmapper. Every library call
// goes through a slot of a Library; the process uses the real library unless
// a test (or a host without device-mapper, through our stand-in) installs
// another one. Slots keep the library's own conventions: 1 is success, 0 a
// failure, and task handles are opaque.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace storage::pkg::devicemapper {

// An opaque task handle of the installed library.
using TaskHandle = void*;

// The state of one device, as the library's info record has it.
struct Info {
  int Exists = 0;
  int Suspended = 0;
  int LiveTable = 0;
  int InactiveTable = 0;
  int32_t OpenCount = 0;
  uint32_t EventNr = 0;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  int ReadOnly = 0;
  int32_t TargetCount = 0;
  // Filled only by the info call that asks for it.
  int DeferredRemove = 0;

  bool operator==(const Info&) const = default;
};

// The devices a device stands on, in the library's order.
struct Deps {
  uint32_t Count = 0;
  uint32_t Filler = 0;
  std::vector<uint64_t> Device;

  bool operator==(const Deps&) const = default;
};

// One slot per library function. Not copyable.
class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  virtual ~Library() = default;

  // dm_task_create; null when the library refuses.
  virtual TaskHandle TaskCreate(int task_type) = 0;
  virtual void TaskDestroy(TaskHandle task) = 0;
  virtual int TaskRun(TaskHandle task) = 0;
  virtual int TaskSetName(TaskHandle task, const std::string& name) = 0;
  virtual int TaskSetMessage(TaskHandle task, const std::string& message) = 0;
  virtual int TaskSetSector(TaskHandle task, uint64_t sector) = 0;
  // The library fills in `*cookie`.
  virtual int TaskSetCookie(TaskHandle task, uint32_t* cookie, uint16_t flags) = 0;
  virtual int TaskSetAddNode(TaskHandle task, int add_node) = 0;
  // Start and size in 512-byte sectors.
  virtual int TaskAddTarget(TaskHandle task, uint64_t start, uint64_t size,
                            const std::string& target_type, const std::string& params) = 0;
  // Absent when the library has no dependency list for the task.
  virtual std::optional<Deps> TaskGetDeps(TaskHandle task) = 0;
  // Every field but DeferredRemove.
  virtual int TaskGetInfo(TaskHandle task, Info* info) = 0;
  virtual int TaskGetInfoWithDeferred(TaskHandle task, Info* info) = 0;
  // The kernel driver's version text; empty on failure.
  virtual std::string TaskGetDriverVersion(TaskHandle task) = 0;
  // The target after `next` (the first one for null) and the handle of the
  // one after it, null after the last.
  virtual void* GetNextTarget(TaskHandle task, void* next, uint64_t* start, uint64_t* length,
                              std::string* target_type, std::string* params) = 0;
  virtual int TaskDeferredRemove(TaskHandle task) = 0;
  virtual int UdevWait(uint32_t cookie) = 0;
  virtual int UdevGetSyncSupport() = 0;
  virtual int SetDevDir(const std::string& dir) = 0;
  virtual int GetLibraryVersion(std::string* version) = 0;
  // The directory of the device nodes ("/dev/mapper" once the device
  // directory is "/dev").
  virtual std::string DmDir() = 0;
  // Routes the library's log lines to the binding's callback
  // (StorageDevmapperLogCallback).
  virtual void LogWithErrnoInit() = 0;
};

// The library every operation of the binding uses: the installed one, else
// libdevmapper itself.
Library& CurrentLibrary();

// Installs `library` (null: libdevmapper again) and routes its log lines to
// the binding. Returns the library installed before (null for
// libdevmapper). Install before any device set uses the binding; the
// library must outlive its use.
Library* InstallLibrary(Library* library);

}  // namespace storage::pkg::devicemapper
