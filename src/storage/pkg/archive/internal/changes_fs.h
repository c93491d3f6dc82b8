#pragma once

// File-system pieces shared by the layer walks and the tree comparison.

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace storage::pkg::archive::internal {

// One directory entry: its name and inode number.
struct NameIno {
  std::string name;
  uint64_t ino = 0;
  friend bool operator==(const NameIno&, const NameIno&) = default;
};

// Appends the entries of a buffer of raw 64-bit directory records (as
// getdents64 fills it) to `out`. Records with inode number 0 and the names
// "." and ".." are skipped. A record that would run past the buffer ends the
// parse.
void ParseDirent(std::span<const char> buf, std::vector<NameIno>& out);

// The entries of a directory, "." and ".." left out, sorted by name
// (bytewise). A failed read is a system-call error named "readdirent".
base::Result<std::vector<NameIno>> ReadDirNames(const std::string& dir);

// lstat(2); the error names the path.
base::Result<struct stat> Lstat(const std::string& path);
// stat(2), following links; the error names the path.
base::Result<struct stat> Stat(const std::string& path);

// The path joined onto `dir`: `rel` is "/" or begins with "/".
std::string JoinUnder(const std::string& dir, const std::string& rel);

using base::CleanPath;
using base::PathBase;
using base::PathDir;

}  // namespace storage::pkg::archive::internal
