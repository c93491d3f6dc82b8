// The pool's usage in bytes, per-device mapping status, and the
// administrative operations of the set.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/internal/helpers.h"
#include "storage/pkg/loopback/loopback.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

// Reports names, flags and usage under one hold of the set lock, so that the fields fit together.
// Usage comes from poolStatus() in blocks and is turned into bytes here.
devmapper::Status DeviceSet::Status() {
  std::lock_guard lock(mu_);
  devmapper::Status st;
  st.PoolName = getPoolName();
  st.DataFile = dataDevice_;
  st.DataLoopback = dataLoopFile_;
  st.MetadataFile = metadataDevice_;
  st.MetadataLoopback = metadataLoopFile_;
  st.UdevSyncSupported = dm::UdevSyncSupported();
  st.DeferredRemoveEnabled = deferredRemove_;
  st.DeferredDeleteEnabled = deferredDelete_;
  st.DeferredDeletedDeviceCount = nrDeletedDevices_;
  st.BaseDeviceSize = getBaseDeviceSize();
  st.BaseDeviceFS = BaseDeviceFilesystem_;

  auto usage = poolStatus();
  // If the pool cannot be asked, the caller still gets the names and flags filled in above, with
  // the usage fields left as they were constructed.
  if (!usage) return st;
  // A pool without data blocks has no block size to speak of.
  uint64_t block_sectors = usage->dataTotal != 0 ? usage->totalSizeInSectors / usage->dataTotal : 0;
  // The block size is derived from the pool's length: 209715200 sectors over 1638400 data blocks
  // give 128 sectors, or 65536 bytes. With no data blocks it is 0, and so are all the data
  // figures.
  uint64_t block_bytes = block_sectors * 512;
  st.Data.Used = usage->dataUsed * block_bytes;
  st.Data.Total = usage->dataTotal * block_bytes;
  st.Data.Available = st.Data.Total > st.Data.Used ? st.Data.Total - st.Data.Used : 0;
  // Metadata blocks are 4096 bytes whatever the size of the data blocks, so block_bytes must not
  // be used here.
  st.Metadata.Used = usage->metadataUsed * 4096;
  st.Metadata.Total = usage->metadataTotal * 4096;
  st.Metadata.Available =
      st.Metadata.Total > st.Metadata.Used ? st.Metadata.Total - st.Metadata.Used : 0;
  st.SectorSize = block_bytes;

  // A sparse loop file can only grow as far as its file system lets it.
  if (auto real = internal::isRealFile(dataLoopFile_); real && *real) {
    if (auto free = internal::getUnderlyingAvailableSpace(dataLoopFile_);
        free && *free < st.Data.Available) {
      st.Data.Available = *free;
    }
  }
  if (auto real = internal::isRealFile(metadataLoopFile_); real && *real) {
    if (auto free = internal::getUnderlyingAvailableSpace(metadataLoopFile_);
        free && *free < st.Metadata.Available) {
      st.Metadata.Available = *free;
    }
  }
  // The percentage is applied to whole blocks before the conversion to bytes: 10 percent of
  // 1638400 blocks is 163840 blocks, which at 65536 bytes each is 10 GiB.
  st.MinFreeSpace = (usage->dataTotal * minFreeSpacePercent_ / 100) * block_bytes;
  return st;
}

namespace {

struct MappingStatus {
  uint64_t sizeInSectors = 0, mappedSectors = 0, highestMappedSector = 0;
};

// The size comes from the target's length, and the two numbers in its status text are the mapped
// sectors and the highest mapped sector, in that order.
base::Result<MappingStatus> deviceStatus(const std::string& devName) {
  auto status = TRY(dm::GetStatus(devName));
  auto v = TRY(internal::Scan(status.params, "%d %d"));
  return MappingStatus{status.length, v[0], v[1]};
}

}  // namespace

// Takes the device's lock and then the set's. Code that needs both must keep this order, or two
// threads could each wait for the lock the other holds.
base::Result<DevStatus> DeviceSet::GetDeviceStatus(const std::string& hash) {
  std::shared_ptr<DevInfo> info = TRY(lookupDeviceWithLock(hash));
  std::lock_guard device_lock(info->lock);
  std::lock_guard lock(mu_);
  DevStatus st;
  st.DeviceID = info->DeviceID;
  st.Size = info->Size;
  st.TransactionID = info->TransactionID;
  // Mapping figures come from the live device, so it has to be active before deviceStatus() asks
  // for them. The call may therefore activate a device as a side effect of reading its status.
  if (auto r = activateDeviceIfNeeded(*info, false); !r) {
    return base::Error::Format("devmapper: Error activating devmapper device for '{}': {}", hash,
                               r.error().Message());
  }
  MappingStatus m = TRY(deviceStatus(info->DevName()));
  st.SizeInSectors = m.sizeInSectors;
  st.MappedSectors = m.mappedSectors;
  st.HighestMappedSector = m.highestMappedSector;
  return st;
}

// Returns a copy of the keys made under the lock. Devices may come or go once it is released, so a
// caller must expect a later lookup of a listed hash to fail.
std::vector<std::string> DeviceSet::List() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [hash, info] : Devices_) out.push_back(hash);
  return out;
}

// Reads only the device's record, under its own lock, and unlike GetDeviceStatus() does not
// activate the device.
base::Result<DeviceMetadata> DeviceSet::exportDeviceMetadata(const std::string& hash) {
  std::shared_ptr<DevInfo> info = TRY(lookupDeviceWithLock(hash));
  std::lock_guard device_lock(info->lock);
  return DeviceMetadata{info->DeviceID, info->Size, info->Name()};
}

// Grows the data file, then its loop device, then the pool's table, each step relying on the one
// before. Both loop devices are found before anything changes, so a failed lookup leaves the file
// as it was.
base::Result<> DeviceSet::ResizePool(int64_t size) {
  // The files behind the pool: the loop files when it stands on them (the
  // loop devices themselves could not be grown), else the given devices.
  auto backing = [&](const std::string& loop_file, const std::string& device,
                     const char* name) -> std::string {
    if (!loop_file.empty()) return loop_file;
    if (!device.empty()) return device;
    return loopbackDir() + "/" + name;
  };
  std::string datafilename = backing(dataLoopFile_, dataDevice_, "data");
  std::string metadatafilename = backing(metadataLoopFile_, metadataDevice_, "metadata");

  base::Fd datafile = TRY(base::Open(datafilename, O_RDWR));
  struct stat st;
  if (::fstat(datafile.get(), &st) != 0) return base::Error::FromErrno("stat " + datafilename);
  // A size equal to the present one passes, and the loop device and pool are then refreshed
  // without growing the file.
  if (st.st_size > size) return base::Error::New("devmapper: Can't shrink file");

  auto dataloopback = pkg::loopback::FindLoopDeviceFor(datafile.get());
  if (!dataloopback) {
    return base::Error::Format("devmapper: Unable to find loopback mount for: {}", datafilename);
  }
  base::Fd metadatafile = TRY(base::Open(metadatafilename, O_RDWR));
  auto metadataloopback = pkg::loopback::FindLoopDeviceFor(metadatafile.get());
  if (!metadataloopback) {
    return base::Error::Format("devmapper: Unable to find loopback mount for: {}",
                               metadatafilename);
  }

  if (::ftruncate(datafile.get(), size) != 0) {
    return base::Error::Format("devmapper: Unable to grow loopback file: {}",
                               base::Error::FromErrno().Message());
  }
  // The loop device does not notice by itself that its file has grown. It has to take up the new
  // size before the reload, or the pool's new table would be built on the old one.
  if (auto r = pkg::loopback::SetCapacity(dataloopback->file.get()); !r) {
    return base::Error::Format("Unable to update loopback capacity: {}", r.error().Message());
  }
  // Pool operations run under the set lock, for the binding's conditions.
  std::lock_guard lock(mu_);
  // From here on the pool is suspended and I/O to it waits, so each path out has to try to resume
  // it. A failed reload therefore resumes before it returns its error. The metadata device is
  // passed again unchanged, because a reload replaces the whole table.
  if (auto r = dm::SuspendDevice(getPoolName()); !r) {
    return base::Error::Format("devmapper: Unable to suspend pool: {}", r.error().Message());
  }
  if (auto r = dm::ReloadPool(getPoolName(), {dataloopback->path, dataloopback->file.get()},
                              {metadataloopback->path, metadataloopback->file.get()},
                              thinpBlockSize_);
      !r) {
    (void)dm::ResumeDevice(getPoolName());
    return base::Error::Format("devmapper: Unable to reload pool: {}", r.error().Message());
  }
  if (auto r = dm::ResumeDevice(getPoolName()); !r) {
    return base::Error::Format("devmapper: Unable to resume pool: {}", r.error().Message());
  }
  return base::Ok();
}

}  // namespace storage::drivers::devmapper
