/*
 * Lends buffered readers and writers from free lists and takes them back reset, so one buffer
 * serves many streams in turn. Get() reuses an idle buffer or allocates one; the handle's
 * destructor and a wrapper's Close() both end in Put(), which detaches the buffer from its source
 * or target before listing it as idle. A wrapper's stream_ doubles as its open flag: Close() nulls
 * it, so later reads and writes fail and a second close does nothing. A pool must outlive its
 * handles and wrappers, which refer back to it.
 */
#include "storage/pkg/pools/pools.h"

#include <algorithm>

namespace storage::pkg::pools {

namespace {

// The source of an idle reader: always at its end, and stateless, so the
// one instance is shared by all.
class NoSourceReader final : public base::io::Reader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

base::io::Reader& NoSource() {
  // Never deleted, so idle readers can still refer to it while the process exits.
  static auto* r = new NoSourceReader;
  return *r;
}

inline constexpr base::Sentinel ErrClosed{"use of a closed pooled stream"};

class PooledReadCloser final : public base::io::ReadCloser {
 public:
  PooledReadCloser(BufioReaderPool& pool, PooledReader buf, base::io::Reader* stream,
                   std::unique_ptr<base::io::Reader> owned)
      : pool_(pool), buf_(std::move(buf)), owned_(std::move(owned)), stream_(stream) {}
  ~PooledReadCloser() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> b) override {
    if (stream_ == nullptr) return base::Error::From(ErrClosed);
    return stream_->Read(b);
  }
  base::Result<> Close() override {
    if (stream_ == nullptr) return base::Ok();
    // Closed before owned_ is released, as stream_ may be the very object that owned_ holds.
    if (auto* c = dynamic_cast<base::io::Closer*>(stream_)) (void)c->Close();
    stream_ = nullptr;
    // Whatever reads through the buffer goes before the buffer is reused.
    owned_.reset();
    pool_.Put(std::move(buf_));
    return base::Ok();
  }

 private:
  BufioReaderPool& pool_;
  PooledReader buf_;
  std::unique_ptr<base::io::Reader> owned_;
  base::io::Reader* stream_;
};

class PooledWriteCloser final : public base::io::WriteCloser {
 public:
  PooledWriteCloser(BufioWriterPool& pool, PooledWriter buf, base::io::Writer* stream,
                    std::unique_ptr<base::io::Writer> owned)
      : pool_(pool), buf_(std::move(buf)), owned_(std::move(owned)), stream_(stream) {}
  ~PooledWriteCloser() override { (void)Close(); }

  base::Result<size_t> Write(std::string_view data) override {
    if (stream_ == nullptr) return base::Error::From(ErrClosed);
    return stream_->Write(data);
  }
  base::Result<> Close() override {
    // The early return matters on a second call: buf_ is empty by then, and the flush below would
    // go through a null pointer.
    if (stream_ == nullptr) return base::Ok();
    (void)buf_->Flush();
    if (auto* c = dynamic_cast<base::io::Closer*>(stream_)) (void)c->Close();
    // A stream that writes through the buffer (a compressor, say) puts its
    // last bytes there as it closes; without a second flush they would be
    // lost when the buffer goes back to the pool.
    (void)buf_->Flush();
    stream_ = nullptr;
    owned_.reset();
    pool_.Put(std::move(buf_));
    return base::Ok();
  }

 private:
  BufioWriterPool& pool_;
  PooledWriter buf_;
  std::unique_ptr<base::io::Writer> owned_;
  base::io::Writer* stream_;
};

}  // namespace

BufioReaderPool::BufioReaderPool(size_t size) : size_(std::max<size_t>(size, 16)) {}

PooledReader BufioReaderPool::Get(base::io::Reader& source) {
  std::unique_ptr<base::io::BufferedReader> r = free_.Take();
  if (r) {
    r->Reset(source);
  } else {
    r = std::make_unique<base::io::BufferedReader>(source, size_);
  }
  return PooledReader(this, std::move(r));
}

void BufioReaderPool::Put(PooledReader buf) {
  if (!buf) return;
  // A reader handed to another pool goes back there.
  if (buf.pool_ != this) return buf.pool_->Put(std::move(buf));
  // Taking t_ out leaves buf empty, so its destructor finds nothing to release; with t_ still set
  // it would call Put() again.
  std::unique_ptr<base::io::BufferedReader> r = std::move(buf.t_);
  // An idle reader must not refer to the old source, which its owner may destroy once the buffer
  // is back.
  r->Reset(NoSource());
  free_.Give(std::move(r));
}

std::unique_ptr<base::io::ReadCloser> BufioReaderPool::NewReadCloserWrapper(
    PooledReader buf, std::unique_ptr<base::io::Reader> stream) {
  // Taken before buf and stream are moved; moving a unique_ptr leaves the object at the same
  // address, so s stays valid.
  base::io::Reader* s = stream ? stream.get() : buf.get();
  return std::make_unique<PooledReadCloser>(*this, std::move(buf), s, std::move(stream));
}

std::unique_ptr<base::io::ReadCloser> BufioReaderPool::NewReadCloserWrapper(
    PooledReader buf, base::io::Reader& stream) {
  // With owned_ null, Close() still closes the stream if it can but does not delete it.
  return std::make_unique<PooledReadCloser>(*this, std::move(buf), &stream, nullptr);
}

BufioWriterPool::BufioWriterPool(size_t size) : size_(size == 0 ? 4096 : size) {}

PooledWriter BufioWriterPool::Get(base::io::Writer& target) {
  std::unique_ptr<BufferedWriter> w = free_.Take();
  if (w) {
    w->Reset(&target);
  } else {
    w = std::make_unique<BufferedWriter>(&target, size_);
  }
  return PooledWriter(this, std::move(w));
}

void BufioWriterPool::Put(PooledWriter buf) {
  if (!buf) return;
  // Pools may differ in buffer size, so a foreign writer goes to the pool that lent it.
  if (buf.pool_ != this) return buf.pool_->Put(std::move(buf));
  std::unique_ptr<BufferedWriter> w = std::move(buf.t_);
  w->Reset(nullptr);
  free_.Give(std::move(w));
}

std::unique_ptr<base::io::WriteCloser> BufioWriterPool::NewWriteCloserWrapper(
    PooledWriter buf, std::unique_ptr<base::io::Writer> stream) {
  base::io::Writer* s = stream ? stream.get() : buf.get();
  return std::make_unique<PooledWriteCloser>(*this, std::move(buf), s, std::move(stream));
}

std::unique_ptr<base::io::WriteCloser> BufioWriterPool::NewWriteCloserWrapper(
    PooledWriter buf, base::io::Writer& stream) {
  return std::make_unique<PooledWriteCloser>(*this, std::move(buf), &stream, nullptr);
}

BufioReaderPool& ReaderPool32K() {
  // Left undeleted so that handles released during static destruction still find their pool.
  static auto* pool = new BufioReaderPool(kBufferSize32K);
  return *pool;
}

BufioWriterPool& WriterPool32K() {
  static auto* pool = new BufioWriterPool(kBufferSize32K);
  return *pool;
}

}  // namespace storage::pkg::pools
