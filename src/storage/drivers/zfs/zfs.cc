/*
 * Maps each layer to a ZFS dataset named FSNAME/ID and mounts it at HOME/graph/ID while it is in
 * use. InitWithSystem checks the prerequisites, settles the parent dataset, seeds the cache of
 * known file systems and wraps the driver in NaiveDiffDriver. Create makes an empty file system or
 * clones a snapshot of the parent. Get and Put share a reference counter, so that a layer is
 * mounted on first use and unmounted after the last. Mounts and device queries go through System,
 * dataset operations through the zfs program.
 */
#include "storage/drivers/zfs/zfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/log.h"
#include "storage/drivers/counter.h"
#include "storage/drivers/fsdiff.h"
#include "storage/drivers/zfs/command.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/parsers/parsers.h"

namespace storage::drivers::zfs {

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Works on the text alone and resolves neither links nor "..". Trailing slashes go first:
// "/var/lib/zfs/" gives "/var/lib", "/zfs" gives "/" and "zfs" gives ".".
std::string ParentDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

class Real final : public System {
 public:
  // Being able to open the device is the whole test; the descriptor is closed again on return and
  // nothing is read from it.
  base::Result<> OpenZfsDevice() override {
    int fd = ::open("/dev/zfs", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno("open /dev/zfs");
    base::Fd close_on_return(fd);
    return base::Ok();
  }
  base::Result<FsMagic> FsType(const std::string& path) override {
    struct statfs buf;
    if (::statfs(path.c_str(), &buf) != 0) return base::Error::FromErrno("statfs " + path);
    return static_cast<FsMagic>(buf.f_type);
  }
  // Paths on the same mounted file system report the same number, which is how LookupZfsDataset
  // ties a directory to its mount.
  base::Result<uint64_t> Device(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat " + path);
    return static_cast<uint64_t>(st.st_dev);
  }
  base::Result<std::vector<pkg::mount::Info>> GetMounts() override {
    return pkg::mount::GetMounts();
  }
  base::Result<> Mount(const std::string& device, const std::string& target,
                       const std::string& type, const std::string& options) override {
    return pkg::mount::Mount(device, target, type, options);
  }
  base::Result<> Unmount(const std::string& target) override { return pkg::mount::Unmount(target); }
  base::Result<> MakePrivate(const std::string& path) override {
    return pkg::mount::MakePrivate(path);
  }
  // A failed lookup counts as not mounted, since the interface has no way to report an error here.
  bool IsMountPoint(const std::string& path) override {
    auto mounted = pkg::mount::Mounted(path);
    return mounted.ok() && *mounted;
  }
};

// The reference counter's first-sight check, through the system.
class TableChecker final : public Checker {
 public:
  explicit TableChecker(std::shared_ptr<System> system) : system_(std::move(system)) {}
  bool IsMounted(const std::string& path) override { return system_->IsMountPoint(path); }

 private:
  std::shared_ptr<System> system_;
};

// Recognises the case by the end of the program's standard error, as in "cannot create 'tank/a':
// dataset already exists\n"; the newline is part of the match. An error without a CommandError,
// such as an unknown storage option, gives false.
bool DatasetAlreadyExists(const base::Error& e) {
  const auto* cmd = e.As<CommandError>();
  return cmd != nullptr && cmd->Stderr.ends_with("dataset already exists\n");
}

// mu_ guards filesystems_cache_ alone and is never held while a zfs command runs, so a slow
// command does not block Exists. The cache follows this driver's own changes: a file system made
// by other means after Init is not seen.
class ZfsDriver final : public ProtoDriver {
 public:
  // `system` is copied rather than moved into system_ because the checker inside ctr_ needs its
  // own share of it.
  ZfsDriver(Dataset dataset, std::string fs_name, std::string mount_path, IDMapList uid_maps,
            IDMapList gid_maps, std::map<std::string, bool> cache, std::shared_ptr<System> system)
      : dataset_(std::move(dataset)),
        fs_name_(std::move(fs_name)),
        mount_path_(std::move(mount_path)),
        filesystems_cache_(std::move(cache)),
        uid_maps_(std::move(uid_maps)),
        gid_maps_(std::move(gid_maps)),
        system_(system),
        ctr_(std::make_unique<TableChecker>(system)) {}

  std::string String() const override { return "zfs"; }

  base::Result<> Create(const std::string& id, const std::string& parent, const std::string&,
                        const StorageOptions& opts) override {
    TRY(CheckLayerID(id));
    if (!parent.empty()) TRY(CheckLayerID(parent));
    auto created = CreateDataset(id, parent, opts);
    // Only a name that is already taken leads to a second attempt; any other failure goes straight
    // back to the caller.
    if (created.ok() || !DatasetAlreadyExists(created.error())) return created;
    // A dataset left by an interrupted create. Its own children and
    // snapshots go with it, but never a clone made from it: that would be
    // another layer, and then the destroy fails instead.
    TRY(Destroy(Name(id), {.recursive = true}));
    // There is one retry: if this attempt fails as well, its error is returned whatever the cause.
    return CreateDataset(id, parent, opts);
  }

  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }

  base::Result<> Remove(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string name = Name(id);
    // The dataset goes first and the cache entry second: if the destroy fails, the layer is still
    // there and Exists must go on saying so. Without -R, a layer that has clones cannot be
    // destroyed, so a parent outlives its children.
    TRY(Destroy(name, {.recursive = true}));
    std::lock_guard lock(mu_);
    filesystems_cache_.erase(name);
    return base::Ok();
  }

  base::Result<std::string> Get(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    std::string mountpoint = MountPath(id);
    // A count above 1 means the layer already has a user, so the path is returned without another
    // mount. Two Gets and two Puts on an unmounted layer take the count through 1, 2, 1, 0, with
    // the mount at the first step and the unmount at the last.
    if (ctr_.Increment(mountpoint) > 1) return mountpoint;
    auto mounted = MountLayer(id, mountpoint);
    if (!mounted.ok()) {
      // Gives back the reference taken above. If it stayed, the next Get would count 2 and return
      // a path with nothing mounted on it.
      ctr_.Decrement(mountpoint);
      return mounted.error();
    }
    return mountpoint;
  }

  base::Result<> Put(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string mountpoint = MountPath(id);
    if (ctr_.Decrement(mountpoint) > 0) return base::Ok();
    FsMagic magic = TRY(system_->FsType(mountpoint));
    // A path that is not on ZFS has no layer mounted on it, so a Put without a mount ends here
    // quietly.
    if (magic != kFsMagicZfs) return base::Ok();
    base::log::Debugf("[zfs] unmount(\"{}\")", mountpoint);
    auto unmounted = system_->Unmount(mountpoint);
    if (!unmounted.ok()) {
      return unmounted.error().Wrapf("error unmounting to {}", mountpoint);
    }
    return base::Ok();
  }

  bool Exists(const std::string& id) override {
    if (!CheckLayerID(id).ok()) return false;
    std::lock_guard lock(mu_);
    // Answered from the cache, without running a command; an invalid ID is simply a layer that
    // does not exist.
    return filesystems_cache_.contains(Name(id));
  }

  StatusRows Status() override {
    // The pool is the first component of the dataset name: "tank/a/b" gives "tank". Without a
    // slash find returns npos and the whole name is taken.
    std::string pool_name = fs_name_.substr(0, fs_name_.find('/'));
    std::string pool_row, health_row;
    auto pool = GetZpool(pool_name);
    if (pool.ok()) {
      pool_row = pool->Name;
      health_row = pool->Health;
    } else {
      // Status has no error result, so a failed pool query is shown as the text of the rows
      // instead.
      pool_row = "error while getting pool information " + pool.error().Message();
      health_row = "not available";
    }
    // The pool rows are queried on each call, but the rows on the parent dataset come from
    // dataset_, which was read once at Init and does not follow later use.
    return {{"Zpool", pool_row},
            {"Zpool Health", health_row},
            {"Parent Dataset", dataset_.Name},
            {"Space Used By Parent", std::to_string(dataset_.Used)},
            {"Space Available", std::to_string(dataset_.Avail)},
            {"Parent Quota", dataset_.Quota == 0 ? "no" : std::to_string(dataset_.Quota)},
            {"Compression", dataset_.Compression}};
  }

  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {}; }

 private:
  // Neither this nor MountPath checks the ID; the public methods call CheckLayerID before they use
  // either one.
  std::string Name(const std::string& id) const { return fs_name_ + "/" + id; }
  std::string MountPath(const std::string& id) const { return mount_path_ + "/graph/" + id; }

  // Every entry is examined, so that a stray key fails whatever order the
  // map has; a bad key fails before anything is made.
  static base::Result<std::string> ParseStorageOpt(const StorageOptions& opts) {
    // SetQuota takes "0" as no quota, so a missing option and an explicit size of "0" both leave
    // the property untouched.
    std::string quota = "0";
    for (const auto& [key, value] : opts) {
      std::string k = Lower(key);
      if (k != "size") return base::Error::Format("Unknown option {}", k);
      quota = value;
    }
    return quota;
  }

  base::Result<> CreateDataset(const std::string& id, const std::string& parent,
                               const StorageOptions& opts) {
    std::string name = Name(id);
    std::string quota = TRY(ParseStorageOpt(opts));
    if (parent.empty()) {
      // With a legacy mountpoint ZFS does not mount the dataset by itself; that is left to
      // MountLayer, which picks the target path.
      TRY(CreateFilesystem(name, {{"mountpoint", "legacy"}}));
      // If this fails, the dataset remains but is not cached. A later Create of the same ID finds
      // the name taken, destroys the dataset and makes it again.
      TRY(SetQuota(name, quota));
      std::lock_guard lock(mu_);
      filesystems_cache_[name] = true;
      return base::Ok();
    }
    TRY(CloneFilesystem(name, Name(parent)));
    return SetQuota(name, quota);
  }

  // ZFS clones only from a snapshot, so one is taken of the parent just for this. The clone shares
  // the parent's blocks until either side changes them, so no data is copied.
  base::Result<> CloneFilesystem(const std::string& name, const std::string& parent_name) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part of the current time serves as the name, for example "tank/p@123456789".
    std::string snapshot_name = std::to_string(now.tv_nsec);
    Dataset snapshot = TRY(Snapshot(parent_name, snapshot_name));
    auto cloned = Clone(snapshot.Name, name, {{"mountpoint", "legacy"}});
    if (cloned.ok()) {
      std::lock_guard lock(mu_);
      filesystems_cache_[name] = true;
    }
    // Deferred: ZFS removes the snapshot once the clone no longer needs it.
    auto destroyed = Destroy(snapshot.Name, {.deferred = true});
    // The snapshot is given up whether or not the clone was made, and the clone's error takes
    // precedence. When the clone succeeded, a failed destroy is still returned as an error.
    if (!cloned.ok()) return cloned.error();
    return destroyed;
  }

  static base::Result<> SetQuota(const std::string& name, const std::string& quota) {
    if (quota == "0") return base::Ok();
    // The dataset read here is dropped; the call only makes an unreadable dataset fail before the
    // property is set.
    TRY(GetDataset(name));
    return SetProperty(name, "quota", quota);
  }

  // The order is fixed: the directory must exist before the mount, and the chown must follow it,
  // because it is meant for the root of the mounted file system and not for the directory
  // underneath.
  base::Result<> MountLayer(const std::string& id, const std::string& mountpoint) {
    std::string name = Name(id);
    base::log::Debugf("[zfs] mount(\"{}\", \"{}\", \"{}\")", name, mountpoint, "");
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    TRY(pkg::idtools::MkdirAllAs(mountpoint, 0755, uid, gid));
    auto mounted = system_->Mount(name, mountpoint, "zfs", "");
    if (!mounted.ok()) {
      return mounted.error().Wrapf("error creating zfs mount of {} to {}", name, mountpoint);
    }
    // A new file system's root directory belongs to real root at first.
    if (::chown(mountpoint.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      // errno is captured before the unmount, whose own system calls may overwrite it. The unmount
      // itself matters because Get drops its reference after this failure, and no later Put would
      // undo the mount.
      auto err = base::Error::FromErrno("chown " + mountpoint);
      (void)system_->Unmount(mountpoint);
      return err.Wrapf("error modifying zfs mountpoint ({}) directory ownership", mountpoint);
    }
    return base::Ok();
  }

  Dataset dataset_;
  std::string fs_name_;
  std::string mount_path_;
  std::mutex mu_;
  // Used as a set: the stored value is always true, and presence of the key is what Exists looks
  // at.
  std::map<std::string, bool> filesystems_cache_;  // guarded by mu_
  IDMapList uid_maps_;
  IDMapList gid_maps_;
  std::shared_ptr<System> system_;
  // Counts by mount path, not by layer ID; Get and Put must therefore build the path the same way.
  RefCounter ctr_;
};

base::Result<std::string> ParseOptions(const std::vector<std::string>& options) {
  std::string fs_name;
  for (const std::string& option : options) {
    auto [key, value] = TRY(pkg::parsers::ParseKeyValueOpt(option));
    // Only the key is lower-cased, so "ZFS.FsName=tank/Data" is accepted and the dataset name
    // keeps its case. If the option is repeated the last one wins.
    key = Lower(key);
    if (key == "zfs.fsname") {
      fs_name = value;
    } else {
      return base::Error::Format("Unknown option {}", key);
    }
  }
  return fs_name;
}

// A directory that cannot be examined gives a plain error, while one on another file system gives
// ErrDriverPrerequisites, so callers can tell the two apart.
base::Result<> CheckRootdirFs(System& system, const std::string& rootdir) {
  auto magic = system.FsType(rootdir);
  if (!magic.ok()) {
    return base::Error::Format("Failed to access '{}': {}", rootdir, magic.error().Message());
  }
  if (*magic != kFsMagicZfs) {
    base::log::Debugf("[zfs] no zfs dataset found for rootdir '{}'", rootdir);
    return base::Error::From(ErrDriverPrerequisites)
        .Wrapf("no zfs dataset found for rootdir '{}'", rootdir);
  }
  return base::Ok();
}

// Matches by device number and not by path prefix, so rootdir may lie far below the mount point.
// With tank/var mounted on /var, the directory /var/lib has the same device as /var, and the
// result is "tank/var".
base::Result<std::string> LookupZfsDataset(System& system, const std::string& rootdir) {
  auto dev = system.Device(rootdir);
  if (!dev.ok()) {
    return base::Error::Format("Failed to access '{}': {}", rootdir, dev.error().Message());
  }
  auto mounts = TRY(system.GetMounts());
  for (const pkg::mount::Info& m : mounts) {
    auto mdev = system.Device(m.Mountpoint);
    if (!mdev.ok()) {
      base::log::Debugf("[zfs] failed to stat '{}' while scanning for zfs mount: {}", m.Mountpoint,
                        mdev.error().Message());
      // A mount point that cannot be read is passed over, as it may have nothing to do with
      // rootdir.
      continue;
    }
    if (*mdev == *dev && m.Fstype == "zfs") return m.Source;
  }
  return base::Error::Format("Failed to find zfs dataset mounted on '{}' in /proc/mounts", rootdir);
}

}  // namespace

std::shared_ptr<System> RealSystem() { return std::make_shared<Real>(); }

base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps) {
  return InitWithSystem(home, options, uid_maps, gid_maps, RealSystem());
}

base::Result<std::unique_ptr<Driver>> InitWithSystem(const std::string& home,
                                                     const std::vector<std::string>& options,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps,
                                                     std::shared_ptr<System> system) {
  // The program and the device are checked before anything is created, and both failures carry
  // ErrDriverPrerequisites.
  if (auto zfs = LookPath("zfs"); !zfs.ok()) {
    base::log::Debugf("[zfs] zfs command is not available: {}", zfs.error().Message());
    return base::Error::From(ErrDriverPrerequisites).Wrap("the 'zfs' command is not available");
  }
  if (auto dev = system->OpenZfsDevice(); !dev.ok()) {
    base::log::Debugf("[zfs] cannot open /dev/zfs: {}", dev.error().Message());
    return base::Error::From(ErrDriverPrerequisites)
        .Wrapf("could not open /dev/zfs: {}", dev.error().Message());
  }
  std::string fs_name = TRY(ParseOptions(options));
  std::string rootdir = ParentDir(home);
  // An explicit zfs.fsname skips both the check and the lookup. Otherwise the parent of home is
  // examined, because home itself may not exist until further down.
  if (fs_name.empty()) {
    TRY(CheckRootdirFs(*system, rootdir));
    fs_name = TRY(LookupZfsDataset(*system, rootdir));
  }

  // Static because SetLogger keeps the bare pointer for every later command; an automatic object
  // would be gone once this function returned.
  static Logger logger;
  SetLogger(&logger);

  auto filesystems = Filesystems(fs_name);
  if (!filesystems.ok()) {
    return base::Error::Format("Cannot find root filesystem {}: {}", fs_name,
                               filesystems.error().Message());
  }
  std::map<std::string, bool> cache;
  std::optional<Dataset> parent;
  // The listing covers fs_name and everything below it, so layers made in an earlier run are known
  // to Exists from the start. The entry for fs_name itself also supplies the figures that Status
  // shows.
  for (const Dataset& d : *filesystems) {
    cache[d.Name] = true;
    if (d.Name == fs_name) parent = d;
  }
  if (!parent) {
    return base::Error::Format("BUG: zfs get all -t filesystem -rHp '{}' should contain '{}'",
                               fs_name, fs_name);
  }

  // The home has to exist before it can be made a private mount point.
  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps, gid_maps));
  TRY(pkg::idtools::MkdirAllAs(home, 0700, uid, gid));
  // With private propagation, the layer mounts made below home do not spread to peer mount
  // namespaces.
  TRY(system->MakePrivate(home));

  return std::unique_ptr<Driver>(std::make_unique<NaiveDiffDriver>(
      std::make_unique<ZfsDriver>(*parent, fs_name, home, uid_maps, gid_maps, std::move(cache),
                                  system),
      uid_maps, gid_maps));
}

void RegisterDriver() { (void)Register("zfs", Init); }

}  // namespace storage::drivers::zfs
