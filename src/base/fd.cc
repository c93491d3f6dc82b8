/*
 * Wraps the descriptor calls of Linux so that failures come back as Result errors and descriptors
 * are closed on every path. The open functions hand out an Fd, the whole-file helpers build on
 * them and on the read and write loops, and OpenInRoot confines a lookup to a directory. Calls
 * interrupted by a signal are repeated, except close.
 */
#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/path.h"

namespace base {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> Fd::Close() {
  if (fd_ < 0) return Ok();
  // The field is cleared before the call, so the destructor cannot close the same number again
  // after a failure. On Linux the descriptor is gone even when close reports EINTR, hence no retry
  // and no error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close");
  return Ok();
}

Result<Fd> Open(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + path);
  return Fd(fd);
}

Result<Fd> OpenAt(int dirfd, const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + path);
  return Fd(fd);
}

Result<Fd> OpenInRoot(int root, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a mode without a creating flag and unknown bits in its fields.
  struct open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN means the kernel could not rule out an escape through ".." while a rename or mount
    // was going on; trying again is the documented answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return Error::FromErrno("open " + rel);
    break;
  }
  // Kernels without openat2: walk the components without following any
  // symbolic link and refuse "..".
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Error::FromErrno("open " + rel);
  std::string clean = CleanPath(rel);
  // Leading slashes are skipped, so an absolute path also starts at the root descriptor.
  size_t i = clean.find_first_not_of('/');
  if (i == std::string::npos || clean == ".") {
    return OpenAt(dir.get(), ".", flags);
  }
  while (i < clean.size()) {
    // For "a/b" the first pass has i=0, j=1 and opens "a" as a directory; the second has i=2, j=3
    // and opens "b" with the caller's flags.
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string part = clean.substr(i, j - i);
    if (part == "..") return Error::Errno(EXDEV, "open " + rel);
    const bool last = j == clean.size();
    // With O_PATH, O_NOFOLLOW alone would open the link itself; O_DIRECTORY makes a link in the
    // middle of the path fail.
    int f = O_NOFOLLOW | (last ? flags : O_PATH | O_DIRECTORY);
    auto next = OpenAt(dir.get(), part, f);
    // The error is rebuilt to name the whole path, not just the component that failed.
    if (!next) return Error::Errno(next.error().Errno(), "open " + rel);
    // The assignment closes the parent, so the walk holds one directory at a time.
    dir = std::move(*next);
    if (last) return dir;
    i = j + 1;
  }
  return Error::Errno(EISDIR, "open " + rel);
}

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd) {
  // Read straight into the result, sized for a regular file at once (one
  // byte over, so that its end shows without growing), else grown as the
  // bytes come.
  std::string out;
  struct stat st;
  size_t cap = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A file of 10 bytes gets 11: the first read leaves one byte free, and the second returns 0
    // there.
    cap = static_cast<size_t>(st.st_size) + 1;
  }
  size_t len = 0;
  out.resize(cap);
  for (;;) {
    // A full buffer must grow before the read, since a read of zero bytes returns 0 and would pass
    // for the end of the file.
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read");
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd = TRY(Open(path, O_RDONLY));
  auto r = ReadAll(fd.get());
  if (!r) return r.error().Wrap("read " + path);
  return r;
}

Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd = TRY(Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(WriteAll(fd.get(), data));
  // Closed explicitly because some file systems report a failed write only at close.
  return fd.Close();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  Fd fd = TRY(Open(path, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return Error::FromErrno("open " + path);
  fd.Release();  // the stream owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, as closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Errno(err, "readdirent " + path);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace base
