#pragma once

// Small stream adapters: a byte counter in front of a writer, and streams
// whose Close runs a given function.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace storage::pkg::ioutils {

// Counts the bytes that the wrapped writer accepts, including the accepted
// part of a failed write. Not safe for use by several tasks at once.
class WriteCounter final : public base::io::Writer {
 public:
  explicit WriteCounter(base::io::Writer& writer) : writer_(&writer) {}
  // Passes `data` on and returns the writer's result unchanged.
  base::Result<size_t> Write(std::string_view data) override;
  int64_t Count() const { return count_; }
  base::io::Writer& Writer() const { return *writer_; }

 private:
  int64_t count_ = 0;
  base::io::Writer* writer_;
};

// The close function of a wrapper. It may own what it must release.
using CloseFunc = std::move_only_function<base::Result<>()>;

// Reads from a reader; each Close() calls the close function and returns its
// result.
class ReadCloserWrapper final : public base::io::ReadCloser {
 public:
  // `reader` is not owned and must outlive the wrapper.
  ReadCloserWrapper(base::io::Reader& reader, CloseFunc closer)
      : reader_(&reader), closer_(std::move(closer)) {}
  // The wrapper owns `reader`; it is destroyed after the close function.
  ReadCloserWrapper(std::unique_ptr<base::io::Reader> reader, CloseFunc closer)
      : owned_(std::move(reader)), reader_(owned_.get()), closer_(std::move(closer)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }
  base::Result<> Close() override { return closer_(); }

 private:
  std::unique_ptr<base::io::Reader> owned_;
  base::io::Reader* reader_;
  CloseFunc closer_;
};

// Writes to a writer; each Close() calls the close function.
class WriteCloserWrapper final : public base::io::WriteCloser {
 public:
  WriteCloserWrapper(base::io::Writer& writer, CloseFunc closer)
      : writer_(&writer), closer_(std::move(closer)) {}
  WriteCloserWrapper(std::unique_ptr<base::io::Writer> writer, CloseFunc closer)
      : owned_(std::move(writer)), writer_(owned_.get()), closer_(std::move(closer)) {}
  base::Result<size_t> Write(std::string_view data) override { return writer_->Write(data); }
  base::Result<> Close() override { return closer_(); }

 private:
  std::unique_ptr<base::io::Writer> owned_;
  base::io::Writer* writer_;
  CloseFunc closer_;
};

std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(base::io::Reader& reader,
                                                           CloseFunc closer);
std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(
    std::unique_ptr<base::io::Reader> reader, CloseFunc closer);
std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(base::io::Writer& writer,
                                                             CloseFunc closer);
std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(
    std::unique_ptr<base::io::Writer> writer, CloseFunc closer);

}  // namespace storage::pkg::ioutils
