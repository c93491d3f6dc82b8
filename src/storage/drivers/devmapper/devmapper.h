#pragma once

// The "devicemapper" graph driver: every layer is a thin device of a
// device-mapper thin pool (see deviceset.h), mounted on demand under the
// home's "mnt" directory. The store gets it wrapped in the naive-diff
// driver, which makes diffs by mounting layers through Get and Put.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/drivers/counter.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/driver.h"

namespace storage::drivers::devmapper {

// Builds the device set of `home` with the "dm." options and makes the
// home a private mount. A kernel whose device-mapper cannot be asked for
// its version fails with ErrDriverNotSupported as the innermost cause, so
// that driver selection moves on.
base::Result<std::unique_ptr<drivers::Driver>> Init(const std::string& home,
                                                    const std::vector<std::string>& options,
                                                    const IDMapList& uid_maps,
                                                    const IDMapList& gid_maps);

// Registers "devicemapper" in the process-wide registry.
void RegisterDriver();

// The driver over one device set; Init returns it inside a NaiveDiffDriver.
class Driver final : public ProtoDriver {
 public:
  Driver(std::unique_ptr<DeviceSet> devices, std::string home, IDMapList uid_maps,
         IDMapList gid_maps);

  std::string String() const override { return "devicemapper"; }
  base::Result<> Create(const std::string& id, const std::string& parent,
                        const std::string& mount_label, const StorageOptions& opts) override;
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override;
  // Refuses while the layer's mount point (or anything below it) is still
  // mounted: its directory is removed with everything in it.
  base::Result<> Remove(const std::string& id) override;
  // Mounts the layer's device at mnt/ID on first use and returns
  // mnt/ID/rootfs.
  base::Result<std::string> Get(const std::string& id, const std::string& mount_label) override;
  base::Result<> Put(const std::string& id) override;
  bool Exists(const std::string& id) override;
  StatusRows Status() override;
  // "DeviceId", "DeviceSize" and "DeviceName".
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override;
  base::Result<> Cleanup() override;
  std::vector<std::string> AdditionalImageStores() override { return {}; }

  DeviceSet& devices() { return *DeviceSet_; }

 private:
  std::string MountPoint(const std::string& id) const { return home_ + "/mnt/" + id; }

  std::unique_ptr<DeviceSet> DeviceSet_;
  std::string home_;
  IDMapList uidMaps_;
  IDMapList gidMaps_;
  RefCounter ctr_;
};

}  // namespace storage::drivers::devmapper
