#pragma once

// The thin-pool device set of one driver home: every layer and container is
// one thin device of a device-mapper thin pool, a snapshot of its parent's
// device or of the base device, which carries an empty file system.
//
// On disk, under the home:
//   "devicemapper/"  the pool's sparse loop files "data" and "metadata", and
//                    the old single metadata file "json" (".migrated" once
//                    read);
//   "metadata/"      one JSON file per thin device, named by its hash
//                    ("base" for the base device), "deviceset-metadata",
//                    "transaction-metadata" and temporary ".tmp..." files;
//   "mnt/"           mount points;
//   "defaults"       the options of the last start.
// Every change of the pool's device list runs inside a transaction whose
// record is written before the pool changes, so that a start after a crash
// rolls back what an interrupted change left.
//
// Locks: a device's own lock is always taken before the set lock; the set
// lock guards the map, the ID bitmap, the transaction and every pool
// operation (the library binding's condition flags rely on it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "storage/drivers/driver.h"
#include "storage/pkg/devicemapper/devmapper.h"

namespace storage::drivers::devmapper {

// Timings and host paths that tests change; production keeps the defaults.
struct Tuning {
  // The pause between two tries of a busy removal or cancellation.
  std::chrono::milliseconds retry_pause{100};
  // The period of the deferred-deletion worker.
  std::chrono::milliseconds deletion_worker_period{30000};
  // Where a grown file system is mounted to be resized (one for the host).
  std::string grow_mount_point = "/run/containers/mnt";
  // The directories searched for the file-system tools, in order. Fixed:
  // the tools run as root, so an inherited PATH must not choose them.
  std::vector<std::string> tool_path = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                        "/usr/bin",        "/sbin",           "/bin"};
  // The kernel's list of file systems.
  std::string proc_filesystems = "/proc/filesystems";
};
// The tuning that new device sets take.
const Tuning& CurrentTuning();
void SetTuning(Tuning tuning);

class DeviceSet;

// The record of one thin device; the device file holds the fields with a
// JSON key.
struct DevInfo {
  std::string Hash;  // layer or container ID; empty for the base device
  int DeviceID = 0;  // "device_id"
  uint64_t Size = 0;  // "size", bytes
  uint64_t TransactionID = 0;  // "transaction_id"
  bool Initialized = false;  // "initialized"
  bool Deleted = false;  // "deleted"
  DeviceSet* devices = nullptr;
  std::mutex lock;

  // The device-mapper name: the set's prefix, "-" and the hash ("base").
  std::string Name() const;
  // The device node of Name().
  std::string DevName() const;
};

// The open transaction ("transaction-metadata").
struct Transaction {
  uint64_t OpenTransactionID = 0;  // "open_transaction_id"
  std::string DeviceIDHash;  // "device_hash"
  int DeviceID = 0;  // "device_id"
};

struct DiskUsage {
  uint64_t Used = 0;
  uint64_t Total = 0;
  uint64_t Available = 0;
};

// The pool's state as the status rows show it.
struct Status {
  std::string PoolName;
  std::string DataFile;
  std::string DataLoopback;
  std::string MetadataFile;
  std::string MetadataLoopback;
  DiskUsage Data;
  DiskUsage Metadata;
  uint64_t BaseDeviceSize = 0;
  std::string BaseDeviceFS;
  uint64_t SectorSize = 0;  // bytes per pool data block
  bool UdevSyncSupported = false;
  bool DeferredRemoveEnabled = false;
  bool DeferredDeleteEnabled = false;
  unsigned DeferredDeletedDeviceCount = 0;
  uint64_t MinFreeSpace = 0;
};

// The mapping state of one thin device.
struct DevStatus {
  int DeviceID = 0;
  uint64_t Size = 0;
  uint64_t TransactionID = 0;
  uint64_t SizeInSectors = 0;
  uint64_t MappedSectors = 0;
  uint64_t HighestMappedSector = 0;
};

struct DeviceMetadata {
  int deviceID = 0;
  uint64_t deviceSize = 0;
  std::string deviceName;
};

// Highest thin-device ID: IDs are 24 bits.
inline constexpr int kMaxDeviceID = 0xFFFFFF;

class DeviceSet final : public pkg::devicemapper::DevmapperLogger {
 public:
  // Builds the set of `home` and brings its pool up: saved and given
  // options, the pool on loop files, block devices or a given pool, the
  // device records, the base device; then saves the options.
  static base::Result<std::unique_ptr<DeviceSet>> NewDeviceSet(
      const std::string& home, bool doInit, const std::vector<std::string>& options,
      const IDMapList& uid_maps, const IDMapList& gid_maps);

  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  // Stops the deletion worker; nothing is deactivated (see Shutdown).
  ~DeviceSet() override;

  // --- the driver's operations ---

  // A snapshot of `base_hash`'s device (the base device for an empty one)
  // for `hash`; the per-device option "size" may make it larger.
  base::Result<> AddDevice(const std::string& hash, const std::string& base_hash,
                           const StorageOptions& options);
  base::Result<> MountDevice(const std::string& hash, const std::string& path,
                             const std::string& mount_label);
  base::Result<> UnmountDevice(const std::string& hash, const std::string& path);
  // Deletes the device from the pool; with deferred deletion on and not
  // `sync_delete`, a busy device is marked and deleted later.
  base::Result<> DeleteDevice(const std::string& hash, bool sync_delete);
  bool HasDevice(const std::string& hash);
  // Unmounts and deactivates every device under `home`/mnt, the base device
  // and the set's own pool.
  base::Result<> Shutdown(const std::string& home);

  // --- status and administration ---
  devmapper::Status Status();
  base::Result<DevStatus> GetDeviceStatus(const std::string& hash);
  std::vector<std::string> List();
  std::string DataDevicePath() const { return dataDevice_; }
  std::string MetadataDevicePath() const { return metadataDevice_; }
  base::Result<DeviceMetadata> exportDeviceMetadata(const std::string& hash);
  // Grows a loop-backed pool to `size` bytes of data.
  base::Result<> ResizePool(int64_t size);
  // The library's log sink while this set is installed.
  void DMLog(int level, const std::string& file, int line, int dm_errno_or_class,
             const std::string& message) override;

  // --- steps of the subsystem, public for its tests; the comments name the
  // locks the caller holds ---

  // A set with the defaults of `root` and nothing brought up.
  static std::unique_ptr<DeviceSet> NewForTesting(const std::string& root);
  // Applies the saved options, then the given ones, into the set and
  // records the settings to save.
  base::Result<> parseOptions(const std::vector<std::string>& saved,
                              const std::vector<std::string>& given,
                              std::map<std::string, std::string>* settings);
  base::Result<> determineDriverCapabilities(const std::string& version);
  bool kernelDeferredRemoval() const { return kernelDeferredRemoval_; }

  // Names and paths.
  std::string loopbackDir() const { return root_ + "/devicemapper"; }
  std::string metadataDir() const { return root_ + "/metadata"; }
  base::Result<std::string> metadataFile(const std::string& hash) const;
  std::string transactionMetaFile() const { return metadataDir() + "/transaction-metadata"; }
  std::string deviceSetMetaFile() const { return metadataDir() + "/deviceset-metadata"; }
  std::string oldMetadataFile() const { return loopbackDir() + "/json"; }
  std::string getPoolName() const;
  std::string getPoolDevName() const;

  // Records and files (set lock).
  base::Result<> writeMetaFile(const std::string& data, const std::string& path);
  base::Result<> saveMetadata(DevInfo& info);
  base::Result<> removeMetadata(const std::string& hash);
  base::Result<std::shared_ptr<DevInfo>> lookupDevice(const std::string& hash);
  // Takes the set lock itself.
  base::Result<std::shared_ptr<DevInfo>> lookupDeviceWithLock(const std::string& hash);
  base::Result<std::shared_ptr<DevInfo>> registerDevice(int id, const std::string& hash,
                                                        uint64_t size, uint64_t transaction_id);
  base::Result<> unregisterDevice(int id, const std::string& hash);
  base::Result<int> getNextFreeDeviceID();
  bool isDeviceIDFree(int id) const;
  void markDeviceIDUsed(int id);
  void markDeviceIDFree(int id);
  void constructDeviceIDMap();
  base::Result<> loadDeviceFilesOnStart();
  base::Result<> migrateOldMetaData();

  // Transactions (set lock).
  base::Result<> openTransaction(const std::string& hash, int id);
  base::Result<> refreshTransaction(int id);
  base::Result<> closeTransaction();
  base::Result<> updatePoolTransactionID();
  base::Result<> loadTransactionMetaData();
  base::Result<> saveTransactionMetaData();
  base::Result<> removeTransactionMetaData();
  void rollbackTransaction();
  base::Result<> processPendingTransaction();
  base::Result<> loadDeviceSetMetaData();
  base::Result<> saveDeviceSetMetaData();

  // Pool status (set lock, or start-up).
  struct PoolUsage {
    uint64_t totalSizeInSectors = 0;
    uint64_t transactionID = 0;
    uint64_t dataUsed = 0, dataTotal = 0;
    uint64_t metadataUsed = 0, metadataTotal = 0;
  };
  base::Result<PoolUsage> poolStatus();
  base::Result<> poolHasFreeSpace();
  base::Result<> checkThinPool();

  // Start-up.
  bool hasImage(const std::string& name) const;
  base::Result<std::string> ensureImage(const std::string& name, int64_t size);
  base::Result<> initMetaData();
  base::Result<> setupBaseImage();
  base::Result<> createBaseImage();
  base::Result<> createFilesystem(DevInfo& info);
  std::string determineDefaultFS();
  bool xfsSupported();
  base::Result<> setupVerifyBaseImageUUIDFS(DevInfo& base);
  base::Result<> verifyBaseDeviceUUIDFS(DevInfo& base);
  base::Result<> saveBaseDeviceUUID(DevInfo& base);
  base::Result<> saveBaseDeviceFilesystem(const std::string& fs);
  base::Result<> checkGrowBaseDeviceFS(DevInfo& base);
  uint64_t getBaseDeviceSize();

  // Lifecycle (device lock and set lock unless said otherwise).
  base::Result<> activateDeviceIfNeeded(DevInfo& info, bool ignore_deleted);
  base::Result<> cancelDeferredRemoval(DevInfo& info);
  base::Result<> deactivateDevice(DevInfo& info);
  base::Result<> removeDevice(const std::string& name);
  base::Result<> deactivatePool();
  // Takes the set lock itself.
  base::Result<std::shared_ptr<DevInfo>> createRegisterDevice(const std::string& hash);
  base::Result<> createRegisterSnapDevice(const std::string& hash, DevInfo& base, uint64_t size);
  base::Result<> deleteDevice(DevInfo& info, bool sync_delete);
  base::Result<> deleteTransaction(DevInfo& info, bool sync_delete);
  base::Result<> issueDiscard(DevInfo& info);
  base::Result<> markForDeferredDeletion(DevInfo& info);
  void countDeletedDevices();
  void cleanupDeletedDevices();
  base::Result<> growFS(DevInfo& info);

  // What the set holds, for tests.
  uint64_t TransactionID() const { return TransactionID_; }
  int NextDeviceID() const { return NextDeviceID_; }
  unsigned nrDeletedDevices() const { return nrDeletedDevices_; }
  const std::string& devicePrefix() const { return devicePrefix_; }
  std::mutex& SetLock() { return mu_; }
  // Whether the deletion worker runs.
  bool WorkerRunning() const { return worker_.joinable(); }
  uint64_t baseFsSize() const { return baseFsSize_; }
  const std::string& filesystem() const { return filesystem_; }
  const std::vector<std::string>& mkfsArgs() const { return mkfsArgs_; }
  const std::string& mountOptions() const { return mountOptions_; }
  bool doBlkDiscard() const { return doBlkDiscard_; }
  uint32_t thinpBlockSize() const { return thinpBlockSize_; }
  uint32_t minFreeSpacePercent() const { return minFreeSpacePercent_; }
  const std::string& BaseDeviceUUID() const { return BaseDeviceUUID_; }
  const std::string& BaseDeviceFilesystem() const { return BaseDeviceFilesystem_; }
  const std::string& thinPoolDevice() const { return thinPoolDevice_; }
  const std::string& dataLoopFile() const { return dataLoopFile_; }
  bool deferredRemove() const { return deferredRemove_; }
  bool deferredDelete() const { return deferredDelete_; }

 private:
  friend struct DevInfo;
  DeviceSet(std::string root, IDMapList uid_maps, IDMapList gid_maps);

  base::Result<> initDevmapper(bool doInit);
  base::Result<> createPool(bool doInit, bool* created_loopback);
  base::Result<> enableDeferredRemovalDeletion();
  base::Result<bool> thinPoolExists(const std::string& name);
  base::Result<> loadThinPoolLoopBackInfo();
  void startDeviceDeletionWorker();
  void stopDeletionWorker();
  // Releases the set lock for one retry pause; the caller holds it.
  void PauseUnlocked();

  std::map<std::string, std::shared_ptr<DevInfo>> Devices_;
  std::mutex mu_;
  std::string root_;
  std::string devicePrefix_;
  uint64_t TransactionID_ = 0;
  int NextDeviceID_ = 0;
  std::vector<uint8_t> deviceIDMap_;
  int64_t dataLoopbackSize_ = int64_t{100} << 30;
  int64_t metaDataLoopbackSize_ = int64_t{2} << 30;
  uint64_t baseFsSize_ = uint64_t{10} << 30;
  std::string filesystem_;
  std::string mountOptions_;
  std::vector<std::string> mkfsArgs_;
  std::string dataDevice_;
  std::string metadataDevice_;
  std::string dataLoopFile_;
  std::string metadataLoopFile_;
  bool doBlkDiscard_ = true;
  uint32_t thinpBlockSize_ = 128;
  std::string thinPoolDevice_;
  Transaction transaction_;
  bool overrideUdevSyncCheck_ = false;
  bool deferredRemove_ = false;
  bool deferredDelete_ = false;
  std::string BaseDeviceUUID_;
  std::string BaseDeviceFilesystem_;
  unsigned nrDeletedDevices_ = 0;
  IDMapList uidMaps_;
  IDMapList gidMaps_;
  uint32_t minFreeSpacePercent_ = 10;
  // Where the library makes device nodes ("/dev/mapper" on a normal host).
  std::string mapperDir_;
  Tuning tuning_;

  // The options' switches of this start.
  bool deferredRemovalRequested_ = false;
  bool deferredDeletionRequested_ = false;
  bool kernelDeferredRemoval_ = false;
  bool baseSizeGiven_ = false;

  // The deletion worker: one pass per period until stopped.
  std::thread worker_;
  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  bool worker_stop_ = false;
};

// Whether `hash` can name a device record: the empty hash (the base
// device) or one path element that none of the set's own files use.
bool ValidHash(const std::string& hash);

// The file-system type on the device at `path`: "btrfs", "ext4" or "xfs".
base::Result<std::string> ProbeFsType(const std::string& path);

// The per-device options: the size in bytes, 0 when none is given.
base::Result<uint64_t> parseStorageOpt(const StorageOptions& options);

}  // namespace storage::drivers::devmapper
