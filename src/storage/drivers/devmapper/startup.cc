// Building a device set: the saved and given options, the pool on loop
// files, block devices or a given pool, the device records and the base
// device.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/quote.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/drivers/devmapper/internal/helpers.h"
#include "storage/drivers/fsmagic.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/loopback/loopback.h"
#include "storage/pkg/parsers/parsers.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/units/units.h"

namespace storage::drivers::devmapper {

namespace dm = pkg::devicemapper;

namespace {

// The mutex is allocated on first use and stays allocated to the end of the process, so code that
// runs during static destruction can still lock it. TheTuning() keeps its value the same way.
// SetTuning() and CurrentTuning() take this lock before they touch that value.
std::mutex& TuningMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Tuning& TheTuning() {
  static Tuning* t = new Tuning();
  return *t;
}

// The cast to unsigned char matters where char is signed: std::tolower has undefined behaviour for
// negative values other than EOF, which bytes above 0x7f would give.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits on each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty
// string gives one empty piece. parseOptions() skips empty options, so the newline that ends the
// defaults file does no harm.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Major and minor of a device number as the kernel's old encoding splits
// it (also for the home directory's device in the name prefix).
uint64_t Major(uint64_t dev) { return (dev >> 8) & 0xfff; }
// The low eight bits and the bits from 20 up join to form the minor number. For 0x100803, Major
// gives 0x008 = 8, and Minor gives 0x03 | 0x100 = 259.
uint64_t Minor(uint64_t dev) { return (dev & 0xff) | ((dev >> 12) & 0xfff00); }

// The order of the tests keeps std::stoull from throwing: by the time it runs, the string has one
// to ten digits, and ten digits fit easily in 64 bits. So "4294967295" passes, while "4294967296",
// "-1" and "" are errors.
base::Result<uint64_t> ParseUint32(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(s) > UINT32_MAX) {
    return base::Error::Format("invalid unsigned 32-bit number {}", base::Quote(s));
  }
  return std::stoull(s);
}

// A decimal number as Go's Atoi reads it: an optional sign and digits.
std::optional<int64_t> Atoi(const std::string& s) {
  // i is the index of the first digit. A lone sign or an empty string has i == s.size() and is
  // refused, and the limit of 18 characters keeps std::stoll below the int64_t range, so it cannot
  // throw.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() > 18 || s.find_first_not_of("0123456789", i) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(s);
}

// A device's path with the open descriptor that belongs to it. The struct owns the descriptor, so
// the device stays open for as long as the DeviceFile lives, which createPool() relies on.
struct DeviceFile {
  std::string name;
  base::Fd fd;
};

}  // namespace

const Tuning& CurrentTuning() {
  std::lock_guard lock(TuningMutex());
  return TheTuning();
}

void SetTuning(Tuning tuning) {
  std::lock_guard lock(TuningMutex());
  TheTuning() = std::move(tuning);
}

// deviceIDMap_ gets one bit for each device ID from 0 to kMaxDeviceID, hence the division by 8.
// Nothing here touches the device mapper; NewDeviceSet() does that afterwards through
// initDevmapper().
DeviceSet::DeviceSet(std::string root, IDMapList uid_maps, IDMapList gid_maps)
    : root_(std::move(root)),
      deviceIDMap_((kMaxDeviceID + 1) / 8),
      uidMaps_(std::move(uid_maps)),
      gidMaps_(std::move(gid_maps)),
      tuning_(CurrentTuning()) {}

// Builds a set with no ID maps and stops there: no options are parsed, no pool is looked up or
// created, and mapperDir_ is not set from the library.
std::unique_ptr<DeviceSet> DeviceSet::NewForTesting(const std::string& root) {
  return std::unique_ptr<DeviceSet>(new DeviceSet(root, std::nullopt, std::nullopt));
}

// The deletion worker is stopped first, while the set's members and its log sink are still in
// place. LogReset() then undoes the LogInit() of initDevmapper(), so that the library is not left
// with a pointer to a destroyed set.
DeviceSet::~DeviceSet() {
  stopDeletionWorker();
  dm::LogReset(this);
}

// Applies the saved options and then the given ones, and records each under its lower-case key in
// settings, which NewDeviceSet() writes back as the new defaults. An error returns at once and
// leaves the options before it applied, so the set should not be used after a failure.
base::Result<> DeviceSet::parseOptions(const std::vector<std::string>& saved,
                                       const std::vector<std::string>& given,
                                       std::map<std::string, std::string>* settings) {
  std::vector<std::string> all = saved;
  // Saved options come first so that a given one overrides them: a saved dm.fs=ext4 followed by a
  // given dm.fs=xfs leaves xfs. The index also tells the two apart further down, where i >=
  // saved.size() means the option was given now.
  all.insert(all.end(), given.begin(), given.end());
  bool blkdiscard_given = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& option = all[i];
    if (option.empty()) continue;
    auto [raw_key, val] = TRY(pkg::parsers::ParseKeyValueOpt(option));
    std::string key = Lower(raw_key);
    if (key == "dm.basesize") {
      baseFsSize_ = static_cast<uint64_t>(TRY(pkg::units::ParseSize(val)));
      baseSizeGiven_ = true;
    } else if (key == "dm.loopdatasize") {
      dataLoopbackSize_ = TRY(pkg::units::ParseSize(val));
    } else if (key == "dm.loopmetadatasize") {
      metaDataLoopbackSize_ = TRY(pkg::units::ParseSize(val));
    } else if (key == "dm.fs") {
      if (val != "ext4" && val != "xfs") {
        return base::Error::Format("devmapper: Unsupported filesystem {}", val);
      }
      filesystem_ = val;
    } else if (key == "dm.mkfsarg") {
      mkfsArgs_.push_back(val);
    } else if (key == "dm.mountopt") {
      // Repeated mount options add up, joined by commas, instead of replacing each other:
      // "nodiscard" and then "noatime" give "nodiscard,noatime". An empty value adds no stray
      // comma.
      if (mountOptions_.empty()) {
        mountOptions_ = val;
      } else if (!val.empty()) {
        mountOptions_ += "," + val;
      }
    } else if (key == "dm.thinpooldev") {
      // The prefix "/dev/mapper/" is 12 characters long, so "/dev/mapper/pool0" and "pool0" both
      // end up as "pool0", the bare device name.
      thinPoolDevice_ = val.starts_with("/dev/mapper/") ? val.substr(12) : val;
    } else if (key == "dm.datadev") {
      dataDevice_ = val;
    } else if (key == "dm.metadatadev") {
      metadataDevice_ = val;
    } else if (key == "dm.blkdiscard") {
      blkdiscard_given = true;
      doBlkDiscard_ = TRY(pkg::parsers::ParseBool(val));
    } else if (key == "dm.blocksize") {
      int64_t size = TRY(pkg::units::ParseSize(val));
      // The block size is kept in 512-byte sectors, so 65536 bytes become 128. A size that is not
      // a multiple of 512 is rounded down.
      thinpBlockSize_ = static_cast<uint32_t>(size / 512);
    } else if (key == "dm.override_udev_sync_check") {
      overrideUdevSyncCheck_ = TRY(pkg::parsers::ParseBool(val));
    } else if (key == "dm.use_deferred_removal") {
      deferredRemovalRequested_ = TRY(pkg::parsers::ParseBool(val));
    } else if (key == "dm.use_deferred_deletion") {
      deferredDeletionRequested_ = TRY(pkg::parsers::ParseBool(val));
    } else if (key == "dm.min_free_space") {
      if (!val.ends_with('%')) {
        return base::Error::New("devmapper: Option dm.min_free_space requires % suffix");
      }
      // The percent sign is cut off before parsing, so "10%" gives 10. Values from 0 to 99 are
      // accepted, and 0 turns off the check in poolHasFreeSpace().
      uint64_t percent = TRY(ParseUint32(val.substr(0, val.size() - 1)));
      if (percent >= 100) {
        return base::Error::Format("devmapper: Invalid value {} for option dm.min_free_space",
                                   val);
      }
      minFreeSpacePercent_ = static_cast<uint32_t>(percent);
    } else if (i >= saved.size()) {
      return base::Error::Format("devmapper: Unknown option {}", key);
    } else {
      // Kept as it is: an older or newer build may know it.
      base::log::Errorf("devmapper: Unknown option {}, ignoring", key);
    }
    (*settings)[key] = val;
  }
  // This default has to wait until the loop ends, because the device options may come before or
  // after dm.blkdiscard. An explicit dm.blkdiscard, saved or given, wins. The derived false does
  // not go into settings, so it is worked out anew at each start.
  if (!blkdiscard_given && (!dataDevice_.empty() || !thinPoolDevice_.empty())) {
    doBlkDiscard_ = false;
  }
  return base::Ok();
}

// Builds a ready set in a fixed order: the library's device directory, the saved and given
// options, then the pool and records through initDevmapper(). On any error the unique_ptr destroys
// the half-built set, whose destructor stops the worker and resets the library's log.
base::Result<std::unique_ptr<DeviceSet>> DeviceSet::NewDeviceSet(
    const std::string& home, bool doInit, const std::vector<std::string>& options,
    const IDMapList& uid_maps, const IDMapList& gid_maps) {
  (void)dm::SetDevDir("/dev");
  std::unique_ptr<DeviceSet> devices(new DeviceSet(home, uid_maps, gid_maps));
  devices->mapperDir_ = dm::DmDir();

  std::vector<std::string> saved;
  // A defaults file that is absent, empty or cannot be read counts as no saved options, as on the
  // first start with this home.
  if (auto text = base::ReadFile(home + "/defaults"); text && !text->empty()) {
    saved = SplitLines(*text);
  }
  std::map<std::string, std::string> settings;
  TRY(devices->parseOptions(saved, options, &settings));

  TRY(devices->initDevmapper(doInit));

  // The options are written only after initDevmapper() has succeeded, so a set of options that
  // failed to start does not replace the saved ones. The map holds one value per key, the last one
  // seen, and gives the lines in key order.
  std::string text;
  for (const auto& [key, value] : settings) {
    if (!text.empty()) text += "\n";
    text += key + "=" + value;
  }
  text += "\n";
  TRY(pkg::ioutils::AtomicWriteFile(home + "/defaults", text, 0600));
  return devices;
}

// Sets kernelDeferredRemoval_ from a version such as "4.27.0". A major number above 4 is enough by
// itself and one below 4 leaves the flag off without an error; only for major 4 is the minor
// number read. A number that is needed but cannot be read gives ErrDriverNotSupported.
base::Result<> DeviceSet::determineDriverCapabilities(const std::string& version) {
  base::log::Debugf("devicemapper: driver version is {}", version);
  std::vector<std::string> parts;
  std::stringstream in(version);
  for (std::string p; std::getline(in, p, '.');) parts.push_back(p);
  // std::getline yields no empty last part for a trailing dot. Adding it turns "4." into "4" and
  // "", so the minor number is refused as unreadable, not as absent.
  if (version.ends_with('.')) parts.emplace_back();
  auto maj = Atoi(parts.empty() ? "" : parts[0]);
  if (!maj) return base::Error::From(ErrDriverNotSupported);
  if (*maj > 4) {
    kernelDeferredRemoval_ = true;
    return base::Ok();
  }
  if (*maj < 4) return base::Ok();
  if (parts.size() < 2) return base::Error::From(ErrDriverNotSupported);
  auto min = Atoi(parts[1]);
  if (!min) return base::Error::From(ErrDriverNotSupported);
  // Deferred removal came with 4.27.
  if (*min > 26) kernelDeferredRemoval_ = true;
  return base::Ok();
}

// Turns the requested flags into active ones. Deferred deletion builds on deferred removal, so
// removal is settled first: asking for deletion alone is an error even when the kernel supports
// removal. It needs determineDriverCapabilities() to have run.
base::Result<> DeviceSet::enableDeferredRemovalDeletion() {
  if (deferredRemovalRequested_) {
    if (!kernelDeferredRemoval_) {
      return base::Error::New(
          "devmapper: Deferred removal can not be enabled as kernel does not support it");
    }
    base::log::Debugf("devmapper: Deferred removal support enabled.");
    deferredRemove_ = true;
  }
  if (deferredDeletionRequested_) {
    if (!deferredRemove_) {
      return base::Error::New(
          "devmapper: Deferred deletion can not be enabled as deferred removal is not enabled. "
          "Enable deferred removal using --storage-opt dm.use_deferred_removal=true parameter");
    }
    base::log::Debugf("devmapper: Deferred deletion support enabled.");
    deferredDelete_ = true;
  }
  return base::Ok();
}

// False means only that no device has this name. A device of that name with another target is an
// error, so that the caller does not go on to create a pool over it or use it as one.
base::Result<bool> DeviceSet::thinPoolExists(const std::string& name) {
  base::log::Debugf("devmapper: Checking for existence of the pool {}", name);
  auto info = dm::GetInfo(name);
  if (!info) {
    return base::Error::Format("devmapper: GetInfo() on device {} failed: {}", name,
                               info.error().Message());
  }
  if (info->Exists == 0) return false;
  auto status = dm::GetStatus(name);
  if (!status) {
    return base::Error::Format("devmapper: GetStatus() on device {} failed: {}", name,
                               status.error().Message());
  }
  if (status->target_type != "thin-pool") {
    return base::Error::Format("devmapper: Device {} is not a thin pool", name);
  }
  return true;
}

namespace {

// Keeps the library's control node out of the tools the driver starts.
void setCloseOnExec(const std::string& name) {
  // The names are collected and the directory closed before any link is read, so the descriptor
  // that lists the directory is not among those examined as open.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& entry : entries) {
    std::string link = "/proc/self/fd/" + entry;
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    // readlink() does not end its result with a zero byte, so the string is built from the
    // returned length. A failed read, for example of a descriptor that has been closed since, is
    // skipped.
    if (n < 0 || std::string(buf, static_cast<size_t>(n)) != name) continue;
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = std::stoi(entry);
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Reads st_rdev, the number of the device that the descriptor refers to, and not st_dev, the
// device of the file system holding its node.
base::Result<std::pair<uint64_t, uint64_t>> getDeviceMajorMinor(const std::string& name, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("stat " + name);
  uint64_t dev = st.st_rdev;
  uint64_t maj = Major(dev), min = Minor(dev);
  base::log::Debugf("devmapper: Major:Minor for device: {} is:{}:{}", name, maj, min);
  return std::make_pair(maj, min);
}

struct LoopMajMin {
  std::string path;
  uint64_t maj = 0, min = 0;
};

// Finds the loop device that is attached to a backing file and returns its path and numbers. A
// file that cannot be opened or has no loop device is an error, which loadThinPoolLoopBackInfo()
// passes on.
base::Result<LoopMajMin> getLoopFileDeviceMajMin(const std::string& filename) {
  auto file = base::Open(filename, O_RDONLY);
  if (!file) {
    base::log::Debugf("devmapper: Failed to open file {}", filename);
    return file.error();
  }
  auto loop = pkg::loopback::FindLoopDeviceFor(file->get());
  if (!loop) {
    return base::Error::Format("devmapper: Unable to find loopback mount for: {}", filename);
  }
  auto [maj, min] = TRY(getDeviceMajorMinor(loop->path, loop->file.get()));
  return LoopMajMin{loop->path, maj, min};
}

}  // namespace

// Recovers the loop devices of a pool that already exists, for example after a restart. The pool's
// table names its metadata device first and its data device second, as in "7:1 7:0 128 ...", and
// these numbers are compared with the loop devices found for the files in the loopback directory.
base::Result<> DeviceSet::loadThinPoolLoopBackInfo() {
  auto table = TRY(dm::GetTable(getPoolName()));
  std::istringstream in(table.params);
  std::string meta_majmin, data_majmin;
  in >> meta_majmin >> data_majmin;
  base::log::Debugf("devmapper: poolDataMajMin={} poolMetaMajMin={}\n", data_majmin, meta_majmin);
  // If the table has fewer than two words, the missing string stays empty, has no colon and ends
  // in this error.
  auto split = [](const std::string& majmin) -> base::Result<std::pair<uint64_t, uint64_t>> {
    size_t colon = majmin.find(':');
    if (colon == std::string::npos) {
      return base::Error::Format("devmapper: Unexpected device {} in the pool's table",
                                 base::Quote(majmin));
    }
    uint64_t maj = TRY(ParseUint32(majmin.substr(0, colon)));
    uint64_t min = TRY(ParseUint32(majmin.substr(colon + 1)));
    return std::make_pair(maj, min);
  };
  auto data = TRY(split(data_majmin));
  auto meta = TRY(split(meta_majmin));

  // A device set by option is left alone. Otherwise the fields are filled only when the numbers
  // match, so with "7:0" in the table the data file must be attached to loop device 7:0; on a
  // mismatch both fields stay empty.
  if (dataDevice_.empty()) {
    std::string file = loopbackDir() + "/data";
    LoopMajMin loop = TRY(getLoopFileDeviceMajMin(file));
    if (loop.maj == data.first && loop.min == data.second) {
      dataDevice_ = loop.path;
      dataLoopFile_ = file;
    }
  }
  if (metadataDevice_.empty()) {
    std::string file = loopbackDir() + "/metadata";
    LoopMajMin loop = TRY(getLoopFileDeviceMajMin(file));
    if (loop.maj == meta.first && loop.min == meta.second) {
      metadataDevice_ = loop.path;
      metadataLoopFile_ = file;
    }
  }
  return base::Ok();
}

// lstat() does not follow links, so a dangling symbolic link counts as present. Any failure counts
// as absent, not just a missing file.
bool DeviceSet::hasImage(const std::string& name) const {
  struct stat st;
  return ::lstat((loopbackDir() + "/" + name).c_str(), &st) == 0;
}

// Makes sure the backing file exists with at least the given size and returns its path. An
// existing larger file keeps its size with a warning, since cutting it could destroy pool data.
// ftruncate() extends without writing, so the file is normally sparse and takes up space as the
// pool is used.
base::Result<std::string> DeviceSet::ensureImage(const std::string& name, int64_t size) {
  std::string dir = loopbackDir();
  std::string filename = dir + "/" + name;
  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uidMaps_, gidMaps_));
  TRY(pkg::idtools::MkdirAllAs(dir, 0700, uid, gid));
  struct stat st;
  if (::stat(filename.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::FromErrno("stat " + filename);
    base::log::Debugf("devmapper: Creating loopback file {} for device-manage use", filename);
    base::Fd file = TRY(base::Open(filename, O_RDWR | O_CREAT, 0600));
    if (::ftruncate(file.get(), size) != 0) return base::Error::FromErrno("truncate " + filename);
    return filename;
  }
  // Growing happens before createPool() attaches the file, so the new loop device starts with the
  // full size.
  if (st.st_size < size) {
    base::Fd file = TRY(base::Open(filename, O_RDWR | O_CREAT, 0600));
    if (::ftruncate(file.get(), size) != 0) {
      return base::Error::Format("devmapper: Unable to grow loopback file {}: {}", filename,
                                 base::Error::FromErrno().Message());
    }
  } else if (st.st_size > size) {
    base::log::Warnf("devmapper: Can't shrink loopback file {}", filename);
  }
  return filename;
}

// Opens or makes the data and metadata devices and creates the pool on them. created_loopback
// becomes true if at least one loop file was new, which tells initDevmapper() to skip
// initMetaData().
base::Result<> DeviceSet::createPool(bool doInit, bool* created_loopback) {
  base::log::Debugf("devmapper: Pool doesn't exist. Creating it.");
  FsMagic magic = TRY(GetFSMagic(loopbackDir()));
  if (magic == kFsMagicAufs) {
    return base::Error::New("devmapper: Loopback devices can not be created on AUFS filesystems");
  }
  // The files stay open until the pool holds the devices; loop devices
  // then clear themselves once the pool lets go of them.
  auto open = [&](std::string& device, const std::string& name, int64_t size,
                  const char* not_found, const char* ensure_failed,
                  std::string& loop_file) -> base::Result<DeviceFile> {
    if (!device.empty()) {
      base::Fd fd = TRY(base::Open(device, O_RDWR));
      return DeviceFile{device, std::move(fd)};
    }
    // This has to be asked before ensureImage(), which creates the file. Without doInit, a missing
    // file is an error and nothing is created.
    bool existed = hasImage(name);
    if (!doInit && !existed) return base::Error::New(not_found);
    auto path = ensureImage(name, size);
    if (!path) {
      base::log::Debugf(fmt::runtime(ensure_failed), path.error().Message());
      return path.error();
    }
    auto loop = TRY(pkg::loopback::AttachLoopDevice(*path));
    // loop_file and device refer to members of the set, so these assignments also tell Status(),
    // ResizePool() and the loopback warning which files the pool stands on.
    loop_file = *path;
    device = loop.path;
    if (!existed) *created_loopback = true;
    return DeviceFile{loop.path, std::move(loop.file)};
  };
  DeviceFile data = TRY(open(dataDevice_, "data", dataLoopbackSize_, "Loopback data file not found",
                             "devmapper: Error device ensureImage (data): {}", dataLoopFile_));
  DeviceFile meta =
      TRY(open(metadataDevice_, "metadata", metaDataLoopbackSize_,
               "Loopback metadata file not found", "devmapper: Error device ensureImage (metadata): {}",
               metadataLoopFile_));
  return dm::CreatePool(getPoolName(), {data.name, data.fd.get()}, {meta.name, meta.fd.get()},
                        thinpBlockSize_);
}

// Brings the set from parsed options to a usable pool. The log sink goes in first so that the
// library calls after it can report through DMLog(), and the kernel's abilities must be known
// before the deferred options are checked against them.
base::Result<> DeviceSet::initDevmapper(bool doInit) {
  dm::LogInit(this);

  auto version = dm::GetDriverVersion();
  if (!version) {
    return base::Error::From(ErrDriverNotSupported)
        .Wrap("unable to determine version of device mapper");
  }
  if (!determineDriverCapabilities(*version)) {
    return base::Error::From(ErrDriverNotSupported)
        .Wrap("unable to determine device mapper driver capabilities");
  }
  TRY(enableDeferredRemovalDeletion());

  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uidMaps_, gidMaps_));
  TRY(pkg::idtools::MkdirAs(root_, 0700, uid, gid));
  TRY(pkg::system::MkdirAll(metadataDir(), 0700));

  // The directory has to exist by now, because its inode becomes part of the prefix. A home with
  // device number 0x801 and inode 1234 gives "container-8:1-1234".
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    return base::Error::Format("devmapper: Error looking up dir {}: {}", root_,
                               base::Error::FromErrno().Message());
  }
  // Unique per home: the device number and inode of the directory.
  devicePrefix_ = fmt::format("container-{}:{}-{}", Major(st.st_dev), Minor(st.st_dev), st.st_ino);
  base::log::Debugf("devmapper: Generated prefix: {}", devicePrefix_);

  bool pool_exists = TRY(thinPoolExists(getPoolName()));
  setCloseOnExec("/dev/mapper/control");

  bool created_loopback = false;
  // Only a pool of the set's own is created or matched to loop files. With dm.thinpooldev set both
  // steps are skipped, whether or not that pool was found.
  if (!pool_exists && thinPoolDevice_.empty()) TRY(createPool(doInit, &created_loopback));
  if (pool_exists && thinPoolDevice_.empty()) {
    if (auto r = loadThinPoolLoopBackInfo(); !r) {
      base::log::Debugf("devmapper: Failed to load thin pool loopback device information:{}",
                        r.error().Message());
      return r.error();
    }
  }
  // A pool on new loop files has no records yet.
  if (!created_loopback) TRY(initMetaData());

  if (thinPoolDevice_.empty() && (!dataLoopFile_.empty() || !metadataLoopFile_.empty())) {
    base::log::Warnf(
        "devmapper: Usage of loopback devices is strongly discouraged for production use. Please "
        "use `--storage-opt dm.thinpooldev`.");
  }
  TRY(loadDeviceSetMetaData());
  if (doInit) {
    if (auto r = setupBaseImage(); !r) {
      base::log::Debugf("devmapper: Error device setupBaseImage: {}", r.error().Message());
      return r.error();
    }
  }
  return base::Ok();
}

// Brings the records in line with the pool, all under the set lock. The pool's own transaction ID
// is taken before the device files are loaded, a pending transaction is dealt with after that, and
// the deletion worker starts last, once the earlier steps have succeeded.
base::Result<> DeviceSet::initMetaData() {
  std::lock_guard lock(mu_);
  TRY(migrateOldMetaData());
  PoolUsage usage = TRY(poolStatus());
  TransactionID_ = usage.transactionID;
  if (auto r = loadDeviceFilesOnStart(); !r) {
    return base::Error::Format("devmapper: Failed to load device files:{}", r.error().Message());
  }
  constructDeviceIDMap();
  countDeletedDevices();
  TRY(processPendingTransaction());
  startDeviceDeletionWorker();
  return base::Ok();
}

namespace internal {

// Free bytes of the file system that holds path: free blocks times block size, so 1000 free blocks
// of 4096 bytes give 4096000. The factors are widened first so that the product is computed in 64
// bits.
base::Result<uint64_t> getUnderlyingAvailableSpace(const std::string& path) {
  struct statfs buf;
  if (::statfs(path.c_str(), &buf) != 0) {
    base::Error e = base::Error::FromErrno();
    base::log::Warnf("devmapper: Couldn't stat loopfile filesystem {}: {}", path, e.Message());
    return e;
  }
  return static_cast<uint64_t>(buf.f_bfree) * static_cast<uint64_t>(buf.f_bsize);
}

// An empty path means the pool has no loop file, and gives false without a warning. stat() follows
// links, so a link to a regular file counts as one, while a block device does not.
base::Result<bool> isRealFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    base::Error e = base::Error::FromErrno();
    base::log::Warnf("devmapper: Couldn't stat loopfile {}: {}", path, e.Message());
    return e;
  }
  return S_ISREG(st.st_mode);
}

}  // namespace internal

}  // namespace storage::drivers::devmapper
