#pragma once

// Test-only helpers for graph-driver tests: building file trees and layer
// tars, and reading back trees and tar streams in a comparable form.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace storage::drivers::drivertest {

enum class Kind { kFile, kDir, kSymlink, kCharDev };

// One entry of a tree or a tar, by relative path ("a/b").
struct Entry {
  std::string path;
  Kind kind = Kind::kFile;
  std::string content;  // file content, or symbolic-link target
  mode_t mode = 0644;   // permission bits
  unsigned major = 0, minor = 0;

  bool operator==(const Entry&) const = default;
};

inline Entry File(std::string path, std::string content, mode_t mode = 0644) {
  return {std::move(path), Kind::kFile, std::move(content), mode};
}
inline Entry Dir(std::string path, mode_t mode = 0755) {
  return {std::move(path), Kind::kDir, "", mode};
}
inline Entry Symlink(std::string path, std::string target) {
  return {std::move(path), Kind::kSymlink, std::move(target), 0777};
}

// Creates the entries below `root`, in order (parents first).
base::Result<> WriteTree(const std::string& root, const std::vector<Entry>& entries);

// Every entry below `root`, keyed by relative path. Symbolic links are not
// followed; modes keep only the permission bits.
base::Result<std::map<std::string, Entry>> ReadTree(const std::string& root);

// An uncompressed tar of the entries, in order. Character devices become
// device entries; a path whose base name begins with ".wh." is written as
// the empty regular file a layer tar uses for a whiteout.
std::string MakeTar(const std::vector<Entry>& entries);

// The entries of a tar stream, read to its end, keyed by the entry name
// without a leading "./" or "/" and without a trailing "/".
base::Result<std::map<std::string, Entry>> ReadTar(base::io::Reader& r);

}  // namespace storage::drivers::drivertest

namespace storage::drivers::drivertest {

// Whether the process's mount table lists `path` as a mount point.
bool IsMountPoint(const std::string& path);
// Detaches every mount at or below `dir`, deepest first (test clean-up).
void UnmountUnder(const std::string& dir);

}  // namespace storage::drivers::drivertest
