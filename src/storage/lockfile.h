#pragma once

// Lock files: whole-file fcntl record locks that coordinate the processes
// sharing one store, plus a change token with which a process learns that
// another one rewrote what the lock guards.
//
// A process opens each lock file once and keeps that descriptor for its whole
// life, because closing any descriptor of a file drops every record lock the
// process holds on it. Everything in this process that locks a given path
// therefore shares one descriptor and one in-process mutex (record locks do
// not exclude the threads of one process). Never open a lock file by other
// means while this process may hold a lock on it.
//
// The file holds the 64 bytes of the last change token at offset 0 and
// nothing else; a file that was never touched is empty.

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace storage {

// An inter-process lock on a file path, with a change token.
class Locker {
 public:
  Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  virtual ~Locker() = default;

  // Whether Lock() takes an exclusive (write) lock rather than a shared one.
  virtual bool IsReadWrite() const = 0;
  // Waits until this thread holds the lock: first against the other threads
  // of this process (even for a read lock), then against other processes.
  // Not reentrant. Unlock() may be called from another thread.
  virtual void Lock() = 0;
  // Whether another process touched the file since this handle last wrote or
  // read the token; the token read is remembered, so each change is reported
  // once. An error (a short read on a never-touched file gives ENOSPC) must
  // be treated as a change. The caller holds the lock.
  virtual base::Result<bool> Modified() = 0;
  // Writes a fresh token over the old one (never truncating) and flushes the
  // file to disk. A short write fails with ENOSPC. The caller holds the lock.
  virtual base::Result<> Touch() = 0;
  // Whether the file's modification time is strictly later than `when`; true
  // when it cannot be read.
  virtual bool TouchedSince(const base::Time& when) const = 0;
  virtual void Unlock() = 0;
  // The path as the first caller in this process gave it.
  virtual const std::string& File() const = 0;
};

// Returns a read-write handle on the lock file at `path`, creating the file
// (mode 0600) when it is missing. Paths are compared after lexical cleaning.
// Every handle of one path shares the process's single descriptor and mutex,
// but keeps its own change token, so that two catalogues sharing one lock
// file each notice a change. Fails with ErrLockNotReadWrite in the context
// "lock %q is a read-only lock" when this process holds the path read-only,
// and with the system error in the context "error opening %q" when the file
// cannot be opened.
base::Result<std::unique_ptr<Locker>> GetLockfile(const std::string& path);

// As GetLockfile, for a shared (read) lock: the file is opened read-only and
// not created. Fails with "lock %q is a read-write lock" when this process
// holds the path read-write.
base::Result<std::unique_ptr<Locker>> GetROLockfile(const std::string& path);

// Holds a Locker's lock for a scope.
class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(Locker& l) : l_(&l) { l_->Lock(); }
  LockGuard(LockGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (l_ != nullptr) l_->Unlock();
  }

 private:
  Locker* l_;
};

}  // namespace storage
