/*
 * Implements the Library interface on top of libdevmapper and holds the switch that decides which
 * implementation is in use. CurrentLibrary returns the installed pointer or, when that is null, a
 * real instance made on first need. Log output flows the other way: libdevmapper calls
 * log_forward, which formats the line and passes it to the binding's callback. That log function
 * must be in place before tasks run, so Real and InstallLibrary set it before they hand out or
 * publish a library.
 */
#include "storage/pkg/devicemapper/library.h"

#include <libdevmapper.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "storage/pkg/devicemapper/devmapper.h"

// The info record with the deferred-remove field is the library's 1.02.97
// form of dm_task_get_info; name that version so that a newer default can
// never change the record under us.
extern "C" int dm_task_get_info_v1_02_97(struct dm_task* dmt, struct dm_info* info);
__asm__(".symver dm_task_get_info_v1_02_97,dm_task_get_info@DM_1_02_97");

namespace storage::pkg::devicemapper {

namespace {

// The library's log function: formats the line and hands it to the
// binding's callback; a line that cannot be formatted is dropped.
__attribute__((format(printf, 5, 6))) void log_forward(int level, const char* file, int line,
                                                       int dm_errno_or_class, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char* text = nullptr;
  int n = ::vasprintf(&text, f, ap);
  va_end(ap);
  // After a failure the content of `text` is undefined, so it must be neither passed on nor freed.
  if (n < 0) return;
  StorageDevmapperLogCallback(level, file, line, dm_errno_or_class, text);
  ::free(text);
}

// Without the kernel's control device the library would make
// "/dev/mapper/control" on the host all the same, a node that can never be
// opened; refuse its tasks instead, as it would after that failed open.
bool KernelHasDeviceMapper() {
  auto misc = base::ReadFile("/proc/misc");
  // An entry reads like "236 device-mapper"; the space and the newline keep longer names from
  // matching. If the file cannot be read the answer is yes, and the library finds out for itself.
  return !misc.ok() || misc->find(" device-mapper\n") != std::string::npos;
}

dm_task* T(TaskHandle h) { return static_cast<dm_task*>(h); }

// Without `with_deferred` the caller's DeferredRemove is left as it was, not cleared.
void CopyInfo(const dm_info& in, Info* out, bool with_deferred) {
  out->Exists = in.exists;
  out->Suspended = in.suspended;
  out->LiveTable = in.live_table;
  out->InactiveTable = in.inactive_table;
  out->OpenCount = in.open_count;
  out->EventNr = in.event_nr;
  out->Major = in.major;
  out->Minor = in.minor;
  out->ReadOnly = in.read_only;
  out->TargetCount = in.target_count;
  if (with_deferred) out->DeferredRemove = in.deferred_remove;
}

class LibDevmapper final : public Library {
 public:
  TaskHandle TaskCreate(int task_type) override {
    // Asked on every create, so a driver loaded later is noticed.
    if (!KernelHasDeviceMapper()) {
      // The null handle carries no reason, so the cause is sent down the same path as the
      // library's own log lines.
      StorageDevmapperLogCallback(3, __FILE__, __LINE__, 0,
                                  "Failure to communicate with kernel device-mapper driver.");
      return nullptr;
    }
    return dm_task_create(task_type);
  }
  void TaskDestroy(TaskHandle task) override { dm_task_destroy(T(task)); }
  int TaskRun(TaskHandle task) override { return dm_task_run(T(task)); }
  int TaskSetName(TaskHandle task, const std::string& name) override {
    return dm_task_set_name(T(task), name.c_str());
  }
  int TaskSetMessage(TaskHandle task, const std::string& message) override {
    return dm_task_set_message(T(task), message.c_str());
  }
  int TaskSetSector(TaskHandle task, uint64_t sector) override {
    return dm_task_set_sector(T(task), sector);
  }
  int TaskSetCookie(TaskHandle task, uint32_t* cookie, uint16_t flags) override {
    // A zero cookie asks libdevmapper to make a new one, which comes back through the same
    // variable.
    uint32_t c = *cookie;
    int r = dm_task_set_cookie(T(task), &c, flags);
    *cookie = c;
    return r;
  }
  int TaskSetAddNode(TaskHandle task, int add_node) override {
    return dm_task_set_add_node(T(task), static_cast<dm_add_node_t>(add_node));
  }
  int TaskAddTarget(TaskHandle task, uint64_t start, uint64_t size, const std::string& target_type,
                    const std::string& params) override {
    return dm_task_add_target(T(task), start, size, target_type.c_str(), params.c_str());
  }
  std::optional<Deps> TaskGetDeps(TaskHandle task) override {
    dm_deps* d = dm_task_get_deps(T(task));
    if (d == nullptr) return std::nullopt;
    Deps out{.Count = d->count, .Filler = d->filler};
    // The list belongs to the task, so it is copied to stay valid after TaskDestroy.
    out.Device.assign(d->device, d->device + d->count);
    return out;
  }
  int TaskGetInfo(TaskHandle task, Info* info) override {
    dm_info in;
    std::memset(&in, 0, sizeof(in));
    int r = dm_task_get_info_v1_02_97(T(task), &in);
    // On any other result `info` stays untouched.
    if (r == 1) CopyInfo(in, info, false);
    return r;
  }
  int TaskGetInfoWithDeferred(TaskHandle task, Info* info) override {
    dm_info in;
    std::memset(&in, 0, sizeof(in));
    int r = dm_task_get_info_v1_02_97(T(task), &in);
    if (r == 1) CopyInfo(in, info, true);
    return r;
  }
  std::string TaskGetDriverVersion(TaskHandle task) override {
    char buf[128] = {};
    // An empty string is the failure signal here.
    if (dm_task_get_driver_version(T(task), buf, sizeof(buf)) == 0) return {};
    return std::string(buf, ::strnlen(buf, sizeof(buf)));
  }
  void* GetNextTarget(TaskHandle task, void* next, uint64_t* start, uint64_t* length,
                      std::string* target_type, std::string* params) override {
    // `t` and `p` end up pointing into the task's memory, hence the copies below; they stay null
    // when there is no target. A null return marks the end, and any other value goes back in as
    // `next`.
    uint64_t s = 0, l = 0;
    char* t = nullptr;
    char* p = nullptr;
    void* n = dm_get_next_target(T(task), next, &s, &l, &t, &p);
    *start = s;
    *length = l;
    *target_type = t != nullptr ? t : "";
    *params = p != nullptr ? p : "";
    return n;
  }
  int TaskDeferredRemove(TaskHandle task) override { return dm_task_deferred_remove(T(task)); }
  int UdevWait(uint32_t cookie) override { return dm_udev_wait(cookie); }
  int UdevGetSyncSupport() override { return dm_udev_get_sync_support(); }
  int SetDevDir(const std::string& dir) override { return dm_set_dev_dir(dir.c_str()); }
  int GetLibraryVersion(std::string* version) override {
    char buf[128] = {};
    int r = dm_get_library_version(buf, sizeof(buf));
    *version = std::string(buf, ::strnlen(buf, sizeof(buf)));
    return r;
  }
  std::string DmDir() override { return dm_dir(); }
  void LogWithErrnoInit() override { dm_log_with_errno_init(log_forward); }
};

// Null means the real library. The pointer is not owned.
std::atomic<Library*> installed{nullptr};

Library& Real() {
  // Initialization of a local static runs once, even when several threads arrive here together.
  static LibDevmapper* lib = [] {
    auto* l = new LibDevmapper();  // never destroyed: the library may log at exit
    l->LogWithErrnoInit();
    return l;
  }();
  return *lib;
}

}  // namespace

Library& CurrentLibrary() {
  Library* l = installed.load(std::memory_order_acquire);
  return l != nullptr ? *l : Real();
}

Library* InstallLibrary(Library* library) {
  Library& lib = library != nullptr ? *library : Real();
  lib.LogWithErrnoInit();
  // Returns what was installed before, possibly null, so passing it back restores the earlier
  // state. The caller must keep `library` alive while it is installed.
  return installed.exchange(library, std::memory_order_acq_rel);
}

}  // namespace storage::pkg::devicemapper
