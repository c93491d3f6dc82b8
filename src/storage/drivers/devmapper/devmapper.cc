/*
 * Maps layer operations onto thin devices: the DeviceSet owns pool and devices, while this code
 * looks after layer IDs, directories under "mnt" and user counts. A layer has to be created before
 * Get can mount it. Get and Put pair up through ctr_, keyed by mount point path: the first Get
 * mounts, the last Put unmounts, and calls in between change only the count. Remove consults the
 * mount table instead of that count. Init builds the device set, then the private mount, then the
 * driver in its wrapper; Cleanup shuts the devices down before unmounting the home.
 */
#include "storage/drivers/devmapper/devmapper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/temp.h"
#include "storage/drivers/fsdiff.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/units/units.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

Driver::Driver(std::unique_ptr<DeviceSet> devices, std::string home, IDMapList uid_maps,
               IDMapList gid_maps)
    : DeviceSet_(std::move(devices)),
      home_(std::move(home)),
      uidMaps_(std::move(uid_maps)),
      gidMaps_(std::move(gid_maps)),
      ctr_(NewDefaultChecker()) {}

base::Result<> Driver::Create(const std::string& id, const std::string& parent,
                              const std::string&, const StorageOptions& opts) {
  // Both IDs are checked before use because an ID later becomes a path component below "mnt":
  // "../x" would lead out of it. An empty parent is legal and means no parent layer. The mount
  // label is ignored here and takes effect in Get.
  TRY(CheckLayerID(id));
  if (!parent.empty()) TRY(CheckLayerID(parent));
  return DeviceSet_->AddDevice(id, parent, opts);
}

base::Result<> Driver::CreateReadWrite(const std::string& id, const std::string& parent,
                                       const std::string& mount_label,
                                       const StorageOptions& opts) {
  return Create(id, parent, mount_label, opts);
}

base::Result<> Driver::Remove(const std::string& id) {
  TRY(CheckLayerID(id));
  // An unknown ID counts as already removed, and a directory of that name is left alone.
  if (!DeviceSet_->HasDevice(id)) return base::Ok();
  std::string mp = MountPoint(id);
  std::vector<pkg::mount::Info> mounts = TRY(pkg::mount::GetMounts());
  for (const auto& m : mounts) {
    // The added slash keeps siblings apart: for mp ".../mnt/a", ".../mnt/a/rootfs" matches but
    // ".../mnt/ab" does not.
    if (m.Mountpoint == mp || m.Mountpoint.starts_with(mp + "/")) {
      return base::Error::Format("devmapper: Error removing device {}: {} is still mounted", id,
                                 m.Mountpoint);
    }
  }
  // The device goes first, so a failed deletion leaves the directory in place. A layer that was
  // never mounted may have no directory, hence the tolerance for "not exist" below.
  TRY(DeviceSet_->DeleteDevice(id, false));
  if (auto r = base::RemoveAll(mp); !r && !r.error().IsNotExist()) return r.error();
  return base::Ok();
}

base::Result<std::string> Driver::Get(const std::string& id, const std::string& mount_label) {
  TRY(CheckLayerID(id));
  std::string mp = MountPoint(id);
  std::string rootfs = mp + "/rootfs";
  // Counted before mounting: a result of 1 means this caller must mount, while 2 or more means an
  // earlier Get has done so and its label stays in force.
  if (ctr_.Increment(mp) > 1) return rootfs;

  // A lambda, so that an early return from any TRY lands at the single place below that gives the
  // count back.
  auto mounted = [&]() -> base::Result<> {
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uidMaps_, gidMaps_));
    TRY(pkg::idtools::MkdirAllAs(home_ + "/mnt", 0755, uid, gid));
    TRY(pkg::idtools::MkdirAs(mp, 0755, uid, gid));
    TRY(DeviceSet_->MountDevice(id, mp, mount_label));
    auto inside = [&]() -> base::Result<> {
      TRY(pkg::idtools::MkdirAllAs(rootfs, 0755, uid, gid));
      // A snapshot keeps the file of its origin: it names the layer the
      // file system was first made for.
      std::string id_file = mp + "/id";
      struct stat st;
      // The file lies beside rootfs, outside the tree handed to callers. lstat does not follow
      // links, so even a dangling link counts as present.
      if (::lstat(id_file.c_str(), &st) != 0) TRY(base::WriteFile(id_file, id, 0600));
      return base::Ok();
    }();
    // The device is mounted by now, so it is unmounted before the error goes up; the first error
    // is the one reported.
    if (!inside) {
      (void)DeviceSet_->UnmountDevice(id, mp);
      return inside.error();
    }
    return base::Ok();
  }();
  if (!mounted) {
    ctr_.Decrement(mp);
    return mounted.error();
  }
  return rootfs;
}

base::Result<> Driver::Put(const std::string& id) {
  TRY(CheckLayerID(id));
  std::string mp = MountPoint(id);
  if (ctr_.Decrement(mp) > 0) return base::Ok();
  if (auto r = DeviceSet_->UnmountDevice(id, mp); !r) {
    base::log::Errorf("devmapper: Error unmounting device {}: {}", id, r.error().Message());
    return r.error();
  }
  return base::Ok();
}

bool Driver::Exists(const std::string& id) {
  // With no error to return, an invalid ID reads as a layer that does not exist.
  if (!CheckLayerID(id)) return false;
  return DeviceSet_->HasDevice(id);
}

StatusRows Driver::Status() {
  devmapper::Status s = DeviceSet_->Status();
  auto human = [](uint64_t bytes) { return pkg::units::HumanSize(static_cast<double>(bytes)); };
  auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
  StatusRows rows = {
      {"Pool Name", s.PoolName},
      {"Pool Blocksize", human(s.SectorSize)},
      {"Base Device Size", human(s.BaseDeviceSize)},
      {"Backing Filesystem", s.BaseDeviceFS},
      {"Data file", s.DataFile},
      {"Metadata file", s.MetadataFile},
      {"Data Space Used", human(s.Data.Used)},
      {"Data Space Total", human(s.Data.Total)},
      {"Data Space Available", human(s.Data.Available)},
      {"Metadata Space Used", human(s.Metadata.Used)},
      {"Metadata Space Total", human(s.Metadata.Total)},
      {"Metadata Space Available", human(s.Metadata.Available)},
      {"Thin Pool Minimum Free Space", human(s.MinFreeSpace)},
      {"Udev Sync Supported", yes(s.UdevSyncSupported)},
      {"Deferred Removal Enabled", yes(s.DeferredRemoveEnabled)},
      {"Deferred Deletion Enabled", yes(s.DeferredDeleteEnabled)},
      {"Deferred Deleted Device Count", std::to_string(s.DeferredDeletedDeviceCount)},
  };
  // These rows appear only for a pool backed by loop files, and the version row only if the
  // library answers.
  if (!s.DataLoopback.empty()) rows.emplace_back("Data loop file", s.DataLoopback);
  if (!s.MetadataLoopback.empty()) rows.emplace_back("Metadata loop file", s.MetadataLoopback);
  if (auto version = dm::GetLibraryVersion(); version) {
    rows.emplace_back("Library Version", *version);
  }
  return rows;
}

base::Result<std::map<std::string, std::string>> Driver::Metadata(const std::string& id) {
  TRY(CheckLayerID(id));
  DeviceMetadata m = TRY(DeviceSet_->exportDeviceMetadata(id));
  return std::map<std::string, std::string>{{"DeviceId", std::to_string(m.deviceID)},
                                            {"DeviceSize", std::to_string(m.deviceSize)},
                                            {"DeviceName", m.deviceName}};
}

base::Result<> Driver::Cleanup() {
  auto shutdown = DeviceSet_->Shutdown(home_);
  // Runs even when the shutdown failed, whose error then takes precedence. It comes second because
  // a mount with others beneath it is busy.
  auto unmounted = pkg::mount::Unmount(home_);
  if (!shutdown) return shutdown.error();
  return unmounted;
}

base::Result<std::unique_ptr<drivers::Driver>> Init(const std::string& home,
                                                    const std::vector<std::string>& options,
                                                    const IDMapList& uid_maps,
                                                    const IDMapList& gid_maps) {
  std::unique_ptr<DeviceSet> devices =
      TRY(DeviceSet::NewDeviceSet(home, true, options, uid_maps, gid_maps));
  // Done after the device set exists, so an unsupported kernel fails above without leaving a mount
  // behind.
  TRY(pkg::mount::MakePrivate(home));
  auto driver = std::make_unique<Driver>(std::move(devices), home, uid_maps, gid_maps);
  return std::unique_ptr<drivers::Driver>(
      std::make_unique<NaiveDiffDriver>(std::move(driver), uid_maps, gid_maps));
}

void RegisterDriver() { (void)Register("devicemapper", Init); }

}  // namespace storage::drivers::devmapper
