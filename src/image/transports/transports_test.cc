/*
 * Checks exact-name lookup, the qualified text of a reference, the stub's fixed answers and the
 * fatal stop on duplicates. The tests share one registry that cannot be emptied, so each registers
 * a name of its own. The fakes are never deleted because the registry keeps their addresses.
 */
#include "image/transports/transports.h"

#include <gtest/gtest.h>

#include "testing/fake_transport.h"
#include "testing/matchers.h"

namespace image::transports {
namespace {

using testing_support::ErrorMessage;
using testing_support::FakeTransport;
using testing_support::IsOk;

TEST(TransportsTest, GetFindsExactlyTheRegisteredName) {
  static const auto* t = new FakeTransport("get-test");
  Register(*t);
  EXPECT_EQ(Get("get-test"), t);
  // Near misses by case, by a missing last letter and by a trailing space must not match.
  EXPECT_EQ(Get("Get-Test"), nullptr);
  EXPECT_EQ(Get("get-tes"), nullptr);
  EXPECT_EQ(Get("get-test "), nullptr);
  EXPECT_EQ(Get(""), nullptr);
  EXPECT_EQ(Get("never-registered"), nullptr);
}

TEST(TransportsTest, ImageNameKeepsTheTextAsWritten) {
  static const auto* t = new FakeTransport("name-test");
  Register(*t);
  // Paths must not be normalised, and only the first colon is added: "a:b:c" gives
  // "name-test:a:b:c".
  for (std::string text : {"/tmp/x", "/tmp/../tmp//x/", "", "a:b:c"}) {
    SCOPED_TRACE(text);
    auto ref = t->ParseReference(text);
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ(ImageName(**ref), "name-test:" + text);
  }
}

TEST(TransportsTest, StubRefusesEveryReferenceAndAcceptsEveryScope) {
  StubTransport stub("ostree");
  EXPECT_EQ(stub.Name(), "ostree");
  for (std::string text : {"", "anything", "//x:y", "ostree:x"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(stub.ParseReference(text),
                ErrorMessage("The transport \"ostree:\" is not supported in this build"));
    EXPECT_THAT(stub.ValidatePolicyConfigurationScope(text), IsOk());
  }
}

TEST(TransportsDeathTest, DuplicateNameStopsTheProcess) {
  static const auto* first = new FakeTransport("dup-test");
  static const auto* second = new FakeTransport("dup-test");
  // The statement runs in a child process, so its registrations never reach this one. That is why
  // the second block can start by registering the same object again.
  EXPECT_DEATH(
      {
        Register(*first);
        Register(*second);
      },
      "Duplicate image transport name dup-test");
  // Registering the same object twice is as much a duplicate.
  EXPECT_DEATH(
      {
        Register(*first);
        Register(*first);
      },
      "Duplicate image transport name dup-test");
}

}  // namespace
}  // namespace image::transports
