#include "storage/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "storage/errors.h"
#include "storage/internal/path.h"
#include "storage/pkg/stringid/stringid.h"

namespace storage {
namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(10);

// What this process holds for one lock path. Never destroyed: its descriptor
// must stay open as long as the process may hold a record lock on the file.
struct SharedLock {
  std::string file;  // the first caller's path text
  int fd = -1;
  short locktype = F_WRLCK;

  // A mutex that any thread may release: a lock may be let go by another
  // thread than the one that took it.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry;
    return *r;
  }

  base::Result<SharedLock*> Open(const std::string& path, bool read_write) {
    std::string cleaned = internal::CleanPath(path);
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = locks_.find(cleaned); it != locks_.end()) {
      SharedLock* l = it->second;
      bool is_rw = l->locktype == F_WRLCK;
      if (is_rw == read_write) return l;
      if (read_write) {
        return base::Error::From(ErrLockNotReadWrite)
            .Wrapf("lock {} is a read-only lock", base::Quote(cleaned));
      }
      return base::Error::Format("lock {} is a read-write lock", base::Quote(cleaned));
    }
    int flags = read_write ? (O_RDWR | O_CREAT) : O_RDONLY;
    int fd = ::open(cleaned.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::Error::Errno(errno).Wrapf("error opening {}", base::Quote(cleaned));
    }
    auto* l = new SharedLock;
    l->file = path;
    l->fd = fd;
    l->locktype = read_write ? F_WRLCK : F_RDLCK;
    locks_.emplace(cleaned, l);
    return l;
  }

 private:
  std::mutex mu_;
  std::map<std::string, SharedLock*> locks_;
};

// Asks the kernel for a whole-file record lock of `type` and waits; retries
// until the kernel agrees (an interrupted wait, a deadlock report).
void SetRecordLock(int fd, short type) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end of the file, however long it grows
  // l_pid is only an answer of F_GETLK; asking for our own ID would cost a
  // system call on every lock and unlock.
  while (::fcntl(fd, F_SETLKW, &lk) != 0) {
    std::this_thread::sleep_for(kRetryDelay);
  }
}

class LockfileHandle final : public Locker {
 public:
  explicit LockfileHandle(SharedLock* l) : l_(l), lw_(pkg::stringid::GenerateRandomID()) {}

  bool IsReadWrite() const override { return l_->locktype == F_WRLCK; }

  void Lock() override {
    {
      std::unique_lock<std::mutex> g(l_->mu);
      l_->cv.wait(g, [this] { return !l_->held; });
      l_->held = true;
    }
    SetRecordLock(l_->fd, l_->locktype);
  }

  void Unlock() override {
    SetRecordLock(l_->fd, F_UNLCK);
    {
      std::lock_guard<std::mutex> g(l_->mu);
      l_->held = false;
    }
    l_->cv.notify_one();
  }

  base::Result<> Touch() override {
    lw_ = pkg::stringid::GenerateRandomID();
    if (::lseek(l_->fd, 0, SEEK_SET) < 0) return base::Error::FromErrno();
    ssize_t n = ::write(l_->fd, lw_.data(), lw_.size());
    if (n < 0) return base::Error::FromErrno();
    if (static_cast<size_t>(n) != lw_.size()) return base::Error::Errno(ENOSPC);
    if (::fsync(l_->fd) != 0) return base::Error::FromErrno();
    return base::Ok();
  }

  base::Result<bool> Modified() override {
    if (::lseek(l_->fd, 0, SEEK_SET) < 0) return base::Error::FromErrno();
    std::string buf(lw_.size(), '\0');
    ssize_t n = ::read(l_->fd, buf.data(), buf.size());
    if (n < 0) return base::Error::FromErrno();
    if (static_cast<size_t>(n) != buf.size()) return base::Error::Errno(ENOSPC);
    bool changed = buf != lw_;
    lw_ = std::move(buf);
    return changed;
  }

  bool TouchedSince(const base::Time& when) const override {
    struct stat st;
    if (::fstat(l_->fd, &st) != 0) return true;
    return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > when;
  }

  const std::string& File() const override { return l_->file; }

 private:
  SharedLock* l_;
  // The last token this handle wrote or read; a fresh handle's is random and
  // never written, so its first Modified() reports a change.
  std::string lw_;
};

base::Result<std::unique_ptr<Locker>> Make(const std::string& path, bool read_write) {
  SharedLock* l = TRY(Registry::Get().Open(path, read_write));
  return std::unique_ptr<Locker>(new LockfileHandle(l));
}

}  // namespace

base::Result<std::unique_ptr<Locker>> GetLockfile(const std::string& path) {
  return Make(path, true);
}

base::Result<std::unique_ptr<Locker>> GetROLockfile(const std::string& path) {
  return Make(path, false);
}

}  // namespace storage
