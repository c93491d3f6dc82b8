/*
 * Checks release parsing against a table of texts, then printing, then the version of the running
 * system. The parser is tested first on fixed input because the last test uses it to work out its
 * own expected value.
 */
#include "storage/pkg/parsers/kernel/kernel.h"

#include <sys/utsname.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::parsers::kernel {
namespace {

using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

TEST(ParseReleaseTest, Table) {
  struct Case {
    std::string release;
    VersionInfo want;
  };
  // Without a third number the whole tail is flavor, as in "3.12-1-amd64". "3.8.x" keeps the dot
  // in its flavor, since no number follows it.
  const std::vector<Case> cases = {
      {"4.9.0-rc1", {4, 9, 0, "-rc1"}},
      {"3.12-1-amd64", {3, 12, 0, "-1-amd64"}},
      {"2.6.32-754.el6.x86_64", {2, 6, 32, "-754.el6.x86_64"}},
      {"4.9", {4, 9, 0, ""}},
      {"5.15.0", {5, 15, 0, ""}},
      {"6.1.0-13-amd64 #1 SMP", {6, 1, 0, "-13-amd64"}},
      {"4.19.112+", {4, 19, 112, "+"}},
      {"3.8.x", {3, 8, 0, ".x"}},
      {"7.3.0-fc-v793", {7, 3, 0, "-fc-v793"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_THAT(ParseRelease(c.release), IsOkAndHolds(c.want));
  }
  // Each lacks a first number, the dot after it or a second number. The message repeats the text
  // unchanged, even when it is empty.
  for (const char* bad : {"abc", "", "4", "4.", "4-generic", "4.x.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseRelease(bad), ErrorMessage(std::string("Can't parse kernel version ") + bad));
  }
}

TEST(VersionInfoTest, String) {
  EXPECT_EQ((VersionInfo{4, 9, 0, "-rc1"}).String(), "4.9.0-rc1");
  EXPECT_EQ((VersionInfo{3, 12, 0, ""}).String(), "3.12.0");
}

TEST(GetKernelVersionTest, MatchesUname) {
  struct utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  auto want = ParseRelease(uts.release);
  ASSERT_OK(want);
  EXPECT_THAT(GetKernelVersion(), IsOkAndHolds(*want));
  // Fails on a running kernel older than 3.
  EXPECT_GE(want->Kernel, 3);
}

}  // namespace
}  // namespace storage::pkg::parsers::kernel
