#pragma once

// Tree builders and change-list checks for the change-list tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fd.h"
#include "storage/pkg/archive/changes.h"

namespace storage::pkg::archive::testing_util {

inline base::Result<> Check(int rc, const std::string& what) {
  if (rc != 0) return base::Error::FromErrno(what);
  return base::Ok();
}

// `rel` begins with "/" and names a path below `root`.
inline base::Result<> WriteFileAt(const std::string& root, const std::string& rel,
                                  std::string_view content, unsigned mode = 0644) {
  std::string path = root + rel;
  TRY(base::WriteFile(path, content, mode));
  return Check(::chmod(path.c_str(), mode), "chmod " + path);
}

inline base::Result<> MkdirAt(const std::string& root, const std::string& rel,
                              unsigned mode = 0755) {
  std::string path = root + rel;
  TRY(Check(::mkdir(path.c_str(), mode), "mkdir " + path));
  return Check(::chmod(path.c_str(), mode), "chmod " + path);
}

inline base::Result<> SymlinkAt(const std::string& root, const std::string& rel,
                                const std::string& target) {
  std::string path = root + rel;
  return Check(::symlink(target.c_str(), path.c_str()), "symlink " + path);
}

inline base::Result<> LinkAt(const std::string& root, const std::string& from,
                             const std::string& to) {
  return Check(::link((root + from).c_str(), (root + to).c_str()), "link " + root + to);
}

inline base::Result<> MknodAt(const std::string& root, const std::string& rel, mode_t mode,
                              dev_t dev) {
  std::string path = root + rel;
  return Check(::mknod(path.c_str(), mode, dev), "mknod " + path);
}

inline base::Result<> SetXattrAt(const std::string& root, const std::string& rel,
                                 const std::string& name, std::string_view value) {
  std::string path = root + rel;
  return Check(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0),
               "lsetxattr " + path);
}

// Sets the modification (and access) time of the path itself.
inline base::Result<> SetMtimeAt(const std::string& root, const std::string& rel, time_t sec,
                                 long nsec = 0) {
  std::string path = root + rel;
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  return Check(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW),
               "utimensat " + path);
}

// Creates a chain of directories below `root` whose full path is longer
// than PATH_MAX, so that any call naming it fails with ENAMETOOLONG. Returns
// the chain's first directory, relative to `root`.
inline base::Result<std::string> MkdirTooDeep(const std::string& root) {
  const std::string name(200, 'n');
  base::Fd dir = TRY(base::Open(root, O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < 25; ++i) {
    TRY(Check(::mkdirat(dir.get(), name.c_str(), 0755), "mkdirat"));
    dir = TRY(base::OpenAt(dir.get(), name, O_RDONLY | O_DIRECTORY));
  }
  return "/" + name;
}

inline std::vector<std::string> Strings(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(String(c));
  return out;
}

// Every change whose path lies below another change's path comes after it.
inline ::testing::AssertionResult DirsAheadOfContents(const std::vector<Change>& changes) {
  for (size_t i = 0; i < changes.size(); ++i) {
    for (size_t j = i + 1; j < changes.size(); ++j) {
      const std::string& child = changes[i].Path;
      const std::string& dir = changes[j].Path;
      if (child.size() > dir.size() && child.starts_with(dir) && child[dir.size()] == '/') {
        return ::testing::AssertionFailure()
               << String(changes[i]) << " comes ahead of " << String(changes[j]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace storage::pkg::archive::testing_util
