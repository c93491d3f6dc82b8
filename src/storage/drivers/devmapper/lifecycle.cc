// Thin devices from creation to deletion: snapshots inside transactions,
// activation on demand, mounting, deactivation at once or deferred,
// deletion at once or by the deletion worker, and Shutdown.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/internal/helpers.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/units/units.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

namespace {

std::string Lower(std::string s) {
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty side adds no comma, so "nouuid" and "" give "nouuid", not "nouuid,".
std::string JoinOptions(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "," + b;
}

}  // namespace

// The caller must hold mu_, and holds it again on return. In between, other threads may change the
// set, so whatever was read under mu_ before the pause may be stale afterwards. The retry loops
// below keep only a device name across it.
void DeviceSet::PauseUnlocked() {
  mu_.unlock();
  std::this_thread::sleep_for(tuning_.retry_pause);
  mu_.lock();
}

// Keys match in either case, so "Size" works like "size". A result of 0 means that no size was
// asked for, which AddDevice turns into the base's size.
base::Result<uint64_t> parseStorageOpt(const StorageOptions& options) {
  uint64_t size = 0;
  for (const auto& [key, value] : options) {
    std::string k = Lower(key);
    if (k != "size") return base::Error::Format("Unknown option {}", k);
    size = static_cast<uint64_t>(TRY(pkg::units::ParseSize(value)));
  }
  return size;
}

// Tells the type from the magic bytes on the device itself, so the device must be active. All the
// candidates are checked in one buffer read from offset 0.
base::Result<std::string> ProbeFsType(const std::string& path) {
  struct Magic {
    const char* type;
    std::string_view magic;
    size_t offset;
  };
  static const Magic kMagics[] = {
      {"btrfs", "_BHRfS_M", 65600},
      {"ext4", std::string_view("\x53\xEF", 2), 1080},
      {"xfs", "XFSB", 0},
  };
  // Long enough for the farthest magic: btrfs has 8 bytes at 65600, so the read must reach 65608.
  constexpr size_t kLen = 65600 + 8;
  base::Fd f = TRY(base::Open(path, O_RDONLY));
  std::string buf(kLen, '\0');
  ssize_t n = ::read(f.get(), buf.data(), kLen);
  if (n < 0) return base::Error::FromErrno("read " + path);
  // A device shorter than kLen fails here even if it holds the ext4 or xfs magic, which lie much
  // nearer the start.
  if (static_cast<size_t>(n) != kLen) {
    return base::Error::Format("devmapper: unable to detect filesystem type of {}, short read",
                               path);
  }
  for (const Magic& m : kMagics) {
    if (std::string_view(buf).substr(m.offset, m.magic.size()) == m.magic) return m.type;
  }
  return base::Error::Format("devmapper: Unknown filesystem type on {}", path);
}

// --- activation and deactivation ---

base::Result<> DeviceSet::activateDeviceIfNeeded(DevInfo& info, bool ignore_deleted) {
  base::log::Debugf("devmapper: activateDeviceIfNeeded({})", info.Hash);
  // issueDiscard passes ignore_deleted, since it has to activate a device that is already marked
  // in order to discard its blocks.
  if (info.Deleted && !ignore_deleted) {
    return base::Error::Format("devmapper: Can't activate device {} as it is marked for deletion",
                               info.Hash);
  }
  // This comes before the existence check: a device waiting for deferred removal still exists, so
  // the check would accept it, and the kernel would then remove it once its last user closes it.
  if (auto r = cancelDeferredRemoval(info); !r) {
    return base::Error::Format("devmapper: Device Deferred Removal Cancellation Failed: {}",
                               r.error().Message());
  }
  // A failed query is not an error here; it leads to an activation attempt, whose own result is
  // then returned.
  if (auto devinfo = dm::GetInfo(info.Name()); devinfo && devinfo->Exists != 0) {
    return base::Ok();
  }
  return dm::ActivateDevice(getPoolDevName(), info.Name(), info.DeviceID, info.Size);
}

base::Result<> DeviceSet::cancelDeferredRemoval(DevInfo& info) {
  if (!deferredRemove_) return base::Ok();
  std::string name = info.Name();
  base::log::Debugf("devmapper: cancelDeferredRemoval START({})", name);
  base::ScopeGuard end([&] { base::log::Debugf("devmapper: cancelDeferredRemoval END({})", name); });
  // Returns early only when the query succeeds and shows no pending removal. If the query fails,
  // the cancellation is tried anyway.
  if (auto devinfo = dm::GetInfoWithDeferred(name); devinfo && devinfo->DeferredRemove == 0) {
    return base::Ok();
  }
  base::Result<> last = base::Ok();
  for (int i = 0; i < 100; ++i) {
    last = dm::CancelDeferredRemove(name);
    if (last) return base::Ok();
    // Already gone: nothing left to cancel.
    if (last.error().Is(dm::ErrNoSuchDevice)) return base::Ok();
    // Only a busy device is worth another try. Any other error ends the loop at once, and after
    // 100 busy answers the last one is returned.
    if (!last.error().Is(dm::ErrDeviceBusy)) return last;
    PauseUnlocked();
  }
  return last;
}

// An inactive device counts as success, so calling this twice does no harm. The caller must hold
// mu_, because removeDevice may release it for a while.
base::Result<> DeviceSet::deactivateDevice(DevInfo& info) {
  base::log::Debugf("devmapper: deactivateDevice({})", info.Hash);
  base::ScopeGuard end([&] { base::log::Debugf("devmapper: deactivateDevice END({})", info.Hash); });
  dm::Info devinfo = TRY(dm::GetInfo(info.Name()));
  if (devinfo.Exists == 0) return base::Ok();
  // The kernel takes over a deferred removal, so this can succeed while the device is still open
  // and active. activateDeviceIfNeeded undoes such a pending removal when the device is needed
  // again.
  if (deferredRemove_) return dm::RemoveDeviceDeferred(info.Name());
  return removeDevice(info.Name());
}

base::Result<> DeviceSet::removeDevice(const std::string& name) {
  base::log::Debugf("devmapper: removeDevice START({})", name);
  base::ScopeGuard end([&] { base::log::Debugf("devmapper: removeDevice END({})", name); });
  base::Result<> last = base::Ok();
  // Up to 200 attempts, with a pause after each busy answer, so the wait grows with
  // tuning_.retry_pause. Errors other than busy are returned immediately.
  for (int i = 0; i < 200; ++i) {
    last = dm::RemoveDevice(name);
    if (last) return base::Ok();
    if (!last.error().Is(dm::ErrDeviceBusy)) return last;
    // The device may still be closing; the set is free for others
    // meanwhile, this device is not (its caller holds its lock).
    PauseUnlocked();
  }
  return last;
}

// Removes the pool with a single plain attempt, neither retried nor deferred, so the thin devices
// on it have to be gone first.
base::Result<> DeviceSet::deactivatePool() {
  base::log::Debugf("devmapper: deactivatePool()");
  base::ScopeGuard end([] { base::log::Debugf("devmapper: deactivatePool END"); });
  std::string dev = getPoolDevName();
  dm::Info info = TRY(dm::GetInfo(dev));
  if (info.Exists != 0) TRY(dm::RemoveDevice(dev));
  // A query that still succeeds after the removal means the pool device is still there. That is
  // only logged and does not fail the call.
  if (auto deps = dm::GetDeps(dev); deps) {
    base::log::Warnf("devmapper: device {} still has {} active dependents", dev, deps->Count);
  }
  return base::Ok();
}

// --- creation ---

base::Result<std::shared_ptr<DevInfo>> DeviceSet::createRegisterDevice(const std::string& hash) {
  // Takes mu_ itself, unlike createRegisterSnapDevice, which runs under the lock that AddDevice
  // holds.
  std::lock_guard lock(mu_);
  int id = TRY(getNextFreeDeviceID());
  // The steps run in a fixed order: reserve an ID, open the transaction, create the device in the
  // pool, register it, close the transaction. A failing step undoes the earlier ones, so that the
  // ID can be handed out again.
  if (auto r = openTransaction(hash, id); !r) {
    base::log::Debugf("devmapper: Error opening transaction hash = {} deviceID = {}", hash, id);
    markDeviceIDFree(id);
    return r.error();
  }
  for (;;) {
    auto created = dm::CreateDevice(getPoolDevName(), id);
    if (created) break;
    if (dm::DeviceIDExists(created.error())) {
      // The pool knows an ID that no record names (a crash between the two
      // steps of another version, say): leave it used and take the next.
      base::log::Errorf("devmapper: Device ID {} exists in pool but it is supposed to be unused",
                        id);
      // If the pool already has ID 7, for example, 7 stays reserved, the next free ID is taken and
      // the open transaction is updated to name that one before the retry.
      id = TRY(getNextFreeDeviceID());
      (void)refreshTransaction(id);
      continue;
    }
    base::log::Debugf("devmapper: Error creating device: {}", created.error().Message());
    markDeviceIDFree(id);
    return created.error();
  }
  base::log::Debugf("devmapper: Registering device (id {}) with FS size {}", id, baseFsSize_);
  auto info = registerDevice(id, hash, baseFsSize_, transaction_.OpenTransactionID);
  if (!info) {
    (void)dm::DeleteDevice(getPoolDevName(), id);
    markDeviceIDFree(id);
    return info.error();
  }
  // Undone in reverse: the record goes first, then the pool's device, and the ID is freed last, so
  // that it is not free while either still uses it. Errors of the undoing are dropped in favour of
  // the one that caused it.
  if (auto r = closeTransaction(); !r) {
    (void)unregisterDevice(id, hash);
    (void)dm::DeleteDevice(getPoolDevName(), id);
    markDeviceIDFree(id);
    return r.error();
  }
  return info;
}

base::Result<> DeviceSet::createRegisterSnapDevice(const std::string& hash, DevInfo& base,
                                                   uint64_t size) {
  // Checked before an ID is reserved, so a full pool is refused with nothing to undo.
  TRY(poolHasFreeSpace());
  int id = TRY(getNextFreeDeviceID());
  if (auto r = openTransaction(hash, id); !r) {
    base::log::Debugf("devmapper: Error opening transaction hash = {} deviceID = {}", hash, id);
    markDeviceIDFree(id);
    return r.error();
  }
  for (;;) {
    // The snapshot needs the base's active name as well as its ID. The caller holds the base's
    // lock, so the methods that take it cannot mount, unmount or delete the base meanwhile.
    auto created = dm::CreateSnapDevice(getPoolDevName(), id, base.Name(), base.DeviceID);
    if (created) break;
    if (dm::DeviceIDExists(created.error())) {
      base::log::Errorf("devmapper: Device ID {} exists in pool but it is supposed to be unused",
                        id);
      id = TRY(getNextFreeDeviceID());
      (void)refreshTransaction(id);
      continue;
    }
    base::log::Debugf("devmapper: Error creating snap device: {}", created.error().Message());
    markDeviceIDFree(id);
    return created.error();
  }
  // The record gets the requested size, which may exceed the base's. Activation later uses this
  // size, which is what gives growFS room to grow into.
  if (auto info = registerDevice(id, hash, size, transaction_.OpenTransactionID); !info) {
    (void)dm::DeleteDevice(getPoolDevName(), id);
    markDeviceIDFree(id);
    base::log::Debugf("devmapper: Error registering device: {}", info.error().Message());
    return info.error();
  }
  if (auto r = closeTransaction(); !r) {
    (void)unregisterDevice(id, hash);
    (void)dm::DeleteDevice(getPoolDevName(), id);
    markDeviceIDFree(id);
    return r.error();
  }
  return base::Ok();
}

// Makes `hash` a snapshot of `base_hash`, grown if a larger size is asked for. An empty base_hash
// names the base device.
base::Result<> DeviceSet::AddDevice(const std::string& hash, const std::string& base_hash,
                                    const StorageOptions& options) {
  base::log::Debugf("devmapper: AddDevice(hash={} basehash={})", hash, base_hash);
  base::ScopeGuard end([&] {
    base::log::Debugf("devmapper: AddDevice(hash={} basehash={}) END", hash, base_hash);
  });
  // The empty hash belongs to the base device, so a new layer may not use it.
  if (hash.empty() || !ValidHash(hash)) {
    return base::Error::From(ErrInvalidLayerID)
        .Wrapf("devmapper: device hash {} cannot name a device", base::Quote(hash));
  }
  std::shared_ptr<DevInfo> base = TRY(lookupDeviceWithLock(base_hash));
  if (base->Deleted) {
    return base::Error::Format("devmapper: Base device {} has been marked for deferred deletion",
                               base_hash);
  }
  // Lock order is the device's lock, then mu_, as in DeleteDevice, MountDevice and UnmountDevice.
  // Taking them the other way round could deadlock.
  std::lock_guard base_lock(base->lock);
  std::lock_guard lock(mu_);
  // A device marked for deletion still occupies its hash until it is really deleted, hence the
  // Deleted flag in the message.
  if (auto existing = lookupDevice(hash); existing) {
    return base::Error::Format("devmapper: device {} already exists. Deleted={}", hash,
                               (*existing)->Deleted);
  }
  uint64_t size = TRY(parseStorageOpt(options));
  if (size == 0) size = base->Size;
  // The snapshot starts with the base's file system, which is only ever grown here. With a 10 GiB
  // base, no size gives 10 GiB and no growth, 20 GiB makes a snapshot that is then grown, and 5
  // GiB is refused.
  if (size < base->Size) {
    return base::Error::Format("devmapper: Container size cannot be smaller than {}",
                               pkg::units::HumanSize(static_cast<double>(base->Size)));
  }
  TRY(createRegisterSnapDevice(hash, *base, size));
  if (size > base->Size) {
    std::shared_ptr<DevInfo> info = TRY(lookupDevice(hash));
    if (auto grown = growFS(*info); !grown) {
      // A device whose file system is smaller than asked for is not the
      // layer the caller wanted: it goes again rather than stay behind,
      // unknown to the caller, under the layer's ID.
      if (auto undone = deleteDevice(*info, true); !undone) {
        base::log::Errorf("devmapper: Error removing device {} that could not be grown: {}", hash,
                          undone.error().Message());
      }
      return grown.error();
    }
  }
  return base::Ok();
}

// --- deletion ---

base::Result<> DeviceSet::issueDiscard(DevInfo& info) {
  base::log::Debugf("devmapper: issueDiscard(device: {}). START", info.Hash);
  base::ScopeGuard end(
      [&] { base::log::Debugf("devmapper: issueDiscard(device: {}). END", info.Hash); });
  // Discards go through the device node, so the device must be active. deleteDevice deactivates it
  // again right after.
  TRY(activateDeviceIfNeeded(info, true));
  dm::Info devinfo = TRY(dm::GetInfo(info.Name()));
  // Discarding throws the blocks' contents away, which must not happen under somebody who has the
  // device open.
  if (devinfo.OpenCount != 0) {
    base::log::Debugf("devmapper: Device: {} is in use. OpenCount={}. Not issuing discards.",
                      info.Hash, devinfo.OpenCount);
    return base::Ok();
  }
  // A failed discard is no reason to keep the device, so it is logged and the deletion goes on.
  if (auto r = dm::BlockDeviceDiscard(info.DevName()); !r) {
    base::log::Debugf("devmapper: Error discarding block on device: {} (ignoring)",
                      r.error().Message());
  }
  return base::Ok();
}

// The flag is saved so that the mark outlives the process. If saving fails the flag is taken back,
// which keeps memory in step with the disk.
base::Result<> DeviceSet::markForDeferredDeletion(DevInfo& info) {
  if (info.Deleted) return base::Ok();
  base::log::Debugf("devmapper: Marking device {} for deferred deletion.", info.Hash);
  info.Deleted = true;
  if (auto r = saveMetadata(info); !r) {
    info.Deleted = false;
    return r.error();
  }
  // Counted only when the mark is first set. Later attempts on a device that is still busy return
  // at the top, so the counter stays equal to the number of marked devices.
  ++nrDeletedDevices_;
  return base::Ok();
}

// Deletes the device from the pool and drops its record, or, if the pool says busy, may only mark
// it. The device should be deactivated before this.
base::Result<> DeviceSet::deleteTransaction(DevInfo& info, bool sync_delete) {
  if (auto r = openTransaction(info.Hash, info.DeviceID); !r) {
    base::log::Debugf("devmapper: Error opening transaction hash = {} deviceId = {}", info.Hash,
                      info.DeviceID);
    return r.error();
  }
  // The pool's transaction ID moves on whatever the deletion's outcome.
  base::ScopeGuard close([this] { (void)closeTransaction(); });
  auto deleted = dm::DeleteDevice(getPoolDevName(), info.DeviceID);
  if (deleted) {
    // The ID is freed last. If the record cannot be removed, the ID stays reserved, so no new
    // device can get an ID that an old record still names.
    TRY(unregisterDevice(info.DeviceID, info.Hash));
    if (info.Deleted) --nrDeletedDevices_;
    markDeviceIDFree(info.DeviceID);
    return base::Ok();
  }
  // Success here means only that the device is marked; the worker tries again later. With
  // sync_delete, or without deferredDelete_, busy is returned as an error instead.
  if (deleted.error().Is(dm::ErrDeviceBusy) && !sync_delete && deferredDelete_) {
    return markForDeferredDeletion(info);
  }
  base::log::Debugf("devmapper: Error deleting device: {}", deleted.error().Message());
  return deleted.error();
}

// The caller holds mu_. The order is discard, deactivate, delete: the discard needs an active
// device, the deletion an inactive one.
base::Result<> DeviceSet::deleteDevice(DevInfo& info, bool sync_delete) {
  if (doBlkDiscard_) (void)issueDiscard(info);
  if (auto r = deactivateDevice(info); !r) {
    base::log::Debugf("devmapper: Error deactivating device: {}", r.error().Message());
    return r.error();
  }
  return deleteTransaction(info, sync_delete);
}

base::Result<> DeviceSet::DeleteDevice(const std::string& hash, bool sync_delete) {
  base::log::Debugf("devmapper: DeleteDevice(hash={} syncDelete={}) START", hash, sync_delete);
  base::ScopeGuard end([&] {
    base::log::Debugf("devmapper: DeleteDevice(hash={} syncDelete={}) END", hash, sync_delete);
  });
  // The shared pointer keeps the DevInfo alive after it is unregistered. It is declared before the
  // guards, so its lock is released before the object can be destroyed.
  std::shared_ptr<DevInfo> info = TRY(lookupDeviceWithLock(hash));
  std::lock_guard device_lock(info->lock);
  std::lock_guard lock(mu_);
  return deleteDevice(*info, sync_delete);
}

// Adds to the counter without resetting it, so a second call would count the marked devices twice.
// It takes no lock itself.
void DeviceSet::countDeletedDevices() {
  for (const auto& [hash, info] : Devices_) {
    if (info->Deleted) ++nrDeletedDevices_;
  }
}

void DeviceSet::cleanupDeletedDevices() {
  // The marked devices are collected under mu_ and deleted after it is released, because
  // DeleteDevice takes the device's lock first and then mu_ itself.
  std::vector<std::shared_ptr<DevInfo>> deleted;
  {
    std::lock_guard lock(mu_);
    if (nrDeletedDevices_ == 0) return;
    for (const auto& [hash, info] : Devices_) {
      if (!info->Deleted) continue;
      base::log::Debugf("devmapper: Found deleted device {}.", hash);
      deleted.push_back(info);
    }
  }
  for (const auto& info : deleted) {
    // Not synchronous, so a device that is still busy keeps its mark and comes up again in the
    // worker's next round.
    if (auto r = DeleteDevice(info->Hash, false); !r) {
      base::log::Warnf("devmapper: Deletion of device {}, device_id={} failed:{}", info->Hash,
                       info->DeviceID, r.error().Message());
    }
  }
}

void DeviceSet::startDeviceDeletionWorker() {
  // Without deferred deletion no device gets marked, so no thread is needed. The joinable test
  // keeps a second call from replacing a running thread.
  if (!deferredDelete_ || worker_.joinable()) return;
  worker_ = std::thread([this] {
    base::log::Debugf("devmapper: Worker to cleanup deleted devices started");
    std::unique_lock lock(worker_mu_);
    for (;;) {
      // Returns true only once a stop is requested; a timeout gives false and starts a round. The
      // first cleanup therefore comes one full period after the start.
      if (worker_cv_.wait_for(lock, tuning_.deletion_worker_period, [this] { return worker_stop_; })) {
        return;
      }
      // Released during the cleanup so that a stop request can be set meanwhile. The next wait_for
      // tests the flag before sleeping, so the request is not missed.
      lock.unlock();
      cleanupDeletedDevices();
      lock.lock();
    }
  });
}

void DeviceSet::stopDeletionWorker() {
  {
    // Setting the flag under worker_mu_ closes the gap between the worker's test of it and its
    // sleep, where a notification would be lost.
    std::lock_guard lock(worker_mu_);
    worker_stop_ = true;
  }
  worker_cv_.notify_all();
  // Waits for a running round to end. That round may need mu_, so the caller must not hold it. A
  // thread cannot join itself, hence the ID test.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// --- mounting ---

base::Result<> DeviceSet::MountDevice(const std::string& hash, const std::string& path,
                                      const std::string&) {
  std::shared_ptr<DevInfo> info = TRY(lookupDeviceWithLock(hash));
  if (info->Deleted) {
    return base::Error::Format(
        "devmapper: Can't mount device {} as it has been marked for deferred deletion", info->Hash);
  }
  std::lock_guard device_lock(info->lock);
  std::lock_guard lock(mu_);
  if (auto r = activateDeviceIfNeeded(*info, false); !r) {
    return base::Error::Format("devmapper: Error activating devmapper device for '{}': {}", hash,
                               r.error().Message());
  }
  // Read from the device, not taken from BaseDeviceFilesystem_, so it has to follow the
  // activation.
  std::string fstype = TRY(ProbeFsType(info->DevName()));
  // A snapshot has the same xfs UUID as its base, and xfs refuses to mount a second file system
  // with a UUID already in use. With mountOptions_ "discard" the result is "nouuid,discard".
  std::string options = JoinOptions(fstype == "xfs" ? "nouuid" : "", mountOptions_);
  if (auto r = pkg::mount::Mount(info->DevName(), path, fstype, options); !r) {
    return base::Error::Format("devmapper: Error mounting '{}' on '{}': {}", info->DevName(), path,
                               r.error().Message());
  }
  return base::Ok();
}

base::Result<> DeviceSet::UnmountDevice(const std::string& hash, const std::string& path) {
  base::log::Debugf("devmapper: UnmountDevice(hash={})", hash);
  base::ScopeGuard end([&] { base::log::Debugf("devmapper: UnmountDevice(hash={}) END", hash); });
  std::shared_ptr<DevInfo> info = TRY(lookupDeviceWithLock(hash));
  std::lock_guard device_lock(info->lock);
  std::lock_guard lock(mu_);
  base::log::Debugf("devmapper: Unmount({})", path);
  // A lazy unmount succeeds even with files open, but the device then stays busy until they close.
  // The deactivation below deals with that by deferring or retrying. If the unmount fails, the
  // device is left active.
  if (::umount2(path.c_str(), MNT_DETACH) != 0) return base::Error::FromErrno();
  base::log::Debugf("devmapper: Unmount done");
  return deactivateDevice(*info);
}

// Any lookup failure reads as false. A device marked for deletion still has its record and so
// counts as present.
bool DeviceSet::HasDevice(const std::string& hash) {
  if (!ValidHash(hash)) return false;
  return lookupDeviceWithLock(hash).has_value();
}

// --- growing ---

base::Result<> DeviceSet::growFS(DevInfo& info) {
  if (auto r = activateDeviceIfNeeded(info, false); !r) {
    return base::Error::Format("Error activating devmapper device: {}", r.error().Message());
  }
  // The guards run in reverse order of declaration: unmount, remove the mount point, deactivate.
  // Each step depends on the one before, so keep the declarations in this order.
  base::ScopeGuard deactivate([&] { (void)deactivateDevice(info); });

  const std::string& mp = tuning_.grow_mount_point;
  struct stat st;
  bool made = false;
  if (::stat(mp.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::FromErrno("stat " + mp);
    TRY(pkg::system::MkdirAll(mp, 0700));
    made = true;
  }
  // Removes the mount point this step made, but never while something is
  // still mounted there: removing it would reach into that file system.
  base::ScopeGuard remove([&] {
    if (!made) return;
    // If the mount table cannot be read, the path is treated as mounted and left alone.
    if (auto mounted = pkg::mount::Mounted(mp); !mounted || *mounted) {
      base::log::Errorf("devmapper: Not removing {}: it is still mounted", mp);
      return;
    }
    (void)base::RemoveAll(mp);
  });

  // A snapshot carries its base's file system, so the type is known here without probing.
  std::string options = JoinOptions(BaseDeviceFilesystem_ == "xfs" ? "nouuid" : "", mountOptions_);
  if (auto r = pkg::mount::Mount(info.DevName(), mp, BaseDeviceFilesystem_, options); !r) {
    return base::Error::Format("Error mounting '{}' on '{}': {}", info.DevName(), mp,
                               r.error().Message());
  }
  base::ScopeGuard unmount([&] { ::umount2(mp.c_str(), MNT_DETACH); });

  std::string tool;
  if (BaseDeviceFilesystem_ == "xfs") {
    tool = "xfs_growfs";
  } else if (BaseDeviceFilesystem_ == "ext4") {
    tool = "resize2fs";
  } else {
    return base::Error::Format("Unsupported filesystem type {}", BaseDeviceFilesystem_);
  }
  std::string output;
  base::Result<> grown = [&]() -> base::Result<> {
    std::string path = TRY(internal::LookPath(tool, tuning_.tool_path));
    // Given no size, the tool grows the file system to fill the device, which was activated with
    // the larger info.Size. It works on the mounted file system, so the mount has to come first.
    return internal::RunToolCombined(path, {info.DevName()}, &output);
  }();
  if (!grown) {
    // The tool's own messages go into the error. `output` is empty if the tool was not found.
    return base::Error::Format("Failed to grow rootfs:{}:{}", grown.error().Message(), output);
  }
  return base::Ok();
}

// --- shutdown ---

base::Result<> DeviceSet::Shutdown(const std::string& home) {
  base::log::Debugf("devmapper: [deviceset {}] Shutdown()", devicePrefix_);
  base::log::Debugf("devmapper: Shutting down DeviceSet: {}", root_);
  base::ScopeGuard end(
      [&] { base::log::Debugf("devmapper: [deviceset {}] Shutdown() END", devicePrefix_); });

  // Done before mu_ is taken, since the worker may need mu_ to finish its round.
  stopDeletionWorker();

  {
    std::lock_guard lock(mu_);
    // First, so that it is on disk even if the rest takes long.
    (void)saveDeviceSetMetaData();

    // Only paths in this set are unmounted. If the mount table cannot be read the set stays empty,
    // and the walk just deactivates devices.
    std::set<std::string> mounted;
    if (auto mounts = pkg::mount::GetMounts(); mounts) {
      for (const auto& m : *mounts) mounted.insert(m.Mountpoint);
    }
    // Every directory below "mnt", in lexical order, parents first.
    std::function<base::Result<>(const std::string&)> walk =
        [&](const std::string& dir) -> base::Result<> {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return base::Error::FromErrno("open " + dir);
      // All names are read and the directory closed before descending, so no descriptor stays open
      // for each level.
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
        if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + path);
        if (!S_ISDIR(st.st_mode)) continue;
        // Unmounting before the descent matters: walk(path) then sees the bare directory instead
        // of going through a layer's contents. A failure is logged only.
        if (mounted.contains(path) && ::umount2(path.c_str(), MNT_DETACH) != 0) {
          base::log::Debugf("devmapper: Shutdown unmounting {}, error: {}", path,
                            base::Error::FromErrno().Message());
        }
        // Directory names are tried as device hashes at every level. A directory that names no
        // device is simply logged.
        if (auto info = lookupDevice(name); !info) {
          base::log::Debugf("devmapper: Shutdown lookup device {}, error: {}", name,
                            info.error().Message());
        } else if (auto r = deactivateDevice(**info); !r) {
          base::log::Debugf("devmapper: Shutdown deactivate {} , error: {}", (*info)->Hash,
                            r.error().Message());
        }
        TRY(walk(path));
      }
      return base::Ok();
    };
    // A missing "mnt" means nothing was mounted and is fine. Any other error ends the shutdown
    // here, with the base device and the pool not yet deactivated.
    if (auto r = walk(home + "/mnt"); !r && !r.error().IsNotExist()) return r.error();
  }

  // The base device is registered under the empty hash, so the walk cannot meet it and it is
  // deactivated separately.
  if (auto base = lookupDeviceWithLock(""); base) {
    std::lock_guard device_lock((*base)->lock);
    std::lock_guard lock(mu_);
    if (auto r = deactivateDevice(**base); !r) {
      base::log::Debugf("devmapper: Shutdown deactivate base , error: {}", r.error().Message());
    }
  }

  {
    std::lock_guard lock(mu_);
    // The pool comes last because active thin devices keep it in use. When thinPoolDevice_ is set,
    // the pool is left active.
    if (thinPoolDevice_.empty()) {
      if (auto r = deactivatePool(); !r) {
        base::log::Debugf("devmapper: Shutdown deactivate pool , error: {}", r.error().Message());
      }
    }
  }
  return base::Ok();
}

}  // namespace storage::drivers::devmapper
