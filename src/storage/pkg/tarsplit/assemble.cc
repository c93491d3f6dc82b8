#include "storage/pkg/tarsplit/assemble.h"

#include <algorithm>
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
      }
    }
  }

  base::Result<size_t> ReadFile(std::span<char> buf) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    size_t n = TRY(file_->Read(buf.first(want)));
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

  FileGetter& getter_;
  std::unique_ptr<Unpacker> unpacker_;
  Entry entry_;
  std::string_view segment_;  // the rest of entry_'s payload
  std::unique_ptr<base::io::ReadCloser> file_;
  int64_t left_ = 0;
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
