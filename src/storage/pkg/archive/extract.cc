/*
 * Turns a tar stream into files below a destination directory, in two passes. The first takes each
 * header from the tar reader, cleans and checks its name, clears what is in the way, maps its
 * owner and hands it to CreateTarFile with a descriptor of its parent directory. The second sets
 * the directories' times once their contents exist. Untar puts decompression in front of the same
 * path. One RootDir per call resolves parents and must forget its cached directories when a
 * directory or symbolic link is removed.
 */
#include "storage/pkg/archive/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/archive/internal/extract_entry.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive {

namespace {

using internal::LexBase;
using internal::LexClean;
using internal::LexDir;
using internal::LexJoin;
using internal::LexRel;

constexpr size_t kCopyBufferSize = 32 * 1024;

// The slash in the second test matters: "../x" lies outside, while a name such as "..x" is an
// ordinary entry inside.
bool IsOutsideRel(const std::string& rel) { return rel == ".." || rel.starts_with("../"); }

base::Error Breakout(const std::string& name, const std::string& dest) {
  return base::Error::WithDetail(
      BreakoutError{}, fmt::format("{} is outside of {}", base::Quote(name), base::Quote(dest)));
}

// The overlay form of an aufs whiteout entry, made in `dirfd`. Returns
// whether the entry is still to be written as a file.
base::Result<bool> ConvertOverlayWhiteout(int dirfd, const std::string& base_name,
                                          const tar::Header& hdr, const std::string& path) {
  // This test has to come before the prefix test, because the opaque marker's name begins with the
  // whiteout prefix too. The marker says something about its parent directory, so the attribute
  // goes there and no file is made.
  if (base_name == WhiteoutOpaqueDir) {
    // fsetxattr does not work on an O_PATH descriptor, so the directory is opened again for
    // reading, whatever way `dirfd` was opened.
    int d = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return base::Error::FromErrno("open " + LexDir(path));
    base::Fd dir(d);
    if (::fsetxattr(dir.get(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
      return base::Error::FromErrno("setxattr " + LexDir(path) + " trusted.overlay.opaque");
    }
    return false;
  }
  if (base_name.starts_with(WhiteoutPrefix)) {
    // What follows the prefix names the hidden entry: "d/.wh.f" makes a character device "d/f"
    // with device number 0, which overlayfs reads as "f is deleted".
    std::string name = base_name.substr(WhiteoutPrefix.size());
    std::string at = LexJoin(LexDir(path), name);
    if (::mknodat(dirfd, name.c_str(), S_IFCHR, 0) != 0) {
      return base::Error::FromErrno("mknod " + at);
    }
    if (::fchownat(dirfd, name.c_str(), static_cast<uid_t>(hdr.uid), static_cast<gid_t>(hdr.gid),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Error::FromErrno("lchown " + at);
    }
    return false;
  }
  return true;
}

base::Result<> UntarHandler(base::io::Reader* stream, const std::string& dest,
                            const TarOptions* options, bool decompress) {
  if (stream == nullptr) return base::Error::New("Empty archive");
  std::string d = LexClean(dest);
  TarOptions empty;
  if (options == nullptr) options = &empty;
  if (!decompress) return Unpack(*stream, d, options);
  auto plain = TRY(DecompressStream(*stream));
  // The result is held rather than returned at once, so that the decompressor is closed after a
  // failed unpack as well.
  auto r = Unpack(*plain, d, options);
  (void)plain->Close();
  return r;
}

}  // namespace

bool RunningInUserNS() { return internal::RunningInUserNS(); }

base::Result<> Unpack(base::io::Reader& stream, const std::string& dest,
                      const TarOptions* options) {
  TarOptions empty;
  const TarOptions& o = options ? *options : empty;
  const std::string d = LexClean(dest);
  tar::Reader tr(stream);
  tr.SetExpandSparse(false);  // CreateTarFile places a sparse file's regions
  idtools::IDMappings mappings(o.UIDMaps, o.GIDMaps);
  idtools::IDPair root_pair = mappings.RootPair();
  internal::Owner root_owner{static_cast<uid_t>(root_pair.UID), static_cast<gid_t>(root_pair.GID)};
  internal::RootDir root = TRY(internal::RootDir::Open(d));
  // The destination itself, for entries named "/" (an O_PATH descriptor
  // cannot take a mode or times).
  base::Fd root_rd;
  std::vector<tar::Header> dirs;
  std::vector<char> buf(kCopyBufferSize);
  internal::CreateOptions create{
      .lchown = !o.NoLchown, .chown_opts = o.ChownOpts, .in_userns = o.InUserNS};
  const bool overlay = o.WhiteoutFormat == OverlayWhiteoutFormat;

  for (;;) {
    auto next = TRY(tr.Next());
    if (!next) break;
    tar::Header& hdr = *next;
    // Cleaning comes before the exclusion test, so "a/" and "./a" are both compared as "a".
    hdr.name = LexClean(hdr.name);
    bool excluded = false;
    for (const auto& prefix : o.ExcludePatterns) {
      if (hdr.name.starts_with(prefix)) {
        excluded = true;
        break;
      }
    }
    if (excluded) continue;

    std::string path = LexJoin(d, hdr.name);
    std::string rel = TRY(LexRel(d, path));
    // The check works on the joined path, so an absolute name such as "/x" counts as "x" below the
    // destination.
    if (IsOutsideRel(rel)) return Breakout(hdr.name, d);
    const bool entry_is_dir = hdr.typeflag == tar::kTypeDir;

    internal::Target target{.dirfd = -1, .name = {}, .path = path};
    if (rel == ".") {
      // The destination itself: it stays a directory.
      if (!entry_is_dir) {
        return base::Error::Format("cannot overwrite directory {} with non-directory {}",
                                   base::Quote(path), base::Quote(d));
      }
      // An entry "." leaves the destination's mode and times alone. An entry "/" goes on with an
      // empty target name and applies to `root_rd`.
      if (hdr.name == ".") continue;
      if (!root_rd) root_rd = TRY(base::OpenAt(root.fd(), ".", O_RDONLY | O_DIRECTORY));
      target.dirfd = root_rd.get();
    } else {
      target.dirfd = TRY(root.Dir(LexDir(rel), 0777, root_owner));
      target.name = LexBase(rel);
      struct stat st;
      // The link itself is examined, not what it points to, so an existing symbolic link is
      // replaced and its target is left alone.
      if (::fstatat(target.dirfd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bool existing_is_dir = S_ISDIR(st.st_mode);
        if (o.NoOverwriteDirNonDir && existing_is_dir && !entry_is_dir) {
          return base::Error::Format("cannot overwrite directory {} with non-directory {}",
                                     base::Quote(path), base::Quote(d));
        }
        if (o.NoOverwriteDirNonDir && !existing_is_dir && entry_is_dir) {
          return base::Error::Format("cannot overwrite non-directory {} with directory {}",
                                     base::Quote(path), base::Quote(d));
        }
        // A directory entry over an existing directory keeps the contents; in the other
        // combinations the old object is removed first.
        if (!(existing_is_dir && entry_is_dir)) {
          TRY(internal::RemoveAllAt(target.dirfd, target.name));
          // Cached directories may have been below, or reached through, it.
          if (existing_is_dir || S_ISLNK(st.st_mode)) {
            root.Forget();
            // The earlier descriptor belonged to the cache just dropped, so the parent is looked
            // up again.
            target.dirfd = TRY(root.Dir(LexDir(rel), 0777, root_owner));
          }
        }
      } else if (errno != ENOENT) {
        return base::Error::FromErrno("lstat " + path);
      }
    }

    // This must precede the whiteout conversion, which gives the device the owner found in `hdr`.
    TRY(internal::RemapIDs(mappings, hdr));
    if (overlay && !target.name.empty()) {
      bool write = TRY(ConvertOverlayWhiteout(target.dirfd, target.name, hdr, path));
      if (!write) continue;
    }
    // The body is read from `tr` here, before the next call of Next moves on to another entry.
    TRY(internal::CreateTarFile(root, target, hdr, tr, buf, create));
    if (entry_is_dir) dirs.push_back(std::move(hdr));
  }

  // Creating an entry changes the modification time of its directory, so times set during the
  // first pass would be lost.
  for (const auto& hdr : dirs) {
    std::string rel = TRY(LexRel(d, LexJoin(d, hdr.name)));
    if (rel == ".") {
      if (!root_rd) root_rd = TRY(base::OpenAt(root.fd(), ".", O_RDONLY | O_DIRECTORY));
      TRY(internal::SetDirectoryTimes(root_rd.get(), "", hdr));
      continue;
    }
    int dirfd = TRY(root.Dir(LexDir(rel), std::nullopt, std::nullopt));
    TRY(internal::SetDirectoryTimes(dirfd, LexBase(rel), hdr));
  }
  return base::Ok();
}

base::Result<> Untar(base::io::Reader* stream, const std::string& dest,
                     const TarOptions* options) {
  return UntarHandler(stream, dest, options, true);
}

}  // namespace storage::pkg::archive
