/*
 * A ring of eight blocks passes bytes from one filling thread to one consumer. Fill reads the
 * descriptor into a free block and raises filled_; Read copies out of the oldest filled block and
 * raises consumed_ once that block is used up. Both counts just grow, their remainder by kBlocks
 * picks the block, and mu_ guards them and the flags while block contents are copied outside it.
 */
#include "storage/pkg/chrootarchive/internal/read_ahead.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace storage::pkg::chrootarchive::internal {

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The thread waits either on cv_ or in poll, so both are woken before the join.
  cv_.notify_all();
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

base::Result<size_t> ReadAhead::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (!started_) {
    started_ = true;
    int e = ::eventfd(0, EFD_CLOEXEC);
    if (e >= 0) {
      wake_.Reset(e);
      try {
        thread_ = std::thread([this] { Fill(); });
      } catch (const std::system_error&) {
        wake_.Reset();
      }
    }
  }
  // No thread to be had: read in place.
  if (!thread_.joinable()) return base::io::FdReader(fd_).Read(buf);
  while (off_ == len_) {
    std::unique_lock lock(mu_);
    // The used-up block is given back before the wait; Fill may overwrite it from then on.
    if (holding_) {
      holding_ = false;
      ++consumed_;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return filled_ > consumed_ || done_; });
    if (filled_ == consumed_) {
      if (error_) return *error_;
      return size_t{0};
    }
    const Block& b = blocks_[consumed_ % kBlocks];
    cur_ = b.data.get();
    len_ = b.len;
    off_ = 0;
    holding_ = true;
  }
  size_t n = std::min(buf.size(), len_ - off_);
  std::copy_n(cur_ + off_, n, buf.data());
  off_ += n;
  return n;
}

void ReadAhead::Fill() {
  base::io::FdReader in(fd_);
  for (;;) {
    uint64_t seq;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || filled_ - consumed_ < kBlocks; });
      if (stop_) return;
      seq = filled_;
    }
    // The block is free: only this thread touches it until it is filled.
    Block& b = blocks_[seq % kBlocks];
    if (!b.data) b.data = std::make_unique_for_overwrite<char[]>(kBlockSize);
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Should poll fail, the read below still ends, at the input's next bytes.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // The eventfd is never read, so it stays readable and a stop that comes before poll is still
    // seen.
    if (fds[1].revents != 0) return;
    auto n = in.Read(std::span<char>(b.data.get(), kBlockSize));
    std::lock_guard lock(mu_);
    if (!n.ok()) {
      error_ = n.error();
      done_ = true;
    } else if (*n == 0) {
      done_ = true;
    } else {
      b.len = *n;
      ++filled_;
    }
    cv_.notify_all();
    if (done_) return;
  }
}

}  // namespace storage::pkg::chrootarchive::internal
