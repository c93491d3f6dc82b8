/*
 * Turns files on disk into tar entries, converts the options record to and from JSON, and
 * translates deletions and opaque directories between their overlay form on disk and their aufs
 * form in a tar stream. For one file, AddTarFileAt builds a header from its status, turns it into
 * a link if the inode was already written, opens the content, attaches the capability attribute,
 * settles the owner and lets the whiteout converter adjust the result before writing. Later steps
 * read what earlier ones set, so their order matters. The appender keeps its inode table between
 * calls, so hard links are found only among files added through the same appender.
 */
#include "storage/pkg/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "storage/pkg/system/mknod.h"
#include "storage/pkg/system/xattrs.h"

namespace storage::pkg::archive {

using base::Error;
using base::Ok;
using base::Result;

namespace {

constexpr char kOverlayOpaqueXattr[] = "trusted.overlay.opaque";
constexpr char kCapabilityXattr[] = "security.capability";

using base::CleanPath;

// Split of a "/"-separated name into the part up to and including the last
// slash and the rest.
std::pair<std::string, std::string> SplitName(std::string_view name) {
  // The slash stays with the directory part: "a/b" gives "a/" and "b", while "a/" gives "a/" and
  // an empty rest. Callers that want the name of a directory must strip its trailing slash first.
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, slash + 1)), std::string(name.substr(slash + 1))};
}

std::string JoinName(std::string_view dir, std::string_view elem) {
  // Without this case an empty directory would put a "/" in front and make a relative name
  // absolute.
  if (dir.empty()) return CleanPath(elem);
  return CleanPath(std::string(dir) + "/" + std::string(elem));
}

void WriteIDMaps(base::JsonWriter& w, std::string_view key, const idtools::IDMapList& maps) {
  w.Key(key);
  // Null and an empty list stay distinct: an absent map is written as null, a present but empty
  // one as [], and ReadIDMaps restores each as it was.
  if (!maps) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& m : *maps) {
    w.BeginObject();
    w.Field("container_id", m.ContainerID);
    w.Field("host_id", m.HostID);
    w.Field("size", m.Size);
    w.EndObject();
  }
  w.EndArray();
}

Result<> ReadIDMaps(const base::Json& obj, std::string_view key, idtools::IDMapList* out) {
  const base::Json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return base::JsonTypeMismatch(key, *v, "list");
  // Elements are gathered in a local list, so an error in a later one leaves the caller's value
  // untouched.
  std::vector<idtools::IDMap> maps;
  for (const auto& e : *v) {
    if (!e.is_object()) return base::JsonTypeMismatch(key, e, "IDMap");
    idtools::IDMap m;
    TRY(base::ReadField(e, "container_id", &m.ContainerID));
    TRY(base::ReadField(e, "host_id", &m.HostID));
    TRY(base::ReadField(e, "size", &m.Size));
    maps.push_back(m);
  }
  *out = std::move(maps);
  return Ok();
}

// ConvertWrite serves creation and reads the overlay form from disk; ConvertRead serves extraction
// and creates that form on disk. It holds no state, so entries may come in any order.
class OverlayWhiteoutConverter final : public TarWhiteoutConverter {
 public:
  Result<std::optional<tar::Header>> ConvertWrite(tar::Header& h, const std::string& path,
                                                  const struct stat& st) override {
    // Overlay marks a deletion with a character device 0/0. For "dir/foo" the header becomes an
    // empty regular file "dir/.wh.foo"; size 0 also keeps AddTarFileAt from looking for content to
    // copy.
    if (h.typeflag == tar::kTypeChar && h.devmajor == 0 && h.devminor == 0) {
      // An overlay deletion is written as an empty aufs whiteout file.
      auto [dir, base] = SplitName(h.name);
      h.name = JoinName(dir, std::string(WhiteoutPrefix) + base);
      h.mode = 0600;
      h.typeflag = tar::kTypeReg;
      h.size = 0;
      return std::optional<tar::Header>();
    }
    if (S_ISDIR(st.st_mode)) {
      // The attribute is read from disk because the header built by the appender carries only the
      // capability attribute.
      auto opaque = TRY(system::Lgetxattr(path, kOverlayOpaqueXattr));
      if (opaque && *opaque == "y") {
        h.xattrs.erase(kOverlayOpaqueXattr);
        tar::Header marker;
        // A directory "dir/" yields the marker "dir/.wh..wh..opq". Owner and times are copied from
        // the directory's header, which by now has its final IDs, so the marker needs no mapping
        // of its own.
        marker.typeflag = tar::kTypeReg;
        marker.mode = st.st_mode & 0777;
        marker.name = JoinName(h.name, WhiteoutOpaqueDir);
        marker.size = 0;
        marker.uid = h.uid;
        marker.gid = h.gid;
        marker.uname = h.uname;
        marker.gname = h.gname;
        marker.access_time = h.access_time;
        marker.change_time = h.change_time;
        return std::optional<tar::Header>(std::move(marker));
      }
    }
    return std::optional<tar::Header>();
  }

  Result<bool> ConvertRead(const tar::Header& h, const std::string& path) override {
    auto [dir, base] = SplitName(path);
    // This test must come before the general prefix test, since the marker also begins with
    // ".wh.". Otherwise ".wh..wh..opq" would be taken as the deletion of a file named ".wh..opq".
    if (base == WhiteoutOpaqueDir) {
      // Follows a link, as the directory may be reached through one.
      std::string d = dir.empty() ? "." : dir;
      // The length 1 stores "y" without a terminating NUL, which is the exact value ConvertWrite
      // compares against.
      if (::setxattr(d.c_str(), kOverlayOpaqueXattr, "y", 1, 0) != 0) {
        return Error::FromErrno(fmt::format("setxattr {} {}", d, kOverlayOpaqueXattr));
      }
      return false;
    }
    if (base.starts_with(WhiteoutPrefix)) {
      // "a/.wh.foo" becomes a device at "a/foo". The device number 0 stands for major 0 and minor
      // 0, the pair ConvertWrite recognises.
      std::string original = dir + base.substr(WhiteoutPrefix.size());
      TRY(system::Mknod(original, S_IFCHR, 0));
      if (::chown(original.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid)) != 0) {
        return Error::FromErrno("chown " + original);
      }
      return false;
    }
    return true;
  }
};

}  // namespace

// ---- options ----

Result<std::string> EncodeTarOptions(const TarOptions& o) {
  base::JsonWriter w;
  w.BeginObject();
  // An empty list is written as null, which the decoder reads as keeping the default, again an
  // empty list.
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    w.Key(key);
    if (v.empty()) {
      w.Null();
    } else {
      w.Value(v);
    }
  };
  list("IncludeFiles", o.IncludeFiles);
  // The extraction children always receive a list here, empty when there
  // are no patterns, never null.
  w.Key("ExcludePatterns");
  w.Value(o.ExcludePatterns);
  w.Field("Compression", static_cast<int>(o.Compression));
  w.Field("NoLchown", o.NoLchown);
  WriteIDMaps(w, "UIDMaps", o.UIDMaps);
  WriteIDMaps(w, "GIDMaps", o.GIDMaps);
  w.Key("ChownOpts");
  if (o.ChownOpts) {
    w.BeginObject();
    w.Field("UID", o.ChownOpts->UID);
    w.Field("GID", o.ChownOpts->GID);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("IncludeSourceDir", o.IncludeSourceDir);
  w.Field("WhiteoutFormat", static_cast<int>(o.WhiteoutFormat));
  w.Field("NoOverwriteDirNonDir", o.NoOverwriteDirNonDir);
  w.Field("RebaseNames", o.RebaseNames);
  w.Field("InUserNS", o.InUserNS);
  w.EndObject();
  return w.Finish();
}

Result<TarOptions> DecodeTarOptions(std::string_view json) {
  base::Json v = TRY(base::ParseJson(json));
  if (!v.is_object()) return base::JsonTypeMismatch("", v, "TarOptions");
  TarOptions o;
  TRY(base::ReadField(v, "IncludeFiles", &o.IncludeFiles));
  TRY(base::ReadField(v, "ExcludePatterns", &o.ExcludePatterns));
  // The enum travels as a plain integer. Starting from the default keeps that value when the key
  // is absent or null.
  int compression = o.Compression;
  TRY(base::ReadField(v, "Compression", &compression));
  o.Compression = static_cast<Compression>(compression);
  TRY(base::ReadField(v, "NoLchown", &o.NoLchown));
  TRY(ReadIDMaps(v, "UIDMaps", &o.UIDMaps));
  TRY(ReadIDMaps(v, "GIDMaps", &o.GIDMaps));
  // Absent or null leaves ChownOpts unset, which is different from an owner of 0/0: unset forces
  // no owner, while 0/0 would give every entry to root.
  if (const base::Json* c = base::FindMember(v, "ChownOpts"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return base::JsonTypeMismatch("ChownOpts", *c, "IDPair");
    idtools::IDPair p;
    TRY(base::ReadField(*c, "UID", &p.UID));
    TRY(base::ReadField(*c, "GID", &p.GID));
    o.ChownOpts = p;
  }
  TRY(base::ReadField(v, "IncludeSourceDir", &o.IncludeSourceDir));
  int whiteout = o.WhiteoutFormat;
  TRY(base::ReadField(v, "WhiteoutFormat", &whiteout));
  o.WhiteoutFormat = static_cast<WhiteoutFormat>(whiteout);
  TRY(base::ReadField(v, "NoOverwriteDirNonDir", &o.NoOverwriteDirNonDir));
  TRY(base::ReadField(v, "RebaseNames", &o.RebaseNames));
  TRY(base::ReadField(v, "InUserNS", &o.InUserNS));
  return o;
}

std::unique_ptr<TarWhiteoutConverter> GetWhiteoutConverter(WhiteoutFormat format) {
  // For the aufs format the result is null, and AddTarFileAt then skips conversion altogether.
  if (format == OverlayWhiteoutFormat) return std::make_unique<OverlayWhiteoutConverter>();
  return nullptr;
}

// ---- headers ----

Result<tar::Header> FileInfoHeader(const std::string& name, const struct stat& st,
                                   const std::string& link) {
  tar::Header h;
  h.name = name;
  // Keeps permission, set-ID and sticky bits only; each case below adds its type bits, so a
  // regular file with 0644 ends as 0100644.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mod_time = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  h.access_time = tar::Time{st.st_atim.tv_sec, st.st_atim.tv_nsec};
  h.change_time = tar::Time{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      h.typeflag = tar::kTypeReg;
      h.size = st.st_size;
      h.mode |= 0100000;
      break;
    case S_IFDIR:
      h.typeflag = tar::kTypeDir;
      h.mode |= 040000;
      // The check avoids a double slash when the caller's name already ends in one.
      if (!h.name.ends_with('/')) h.name += '/';
      break;
    case S_IFLNK:
      h.typeflag = tar::kTypeSymlink;
      h.linkname = link;
      h.mode |= 0120000;
      break;
    case S_IFCHR:
      h.typeflag = tar::kTypeChar;
      h.mode |= 020000;
      break;
    case S_IFBLK:
      h.typeflag = tar::kTypeBlock;
      h.mode |= 060000;
      break;
    case S_IFIFO:
      h.typeflag = tar::kTypeFifo;
      h.mode |= 010000;
      break;
    case S_IFSOCK:
      // This flag is not kTypeReg, so AddTarFileAt neither opens a socket nor copies content for
      // it.
      h.typeflag = tar::kTypeRegA;
      h.mode |= 0140000;
      break;
    default:
      return Error::Format("archive/tar: unknown file mode {:o}", st.st_mode);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    uint64_t dev = st.st_rdev;
    // Linux splits the minor number around the major: bits 8 to 19 are the major, bits 0 to 7 and
    // 20 to 31 the minor. For example 0x801 gives major 8 and minor 1, and 0x100801 gives major 8
    // and minor 257.
    h.devmajor = static_cast<int64_t>((dev >> 8) & 0xfff);
    h.devminor = static_cast<int64_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
  }
  return h;
}

void ReadSecurityXattrToTarHeader(const std::string& path, tar::Header& h) {
  auto cap = system::Lgetxattr(path, kCapabilityXattr);
  if (cap.ok() && cap->has_value()) {
    h.xattrs = {{kCapabilityXattr, **cap}};
  }
}

std::pair<std::string, std::string> SplitPathDirEntry(const std::string& path) {
  std::string cleaned = CleanPath(path);
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Cleaning drops a final ".", so it is detected on the original text, after trailing slashes are
  // removed, and put back. Thus "/a/./" also gives "/a" and ".".
  bool current_dir = p == "." || p.ends_with("/.");
  if (current_dir) cleaned += "/.";
  size_t slash = cleaned.rfind('/');
  // A bare name such as "a" lies in the current directory, so its directory part is ".".
  if (slash == std::string::npos) return {".", cleaned};
  std::string dir = cleaned.substr(0, slash);
  // GCC 12 warns of an overlapping copy in this assignment of a short
  // literal, which cannot overlap (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (dir.empty()) dir = "/";
#pragma GCC diagnostic pop
  return {dir, cleaned.substr(slash + 1)};
}

// ---- appender ----

TarAppender::TarAppender(idtools::IDMappings mappings, base::io::Writer& out,
                         std::optional<idtools::IDPair> chown_opts)
    : tar_writer_(out),
      buffer_(32 * 1024),
      id_mappings_(std::move(mappings)),
      chown_opts_(chown_opts) {}

Result<> TarAppender::AddTarFile(const std::string& path, const std::string& name) {
  struct stat st;
  // lstat does not follow a link, so a symbolic link is archived as a link and not as its target.
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("lstat " + path);
  return AddTarFileAt(AT_FDCWD, path, path, name, st);
}

Result<> TarAppender::AddTarFileAt(int dirfd, const std::string& base_name, const std::string& path,
                                   const std::string& name, const struct stat& st) {
  std::string link;
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the reported size lets a full read be told from a cut one: a 10-byte
    // target fills 10 of 11 bytes. Some file systems report size 0 for links, hence the fallback
    // of 256.
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirfd, base_name.c_str(), buf.data(), buf.size());
      if (n < 0) return Error::FromErrno("readlink " + path);
      // readlinkat cuts a long target silently, so a completely filled buffer may hold only part
      // of it and is doubled for another try.
      if (static_cast<size_t>(n) < buf.size()) {
        link.assign(buf.data(), static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
  }

  tar::Header h = TRY(FileInfoHeader(name, st, link));

  bool hard_link = false;
  // Directories are excluded because their link count commonly includes subdirectories. If "a" and
  // "b" share an inode and "a" was written first, "b" becomes a link entry to "a" with size 0 and
  // no content.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    auto it = seen_files_.find(st.st_ino);
    if (it != seen_files_.end()) {
      h.typeflag = tar::kTypeLink;
      h.linkname = it->second;
      h.size = 0;
      hard_link = true;
    }
  }

  // The content is opened before anything is written, so that a file that
  // cannot be read is left out whole instead of leaving a header without
  // its content in the stream.
  base::Fd fd;
  if (h.typeflag == tar::kTypeReg && h.size > 0) {
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since it was
    // examined.
    int raw = ::openat(dirfd, base_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return Error::FromErrno("open " + path);
    fd.Reset(raw);
  }
  // Read through the open file where there is one: no second path lookup.
  if (fd.valid()) {
    std::string value(256, '\0');
    ssize_t n = ::fgetxattr(fd.get(), kCapabilityXattr, value.data(), value.size());
    // ERANGE means the value is longer than 256 bytes; a call with size 0 returns the needed
    // length. If the second read fails too, the entry goes out without the attribute.
    if (n < 0 && errno == ERANGE) {
      n = ::fgetxattr(fd.get(), kCapabilityXattr, nullptr, 0);
      if (n > 0) {
        value.resize(static_cast<size_t>(n));
        n = ::fgetxattr(fd.get(), kCapabilityXattr, value.data(), value.size());
      }
    }
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      h.xattrs = {{kCapabilityXattr, std::move(value)}};
    }
  } else {
    // Reached by empty files, links, directories and devices, for which no content was opened.
    ReadSecurityXattrToTarHeader(path, h);
  }

  // Directory names end in "/", for which SplitName would return an empty last element and hide a
  // ".wh." prefix.
  std::string_view trimmed = h.name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base = SplitName(trimmed).second;
  // Entries whose last element begins with ".wh." keep their unmapped IDs, so a whiteout owned by
  // an ID outside the maps does not fail here.
  if (!base.starts_with(WhiteoutPrefix) && !id_mappings_.Empty()) {
    auto ids = TRY(id_mappings_.ToContainer({.UID = h.uid, .GID = h.gid}));
    h.uid = ids.first;
    h.gid = ids.second;
  }
  // Applied after the mapping so that a fixed owner wins, for whiteout names as well.
  if (chown_opts_) {
    h.uid = chown_opts_->UID;
    h.gid = chown_opts_->GID;
  }

  // Runs after the owner is settled because the converter copies the IDs into any extra header.
  if (whiteout_converter_) {
    auto extra = TRY(whiteout_converter_->ConvertWrite(h, path, st));
    if (extra) {
      TRY(tar_writer_.WriteHeader(h));
      // The extra header follows directly, leaving no place for content of the first entry.
      if (h.typeflag == tar::kTypeReg && h.size > 0) {
        return Error::New("tar: cannot use whiteout for non-empty file");
      }
      // From here on the extra header is the current entry, and the common path below writes it.
      h = std::move(*extra);
    }
  }

  TRY(tar_writer_.WriteHeader(h));
  // Recorded only once written, so that no later name links to an entry
  // that is not in the stream.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !hard_link) seen_files_.emplace(st.st_ino, name);

  // The overlay converter produces regular entries only with size 0, so with it a positive size
  // means the content was opened above.
  if (h.typeflag == tar::kTypeReg && h.size > 0) {
    int64_t left = h.size;
    while (left > 0) {
      // Reading stops at the size declared in the header, even if the file has grown. With full
      // reads, 70000 bytes are copied as 32768, 32768 and 4464.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, buffer_.size()));
      ssize_t n = ::read(fd.get(), buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file shrank since its size was taken. Zeros keep the stream
        // readable; the entry is reported as damaged.
        int err = n < 0 ? errno : 0;
        // The buffer still holds bytes of earlier reads, which must not end up in the padding. The
        // errno was saved first because the writes below may change it.
        std::fill(buffer_.begin(), buffer_.end(), '\0');
        while (left > 0) {
          size_t z = static_cast<size_t>(std::min<int64_t>(left, buffer_.size()));
          TRY(tar_writer_.Write(std::string_view(buffer_.data(), z)));
          left -= static_cast<int64_t>(z);
        }
        if (err != 0) return Error::Errno(err, "read " + path);
        return Error::Format("{}: file shrank while being archived", path);
      }
      TRY(tar_writer_.Write(std::string_view(buffer_.data(), static_cast<size_t>(n))));
      left -= n;
    }
    TRY(fd.Close());
  }
  return Ok();
}

}  // namespace storage::pkg::archive
