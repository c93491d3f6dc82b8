// Named data items of images and containers; container directories.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/quote.h"
#include "storage/internal/path.h"
#include "storage/internal/store_impl.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/system/mkdir.h"

namespace storage::internal {

base::Result<std::vector<std::string>> StoreImpl::ListImageBigData(const std::string& id) {
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  for (storage::ROImageStore* is : stores) {
    v.Visit(*is, Visitor::Access::kRead);
    if (auto r = is->BigDataNames(id); r.ok()) return r;
  }
  return base::Error::From(ErrImageNotKnown);
}

base::Result<int64_t> StoreImpl::ImageBigDataSize(const std::string& id, const std::string& key) {
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  for (storage::ROImageStore* is : stores) {
    v.Visit(*is, Visitor::Access::kRead);
    if (auto r = is->BigDataSize(id, key); r.ok()) return r;
  }
  return base::Error::From(ErrSizeNotKnown);
}

base::Result<std::string> StoreImpl::ImageBigData(const std::string& id, const std::string& key) {
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  for (storage::ROImageStore* is : stores) {
    v.Visit(*is, Visitor::Access::kRead);
    if (auto r = is->BigData(id, key); r.ok()) return r;
  }
  return base::Error::From(ErrImageNotKnown);
}

base::Result<> StoreImpl::SetImageBigData(const std::string& id, const std::string& key,
                                          std::string_view data) {
  storage::ImageStore* is = TRY(ImageStore());
  Visitor v;
  v.Visit(*is);
  return is->SetBigData(id, key, data);
}

base::Result<std::vector<std::string>> StoreImpl::ListContainerBigData(const std::string& id) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->BigDataNames(id);
}

base::Result<int64_t> StoreImpl::ContainerBigDataSize(const std::string& id,
                                                      const std::string& key) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->BigDataSize(id, key);
}

base::Result<std::string> StoreImpl::ContainerBigData(const std::string& id,
                                                      const std::string& key) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->BigData(id, key);
}

base::Result<> StoreImpl::SetContainerBigData(const std::string& id, const std::string& key,
                                              std::string_view data) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->SetBigData(id, key, data);
}

base::Result<std::string> StoreImpl::ContainerDirID(storage::ContainerStore& cs,
                                                    const std::string& id) {
  std::string full = TRY(cs.Lookup(id));
  // A record read from the shared file could carry any ID; only one path
  // element keeps the directory inside the catalogue's.
  if (!IsPathElement(full)) {
    return base::Error::From(ErrInvalidID).Wrapf("invalid container ID {}", base::Quote(full));
  }
  return full;
}

std::string StoreImpl::UserDataDir(const std::string& root, const std::string& full) const {
  return JoinPath(JoinPath(CatalogueDir(root, "containers"), full), "userdata");
}

base::Result<std::string> StoreImpl::ContainerDir(const std::string& root, const std::string& id) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  // Only a lookup: readers in a shared batch need not wait for each other.
  v.Visit(*cs, Visitor::Access::kRead);
  std::string dir = UserDataDir(root, TRY(ContainerDirID(*cs, id)));
  TRY(pkg::system::MkdirAll(dir, 0700));
  return dir;
}

base::Result<std::string> StoreImpl::ContainerDirectory(const std::string& id) {
  return ContainerDir(graph_root_, id);
}

base::Result<std::string> StoreImpl::ContainerRunDirectory(const std::string& id) {
  return ContainerDir(run_root_, id);
}

base::Result<std::optional<ContainerDirectories>> StoreImpl::ExistingContainerDirectories(
    const std::string& id) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs, Visitor::Access::kRead);
  std::string full = TRY(ContainerDirID(*cs, id));
  ContainerDirectories d{.dir = UserDataDir(graph_root_, full),
                         .runDir = UserDataDir(run_root_, full)};
  // What MkdirAll would leave alone.
  auto is_dir = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!is_dir(d.dir) || !is_dir(d.runDir)) return std::nullopt;
  return d;
}

namespace {

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Error::FromErrno("realpath " + path);
  return std::string(buf);
}

bool Within(const std::string& dir, const std::string& path) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

base::Error Outside(const std::string& name) {
  return base::Error::From(ErrInvalidID)
      .Wrapf("file name {} leads outside the container's directory", base::Quote(name));
}

// The path of `name` inside `dir`. Names reach here from callers that may
// pass on outside input, so a name that climbs out with "..", or whose
// existing part runs through a symbolic link that leaves `dir`, is refused.
base::Result<std::string> FileInside(const std::string& dir, const std::string& name) {
  std::string rel = CleanPath(name);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return Outside(name);
  std::string path = JoinPath(dir, rel);
  // Usually no part of the name is a link: then it cannot leave the
  // directory, and checking that costs one lstat per element rather than
  // resolving the whole path again. When every element exists, the directory
  // resolves too and need not be resolved; when one is missing, resolving it
  // first gives the error a missing directory gives. Anything else takes the
  // full walk below, which gives the errors.
  bool plain = true;
  bool complete = true;
  {
    std::string walked = dir;
    for (size_t start = 0; start < rel.size();) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      walked = JoinPath(walked, rel.substr(start, end - start));
      struct stat st;
      if (::lstat(walked.c_str(), &st) != 0) {
        plain = errno == ENOENT;
        complete = false;
        break;
      }
      if (S_ISLNK(st.st_mode)) {
        plain = false;
        break;
      }
      start = end + 1;
    }
    if (plain && complete) return path;
  }
  std::string real_dir = TRY(RealPath(dir));
  if (plain) return path;
  // The deepest part of the path that exists decides where the rest goes.
  std::string existing = path;
  for (;;) {
    auto real = RealPath(existing);
    if (real.ok()) {
      if (!Within(real_dir, *real)) return Outside(name);
      break;
    }
    if (!real.error().IsNotExist()) return real.error();
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing.size() <= dir.size()) break;
    existing.resize(slash);
  }
  return path;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<> StoreImpl::SetContainerFile(const std::string& root, const std::string& id,
                                           const std::string& name, std::string_view data) {
  std::string dir = TRY(ContainerDir(root, id));
  std::string path = TRY(FileInside(dir, name));
  TRY(pkg::system::MkdirAll(ParentOf(path), 0700));
  return pkg::ioutils::AtomicWriteFile(path, data, 0600);
}

base::Result<std::string> StoreImpl::ContainerFile(const std::string& root, const std::string& id,
                                                   const std::string& name) {
  std::string dir = TRY(ContainerDir(root, id));
  std::string path = TRY(FileInside(dir, name));
  return base::ReadFile(path);
}

base::Result<> StoreImpl::SetContainerDirectoryFile(const std::string& id, const std::string& name,
                                                    std::string_view data) {
  return SetContainerFile(graph_root_, id, name, data);
}

base::Result<std::string> StoreImpl::FromContainerDirectory(const std::string& id,
                                                            const std::string& name) {
  return ContainerFile(graph_root_, id, name);
}

base::Result<> StoreImpl::SetContainerRunDirectoryFile(const std::string& id,
                                                       const std::string& name,
                                                       std::string_view data) {
  return SetContainerFile(run_root_, id, name, data);
}

base::Result<std::string> StoreImpl::FromContainerRunDirectory(const std::string& id,
                                                               const std::string& name) {
  return ContainerFile(run_root_, id, name);
}

}  // namespace storage::internal
