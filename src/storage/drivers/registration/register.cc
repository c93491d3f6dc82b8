#include "storage/drivers/registration/register.h"

#include "storage/drivers/aufs/aufs.h"
#include "storage/drivers/btrfs/btrfs.h"
#include "storage/drivers/devmapper/devmapper.h"
#include "storage/drivers/overlay/overlay.h"
#include "storage/drivers/vfs/vfs.h"
#include "storage/drivers/zfs/zfs.h"

namespace storage::drivers::registration {

void RegisterBuiltinDrivers() {
  // Packages start in this order: aufs, btrfs, devicemapper, overlay, vfs,
  // zfs. Selection does not depend on it; it only fixes who wins a
  // duplicate name.
  aufs::RegisterDriver();
  btrfs::RegisterDriver();
  devmapper::RegisterDriver();
  overlay::RegisterDriver();
  vfs::RegisterDriver();
  zfs::RegisterDriver();
}

}  // namespace storage::drivers::registration
