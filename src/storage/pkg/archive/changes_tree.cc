// Direct comparison of two complete trees. One walk over both trees in step
// builds an in-memory node tree per side; names whose inode numbers match on
// the same device are passed over without an lstat or a descent, which is
// what makes snapshot-based drivers cheap to diff. The node trees are then
// compared from the root down.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>

#include "base/temp.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/archive/internal/changes_fs.h"
#include "storage/pkg/system/stat.h"
#include "storage/pkg/system/xattrs.h"

namespace storage::pkg::archive {
namespace {

using internal::JoinUnder;

using system::StatT;

struct FileInfo {
  FileInfo* parent = nullptr;
  std::string name;
  std::optional<StatT> stat;  // none for the root
  std::map<std::string, std::unique_ptr<FileInfo>> children;
  std::string capability;
  bool added = false;

  bool IsDir() const { return parent == nullptr || S_ISDIR(stat->Mode()); }

  std::string Path() const {
    if (parent == nullptr) return "/";
    std::string p = parent->Path();
    if (p != "/") p += '/';
    return p + name;
  }

  FileInfo* LookUp(const std::string& path) {
    FileInfo* node = this;
    if (path == "/") return node;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) {
        auto it = node->children.find(path.substr(i, j - i));
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
      }
      i = j + 1;
    }
    return node;
  }
};

// Old and new modification times differ; a side without nanoseconds (a tree
// that went through a tar stream) is compared by whole seconds.
bool MtimeDifferent(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return true;
  return a.tv_nsec != 0 && b.tv_nsec != 0 && a.tv_nsec != b.tv_nsec;
}

// A directory's size and time follow from its entries, which are compared
// one by one, so they do not count for the directory itself.
bool StatDifferent(const StatT& old_st, const StatT& new_st) {
  if (old_st.Mode() != new_st.Mode() || old_st.UID() != new_st.UID() ||
      old_st.GID() != new_st.GID() || old_st.Rdev() != new_st.Rdev()) {
    return true;
  }
  if (S_ISDIR(old_st.Mode())) return false;
  return MtimeDifferent(old_st.Mtim(), new_st.Mtim()) || old_st.Size() != new_st.Size();
}

void AddChanges(FileInfo& info, FileInfo* old_info, std::vector<Change>& changes) {
  size_t size_at_entry = changes.size();
  if (old_info == nullptr) {
    changes.push_back({.Path = info.Path(), .Kind = ChangeAdd});
    info.added = true;
  }

  // Names of the old node's children not yet met in the new node; a new
  // non-directory takes no deletions for what was below the old path.
  std::map<std::string, FileInfo*> old_children;
  if (old_info != nullptr && info.IsDir()) {
    for (auto& [name, child] : old_info->children) old_children[name] = child.get();
  }

  for (auto& [name, child] : info.children) {
    FileInfo* old_child = nullptr;
    if (auto it = old_children.find(name); it != old_children.end()) {
      old_child = it->second;
      if (StatDifferent(*old_child->stat, *child->stat) ||
          old_child->capability != child->capability) {
        changes.push_back({.Path = child->Path(), .Kind = ChangeModify});
        child->added = true;
      }
      old_children.erase(it);
    }
    AddChanges(*child, old_child, changes);
  }
  for (auto& [name, old_child] : old_children) {
    changes.push_back({.Path = old_child->Path(), .Kind = ChangeDelete});
  }

  // A directory whose contents changed comes ahead of them, unless it was
  // recorded already.
  if (changes.size() > size_at_entry && info.IsDir() && !info.added && info.parent != nullptr) {
    changes.insert(changes.begin() + static_cast<ptrdiff_t>(size_at_entry),
                   {.Path = info.Path(), .Kind = ChangeModify});
  }
}

class Walker {
 public:
  Walker(std::string dir1, std::string dir2) : dir1_(std::move(dir1)), dir2_(std::move(dir2)) {
    // GCC 12 warns of an overlapping copy in these assignments of a short
    // literal, which cannot overlap (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    root1_.name = "/";
    root2_.name = "/";
#pragma GCC diagnostic pop
  }

  FileInfo& root1() { return root1_; }
  FileInfo& root2() { return root2_; }

  // Adds `path` to each tree whose side has it and goes on below it; `i1`
  // is the old side's status, `i2` the new side's.
  base::Result<> Walk(const std::string& path, const struct stat* i1, const struct stat* i2) {
    if (path != "/") {
      if (i1 != nullptr) TRY(WalkChunk(dir1_, root1_, path, *i1));
      if (i2 != nullptr) TRY(WalkChunk(dir2_, root2_, path, *i2));
    }
    bool is_dir1 = i1 != nullptr && S_ISDIR(i1->st_mode);
    bool is_dir2 = i2 != nullptr && S_ISDIR(i2->st_mode);
    bool same_device = i1 != nullptr && i2 != nullptr && i1->st_dev == i2->st_dev;
    if (!is_dir1 && !is_dir2) return base::Ok();

    std::vector<internal::NameIno> names1, names2;
    if (is_dir1) names1 = TRY(internal::ReadDirNames(JoinUnder(dir1_, path)));
    if (is_dir2) names2 = TRY(internal::ReadDirNames(JoinUnder(dir2_, path)));

    std::vector<std::string> names;
    size_t a = 0, b = 0;
    while (a < names1.size() && b < names2.size()) {
      const auto& n1 = names1[a];
      const auto& n2 = names2[b];
      if (n1.name < n2.name) {
        names.push_back(n1.name);
        ++a;
      } else if (n2.name < n1.name) {
        names.push_back(n2.name);
        ++b;
      } else {
        // The same inode on the same device is the same file: a snapshot
        // shares it with its origin.
        if (!(n1.ino == n2.ino && same_device)) names.push_back(n1.name);
        ++a;
        ++b;
      }
    }
    for (; a < names1.size(); ++a) names.push_back(names1[a].name);
    for (; b < names2.size(); ++b) names.push_back(names2[b].name);

    for (const auto& name : names) {
      std::string child = path == "/" ? "/" + name : path + "/" + name;
      std::optional<struct stat> c1, c2;
      if (is_dir1) c1 = TRY(LstatIfExists(JoinUnder(dir1_, child)));
      if (is_dir2) c2 = TRY(LstatIfExists(JoinUnder(dir2_, child)));
      TRY(Walk(child, c1 ? &*c1 : nullptr, c2 ? &*c2 : nullptr));
    }
    return base::Ok();
  }

 private:
  static base::Result<std::optional<struct stat>> LstatIfExists(const std::string& path) {
    auto st = internal::Lstat(path);
    if (st.ok()) return std::optional<struct stat>(*st);
    if (st.error().IsNotExist()) return std::optional<struct stat>();
    return st.error();
  }

  static base::Result<> WalkChunk(const std::string& dir, FileInfo& root, const std::string& path,
                                  const struct stat& info) {
    FileInfo* parent = root.LookUp(internal::PathDir(path));
    if (parent == nullptr) {
      return base::Error::Format("walkchunk: Unexpectedly no parent for {}", path);
    }
    auto node = std::make_unique<FileInfo>();
    node->parent = parent;
    node->name = internal::PathBase(path);
    node->stat = StatT::FromStat(info);
    auto cap = system::Lgetxattr(JoinUnder(dir, path), "security.capability");
    if (cap.ok() && *cap) node->capability = std::move(**cap);
    parent->children[node->name] = std::move(node);
    return base::Ok();
  }

  std::string dir1_, dir2_;
  FileInfo root1_, root2_;
};

}  // namespace

base::Result<std::vector<Change>> ChangesDirs(const std::string& new_dir,
                                              const std::string& old_dir) {
  base::TempDir empty;
  std::string old_root = old_dir;
  if (old_root.empty()) {
    empty = TRY(base::TempDir::Make({}, "empty"));
    old_root = empty.path();
  }

  Walker walker(old_root, new_dir);
  struct stat old_st = TRY(internal::Lstat(old_root));
  struct stat new_st = TRY(internal::Lstat(new_dir));
  TRY(walker.Walk("/", &old_st, &new_st));

  std::vector<Change> changes;
  AddChanges(walker.root2(), &walker.root1(), changes);
  return changes;
}

}  // namespace storage::pkg::archive
