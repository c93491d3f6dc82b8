#pragma once

// The layer-apply child's input, read ahead on a thread of its own, so that
// the extracting thread spends none of its time copying out of the pipe.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"

namespace storage::pkg::chrootarchive::internal {

// Yields what `fd` yields, read ahead by up to a few large blocks. The
// descriptor's error reaches the consumer after every byte read before it,
// and stays. The thread starts with the first Read; destruction stops it
// even while it waits for input.
class ReadAhead final : public base::io::Reader {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {}
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  static constexpr size_t kBlocks = 8;
  static constexpr size_t kBlockSize = 1 << 20;
  struct Block {
    std::unique_ptr<char[]> data;  // allocated on first use
    size_t len = 0;
  };

  void Fill();

  const int fd_;
  base::Fd wake_;  // an eventfd that ends the thread's wait for input
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Block, kBlocks> blocks_;
  uint64_t filled_ = 0;    // blocks filled so far
  uint64_t consumed_ = 0;  // blocks the consumer is done with
  bool done_ = false;
  bool stop_ = false;
  std::optional<base::Error> error_;
  std::thread thread_;
  bool started_ = false;
  // The consumer's block.
  const char* cur_ = nullptr;
  size_t off_ = 0;
  size_t len_ = 0;
  bool holding_ = false;
};

}  // namespace storage::pkg::chrootarchive::internal
