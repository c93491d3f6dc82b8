#include "storage/pkg/archive/apply_layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"
#include "base/temp.h"
#include "storage/pkg/archive/extract.h"
#include "storage/pkg/archive/internal/content_writers.h"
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

// What one call has unpacked, relative to the destination, and every
// directory that leads to it. An opaque marker keeps both: a directory made
// only as a missing parent of an unpacked file must not take that file with
// it when it is cleared.
class Unpacked {
 public:
  void Add(const std::string& rel) {
    paths_.insert(rel);
    for (std::string d = LexDir(rel); d != "." && ancestors_.insert(d).second; d = LexDir(d)) {
    }
  }
  // A tree that no opaque marker clears or looks into: the scratch
  // directory of this call when it lies inside the destination (the
  // layer-apply child keeps it there).
  void Protect(const std::string& rel) {
    protected_.insert(rel);
    Add(rel);
  }
  bool Keeps(const std::string& rel) const {
    return paths_.contains(rel) || ancestors_.contains(rel);
  }
  bool Protected(const std::string& rel) const { return protected_.contains(rel); }

 private:
  std::unordered_set<std::string> paths_;
  std::unordered_set<std::string> ancestors_;
  std::unordered_set<std::string> protected_;
};

base::Result<std::vector<std::string>> SortedNames(int dirfd) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Error::FromErrno("open");
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return base::Error::FromErrno("opendir");
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Clears the directory `rel` (open as `dirfd`) of everything that `kept`
// does not keep, walking into the directories that stay.
base::Result<> ClearOpaque(int dirfd, const std::string& rel, const Unpacked& kept,
                           const std::string& dest) {
  auto names = SortedNames(dirfd);
  if (!names.ok()) {
    if (names.error().Errno() == ENOENT) return base::Ok();
    return names.error().Wrap(LexJoin(dest, rel));
  }
  for (const auto& name : *names) {
    std::string child = rel == "." ? name : rel + "/" + name;
    if (kept.Protected(child)) continue;
    if (!kept.Keeps(child)) {
      auto removed = internal::RemoveAllAt(dirfd, name);
      if (!removed.ok()) return removed.error().Wrap(LexJoin(dest, child));
      continue;
    }
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Error::FromErrno("lstat " + LexJoin(dest, child));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return base::Error::FromErrno("open " + LexJoin(dest, child));
    }
    base::Fd subdir(sub);
    TRY(ClearOpaque(subdir.get(), child, kept, dest));
  }
  return base::Ok();
}

// Regular files up to this size go to the content writers whole; larger
// ones in pieces of this size, so that the queue's memory stays bounded.
constexpr size_t kPiece = 1 << 20;

// Whether `hdr`'s content may be written by the content writers: a plain
// regular file whose every step after creation touches only its own inode.
// Extended attributes stay in place, so that their warnings keep the
// entries' order.
bool HandOff(const tar::Header& hdr) {
  return (hdr.typeflag == tar::kTypeReg || hdr.typeflag == tar::kTypeRegA) && !hdr.sparse &&
         hdr.xattrs.empty() && hdr.size >= 0;
}

// Reads up to `want` bytes of the entry into `data`, counting them in
// `got`; a short count is the entry's end.
base::Result<> ReadFull(base::io::Reader& content, char* data, size_t want, size_t& got) {
  got = 0;
  while (got < want) {
    size_t n = TRY(content.Read(std::span<char>(data + got, want - got)));
    if (n == 0) break;
    got += n;
  }
  return base::Ok();
}

// Reads the entry's content whole and hands the file to `writers`, to be
// made as `target`'s name in `dir`. A read error ends the entry here, as
// writing in place would: the file made with what was read.
base::Result<> WriteLater(internal::ContentWriters& writers, uint64_t entry, std::string rel,
                          std::shared_ptr<const base::Fd> dir, const internal::Target& target,
                          const tar::Header& hdr, base::io::Reader& content) {
  internal::ContentWriters::File f{.entry = entry,
                                   .rel = std::move(rel),
                                   .path = target.path,
                                   .dir = std::move(dir),
                                   .name = target.name,
                                   .hdr = hdr};
  const size_t want = static_cast<size_t>(hdr.size);
  writers.Buffer(f, want);
  auto read = ReadFull(content, f.data.get(), want, f.size);
  if (!read.ok()) {
    base::Fd fd = TRY(internal::CreateRegularFile(target, hdr));
    auto w = base::WriteAll(fd.get(), std::string_view(f.data.get(), f.size));
    if (!w.ok()) return w.error().Wrap("write " + target.path);
    return read.error();
  }
  writers.Submit(std::move(f));
  return base::Ok();
}

// A large file: made here, its content handed to `writers` piece by piece.
// This call holds one count of `left` until every piece is handed over, so
// that whoever ends last finishes the file: a writer, or this call.
base::Result<> WriteLargeLater(internal::ContentWriters& writers, uint64_t entry,
                               const internal::Target& target, const tar::Header& hdr,
                               base::io::Reader& content, const internal::CreateOptions& create) {
  auto large = std::make_shared<internal::ContentWriters::Large>();
  large->entry = entry;
  large->path = target.path;
  large->hdr = hdr;
  large->fd = TRY(internal::CreateRegularFile(target, hdr));
  large->left = 1;
  base::Result<> read = base::Ok();
  for (uint64_t offset = 0;; offset += kPiece) {
    internal::ContentWriters::File piece{.entry = entry, .path = target.path};
    writers.Buffer(piece, kPiece);
    read = ReadFull(content, piece.data.get(), kPiece, piece.size);
    // What was read before an error is written, but the file not finished.
    if (!read.ok()) large->failed = true;
    const bool last = !read.ok() || piece.size < kPiece;
    if (piece.size > 0) {
      piece.large = large;
      piece.offset = static_cast<int64_t>(offset);
      ++large->left;
      writers.Submit(std::move(piece));
    }
    if (last) break;
  }
  if (--large->left == 0 && !large->failed) {
    internal::Target t{.dirfd = -1, .name = {}, .path = target.path};
    TRY(internal::CompleteRegularFile(t, hdr, std::move(large->fd), {}, create));
  }
  return read;
}

base::Result<int64_t> Apply(const std::string& dest, base::io::Reader& layer, const TarOptions& o) {
  const std::string d = LexClean(dest);
  tar::Reader tr(layer);
  tr.SetExpandSparse(false);  // CreateTarFile places a sparse file's regions
  idtools::IDMappings mappings(o.UIDMaps, o.GIDMaps);
  internal::RootDir root = TRY(internal::RootDir::Open(d));
  base::Fd root_rd;
  std::vector<char> buf(32 * 1024);
  std::vector<tar::Header> dirs;
  Unpacked unpacked;
  std::map<std::string, tar::Header> link_sources;
  std::optional<base::TempDir> scratch;
  std::optional<internal::RootDir> scratch_root;
  const internal::CreateOptions create{.lchown = true, .chown_opts = {}, .in_userns = o.InUserNS};
  int64_t size = 0;
  const char* tmpdir_env = std::getenv("TMPDIR");
  const std::string tmpdir = LexClean(tmpdir_env && *tmpdir_env ? tmpdir_env : "/tmp");
  if (tmpdir != d && internal::IsInside(d, tmpdir)) unpacked.Protect(TRY(LexRel(d, tmpdir)));
  // Directories this call made, reached without links, every entry of
  // which this call has made too: a name there that it has not unpacked
  // does not exist. Forgotten whenever something is removed or an entry's
  // path passes through a link.
  std::unordered_set<std::string> fresh;
  // Declared last, so that its threads have ended before anything else goes.
  internal::ContentWriters writers({}, create);
  uint64_t entry = 0;

  auto entries = [&]() -> base::Result<> {
    for (;; ++entry) {
      // A file written by the content writers failed: its error ends the
      // call, and nothing after its entry is applied.
      if (writers.Failed()) return base::Ok();
      auto next = TRY(tr.Next());
      if (!next) return base::Ok();
      tar::Header& hdr = *next;
      size += hdr.size;
      hdr.name = LexClean(hdr.name);

      std::string path = LexJoin(d, hdr.name);
      std::string rel = TRY(LexRel(d, path));
      if (rel == ".." || rel.starts_with("../")) {
        return base::Error::WithDetail(
            BreakoutError{},
            fmt::format("{} is outside of {}", base::Quote(hdr.name), base::Quote(d)));
      }
      const bool at_root = rel == ".";
      // The parent, made with every missing ancestor when absent. The path
      // must not be resolved through a file still to be written, nor
      // through a link that may lead to one: then the writers finish first.
      // `lexical` holds the parent when no link is on its way.
      int parent = -1;
      std::shared_ptr<const base::Fd> lexical;
      auto resolve_parent = [&]() -> base::Result<> {
        lexical = root.LexicalDir(LexDir(rel));
        if (!lexical) {
          TRY(writers.Wait());
          parent = TRY(root.Dir(LexDir(rel), 0600, std::nullopt));
          lexical = root.LexicalDir(LexDir(rel));
        } else {
          parent = lexical->get();
        }
        return base::Ok();
      };
      std::string base_name;
      if (at_root) {
        if (!root_rd) root_rd = TRY(base::OpenAt(root.fd(), ".", O_RDONLY | O_DIRECTORY));
      } else {
        if (writers.Pending(rel)) TRY(writers.Wait());
        TRY(resolve_parent());
        if (!lexical) fresh.clear();
        base_name = LexBase(rel);
      }

      if (hdr.name.starts_with(WhiteoutMetaPrefix)) {
        if (hdr.name.starts_with(WhiteoutLinkDir) && hdr.typeflag == tar::kTypeReg) {
          if (!scratch) {
            scratch = TRY(base::TempDir::Make(tmpdir, "storageplnk"));
            scratch_root = TRY(internal::RootDir::Open(scratch->path()));
          }
          std::string source_name = LexBase(hdr.name);
          link_sources[source_name] = hdr;
          base::Fd scratch_dir = TRY(scratch_root->OpenDir("."));
          internal::Target t{
              .dirfd = scratch_dir.get(), .name = source_name, .path = scratch->Join(source_name)};
          TRY(internal::CreateTarFile(*scratch_root, t, hdr, tr, buf, create));
        }
        if (hdr.name != WhiteoutOpaqueDir) continue;
      }

      if (!at_root && base_name.starts_with(WhiteoutPrefix)) {
        TRY(writers.Wait());
        if (base_name == WhiteoutOpaqueDir) {
          // The directory must exist; it is the parent resolved above.
          std::string dir_rel = LexDir(rel);
          TRY(ClearOpaque(parent, dir_rel, unpacked, d));
        } else {
          std::string victim = base_name.substr(WhiteoutPrefix.size());
          // ".wh.." and ".wh..." would name the directory itself or its
          // parent: outside what the entry may touch.
          if (victim == "." || victim == "..") {
            return base::Error::WithDetail(
                BreakoutError{},
                fmt::format("{} is outside of {}", base::Quote(hdr.name), base::Quote(d)));
          }
          auto removed = internal::RemoveAllAt(parent, victim);
          if (!removed.ok()) return removed.error().Wrap(LexJoin(LexDir(path), victim));
        }
        // Cached directories may have been removed.
        root.Forget();
        fresh.clear();
        continue;
      }

      internal::Target target{
          .dirfd = at_root ? root_rd.get() : parent, .name = base_name, .path = path};
      const bool entry_is_dir = hdr.typeflag == tar::kTypeDir;
      bool absent = !at_root;
      if (at_root) {
        if (!entry_is_dir) {
          return base::Error::Format("cannot overwrite directory {} with non-directory {}",
                                     base::Quote(path), base::Quote(d));
        }
      } else if (lexical && base_name.size() <= NAME_MAX && fresh.contains(LexDir(rel)) &&
                 !unpacked.Keeps(rel)) {
        // Nothing there to replace (a name too long is for lstat to refuse).
      } else {
        struct stat st;
        if (::fstatat(parent, base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          bool existing_is_dir = S_ISDIR(st.st_mode);
          if (!(existing_is_dir && entry_is_dir)) {
            TRY(writers.Wait());
            TRY(internal::RemoveAllAt(parent, base_name));
            if (existing_is_dir || S_ISLNK(st.st_mode)) {
              root.Forget();
              fresh.clear();
              TRY(resolve_parent());
              target.dirfd = parent;
            }
          } else {
            absent = false;
            // The directory's owner, mode and attributes come after what
            // earlier entries made in it.
            if (writers.PendingBelow(rel)) TRY(writers.Wait());
          }
        } else if (errno != ENOENT) {
          return base::Error::FromErrno("lstat " + path);
        }
      }

      const tar::Header* source = &hdr;
      base::io::Reader* data = &tr;
      std::optional<base::Fd> copy_fd;
      std::optional<base::io::FdReader> copy_reader;
      if (hdr.typeflag == tar::kTypeLink && LexClean(hdr.linkname).starts_with(WhiteoutLinkDir)) {
        std::string source_name = LexBase(LexClean(hdr.linkname));
        auto it = link_sources.find(source_name);
        if (it == link_sources.end()) return base::Error::New("Invalid aufs hardlink");
        source = &it->second;
        copy_fd = TRY(base::Open(scratch->Join(source_name), O_RDONLY));
        copy_reader.emplace(copy_fd->get());
        data = &*copy_reader;
      }
      tar::Header mapped = *source;
      TRY(internal::RemapIDs(mappings, mapped));
      if (data == &tr && HandOff(mapped) && static_cast<uint64_t>(mapped.size) > kPiece) {
        TRY(WriteLargeLater(writers, entry, target, mapped, tr, create));
      } else if (data == &tr && lexical && HandOff(mapped)) {
        TRY(WriteLater(writers, entry, rel, lexical, target, mapped, tr));
      } else if (lexical && hdr.typeflag == tar::kTypeSymlink && mapped.xattrs.empty()) {
        writers.Submit({.entry = entry,
                        .rel = rel,
                        .path = path,
                        .dir = lexical,
                        .name = base_name,
                        .hdr = std::move(mapped),
                        .extraction = d});
      } else {
        // A hard link sets the mode and times of the inode it shares, which
        // must come after those of the entry that wrote it.
        if (hdr.typeflag == tar::kTypeLink) TRY(writers.Wait());
        TRY(internal::CreateTarFile(root, target, mapped, *data, buf, create));
      }
      if (entry_is_dir) {
        if (absent && lexical) fresh.insert(rel);
        dirs.push_back(hdr);
      }
      unpacked.Add(rel);
    }
  };
  base::Result<> applied = entries();
  // A file of an earlier entry may have failed after a later entry did;
  // and directory times come after everything written in them.
  TRY(writers.Wait());
  TRY(applied);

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
  return size;
}

}  // namespace

base::Result<int64_t> UnpackLayer(const std::string& dest, base::io::Reader& layer,
                                  const TarOptions* options) {
  TarOptions empty;
  return Apply(dest, layer, options ? *options : empty);
}

}  // namespace storage::pkg::archive
