/*
 * Makes one cgroup path in every v1 hierarchy, moves processes into it and removes it again, using
 * plain directory and file calls. New finds the hierarchies in the mount table and records one
 * directory for each; Add and Delete walk that list in the same order.
 */
#include "oci/internal/cgroupfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"
#include "storage/pkg/mount/mount.h"

namespace oci::internal {
namespace {

// Compares whole comma-separated options: "rw,cpuset" gives "rw" and then "cpuset", while a longer
// word containing it does not match.
bool IsCpuset(const storage::pkg::mount::Info& m) {
  for (size_t start = 0; start <= m.VfsOpts.size();) {
    size_t end = m.VfsOpts.find(',', start);
    if (end == std::string::npos) end = m.VfsOpts.size();
    if (std::string_view(m.VfsOpts).substr(start, end - start) == "cpuset") return true;
    start = end + 1;
  }
  return false;
}

// A new cpuset directory starts with no CPUs and memory nodes; it takes
// its parent's.
base::Result<> InheritCpuset(const std::string& dir) {
  for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
    std::string own = base::JoinPath(dir, file);
    std::string current = TRY(base::ReadFile(own));
    // Values already present are kept; a file with only blanks and line breaks counts as empty.
    if (current.find_first_not_of(" \n") != std::string::npos) continue;
    std::string parent = TRY(base::ReadFile(base::JoinPath(base::PathDir(dir), file)));
    TRY(base::WriteFile(own, parent));
  }
  return base::Ok();
}

// mkdir -p below `root`, returning the directories made, outermost first.
base::Result<std::vector<std::string>> MakeBelow(const std::string& root,
                                                 const std::string& path) {
  // Directories that already existed are not listed, so their cpuset files stay untouched.
  std::vector<std::string> made;
  std::string dir = root;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // Skips leading, doubled and trailing slashes: "/a//b" yields "a" and "b".
    if (element.empty() || element == ".") continue;
    // A parent step could lead out of the hierarchy's mount.
    if (element == "..") return base::Error::Format("invalid cgroup path {}", path);
    dir = base::JoinPath(dir, element);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      made.push_back(dir);
    } else if (errno != EEXIST) {
      return base::Error::FromErrno("mkdir " + dir);
    }
  }
  return made;
}

}  // namespace

base::Result<V1Cgroup> V1Cgroup::New(const std::string& path) {
  auto mounts = TRY(storage::pkg::mount::GetMounts());
  V1Cgroup cg;
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& m : mounts) {
    if (m.Fstype != "cgroup") continue;
    // A hierarchy mounted in several places has the same device numbers and is taken once.
    if (!seen.insert({m.Major, m.Minor}).second) continue;
    auto made = TRY(MakeBelow(m.Mountpoint, path));
    if (IsCpuset(m)) {
      // Outermost first, since each directory copies from a parent that must be filled by then.
      for (const auto& dir : made) TRY(InheritCpuset(dir));
    }
    cg.dirs_.push_back(base::JoinPath(m.Mountpoint, path));
  }
  if (cg.dirs_.empty()) return base::Error::New("cgroups: cgroup mountpoint does not exist");
  return cg;
}

base::Result<> V1Cgroup::Add(pid_t pid) const {
  for (const auto& dir : dirs_) {
    std::string procs = base::JoinPath(dir, "cgroup.procs");
    auto f = TRY(base::Open(procs, O_WRONLY));
    // Stops at the first failure; the process stays in the cgroups it has already joined.
    if (auto w = base::WriteAll(f.get(), fmt::format("{}", pid)); !w) {
      return w.error().Wrapf("write {}", procs);
    }
  }
  return base::Ok();
}

base::Result<> V1Cgroup::Delete() const {
  base::Result<> first = base::Ok();
  for (const auto& dir : dirs_) {
    // A missing directory counts as removed, and later ones are still tried after a failure.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && first) {
      first = base::Error::FromErrno("rmdir " + dir);
    }
  }
  return first;
}

}  // namespace oci::internal
