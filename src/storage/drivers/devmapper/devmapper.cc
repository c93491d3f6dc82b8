#include "storage/drivers/devmapper/devmapper.h"

#include <libdevmapper.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/fd.h"
#include "base/log.h"

namespace storage::drivers::devmapper {

namespace {

// The library's messages go to our logger instead of standard error; the
// version probe fails on every host without device-mapper and its noise
// would reach the user of any command.
void LogCallback(int level, const char*, int, int, const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  base::log::Debugf("devmapper: libdevmapper(level {}): {}", level, buf);
}

// Whether the kernel lists the device-mapper control device. Without it
// the library would still create a control node that can never open.
bool KernelHasControlDevice() {
  auto misc = base::ReadFile("/proc/misc");
  return !misc.ok() || misc->find(" device-mapper\n") != std::string::npos;
}

base::Result<std::string> DriverVersion() {
  if (!KernelHasControlDevice())
    return base::Error::New("devmapper: no device-mapper in /proc/misc");
  static std::once_flag once;
  std::call_once(once, [] { dm_log_with_errno_init(LogCallback); });
  dm_task* task = dm_task_create(DM_DEVICE_VERSION);
  if (task == nullptr) return base::Error::New("devmapper: can't create task");
  char version[128] = {};
  bool ok =
      dm_task_run(task) != 0 && dm_task_get_driver_version(task, version, sizeof(version)) != 0;
  dm_task_destroy(task);
  if (!ok) return base::Error::New("devmapper: can't get driver version");
  return std::string(version);
}

}  // namespace

base::Result<std::vector<int>> ParseDriverVersion(const std::string& version) {
  std::vector<int> parts;
  size_t i = 0;
  while (true) {
    size_t j = version.find('.', i);
    std::string part = version.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        part.size() > 9) {
      return base::Error::Format("devmapper: invalid version part {}", part);
    }
    parts.push_back(std::stoi(part));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

base::Result<std::unique_ptr<Driver>> Init(const std::string&, const std::vector<std::string>&,
                                           const IDMapList&, const IDMapList&) {
  auto version = DriverVersion();
  if (!version.ok()) {
    return base::Error::From(ErrDriverNotSupported)
        .Wrap("unable to determine version of device mapper");
  }
  if (!ParseDriverVersion(*version).ok()) {
    return base::Error::From(ErrDriverNotSupported)
        .Wrap("unable to determine device mapper driver capabilities");
  }
  return base::Error::From(ErrDriverNotSupported)
      .Wrapf("devmapper: the thin-pool driver is not available in this build (kernel driver {})",
             *version);
}

void RegisterDriver() { (void)Register("devicemapper", Init); }

}  // namespace storage::drivers::devmapper
