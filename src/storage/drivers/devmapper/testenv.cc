#include "storage/drivers/devmapper/testenv.h"

#include <unistd.h>

#include <optional>

#include "storage/drivers/devmapper/deviceset.h"

namespace storage::drivers::devmapper::testenv {

namespace {

std::optional<pkg::devicemapper::standin::ScopedStandIn>& Installed() {
  static auto* s = new std::optional<pkg::devicemapper::standin::ScopedStandIn>();
  return *s;
}

}  // namespace

std::string SetUpGraphRoot(const std::string& root, pkg::devicemapper::standin::Options options) {
  // Checked before anything is installed, so a skipped test has nothing to tear down.
  if (::geteuid() != 0) return "needs root for the loop devices of the device-mapper stand-in";
  options.root = root + "/kernel";
  Installed().emplace(std::move(options));
  Tuning tuning;
  tuning.retry_pause = std::chrono::milliseconds(1);
  tuning.deletion_worker_period = std::chrono::milliseconds(20);
  tuning.grow_mount_point = root + "/grow-mnt";
  SetTuning(tuning);
  return {};
}

pkg::devicemapper::standin::StandIn* StandIn() {
  return Installed() ? &**Installed() : nullptr;
}

void TearDownGraphRoot(const std::string&) {
  Installed().reset();
  SetTuning(Tuning{});
}

}  // namespace storage::drivers::devmapper::testenv
