#include "utils/systemd.h"

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/systemd_standin.h"

namespace utils {
namespace {

using ::testing::ElementsAre;
using testing_support::ErrorMessage;
using testing_support::SystemdStandIn;

// These run against our stand-in systemd on a private bus, not the host's.
TEST(RunUnderSystemdScopeTest, AsksForATransientScopeOnTheStandIn) {
  auto systemd = ASSERT_OK_AND_GET(SystemdStandIn::Start());
  ASSERT_OK(RunUnderSystemdScope(4242, "pod.slice", "ostrel-wardrel-abc.scope"));
  auto calls = systemd->Calls();
  // Stops the test here if nothing was recorded, since the next line takes the first element.
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.name, "ostrel-wardrel-abc.scope");
  EXPECT_EQ(call.mode, "replace");
  EXPECT_EQ(call.aux_units, 0u);
  std::vector<std::string> names, signatures;
  for (const auto& p : call.properties) {
    names.push_back(p.name);
    signatures.push_back(p.signature);
  }
  // Names and signatures are compared in order, so a reordered or retyped property fails even when
  // its value is right.
  EXPECT_THAT(names, ElementsAre("Slice", "PIDs", "Delegate", "DefaultDependencies"));
  EXPECT_THAT(signatures, ElementsAre("s", "au", "b", "b"));
  ASSERT_EQ(call.properties.size(), 4u);
  EXPECT_EQ(call.properties[0].text, "pod.slice");
  // The process id travels as an array of one unsigned number, hence the signature "au".
  EXPECT_THAT(call.properties[1].numbers, ElementsAre(4242u));
  EXPECT_TRUE(call.properties[2].flag);
  EXPECT_FALSE(call.properties[3].flag);
}

TEST(RunUnderSystemdScopeTest, RefusalIsReturned) {
  auto systemd = ASSERT_OK_AND_GET(SystemdStandIn::Start());
  // The message given here must come back unchanged, without the prefix that connection errors
  // get.
  systemd->RefuseNext("org.freedesktop.systemd1.UnitExists", "Unit x.scope already exists.");
  EXPECT_THAT(RunUnderSystemdScope(1, "pod.slice", "x.scope"),
              ErrorMessage("Unit x.scope already exists."));
  // The next request goes through again.
  EXPECT_OK(RunUnderSystemdScope(1, "pod.slice", "y.scope"));
  // The refused request is recorded too, so both calls count.
  EXPECT_EQ(systemd->Calls().size(), 2u);
}

TEST(RunUnderSystemdScopeTest, NoBusIsAnError) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  // The directory is new and empty, so connecting to this path fails.
  std::string address = "unix:path=" + dir.Join("nobody-listens");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  // The variable is set only around this call, so that later tests in the same process do not
  // inherit the dead address.
  auto r = RunUnderSystemdScope(1, "pod.slice", "x.scope");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_THAT(r, ErrorMessage(::testing::StartsWith("connecting to systemd: ")));
}

}  // namespace
}  // namespace utils
