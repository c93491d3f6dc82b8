/*
 * Creates uniquely named temporary files and directories and deletes them when their owner goes
 * away. An empty path_ means that an object owns nothing, which is how Release and moves from a
 * TempDir prevent deletion. Directories go through RemoveAll, which hands the open directory to
 * RemoveContents and then removes the directory itself.
 */
#include "base/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace base {
namespace {

std::string TempRoot(const std::string& parent) {
  if (!parent.empty()) return parent;
  const char* t = ::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return t && *t ? t : "/tmp";
}

// Removes the entries of the open directory `dfd`, depth first.
Result<> RemoveContents(int dfd, const std::string& path) {
  // fdopendir takes over its descriptor and closedir closes it, so the stream gets a duplicate;
  // dfd is still needed for the removals and belongs to the caller.
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::FromErrno("dup");
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return Error::FromErrno("opendir " + path);
  }
  // The names are collected first, so that deleting does not disturb the listing and the stream is
  // closed before recursion.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type. Without following links, a link to a directory
    // counts as a plain entry and is unlinked.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(e->d_name, is_dir);
  }
  ::closedir(d);
  // Removal continues past a failure to delete as much as possible; the first error recorded is
  // returned.
  std::optional<Error> first;
  for (auto& [name, is_dir] : entries) {
    std::string child = path + "/" + name;
    if (is_dir) {
      int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0) {
        ::fchmod(cfd, 0700);  // a read-only directory could not be emptied
        auto r = RemoveContents(cfd, child);
        ::close(cfd);
        if (!r && !first) first = r.error();
      }
      if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
        first = Error::FromErrno("unlinkat " + child);
      }
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = Error::FromErrno("unlinkat " + child);
    }
  }
  if (first) return *first;
  return Ok();
}

}  // namespace

Result<TempDir> TempDir::Make(const std::string& parent, const std::string& prefix) {
  std::string tmpl = TempRoot(parent) + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) return Error::FromErrno("mkdtemp " + tmpl);
  return TempDir(tmpl);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // The directory held so far is removed before the new path replaces it, or nothing would
    // delete it.
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::string TempDir::Join(std::string_view name) const {
  std::string out = path_;
  if (!name.empty() && name.front() != '/') out += '/';
  out += name;
  return out;
}

Result<TempFile> TempFile::Make(const std::string& dir, const std::string& prefix) {
  std::string tmpl = TempRoot(dir) + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("mkstemp " + tmpl);
  return TempFile(tmpl, Fd(fd));
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> RemoveAll(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a directory is unlinked and its target stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Error::FromErrno("lstat " + path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("unlink " + path);
    return Ok();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path);
  ::fchmod(fd, 0700);  // as for the directories below: a read-only one could not be emptied
  auto r = RemoveContents(fd, path);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    // An error from the contents comes first, as it explains why the directory is not empty.
    if (!r) return r;
    return Error::FromErrno("rmdir " + path);
  }
  return Ok();
}

}  // namespace base
