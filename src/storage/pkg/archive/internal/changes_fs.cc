/*
 * Lists directories through raw getdents64 calls, which give names and inode numbers together, and
 * wraps lstat and stat so that failures come back as errors. ReadDirNames fills one stack buffer
 * again and again and has ParseDirent append what it holds to one vector, which is sorted after
 * the last read. JoinUnder works on path text alone.
 */
#include "storage/pkg/archive/internal/changes_fs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace storage::pkg::archive::internal {
namespace {

// Layout of one linux_dirent64 record.
constexpr size_t kInoOffset = 0;
constexpr size_t kReclenOffset = 16;
constexpr size_t kNameOffset = 19;

template <typename T>
T Load(const char* p) {
  T v;
  // Copying, unlike a cast of the pointer, lets a field lie at an address not aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void ParseDirent(std::span<const char> buf, std::vector<NameIno>& out) {
  size_t pos = 0;
  while (pos + kNameOffset <= buf.size()) {
    const char* rec = buf.data() + pos;
    uint16_t reclen = Load<uint16_t>(rec + kReclenOffset);
    // A record shorter than its fixed part, or longer than what is left,
    // cannot be trusted; the kernel never writes one.
    if (reclen < kNameOffset || reclen > buf.size() - pos) break;
    // Moves on before the skips below, whose continue would otherwise meet the same record again
    // without end.
    pos += reclen;
    uint64_t ino = Load<uint64_t>(rec + kInoOffset);
    if (ino == 0) continue;
    const char* name = rec + kNameOffset;
    size_t max = reclen - kNameOffset;
    // The name ends at its NUL or, failing that, at the record's end: a 24-byte record leaves at
    // most 24 - 19 = 5 bytes.
    size_t len = ::strnlen(name, max);
    std::string_view n(name, len);
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), ino});
  }
}

base::Result<std::vector<NameIno>> ReadDirNames(const std::string& dir) {
  base::Fd fd = TRY(base::Open(dir, O_RDONLY | O_DIRECTORY));
  std::vector<NameIno> names;
  names.reserve(100);
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("readdirent");
    }
    if (n == 0) break;
    ParseDirent(std::span<const char>(buf, static_cast<size_t>(n)), names);
  }
  std::sort(names.begin(), names.end(),
            [](const NameIno& a, const NameIno& b) { return a.name < b.name; });
  return names;
}

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + path);
  return st;
}

base::Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat " + path);
  return st;
}

std::string JoinUnder(const std::string& dir, const std::string& rel) {
  if (rel == "/") return dir;
  if (!dir.empty() && dir.back() == '/') return dir + rel.substr(1);
  return dir + rel;
}

}  // namespace storage::pkg::archive::internal
