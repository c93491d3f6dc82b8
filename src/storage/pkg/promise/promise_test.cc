/*
 * Checks that a started task runs on its own, keeps its result until it is read, and owns what its
 * function captured. Atomic flags order the starter and the task.
 */
#include "storage/pkg/promise/promise.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::promise {
namespace {

inline constexpr base::Sentinel ErrTask{"task failed"};

using ::testing_support::ErrorIs;
using ::testing_support::IsOk;

TEST(PromiseTest, YieldsResultLongAfterTaskEnded) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& c : {Case{"success", false}, Case{"failure", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done = false;
    auto q = Start([&, fail = c.fail]() -> base::Result<> {
      done = true;
      if (fail) return base::Error::From(ErrTask);
      return base::Ok();
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause gives the task time to end after setting done, so the result is read late.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.fail) {
      EXPECT_THAT(q.get(), ErrorIs(ErrTask));
    } else {
      EXPECT_THAT(q.get(), IsOk());
    }
  }
}

TEST(PromiseTest, RunsBesideStarterAndOwnsItsFunction) {
  // The task waits for the starter, so it cannot be run inline by Start.
  std::atomic<bool> released = false;
  // A move-only capture, which std::function would refuse as it needs copyable callables.
  auto owned = std::make_unique<int>(7);
  auto q = Start([&, p = std::move(owned)]() -> base::Result<> {
    while (!released) std::this_thread::yield();
    if (*p != 7) return base::Error::From(ErrTask);
    return base::Ok();
  });
  // The task spins until released is set, so this wait times out; a deferred task would report
  // deferred instead.
  EXPECT_EQ(q.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  released = true;
  EXPECT_THAT(q.get(), IsOk());
}

}  // namespace
}  // namespace storage::pkg::promise
