#include "storage/pkg/ioutils/readers.h"

namespace storage::pkg::ioutils {

base::Result<size_t> WriteCounter::Write(std::string_view data) {
  auto r = writer_->Write(data);
  // A failed write may still have taken part of the data; the count must say
  // so, or a caller resuming after the error would resend those bytes.
  count_ += static_cast<int64_t>(r.ok() ? *r : base::io::PartialCount(r.error()));
  return r;
}

std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(base::io::Reader& reader,
                                                           CloseFunc closer) {
  return std::make_unique<ReadCloserWrapper>(reader, std::move(closer));
}

std::unique_ptr<base::io::ReadCloser> NewReadCloserWrapper(
    std::unique_ptr<base::io::Reader> reader, CloseFunc closer) {
  return std::make_unique<ReadCloserWrapper>(std::move(reader), std::move(closer));
}

std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(base::io::Writer& writer,
                                                             CloseFunc closer) {
  return std::make_unique<WriteCloserWrapper>(writer, std::move(closer));
}

std::unique_ptr<base::io::WriteCloser> NewWriteCloserWrapper(
    std::unique_ptr<base::io::Writer> writer, CloseFunc closer) {
  return std::make_unique<WriteCloserWrapper>(std::move(writer), std::move(closer));
}

}  // namespace storage::pkg::ioutils
