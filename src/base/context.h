#pragma once

// The caller's deadline and cancellation signal for network work, handed
// down to every operation that may wait on a peer.
//
//   base::Context ctx = base::Context::WithTimeout(30 * base::kSecond);
//   ... on another thread: ctx.Cancel();
//   TRY(ctx.Err());   // "context canceled" or "context deadline exceeded"
//
// A Context is shared by reference between the task that waits and the one
// that cancels; Cancel and the queries are safe from any thread.

#include <atomic>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace base {

inline constexpr Sentinel ErrContextCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // Never cancelled, no deadline.
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context whose deadline is `timeout` from now.
  static Context WithTimeout(Duration timeout) {
    Context c;
    c.deadline_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout);
    return c;
  }

  // A context that is never cancelled, for callers with nothing to cancel.
  static const Context& Background() {
    static const Context* c = new Context;
    return *c;
  }

  void Cancel() { cancelled_.store(true, std::memory_order_release); }

  // The deadline, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  // Ok while the work may go on; else ErrContextCanceled or
  // ErrDeadlineExceeded.
  Result<> Err() const {
    if (cancelled_.load(std::memory_order_acquire)) return Error::From(ErrContextCanceled);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return Error::From(ErrDeadlineExceeded);
    }
    return Ok();
  }
  bool Done() const { return !Err().ok(); }

 private:
  Context(Context&& o) noexcept
      : cancelled_(o.cancelled_.load(std::memory_order_relaxed)), deadline_(o.deadline_) {}

  std::atomic<bool> cancelled_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace base
