/*
 * Keeps each layer as a directory and presents a layer with a parent as one overlay mount over its
 * ancestors. InitWithName parses the options, checks the kernel and the backing file system,
 * prepares the home and only then constructs the driver. Create records a layer's short name and
 * its ancestor chain in small files; Get reads the chain back, mounts it and counts the user, and
 * Put drops a user and unmounts after the last one. Diffs are read from and written to a layer's
 * own directory without a mount. The backing file system's name is shared by the whole process
 * under a lock.
 */
#include "storage/drivers/overlay/overlay.h"

#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "storage/drivers/counter.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/directory/directory.h"
#include "storage/pkg/fileutils/fileutils.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/parsers/kernel/kernel.h"
#include "storage/pkg/parsers/parsers.h"

namespace storage::drivers::overlay {

namespace {

// Each entry of a "lower" file starts with this name, so its length counts up to 128 times in the
// mount data, which has to fit into one page.
constexpr const char* kLinkDir = "l";

// The name of the file system under the last home constructed, for Status.
struct BackingFs {
  std::mutex mu;
  std::string name = "<unknown>";
};
// Allocated once and never freed, so no destructor runs at exit while another thread may still ask
// for Status.
BackingFs& Backing() {
  static auto* b = new BackingFs();
  return *b;
}

// Puts one slash between the parts unless `a` already ends in one; an empty `a` yields `b` alone.
// A leading slash in `b` is kept, so it does not replace `a`.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty()) return std::string(b);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

using pkg::fileutils::CleanPath;

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty field,
// so the result is never empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Follows symbolic links, so a link whose target is gone counts as absent, and so does a path that
// fails for another reason.
bool Stat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a program found in PATH with its output discarded and waits for it;
// how it ended does not matter to the caller.
void RunIgnoringOutcome(std::vector<std::string> args) {
  const char* path_env = ::getenv("PATH");
  std::string search = path_env != nullptr ? path_env : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string& dir : Split(search, ':')) {
    // An empty PATH element means the current directory, as in a shell. The first executable
    // candidate is run and ends the search; with no candidate the function does nothing.
    std::string candidate = Join(dir.empty() ? "." : dir, args[0]);
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    base::ProcessOptions opts;
    opts.path = candidate;
    opts.args = args;
    (void)base::Run(opts);
    return;
  }
}

// Overlay must be listed by the kernel; loading the module first is worth
// a try, but its outcome says nothing.
base::Result<> SupportsOverlay() {
  RunIgnoringOutcome({"modprobe", "overlay"});
  std::string filesystems = TRY(base::ReadFile("/proc/filesystems"));
  // Whole lines are compared, so a file system whose name merely contains "overlay" does not
  // count.
  for (const std::string& line : Split(filesystems, '\n')) {
    if (line == "nodev\toverlay") return base::Ok();
  }
  constexpr const char* kMsg =
      "'overlay' not found as a supported filesystem on this host. Please ensure kernel is new "
      "enough and has overlay support loaded.";
  base::log::Errorf("{}", kMsg);
  return base::Error::From(ErrDriverNotSupported).Wrap(kMsg);
}

// Indexed by a five-bit value. The alphabet has no slash, colon or comma, so a short name can
// stand in a path, in a "lower" file and in the mount data without escaping.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The layers live on disk and memory holds only the mount counts, so a new driver on the same home
// finds the existing layers. Layer IDs become parts of paths, which is why each method that takes
// one runs CheckLayerID before building a path from it.
class OverlayDriver final : public Driver {
 public:
  OverlayDriver(std::string name, std::string home, IDMapList uid_maps, IDMapList gid_maps,
                Options opts)
      : name_(std::move(name)),
        home_(std::move(home)),
        uid_maps_(std::move(uid_maps)),
        gid_maps_(std::move(gid_maps)),
        ctr_(NewFsChecker(kFsMagicOverlay)),
        opts_(std::move(opts)) {}

  std::string String() const override { return name_; }

  StatusRows Status() override {
    std::lock_guard lock(Backing().mu);
    return {{"Backing Filesystem", Backing().name}};
  }

  // The work and merged paths are reported for a layer without parent too, although Create makes
  // neither directory for it. "LowerDir" is left out when there are no ancestors.
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string dir = Dir(id);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno("stat " + dir);
    std::map<std::string, std::string> m = {
        {"WorkDir", Join(dir, "work")},
        {"MergedDir", Join(dir, "merged")},
        {"UpperDir", Join(dir, "diff")},
    };
    auto lowers = TRY(LowerDirs(id));
    if (!lowers.empty()) m["LowerDir"] = JoinStrings(lowers, ":");
    return m;
  }

  // Undoes the mount that MakePrivate set up on the home in InitWithName.
  base::Result<> Cleanup() override { return pkg::mount::Unmount(home_); }

  // Makes the directory, the link in "l" and the "link" file, and for a layer with a parent also
  // the work and merged directories and the "lower" file. The presence of "lower" is what later
  // tells Get to mount.
  base::Result<> Create(const std::string& id, const std::string& parent, const std::string&,
                        const StorageOptions& opts) override {
    if (!opts.empty()) return base::Error::New("--storage-opt is not supported for overlay");
    TRY(CheckLayerID(id));
    if (!parent.empty()) TRY(CheckLayerID(parent));
    std::string dir = Dir(id);
    // The host IDs that the maps give to root; the layer's directories belong to them.
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    TRY(pkg::idtools::MkdirAllAs(ParentOf(dir), 0700, uid, gid));
    TRY(pkg::idtools::MkdirAs(dir, 0700, uid, gid));

    // Armed once the directory is made: an early return from here on deletes it again, so a failed
    // Create does not leave a layer that Exists would report.
    base::ScopeGuard remove_dir([&] { (void)base::RemoveAll(dir); });
    TRY(pkg::idtools::MkdirAs(Join(dir, "diff"), 0755, uid, gid));
    std::string lid = GenerateID();
    std::string link = Join(Join(home_, kLinkDir), lid);
    // Relative to "l", so the link still resolves when the whole home is moved. LowerDirs relies
    // on this form to get the ID back.
    std::string target = Join(Join("..", id), "diff");
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return base::Error::FromErrno(fmt::format("symlink {} {}", target, link));
    }
    TRY(base::WriteFile(Join(dir, "link"), lid, 0644));

    if (!parent.empty()) {
      TRY(pkg::idtools::MkdirAs(Join(dir, "work"), 0700, uid, gid));
      TRY(pkg::idtools::MkdirAs(Join(dir, "merged"), 0700, uid, gid));
      std::string lower = TRY(LowerChainOf(parent));
      // Written with 0666 less the umask, which gives 0644 under the usual 022.
      TRY(base::WriteFile(Join(dir, "lower"), lower, 0666));
    }
    remove_dir.Dismiss();
    return base::Ok();
  }

  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }

  base::Result<> Remove(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string dir = Dir(id);
    // Read before the directory goes away, since this file is the only record of which entry in
    // "l" belongs to the layer. A missing file or a failed link removal does not stop the layer
    // itself from being removed.
    auto lid = base::ReadFile(Join(dir, "link"));
    // The link file's content is joined onto the home too; only a plain
    // name may reach the removal.
    if (lid.ok() && CheckLayerID(*lid).ok()) {
      auto removed = base::RemoveAll(Join(Join(home_, kLinkDir), *lid));
      if (!removed.ok()) base::log::Debugf("Failed to remove link: {}", removed.error().Message());
    }
    return base::RemoveAll(dir);
  }

  bool Exists(const std::string& id) override { return CheckLayerID(id).ok() && Stat(Dir(id)); }

  // Returns the directory to use. A layer without a "lower" file is used in place through its
  // "diff"; otherwise the ancestors are located, the user is counted, and only the first user
  // mounts. Each successful Get of a mounted layer needs one Put.
  base::Result<std::string> Get(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    std::string dir = Dir(id);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno("stat " + dir);

    auto lower = base::ReadFile(Join(dir, "lower"));
    if (!lower.ok()) {
      if (lower.error().IsNotExist()) return Join(dir, "diff");
      return lower.error();
    }

    // An entry found in the home stays relative, as in l/SHORT, because the mount is made from
    // inside the home. One found in an image store becomes an absolute path. The order is kept,
    // since the kernel lets an earlier lower directory hide a later one.
    std::vector<std::string> lowers;
    for (const std::string& entry : Split(*lower, ':')) {
      std::string in_home = Join(home_, entry);
      struct stat lst;
      // Saved at once: looking through the image stores overwrites errno, and the error reported
      // below is the one from the home.
      int home_err = ::stat(in_home.c_str(), &lst) == 0 ? 0 : errno;
      if (home_err == 0) {
        lowers.push_back(entry);
        continue;
      }
      bool found = false;
      for (const std::string& store : opts_.image_stores) {
        std::string candidate = Join(Join(store, name_), entry);
        if (Stat(candidate)) {
          lowers.push_back(candidate);
          found = true;
          break;
        }
      }
      if (!found) {
        return base::Error::Errno(home_err, fmt::format("stat {}", in_home))
            .Wrapf("Can't stat lower layer {}", base::Quote(in_home));
      }
    }

    std::string merged = Join(dir, "merged");
    // A count above one means that the mount is already there, so a second one must not be stacked
    // on it.
    if (ctr_.Increment(merged) > 1) return merged;

    // Takes back the count on any failure below. If the mount succeeded but a later step failed,
    // it also unmounts; if nothing was mounted, umount2 fails and its result is dropped.
    base::ScopeGuard release([&] {
      if (ctr_.Decrement(merged) <= 0) (void)::umount2(merged.c_str(), 0);
    });
    // The upper and work directories are named by ID, relative to the home, which keeps the data
    // short. With 64-character IDs and 128 lowers of 28 characters it comes to 3877 bytes.
    std::string data = fmt::format("lowerdir={},upperdir={},workdir={}", JoinStrings(lowers, ":"),
                                   Join(id, "diff"), Join(id, "work"));
    // The mount data must fit into one memory page, so a longer string is refused here with a
    // clear message before the mount is tried.
    if (static_cast<long>(data.size()) > ::sysconf(_SC_PAGESIZE)) {
      return base::Error::Format("cannot mount layer, mount label too large {}", data.size());
    }
    TRY_WRAP(MountFrom(home_, "overlay", Join(id, "merged"), "overlay", data),
             "error creating overlay mount to {}", merged);
    // The kernel makes work/work at mount time, owned by the caller.
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    std::string workwork = Join(Join(dir, "work"), "work");
    if (::chown(workwork.c_str(), uid, gid) != 0) {
      return base::Error::FromErrno("chown " + workwork);
    }
    release.Dismiss();
    return merged;
  }

  // Unmounts only when the count has dropped to zero or below. The umount is tried first and
  // "lower" is read only after it fails, to tell a layer that is used in place from a real
  // failure.
  base::Result<> Put(const std::string& id) override {
    TRY(CheckLayerID(id));
    std::string dir = Dir(id);
    std::string merged = Join(dir, "merged");
    if (ctr_.Decrement(merged) > 0) return base::Ok();
    if (::umount2(merged.c_str(), 0) == 0) return base::Ok();
    // Reading "lower" may change errno, so the umount error is kept for the message.
    int err = errno;
    // A layer without parent is used in place and never mounted.
    if (!base::ReadFile(Join(dir, "lower")).ok()) return base::Ok();
    base::Error e = base::Error::Errno(err, "unmount " + merged);
    base::log::Debugf("Failed to unmount {} {}: {}", id, name_, e.Message());
    return e;
  }

  // Unpacks the tar straight into the layer's "diff". The whiteout format turns the archive's
  // ".wh." entries into the form that the kernel's overlay understands. The result is the size of
  // the whole directory afterwards, not just of this tar.
  base::Result<int64_t> ApplyDiff(const std::string& id, const std::string& parent,
                                  base::io::Reader& diff) override {
    TRY(CheckLayerID(id));
    std::string diff_dir = Join(Dir(id), "diff");
    base::log::Debugf("Applying tar in {}", diff_dir);
    pkg::archive::TarOptions options;
    options.UIDMaps = uid_maps_;
    options.GIDMaps = gid_maps_;
    options.WhiteoutFormat = pkg::archive::OverlayWhiteoutFormat;
    TRY(pkg::chrootarchive::UntarUncompressed(&diff, diff_dir, &options));
    return DiffSize(id, parent);
  }

  base::Result<int64_t> DiffSize(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    return pkg::directory::Size(Join(Dir(id), "diff"));
  }

  // The layer's own "diff" already holds only its changes, so the parent is not needed and nothing
  // is compared. Whiteouts are turned back into ".wh." entries, the reverse of ApplyDiff.
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& id,
                                                           const std::string&) override {
    TRY(CheckLayerID(id));
    std::string diff_dir = Join(Dir(id), "diff");
    base::log::Debugf("Tar with options on {}", diff_dir);
    pkg::archive::TarOptions options;
    options.Compression = pkg::archive::Compression::Uncompressed;
    options.UIDMaps = uid_maps_;
    options.GIDMaps = gid_maps_;
    options.WhiteoutFormat = pkg::archive::OverlayWhiteoutFormat;
    return pkg::archive::TarWithOptions(diff_dir, options);
  }

  // Compares against the ancestors recorded on disk; the parent argument is not used.
  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& id,
                                                          const std::string&) override {
    TRY(CheckLayerID(id));
    auto lowers = TRY(LowerDirs(id));
    return pkg::archive::OverlayChanges(lowers, Join(Dir(id), "diff"));
  }

  std::vector<std::string> AdditionalImageStores() override { return opts_.image_stores; }

 private:
  // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
  static std::string ParentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
  }

  // The directory of a layer (or of a path relative to the home): the home
  // when it is there, else the first image store holding it, else the home.
  std::string Dir(const std::string& rel) const {
    // The home comes first, so a layer there hides one of the same ID in an image store.
    std::string in_home = Join(home_, rel);
    if (Stat(in_home)) return in_home;
    for (const std::string& store : opts_.image_stores) {
      // A store is laid out as STORE/NAME/ID, with the driver's name as a directory, so the
      // "overlay" and "overlay2" drivers look in different places of the same store.
      std::string candidate = Join(Join(store, name_), rel);
      if (Stat(candidate)) return candidate;
    }
    return in_home;
  }

  // The "lower" content for a child of `parent`.
  base::Result<std::string> LowerChainOf(const std::string& parent) const {
    std::string parent_dir = Dir(parent);
    struct stat st;
    // Checked first so that a missing parent is reported under its own path rather than as an
    // unreadable "link" file.
    if (::lstat(parent_dir.c_str(), &st) != 0) {
      return base::Error::FromErrno("lstat " + parent_dir);
    }
    std::string parent_link = TRY(base::ReadFile(Join(parent_dir, "link")));
    // The parent goes in front of its own chain. With base, child and grandchild, the grandchild
    // gets l/CHILD:l/BASE.
    std::vector<std::string> chain = {Join(kLinkDir, parent_link)};
    auto parent_lower = base::ReadFile(Join(parent_dir, "lower"));
    if (parent_lower.ok()) {
      for (std::string& entry : Split(*parent_lower, ':')) chain.push_back(std::move(entry));
      // The parent counts as well: a parent with 127 lowers gives 128, which is allowed, and one
      // with 128 gives 129, which is refused.
      if (chain.size() > kMaxDepth) return base::Error::New("max depth exceeded");
    }
    return JoinStrings(chain, ":");
  }

  // Absolute paths of the "diff" directories below a layer, nearest first.
  base::Result<std::vector<std::string>> LowerDirs(const std::string& id) const {
    std::vector<std::string> dirs;
    auto lower = base::ReadFile(Join(Dir(id), "lower"));
    if (!lower.ok()) {
      if (lower.error().IsNotExist()) return dirs;
      return lower.error();
    }
    for (const std::string& entry : Split(*lower, ':')) {
      std::string link = Dir(entry);
      char buf[4096];
      // readlink does not end the buffer with a null byte, so the length `n` is what bounds the
      // string below. The "link" joined in front stands for "l": "link/../ID/diff" cleans to
      // "ID/diff".
      ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
      if (n < 0) return base::Error::FromErrno("readlink " + link);
      // The target is "../ID/diff" relative to the "l" directory.
      std::string rel = CleanPath(Join("link", std::string_view(buf, n)));
      // Looked up again from the start, since the layer may lie in the home or in an image store.
      dirs.push_back(CleanPath(Dir(rel)));
    }
    return dirs;
  }

  // Besides naming the driver in messages, this is the directory searched inside each image store.
  std::string name_;
  std::string home_;
  IDMapList uid_maps_;
  IDMapList gid_maps_;
  // Keyed by the path of the merged directory. It looks for overlay file systems, so that a mount
  // made before this driver existed is counted as a user.
  RefCounter ctr_;
  Options opts_;
};

}  // namespace

// Either prefix is accepted whatever the driver's name, and keys are matched without regard to
// case. A repeated override takes the last value, while image stores add up. The first bad option
// ends parsing with an error.
base::Result<Options> ParseOptions(const std::string& name,
                                   const std::vector<std::string>& options) {
  Options o;
  for (const std::string& option : options) {
    auto [key, value] = TRY(pkg::parsers::ParseKeyValueOpt(option));
    std::string lkey = key;
    // std::tolower is undefined for negative values, hence the unsigned parameter.
    std::transform(lkey.begin(), lkey.end(), lkey.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lkey == "overlay.override_kernel_check" || lkey == "overlay2.override_kernel_check") {
      o.override_kernel_check = TRY(pkg::parsers::ParseBool(value));
    } else if (lkey == "overlay.imagestore" || lkey == "overlay2.imagestore") {
      for (const std::string& raw : Split(value, ',')) {
        std::string store = CleanPath(raw);
        if (store.empty() || store.front() != '/') {
          return base::Error::Format("{}: image path {} is not absolute.  Can not be relative",
                                     name, base::Quote(store));
        }
        struct stat st;
        // stat follows links, so a symbolic link to a directory is accepted as a store.
        if (::stat(store.c_str(), &st) != 0) {
          return base::Error::FromErrno("stat " + store)
              .Wrapf("{}: Can't stat imageStore dir {}", name, store);
        }
        if (!S_ISDIR(st.st_mode)) {
          return base::Error::Format("{}: image path {} must be a directory", name,
                                     base::Quote(store));
        }
        o.image_stores.push_back(store);
      }
    } else {
      return base::Error::Format("{}: Unknown option {}", name, lkey);
    }
  }
  return o;
}

base::Result<> CheckKernelVersion(int kernel, int major, int minor, bool override_kernel_check) {
  // Tuples compare from the left, so 2.99.99 is older than 4.0.0 and 4.0.1 is newer.
  if (std::tie(kernel, major, minor) >= std::make_tuple(4, 0, 0)) return base::Ok();
  if (!override_kernel_check) {
    return base::Error::From(ErrDriverNotSupported)
        .Wrap("kernel too old to provide multiple lowers feature for overlay");
  }
  base::log::Warnf("Using pre-4.0.0 kernel for overlay, mount failures may require kernel update");
  return base::Ok();
}

// Decides by the magic number alone; the name serves only for the message.
base::Result<> CheckBackingFS(FsMagic magic, const std::string& backing_name) {
  switch (magic) {
    case kFsMagicBtrfs:
    case kFsMagicAufs:
    case kFsMagicZfs:
    case kFsMagicOverlay:
    case 0x0000F15F: {  // ecryptfs
      std::string msg = fmt::format("'overlay' is not supported over {}", backing_name);
      base::log::Errorf("{}", msg);
      return base::Error::From(ErrBackingFSUnsupported).Wrap(msg);
    }
    default:
      return base::Ok();
  }
}

std::string GenerateID() {
  // Rounded up to whole bytes: 26 characters need 130 bits, which takes 17 bytes, and the last 6
  // bits are not used.
  constexpr size_t kBytes = (kIDLength * 5 + 7) / 8;
  unsigned char b[kBytes];
  size_t have = 0;
  std::chrono::milliseconds slept{0};
  int retries = 0;
  // Sleeps 0, 10, 20 ms and so on before each attempt. Bytes already received are kept in `have`,
  // so a retry asks only for the rest.
  for (int attempt = 0;; ++attempt) {
    std::chrono::milliseconds pause{attempt * 10};
    std::this_thread::sleep_for(pause);
    slept += pause;
    while (have < kBytes) {
      ssize_t n = ::getrandom(b + have, kBytes - have, 0);
      if (n < 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == kBytes) break;
    int err = errno;
    if (err == EINTR) continue;
    base::Error e = base::Error::Errno(err, "getrandom");
    // Only EPERM is retried, nine times at most, which makes 450 ms of sleep if no signal
    // interrupts. EINTR does not use up a retry, and another error is fatal at once.
    if (err == EPERM && retries < 9) {
      ++retries;
      base::log::Errorf("error generating version 4 uuid, retrying: {}", e.Message());
      continue;
    }
    base::log::Fatalf("error reading random number generator, retried for {}ms: {}", slept.count(),
                      e.Message());
  }
  // Standard base 32, five bits at a time from the most significant end.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    // Bits shifted out at the top have been used already: at most 4 are left over when a new byte
    // arrives, so no more than 12 matter at a time.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5 && out.size() < static_cast<size_t>(kIDLength)) {
      out.push_back(kBase32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// The order matters: options come first because one of them overrides the kernel check, and the
// checks precede the creation of directories, so a refused home is not touched by the steps below.
base::Result<std::unique_ptr<Driver>> InitWithName(const std::string& name, const std::string& home,
                                                   const std::vector<std::string>& options,
                                                   const IDMapList& uid_maps,
                                                   const IDMapList& gid_maps) {
  Options opts = TRY(ParseOptions(name, options));
  auto supported = SupportsOverlay();
  if (!supported.ok()) {
    return base::Error::From(ErrDriverNotSupported).Wrap("kernel does not support overlay fs");
  }
  auto version = TRY(pkg::parsers::kernel::GetKernelVersion());
  TRY(CheckKernelVersion(version.Kernel, version.Major, version.Minor, opts.override_kernel_check));

  FsMagic magic = TRY(GetFSMagic(home));
  std::string backing;
  {
    // The name is copied under the lock so that the check below can use it without holding the
    // lock.
    std::lock_guard lock(Backing().mu);
    if (auto fs_name = FsName(magic)) Backing().name = *fs_name;
    backing = Backing().name;
  }
  TRY(CheckBackingFS(magic, backing));

  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps, gid_maps));
  // Makes the home as well, being the parent of "l". An existing directory is fine, since a home
  // is reused from run to run.
  auto made = pkg::idtools::MkdirAllAs(Join(home, kLinkDir), 0700, uid, gid);
  if (!made.ok() && !made.error().IsExist()) return made.error();
  // With private propagation, the layer mounts made below the home do not spread to other mount
  // namespaces.
  TRY(pkg::mount::MakePrivate(home));
  return std::unique_ptr<Driver>(
      std::make_unique<OverlayDriver>(name, home, uid_maps, gid_maps, std::move(opts)));
}

base::Result<std::unique_ptr<Driver>> InitAsOverlay(const std::string& home,
                                                    const std::vector<std::string>& options,
                                                    const IDMapList& uid_maps,
                                                    const IDMapList& gid_maps) {
  return InitWithName("overlay", home, options, uid_maps, gid_maps);
}

// Differs from InitAsOverlay only in the name, which also selects the directory searched in image
// stores.
base::Result<std::unique_ptr<Driver>> InitAsOverlay2(const std::string& home,
                                                     const std::vector<std::string>& options,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps) {
  return InitWithName("overlay2", home, options, uid_maps, gid_maps);
}

void RegisterDriver() {
  RegisterMountFromEntryPoint();
  (void)Register("overlay", InitAsOverlay);
  (void)Register("overlay2", InitAsOverlay2);
}

}  // namespace storage::drivers::overlay
