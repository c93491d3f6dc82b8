/*
 * Lets tests check a Result in one line and print its error message on a mismatch. The matchers
 * first test whether the Result holds a value, because error() is for failed ones and
 * dereferencing for successful ones; those with an inner matcher then pass the message or value on
 * to it. The macros at the end do the same for statements, and differ in whether the test goes on
 * after a failure.
 */
#pragma once

// GoogleTest matchers for Result and Error values.
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, ErrorIs(storage::ErrLayerUnknown));
//   EXPECT_THAT(r, IsOkAndHolds(42));
//   EXPECT_THAT(r, ErrorMessage(HasSubstr("short write")));
//   ASSERT_OK(r); auto v = ASSERT_OK_AND_GET(r);

#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace testing_support {

MATCHER(IsOk, "is OK") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().Message();
  return false;
}

// Takes a pointer because MATCHER_P stores its parameter by value; the matcher then refers to the
// sentinel itself, which has to outlive it.
MATCHER_P(ErrorIsPtr, sentinel, std::string("fails with \"") + sentinel->text + "\"") {
  if (arg.has_value()) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "error: " << arg.error().Message();
  return arg.error().Is(*sentinel);
}

// Matches a failed Result whose innermost cause is `sentinel`.
inline auto ErrorIs(const base::Sentinel& sentinel) { return ErrorIsPtr(&sentinel); }

MATCHER_P(ErrnoIs, err, "fails with errno " + ::testing::PrintToString(err)) {
  if (arg.has_value()) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "error: " << arg.error().Message() << " (errno " << arg.error().Errno()
                   << ")";
  return arg.error().Errno() == err;
}

// The parameter may be a plain string or a matcher on strings; DescribeMatcher and
// ExplainMatchResult accept both, a plain string meaning equality.
MATCHER_P(ErrorMessage, m, "fails with a message that " + ::testing::DescribeMatcher<std::string>(m)) {
  if (arg.has_value()) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "error: " << arg.error().Message();
  return ::testing::ExplainMatchResult(m, arg.error().Message(), result_listener);
}

// The parameter may be a value or a matcher: IsOkAndHolds(42) compares the held value with 42, and
// a failed Result does not match whatever the parameter.
MATCHER_P(IsOkAndHolds, m, "is OK and holds the expected value") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().Message();
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

// True when running as root; root-only tests skip themselves otherwise.
inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace testing_support

// The reference binds the result so that the expression runs once, though it is used twice.
// ASSERT_TRUE returns from the enclosing function on failure, which therefore has to return void.
#define ASSERT_OK(expr)                                                        \
  do {                                                                         \
    auto&& _assert_ok_r = (expr);                                              \
    ASSERT_TRUE(_assert_ok_r.has_value()) << _assert_ok_r.error().Message();   \
  } while (0)

// As ASSERT_OK, but the failure is recorded and the function goes on, so it also fits functions
// that return a value.
#define EXPECT_OK(expr)                                                        \
  do {                                                                         \
    auto&& _expect_ok_r = (expr);                                              \
    EXPECT_TRUE(_expect_ok_r.has_value()) << _expect_ok_r.error().Message();   \
  } while (0)

// Evaluates a Result, fails the test (returning) on error, else yields the
// value. Only for use in test bodies returning void.
#define ASSERT_OK_AND_GET(expr)                                                \
  ({                                                                           \
    auto _aog_r = (expr);                                                      \
    if (!_aog_r.has_value()) {                                                 \
      ADD_FAILURE() << #expr << ": " << _aog_r.error().Message();              \
      return;                                                                  \
    }                                                                          \
    std::move(*_aog_r);                                                        \
  })

// GTEST_SKIP returns from the enclosing function only, so this belongs directly in a test body or
// SetUp, not in a helper.
#define SKIP_UNLESS_ROOT()                                                     \
  do {                                                                         \
    if (!::testing_support::IsRoot()) GTEST_SKIP() << "needs root";            \
  } while (0)
