/*
 * Collects bytes in a fixed buffer and hands them to the target when a write does not fit or on an
 * explicit flush. The stored error gates both paths: once set, the target is not called again
 * until Reset.
 */
#include "storage/pkg/pools/buffered_writer.h"

#include <algorithm>
#include <cstring>

namespace storage::pkg::pools {

BufferedWriter::BufferedWriter(base::io::Writer* target, size_t size)
    : target_(target), buf_(size == 0 ? 4096 : size) {}

void BufferedWriter::Reset(base::io::Writer* target) {
  target_ = target;
  n_ = 0;
  err_.reset();
}

base::Result<> BufferedWriter::Flush() {
  if (err_) return *err_;
  if (n_ == 0) return base::Ok();
  if (target_ == nullptr) {
    err_ = base::Error::New("Internal error: buffered writer has no target");
    return *err_;
  }
  auto r = target_->Write(std::string_view(buf_.data(), n_));
  if (!r.ok()) {
    // Keep what the target did not take, so the count stays true.
    size_t taken = std::min(base::io::PartialCount(r.error()), n_);
    // The ranges can overlap, hence memmove. With 4 waiting and 1 taken, the last 3 move to the
    // front.
    std::memmove(buf_.data(), buf_.data() + taken, n_ - taken);
    n_ -= taken;
    err_ = r.error();
    return *err_;
  }
  n_ = 0;
  return base::Ok();
}

base::Result<size_t> BufferedWriter::Write(std::string_view data) {
  size_t done = 0;
  // Data that exactly fills the free space stays buffered; only more than that forces output.
  while (data.size() > Available() && !err_) {
    if (n_ == 0 && target_ != nullptr) {
      // Nothing waiting: a large write goes straight through.
      auto r = target_->Write(data);
      if (!r.ok()) {
        err_ = r.error();
        return r.error().Annotate(base::io::Partial{done + base::io::PartialCount(r.error())});
      }
      return done + *r;
    }
    size_t n = Available();
    std::memcpy(buf_.data() + n_, data.data(), n);
    n_ += n;
    done += n;
    data.remove_prefix(n);
    if (auto f = Flush(); !f.ok()) break;
  }
  // The partial count covers bytes copied into the buffer, even if the target has not taken them.
  if (err_) return err_->Annotate(base::io::Partial{done});
  if (!data.empty()) std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return done + data.size();
}

}  // namespace storage::pkg::pools
