/*
 * Implements the streams of base::io: copy loops over any Reader and Writer, adapters that limit,
 * tee, prefix, fan out or buffer another stream, and a pipe between threads. Data is pulled: a
 * loop calls Read on the outermost adapter, which calls the one it wraps, and a count of 0 travels
 * back as the end. The pipe has no buffer of its own. Its two ends share one PipeState, through
 * which readers copy straight out of the memory of the blocked writer.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace base::io {

size_t PartialCount(const Error& e) {
  const Partial* p = e.As<Partial>();
  return p ? p->written : 0;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    size_t n = TRY(src.Read(buf));
    if (n == 0) return total;
    // The count is not checked, because Write either takes all the data or fails.
    TRY(dst.Write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(n, 256 * 1024)) + 1);
  int64_t total = 0;
  while (total < n) {
    // Never asks for more than is left, so the source stands right after the n bytes when the copy
    // ends.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - total, buf.size()));
    size_t got = TRY(src.Read(std::span<char>(buf.data(), want)));
    if (got == 0) return Error::From(ErrUnexpectedEOF);
    TRY(dst.Write(std::string_view(buf.data(), got)));
    total += static_cast<int64_t>(got);
  }
  return total;
}

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = TRY(r.Read(buf.subspan(done)));
    if (n == 0) {
      // With a buffer of 8, an end at once gives 0, but an end after 5 bytes is an error. Callers
      // can thus tell a clean end between records from a cut one.
      if (done == 0) return size_t{0};
      return Error::From(ErrUnexpectedEOF);
    }
    done += n;
  }
  return done;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    size_t n = TRY(r.Read(std::span<char>(out.data() + old, chunk)));
    // Trims the part the read did not fill. If the first read brings 10 bytes, the string goes
    // from 65536 back to 10, and the next round offers 131072 more.
    out.resize(old + n);
    if (n == 0) return out;
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

Result<int64_t> Drain(Reader& r) {
  Discard d;
  return Copy(d, r);
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), s_.size());
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

FdReader::~FdReader() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read");
  }
}

Result<> FdReader::Close() {
  if (own_ && fd_ >= 0) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::FromErrno("close");
  }
  return Ok();
}

FdWriter::~FdWriter() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // If 4 of 10 bytes went out before the failure, the error carries Partial{4}, which
      // PartialCount reads back.
      return Error::FromErrno("write").Annotate(Partial{done});
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<> FdWriter::Close() {
  if (own_ && fd_ >= 0) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::FromErrno("close");
  }
  return Ok();
}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  // A spent limit looks like the end of the stream and leaves the source untouched.
  if (n_ <= 0) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > n_) buf = buf.first(static_cast<size_t>(n_));
  size_t n = TRY(r_.Read(buf));
  // Counts what arrived, not what was asked for, so short reads do not use up the limit.
  n_ -= static_cast<int64_t>(n);
  return n;
}

Result<size_t> TeeReader::Read(std::span<char> buf) {
  size_t n = TRY(r_.Read(buf));
  // The end of the stream is not passed on as an empty write.
  if (n > 0) TRY(w_.Write(std::string_view(buf.data(), n)));
  return n;
}

Result<size_t> PrefixReader::Read(std::span<char> buf) {
  if (off_ < prefix_.size()) {
    // One call serves from the prefix alone. With 3 bytes left and room for 8 it returns 3, and
    // the next call goes to the other reader.
    size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::copy_n(prefix_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  return rest_.Read(buf);
}

Result<size_t> MultiWriter::Write(std::string_view data) {
  // Writers before the failing one have already taken the data and keep it.
  for (Writer* w : ws_) TRY(w->Write(data));
  return data.size();
}

BufferedReader::BufferedReader(Reader& r, size_t size, Closer* closer)
    : r_(&r), closer_(closer), buf_(size) {}

// Relies on owned_ being declared before r_ and closer_: members are initialised in that order,
// and both pointers are taken from it.
BufferedReader::BufferedReader(std::unique_ptr<ReadCloser> owned, size_t size)
    : owned_(std::move(owned)), r_(owned_.get()), closer_(owned_.get()), buf_(size) {}

void BufferedReader::Reset(Reader& r) {
  // Only the source changes; Close() still goes to the closer set at construction.
  r_ = &r;
  start_ = end_ = 0;
  eof_ = false;
}

Result<> BufferedReader::Fill() {
  if (start_ > 0) {
    // Moves the unread bytes to the front to make room behind them, which invalidates a view
    // returned by Peek. The ranges may overlap, so memcpy would not do.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < buf_.size() && !eof_) {
    size_t n = TRY(r_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
    if (n == 0) {
      eof_ = true;
      break;
    }
    end_ += n;
    break;  // one read per fill keeps latency low on pipes
  }
  return Ok();
}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  // An empty buffer must not reach the source: its count of 0 would set eof_ for good.
  if (buf.empty()) return size_t{0};
  if (start_ == end_) {
    if (eof_) return size_t{0};
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) {
      // Only done when nothing is buffered, else these bytes would overtake older ones.
      size_t n = TRY(r_->Read(buf));
      if (n == 0) eof_ = true;
      return n;
    }
    start_ = end_ = 0;
    TRY(Fill());
    if (start_ == end_) return size_t{0};
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::string_view> BufferedReader::Peek(size_t n) {
  if (n > buf_.size()) return Error::New("bufio: peek larger than buffer");
  // Each Fill makes at most one read, so several may be needed. Since n fits the buffer and Fill
  // moves the unread bytes to the front, there is room for the missing ones.
  while (end_ - start_ < n && !eof_) {
    size_t before = end_ - start_;
    TRY(Fill());
    if (end_ - start_ == before && !eof_) continue;
  }
  return std::string_view(buf_.data() + start_, std::min(n, end_ - start_));
}

Result<> BufferedReader::Close() {
  if (closer_) return closer_->Close();
  return Ok();
}

namespace internal {

// Shared by both ends and guarded by mu, apart from the two atomics. `data` points into the buffer
// of the caller of Write, which stays valid because Write does not return before it has cleared
// the pointer under the lock.
struct PipeState {
  std::mutex mu;
  std::condition_variable data_cv;   // readers: bytes pending or an end closed
  std::condition_variable drain_cv;  // the writer: its bytes taken or read end closed
  std::condition_variable slot_cv;   // other writers: the write slot free
  // The pending write: its bytes are copied out by readers directly.
  const char* data = nullptr;
  size_t len = 0;
  bool writing = false;  // a writer holds the write slot
  bool rclosed = false;
  bool wclosed = false;
  std::optional<Error> rerr;  // error readers get after the write end closed
  std::optional<Error> werr;  // error writers get after the read end closed
  // Waiters, so that a hand-over to a spinning peer costs no wake-up call.
  int readers_waiting = 0;
  bool writer_waiting = false;
  int slot_waiting = 0;
  // Copies of `len` and of the closed flags, written under `mu` and read
  // without it while spinning.
  std::atomic<size_t> avail{0};
  std::atomic<bool> any_closed{false};
};

}  // namespace internal

namespace {

// A hand-over between two running threads takes well under a microsecond,
// a wake-up from sleep tens of them, and sleeping on every 64 KiB write
// keeps the pipe below 1 GB/s: spin briefly (some tens of microseconds)
// before sleeping. Skipped on a single processor.
template <typename Pred>
void SpinFor(Pred ready) {
  static const bool kSpin = std::thread::hardware_concurrency() > 1;
  if (!kSpin) return;
  // Gives up silently after 1000 rounds, so callers must check the condition again under the lock.
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// The caller holds the mutex and has set its closed flag. All three conditions are signalled to
// everyone, as a close can end any of the waits.
void MarkClosed(internal::PipeState& s) {
  s.any_closed.store(true, std::memory_order_release);
  s.data_cv.notify_all();
  s.drain_cv.notify_all();
  s.slot_cv.notify_all();
}

}  // namespace

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<internal::PipeState>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)Close(); }

Result<size_t> PipeReader::Read(std::span<char> buf) {
  SpinFor([&] {
    return s_->avail.load(std::memory_order_acquire) > 0 ||
           s_->any_closed.load(std::memory_order_acquire);
  });
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->rclosed) return Error::From(ErrClosedPipe);
    // Checked before wclosed, so that bytes still pending are delivered ahead of the end or the
    // error.
    if (s_->len > 0) {
      size_t n = std::min(buf.size(), s_->len);
      std::memcpy(buf.data(), s_->data, n);
      s_->data += n;
      s_->len -= n;
      s_->avail.store(s_->len, std::memory_order_release);
      // A write of 10 bytes read in pieces of 4 takes three reads, and only the last, which leaves
      // 0, wakes the writer.
      if (s_->len == 0 && s_->writer_waiting) s_->drain_cv.notify_one();
      return n;
    }
    if (s_->wclosed) {
      if (s_->rerr) return *s_->rerr;
      return size_t{0};
    }
    ++s_->readers_waiting;
    s_->data_cv.wait(lk);
    --s_->readers_waiting;
  }
}

Result<> PipeReader::Close() {
  CloseWithError(Error::From(ErrClosedPipe));
  return Ok();
}

void PipeReader::CloseWithError(Error e) {
  std::lock_guard lk(s_->mu);
  if (s_->rclosed) return;
  s_->rclosed = true;
  // Set under the same lock as rclosed, so a writer that sees rclosed may dereference werr.
  if (!s_->werr) s_->werr = std::move(e);
  MarkClosed(*s_);
}

PipeWriter::~PipeWriter() { (void)Close(); }

Result<size_t> PipeWriter::Write(std::string_view data) {
  std::unique_lock lk(s_->mu);
  // One write at a time, so that bytes of concurrent writes never interleave.
  while (s_->writing && !s_->rclosed && !s_->wclosed) {
    ++s_->slot_waiting;
    s_->slot_cv.wait(lk);
    --s_->slot_waiting;
  }
  if (s_->wclosed) return Error::From(ErrClosedPipe);
  if (s_->rclosed) return *s_->werr;
  // Returns without taking the slot, as there is nothing to hand over, but only after the closed
  // checks: an empty write to a closed pipe still fails.
  if (data.empty()) return size_t{0};
  s_->writing = true;
  s_->data = data.data();
  s_->len = data.size();
  s_->avail.store(s_->len, std::memory_order_release);
  if (s_->readers_waiting > 0) s_->data_cv.notify_all();
  // Released while spinning, since readers need the lock to take the bytes.
  lk.unlock();
  SpinFor([&] {
    return s_->avail.load(std::memory_order_acquire) == 0 ||
           s_->any_closed.load(std::memory_order_acquire);
  });
  lk.lock();
  // Closing the write end does not break this wait; bytes already offered can still be read.
  while (s_->len > 0 && !s_->rclosed) {
    s_->writer_waiting = true;
    s_->drain_cv.wait(lk);
    s_->writer_waiting = false;
  }
  // If readers took 4 of 10 bytes before closing, len is 6 and done is 4. If they took all 10
  // first, the write succeeds despite the close.
  size_t done = data.size() - s_->len;
  s_->data = nullptr;
  s_->len = 0;
  s_->avail.store(0, std::memory_order_release);
  s_->writing = false;
  if (s_->slot_waiting > 0) s_->slot_cv.notify_one();
  if (done < data.size()) return s_->werr->Annotate(Partial{done});
  return done;
}

Result<> PipeWriter::Close() {
  std::lock_guard lk(s_->mu);
  if (!s_->wclosed) {
    s_->wclosed = true;
    MarkClosed(*s_);
  }
  return Ok();
}

void PipeWriter::CloseWithError(Error e) {
  std::lock_guard lk(s_->mu);
  // The first close decides. The Close() made by the destructor therefore keeps an error set here,
  // and this call changes nothing after a plain Close().
  if (s_->wclosed) return;
  s_->wclosed = true;
  s_->rerr = std::move(e);
  MarkClosed(*s_);
}

}  // namespace base::io
