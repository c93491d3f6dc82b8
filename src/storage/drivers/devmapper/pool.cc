// The pool's usage from its status line, the free-space check before each
// snapshot, the take-over check of a given pool, and the set's sink for the
// library's log lines.

#include <algorithm>

#include "base/log.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/internal/helpers.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

base::Result<DeviceSet::PoolUsage> DeviceSet::poolStatus() {
  auto status = TRY(dm::GetStatus(getPoolName()));
  // The kernel's thin-pool line: transaction ID, used/total metadata
  // blocks, used/total data blocks, then the pool's state.
  auto v = TRY(internal::Scan(status.params, "%d %d/%d %d/%d"));
  PoolUsage u;
  u.totalSizeInSectors = status.length;
  u.transactionID = v[0];
  u.metadataUsed = v[1];
  u.metadataTotal = v[2];
  u.dataUsed = v[3];
  u.dataTotal = v[4];
  return u;
}

base::Result<> DeviceSet::poolHasFreeSpace() {
  if (minFreeSpacePercent_ == 0) return base::Ok();
  PoolUsage u = TRY(poolStatus());
  uint64_t min_free_data = std::max<uint64_t>(u.dataTotal * minFreeSpacePercent_ / 100, 1);
  // A pool reporting more used than total blocks has none free.
  uint64_t free_data = u.dataTotal > u.dataUsed ? u.dataTotal - u.dataUsed : 0;
  if (free_data < min_free_data) {
    return base::Error::Format(
        "devmapper: Thin Pool has {} free data blocks which is less than minimum required {} "
        "free data blocks. Create more free space in thin pool or use dm.min_free_space option "
        "to change behavior",
        free_data, min_free_data);
  }
  uint64_t min_free_meta = std::max<uint64_t>(u.metadataTotal * minFreeSpacePercent_ / 100, 1);
  uint64_t free_meta = u.metadataTotal > u.metadataUsed ? u.metadataTotal - u.metadataUsed : 0;
  if (free_meta < min_free_meta) {
    return base::Error::Format(
        "devmapper: Thin Pool has {} free metadata blocks which is less than minimum required {} "
        "free metadata blocks. Create more free metadata space in thin pool or use "
        "dm.min_free_space option to change behavior",
        free_meta, min_free_meta);
  }
  return base::Ok();
}

base::Result<> DeviceSet::checkThinPool() {
  PoolUsage u = TRY(poolStatus());
  if (u.dataUsed != 0) {
    return base::Error::Format(
        "devmapper: Unable to take ownership of thin-pool ({}) that already has used data blocks",
        thinPoolDevice_);
  }
  if (u.transactionID != 0) {
    return base::Error::Format(
        "devmapper: Unable to take ownership of thin-pool ({}) with non-zero transaction ID",
        thinPoolDevice_);
  }
  return base::Ok();
}

void DeviceSet::DMLog(int level, const std::string& file, int line, int dm_errno_or_class,
                      const std::string& message) {
  // Only the library's fatal and error classes: what else it says repeats
  // what the driver reports itself.
  constexpr int kLogLevel = 2;
  if (level > kLogLevel) return;
  std::string text =
      fmt::format("libdevmapper({}): {}:{} ({}) {}", level, file, line, dm_errno_or_class, message);
  if (level <= 3) {
    base::log::Errorf("{}", text);
  } else if (level <= 6) {
    base::log::Infof("{}", text);
  } else {
    base::log::Debugf("{}", text);
  }
}

}  // namespace storage::drivers::devmapper
