/*
 * These tests pin how errors travel through the TRY macros and what survives on the way. Small
 * helper functions fail, wrap or succeed on request, and the tests check the message text, the
 * sentinel match, the errno and the attached detail at the far end.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

inline constexpr Sentinel ErrThing{"thing not known"};
inline constexpr Sentinel ErrOther{"thing not known"};  // same text, other value

Result<int> Fails() { return Error::From(ErrThing); }
// Fails() gives no value, so TRY_WRAP returns the wrapped error from here and the addition is not
// reached.
Result<int> Wrapped() { return TRY_WRAP(Fails(), "error locating {}", "x") + 1; }
Result<int> Succeeds() { return 41; }
Result<int> Adds() { return TRY(Succeeds()) + 1; }
Result<> Void(bool fail) {
  if (fail) return Error::Errno(ENOENT, "open /nope");
  return Ok();
}
Result<int> UsesVoid(bool fail) {
  TRY(Void(fail));
  return 7;
}

TEST(ErrorTest, SentinelsMatchByIdentityOfTheInnermostCause) {
  auto r = Wrapped();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "error locating x: thing not known");
  EXPECT_TRUE(r.error().Is(ErrThing));
  EXPECT_FALSE(r.error().Is(ErrOther));
  // A sentinel that is only an outer link does not count as the cause.
  Error outer = Error::New("inner").Wrap("ctx");
  EXPECT_FALSE(outer.Is(ErrThing));
  EXPECT_THAT(r, ErrorIs(ErrThing));
}

TEST(ErrorTest, TryPassesValuesAndVoid) {
  EXPECT_THAT(Adds(), IsOkAndHolds(42));
  EXPECT_THAT(UsesVoid(false), IsOkAndHolds(7));
  // The bare TRY on a Result<> must leave UsesVoid before its return of 7, with the errno intact.
  auto r = UsesVoid(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), ENOENT);
  EXPECT_TRUE(r.error().IsNotExist());
  EXPECT_EQ(r.error().Message(), "open /nope: no such file or directory");
}

struct Detail {
  int code;
};

TEST(ErrorTest, DetailsAndAnnotationsKeepTheCause) {
  // The expected text below has no trace of the detail: Annotate adds data, while Wrap adds words.
  Error e = Error::Errno(EACCES, "mkdir /x").Annotate(Detail{3}).Wrap("outer");
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 3);
  EXPECT_EQ(e.As<int>(), nullptr);
  EXPECT_EQ(e.Errno(), EACCES);
  EXPECT_EQ(e.Message(), "outer: mkdir /x: permission denied");
  // Cause() drops the "outer" link but keeps the context given to Errno.
  EXPECT_EQ(e.Cause().Message(), "mkdir /x: permission denied");
  EXPECT_THAT(Result<>(e), ErrorMessage(HasSubstr("permission denied")));
}

}  // namespace
}  // namespace base
