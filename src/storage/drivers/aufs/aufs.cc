/*
 * Implements a layer store on the aufs union file system. Below its root, diff/ID holds a layer's
 * own files, layers/ID lists its ancestors nearest first, and mnt/ID is where the union of both is
 * mounted. Get counts users of a path and mounts for the first, Put unmounts after the last, and a
 * layer without ancestors is served straight from its diff directory. System calls go through a
 * System object, so the logic can run against a substitute. One mutex covers checking and changing
 * mounts and another the remembered paths; no method holds both at once.
 */
#include "storage/drivers/aufs/aufs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "storage/drivers/counter.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/directory/directory.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/stringid/stringid.h"

namespace storage::drivers::aufs {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// Where aufs keeps its table of inode numbers. The layer mounts and the dirperm1 probe name the
// same file.
constexpr const char* kXino = "/dev/shm/aufs.xino";

// Lines of `text` without their "\n"; a line of kMaxLine bytes or more fails.
base::Result<std::vector<std::string_view>> Lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
  // "b": blank lines are kept, while the final newline adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes everything that is left.
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLine) return base::Error::New("token too long");
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Searches the directories of PATH in order and returns the first candidate this process may
// execute, or an empty string. An empty element stands for the current directory, so "/bin::/sbin"
// tries /bin, then ".", then /sbin.
std::string FindProgram(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  size_t start = 0;
  // The comparison includes the end of the string, so that a trailing colon still yields its empty
  // last element.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

base::Result<> RunTool(const std::string& name, std::vector<std::string> args) {
  std::string path = FindProgram(name);
  if (path.empty()) {
    return base::Error::Format("exec: {}: executable file not found in $PATH", base::Quote(name));
  }
  // By convention the first argument is the program's own name; the resolved path travels
  // separately.
  args.insert(args.begin(), name);
  TRY(base::Run({.path = path, .args = std::move(args)}));
  return base::Ok();
}

class Real final : public System {
 public:
  // Loading the module comes first because aufs appears in /proc/filesystems only once it is
  // registered. The outcome of modprobe is ignored, as aufs may be built in or already loaded, and
  // the list decides. A uid_map that cannot be read skips the namespace test.
  base::Result<> SupportsAufs() override {
    (void)RunTool("modprobe", {"aufs"});
    if (auto uid_map = base::ReadFile("/proc/self/uid_map");
        uid_map.ok() && internal::InUserNamespace(*uid_map)) {
      return base::Error::From(ErrAufsUserNamespace);
    }
    std::string filesystems = TRY(base::ReadFile("/proc/filesystems"));
    return internal::FindAufs(filesystems);
  }
  base::Result<FsMagic> GetFSMagic(const std::string& path) override {
    return drivers::GetFSMagic(path);
  }
  base::Result<FsMagic> FsType(const std::string& path) override {
    // Asks about the path itself, so a path that does not exist is an error and not "some other
    // file system".
    struct statfs buf;
    if (::statfs(path.c_str(), &buf) != 0) return base::Error::FromErrno("statfs " + path);
    return static_cast<FsMagic>(buf.f_type);
  }
  base::Result<> Mount(const std::string& source, const std::string& target,
                       const std::string& fstype, unsigned long flags,
                       const std::string& data) override {
    if (::mount(source.c_str(), target.c_str(), fstype.c_str(), flags, data.c_str()) != 0) {
      return base::Error::FromErrno(fmt::format("mount {} on {}", source, target));
    }
    return base::Ok();
  }
  base::Result<> Unmount(const std::string& target, int flags) override {
    if (::umount2(target.c_str(), flags) != 0) return base::Error::FromErrno("unmount " + target);
    return base::Ok();
  }
  base::Result<> Auplink(const std::string& target) override {
    // Has auplink flush the hard-link data aufs keeps for this mount; it is meant to run while the
    // union is still mounted.
    return RunTool("auplink", {target, "flush"});
  }
  base::Result<> MakePrivate(const std::string& path) override {
    return pkg::mount::MakePrivate(path);
  }
  base::Result<> UnmountIfMounted(const std::string& path) override {
    return pkg::mount::Unmount(path);
  }
};

// The reference counter's first-sight check: the path carries aufs.
class AufsChecker final : public Checker {
 public:
  explicit AufsChecker(std::shared_ptr<System> system) : system_(std::move(system)) {}
  bool IsMounted(const std::string& path) override {
    // A failed query counts as not mounted, since this interface has no way to report an error.
    auto magic = system_->FsType(path);
    return magic.ok() && *magic == kFsMagicAufs;
  }

 private:
  std::shared_ptr<System> system_;
};

// One file of a layer, opened below its diff directory as if that were the
// root: the names come from stored tar headers, and neither ".." nor a
// symbolic link may lead a read outside the layer.
class DiffFileGetter final : public FileGetCloser {
 public:
  explicit DiffFileGetter(std::string dir) : dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& path) override {
    // O_PATH gives a handle that serves merely as the starting point of the lookup and cannot be
    // read. It closes on return, while the file found lives on in the reader.
    int root = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return base::Error::FromErrno("open " + dir_);
    base::Fd root_fd(root);
    // The shared resolver retries the kernel's EAGAIN, which any rename or
    // mount elsewhere on the host can cause during the lookup.
    auto fd = base::OpenInRoot(root_fd.get(), path, O_RDONLY);
    // Keeps the errno of the lookup, so that a caller can still tell a missing file from other
    // failures.
    if (!fd) return base::Error::Errno(fd.error().Errno(), "open " + dir_ + "/" + path);
    // Release gives up the descriptor and own=true makes the reader close it; without the pair it
    // would be closed twice or leak.
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::FdReader>(fd->Release(), /*own=*/true));
  }
  // Nothing to do, as no descriptor is kept between calls to Get.
  base::Result<> Close() override { return base::Ok(); }

 private:
  std::string dir_;
};

bool IsNotExist(const base::Error& e) { return e.Errno() == ENOENT; }

class AufsDriver final : public DiffGetterDriver {
 public:
  AufsDriver(std::string root, IDMapList uid_maps, IDMapList gid_maps, std::string backing_fs,
             std::shared_ptr<System> system)
      : root_(std::move(root)),
        uid_maps_(std::move(uid_maps)),
        gid_maps_(std::move(gid_maps)),
        backing_fs_(std::move(backing_fs)),
        system_(system),
        ctr_(std::make_unique<AufsChecker>(system)) {}

  std::string String() const override { return "aufs"; }

  // The first call may mount and unmount a small test union to find out about dirperm1; later
  // calls reuse the answer.
  StatusRows Status() override {
    return {{"Root Dir", root_},
            {"Backing Filesystem", backing_fs_},
            {"Dirs", std::to_string(CountIDs())},
            {"Dirperm1 Supported", UseDirperm() ? "true" : "false"}};
  }

  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }

  // Makes both directories and then the ancestor file. For a parent P whose own file lists G, the
  // new file reads "P\nG\n", so one read yields the whole chain and no walk from file to file is
  // needed.
  base::Result<> Create(const std::string& id, const std::string& parent, const std::string&,
                        const StorageOptions& opts) override {
    // Refused before anything is created, so an unsupported option leaves no traces on disk.
    if (!opts.empty()) return base::Error::New("--storage-opt is not supported for aufs");
    TRY(CheckLayerID(id));
    if (!parent.empty()) TRY(CheckLayerID(parent));
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    TRY(pkg::idtools::MkdirAllAs(MntPath(id), 0755, uid, gid));
    TRY(pkg::idtools::MkdirAllAs(DiffPath(id), 0755, uid, gid));

    std::string file = LayersPath(id);
    int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (raw < 0) return base::Error::FromErrno("open " + file);
    base::Fd fd(raw);
    // A base layer keeps an empty file. The file must exist all the same, because Exists and
    // CountIDs go by it.
    if (parent.empty()) return base::Ok();
    std::vector<std::string> ids = TRY(GetParentIDs(parent));
    // The nearest ancestor comes first. The order carries through to the mount, where a branch
    // listed earlier hides the same name in later ones.
    std::string text = parent + "\n";
    for (const std::string& a : ids) text += a + "\n";
    TRY(base::WriteAll(fd.get(), text));
    return base::Ok();
  }

  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }

  // Unmounts, moves both directories aside, deletes the ancestor file and forgets the path. A
  // failed unmount is logged and the removal goes on. Missing pieces are accepted, so a removal
  // that stopped halfway can be repeated.
  base::Result<> Remove(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string path = CachedPath(id).value_or(MntPath(id));
    if (auto unmounted = UnmountPath(path); !unmounted.ok()) {
      base::log::Debugf("aufs: error while unmounting {}: {}", path, unmounted.error().Message());
    }
    // Each directory is first moved out of the way, so that nobody finds a
    // half-deleted layer under its name. The mount point is always
    // mnt/ID, also for a base layer whose cached path is its diff
    // directory, so that no empty mount point is left behind.
    std::string mnt_removing = root_ + "/mnt/" + id + "-removing";
    std::string diff_removing = root_ + "/diff/" + id + "-removing";
    TRY(RenameAside(MntPath(id), mnt_removing));
    // Deletes on every exit from here on. When moving the diff directory fails, the mount point
    // already set aside is still cleaned up.
    base::ScopeGuard remove_mnt([&] { (void)base::RemoveAll(mnt_removing); });
    TRY(RenameAside(DiffPath(id), diff_removing));
    base::ScopeGuard remove_diff([&] { (void)base::RemoveAll(diff_removing); });
    std::string layers = LayersPath(id);
    if (::unlink(layers.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno("remove " + layers);
    }
    // Declared after both guards and so destroyed before them: the mutex is released before the
    // possibly long recursive deletions start.
    std::lock_guard lock(path_cache_mu_);
    path_cache_.erase(id);
    return base::Ok();
  }

  // Returns the directory that shows the layer's full content. A layer with ancestors is mounted
  // at mnt/ID on first use; one without has nothing to combine and gets diff/ID without a mount.
  // Each successful call needs a matching Put.
  base::Result<std::string> Get(const std::string& id, const std::string& mount_label) override {
    TRY(CheckLayerID(id));
    std::vector<std::string> parents;
    auto got = GetParentLayerPaths(id);
    if (got.ok()) {
      parents = std::move(*got);
    } else if (!IsNotExist(got.error())) {
      return got.error();
    }

    // A remembered path takes precedence, so that repeated calls count under the same key that Put
    // will use.
    std::string path = CachedPath(id).value_or(parents.empty() ? DiffPath(id) : MntPath(id));
    // A count above 1 means that the path is already in use, so the mount is skipped. For two Gets
    // in a row the first sees 1 and mounts, and the second sees 2 and returns here.
    if (ctr_.Increment(path) > 1) return path;
    if (!parents.empty()) {
      auto mounted = MountLayer(id, path, mount_label, parents);
      if (!mounted.ok()) {
        // Takes back the count from above; otherwise the next Get would see 2 and return a
        // directory that was never mounted.
        ctr_.Decrement(path);
        return mounted.error();
      }
    }
    std::lock_guard lock(path_cache_mu_);
    // Remembered only after the mount has succeeded. Put reads it to learn whether the layer was
    // served from mnt or from diff.
    path_cache_[id] = path;
    return path;
  }

  base::Result<> Put(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string path;
    {
      std::lock_guard lock(path_cache_mu_);
      auto it = path_cache_.find(id);
      // An ID that no Get of this driver has recorded is assumed to be mounted at mnt/ID, so a
      // mount left from before a restart can still be released.
      if (it == path_cache_.end()) it = path_cache_.emplace(id, MntPath(id)).first;
      // Copied while the lock is held, because another thread may erase the entry once it is
      // released.
      path = it->second;
    }
    // Other users remain, so the mount stays. At zero, UnmountPath leaves a base layer's plain
    // diff directory alone because it is not aufs.
    if (ctr_.Decrement(path) > 0) return base::Ok();
    auto unmounted = UnmountPath(path);
    if (!unmounted.ok()) {
      base::log::Debugf("Failed to unmount {} aufs: {}", id, unmounted.error().Message());
    }
    return unmounted;
  }

  // An ID that fails the check cannot name a layer and is reported as absent. The test looks at
  // the ancestor file alone, not at the layer's directories.
  bool Exists(const std::string& id) override {
    if (!CheckLayerID(id).ok()) return false;
    struct stat st;
    return ::lstat(LayersPath(id).c_str(), &st) == 0;
  }

  // The parent is ignored: the diff directory already holds just what this layer changed, with
  // deletions recorded as aufs whiteout files.
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& id,
                                                           const std::string&) override {
    TRY(CheckLayerID(id));
    pkg::archive::TarOptions options;
    options.Compression = pkg::archive::Uncompressed;
    // Leave out aufs's own metadata, but keep the opaque-directory markers.
    options.ExcludePatterns = {".wh..wh.*", "!.wh..wh..opq"};
    options.UIDMaps = uid_maps_;
    options.GIDMaps = gid_maps_;
    return pkg::archive::TarWithOptions(DiffPath(id), std::move(options));
  }

  base::Result<std::unique_ptr<FileGetCloser>> DiffGetter(const std::string& id) override {
    TRY(CheckLayerID(id));
    return std::unique_ptr<FileGetCloser>(std::make_unique<DiffFileGetter>(DiffPath(id)));
  }

  // Unpacks into the layer's own directory and returns the size of that whole directory
  // afterwards, which includes anything that was there before.
  base::Result<int64_t> ApplyDiff(const std::string& id, const std::string& parent,
                                  base::io::Reader& diff) override {
    TRY(CheckLayerID(id));
    pkg::archive::TarOptions options;
    options.UIDMaps = uid_maps_;
    options.GIDMaps = gid_maps_;
    TRY(pkg::chrootarchive::UntarUncompressed(&diff, DiffPath(id), &options));
    return DiffSize(id, parent);
  }

  base::Result<int64_t> DiffSize(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    return pkg::directory::Size(DiffPath(id));
  }

  // Compares the layer's own directory with its ancestors, passed nearest first as read from the
  // ancestor file.
  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& id,
                                                          const std::string&) override {
    TRY(CheckLayerID(id));
    std::vector<std::string> layers = TRY(GetParentLayerPaths(id));
    return pkg::archive::Changes(layers, DiffPath(id));
  }

  base::Result<> Cleanup() override {
    std::vector<std::string> dirs;
    // The list is complete before the first unmount, so the walk does not run over a tree that
    // changes under it.
    TRY(CollectDirs(root_ + "/mnt", dirs));
    // Parents come first, which matters because a directory seen through a union also reports
    // aufs. Unmounting mnt/ID makes the entries beneath it vanish; their failed checks are logged
    // and the loop goes on.
    for (const std::string& dir : dirs) {
      if (auto unmounted = UnmountPath(dir); !unmounted.ok()) {
        base::log::Debugf("aufs error unmounting {}: {}", pkg::stringid::TruncateID(dir),
                          unmounted.error().Message());
      }
    }
    // The counterpart of the MakePrivate call made when the driver was set up. It comes last,
    // after the layer mounts below the root.
    return system_->UnmountIfMounted(root_);
  }

  std::vector<std::string> AdditionalImageStores() override { return {}; }

 private:
  std::string MntPath(const std::string& id) const { return root_ + "/mnt/" + id; }
  std::string DiffPath(const std::string& id) const { return root_ + "/diff/" + id; }
  std::string LayersPath(const std::string& id) const { return root_ + "/layers/" + id; }

  // Returns a copy, so the caller can go on without the mutex.
  std::optional<std::string> CachedPath(const std::string& id) {
    std::lock_guard lock(path_cache_mu_);
    auto it = path_cache_.find(id);
    if (it == path_cache_.end()) return std::nullopt;
    return it->second;
  }

  base::Result<std::vector<std::string>> GetParentIDs(const std::string& id) {
    std::string text = TRY(base::ReadFile(LayersPath(id)));
    return internal::ParseIDs(text);
  }

  base::Result<std::vector<std::string>> GetParentLayerPaths(const std::string& id) {
    std::vector<std::string> ids = TRY(GetParentIDs(id));
    std::vector<std::string> paths;
    for (const std::string& a : ids) paths.push_back(DiffPath(a));
    return paths;
  }

  // A source that is not there counts as moved, which lets Remove work on a layer that is already
  // partly gone.
  static base::Result<> RenameAside(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno(fmt::format("rename {} {}", from, to));
    }
    return base::Ok();
  }

  // Counts layers by their ancestor files, skipping subdirectories. A directory that cannot be
  // opened counts as 0, since Status has no way to report an error.
  size_t CountIDs() {
    size_t n = 0;
    std::string dir = root_ + "/layers";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ++n;
      }
    }
    ::closedir(d);
    return n;
  }

  // Every directory at and below `dir`, parents first, names in byte order.
  static base::Result<> CollectDirs(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::Error::FromErrno("open " + dir);
    out.push_back(dir);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Symbolic links are not followed, so the walk can neither leave the tree nor run in a
      // circle.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        names.emplace_back(name);
      }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    // Recurses after closing the directory, so the depth of the tree does not add to the number of
    // open descriptors.
    for (const std::string& name : names) TRY(CollectDirs(dir + "/" + name, out));
    return base::Ok();
  }

  base::Result<bool> IsAufsMount(const std::string& path) {
    FsMagic magic = TRY(system_->FsType(path));
    return magic == kFsMagicAufs;
  }

  // auplink, then the unmount itself; auplink is best-effort.
  base::Result<> UnmountAufs(const std::string& target) {
    if (auto linked = system_->Auplink(target); !linked.ok()) {
      base::log::Warnf("Couldn't run auplink before unmount {}: {}", target,
                       linked.error().Message());
    }
    // Runs even when auplink failed. Takes no lock, because callers such as AufsMount's undo step
    // already run under mu_, and std::mutex must not be locked twice by one thread.
    return system_->Unmount(target, 0);
  }

  base::Result<> MountLayer(const std::string& id, const std::string& target,
                            const std::string& mount_label,
                            const std::vector<std::string>& layers) {
    std::lock_guard lock(mu_);
    // Check and mount happen under one lock, so two threads cannot both find the target unmounted
    // and stack a second union on it.
    if (TRY(IsAufsMount(target))) return base::Ok();
    auto mounted = AufsMount(layers, DiffPath(id), target, mount_label);
    if (!mounted.ok()) {
      return mounted.error().Wrapf("error creating aufs mount to {}", target);
    }
    return base::Ok();
  }

  base::Result<> UnmountPath(const std::string& target) {
    std::lock_guard lock(mu_);
    // Anything that is not aufs is left alone and reported as success, which makes a repeated
    // unmount harmless. A path that cannot be queried is an error.
    if (!TRY(IsAufsMount(target))) return base::Ok();
    return UnmountAufs(target);
  }

  // Mounts as many read-only branches as fit into one page of mount data
  // and appends the rest one remount each.
  base::Result<> AufsMount(const std::vector<std::string>& ro, const std::string& rw,
                           const std::string& target, const std::string& mount_label) {
    // Set before the first mount, so that a failed later remount takes down the incomplete union
    // and no layer is shown with ancestors missing. The result is dropped, and the error that
    // caused the exit is the one returned.
    base::ScopeGuard undo([&] { (void)UnmountAufs(target); });
    bool dirperm = UseDirperm();
    int64_t reserve = dirperm ? 54 + 8 : 54;
    // Room left for the branch list. With pages of 4096 bytes, no label and dirperm1 supported,
    // 4096 - 0 - 62 leaves 4034 bytes; a label of 100 bytes lowers that to 3934.
    int64_t capacity = static_cast<int64_t>(::sysconf(_SC_PAGESIZE)) -
                       static_cast<int64_t>(mount_label.size()) - reserve;
    // Tested as a signed number: with unsigned arithmetic a very long label would wrap around to a
    // huge capacity.
    if (capacity <= 0) {
      return base::Error::Format("mount label of {} bytes leaves no room for aufs branches",
                                 mount_label.size());
    }
    // The writable branch comes first and is therefore the topmost, so changes land in the layer's
    // own diff directory.
    std::string buf = fmt::format("br:{}=rw", rw);
    if (static_cast<int64_t>(buf.size()) > capacity) buf.resize(capacity);
    size_t index = 0;
    for (; index < ro.size(); ++index) {
      std::string piece = fmt::format(":{}=ro+wh", ro[index]);
      // Stops at the first branch that does not fit and does not try a shorter one further on,
      // which would change the stacking order. With 15 bytes in use, a piece of 16 needs a
      // capacity of at least 31.
      if (static_cast<int64_t>(buf.size() + piece.size()) > capacity) break;
      buf += piece;
    }
    std::string opts = fmt::format("dio,xino={}", kXino);
    if (dirperm) opts += ",dirperm1";
    TRY(system_->Mount("none", target, "aufs", 0, fmt::format("{},{}", buf, opts)));
    // Continues at the index where the first loop stopped. Append adds a branch at the bottom, so
    // handing over the rest in order gives the same stack as one long list would.
    for (; index < ro.size(); ++index) {
      TRY(system_->Mount("none", target, "aufs", MS_REMOUNT,
                         fmt::format("append:{}=ro+wh", ro[index])));
    }
    undo.Dismiss();
    return base::Ok();
  }

  bool UseDirperm() {
    // The first caller runs the probe while concurrent callers wait. The answer holds for the life
    // of the driver, even a "no" caused by a failure to make a temporary directory.
    std::call_once(dirperm_once_, [&] { dirperm_supported_ = ProbeDirperm(); });
    return dirperm_supported_;
  }

  // Finds out by trying: a kernel whose aufs lacks dirperm1 refuses the mount, and any other mount
  // failure is taken for a "no" as well. May run with mu_ held, by way of AufsMount, and so must
  // not call UnmountPath, which takes that mutex.
  bool ProbeDirperm() {
    auto base_dir = base::TempDir::Make({}, "storage-aufs-base");
    if (!base_dir.ok()) {
      base::log::Errorf("error checking dirperm1: {}", base_dir.error().Message());
      return false;
    }
    auto union_dir = base::TempDir::Make({}, "storage-aufs-union");
    if (!union_dir.ok()) {
      base::log::Errorf("error checking dirperm1: {}", union_dir.error().Message());
      return false;
    }
    auto mounted = system_->Mount("none", union_dir->path(), "aufs", 0,
                                  fmt::format("br:{},dirperm1,xino={}", base_dir->path(), kXino));
    if (!mounted.ok()) return false;
    // A failed unmount is logged and does not change the answer, since the successful mount
    // already showed that the option works.
    if (auto unmounted = UnmountAufs(union_dir->path()); !unmounted.ok()) {
      base::log::Errorf("error checking dirperm1: failed to unmount {}",
                        unmounted.error().Message());
    }
    return true;
  }

  std::mutex mu_;  // held around each mounted-check and its mount or unmount
  std::string root_;
  IDMapList uid_maps_;
  IDMapList gid_maps_;
  std::string backing_fs_;
  std::shared_ptr<System> system_;
  RefCounter ctr_;
  std::mutex path_cache_mu_;
  // Maps a layer ID to the directory handed out for it. Entries outlast the final Put and go away
  // in Remove.
  std::map<std::string, std::string> path_cache_;  // guarded by path_cache_mu_
  std::once_flag dirperm_once_;
  // Written inside the call_once alone and read after it, so it needs no lock.
  bool dirperm_supported_ = false;
};

}  // namespace

std::shared_ptr<System> RealSystem() {
  // Allocated once and not destroyed, so it stays usable while other static objects are torn down
  // at exit.
  static auto* real = new std::shared_ptr<System>(std::make_shared<Real>());
  return *real;
}

base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps) {
  return InitWithSystem(home, options, uid_maps, gid_maps, RealSystem());
}

// Tests the kernel and the backing file system before it creates anything, so a refusal leaves the
// home untouched. Then it makes the home private and adds the three subdirectories that the
// driver's methods rely on.
base::Result<std::unique_ptr<Driver>> InitWithSystem(const std::string& home,
                                                     const std::vector<std::string>&,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps,
                                                     std::shared_ptr<System> system) {
  if (!system->SupportsAufs().ok()) {
    // Whatever the reason, a user namespace, a missing module or an unreadable file, the caller
    // sees the one error that marks the driver as unsupported here.
    return base::Error::From(ErrDriverNotSupported).Wrap("kernel does not support aufs");
  }
  FsMagic magic = TRY(system->GetFSMagic(home));
  std::string backing_fs = FsName(magic).value_or("<unknown>");
  // These three are refused as the place for the layers. Ruling out aufs also matters later,
  // because a plain directory below the home would otherwise look like a mounted union to
  // IsAufsMount.
  if (magic == kFsMagicEcryptfs || magic == kFsMagicAufs || magic == kFsMagicBtrfs) {
    base::log::Errorf("AUFS is not supported over {}", backing_fs);
    return base::Error::From(ErrBackingFSUnsupported)
        .Wrapf("AUFS is not supported over {}", base::Quote(backing_fs));
  }
  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps, gid_maps));
  auto driver = std::make_unique<AufsDriver>(home, uid_maps, gid_maps, backing_fs, system);

  // An existing file in the home's place is the driver's own earlier
  // layout: nothing more to prepare.
  if (auto made = pkg::idtools::MkdirAllAs(home, 0700, uid, gid); !made.ok()) {
    if (made.error().IsExist()) return std::unique_ptr<Driver>(std::move(driver));
    return made.error();
  }
  // Done before any layer is mounted, so that unions mounted below the home do not spread to other
  // mount namespaces.
  TRY(system->MakePrivate(home));
  for (const char* dir : {"mnt", "diff", "layers"}) {
    TRY(pkg::idtools::MkdirAllAs(home + "/" + dir, 0700, uid, gid));
  }
  return std::unique_ptr<Driver>(std::move(driver));
}

void RegisterDriver() { (void)Register("aufs", Init); }

namespace internal {

// True unless the first line maps the full ID range onto itself: "0 0 4294967295" is the initial
// namespace, while "0 100000 65536" is a user namespace.
bool InUserNamespace(std::string_view uid_map) {
  // No first line to read counts as the initial namespace, as an unreadable
  // file does; a line that does not hold the identity map is a namespace.
  if (uid_map.empty()) return false;
  std::string line(uid_map.substr(0, uid_map.find('\n')));
  // Fields that sscanf cannot fill keep -1, which matches none of the expected values, so a
  // malformed or blank first line counts as a namespace.
  long long a = -1, b = -1, c = -1;
  (void)std::sscanf(line.c_str(), "%lld %lld %lld", &a, &b, &c);
  return !(a == 0 && b == 0 && c == 4294967295LL);
}

base::Result<> FindAufs(std::string_view filesystems) {
  auto lines = TRY(Lines(filesystems));
  for (std::string_view line : lines) {
    // Looks for the name anywhere in the line, since an entry may carry a prefix, as in
    // "nodev\taufs".
    if (line.find("aufs") != std::string_view::npos) return base::Ok();
  }
  return base::Error::From(ErrAufsNotFound);
}

// Keeps the order of the lines and skips blank ones, so an empty file gives an empty list, the
// sign of a base layer. The IDs are copied, so the result does not depend on the text that was
// read.
base::Result<std::vector<std::string>> ParseIDs(std::string_view text) {
  auto lines = TRY(Lines(text));
  std::vector<std::string> ids;
  for (std::string_view line : lines) {
    if (!line.empty()) ids.emplace_back(line);
  }
  return ids;
}

}  // namespace internal

}  // namespace storage::drivers::aufs
