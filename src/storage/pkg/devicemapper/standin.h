#pragma once

// An in-process stand-in for the kernel's device-mapper, for hosts whose
// kernel has none (the test machines'). It sits behind the binding's
// library seam, so that everything above the seam runs unchanged, and
// answers every task and message the thin-pool driver sends:
//
//   - devices are created with a table, reloaded, suspended, resumed,
//     removed (at once, or deferred until nothing uses them) and queried
//     for info, status, table and dependencies; udev cookies are handed out
//     and waited for;
//   - a "thin-pool" target stands on two block devices (loop devices over
//     the driver's sparse files, say); its metadata (transaction ID, block
//     size, thin-device IDs) lives on the metadata device, as the kernel's
//     does, so a pool made again over the same devices finds it;
//   - a "thin" target is backed by a real block device: a loop device over
//     a sparse file of its own (a snapshot starts as a copy of its origin's
//     file), reachable through a node "<DmDir()>/<name>", so that file
//     systems are really made, mounted and written;
//   - the pool messages create_thin, create_snap, delete and
//     set_transaction_id, and "@cancel_deferred_remove";
//   - failures are logged through the binding's log callback as the
//     library words them ("... failed: Device or resource busy").
//
// The stand-in's world lies under a directory the caller chooses:
// "<root>/dev/mapper" holds the device nodes (the device directory given
// with SetDevDir is taken relative to the root) and "<root>/pools/<uuid>"
// the data of each pool's thin devices. Its table of active devices lives
// in the process: when the process ends, the devices go as after a reboot,
// and their loop devices clear themselves; the pools' metadata and data
// stay on disk.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "storage/pkg/devicemapper/library.h"

namespace storage::pkg::devicemapper::standin {

struct Options {
  // The directory of the stand-in's world (see above); created if missing.
  std::string root;
  // The kernel driver's version that the stand-in reports.
  std::string driver_version = "4.48.0";
  // Called with the device name and the text of every target message
  // before it is applied; lets a test stop a process in the middle of a
  // transaction.
  std::function<void(const std::string& device, const std::string& message)> on_message;
};

class StandIn final : public Library {
 public:
  explicit StandIn(Options options);
  // Removes every device it still has; their loop devices clear themselves
  // once nothing else (a mount) holds them.
  ~StandIn() override;

  TaskHandle TaskCreate(int task_type) override;
  void TaskDestroy(TaskHandle task) override;
  int TaskRun(TaskHandle task) override;
  int TaskSetName(TaskHandle task, const std::string& name) override;
  int TaskSetMessage(TaskHandle task, const std::string& message) override;
  int TaskSetSector(TaskHandle task, uint64_t sector) override;
  int TaskSetCookie(TaskHandle task, uint32_t* cookie, uint16_t flags) override;
  int TaskSetAddNode(TaskHandle task, int add_node) override;
  int TaskAddTarget(TaskHandle task, uint64_t start, uint64_t size, const std::string& target_type,
                    const std::string& params) override;
  std::optional<Deps> TaskGetDeps(TaskHandle task) override;
  int TaskGetInfo(TaskHandle task, Info* info) override;
  int TaskGetInfoWithDeferred(TaskHandle task, Info* info) override;
  std::string TaskGetDriverVersion(TaskHandle task) override;
  void* GetNextTarget(TaskHandle task, void* next, uint64_t* start, uint64_t* length,
                      std::string* target_type, std::string* params) override;
  int TaskDeferredRemove(TaskHandle task) override;
  int UdevWait(uint32_t cookie) override;
  int UdevGetSyncSupport() override { return 1; }
  int SetDevDir(const std::string& dir) override;
  int GetLibraryVersion(std::string* version) override;
  std::string DmDir() override;
  void LogWithErrnoInit() override;

  // For tests: the names of the devices that exist, sorted.
  std::vector<std::string> DeviceNames();
  // For tests: cookies handed out and not yet waited for.
  size_t PendingCookies();
  // For tests: the file that holds thin device `id` of the pool `pool`.
  std::string ThinFile(const std::string& pool, int id);

  struct Target {
    uint64_t start = 0;
    uint64_t length = 0;
    std::string type;
    std::string params;
  };
  struct Task;
  struct Pool;
  struct Thin;
  struct Device;

 private:
  // Each returns 0 (success) or an errno, logging what the library would.
  int Run(Task& t);
  int Create(Task& t);
  int Load(Device& dev, const std::vector<Target>& table);
  int Remove(Task& t);
  int Suspend(Device& dev);
  int Resume(Task& t, Device& dev);
  int Message(Task& t);
  int PoolMessage(Device& pool_dev, const std::string& message);
  void FillInfo(const Device* dev, Info* info);
  bool Busy(const Device& dev);
  void Drop(Device& dev);
  void ReapDeferred();
  void Log(int level, int err, const std::string& message);
  Device* Find(const std::string& name);
  Device* FindByRdev(dev_t rdev);
  std::string Status(const Device& dev);
  std::string Table(const Device& dev);
  base::Result<> SavePool(Pool& pool);

  Options options_;
  std::mutex mu_;
  std::string dev_dir_ = "/dev";
  bool logging_ = false;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::set<uint32_t> cookies_;
  uint32_t next_cookie_ = 0x0d4d0000;
  uint32_t next_minor_ = 0;
};

// Installs a stand-in as the binding's library while alive and restores the
// library that was installed before.
class ScopedStandIn {
 public:
  explicit ScopedStandIn(Options options);
  ScopedStandIn(const ScopedStandIn&) = delete;
  ScopedStandIn& operator=(const ScopedStandIn&) = delete;
  ~ScopedStandIn();

  StandIn& operator*() { return *standin_; }
  StandIn* operator->() { return standin_.get(); }

 private:
  std::unique_ptr<StandIn> standin_;
  Library* previous_;
};

}  // namespace storage::pkg::devicemapper::standin
