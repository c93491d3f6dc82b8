#include "storage/drivers/registration/register.h"

#include "storage/drivers/devmapper/devmapper.h"
#include "storage/drivers/overlay/overlay.h"
#include "storage/drivers/vfs/vfs.h"

namespace storage::drivers::registration {

void RegisterBuiltinDrivers() {
  // Packages start in this order: aufs, btrfs, devicemapper, overlay, vfs,
  // zfs. Selection does not depend on it; it only fixes who wins a
  // duplicate name.
  devmapper::RegisterDriver();
  overlay::RegisterDriver();
  vfs::RegisterDriver();
}

}  // namespace storage::drivers::registration
