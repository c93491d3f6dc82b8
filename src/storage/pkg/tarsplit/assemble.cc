#include "storage/pkg/tarsplit/assemble.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "storage/pkg/tarsplit/crc64.h"

namespace storage::pkg::tarsplit {
namespace {

class OutputTarStream final : public base::io::ReadCloser {
 public:
  OutputTarStream(FileGetter& getter, std::unique_ptr<Unpacker> unpacker)
      : getter_(getter), unpacker_(std::move(unpacker)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return *failed_;
    if (buf.empty()) return size_t{0};
    auto r = ReadSome(buf);
    if (!r) {
      failed_ = r.error();
      file_.reset();
    }
    return r;
  }

  base::Result<> Close() override {
    done_ = true;
    if (!failed_) failed_ = base::Error::From(base::io::ErrClosedPipe);
    if (file_) {
      auto f = std::move(file_);
      return f->Close();
    }
    return base::Ok();
  }

 private:
  base::Result<size_t> ReadSome(std::span<char> buf) {
    for (;;) {
      if (!segment_.empty()) {
        size_t n = std::min(buf.size(), segment_.size());
        std::copy_n(segment_.data(), n, buf.data());
        segment_.remove_prefix(n);
        return n;
      }
      if (file_) return ReadFile(buf);
      if (done_) return size_t{0};
      auto next = TRY(unpacker_->Next());
      if (!next) {
        done_ = true;
        return size_t{0};
      }
      entry_ = std::move(*next);
      if (entry_.type == EntryType::kSegment) {
        segment_ = entry_.payload ? std::string_view(*entry_.payload) : std::string_view{};
      } else if (entry_.size > 0) {
        file_ = TRY(getter_.Get(entry_.GetName()));
        left_ = entry_.size;
        crc_.Reset();
        region_ = 0;
        region_left_ = entry_.sparse.empty() ? 0 : entry_.sparse[0].length;
        file_pos_ = 0;
      }
    }
  }

  base::Result<size_t> ReadFile(std::span<char> buf) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    size_t n = entry_.sparse.empty() ? TRY(file_->Read(buf.first(want)))
                                     : TRY(ReadRegions(buf.first(want)));
    if (n == 0) return base::Error::From(base::io::ErrUnexpectedEOF);
    crc_.Update(std::string_view(buf.data(), n));
    left_ -= static_cast<int64_t>(n);
    if (left_ == 0) {
      auto f = std::move(file_);
      TRY(f->Close());
      if (!entry_.payload || *entry_.payload != crc_.SumBytes()) {
        return base::Error::Format("file integrity checksum failed for {}",
                                   base::Quote(entry_.GetName()));
      }
    }
    return n;
  }

  // The next bytes of a sparse file's regions, as the member stores them.
  base::Result<size_t> ReadRegions(std::span<char> buf) {
    while (region_left_ == 0) {
      if (++region_ >= entry_.sparse.size()) return size_t{0};
      region_left_ = entry_.sparse[region_].length;
    }
    const tar::SparseEntry& r = entry_.sparse[region_];
    const int64_t at = r.offset + (r.length - region_left_);
    buf = buf.first(static_cast<size_t>(std::min<int64_t>(region_left_, buf.size())));
    size_t n;
    if (auto* f = dynamic_cast<base::io::FdReader*>(file_.get()); f != nullptr) {
      ssize_t got = ::pread(f->fd(), buf.data(), buf.size(), at);
      if (got < 0) return base::Error::FromErrno(fmt::format("read {}", entry_.GetName()));
      n = static_cast<size_t>(got);
    } else {
      // A stream without positions: read through the hole before the region.
      while (file_pos_ < at) {
        std::array<char, 32 * 1024> skip;
        size_t k = TRY(file_->Read(std::span<char>(skip.data(),
                                                   std::min<int64_t>(at - file_pos_, skip.size()))));
        if (k == 0) return size_t{0};
        file_pos_ += static_cast<int64_t>(k);
      }
      n = TRY(file_->Read(buf));
    }
    region_left_ -= static_cast<int64_t>(n);
    file_pos_ = at + static_cast<int64_t>(n);
    return n;
  }

  FileGetter& getter_;
  std::unique_ptr<Unpacker> unpacker_;
  Entry entry_;
  std::string_view segment_;  // the rest of entry_'s payload
  std::unique_ptr<base::io::ReadCloser> file_;
  int64_t left_ = 0;
  // Sparse files: the region being copied, its bytes still to copy, and
  // how far a stream without positions has been read.
  size_t region_ = 0;
  int64_t region_left_ = 0;
  int64_t file_pos_ = 0;
  Crc64 crc_;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace

std::unique_ptr<base::io::ReadCloser> NewOutputTarStream(FileGetter& getter,
                                                         std::unique_ptr<Unpacker> unpacker) {
  return std::make_unique<OutputTarStream>(getter, std::move(unpacker));
}

}  // namespace storage::pkg::tarsplit
