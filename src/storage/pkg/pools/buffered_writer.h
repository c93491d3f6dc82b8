#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace storage::pkg::pools {

// Gathers small writes into a buffer and passes them on in large ones. The
// first failure of the target sticks: later writes and flushes return it.
// Not safe for use by several tasks at once.
class BufferedWriter final : public base::io::Writer {
 public:
  // A size of 0 becomes 4096. `target` may be null until Reset() sets one.
  explicit BufferedWriter(base::io::Writer* target, size_t size = 4096);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  base::Result<size_t> Write(std::string_view data) override;
  // Writes out the waiting bytes.
  base::Result<> Flush();
  // Points the writer at `target` (null: none), discarding waiting bytes and
  // the sticky error.
  void Reset(base::io::Writer* target);

  size_t Buffered() const { return n_; }
  size_t Available() const { return buf_.size() - n_; }
  size_t Size() const { return buf_.size(); }

 private:
  base::io::Writer* target_;
  std::vector<char> buf_;
  size_t n_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace storage::pkg::pools
