#pragma once

// One small stream abstraction shared by every package: tar code, digests,
// HTTP bodies and pipes between tasks.
//
// Read fills up to `buf.size()` bytes and returns how many; 0 for a non-empty
// buffer means end of stream. Write accepts all of `data` or fails; an error
// after part of the data was accepted carries a Partial detail with the count.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::io {

inline constexpr Sentinel ErrClosedPipe{"io: read/write on closed pipe"};
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Sentinel ErrShortWrite{"short write"};

// Detail of a write error: how many bytes were accepted before it.
struct Partial {
  size_t written;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<> Close() = 0;
};

// A reader that holds its stream in blocks of its own lends them in place,
// sparing the copy a Read makes. The bytes count as read; they stay valid
// until the next call on the reader. An empty block is the end.
class BlockReader {
 public:
  virtual ~BlockReader() = default;
  virtual Result<std::string_view> ReadBlock() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Number of bytes accepted by a failed write: its Partial detail, else 0.
size_t PartialCount(const Error& e);

// Copies until end of `src`; returns the bytes copied.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Copies exactly `n` bytes; fewer is ErrUnexpectedEOF.
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
// Fills `buf` completely. End of stream before any byte gives 0; after some
// bytes it is ErrUnexpectedEOF.
Result<size_t> ReadFull(Reader& r, std::span<char> buf);
// Reads until end of stream.
Result<std::string> ReadAll(Reader& r);
// Reads and drops until end of stream.
Result<int64_t> Drain(Reader& r);

// Reads from a string view that outlives it.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<> Close() override { return Ok(); }
  size_t Remaining() const { return s_.size(); }

 private:
  std::string_view s_;
};

// Owns its string.
class OwnedStringReader final : public ReadCloser {
 public:
  explicit OwnedStringReader(std::string s) : s_(std::move(s)), r_(s_) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Result<> Close() override { return Ok(); }

 private:
  std::string s_;
  StringReader r_;
};

// Appends to a string.
class StringWriter final : public WriteCloser {
 public:
  Result<size_t> Write(std::string_view data) override {
    s_.append(data);
    return data.size();
  }
  Result<> Close() override { return Ok(); }
  const std::string& str() const { return s_; }
  std::string Take() { return std::exchange(s_, {}); }

 private:
  std::string s_;
};

// Drops everything.
class Discard final : public WriteCloser {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  Result<> Close() override { return Ok(); }
};

// Reads from or writes to a descriptor it does not own (or owns, when
// constructed with `own`).
class FdReader final : public ReadCloser {
 public:
  explicit FdReader(int fd, bool own = false) : fd_(fd), own_(own) {}
  ~FdReader() override;
  Result<size_t> Read(std::span<char> buf) override;
  Result<> Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

class FdWriter final : public WriteCloser {
 public:
  explicit FdWriter(int fd, bool own = false) : fd_(fd), own_(own) {}
  ~FdWriter() override;
  Result<size_t> Write(std::string_view data) override;
  Result<> Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// Reads at most `n` bytes of `r`.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  int64_t Remaining() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// Writes everything read from `r` to `w` as it passes; a failed write fails
// the read.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(r), w_(w) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& r_;
  Writer& w_;
};

// Yields `prefix` (bytes already read from `rest`), then what `rest`
// yields: nothing is lost or read twice. Close() does not close `rest`,
// which must outlive the reader.
class PrefixReader final : public ReadCloser {
 public:
  PrefixReader(std::string prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<> Close() override { return Ok(); }

 private:
  std::string prefix_;
  size_t off_ = 0;
  Reader& rest_;
};

// Writes to every writer in order; the first failure ends the write.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> ws) : ws_(std::move(ws)) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  std::vector<Writer*> ws_;
};

// A buffered reader over another reader, with Peek.
class BufferedReader final : public ReadCloser {
 public:
  // `closer` (optional) is closed by Close().
  explicit BufferedReader(Reader& r, size_t size = 32 * 1024, Closer* closer = nullptr);
  explicit BufferedReader(std::unique_ptr<ReadCloser> owned, size_t size = 32 * 1024);
  Result<size_t> Read(std::span<char> buf) override;
  Result<> Close() override;
  // Returns up to `n` next bytes without consuming them (fewer only at end of
  // stream). `n` larger than the buffer size is an error.
  Result<std::string_view> Peek(size_t n);
  size_t Buffered() const { return end_ - start_; }
  // Points the reader at another source, dropping buffered bytes.
  void Reset(Reader& r);

 private:
  Result<> Fill();
  std::unique_ptr<ReadCloser> owned_;
  Reader* r_;
  Closer* closer_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// A synchronous in-memory pipe between two tasks. A write waits until readers
// have taken all its bytes. Either end can be closed; closing the write end
// with an error makes reads return that error after the pending bytes, and
// closing the read end makes writes fail with ErrClosedPipe (or the error
// given to CloseWithError).
class PipeReader;
class PipeWriter;
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();

namespace internal {
struct PipeState;
}

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  Result<size_t> Read(std::span<char> buf) override;
  Result<> Close() override;
  void CloseWithError(Error e);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  Result<size_t> Write(std::string_view data) override;
  Result<> Close() override;
  void CloseWithError(Error e);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

}  // namespace base::io
