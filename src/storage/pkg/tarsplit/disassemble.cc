#include "storage/pkg/tarsplit/disassemble.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "storage/pkg/tar/tar.h"
#include "storage/pkg/tarsplit/crc64.h"

namespace storage::pkg::tarsplit {
namespace {

class InputTarStream final : public base::io::Reader {
 public:
  InputTarStream(base::io::Reader& tar, Packer& packer) : src_(tar), tr_(tar), packer_(packer) {
    tr_.SetRawCapture(true);
    // The stream passes on as it came: a sparse member's stored data, its
    // 1.0 map among the raw bytes.
    tr_.SetExpandSparse(false);
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return *failed_;
    if (buf.empty()) return size_t{0};
    auto r = ReadSome(buf);
    if (!r) failed_ = r.error();
    return r;
  }

 private:
  enum class State { kHeader, kContent, kTrailer, kDone };

  base::Result<size_t> ReadSome(std::span<char> buf) {
    for (;;) {
      if (pending_off_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pending_off_);
        std::copy_n(pending_.data() + pending_off_, n, buf.data());
        pending_off_ += n;
        return n;
      }
      switch (state_) {
        case State::kHeader:
          TRY(NextMember());
          break;
        case State::kContent:
          return ReadContent(buf);
        case State::kTrailer:
          return ReadTrailer(buf);
        case State::kDone:
          return size_t{0};
      }
    }
  }

  // Sets `pending_` to bytes that the consumer has yet to see.
  void Emit(std::string bytes) {
    pending_ = std::move(bytes);
    pending_off_ = 0;
  }

  base::Result<> AddSegment(const std::string& bytes) {
    Entry e;
    e.type = EntryType::kSegment;
    e.payload = bytes;
    TRY(packer_.AddEntry(std::move(e)));
    return base::Ok();
  }

  base::Result<> NextMember() {
    auto hdr = TRY(tr_.Next());
    std::string raw = tr_.TakeRawBytes();
    if (!hdr) {
      if (!raw.empty()) TRY(AddSegment(raw));
      Emit(std::move(raw));
      state_ = State::kTrailer;
      return base::Ok();
    }
    TRY(AddSegment(raw));
    Emit(std::move(raw));
    file_ = Entry{};
    file_.type = EntryType::kFile;
    file_.SetName(hdr->name);
    // The content actually carried, not the size field: header-only types
    // may have a size field but have no content to take from a file, and a
    // sparse member carries only its regions' data.
    file_.size = tr_.Remaining();
    if (hdr->sparse) file_.sparse = *hdr->sparse;
    crc_.Reset();
    if (file_.size > 0) {
      state_ = State::kContent;
      return base::Ok();
    }
    return EndMember();
  }

  base::Result<size_t> ReadContent(std::span<char> buf) {
    size_t n = TRY(tr_.Read(buf));
    if (n == 0) return base::Error::From(base::io::ErrUnexpectedEOF);
    crc_.Update(std::string_view(buf.data(), n));
    if (tr_.Remaining() == 0) TRY(EndMember());
    return n;
  }

  base::Result<> EndMember() {
    if (file_.size > 0) file_.payload = crc_.SumBytes();
    TRY(packer_.AddEntry(std::move(file_)));
    std::string after = tr_.TakeRawBytes();
    if (!after.empty()) {
      TRY(AddSegment(after));
      // Bytes the consumer has not seen yet go after any still pending.
      pending_.erase(0, pending_off_);
      pending_off_ = 0;
      pending_ += after;
    }
    state_ = State::kHeader;
    return base::Ok();
  }

  // Everything after the end-of-archive blocks passes through and ends up
  // in the final segment.
  base::Result<size_t> ReadTrailer(std::span<char> buf) {
    size_t n = TRY(src_.Read(buf));
    if (n > 0) {
      trailer_.append(buf.data(), n);
      return n;
    }
    TRY(AddSegment(trailer_));
    trailer_.clear();
    state_ = State::kDone;
    return size_t{0};
  }

  base::io::Reader& src_;
  tar::Reader tr_;
  Packer& packer_;
  State state_ = State::kHeader;
  std::string pending_;
  size_t pending_off_ = 0;
  Entry file_;
  Crc64 crc_;
  std::string trailer_;
  std::optional<base::Error> failed_;
};

}  // namespace

std::unique_ptr<base::io::Reader> NewInputTarStream(base::io::Reader& tar, Packer& packer) {
  return std::make_unique<InputTarStream>(tar, packer);
}

}  // namespace storage::pkg::tarsplit
