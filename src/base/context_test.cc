/*
 * Checks that a context reports no error until it is cancelled or its deadline passes, and which
 * error it gives then.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

TEST(ContextTest, CancelAndDeadline) {
  EXPECT_THAT(Context::Background().Err(), IsOk());
  EXPECT_FALSE(Context::Background().Deadline().has_value());

  Context c;
  EXPECT_FALSE(c.Done());
  std::thread([&] { c.Cancel(); }).join();
  EXPECT_TRUE(c.Done());
  EXPECT_THAT(c.Err(), ErrorIs(ErrContextCanceled));

  // A negative timeout puts the deadline one second in the past, so the context starts out
  // expired.
  Context passed = Context::WithTimeout(-kSecond);
  EXPECT_THAT(passed.Err(), ErrorIs(ErrDeadlineExceeded));
  Context later = Context::WithTimeout(3600 * kSecond);
  EXPECT_THAT(later.Err(), IsOk());
  ASSERT_TRUE(later.Deadline().has_value());
  // The deadline is still an hour away, so the error can only come from the cancellation.
  later.Cancel();
  EXPECT_THAT(later.Err(), ErrorIs(ErrContextCanceled));
}

}  // namespace
}  // namespace base
