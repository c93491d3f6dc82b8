#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  // Creates a directory under `parent` (TMPDIR or /tmp when empty) whose name
  // starts with `prefix`.
  static Result<TempDir> Make(const std::string& parent = {}, const std::string& prefix = "tmp");
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Joins a relative name onto the directory.
  std::string Join(std::string_view name) const;
  // Forgets the directory so that it is kept.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A temporary file, open for reading and writing, removed on destruction.
class TempFile {
 public:
  static Result<TempFile> Make(const std::string& dir = {}, const std::string& prefix = "tmp");
  TempFile() = default;
  TempFile(TempFile&& o) noexcept = default;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Fd& file() { return fd_; }
  // Forgets the path, so that the file is kept (once it has been renamed
  // into place, say); the descriptor stays open until destruction.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// Removes a path and everything below it, not following symbolic links and
// not crossing into other mounts' contents beyond unlinking. A missing path
// is not an error.
Result<> RemoveAll(const std::string& path);

}  // namespace base
