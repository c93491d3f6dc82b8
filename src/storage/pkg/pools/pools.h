#pragma once

// Process-wide caches of 32 KiB buffered streams, so that the layer tar code
// does not allocate a new buffer for every stream.
//
//   auto buf = pools::ReaderPool32K().Get(source);
//   TRY(buf->Peek(10));
//   auto stream = pools::ReaderPool32K().NewReadCloserWrapper(std::move(buf));
//   ...  // closing `stream` returns the buffer to the pool
//
// A buffered stream taken with Get() belongs to its taker; its handle returns
// it to the pool when destroyed, given back with Put(), or closed through a
// wrapper. It must not be used after that.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/pools/buffered_writer.h"

namespace storage::pkg::pools {

inline constexpr size_t kBufferSize32K = 32 * 1024;

namespace internal {

// A thread-safe free list of objects. It keeps at most kMaxIdle idle ones and
// drops the rest, so a burst of streams does not pin its buffers for good.
template <typename T>
class FreeList {
 public:
  static constexpr size_t kMaxIdle = 64;
  std::unique_ptr<T> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<T> t = std::move(idle_.back());
    idle_.pop_back();
    return t;
  }
  void Give(std::unique_ptr<T> t) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace internal

class BufioReaderPool;
class BufioWriterPool;

// A buffered stream on loan from a pool; move-only. Destroying the handle
// returns the stream to its pool.
template <typename Pool, typename T>
class Pooled {
 public:
  Pooled() = default;
  Pooled(Pooled&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), t_(std::move(o.t_)) {}
  Pooled& operator=(Pooled&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~Pooled() { Release(); }

  T* get() const { return t_.get(); }
  T* operator->() const { return t_.get(); }
  T& operator*() const { return *t_; }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  friend Pool;
  Pooled(Pool* pool, std::unique_ptr<T> t) : pool_(pool), t_(std::move(t)) {}
  void Release() {
    if (t_) pool_->Put(std::move(*this));
  }
  Pool* pool_ = nullptr;
  std::unique_ptr<T> t_;
};

using PooledReader = Pooled<BufioReaderPool, base::io::BufferedReader>;
using PooledWriter = Pooled<BufioWriterPool, BufferedWriter>;

class BufioReaderPool {
 public:
  // Sizes below 16 become 16.
  explicit BufioReaderPool(size_t size);
  BufioReaderPool(const BufioReaderPool&) = delete;
  BufioReaderPool& operator=(const BufioReaderPool&) = delete;

  // A buffered reader reset onto `source`: empty, nothing to push back.
  PooledReader Get(base::io::Reader& source);
  // Resets the reader onto no source and returns it to the pool.
  void Put(PooledReader buf);

  // A stream that reads from `stream` (null: from the buffered reader
  // itself). Its Close() closes `stream` when it can be closed, ignoring
  // the result, returns the buffer to this pool and reports success; later
  // reads fail. The wrapper owns `stream`.
  std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(
      PooledReader buf, std::unique_ptr<base::io::Reader> stream = nullptr);
  // As above over a stream that the caller owns and keeps alive.
  std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(PooledReader buf,
                                                             base::io::Reader& stream);

  size_t BufferSize() const { return size_; }
  size_t Idle() const { return free_.Idle(); }

 private:
  size_t size_;
  internal::FreeList<base::io::BufferedReader> free_;
};

class BufioWriterPool {
 public:
  // A size of 0 becomes 4096.
  explicit BufioWriterPool(size_t size);
  BufioWriterPool(const BufioWriterPool&) = delete;
  BufioWriterPool& operator=(const BufioWriterPool&) = delete;

  // A buffered writer reset onto `target`: nothing waiting, no error.
  PooledWriter Get(base::io::Writer& target);
  // Discards waiting bytes, clears the error and the target, and returns the
  // writer to the pool.
  void Put(PooledWriter buf);

  // A stream that writes to `stream` (null: to the buffered writer itself).
  // Its Close() flushes the buffered writer, closes `stream` when it can be
  // closed, flushes again what that close wrote into the buffer, returns the
  // buffer to this pool and reports success; failures of the flushes and of
  // the close are not reported. Later writes fail. The wrapper owns
  // `stream`.
  std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(
      PooledWriter buf, std::unique_ptr<base::io::Writer> stream = nullptr);
  std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(PooledWriter buf,
                                                               base::io::Writer& stream);

  size_t BufferSize() const { return size_; }
  size_t Idle() const { return free_.Idle(); }

 private:
  size_t size_;
  internal::FreeList<BufferedWriter> free_;
};

// The process-wide pools, both of 32768-byte buffers.
BufioReaderPool& ReaderPool32K();
BufioWriterPool& WriterPool32K();

}  // namespace storage::pkg::pools
