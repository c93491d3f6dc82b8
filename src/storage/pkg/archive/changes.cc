#include "storage/pkg/archive/changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/quote.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/internal/changes_fs.h"
#include "storage/pkg/system/xattrs.h"

namespace storage::pkg::archive {
namespace {

using internal::JoinUnder;

// Returns the deleted path an entry stands for, or the empty text.
using DeletedFileRule =
    std::function<base::Result<std::string>(const std::string& rw, const std::string& path,
                                            const struct stat& st)>;
// True when an entry is not to be recorded (its contents still are).
using SkipRule = std::function<bool(const std::string& path)>;

// Visits `rel` and, for a directory, everything below it in name order,
// without following links.
base::Result<> WalkTree(const std::string& root, const std::string& rel, const struct stat& st,
                        const std::function<base::Result<>(const std::string&,
                                                           const struct stat&)>& visit) {
  TRY(visit(rel, st));
  if (!S_ISDIR(st.st_mode)) return base::Ok();
  auto names = TRY(internal::ReadDirNames(JoinUnder(root, rel)));
  for (const auto& entry : names) {
    std::string child = rel == "/" ? "/" + entry.name : rel + "/" + entry.name;
    struct stat child_st = TRY(internal::Lstat(JoinUnder(root, child)));
    TRY(WalkTree(root, child, child_st, visit));
  }
  return base::Ok();
}

// Whole seconds decide when either side lost its nanoseconds, as happens when
// a tree passed through a tar stream.
bool SameFsTime(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec) return true;
  return a.tv_sec == b.tv_sec && (a.tv_nsec == 0 || b.tv_nsec == 0);
}

// A path that cannot exist below a lower directory: missing, or a
// non-directory on the way to it.
bool IsAbsent(const base::Error& e) { return e.Errno() == ENOENT || e.Errno() == ENOTDIR; }

base::Result<std::vector<Change>> LayerChanges(const std::vector<std::string>& layers,
                                               const std::string& rw,
                                               const DeletedFileRule& deleted,
                                               const SkipRule& skip) {
  std::vector<Change> changes;
  std::unordered_set<std::string> changed_dirs;

  auto visit = [&](const std::string& path, const struct stat& st) -> base::Result<> {
    if (path == "/") return base::Ok();
    if (skip && skip(path)) return base::Ok();

    Change change{.Path = path, .Kind = ChangeAdd};
    std::string deleted_path = TRY(deleted(rw, path, st));
    if (!deleted_path.empty()) {
      change = {.Path = std::move(deleted_path), .Kind = ChangeDelete};
    } else {
      for (const auto& layer : layers) {
        auto lower = internal::Stat(JoinUnder(layer, path));
        if (!lower.ok()) {
          // A lower file on the way to the path (a directory that replaced
          // a file) hides it just as a missing one does.
          if (IsAbsent(lower.error())) continue;
          return lower.error();
        }
        if (S_ISDIR(lower->st_mode) && S_ISDIR(st.st_mode) && lower->st_size == st.st_size &&
            lower->st_mode == st.st_mode && SameFsTime(lower->st_mtim, st.st_mtim)) {
          return base::Ok();
        }
        change.Kind = ChangeModify;
        break;
      }
    }

    if (S_ISDIR(st.st_mode)) changed_dirs.insert(path);
    if (change.Kind == ChangeAdd || change.Kind == ChangeDelete) {
      std::string parent = internal::PathDir(path);
      if (parent != "/" && changed_dirs.insert(parent).second) {
        changes.push_back({.Path = parent, .Kind = ChangeModify});
      }
    }
    changes.push_back(std::move(change));
    return base::Ok();
  };

  auto root = internal::Lstat(rw);
  base::Result<> walked = root.ok() ? WalkTree(rw, "/", *root, visit) : base::Result<>(root.error());
  if (!walked.ok()) {
    // The tree may lose entries while it is walked; what was seen stands.
    if (walked.error().IsNotExist()) return changes;
    return walked.error();
  }
  return changes;
}

bool AufsMetadataSkip(const std::string& path) {
  // The pattern "/.wh..wh.*", whose star stops at a slash.
  constexpr std::string_view kPrefix = "/.wh..wh.";
  return path.starts_with(kPrefix) && path.find('/', kPrefix.size()) == std::string::npos;
}

base::Result<std::string> AufsDeletedFile(const std::string&, const std::string& path,
                                          const struct stat&) {
  std::string base = internal::PathBase(path);
  if (!base.starts_with(WhiteoutPrefix)) return std::string();
  return internal::CleanPath(internal::PathDir(path) + "/" + base.substr(WhiteoutPrefix.size()));
}

base::Result<std::string> OverlayDeletedFile(const std::string& rw, const std::string& path,
                                             const struct stat& st) {
  if (S_ISCHR(st.st_mode)) {
    auto dev = static_cast<uint32_t>(st.st_rdev);
    uint32_t major = (dev >> 8) & 0xfff;
    uint32_t minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    if (major == 0 && minor == 0) return path;
  }
  if (S_ISDIR(st.st_mode)) {
    auto opaque = TRY(system::Lgetxattr(JoinUnder(rw, path), "trusted.overlay.opaque"));
    if (opaque && *opaque == "y") return path;
  }
  return std::string();
}

}  // namespace

std::string String(ChangeType kind) {
  switch (kind) {
    case ChangeModify:
      return "C";
    case ChangeAdd:
      return "A";
    case ChangeDelete:
      return "D";
  }
  return "";
}

std::string String(const Change& change) {
  return String(change.Kind) + " " + change.Path;
}

void SortChangesByPath(std::vector<Change>& changes) {
  std::sort(changes.begin(), changes.end(), ChangesByPath());
}

base::Result<std::vector<Change>> Changes(const std::vector<std::string>& layers,
                                          const std::string& rw) {
  return LayerChanges(layers, rw, AufsDeletedFile, AufsMetadataSkip);
}

base::Result<std::vector<Change>> OverlayChanges(const std::vector<std::string>& layers,
                                                 const std::string& upper) {
  return LayerChanges(layers, upper, OverlayDeletedFile, nullptr);
}

int64_t ChangesSize(const std::string& dir, const std::vector<Change>& changes) {
  std::set<ino_t> seen;
  int64_t size = 0;
  for (const auto& change : changes) {
    if (change.Kind != ChangeModify && change.Kind != ChangeAdd) continue;
    std::string file = JoinUnder(dir, change.Path);
    auto st = internal::Lstat(file);
    if (!st.ok()) {
      base::log::Errorf("Can not stat {}: {}", base::Quote(file), st.error().Message());
      continue;
    }
    if (S_ISDIR(st->st_mode)) continue;
    if (st->st_nlink > 1 && !seen.insert(st->st_ino).second) continue;
    size += st->st_size;
  }
  return size;
}

}  // namespace storage::pkg::archive
