/*
 * Drives btrfs through ioctls issued on open directory descriptors and builds layer creation, size
 * limits and removal on top of them. Init checks the file system, prepares the home mount and
 * options, and hands a BtrfsDriver to NaiveDiffDriver. Create makes the subvolume first, then
 * limits it, then changes its owner, while Get merely returns its path. Removal is mutually
 * recursive: SubvolDelete walks a tree through DeleteNested, which calls SubvolDelete again for
 * each subvolume it meets. The one state that changes after construction is quota_on_, which
 * records that quota need not be enabled again.
 */
#include "storage/drivers/btrfs/btrfs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/quote.h"
#include "base/temp.h"
#include "storage/pkg/units/units.h"
#include "storage/drivers/fsdiff.h"
#include "storage/drivers/fsmagic.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/parsers/parsers.h"

namespace storage::drivers::btrfs {

namespace {

// Every subvolume's root directory has this inode number.
constexpr ino_t kSubvolumeRootIno = 256;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A directory stream, on whose descriptor the ioctls are issued.
class Dir {
 public:
  static base::Result<Dir> Open(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return base::Error::FromErrno(path).Wrap("Can't open dir");
    return Dir(d);
  }
  // The moved-from object is left with a null stream, so exactly one destructor closes it. Open
  // relies on this to pass a Dir out through Result.
  Dir(Dir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  int fd() const { return ::dirfd(d_); }

 private:
  explicit Dir(DIR* d) : d_(d) {}
  DIR* d_;
};

// Clears the whole record before copying the name, so callers may pass uninitialized memory and
// the name stays zero-terminated. A name of 4087 bytes still fits; one of 4088 fails with
// ENAMETOOLONG, and the message quotes just its first 64 bytes.
base::Result<> FillVolArgs(const std::string& name, btrfs_ioctl_vol_args* args) {
  std::memset(args, 0, sizeof(*args));
  if (name.size() > internal::kVolNameMax) {
    return base::Error::Errno(ENAMETOOLONG, "subvolume name " + name.substr(0, 64) + "...");
  }
  std::memcpy(args->name, name.data(), name.size());
  return base::Ok();
}

// The new subvolume appears as the entry `name` inside `dir`: the descriptor selects the directory
// and the record carries a single path component.
base::Result<> SubvolCreate(const std::string& dir, const std::string& name) {
  Dir d = TRY(Dir::Open(dir));
  btrfs_ioctl_vol_args args;
  TRY(FillVolArgs(name, &args));
  if (::ioctl(d.fd(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0) {
    return base::Error::FromErrno("Failed to create btrfs subvolume");
  }
  return base::Ok();
}

base::Result<> SubvolSnapshot(const std::string& source, const std::string& dest,
                              const std::string& name) {
  // Both directories stay open until the ioctl returns, since the kernel finds the source through
  // the descriptor number in args.fd and the destination through the descriptor the call is issued
  // on.
  Dir src = TRY(Dir::Open(source));
  Dir dst = TRY(Dir::Open(dest));
  btrfs_ioctl_vol_args_v2 args;
  // Zeroed flags request a writable snapshot, and the zero after the copied name terminates it, as
  // the cut leaves at least one byte of the field free.
  std::memset(&args, 0, sizeof(args));
  args.fd = src.fd();
  std::string cut = internal::SnapshotName(name);
  std::memcpy(args.name, cut.data(), cut.size());
  if (::ioctl(dst.fd(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    return base::Error::FromErrno("Failed to create btrfs snapshot");
  }
  return base::Ok();
}

// Quota is a property of the whole file system, so `path` only has to name some directory on it;
// `what` is the verb for the error message.
base::Result<> QuotaCtl(const std::string& path, uint64_t cmd, const char* what) {
  Dir d = TRY(Dir::Open(path));
  btrfs_ioctl_quota_ctl_args args;
  std::memset(&args, 0, sizeof(args));
  args.cmd = cmd;
  if (::ioctl(d.fd(), BTRFS_IOC_QUOTA_CTL, &args) != 0) {
    return base::Error::FromErrno(fmt::format("Failed to {} btrfs quota for {}", what, path));
  }
  return base::Ok();
}

base::Result<> SubvolEnableQuota(const std::string& path) {
  return QuotaCtl(path, BTRFS_QUOTA_CTL_ENABLE, "enable");
}

// Blocks until a running rescan has finished and does not start one itself.
base::Result<> SubvolRescanQuota(const std::string& path) {
  Dir d = TRY(Dir::Open(path));
  btrfs_ioctl_quota_rescan_args args;
  std::memset(&args, 0, sizeof(args));
  if (::ioctl(d.fd(), BTRFS_IOC_QUOTA_RESCAN_WAIT, &args) != 0) {
    return base::Error::FromErrno(fmt::format("Failed to rescan btrfs quota for {}", path));
  }
  return base::Ok();
}

// Requires quota to be enabled on the file system already, which SetStorageSize sees to before
// calling.
base::Result<> SubvolLimitQgroup(const std::string& path, uint64_t size) {
  Dir d = TRY(Dir::Open(path));
  btrfs_ioctl_qgroup_limit_args args;
  std::memset(&args, 0, sizeof(args));
  args.qgroupid = 0;  // the subvolume the ioctl is issued on
  // The flag selects which limit is applied; max_rfer counts all data the subvolume references,
  // including blocks shared with its parent. A snapshot of a 1 GiB parent limited to 3 GiB
  // therefore has about 2 GiB left for new data.
  args.lim.flags = BTRFS_QGROUP_LIMIT_MAX_RFER;
  args.lim.max_rfer = size;
  if (::ioctl(d.fd(), BTRFS_IOC_QGROUP_LIMIT, &args) != 0) {
    return base::Error::FromErrno(fmt::format("Failed to limit qgroup for {}", path));
  }
  return base::Ok();
}

base::Result<> StatDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat " + path);
  if (!S_ISDIR(st.st_mode)) return base::Error::Format("{}: not a directory", path);
  return base::Ok();
}

// Deletes the subvolumes nested anywhere below `dir` (a directory of the
// subvolume `top`), each after its own nested ones. A path that vanished
// under the walk was a nested subvolume destroyed a moment earlier.
base::Result<> DeleteNested(const std::string& parent, const std::string& top,
                            const std::string& dir) {
  // Names are collected and the stream closed before anything is deleted, so the directory is not
  // changed while being read and plain directory levels hold no descriptor during the recursion.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // Only paths below the starting point may vanish; a missing `top` is reported as an error.
      if (errno == ENOENT && dir != top) return base::Ok();
      return base::Error::FromErrno("open " + dir).Wrap("error walking subvolumes");
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat keeps symbolic links from being followed: a link to a directory fails the S_ISDIR test
    // below, so the walk cannot leave the tree through it.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Error::FromErrno("lstat " + path).Wrap("error walking subvolumes");
    }
    if (!S_ISDIR(st.st_mode)) continue;
    bool subvolume = TRY(internal::IsSubvolume(path));
    if (subvolume) {
      // SubvolDelete starts a new walk with this path as its own `top`. For A/d/B/C, where A, B
      // and C are subvolumes and d is a plain directory, the walk of A descends into d, finds B,
      // and C is destroyed before B and B before A.
      auto deleted = internal::SubvolDelete(dir, name);
      if (!deleted.ok()) {
        return deleted.error().Wrapf("Failed to destroy btrfs child subvolume ({}) of parent ({})",
                                     path, parent);
      }
      continue;
    }
    // Plain directories are only searched, not removed; they disappear with the subvolume that
    // contains them.
    TRY(DeleteNested(parent, top, path));
  }
  return base::Ok();
}

class BtrfsDriver final : public ProtoDriver {
 public:
  BtrfsDriver(std::string home, IDMapList uid_maps, IDMapList gid_maps, Options options,
              bool quota_on)
      : home_(std::move(home)),
        uid_maps_(std::move(uid_maps)),
        gid_maps_(std::move(gid_maps)),
        options_(options),
        quota_on_(quota_on) {}

  std::string String() const override { return "btrfs"; }

  base::Result<> Create(const std::string& id, const std::string& parent, const std::string&,
                        const StorageOptions& opts) override {
    // Both IDs are checked before either is joined into a path below the home.
    TRY(CheckLayerID(id));
    if (!parent.empty()) TRY(CheckLayerID(parent));
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    std::string subvolumes = SubvolumesDir();
    TRY(pkg::idtools::MkdirAllAs(subvolumes, 0700, uid, gid));
    if (parent.empty()) {
      TRY(SubvolCreate(subvolumes, id));
    } else {
      std::string parent_dir = SubvolumesDirID(parent);
      // Checked ahead of the snapshot so that a missing or non-directory parent gets its own error
      // message.
      TRY(StatDir(parent_dir));
      TRY(SubvolSnapshot(parent_dir, subvolumes, id));
    }

    // Only the lower-case key switches the check on; then every key counts.
    if (opts.contains("size")) {
      uint64_t size = 0;
      for (const auto& [key, value] : opts) {
        std::string k = Lower(key);
        // With "size" present, a further key "foo" fails here as "Unknown option foo"; without
        // "size" the loop is not reached and "foo" is ignored.
        if (k != "size") return base::Error::Format("Unknown option {}", k);
        size = static_cast<uint64_t>(TRY(pkg::units::ParseSize(value)));
      }
      TRY(SetStorageSize(SubvolumesDirID(id), size));
    }

    // Needed only when the mapped root differs from 0:0. The change covers the subvolume's root
    // directory alone, not files a snapshot took over from its parent.
    if (uid != 0 || gid != 0) {
      std::string dir = SubvolumesDirID(id);
      if (::chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        return base::Error::FromErrno("chown " + dir);
      }
    }
    return base::Ok();
  }

  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }

  base::Result<> Remove(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string dir = SubvolumesDirID(id);
    struct stat st;
    // Removing a layer that does not exist is an error, not a silent success.
    if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno("stat " + dir);
    TRY(internal::SubvolDelete(SubvolumesDir(), id));
    TRY(base::RemoveAll(dir));
    // Waits for a rescan that a quota change may have started; the quota
    // group of the deleted subvolume itself stays.
    return SubvolRescanQuota(home_);
  }

  base::Result<std::string> Get(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    std::string dir = SubvolumesDirID(id);
    TRY(StatDir(dir));
    return dir;
  }

  base::Result<> Put(const std::string&) override { return base::Ok(); }

  // An ID that fails the check, like any stat failure, counts as absent. Unlike Get, this does not
  // require the path to be a directory.
  bool Exists(const std::string& id) override {
    if (!CheckLayerID(id).ok()) return false;
    struct stat st;
    return ::stat(SubvolumesDirID(id).c_str(), &st) == 0;
  }

  StatusRows Status() override {
    return {{"Build Version", "Btrfs v4.9.1"}, {"Library Version", "102"}};
  }

  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }

  // Quota stays on: switching it off would drop the limit of every layer
  // on the file system, this store's and everyone else's.
  base::Result<> Cleanup() override { return pkg::mount::Unmount(home_); }

  std::vector<std::string> AdditionalImageStores() override { return {}; }

 private:
  std::string SubvolumesDir() const { return home_ + "/subvolumes"; }
  std::string SubvolumesDirID(const std::string& id) const { return SubvolumesDir() + "/" + id; }

  // A minimum of 0 disables the lower bound, and a size equal to the minimum is accepted: with
  // min_space 1000, 1000 passes and 999 fails.
  base::Result<> SetStorageSize(const std::string& dir, uint64_t size) {
    if (size == 0) {
      return base::Error::Format("btrfs: invalid storage size: {}",
                                 pkg::units::HumanSize(static_cast<double>(size)));
    }
    if (options_.min_space > 0 && size < options_.min_space) {
      return base::Error::Format("btrfs: storage size cannot be less than {}",
                                 pkg::units::HumanSize(static_cast<double>(options_.min_space)));
    }
    // Quota is enabled on the first sized layer if Init has not done so, because a quota-group
    // limit needs it. The flag is set only after success, so a failed attempt is repeated for the
    // next sized layer.
    if (!quota_on_) {
      TRY(SubvolEnableQuota(home_));
      quota_on_ = true;
    }
    return SubvolLimitQgroup(dir, size);
  }

  std::string home_;
  IDMapList uid_maps_;
  IDMapList gid_maps_;
  Options options_;
  // Whether this driver switched quota on for its file system. Kept per
  // driver: two stores may sit on two different file systems.
  bool quota_on_;
};

}  // namespace

base::Result<Options> ParseOptions(const std::vector<std::string>& options) {
  Options out;
  for (const std::string& option : options) {
    auto [key, value] = TRY(pkg::parsers::ParseKeyValueOpt(option));
    key = Lower(key);
    if (key == "btrfs.min_space") {
      out.min_space = static_cast<uint64_t>(TRY(pkg::units::ParseSize(value)));
      // Recorded separately because 0 is also a valid value: "btrfs.min_space=0" sets no minimum
      // but still makes Init enable quota.
      out.min_space_given = true;
    } else {
      return base::Error::Format("Unknown option {}", key);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps) {
  // Tested before the home is created or mounted, so a refusal for the wrong file system leaves
  // nothing behind.
  FsMagic magic = TRY(GetFSMagic(home));
  if (magic != kFsMagicBtrfs) {
    return base::Error::From(ErrDriverPrerequisites)
        .Wrapf("{} is not on a btrfs filesystem", base::Quote(home));
  }
  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps, gid_maps));
  TRY(pkg::idtools::MkdirAllAs(home, 0700, uid, gid));
  TRY(pkg::mount::MakePrivate(home));
  Options opts = TRY(ParseOptions(options));
  bool quota_on = false;
  if (opts.min_space_given) {
    TRY(SubvolEnableQuota(home));
    quota_on = true;
  }
  return std::unique_ptr<Driver>(std::make_unique<NaiveDiffDriver>(
      std::make_unique<BtrfsDriver>(home, uid_maps, gid_maps, opts, quota_on), uid_maps, gid_maps));
}

void RegisterDriver() { (void)Register("btrfs", Init); }

namespace internal {

std::string SnapshotName(const std::string& name) { return name.substr(0, kSnapshotNameMax); }

base::Result<bool> IsSubvolume(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Error::FromErrno().Wrapf("Failed to test if {} is a btrfs subvolume", path);
  }
  // Other files and directories in a btrfs subvolume get inode numbers above 256, so the number
  // alone identifies the root; on other file systems it would prove nothing.
  return st.st_ino == kSubvolumeRootIno;
}

base::Result<> SubvolDelete(const std::string& dir, const std::string& name) {
  Dir d = TRY(Dir::Open(dir));
  std::string top = dir + "/" + name;
  // Nested subvolumes go first because the kernel refuses to destroy a subvolume that still
  // contains another. If the walk fails, the outer subvolume is left in place, though nested ones
  // may already be gone.
  auto nested = DeleteNested(dir, top, top);
  if (!nested.ok()) {
    return nested.error().Wrapf("Recursively walking subvolumes for {} failed", dir);
  }
  btrfs_ioctl_vol_args args;
  TRY(FillVolArgs(name, &args));
  if (::ioctl(d.fd(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) {
    return base::Error::FromErrno(
        fmt::format("Failed to destroy btrfs snapshot {} for {}", dir, name));
  }
  return base::Ok();
}

}  // namespace internal

}  // namespace storage::drivers::btrfs
