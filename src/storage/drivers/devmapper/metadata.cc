// The device set's files: device records, the device-set file, the
// transaction record, the old single-file format, the ID bitmap and the
// transaction protocol with its roll-back at start.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/temp.h"
#include "storage/drivers/devmapper/deviceset.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

namespace {

// The base device has the empty hash, which can't be a file name. Both the record's file and the
// device-mapper name go through here, so they agree on "base".
std::string FileName(const std::string& hash) { return hash.empty() ? "base" : hash; }

// The hash is not written: the file's name carries it, and the look-up puts it back. The field
// names must match those read in DecodeDevice.
base::Result<std::string> EncodeDevice(const DevInfo& info) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("device_id", info.DeviceID);
  w.Field("size", info.Size);
  w.Field("transaction_id", info.TransactionID);
  w.Field("initialized", info.Initialized);
  w.Field("deleted", info.Deleted);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return base::Error::Format("devmapper: Error encoding metadata to json: {}",
                                        text.error().Message());
  return text;
}

// Fields are stored one by one, so after an error `info` may be half filled; both callers then
// drop it.
base::Result<> DecodeDevice(const base::Json& v, DevInfo* info) {
  if (!v.is_object()) return base::JsonTypeMismatch("", v, "devmapper.devInfo");
  int64_t id = info->DeviceID;
  TRY(base::ReadField(v, "device_id", &id));
  TRY(base::ReadField(v, "size", &info->Size));
  TRY(base::ReadField(v, "transaction_id", &info->TransactionID));
  TRY(base::ReadField(v, "initialized", &info->Initialized));
  TRY(base::ReadField(v, "deleted", &info->Deleted));
  // Kept wide here so that an out-of-range ID is seen and refused.
  if (id < INT32_MIN || id > INT32_MAX) {
    // A plain cast would turn 4294967297 into 1, which may be another device's ID. -1 is refused
    // by the look-up instead.
    info->DeviceID = -1;
  } else {
    // This only fits the int; whether the ID is within the range of the bitmap is tested in
    // lookupDevice.
    info->DeviceID = static_cast<int>(id);
  }
  return base::Ok();
}

}  // namespace

// Names starting with a dot or ending in ".migrated" are refused because loading at start skips
// such files: a device saved under one would be missing after the next start. The empty hash is
// valid, as the base device's.
bool ValidHash(const std::string& hash) {
  if (hash.empty()) return true;
  // The files of the set share the directory with the device files, and
  // "base" names the base device's: a hash spelled like one of them would
  // take its place.
  return base::IsPathElement(hash) && hash != "base" && hash != "deviceset-metadata" &&
         hash != "transaction-metadata" && hash[0] != '.' && !hash.ends_with(".migrated");
}

// With the prefix "p", the hash "layer" gives "p-layer" and the empty one "p-base". `devices` must
// be set before this is called; the code that makes a DevInfo here does so right away.
std::string DevInfo::Name() const { return devices->devicePrefix_ + "-" + FileName(Hash); }

std::string DevInfo::DevName() const { return devices->mapperDir_ + "/" + Name(); }

// Reading, saving and removing a record all get their path here, so the check on the hash holds
// for each of them, including hashes that come from the old metadata file.
base::Result<std::string> DeviceSet::metadataFile(const std::string& hash) const {
  if (!ValidHash(hash)) {
    return base::Error::From(ErrInvalidLayerID)
        .Wrapf("devmapper: device hash {} cannot name a device file", base::Quote(hash));
  }
  return metadataDir() + "/" + FileName(hash);
}

// A pool given by the user is used under its own name; otherwise the set's own pool is named after
// the prefix.
std::string DeviceSet::getPoolName() const {
  return thinPoolDevice_.empty() ? devicePrefix_ + "-pool" : thinPoolDevice_;
}

std::string DeviceSet::getPoolDevName() const { return mapperDir_ + "/" + getPoolName(); }

// The data goes to a temporary file in the metadata directory, is synced, and is then renamed over
// the target. A crash leaves either the old file or the new one, not a half-written one. A
// temporary file that stays behind starts with a dot and is therefore skipped at start.
base::Result<> DeviceSet::writeMetaFile(const std::string& data, const std::string& path) {
  // The generator is not synchronized, so each thread has its own.
  static thread_local std::mt19937_64 random(std::random_device{}());
  std::string tmp;
  base::Fd f;
  // O_EXCL makes a name that is already taken fail rather than be overwritten, and another number
  // is tried.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = metadataDir() + "/.tmp" + std::to_string(random() % 1000000000);
    auto opened = base::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    // Errors other than a taken name won't go away by retrying. The last attempt returns here as
    // well, so the loop is only left with an open file.
    if (!opened.error().IsExist() || attempt == 9999) {
      return base::Error::Format("devmapper: Error creating metadata file: {}",
                                 opened.error().Message());
    }
  }
  if (auto r = base::WriteAll(f.get(), data); !r) {
    return base::Error::Format("devmapper: Error writing metadata to {}: {}", tmp,
                               r.error().Message());
  }
  // Must come before the rename: otherwise a power loss could leave the final name pointing at
  // data that never reached the disk.
  if (::fsync(f.get()) != 0) {
    return base::Error::Format("devmapper: Error syncing metadata file {}: {}", tmp,
                               base::Error::FromErrno().Message());
  }
  // Some file systems report a failed write only at close, so this is checked too before the old
  // file is replaced.
  if (auto r = f.Close(); !r) {
    return base::Error::Format("devmapper: Error closing metadata file {}: {}", tmp,
                               r.error().Message());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Error::Format("devmapper: Error committing metadata file {}: {}", tmp,
                               base::Error::FromErrno().Message());
  }
  return base::Ok();
}

base::Result<> DeviceSet::saveMetadata(DevInfo& info) {
  std::string path = TRY(metadataFile(info.Hash));
  std::string text = TRY(EncodeDevice(info));
  return writeMetaFile(text, path);
}

base::Result<> DeviceSet::removeMetadata(const std::string& hash) {
  std::string path = TRY(metadataFile(hash));
  if (auto r = base::RemoveAll(path); !r) {
    return base::Error::Format("devmapper: Error removing metadata file {}: {}", path,
                               r.error().Message());
  }
  return base::Ok();
}

// Looks in the map first and reads the record from disk only if it isn't there. The caller must
// hold the lock, since a hit on disk changes the map. The reason for a failure goes to the log;
// the caller just gets "Unknown device".
base::Result<std::shared_ptr<DevInfo>> DeviceSet::lookupDevice(const std::string& hash) {
  if (auto it = Devices_.find(hash); it != Devices_.end()) return it->second;
  std::shared_ptr<DevInfo> info;
  if (auto path = metadataFile(hash); path) {
    auto text = base::ReadFile(*path);
    if (!text) {
      base::log::Debugf("devmapper: Failed to read {} with err: {}", *path, text.error().Message());
    } else {
      auto loaded = std::make_shared<DevInfo>();
      loaded->Hash = hash;
      loaded->devices = this;
      auto json = base::ParseJson(*text);
      base::Result<> decoded = json ? DecodeDevice(*json, loaded.get()) : json.error();
      if (!decoded) {
        base::log::Debugf("devmapper: Failed to unmarshal devInfo from {} with err: {}", *path,
                          decoded.error().Message());
      } else if (loaded->DeviceID < 0 || loaded->DeviceID > kMaxDeviceID) {
        // The ID is later used as an index into the bitmap, which has no bounds check of its own,
        // so a record outside the range must not get into the map.
        base::log::Errorf("devmapper: Ignoring Invalid DeviceId={}", loaded->DeviceID);
      } else {
        info = loaded;
        // Only a record that was read and checked in full is kept, so a failed look-up tries the
        // file again next time.
        Devices_[hash] = info;
      }
    }
  }
  if (!info) return base::Error::Format("devmapper: Unknown device {}", hash);
  return info;
}

// For callers that don't hold the lock; code that already has it calls lookupDevice directly.
base::Result<std::shared_ptr<DevInfo>> DeviceSet::lookupDeviceWithLock(const std::string& hash) {
  std::lock_guard lock(mu_);
  return lookupDevice(hash);
}

base::Result<std::shared_ptr<DevInfo>> DeviceSet::registerDevice(int id, const std::string& hash,
                                                                 uint64_t size,
                                                                 uint64_t transaction_id) {
  base::log::Debugf("devmapper: registerDevice({}, {})", id, hash);
  // Run only for its check: an unusable hash is refused before the map is touched.
  TRY(metadataFile(hash));
  auto info = std::make_shared<DevInfo>();
  info->Hash = hash;
  info->DeviceID = id;
  info->Size = size;
  info->TransactionID = transaction_id;
  info->Initialized = false;
  info->devices = this;
  Devices_[hash] = info;
  // The map and the disk have to agree, so the new entry is taken out again if its record can't be
  // saved.
  if (auto r = saveMetadata(*info); !r) {
    Devices_.erase(hash);
    return r.error();
  }
  return info;
}

// The ID serves the log only. Its bit in the map stays set until markDeviceIDFree is called for
// it.
base::Result<> DeviceSet::unregisterDevice(int id, const std::string& hash) {
  base::log::Debugf("devmapper: unregisterDevice({}, {})", id, hash);
  Devices_.erase(hash);
  if (auto r = removeMetadata(hash); !r) {
    base::log::Debugf("devmapper: Error removing metadata: {}", r.error().Message());
    return r.error();
  }
  return base::Ok();
}

// One bit per ID, set when used: ID 19 is in byte 2, bit 3, mask 0x08. The ID must lie between 0
// and kMaxDeviceID, as nothing is checked here or in the two functions below.
bool DeviceSet::isDeviceIDFree(int id) const {
  return (deviceIDMap_[static_cast<size_t>(id) / 8] & (1u << (id % 8))) == 0;
}

void DeviceSet::markDeviceIDUsed(int id) {
  deviceIDMap_[static_cast<size_t>(id) / 8] |= static_cast<uint8_t>(1u << (id % 8));
}

void DeviceSet::markDeviceIDFree(int id) {
  // The complement is computed on a whole unsigned int and cut down to a byte: for ID 19 the mask
  // 0x08 becomes 0xF7, which clears that bit and keeps the other seven.
  deviceIDMap_[static_cast<size_t>(id) / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
}

base::Result<int> DeviceSet::getNextFreeDeviceID() {
  // Cyclic from the last ID handed out, so that a freed ID is not reused
  // at once.
  NextDeviceID_ = (NextDeviceID_ + 1) & kMaxDeviceID;
  // `tried` counts the IDs passed over, so the search ends after one full round. Masking wraps to
  // 0 after the last ID, which works only because kMaxDeviceID has all its low bits set.
  for (int tried = 0; tried <= kMaxDeviceID;) {
    // Eight used IDs at a time where a whole byte of the map is full; the
    // ID count is a multiple of eight, so a step never crosses the wrap.
    if (NextDeviceID_ % 8 == 0 && deviceIDMap_[static_cast<size_t>(NextDeviceID_) / 8] == 0xFF) {
      // At ID 16 with byte 2 full, the next one looked at is 24. The test for a multiple of eight
      // matters: from 19, a jump would skip IDs of the next byte unseen.
      tried += 8;
      NextDeviceID_ = (NextDeviceID_ + 8) & kMaxDeviceID;
      continue;
    }
    if (isDeviceIDFree(NextDeviceID_)) {
      // Marked at once, before the pool is asked for the device, so a second call can't return the
      // same ID.
      markDeviceIDUsed(NextDeviceID_);
      return NextDeviceID_;
    }
    ++tried;
    NextDeviceID_ = (NextDeviceID_ + 1) & kMaxDeviceID;
  }
  return base::Error::New("devmapper: Unable to find a free device ID");
}

// Only sets bits and clears none, and sees only what is in the map, so the device records must
// have been loaded before. The look-up has already checked that their IDs are in range.
void DeviceSet::constructDeviceIDMap() {
  base::log::Debugf("devmapper: constructDeviceIDMap()");
  for (const auto& [hash, info] : Devices_) {
    markDeviceIDUsed(info->DeviceID);
    base::log::Debugf("devmapper: Added deviceId={} to DeviceIdMap", info->DeviceID);
  }
  base::log::Debugf("devmapper: constructDeviceIDMap() END");
}

namespace {

// Calls `fn` with the path and name of every file below `dir`, in lexical
// order, depth first; an entry that cannot be read is logged and skipped.
base::Result<> WalkFiles(const std::string& dir,
                         const std::function<base::Result<>(const std::string& path,
                                                             const std::string& name)>& fn) {
  // A directory that can't be opened, a missing one included, counts as empty and is not an error.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    base::log::Debugf("devmapper: Can't walk the file {}", dir);
    return base::Ok();
  }
  // All names are read and the directory closed before anything is called, so `fn` may create or
  // remove files here, and no descriptor stays open while going deeper.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat doesn't follow links: a link to a directory is handed to `fn` like a file, so links
    // can't lead the walk in circles.
    if (::lstat(path.c_str(), &st) != 0) {
      base::log::Debugf("devmapper: Can't walk the file {}", path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      TRY(WalkFiles(path, fn));
      continue;
    }
    // Unlike an unreadable entry, an error from `fn` ends the whole walk, through all levels.
    TRY(fn(path, name));
  }
  return base::Ok();
}

}  // namespace

base::Result<> DeviceSet::loadDeviceFilesOnStart() {
  base::log::Debugf("devmapper: loadDeviceFilesOnStart()");
  auto r = WalkFiles(metadataDir(), [this](const std::string& path,
                                           const std::string& name) -> base::Result<> {
    // These are the names ValidHash refuses, apart from "base", which is a device's and is loaded.
    if (name.ends_with(".migrated") || name.starts_with(".") || name == "deviceset-metadata" ||
        name == "transaction-metadata") {
      base::log::Debugf("devmapper: Skipping file {}", path);
      return base::Ok();
    }
    base::log::Debugf("devmapper: Loading data for file {}", path);
    // The reverse of FileName.
    std::string hash = name == "base" ? "" : name;
    // The look-up is made for its side effect of putting the device in the map. A record that
    // can't be used stops the start here, because its ID would be missing from the bitmap and
    // could be handed out again.
    if (auto found = lookupDevice(hash); !found) {
      return base::Error::Format("devmapper: Error looking up device {}:{}", hash,
                                 found.error().Message());
    }
    return base::Ok();
  });
  base::log::Debugf("devmapper: loadDeviceFilesOnStart() END");
  return r;
}

// Turns the old single file into one record per device. It fills only the directory, not the map;
// the records get there through the usual look-up.
base::Result<> DeviceSet::migrateOldMetaData() {
  auto text = base::ReadFile(oldMetadataFile());
  if (!text) {
    if (text.error().IsNotExist()) return base::Ok();
    return text.error();
  }
  base::Json json = TRY(base::ParseJson(*text));
  if (!json.is_object()) return base::JsonTypeMismatch("", json, "devmapper.metaData");
  if (const base::Json* devices = base::FindMember(json, "Devices");
      devices != nullptr && !devices->is_null()) {
    if (!devices->is_object()) return base::JsonTypeMismatch("Devices", *devices, "map");
    for (const auto& [hash, value] : devices->items()) {
      if (value.is_null()) continue;
      DevInfo info;
      info.Hash = hash;
      info.devices = this;
      // An error here or in saving returns before the rename, so the old file stays in place under
      // its name.
      TRY(DecodeDevice(value, &info));
      TRY(saveMetadata(info));
    }
  }
  // Done last: after a crash before this point the old file is still found, and the next start
  // writes the same records once more. Afterwards the new name keeps it from being migrated again.
  if (::rename(oldMetadataFile().c_str(), (oldMetadataFile() + ".migrated").c_str()) != 0) {
    return base::Error::FromErrno("rename " + oldMetadataFile());
  }
  return base::Ok();
}

// --- transactions ---

base::Result<> DeviceSet::openTransaction(const std::string& hash, int id) {
  // The record is on disk, one ahead of the pool, before the pool is changed. With the pool at 5
  // it says 6; closing moves the pool to 6. A start that finds 6 against 5 knows the change was
  // cut short, and 6 against 6 that it was completed.
  transaction_.OpenTransactionID = TransactionID_ + 1;
  transaction_.DeviceIDHash = hash;
  transaction_.DeviceID = id;
  if (auto r = saveTransactionMetaData(); !r) {
    return base::Error::Format("devmapper: Error saving transaction metadata: {}",
                               r.error().Message());
  }
  return base::Ok();
}

base::Result<> DeviceSet::refreshTransaction(int id) {
  // For an ID replaced within the same transaction, so the transaction ID stays. It must be saved
  // before the pool is asked for the new ID, or a roll-back would delete the device with the old
  // one.
  transaction_.DeviceID = id;
  if (auto r = saveTransactionMetaData(); !r) {
    return base::Error::Format("devmapper: Error saving transaction metadata: {}",
                               r.error().Message());
  }
  return base::Ok();
}

base::Result<> DeviceSet::closeTransaction() {
  // If this fails, the record stays ahead of the pool, and the next start treats the transaction
  // as interrupted.
  if (auto r = updatePoolTransactionID(); !r) {
    base::log::Debugf("devmapper: Failed to close Transaction");
    return r.error();
  }
  return base::Ok();
}

base::Result<> DeviceSet::updatePoolTransactionID() {
  // Both the old and the new ID are sent; the thin pool refuses the change if the old one isn't
  // its current ID.
  if (auto r = dm::SetTransactionID(getPoolDevName(), TransactionID_,
                                    transaction_.OpenTransactionID);
      !r) {
    return base::Error::Format("devmapper: Error setting devmapper transaction ID: {}",
                               r.error().Message());
  }
  // Advanced only once the pool has accepted, so this field keeps matching the pool.
  TransactionID_ = transaction_.OpenTransactionID;
  return base::Ok();
}

base::Result<> DeviceSet::saveTransactionMetaData() {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("open_transaction_id", transaction_.OpenTransactionID);
  w.Field("device_hash", transaction_.DeviceIDHash);
  w.Field("device_id", transaction_.DeviceID);
  w.EndObject();
  auto text = w.Finish();
  if (!text) {
    return base::Error::Format("devmapper: Error encoding metadata to json: {}",
                               text.error().Message());
  }
  // The file is left in place when the transaction is closed; with its ID equal to the pool's it
  // then asks for nothing.
  return writeMetaFile(*text, transactionMetaFile());
}

base::Result<> DeviceSet::removeTransactionMetaData() { return base::RemoveAll(transactionMetaFile()); }

base::Result<> DeviceSet::loadTransactionMetaData() {
  auto text = base::ReadFile(transactionMetaFile());
  if (!text) {
    // No transaction file: nothing was ever left open.
    if (text.error().IsNotExist()) {
      // Equal IDs make processPendingTransaction return without a roll-back.
      transaction_.OpenTransactionID = TransactionID_;
      return base::Ok();
    }
    return text.error();
  }
  // A damaged record keeps the values it has; the comparison with the pool
  // decides what to do.
  if (auto json = base::ParseJson(*text); json && json->is_object()) {
    // Read into a copy that is taken over only if all three fields are good, so that a transaction
    // ID is not paired with another record's device.
    Transaction t = transaction_;
    int64_t id = t.DeviceID;
    if (base::ReadField(*json, "open_transaction_id", &t.OpenTransactionID) &&
        base::ReadField(*json, "device_hash", &t.DeviceIDHash) &&
        base::ReadField(*json, "device_id", &id) && id >= INT32_MIN && id <= INT32_MAX) {
      t.DeviceID = static_cast<int>(id);
      transaction_ = t;
    }
  }
  return base::Ok();
}

void DeviceSet::rollbackTransaction() {
  base::log::Debugf("devmapper: Rolling back open transaction: TransactionID={} hash={} device_id={}",
                    transaction_.OpenTransactionID, transaction_.DeviceIDHash,
                    transaction_.DeviceID);
  // A device ID that is out of range came from a damaged file: nothing of
  // it was made, and the bitmap has no bit for it.
  bool id_valid = transaction_.DeviceID >= 0 && transaction_.DeviceID <= kMaxDeviceID;
  // A failure is only logged: the process may have died after writing the record but before the
  // pool made the device, and then there is nothing to delete.
  if (auto r = dm::DeleteDevice(getPoolDevName(), transaction_.DeviceID); !r) {
    base::log::Errorf("devmapper: Unable to delete device: {}", r.error().Message());
  }
  if (auto r = removeMetadata(transaction_.DeviceIDHash); !r) {
    base::log::Errorf("devmapper: Unable to remove metadata: {}", r.error().Message());
  } else {
    // The record loaded at start would otherwise still name the deleted
    // thin device, and its freed ID could be handed out twice.
    Devices_.erase(transaction_.DeviceIDHash);
    // Freed only when the record file is gone. While it remains it still claims the ID, so the bit
    // is left set.
    if (id_valid) markDeviceIDFree(transaction_.DeviceID);
  }
  if (auto r = removeTransactionMetaData(); !r) {
    base::log::Errorf("devmapper: Unable to remove transaction meta file {}: {}",
                      transactionMetaFile(), r.error().Message());
  }
}

// TransactionID_ must already hold the pool's ID, as the comparison with the record decides
// everything here.
base::Result<> DeviceSet::processPendingTransaction() {
  TRY(loadTransactionMetaData());
  if (transaction_.OpenTransactionID == TransactionID_) return base::Ok();
  // The pool is further on than the record, so the record tells nothing about a change in
  // progress. Nothing is undone, and the start goes on.
  if (transaction_.OpenTransactionID < TransactionID_) {
    base::log::Errorf("devmapper: Open Transaction id {} is less than pool transaction id {}",
                      transaction_.OpenTransactionID, TransactionID_);
    return base::Ok();
  }
  rollbackTransaction();
  // In memory the transaction now counts as closed; the next openTransaction uses the same number
  // again.
  transaction_.OpenTransactionID = TransactionID_;
  return base::Ok();
}

base::Result<> DeviceSet::saveDeviceSetMetaData() {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("next_device_id", NextDeviceID_);
  w.Field("BaseDeviceUUID", BaseDeviceUUID_);
  w.Field("BaseDeviceFilesystem", BaseDeviceFilesystem_);
  w.EndObject();
  auto text = w.Finish();
  if (!text) {
    return base::Error::Format("devmapper: Error encoding metadata to json: {}",
                               text.error().Message());
  }
  return writeMetaFile(*text, deviceSetMetaFile());
}

base::Result<> DeviceSet::loadDeviceSetMetaData() {
  auto text = base::ReadFile(deviceSetMetaFile());
  if (!text) {
    // No file yet, as with a new set: the fields keep their initial values.
    if (text.error().IsNotExist()) return base::Ok();
    return text.error();
  }
  base::Json json = TRY(base::ParseJson(*text));
  if (!json.is_object()) return base::JsonTypeMismatch("", json, "devmapper.DeviceSet");
  // Read as 64 bits and masked below, so an odd number in the file can't leave the range:
  // kMaxDeviceID + 1 becomes 0, and -1 becomes kMaxDeviceID.
  int64_t next = NextDeviceID_;
  TRY(base::ReadField(json, "next_device_id", &next));
  TRY(base::ReadField(json, "BaseDeviceUUID", &BaseDeviceUUID_));
  TRY(base::ReadField(json, "BaseDeviceFilesystem", &BaseDeviceFilesystem_));
  // The search for a free ID starts after it; keep it inside the ID range.
  NextDeviceID_ = static_cast<int>(next & kMaxDeviceID);
  return base::Ok();
}

}  // namespace storage::drivers::devmapper
