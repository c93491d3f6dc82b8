// The base device: an empty file system that every layer without a parent
// starts from. Made at the first start, checked (by its file system's
// UUID) and grown at later ones.

#include <fstream>

#include "base/log.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/internal/helpers.h"
#include "storage/pkg/units/units.h"

namespace storage::drivers::devmapper {

namespace {

// UUIDs of snapshots equal their origin's; it is the base device's that
// tells whether the pool is still the one of the device-set file.
base::Result<std::string> getDeviceUUID(const std::string& device, const Tuning& tuning) {
  // Wrapped in a lambda so that a missing blkid and a failed run both end in the one error message
  // below.
  auto uuid = [&]() -> base::Result<std::string> {
    std::string blkid = TRY(internal::LookPath("blkid", tuning.tool_path));
    return internal::RunToolOutput(blkid, {"-s", "UUID", "-o", "value", device});
  }();
  if (!uuid) {
    return base::Error::Format("devmapper: Failed to find uuid for device {}:{}", device,
                               uuid.error().Message());
  }
  std::string out = *uuid;
  if (out.ends_with('\n')) out.pop_back();
  size_t b = out.find_first_not_of(" \t\n\r\v\f");
  size_t e = out.find_last_not_of(" \t\n\r\v\f");
  // Output of nothing but white space becomes an empty string, since substr must not be called
  // with npos as its start.
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  base::log::Debugf("devmapper: UUID for device: {} is:{}", device, out);
  return out;
}

}  // namespace

// The empty hash names the base device. Gives 0 when the lookup fails; the caller holds mu_.
uint64_t DeviceSet::getBaseDeviceSize() {
  auto info = lookupDevice("");
  return info ? (*info)->Size : 0;
}

// Three ways in: a finished base is verified and perhaps grown, an unfinished or deleted one is
// removed and made again, and with no entry at all a new one is made. Verification comes before
// growing so that a device from the wrong pool is never resized.
base::Result<> DeviceSet::setupBaseImage() {
  auto old = lookupDeviceWithLock("");
  if (old && (*old)->Initialized && !(*old)->Deleted) {
    TRY(setupVerifyBaseImageUUIDFS(**old));
    return checkGrowBaseDeviceFS(**old);
  }
  if (old) {
    base::log::Debugf("devmapper: Removing uninitialized base image");
    TRY(DeleteDevice("", true));
  } else if (!thinPoolDevice_.empty()) {
    // A pool given by the user must be unused before the set takes it.
    TRY(checkThinPool());
  }
  return createBaseImage();
}

// Initialized is set and saved only after the file system exists. A start that stops earlier
// leaves an entry without the flag, which setupBaseImage throws away next time instead of handing
// out a half-made base.
base::Result<> DeviceSet::createBaseImage() {
  base::log::Debugf("devmapper: Initializing base device-mapper thin volume");
  std::shared_ptr<DevInfo> info = TRY(createRegisterDevice(""));
  base::log::Debugf("devmapper: Creating filesystem on base device-mapper thin volume");
  {
    // No removal of the new device can be pending, so the activation never
    // pauses; the lock is taken all the same, as for every pool operation.
    std::lock_guard lock(mu_);
    TRY(activateDeviceIfNeeded(*info, false));
  }
  // Runs with mu_ released, as formatting can take long; the device stays active from the step
  // above.
  TRY(createFilesystem(*info));
  info->Initialized = true;
  {
    std::lock_guard lock(mu_);
    if (auto r = saveMetadata(*info); !r) {
      // Keeps the flag in memory in line with the file, which did not record the base as finished.
      info->Initialized = false;
      return r.error();
    }
  }
  // Takes mu_ itself, so the block above has to end first. On its way out it also deactivates the
  // device.
  if (auto r = saveBaseDeviceUUID(*info); !r) {
    return base::Error::Format("devmapper: Could not query and save base device UUID:{}",
                               r.error().Message());
  }
  return base::Ok();
}

// Needs both the mkfs.xfs tool and a kernel that lists xfs. An unreadable list counts as no
// support, with a warning, so the caller falls back to ext4.
bool DeviceSet::xfsSupported() {
  if (!internal::LookPath("mkfs.xfs", tuning_.tool_path)) return false;
  // The module may not be loaded yet; whether this works does not matter,
  // the list of file systems below decides.
  if (auto modprobe = internal::LookPath("modprobe", tuning_.tool_path)) {
    (void)internal::RunTool(*modprobe, {"xfs"});
  }
  std::ifstream in(tuning_.proc_filesystems);
  if (!in) {
    base::log::Warnf("devmapper: Could not check if xfs is supported: open {}: {}",
                     tuning_.proc_filesystems, base::Error::FromErrno().Message());
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    // Each line is an optional nodev, a tab and the name. Including the tab in the match demands
    // the whole name, so a type that merely ends in xfs does not count.
    if (line.ends_with("\txfs")) return true;
  }
  if (in.bad()) {
    base::log::Warnf("devmapper: Could not check if xfs is supported: read {}: {}",
                     tuning_.proc_filesystems, base::Error::FromErrno().Message());
  }
  return false;
}

std::string DeviceSet::determineDefaultFS() {
  if (xfsSupported()) return "xfs";
  base::log::Warnf(
      "devmapper: XFS is not supported in your system. Either the kernel doesn't support it or "
      "mkfs.xfs is not in your PATH. Defaulting to ext4 filesystem");
  return "ext4";
}

base::Result<> DeviceSet::createFilesystem(DevInfo& info) {
  std::string devname = info.DevName();
  // Works on a copy, so the device name, which goes last after the options, never ends up in
  // mkfsArgs_.
  std::vector<std::string> args = mkfsArgs_;
  args.push_back(devname);
  // The default is settled once and kept in filesystem_. The choice is saved before the tool runs;
  // should the tool then fail, the base still lacks its Initialized flag and is made afresh at the
  // next start.
  if (filesystem_.empty()) filesystem_ = determineDefaultFS();
  TRY(saveBaseDeviceFilesystem(filesystem_));

  base::log::Infof("devmapper: Creating filesystem {} on device {}", filesystem_, info.Name());
  // The lambda gathers each early return into one result, so that success or failure is logged in
  // a single place.
  base::Result<> made = [&]() -> base::Result<> {
    if (filesystem_ == "xfs") {
      std::string mkfs = TRY(internal::LookPath("mkfs.xfs", tuning_.tool_path));
      return internal::RunTool(mkfs, args);
    }
    if (filesystem_ == "ext4") {
      std::string mkfs = TRY(internal::LookPath("mkfs.ext4", tuning_.tool_path));
      // Turning lazy initialisation off writes the inode tables and the journal now. Left to the
      // kernel, that work would happen after mounting, and again in each snapshot taken before it
      // was done.
      std::vector<std::string> first = {"-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"};
      first.insert(first.end(), args.begin(), args.end());
      // Any failure of the first run leads to the second, simpler one, and only the second's error
      // is returned.
      if (!internal::RunTool(mkfs, first)) {
        // Older tools do not know lazy_journal_init.
        std::vector<std::string> second = {"-E", "nodiscard,lazy_itable_init=0"};
        second.insert(second.end(), args.begin(), args.end());
        TRY(internal::RunTool(mkfs, second));
      }
      // No checks forced by mount count or interval on a device that is
      // made and thrown away by the thousand.
      std::string tune2fs = TRY(internal::LookPath("tune2fs", tuning_.tool_path));
      return internal::RunTool(tune2fs, {"-c", "-1", "-i", "0", devname});
    }
    return base::Error::Format("devmapper: Unsupported filesystem type {}", filesystem_);
  }();
  if (made) {
    base::log::Infof("devmapper: Successfully created filesystem {} on device {}", filesystem_,
                     info.Name());
  } else {
    base::log::Infof("devmapper: Error while creating filesystem {} on device {}: {}", filesystem_,
                     info.Name(), made.error().Message());
  }
  return made;
}

base::Result<> DeviceSet::saveBaseDeviceFilesystem(const std::string& fs) {
  BaseDeviceFilesystem_ = fs;
  return saveDeviceSetMetaData();
}

base::Result<> DeviceSet::saveBaseDeviceUUID(DevInfo& base) {
  std::lock_guard lock(mu_);
  TRY(activateDeviceIfNeeded(base, false));
  // Declared after the lock and after the activation: a failed activation skips it, while each
  // later return, errors included, deactivates the device before mu_ is released.
  struct Deactivate {
    DeviceSet* set;
    DevInfo* info;
    ~Deactivate() { (void)set->deactivateDevice(*info); }
  } deactivate{this, &base};
  BaseDeviceUUID_ = TRY(getDeviceUUID(base.DevName(), tuning_));
  return saveDeviceSetMetaData();
}

base::Result<> DeviceSet::setupVerifyBaseImageUUIDFS(DevInfo& base) {
  // Without a stored UUID there is nothing to compare, so the device found now is recorded as the
  // reference for later starts.
  if (BaseDeviceUUID_.empty()) {
    if (auto r = saveBaseDeviceUUID(base); !r) {
      return base::Error::Format("devmapper: Could not query and save base device UUID:{}",
                                 r.error().Message());
    }
    return base::Ok();
  }
  if (auto r = verifyBaseDeviceUUIDFS(base); !r) {
    return base::Error::Format("devmapper: Base Device UUID and Filesystem verification failed: {}",
                               r.error().Message());
  }
  return base::Ok();
}

// The UUID is compared first, because the stored file system type means something only if this is
// the same base device. The type found on the device then wins over the one the user asked for,
// with a warning.
base::Result<> DeviceSet::verifyBaseDeviceUUIDFS(DevInfo& base) {
  std::lock_guard lock(mu_);
  TRY(activateDeviceIfNeeded(base, false));
  struct Deactivate {
    DeviceSet* set;
    DevInfo* info;
    ~Deactivate() { (void)set->deactivateDevice(*info); }
  } deactivate{this, &base};
  std::string uuid = TRY(getDeviceUUID(base.DevName(), tuning_));
  if (uuid != BaseDeviceUUID_) {
    return base::Error::Format(
        "devmapper: Current Base Device UUID:{} does not match with stored UUID:{}. Possibly "
        "using a different thin pool than last invocation",
        uuid, BaseDeviceUUID_);
  }
  // The saved data names no type, so it is read from the device and stored, and later starts can
  // skip the probe.
  if (BaseDeviceFilesystem_.empty()) {
    std::string fs = TRY(ProbeFsType(base.DevName()));
    TRY(saveBaseDeviceFilesystem(fs));
  }
  if (!filesystem_.empty() && filesystem_ != BaseDeviceFilesystem_) {
    base::log::Warnf(
        "devmapper: Base device already exists and has filesystem {} on it. User specified "
        "filesystem {} will be ignored.",
        BaseDeviceFilesystem_, filesystem_);
  }
  // From here on filesystem_ names what is really on the base and so on its snapshots, whatever
  // was configured.
  filesystem_ = BaseDeviceFilesystem_;
  return base::Ok();
}

// The base can only grow, and only when a size was given. With a current size of 10 GiB, a request
// for 5 GiB is an error, 10 GiB does nothing and 20 GiB saves the new size and then grows the file
// system.
base::Result<> DeviceSet::checkGrowBaseDeviceFS(DevInfo& base) {
  if (!baseSizeGiven_) return base::Ok();
  uint64_t current;
  {
    std::lock_guard lock(mu_);
    current = getBaseDeviceSize();
  }
  if (baseFsSize_ < current) {
    return base::Error::Format("devmapper: Base device size cannot be smaller than {}",
                               pkg::units::HumanSize(static_cast<double>(current)));
  }
  if (baseFsSize_ == current) return base::Ok();
  // The device's lock is taken before mu_, which is why the size was read in a scope of its own
  // that has already let mu_ go.
  std::lock_guard device_lock(base.lock);
  std::lock_guard lock(mu_);
  base.Size = baseFsSize_;
  if (auto r = saveMetadata(base); !r) {
    // The file still has the old size; the next lookup reads it again.
    Devices_.erase(base.Hash);
    return r.error();
  }
  return growFS(base);
}

}  // namespace storage::drivers::devmapper
