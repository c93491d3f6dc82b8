/*
 * Turns one tar header into one file-system object and gives it its owner, extended attributes,
 * mode and times. CreateTarFile picks the way by type flag and, for objects it has made, ends in
 * Finish, which works on an open descriptor if there is one and otherwise on a name in a directory
 * descriptor. CreateRegularFile and CompleteRegularFile split the same path for callers that write
 * content elsewhere, and CreateSymlink serves both uses. The order inside Finish matters, since a
 * later step can depend on an earlier one not undoing it. Whether setxattrat is missing and
 * whether a user namespace is in use are remembered for the whole process.
 */
#include "storage/pkg/archive/internal/extract_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"

namespace storage::pkg::archive::internal {

namespace {

// Chtimes sets times outside the range of a signed 64-bit nanosecond count
// as the epoch.
constexpr struct timespec kMaxTime = {9223372036, 854775807};

struct timespec ToTimespec(const tar::Time& t) {
  return {t.sec, t.nsec};
}

// A time out of range becomes the epoch, not the nearest bound: both -1 s and 9223372036 s with
// 854775808 ns give {0, 0}.
struct timespec Clamp(struct timespec t) {
  bool before = t.tv_sec < 0;
  bool after =
      t.tv_sec > kMaxTime.tv_sec || (t.tv_sec == kMaxTime.tv_sec && t.tv_nsec > kMaxTime.tv_nsec);
  if (before || after) return {0, 0};
  return t;
}

// The access time given to a new object: the header's, unless it is
// missing or earlier than the modification time.
struct timespec AccessTime(const tar::Header& hdr) {
  if (hdr.access_time && *hdr.access_time >= hdr.mod_time) return ToTimespec(*hdr.access_time);
  return ToTimespec(hdr.mod_time);
}

// Keeps the permission, set-ID and sticky bits and drops file-type bits the header may carry.
mode_t FileMode(const tar::Header& hdr) { return static_cast<mode_t>(hdr.mode & 07777); }

// Takes the error from errno, so call it directly after the failed system call, before another
// call can change it.
base::Error ErrnoAt(const Target& t, const char* op) {
  return base::Error::FromErrno(fmt::format("{} {}", op, t.path));
}

#ifndef SYS_setxattrat
// Lets the code build with headers that lack the number; a kernel without the call answers ENOSYS,
// which SetXattrAt handles.
#define SYS_setxattrat 463
#endif

// The argument block setxattrat reads through a pointer, so field order and widths are fixed by
// the kernel. The value's address travels as a 64-bit integer.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Set at the first ENOSYS, so later calls go straight to the /proc path. Atomic because symbolic
// links may be finished on several threads at once.
std::atomic<bool> g_no_setxattrat{false};
std::atomic<bool> g_force_proc_xattr{false};

// In a user namespace this succeeds but leaves *made false, for FIFOs as well as devices; the
// caller must then skip the finishing steps, as there is no object.
base::Result<> MakeNode(const Target& t, const tar::Header& hdr, bool* made) {
  *made = false;
  if (RunningInUserNS()) return base::Ok();
  mode_t mode = static_cast<mode_t>(hdr.mode & 07777);
  switch (hdr.typeflag) {
    case tar::kTypeChar:
      mode |= S_IFCHR;
      break;
    case tar::kTypeBlock:
      mode |= S_IFBLK;
      break;
    default:
      mode |= S_IFIFO;
      break;
  }
  uint64_t major = static_cast<uint64_t>(hdr.devmajor), minor = static_cast<uint64_t>(hdr.devminor);
  // Packs the numbers as Linux does: the low 8 bits of the minor at the bottom, 12 bits of the
  // major above them, the rest of the minor from bit 20. Major 8, minor 1 gives 0x801; minor 256
  // alone gives 0x100000.
  uint32_t dev =
      static_cast<uint32_t>(((major & 0xFFF) << 8) | ((minor & 0xFFF00) << 12) | (minor & 0xFF));
  if (::mknodat(t.dirfd, t.name.c_str(), mode, dev) != 0) return ErrnoAt(t, "mknod");
  *made = true;
  return base::Ok();
}

}  // namespace

bool RunningInUserNS() {
  // A function-local static is initialised once even when threads arrive together. A map that
  // cannot be read or parsed counts as no user namespace.
  static const bool in_userns = [] {
    auto map = base::ReadFile("/proc/self/uid_map");
    if (!map.ok()) return false;
    long long a = 0, b = 0, c = 0;
    if (std::sscanf(map->c_str(), "%lld %lld %lld", &a, &b, &c) != 3) return false;
    // A line "0 100000 65536" gives true; the full identity map gives false.
    return !(a == 0 && b == 0 && c == 4294967295LL);
  }();
  return in_userns;
}

base::Result<> SetXattrAt(int dirfd, const std::string& name, const std::string& key,
                          std::string_view value) {
  if (!g_no_setxattrat && !g_force_proc_xattr) {
    XattrArgs args = {reinterpret_cast<uint64_t>(value.data()), static_cast<uint32_t>(value.size()),
                      0};
    if (::syscall(SYS_setxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, key.c_str(), &args,
                  sizeof args) == 0) {
      return base::Ok();
    }
    // Only ENOSYS leads to the fallback. Other errors go back with their errno, which Finish needs
    // to tell EOPNOTSUPP from a real failure.
    if (errno != ENOSYS) return base::Error::FromErrno(fmt::format("lsetxattr {} {}", name, key));
    g_no_setxattrat = true;
  }
  // Older kernels: the directory is named through its descriptor, and only
  // the final name is looked up, without following it.
  std::string path = fmt::format("/proc/self/fd/{}/{}", dirfd, name);
  if (::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
    return base::Error::FromErrno(fmt::format("lsetxattr {} {}", name, key));
  }
  return base::Ok();
}

void ForceProcXattrForTesting(bool on) { g_force_proc_xattr = on; }

base::Result<> RemapIDs(const idtools::IDMappings& mappings, tar::Header& hdr) {
  // Both IDs are mapped before either is stored, so a failed mapping leaves the header as it was.
  auto host = TRY(mappings.ToHost({.UID = hdr.uid, .GID = hdr.gid}));
  hdr.uid = host.UID;
  hdr.gid = host.GID;
  return base::Ok();
}

base::Result<> SetDirectoryTimes(int dirfd, const std::string& name, const tar::Header& hdr) {
  struct timespec atime = hdr.access_time ? ToTimespec(*hdr.access_time) : timespec{0, 0};
  struct timespec ts[2] = {Clamp(atime), Clamp(ToTimespec(hdr.mod_time))};
  // An empty name means the directory open as dirfd itself, which utimensat would not accept as an
  // empty path.
  int rc = name.empty() ? ::futimens(dirfd, ts)
                        : ::utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return base::Error::FromErrno("chtimes " + name);
  return base::Ok();
}

namespace {

// Writes each region's data at its offset and sets the file's size, so that
// what lies between the regions stays holes.
base::Result<> WriteSparse(int fd, const Target& t, const tar::Header& hdr,
                           base::io::Reader& content, std::span<char> buf) {
  for (const tar::SparseEntry& r : *hdr.sparse) {
    if (::lseek(fd, r.offset, SEEK_SET) < 0) return ErrnoAt(t, "seek");
    for (int64_t left = r.length; left > 0;) {
      // Capped at what is left of the region, because the next region's data follows directly in
      // the stream. With 10000 bytes left and a 4096-byte buffer the reads ask for at most 4096,
      // 4096 and 1808.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      size_t n = TRY(content.Read(buf.first(want)));
      if (n == 0) return base::Error::From(base::io::ErrUnexpectedEOF);
      auto w = base::WriteAll(fd, std::string_view(buf.data(), n));
      if (!w.ok()) return w.error().Wrap("write " + t.path);
      left -= static_cast<int64_t>(n);
    }
  }
  // Needed when the file ends in a hole or has no regions: with one region at 4096 of 512 bytes,
  // writing alone would leave a size of 4608, whatever the header says.
  if (::ftruncate(fd, hdr.size) != 0) return ErrnoAt(t, "truncate");
  return base::Ok();
}

// What follows the object's content: owner, extended attributes, mode and
// times, then the close of `fd` (none: the object is reached by name).
// `link_target` tells whether a hard link's object is one whose mode and
// times may be set.
base::Result<> Finish(const Target& t, const tar::Header& hdr, base::Fd fd, bool link_target,
                      const CreateOptions& opts) {
  const char* name = t.name.c_str();
  if (opts.lchown) {
    // IDs given in the options win over the header's. This step and the attributes also apply to a
    // hard link whose object is a symbolic link; only mode and times are held back there.
    int64_t uid = opts.chown_opts ? opts.chown_opts->UID : hdr.uid;
    int64_t gid = opts.chown_opts ? opts.chown_opts->GID : hdr.gid;
    int rc = fd ? ::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid))
                : ::fchownat(t.dirfd, name, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                             AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return ErrnoAt(t, "lchown");
  }

  // Attributes come after the owner, since on Linux a change of owner can remove file
  // capabilities, which are stored as an attribute.
  std::vector<std::string> unsupported;
  for (const auto& [key, value] : hdr.xattrs) {
    base::Result<> r = base::Ok();
    if (fd) {
      if (::fsetxattr(fd.get(), key.c_str(), value.data(), value.size(), 0) != 0) {
        r = base::Error::FromErrno(fmt::format("lsetxattr {} {}", t.path, key));
      }
    } else {
      r = SetXattrAt(t.dirfd, t.name, key, value);
    }
    if (r.ok()) continue;
    // A file system without attribute support costs only a warning, gathered into one message per
    // object. Other errors end here, before mode and times are set.
    if (r.error().Errno() != EOPNOTSUPP) return r.error();
    unsupported.push_back(r.error().Message());
  }
  if (!unsupported.empty()) {
    std::string list;
    for (const auto& u : unsupported) list += (list.empty() ? "" : " ") + u;
    base::log::Warnf(
        "ignored xattrs in archive: underlying filesystem doesn't support them errors=[{}]", list);
  }

  // The mode goes after the owner: changing the owner can clear set-ID bits.
  bool is_link = hdr.typeflag == tar::kTypeLink;
  if (hdr.typeflag != tar::kTypeSymlink && (!is_link || link_target)) {
    // With flags 0, fchmodat follows a final symbolic link and would change the link's target,
    // hence the test above that leaves out links and hard links to them.
    int rc = fd ? ::fchmod(fd.get(), FileMode(hdr)) : ::fchmodat(t.dirfd, name, FileMode(hdr), 0);
    if (rc != 0) return ErrnoAt(t, "chmod");
  }

  // Access time first, then modification time, as the time calls expect. This has to follow the
  // content, because writing updates the modification time.
  struct timespec ts[2] = {AccessTime(hdr), ToTimespec(hdr.mod_time)};
  if (hdr.typeflag == tar::kTypeSymlink) {
    if (::utimensat(t.dirfd, name, ts, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOSYS) {
      return ErrnoAt(t, "lutimes");
    }
  } else if (!is_link || link_target) {
    ts[0] = Clamp(ts[0]);
    ts[1] = Clamp(ts[1]);
    int rc = fd ? ::futimens(fd.get(), ts) : ::utimensat(t.dirfd, name, ts, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return ErrnoAt(t, "chtimes");
  }
  if (fd) {
    // Closed explicitly so that an error reported only at close still fails the entry.
    auto closed = fd.Close();
    if (!closed.ok()) return closed.error().Wrap("close " + t.path);
  }
  return base::Ok();
}

}  // namespace

base::Result<> CreateTarFile(const RootDir& extraction, const Target& t, const tar::Header& hdr,
                             base::io::Reader& content, std::span<char> buf,
                             const CreateOptions& opts) {
  const char* name = t.name.c_str();
  // An open descriptor of the new object where one is cheap and safe to
  // have (regular files and directories); the rest work by name.
  base::Fd fd;
  // For hard links: whether the object linked to takes the mode and time
  // steps (a symbolic link does not).
  bool link_target = false;

  switch (hdr.typeflag) {
    case tar::kTypeDir: {
      if (t.name.empty()) {
        // Finish closes the descriptor it is given, so it gets a duplicate and the caller's dirfd
        // stays open.
        int d = ::fcntl(t.dirfd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) return ErrnoAt(t, "dup");
        fd.Reset(d);
        break;
      }
      struct stat st;
      // A directory already there is kept and only gets the new metadata. The link itself is
      // examined, so a symbolic link to a directory does not count, and mkdirat then fails because
      // the name exists.
      bool is_dir = ::fstatat(t.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      if (!is_dir && ::mkdirat(t.dirfd, name, FileMode(hdr)) != 0) return ErrnoAt(t, "mkdir");
      int d = ::openat(t.dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) return ErrnoAt(t, "open");
      fd.Reset(d);
      break;
    }
    case tar::kTypeReg:
    case tar::kTypeRegA: {
      fd = TRY(CreateRegularFile(t, hdr));
      if (hdr.sparse) {
        TRY(WriteSparse(fd.get(), t, hdr, content, buf));
        break;
      }
      for (;;) {
        size_t n = TRY(content.Read(buf));
        if (n == 0) break;
        auto w = base::WriteAll(fd.get(), std::string_view(buf.data(), n));
        if (!w.ok()) return w.error().Wrap("write " + t.path);
      }
      break;
    }
    case tar::kTypeChar:
    case tar::kTypeBlock:
    case tar::kTypeFifo: {
      // Devices are skipped as a success when the options say so; FIFOs go on to MakeNode, which
      // makes its own check of the process.
      if (hdr.typeflag != tar::kTypeFifo && opts.in_userns) return base::Ok();
      bool made = false;
      TRY(MakeNode(t, hdr, &made));
      if (!made) return base::Ok();
      break;
    }
    case tar::kTypeLink: {
      // A hard link's name is taken from the extraction directory, unlike a symbolic link's
      // target, which CreateSymlink takes from the link's own directory.
      std::string link_path = LexJoin(extraction.path(), hdr.linkname);
      if (!IsInside(extraction.path(), link_path)) {
        return base::Error::Format("invalid hardlink {} -> {}", base::Quote(link_path),
                                   base::Quote(hdr.linkname));
      }
      std::string rel = TRY(LexRel(extraction.path(), link_path));
      base::Fd parent = TRY(extraction.OpenDir(LexDir(rel)));
      std::string base_name = rel == "." ? "." : LexBase(rel);
      // With flags 0, linkat does not follow a final symbolic link: the new name refers to the
      // link itself.
      if (::linkat(parent.get(), base_name.c_str(), t.dirfd, name, 0) != 0) {
        return base::Error::FromErrno(fmt::format("link {} {}", link_path, t.path));
      }
      struct stat st;
      // If this lookup fails, link_target stays false and the mode and times of the shared object
      // are left alone.
      if (::fstatat(parent.get(), base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISLNK(st.st_mode)) {
        link_target = true;
      }
      break;
    }
    case tar::kTypeSymlink:
      return CreateSymlink(extraction.path(), t, hdr, opts);
    case tar::kTypeXGlobalHeader:
      base::log::Debugf("PAX Global Extended Headers found and ignored");
      return base::Ok();
    default:
      // The cast through unsigned char prints a byte such as 0xFF as 255, not -1 where char is
      // signed.
      return base::Error::Format("unhandled tar header type {}",
                                 static_cast<int>(static_cast<unsigned char>(hdr.typeflag)));
  }

  return Finish(t, hdr, std::move(fd), link_target, opts);
}

base::Result<> CreateSymlink(std::string_view extraction, const Target& t, const tar::Header& hdr,
                             const CreateOptions& opts) {
  std::string effective = LexJoin(LexDir(t.path), hdr.linkname);
  if (!IsInside(extraction, effective)) {
    return base::Error::Format("invalid symlink {} -> {}", base::Quote(t.path),
                               base::Quote(hdr.linkname));
  }
  if (::symlinkat(hdr.linkname.c_str(), t.dirfd, t.name.c_str()) != 0) {
    return ErrnoAt(t, "symlink");
  }
  // No descriptor is passed, so the steps go by name and do not follow the new link.
  return Finish(t, hdr, base::Fd(), false, opts);
}

base::Result<base::Fd> CreateRegularFile(const Target& t, const tar::Header& hdr) {
  // The umask can take bits from the mode given here; the chmod in Finish sets it in full.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  int f =
      ::openat(t.dirfd, t.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FileMode(hdr));
  if (f < 0) return ErrnoAt(t, "open");
  return base::Fd(f);
}

base::Result<> CompleteRegularFile(const Target& t, const tar::Header& hdr, base::Fd fd,
                                   std::string_view content, const CreateOptions& opts) {
  // Empty content is normal: the file may be empty, or its pieces may already have been written
  // through fd. Ownership of fd passes on to Finish, which closes it.
  if (!content.empty()) {
    auto w = base::WriteAll(fd.get(), content);
    if (!w.ok()) return w.error().Wrap("write " + t.path);
  }
  return Finish(t, hdr, std::move(fd), false, opts);
}

}  // namespace storage::pkg::archive::internal
