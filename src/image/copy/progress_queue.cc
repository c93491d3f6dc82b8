/*
 * Hands one report at a time from Put to Take, with Put returning only once its report is taken or
 * the queue is closed. All waiters share one condition variable, hence notify_all.
 */
#include "image/copy/copy.h"

namespace image::copy {

bool ProgressQueue::Put(types::ProgressProperties p) {
  std::unique_lock lock(mu_);
  // One report at a time: wait for the slot, then until it is taken.
  cv_.wait(lock, [&] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = std::move(p);
  uint64_t mine = ++put_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  // A report taken before the close counts as delivered; otherwise it is withdrawn.
  if (taken_ >= mine) return true;
  slot_.reset();
  return false;
}

std::optional<types::ProgressProperties> ProgressQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<types::ProgressProperties> p = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return p;
}

void ProgressQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace image::copy
