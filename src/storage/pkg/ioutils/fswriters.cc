#include "storage/pkg/ioutils/fswriters.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace storage::pkg::ioutils {

namespace {

// A temporary file is ".tmp-" + the target's base name + six characters
// that mkostemp picks.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kTempSuffix = "XXXXXX";

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Error::FromErrno("getwd");
  std::string cwd(buf.data());
  if (path.empty()) return cwd;
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// The file that a rename is about to replace, held open when it is large
// enough that freeing it costs: the rename then only drops its name, and
// its last close frees the blocks. Empty for anything else.
base::Fd HoldLargeTarget(const std::string& path) {
  constexpr blkcnt_t kLargeBlocks = (1 << 20) / 512;
  struct stat st;
  // Looked at first, so that nothing but a regular file is ever opened.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_blocks < kLargeBlocks) {
    return base::Fd();
  }
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_blocks < kLargeBlocks) {
    return base::Fd();
  }
  return fd;
}

// Closes files on a thread of its own. Where the file system discards the
// blocks it frees (and without a journal to defer it), the last close of a
// replaced file of megabytes waits for the disk: a third of the cost of a
// flushed catalogue rewrite, which no caller needs to wait for.
class LateCloser {
 public:
  static void Close(base::Fd fd) {
    static LateCloser* closer = new LateCloser();  // never destroyed: its thread runs to the exit
    closer->Add(std::move(fd));
  }

 private:
  void Add(base::Fd fd) {
    const pid_t me = ::getpid();
    const pid_t owner = owner_.load(std::memory_order_acquire);
    // A forked child has no such thread, and the parent's lock may have
    // been held at the fork.
    if (owner != 0 && owner != me) return;  // `fd` closes here
    std::lock_guard hold(mu_);
    if (owner_.load(std::memory_order_relaxed) == 0) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      owner_.store(me, std::memory_order_release);
    }
    queue_.push_back(std::move(fd));
    ready_.notify_one();
  }

  [[noreturn]] void Run() {
    for (;;) {
      std::vector<base::Fd> closing;
      {
        std::unique_lock hold(mu_);
        ready_.wait(hold, [this] { return !queue_.empty(); });
        closing.swap(queue_);
      }
    }
  }

  std::atomic<pid_t> owner_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<base::Fd> queue_;
};

// The target base name of which `name` is the temporary file of an atomic
// write, or nothing when `name` is not such a file's name.
std::optional<std::string_view> TempFileTarget(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() < kTempPrefix.size() + kTempSuffix.size()) {
    return std::nullopt;
  }
  return name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
}

}  // namespace

base::Result<std::unique_ptr<AtomicFileWriter>> NewAtomicFileWriter(const std::string& filename,
                                                                    mode_t perm) {
  // Both paths are made absolute at once, so that a later change of the
  // working directory cannot send the rename elsewhere.
  std::string abs = TRY(AbsPath(filename));
  std::string tmpl =
      DirName(abs) + "/" + std::string(kTempPrefix) + BaseName(abs) + std::string(kTempSuffix);
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno("open " + tmpl);
  base::Fd f(fd);
  return std::unique_ptr<AtomicFileWriter>(
      new AtomicFileWriter(std::move(f), std::move(tmpl), std::move(abs), perm));
}

base::Result<> RemoveStaleTempFiles(const std::string& dir,
                                    const std::function<bool(std::string_view)>& is_target,
                                    const std::function<void(std::string_view)>& others) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno("open " + dir);
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (auto target = TempFileTarget(name)) {
      if (is_target(*target)) stale.emplace_back(name);
    } else if (others) {
      others(name);
    }
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno("remove " + path);
    }
  }
  return base::Ok();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!closed_) {
    f_.Reset();
    ::unlink(temp_path_.c_str());
  }
}

base::Result<size_t> AtomicFileWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // Large contents go in pieces, each sent on its way to the disk as soon
    // as it is written, so that the flush at Close() finds most of the file
    // written already.
    const size_t piece = std::min(data.size() - done, kWritebackPiece);
    ssize_t n = ::write(f_.get(), data.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error e = n < 0 ? base::Error::FromErrno("write " + temp_path_)
                            : base::Error::From(base::io::ErrShortWrite);
      e = e.Annotate(base::io::Partial{done});
      write_err_ = e;
      return e;
    }
    done += static_cast<size_t>(n);
    written_ += n;
    // Whole pages only: a page under writeback that the next write touches
    // would hold that write up until the page reached the disk.
    const off_t whole = written_ & ~off_t{4095};
    if (whole - started_ >= static_cast<off_t>(kWritebackPiece)) {
      // Only a head start: a failure here shows again at the flush.
      (void)::sync_file_range(f_.get(), started_, whole - started_, SYNC_FILE_RANGE_WRITE);
      started_ = whole;
    }
  }
  return done;
}

base::Result<> AtomicFileWriter::Close() {
  if (closed_) return base::Error::Errno(EBADF, "close " + temp_path_);
  closed_ = true;
  auto finish = [&]() -> base::Result<> {
    if (::fsync(f_.get()) != 0) {
      base::Error e = base::Error::FromErrno("sync " + temp_path_);
      f_.Reset();
      return e;
    }
    if (::close(f_.Release()) != 0) return base::Error::FromErrno("close " + temp_path_);
    if (::chmod(temp_path_.c_str(), perm_) != 0) {
      return base::Error::FromErrno("chmod " + temp_path_);
    }
    if (write_err_) return base::Ok();
    base::Fd replaced = HoldLargeTarget(fn_);
    if (::rename(temp_path_.c_str(), fn_.c_str()) != 0) {
      return base::Error::FromErrno("rename " + temp_path_ + " " + fn_);
    }
    if (replaced.valid()) LateCloser::Close(std::move(replaced));
    return base::Ok();
  };
  base::Result<> r = finish();
  if (!r.ok() || write_err_) ::unlink(temp_path_.c_str());
  return r;
}

base::Result<> AtomicWriteFile(const std::string& filename, std::string_view data, mode_t perm) {
  auto f = TRY(NewAtomicFileWriter(filename, perm));
  base::Result<> result = base::Ok();
  auto n = f->Write(data);
  if (!n.ok()) {
    result = n.error();
  } else if (*n < data.size()) {
    base::Error e = base::Error::From(base::io::ErrShortWrite);
    f->SetWriteError(e);
    result = e;
  }
  base::Result<> closed = f->Close();
  if (!result.ok()) return result;
  return closed;
}

}  // namespace storage::pkg::ioutils
