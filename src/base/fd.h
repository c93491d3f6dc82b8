#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// An owned file descriptor, closed on destruction (silently); Close() reports
// the error where the caller must see it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  Result<> Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error names the path as "open PATH: ...".
Result<Fd> Open(const std::string& path, int flags, unsigned mode = 0);
// openat(2) with O_CLOEXEC added.
Result<Fd> OpenAt(int dirfd, const std::string& path, int flags, unsigned mode = 0);

// Opens `rel` below the directory `root` with `flags` (O_CLOEXEC added),
// resolving every component as if `root` were "/": ".." stops at it and
// symbolic links, absolute ones included, are followed inside it, never out
// of it. On kernels without openat2 no symbolic link is followed at all and
// ".." fails with EXDEV. Errors read "open REL: ...".
Result<Fd> OpenInRoot(int root, const std::string& rel, int flags);

// Writes all of `data`, retrying short writes and EINTR.
Result<> WriteAll(int fd, std::string_view data);
// Reads until end of file.
Result<std::string> ReadAll(int fd);
// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates a file and writes `data` (not atomic; see ioutils).
Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// The entry names of a directory, without "." and "..", in byte order.
// Errors read "open PATH: ..." or "readdirent PATH: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

}  // namespace base
