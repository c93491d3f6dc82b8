/*
 * Answers the binding's device-mapper calls inside the process, with sparse files on loop devices
 * in place of the kernel's thin targets. A task collects its name, targets and message through the
 * setters; TaskRun then takes the lock, hands the task to Run and turns the errno value that comes
 * back into the library's 1 or 0. Results stay in the task for the getters to read. The device
 * table, the device directory and the open cookies are shared under one mutex. A pool keeps its
 * identity and thin IDs on its metadata device, so a later process can load it again and find its
 * files.
 */
#include "storage/pkg/devicemapper/standin.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "storage/pkg/devicemapper/devmapper.h"
#include "storage/pkg/loopback/loopback.h"
#include "storage/pkg/mount/mount.h"

namespace storage::pkg::devicemapper::standin {

// The library's log levels.
namespace {
constexpr int kLogErr = 3;
constexpr int kLogDebug = 7;
// What the pool's metadata device starts with once it is formatted.
constexpr char kMetaMagic[] = "dm-standin-thin-pool\n";
// The largest 24-bit number, 16777215. It fits an int, which the casts after ParseUint rely on.
constexpr uint32_t kMaxThinID = 0xFFFFFF;
// The kernel's bounds of a pool block: 64 KiB to 1 GiB, in 64 KiB steps.
constexpr uint32_t kMinBlockSectors = 128;
constexpr uint32_t kMaxBlockSectors = 2097152;
// Create gives a new device a number under this major. A thin device trades it for its loop
// device's number in Load.
constexpr uint32_t kDmMajor = 253;

const char* OpName(int type) {
  switch (static_cast<TaskType>(type)) {
    case TaskType::kCreate:
      return "create";
    case TaskType::kReload:
      return "reload";
    case TaskType::kRemove:
      return "remove";
    case TaskType::kSuspend:
      return "suspend";
    case TaskType::kResume:
      return "resume";
    case TaskType::kInfo:
      return "info";
    case TaskType::kDeps:
      return "deps";
    case TaskType::kVersion:
      return "version";
    case TaskType::kStatus:
      return "status";
    case TaskType::kTable:
      return "table";
    case TaskType::kTargetMsg:
      return "message";
  }
  return "unknown";
}

// Splits at runs of white space, so an empty or blank text gives no words. Callers check the count
// before they index.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes decimal digits alone, because strtoull would also accept leading blanks and a sign. Twenty
// digits is the length of the largest 64-bit value; a larger number of that length is caught
// through errno. On failure `*out` stays as it was.
bool ParseUint(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *out = v;
  return true;
}

// The form in which Table prints devices and Load accepts a pool, such as "253:0".
std::string MajMin(dev_t d) { return fmt::format("{}:{}", major(d), minor(d)); }

// Blocks of `block_bytes` that hold data in the file, and the highest one.
std::pair<uint64_t, int64_t> MappedBlocks(const std::string& path, uint64_t block_bytes) {
  auto f = base::Open(path, O_RDONLY);
  // A file that cannot be opened counts as holding nothing.
  if (!f) return {0, -1};
  uint64_t count = 0;
  int64_t highest = -1;
  off_t pos = 0;
  for (;;) {
    off_t start = ::lseek(f->get(), pos, SEEK_DATA);
    // With no data after `pos`, lseek fails, which is the normal end of the walk.
    if (start < 0) break;
    off_t end = ::lseek(f->get(), start, SEEK_HOLE);
    if (end <= start) break;
    // With 65536-byte blocks, an extent of bytes 4096 to 135167 touches blocks 0 to 2 and adds 3.
    // If the next extent starts at 139264, it begins in block 2 again, so that block is taken off
    // once and the count stays right.
    int64_t first = start / static_cast<off_t>(block_bytes);
    int64_t last = (end - 1) / static_cast<off_t>(block_bytes);
    count += static_cast<uint64_t>(last - first + 1);
    if (first == highest) --count;  // shared with the extent before
    highest = last;
    pos = end;
  }
  return {count, highest};
}

// A copy that keeps holes: cloned where the file system can, else only the
// data extents are copied.
base::Result<> CopySparse(const std::string& from, const std::string& to) {
  base::Fd src = TRY(base::Open(from, O_RDONLY));
  base::Fd dst = TRY(base::Open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // A clone shares the extents and needs no copying. Whatever the reason for a refusal, the copy
  // below takes over.
  if (::ioctl(dst.get(), FICLONE, src.get()) == 0) return base::Ok();
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return base::Error::FromErrno("stat " + from);
  // Setting the full size first leaves the new file one large hole, so skipped ranges, a trailing
  // one included, read as zeros.
  if (::ftruncate(dst.get(), st.st_size) != 0) return base::Error::FromErrno("truncate " + to);
  off_t pos = 0;
  for (;;) {
    off_t start = ::lseek(src.get(), pos, SEEK_DATA);
    if (start < 0) break;
    off_t end = ::lseek(src.get(), start, SEEK_HOLE);
    // Both offsets start at the same place and copy_file_range advances them together, so data
    // lands where it was in the source even after short copies.
    off_t in = start, out = start;
    while (in < end) {
      ssize_t n = ::copy_file_range(src.get(), &in, dst.get(), &out,
                                    static_cast<size_t>(end - in), 0);
      if (n < 0) return base::Error::FromErrno("copy " + from);
      if (n == 0) break;
    }
    pos = end;
  }
  return base::Ok();
}

// Gives 32 hex digits. The text becomes a directory name under "pools", so it must hold no slash;
// Load checks the same of a stored one.
std::string NewUUID() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

}  // namespace

// The setters fill the first group of fields and Run the second. The getters just read what the
// run left, so they have nothing to give before it.
struct StandIn::Task {
  int type = 0;
  std::string name;
  std::string message;
  std::vector<Target> targets;
  bool deferred = false;
  // Results of the run.
  bool have_info = false;
  Info info;
  std::optional<Deps> deps;
  std::string version;
  std::vector<Target> out;
};

// Exists while a pool device is loaded. The identity, transaction ID and thin IDs are written back
// by SavePool; the sizes and table words come afresh from the table at each Load.
struct StandIn::Pool {
  base::Fd meta, data;  // held exclusively, as the kernel holds them
  dev_t meta_rdev = 0, data_rdev = 0;
  uint64_t meta_bytes = 0;
  uint32_t block_size = 0;  // sectors
  // Whole blocks of the table's length; Resume recomputes it when a new table is taken up.
  uint64_t data_blocks = 0;
  // Kept as the table's own words, so that Table can print them back unchanged.
  std::string low_water;
  std::string features;
  // Kept on the metadata device.
  std::string uuid;
  uint64_t transaction_id = 0;
  std::set<int> thins;
  std::string dir;  // the thin devices' files
  // Bytes of the metadata text last written, from which Status works out the metadata usage.
  size_t meta_text = 0;
};

// One activated thin device. It refers to its pool by name and not by pointer, so the pool is
// looked up again at each use.
struct StandIn::Thin {
  std::string pool;  // the pool device's name
  int id = 0;
  std::string file;
  std::string loop_path;
  base::Fd loop;  // keeps the loop device bound
  std::string node;
  std::string frozen;  // mount point frozen by a suspend
};

// Holds a pool, a thin or, when created without a table, neither. `live` is the table in force,
// while `inactive` waits from a reload to the next resume.
struct StandIn::Device {
  std::string name;
  dev_t rdev = 0;
  bool suspended = false;
  bool deferred_remove = false;
  uint32_t event_nr = 0;
  std::vector<Target> live, inactive;
  bool has_live = false, has_inactive = false;
  std::unique_ptr<Pool> pool;
  std::unique_ptr<Thin> thin;
};

// mkdir makes one level, so the parent of the root must exist already. Directories that are there
// from before are kept: "pools" holds the thin files that a reloaded pool needs.
StandIn::StandIn(Options options) : options_(std::move(options)) {
  ::mkdir(options_.root.c_str(), 0755);
  ::mkdir((options_.root + "/pools").c_str(), 0700);
  // A fresh start: nodes left by an earlier process name nothing now.
  (void)base::RemoveAll(options_.root + "/dev");
}

// Nothing is saved here, because Load and PoolMessage write a pool's metadata as soon as it
// changes.
StandIn::~StandIn() {
  std::lock_guard lock(mu_);
  // Thin devices first: a pool cannot go while they stand on it.
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->second->thin) {
      Drop(*it->second);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [name, dev] : devices_) Drop(*dev);
  devices_.clear();
}

// Silent until LogWithErrnoInit has been called. Callers hold mu_, so the callback runs under the
// lock.
void StandIn::Log(int level, int err, const std::string& message) {
  if (logging_) StorageDevmapperLogCallback(level, "libdm-iface.c", 1927, err, message.c_str());
}

std::string StandIn::DmDir() {
  std::lock_guard lock(mu_);
  return options_.root + dev_dir_ + "/mapper";
}

int StandIn::SetDevDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (dir.empty() || dir[0] != '/') return 0;
  // "/" becomes empty so that the paths built from it get no double slash. Nodes made earlier stay
  // where they are, as each thin keeps its full node path.
  dev_dir_ = dir == "/" ? "" : dir;
  return 1;
}

int StandIn::GetLibraryVersion(std::string* version) {
  *version = "1.02.185 (in-process stand-in)";
  return 1;
}

void StandIn::LogWithErrnoInit() {
  std::lock_guard lock(mu_);
  logging_ = true;
}

// Any type is accepted here; Run refuses those it does not know. The caller owns the handle until
// TaskDestroy.
TaskHandle StandIn::TaskCreate(int task_type) {
  auto* t = new Task();
  t->type = task_type;
  return t;
}

void StandIn::TaskDestroy(TaskHandle task) { delete static_cast<Task*>(task); }

int StandIn::TaskSetName(TaskHandle task, const std::string& name) {
  auto* t = static_cast<Task*>(task);
  std::lock_guard lock(mu_);
  std::string n = name;
  if (n.find('/') != std::string::npos) {
    // A path names its device: below the device directory by its last
    // element, elsewhere by the device number of its node.
    std::string dir = options_.root + dev_dir_ + "/mapper/";
    // With the root "/r" and the device directory "/dev", "/r/dev/mapper/vol" gives "vol". No such
    // device need exist yet, so the name can also serve a create.
    if (n.starts_with(dir) && n.find('/', dir.size()) == std::string::npos) {
      n = n.substr(dir.size());
    } else {
      struct stat st;
      Device* d = nullptr;
      // Any other path must lead to a device in the table. The path of a thin device's loop works
      // too, since the two share one number.
      if (::stat(n.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) d = FindByRdev(st.st_rdev);
      if (d == nullptr) {
        Log(kLogErr, 0, fmt::format("Unable to find dm device '{}'", name));
        return 0;
      }
      n = d->name;
    }
  }
  if (n.empty() || n.size() > 127) {
    Log(kLogErr, 0, fmt::format("Device name \"{}\" is invalid", name));
    return 0;
  }
  t->name = n;
  return 1;
}

int StandIn::TaskSetMessage(TaskHandle task, const std::string& message) {
  static_cast<Task*>(task)->message = message;
  return 1;
}

// The sector is accepted and dropped: Message looks only at the name and the text.
int StandIn::TaskSetSector(TaskHandle, uint64_t) { return 1; }

int StandIn::TaskSetCookie(TaskHandle, uint32_t* cookie, uint16_t) {
  std::lock_guard lock(mu_);
  *cookie = ++next_cookie_;
  // The cookie stays pending until UdevWait takes it out. A second wait on it, or a wait on an
  // unknown one, returns 0.
  cookies_.insert(*cookie);
  return 1;
}

int StandIn::TaskSetAddNode(TaskHandle, int add_node) { return add_node == 0 || add_node == 1; }

int StandIn::TaskAddTarget(TaskHandle task, uint64_t start, uint64_t size,
                           const std::string& target_type, const std::string& params) {
  // Nothing is checked at this point. Load and the reload step later insist on exactly one target.
  static_cast<Task*>(task)->targets.push_back({start, size, target_type, params});
  return 1;
}

int StandIn::TaskDeferredRemove(TaskHandle task) {
  static_cast<Task*>(task)->deferred = true;
  return 1;
}

std::optional<Deps> StandIn::TaskGetDeps(TaskHandle task) { return static_cast<Task*>(task)->deps; }

int StandIn::TaskGetInfo(TaskHandle task, Info* info) {
  auto* t = static_cast<Task*>(task);
  // Fails before a run, and after one that left no record, such as a failed task or a remove.
  if (!t->have_info) return 0;
  *info = t->info;
  // The plain call promises every field but this one, so the run's value is held back.
  info->DeferredRemove = 0;
  return 1;
}

int StandIn::TaskGetInfoWithDeferred(TaskHandle task, Info* info) {
  auto* t = static_cast<Task*>(task);
  if (!t->have_info) return 0;
  *info = t->info;
  return 1;
}

std::string StandIn::TaskGetDriverVersion(TaskHandle task) {
  return static_cast<Task*>(task)->version;
}

void* StandIn::GetNextTarget(TaskHandle task, void* next, uint64_t* start, uint64_t* length,
                             std::string* target_type, std::string* params) {
  auto* t = static_cast<Task*>(task);
  // The handle is an index in disguise, with null as 0. For three targets the calls return 1, 2
  // and then null, so the last target arrives together with the null handle.
  size_t i = reinterpret_cast<size_t>(next);
  // A task without targets also returns null, but with zero sizes and empty texts.
  if (i >= t->out.size()) {
    *start = *length = 0;
    target_type->clear();
    params->clear();
    return nullptr;
  }
  const Target& target = t->out[i];
  *start = target.start;
  *length = target.length;
  *target_type = target.type;
  *params = target.params;
  return i + 1 < t->out.size() ? reinterpret_cast<void*>(i + 1) : nullptr;
}

int StandIn::UdevWait(uint32_t cookie) {
  std::lock_guard lock(mu_);
  return cookies_.erase(cookie) == 1 ? 1 : 0;
}

std::vector<std::string> StandIn::DeviceNames() {
  std::lock_guard lock(mu_);
  // Reaping first keeps a device out of the list when its removal was deferred and its last user
  // has gone.
  ReapDeferred();
  std::vector<std::string> out;
  for (const auto& [name, dev] : devices_) out.push_back(name);
  return out;
}

size_t StandIn::PendingCookies() {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

std::string StandIn::ThinFile(const std::string& pool, int id) {
  std::lock_guard lock(mu_);
  Device* d = Find(pool);
  // Empty when there is no such pool. The ID itself is not looked up, so a path does not prove
  // that the thin exists.
  if (d == nullptr || !d->pool) return {};
  return d->pool->dir + "/" + std::to_string(id);
}

// Call with mu_ held. The pointer is borrowed from the table and dies when the entry is erased.
StandIn::Device* StandIn::Find(const std::string& name) {
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second.get();
}

StandIn::Device* StandIn::FindByRdev(dev_t rdev) {
  for (auto& [name, dev] : devices_) {
    if (dev->rdev == rdev) return dev.get();
  }
  return nullptr;
}

// A busy device, for example, makes Remove return EBUSY; the caller gets 0, and the log callback
// gets the number along with the text.
int StandIn::TaskRun(TaskHandle task) {
  auto* t = static_cast<Task*>(task);
  std::lock_guard lock(mu_);
  int err = Run(*t);
  if (err != 0) {
    Log(kLogErr, err,
        fmt::format("device-mapper: {} ioctl on {}  failed: {}", OpName(t->type), t->name,
                    ::strerrordesc_np(err)));
    return 0;
  }
  return 1;
}

int StandIn::Run(Task& t) {
  // Nothing watches for the last close of a device, so overdue removals are carried out at the
  // start of each run.
  ReapDeferred();
  auto type = static_cast<TaskType>(t.type);
  if (type == TaskType::kVersion) {
    t.version = options_.driver_version;
    return 0;
  }
  // These three look up the name themselves: a create wants it free, and the other two have their
  // own rules for the device they find.
  if (type == TaskType::kCreate) return Create(t);
  if (type == TaskType::kTargetMsg) return Message(t);
  if (type == TaskType::kRemove) return Remove(t);

  Device* dev = Find(t.name);
  switch (type) {
    case TaskType::kInfo:
    case TaskType::kStatus:
    case TaskType::kTable:
      // The library reports a missing device here as one that does not
      // exist, not as a failure.
      FillInfo(dev, &t.info);
      t.have_info = true;
      // A device without a live table yields its info but no targets.
      if (dev != nullptr && type != TaskType::kInfo && dev->has_live) {
        for (const Target& target : dev->live) {
          t.out.push_back({target.start, target.length, target.type,
                           type == TaskType::kStatus ? Status(*dev) : Table(*dev)});
        }
      }
      return 0;
    default:
      break;
  }
  if (dev == nullptr) return ENXIO;
  switch (type) {
    case TaskType::kReload: {
      // Only a pool's table is ever reloaded: the same devices and block
      // size with a new length, taken up when the device resumes.
      if (!dev->pool || t.targets.size() != 1 || t.targets[0].type != "thin-pool") return EINVAL;
      std::vector<std::string> w = Words(t.targets[0].params);
      uint64_t bs = 0;
      if (w.size() < 4 || !ParseUint(w[2], kMaxBlockSectors, &bs) ||
          bs != dev->pool->block_size) {
        return EINVAL;
      }
      // The live table stays in force until Resume swaps the two; meanwhile the info record shows
      // an inactive table.
      dev->inactive = t.targets;
      dev->has_inactive = true;
      break;
    }
    case TaskType::kSuspend: {
      int err = Suspend(*dev);
      if (err != 0) return err;
      break;
    }
    case TaskType::kResume: {
      int err = Resume(t, *dev);
      if (err != 0) return err;
      break;
    }
    case TaskType::kDeps: {
      Deps deps;
      // A thin stands on its pool, and a pool on its metadata and data devices, in that order. A
      // device without a table gets an empty list, not a missing one.
      if (dev->thin) {
        if (Device* pool = Find(dev->thin->pool)) deps.Device.push_back(pool->rdev);
      } else if (dev->pool) {
        deps.Device = {dev->pool->meta_rdev, dev->pool->data_rdev};
      }
      deps.Count = static_cast<uint32_t>(deps.Device.size());
      t.deps = deps;
      break;
    }
    default:
      return EINVAL;
  }
  // Filled after the operation, so that the record shows its effect, such as Suspended being 1
  // after a suspend.
  FillInfo(dev, &t.info);
  t.have_info = true;
  return 0;
}

void StandIn::FillInfo(const Device* dev, Info* info) {
  *info = Info{};
  // A missing device is told by the zeroed record, in which Exists is 0.
  if (dev == nullptr) return;
  info->Exists = 1;
  info->Suspended = dev->suspended;
  info->LiveTable = dev->has_live;
  info->InactiveTable = dev->has_inactive;
  // Tells used from unused, not the number of openers.
  info->OpenCount = Busy(*dev) ? 1 : 0;
  info->EventNr = dev->event_nr;
  info->Major = major(dev->rdev);
  info->Minor = minor(dev->rdev);
  info->TargetCount = static_cast<int32_t>(dev->live.size());
  info->DeferredRemove = dev->deferred_remove;
}

bool StandIn::Busy(const Device& dev) {
  if (dev.thin) {
    // A mount, or anyone else who holds the device exclusively. The
    // stand-in's own descriptor is not exclusive.
    int fd = ::open(dev.thin->loop_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // On a block device, O_EXCL without O_CREAT is refused while another holder has claimed it.
    // Success therefore means that nobody has, and the probe closes at once so as not to become a
    // holder itself.
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    // Other failures, such as a vanished path, do not count as use.
    return errno == EBUSY;
  }
  if (dev.pool) {
    // A pool is in use as long as one thin device names it, mounted or not.
    for (const auto& [name, other] : devices_) {
      if (other->thin && other->thin->pool == dev.name) return true;
    }
  }
  return false;
}

// Releases what the device holds but leaves its table entry, which the caller must erase. The
// thin's file and the pool's directory stay on disk, so the same ID can be activated again.
void StandIn::Drop(Device& dev) {
  if (dev.thin) {
    Thin& thin = *dev.thin;
    // A file system frozen by Suspend must be thawed while its mount point is still known, else
    // its writers would stay blocked.
    if (!thin.frozen.empty()) {
      if (auto d = base::Open(thin.frozen, O_RDONLY | O_DIRECTORY)) (void)::ioctl(d->get(), FITHAW, 0);
    }
    (void)::fsync(thin.loop.get());
    thin.loop.Reset();
    ::unlink(thin.node.c_str());
  }
  // Closing the pool's descriptors ends the exclusive hold on its metadata and data devices.
  dev.pool.reset();
  dev.thin.reset();
}

void StandIn::ReapDeferred() {
  for (bool again = true; again;) {
    again = false;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second->deferred_remove && !Busy(*it->second)) {
        Drop(*it->second);
        devices_.erase(it);
        again = true;  // a pool may be free now
        // The erase makes the iterator unusable, so the scan starts over. If a pool and its only
        // thin are both deferred, a pool met first is skipped as busy, the thin goes, and the next
        // pass takes the pool.
        break;
      }
    }
  }
}

int StandIn::Create(Task& t) {
  if (Find(t.name) != nullptr) return EBUSY;
  auto dev = std::make_unique<Device>();
  dev->name = t.name;
  dev->rdev = makedev(kDmMajor, next_minor_++);
  if (!t.targets.empty()) {
    // The device enters the table only after its load succeeded, so a failed create leaves no
    // entry behind.
    int err = Load(*dev, t.targets);
    if (err != 0) return err;
  }
  FillInfo(dev.get(), &t.info);
  t.have_info = true;
  devices_[t.name] = std::move(dev);
  return 0;
}

namespace {

// Opens a device given as a path or as "major:minor", exclusively.
base::Result<base::Fd> OpenDevice(const std::string& arg, const std::string& scratch,
                                  dev_t* rdev) {
  std::string path = arg;
  std::string temp;
  // An argument without a slash must be a number pair such as "7:1". The bounds are those of a
  // 12-bit major and a 20-bit minor.
  if (arg.find('/') == std::string::npos) {
    auto colon = arg.find(':');
    uint64_t ma = 0, mi = 0;
    if (colon == std::string::npos || !ParseUint(arg.substr(0, colon), 4095, &ma) ||
        !ParseUint(arg.substr(colon + 1), 1048575, &mi)) {
      return base::Error::Errno(EINVAL);
    }
    // Opening needs a path, so a short-lived node is made for the number. One left over from
    // before is unlinked first, since mknod fails on an existing name.
    temp = fmt::format("{}/.blk-{}-{}", scratch, ma, mi);
    ::unlink(temp.c_str());
    if (::mknod(temp.c_str(), S_IFBLK | 0600, makedev(ma, mi)) != 0) return base::Error::Errno(errno);
    path = temp;
  }
  auto fd = base::Open(path, O_RDWR | O_EXCL);
  // The node can go at once, because an open descriptor does not need the name.
  if (!temp.empty()) ::unlink(temp.c_str());
  if (!fd) return base::Error::Errno(fd.error().Errno());
  struct stat st;
  // Refuses regular files, which would open just as well.
  if (::fstat(fd->get(), &st) != 0 || !S_ISBLK(st.st_mode)) return base::Error::Errno(ENOTBLK);
  *rdev = st.st_rdev;
  return fd;
}

}  // namespace

// Builds the pool or thin aside and moves it into `dev` as a late step, so an early return frees
// what was opened. Returns 0 or an errno value.
int StandIn::Load(Device& dev, const std::vector<Target>& table) {
  if (table.size() != 1 || table[0].start != 0 || table[0].length == 0) return EINVAL;
  const Target& target = table[0];
  std::vector<std::string> w = Words(target.params);
  if (target.type == "thin-pool") {
    uint64_t bs = 0;
    // The words are metadata device, data device, block size and low-water mark, then optional
    // features. The size must be a multiple of 128 sectors and not zero.
    if (w.size() < 4 || !ParseUint(w[2], kMaxBlockSectors, &bs) || bs < kMinBlockSectors ||
        bs % kMinBlockSectors != 0) {
      return EINVAL;
    }
    auto pool = std::make_unique<Pool>();
    pool->block_size = static_cast<uint32_t>(bs);
    // A length of 2097152 sectors with 128-sector blocks gives 16384 blocks; a partial block at
    // the end is not counted.
    pool->data_blocks = target.length / bs;
    pool->low_water = w[3];
    for (size_t i = 4; i < w.size(); ++i) pool->features += (i > 4 ? " " : "") + w[i];
    auto meta = OpenDevice(w[0], options_.root, &pool->meta_rdev);
    if (!meta) return meta.error().Errno();
    auto data = OpenDevice(w[1], options_.root, &pool->data_rdev);
    if (!data) return data.error().Errno();
    pool->meta = std::move(*meta);
    pool->data = std::move(*data);
    if (::ioctl(pool->meta.get(), BLKGETSIZE64, &pool->meta_bytes) != 0) return EIO;
    uint64_t data_bytes = 0;
    if (::ioctl(pool->data.get(), BLKGETSIZE64, &data_bytes) != 0) return EIO;
    if (target.length * 512 > data_bytes) return EINVAL;

    // The metadata device: all zeros is a new pool, else it must be ours.
    std::string head(4096, '\0');
    ssize_t n = ::pread(pool->meta.get(), head.data(), head.size(), 0);
    if (n < 0) return EIO;
    head.resize(static_cast<size_t>(n));
    if (head.find_first_not_of('\0') == std::string::npos) {
      pool->uuid = NewUUID();
      pool->transaction_id = 0;
    } else {
      if (!head.starts_with(kMetaMagic)) return EINVAL;
      // The magic ends in a newline itself, so the search starts behind it. For 85 bytes of JSON,
      // the magic fills bytes 0 to 20, "85" follows at 21, the newline is at 23 and the JSON
      // starts at 24. The limit on the length bounds the buffer allocated next.
      size_t nl = head.find('\n', sizeof(kMetaMagic) - 1);
      uint64_t len = 0;
      if (nl == std::string::npos ||
          !ParseUint(head.substr(sizeof(kMetaMagic) - 1, nl - (sizeof(kMetaMagic) - 1)),
                     uint64_t{1} << 30, &len)) {
        return EINVAL;
      }
      std::string text(len, '\0');
      if (::pread(pool->meta.get(), text.data(), len, static_cast<off_t>(nl + 1)) !=
          static_cast<ssize_t>(len)) {
        return EIO;
      }
      auto json = base::ParseJson(text);
      if (!json) return EINVAL;
      uint32_t stored_bs = 0;
      std::vector<int> thins;
      if (!base::ReadField(*json, "uuid", &pool->uuid) ||
          !base::ReadField(*json, "transaction_id", &pool->transaction_id) ||
          !base::ReadField(*json, "data_block_size", &stored_bs) ||
          !base::ReadField(*json, "thins", &thins) || pool->uuid.empty() ||
          pool->uuid.find('/') != std::string::npos) {
        return EINVAL;
      }
      // The kernel refuses a pool whose block size differs from the one
      // its metadata was made with.
      if (stored_bs != pool->block_size) return EINVAL;
      pool->thins.insert(thins.begin(), thins.end());
    }
    pool->dir = options_.root + "/pools/" + pool->uuid;
    // For a pool seen before, the directory exists and holds its thin files; the UUID from the
    // metadata leads back to it.
    if (::mkdir(pool->dir.c_str(), 0700) != 0 && errno != EEXIST) return EIO;
    // Writes a new pool's metadata at once, so that the next load recognises it, and sets the text
    // size that Status needs.
    if (!SavePool(*pool)) return EIO;
    dev.pool = std::move(pool);
  } else if (target.type == "thin") {
    uint64_t id = 0;
    if (w.size() < 2 || !ParseUint(w[1], kMaxThinID, &id)) return EINVAL;
    Device* pool_dev = nullptr;
    std::string dir = options_.root + dev_dir_ + "/mapper/";
    // The pool may be named by its path in the mapper directory or by its number, the form that
    // Table prints.
    if (w[0].starts_with(dir)) {
      pool_dev = Find(w[0].substr(dir.size()));
    } else if (w[0].find('/') == std::string::npos) {
      for (auto& [name, d] : devices_) {
        if (MajMin(d->rdev) == w[0]) pool_dev = d.get();
      }
    }
    if (pool_dev == nullptr || !pool_dev->pool) return ENODEV;
    Pool& pool = *pool_dev->pool;
    // Activation does not create a thin: its ID must have been registered by a create_thin or
    // create_snap message.
    if (!pool.thins.contains(static_cast<int>(id))) return ENODATA;
    auto thin = std::make_unique<Thin>();
    thin->pool = pool_dev->name;
    thin->id = static_cast<int>(id);
    thin->file = pool.dir + "/" + std::to_string(id);
    uint64_t size = target.length * 512;
    {
      auto f = base::Open(thin->file, O_RDWR | O_CREAT, 0600);
      if (!f) return EIO;
      struct stat st;
      if (::fstat(f->get(), &st) != 0) return EIO;
      // The file is grown but not cut, so a shorter table loses no data. The added part is a hole
      // and takes no space.
      if (static_cast<uint64_t>(st.st_size) < size &&
          ::ftruncate(f->get(), static_cast<off_t>(size)) != 0) {
        return EIO;
      }
    }
    auto loop = loopback::AttachLoopDevice(thin->file);
    if (!loop) return EIO;
    {
      loopback::internal::loopInfo64 info;
      std::memset(&info, 0, sizeof(info));
      // The size limit makes the device as long as the table says even when the file is longer. A
      // table of 20480 sectors over a 20 MiB file shows 10485760 bytes, which is 10 MiB.
      if (::ioctl(loop->file.get(), loopback::internal::kLoopGetStatus64, &info) == 0 &&
          info.loSizelimit != size) {
        info.loSizelimit = size;
        (void)::ioctl(loop->file.get(), loopback::internal::kLoopSetStatus64, &info);
      }
    }
    // Hold it read-only: the device is the file system's to write.
    auto ro = base::Open(loop->path, O_RDONLY);
    if (!ro) return EIO;
    struct stat st;
    if (::fstat(ro->get(), &st) != 0) return EIO;
    thin->loop_path = loop->path;
    thin->loop = std::move(*ro);
    // The writable descriptor closes only after the read-only one is open and stored, so the loop
    // device is at no moment without an opener.
    loop->file.Reset();
    // From here on the device goes by the loop's number, which is what lets Suspend find its mount
    // and FindByRdev its path.
    dev.rdev = st.st_rdev;

    std::string mapper = options_.root + dev_dir_ + "/mapper";
    std::string parent = options_.root + dev_dir_;
    ::mkdir(parent.c_str(), 0755);
    ::mkdir(mapper.c_str(), 0755);
    thin->node = mapper + "/" + dev.name;
    ::unlink(thin->node.c_str());
    // Where a device node cannot be made, a symbolic link to the loop device serves instead.
    if (::mknod(thin->node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0 &&
        ::symlink(thin->loop_path.c_str(), thin->node.c_str()) != 0) {
      return EIO;
    }
    dev.thin = std::move(thin);
  } else {
    return EINVAL;
  }
  // The table goes live last, after the steps that can fail.
  dev.live = table;
  dev.has_live = true;
  return 0;
}

base::Result<> StandIn::SavePool(Pool& pool) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("uuid", pool.uuid);
  w.Field("transaction_id", pool.transaction_id);
  w.Field("data_block_size", pool.block_size);
  w.Field("thins", std::vector<int>(pool.thins.begin(), pool.thins.end()));
  w.EndObject();
  std::string json = TRY(w.Finish());
  // The length in front lets a shorter text overwrite a longer one in place: Load reads just that
  // many bytes and ignores the old tail.
  std::string text = fmt::format("{}{}\n{}", kMetaMagic, json.size(), json);
  if (::pwrite(pool.meta.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::Error::FromErrno("write pool metadata");
  }
  // Synced before success is reported, because the caller may act on the new transaction ID
  // straight away.
  if (::fdatasync(pool.meta.get()) != 0) return base::Error::FromErrno("sync pool metadata");
  pool.meta_text = text.size();
  return base::Ok();
}

int StandIn::Remove(Task& t) {
  Device* dev = Find(t.name);
  if (dev == nullptr) return ENXIO;
  if (Busy(*dev)) {
    if (!t.deferred) return EBUSY;
    // The task succeeds although the device is still there. ReapDeferred removes it once it is
    // free, unless a cancel message comes first.
    dev->deferred_remove = true;
    Log(kLogDebug, 0, fmt::format("{}: device removal deferred", t.name));
    return 0;
  }
  // Drop needs the device, and the erase frees it, so the order matters.
  Drop(*dev);
  devices_.erase(t.name);
  return 0;
}

int StandIn::Suspend(Device& dev) {
  if (dev.suspended) return 0;
  if (dev.thin) {
    // As the kernel does, the file system on the device is frozen, so that
    // a snapshot taken now sees it whole.
    auto mounts = mount::GetMounts();
    if (mounts) {
      for (const mount::Info& m : *mounts) {
        // The mount table knows the thin by its loop's number, which Load put into rdev.
        if (static_cast<dev_t>(makedev(m.Major, m.Minor)) != dev.rdev) continue;
        if (auto d = base::Open(m.Mountpoint, O_RDONLY | O_DIRECTORY);
            d && ::ioctl(d->get(), FIFREEZE, 0) == 0) {
          // Recorded only when this freeze worked, so that Resume thaws nothing that somebody else
          // froze.
          dev.thin->frozen = m.Mountpoint;
        }
        // One mount point is enough, as the freeze covers the whole file system and not just that
        // mount.
        break;
      }
    }
    (void)::fsync(dev.thin->loop.get());
  }
  dev.suspended = true;
  return 0;
}

int StandIn::Resume(Task&, Device& dev) {
  if (dev.has_inactive) {
    // Only pool tables are reloaded (see kReload): take up the new length.
    dev.pool->data_blocks = dev.inactive[0].length / dev.pool->block_size;
    dev.live = std::move(dev.inactive);
    dev.inactive.clear();
    dev.has_inactive = false;
    ++dev.event_nr;
  }
  if (dev.thin && !dev.thin->frozen.empty()) {
    if (auto d = base::Open(dev.thin->frozen, O_RDONLY | O_DIRECTORY)) {
      (void)::ioctl(d->get(), FITHAW, 0);
    }
    dev.thin->frozen.clear();
  }
  dev.suspended = false;
  return 0;
}

int StandIn::Message(Task& t) {
  Device* dev = Find(t.name);
  if (dev == nullptr) return ENXIO;
  // The hook sees the message before it takes effect, with mu_ held, and also sees messages that
  // are then refused.
  if (options_.on_message) options_.on_message(t.name, t.message);
  int err = 0;
  // Works on any device, not just a pool. Run reaps before it gets here, so a device that was
  // already free is gone and the cancel fails with ENXIO.
  if (t.message == "@cancel_deferred_remove") {
    dev->deferred_remove = false;
  } else if (!dev->pool) {
    err = EINVAL;
  } else {
    err = PoolMessage(*dev, t.message);
  }
  if (err == 0) {
    FillInfo(dev, &t.info);
    t.have_info = true;
  }
  return err;
}

int StandIn::PoolMessage(Device& pool_dev, const std::string& message) {
  Pool& pool = *pool_dev.pool;
  std::vector<std::string> w = Words(message);
  // Checks that the word exists before parsing it, and limits it to the range of thin IDs.
  auto id_arg = [&](size_t i, int* id) {
    uint64_t v = 0;
    if (i >= w.size() || !ParseUint(w[i], kMaxThinID, &v)) return false;
    *id = static_cast<int>(v);
    return true;
  };
  // Finds the device through which a thin of this pool is active, or null. The cast on the last
  // return gives both returns the same type, as the lambda needs.
  auto active = [&](int id) {
    for (const auto& [name, d] : devices_) {
      if (d->thin && d->thin->pool == pool_dev.name && d->thin->id == id) return d.get();
    }
    return static_cast<Device*>(nullptr);
  };
  auto file = [&](int id) { return pool.dir + "/" + std::to_string(id); };
  int id = 0, origin = 0;
  if (w.empty()) return EINVAL;
  if (w[0] == "create_thin" && w.size() == 2 && id_arg(1, &id)) {
    if (pool.thins.contains(id)) return EEXIST;
    // Truncation clears whatever an unregistered file of that number still holds, so a new thin
    // starts out empty.
    auto f = base::Open(file(id), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!f) return EIO;
    pool.thins.insert(id);
  } else if (w[0] == "create_snap" && w.size() == 3 && id_arg(1, &id) && id_arg(2, &origin)) {
    if (pool.thins.contains(id)) return EEXIST;
    if (!pool.thins.contains(origin)) return ENODATA;
    // Data written through the loop device must reach the origin's file before it is copied. For a
    // mounted origin, a suspend beforehand also settles the file system.
    if (Device* d = active(origin)) (void)::fsync(d->thin->loop.get());
    if (!CopySparse(file(origin), file(id))) return EIO;
    // Registered only after the copy is complete, so a failed copy does not become a thin.
    pool.thins.insert(id);
  } else if (w[0] == "delete" && w.size() == 2 && id_arg(1, &id)) {
    if (!pool.thins.contains(id)) return ENODATA;
    // An active thin still has its file under a loop device, so it must be removed as a device
    // first.
    if (active(id) != nullptr) return EBUSY;
    ::unlink(file(id).c_str());
    pool.thins.erase(id);
  } else if (w[0] == "set_transaction_id" && w.size() == 3) {
    uint64_t from = 0, to = 0;
    if (!ParseUint(w[1], UINT64_MAX, &from) || !ParseUint(w[2], UINT64_MAX, &to)) return EINVAL;
    // The change goes through only if the caller knows the present value: "set_transaction_id 4 5"
    // works at 4 and is refused at any other.
    if (from != pool.transaction_id) return EINVAL;
    pool.transaction_id = to;
  } else {
    return EINVAL;
  }
  // Each accepted message has changed the pool by now, so the new state is written before success
  // is returned.
  if (!SavePool(pool)) return EIO;
  return 0;
}

std::string StandIn::Status(const Device& dev) {
  if (dev.pool) {
    const Pool& pool = *dev.pool;
    uint64_t used = 0;
    for (int id : pool.thins) {
      used += MappedBlocks(pool.dir + "/" + std::to_string(id), uint64_t{pool.block_size} * 512)
                  .first;
    }
    // Each thin's blocks are counted by themselves, even those a snapshot shares with its origin.
    // The sum can thus pass the pool's size and is capped.
    used = std::min(used, pool.data_blocks);
    uint64_t meta_total = pool.meta_bytes / 4096;
    // An estimate: one block, plus the text rounded up to 4096-byte blocks, plus one for each
    // thin. A text of 150 bytes and 3 thins give 1 + 1 + 3 = 5, out of 1024 on a 4 MiB device.
    uint64_t meta_used = std::min(meta_total, 1 + (pool.meta_text + 4095) / 4096 + pool.thins.size());
    return fmt::format("{} {}/{} {}/{} - rw discard_passdown queue_if_no_space - 1024",
                       pool.transaction_id, meta_used, meta_total, used, pool.data_blocks);
  }
  if (dev.thin) {
    const Device* pool_dev = devices_.contains(dev.thin->pool) ? devices_.at(dev.thin->pool).get()
                                                               : nullptr;
    uint64_t bs = pool_dev != nullptr ? pool_dev->pool->block_size : kMinBlockSectors;
    auto [mapped, highest] = MappedBlocks(dev.thin->file, bs * 512);
    if (mapped == 0) return "0 -";
    // Mapped sectors, then the highest mapped sector. With 128-sector blocks and blocks 0 and 3 in
    // use, that is 2 * 128 = 256 and 4 * 128 - 1 = 511.
    return fmt::format("{} {}", mapped * bs, static_cast<uint64_t>(highest + 1) * bs - 1);
  }
  return "";
}

std::string StandIn::Table(const Device& dev) {
  if (dev.pool) {
    const Pool& pool = *dev.pool;
    // Devices appear by number even if the table was loaded with paths, as in "7:0 7:1 128 32768".
    std::string out = fmt::format("{} {} {} {}", MajMin(pool.meta_rdev), MajMin(pool.data_rdev),
                                  pool.block_size, pool.low_water);
    if (!pool.features.empty()) out += " " + pool.features;
    return out;
  }
  if (dev.thin) {
    const Device* pool_dev = devices_.contains(dev.thin->pool) ? devices_.at(dev.thin->pool).get()
                                                               : nullptr;
    return fmt::format("{} {}", pool_dev != nullptr ? MajMin(pool_dev->rdev) : "0:0",
                       dev.thin->id);
  }
  return "";
}

// InstallLibrary needs the finished object, and members are initialised in the order of their
// declaration, so `standin_` has to be declared before `previous_`.
ScopedStandIn::ScopedStandIn(Options options)
    : standin_(std::make_unique<StandIn>(std::move(options))),
      previous_(InstallLibrary(standin_.get())) {}

ScopedStandIn::~ScopedStandIn() {
  // The earlier library goes back in before the object dies, so CurrentLibrary does not refer to a
  // destroyed one. Nested scopes must therefore end in reverse order.
  InstallLibrary(previous_);
  standin_.reset();
}

}  // namespace storage::pkg::devicemapper::standin
