/*
 * Checks label parsing, the printed forms of maps and enumeration values, and the rendering of
 * times. The label and print cases are plain calls, while the time cases run under a fixture that
 * switches the zone of the whole process. The fixture records the zone before the first switch and
 * puts it back after the test, so later tests see the setting they started with.
 */
#include "cmd/ostrelctl/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "testing/matchers.h"

namespace cmd::ostrelctl {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

TEST(LabelsTest, SplitAtTheOnlyEqualsSign) {
  // "a" is given twice and ends as "z"; an empty key and an empty value are both accepted.
  EXPECT_THAT(ParseLabels({"a=b", "=b", "c=", "a=z"}),
              IsOkAndHolds(ElementsAre(Pair("", "b"), Pair("a", "z"), Pair("c", ""))));
  EXPECT_THAT(ParseLabels({}), IsOkAndHolds(::testing::IsEmpty()));
  // "==" splits into three pieces and "" into one, so both fail, and the valid "ok=1" before them
  // does not save the call.
  for (std::string bad : {"a", "a=b=c", "==", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseLabels({"ok=1", bad}), ErrorMessage("incorrectly specified label: " + bad));
  }
}

TEST(PrintFormsTest, SortedKeysAndMapBlocks) {
  google::protobuf::Map<std::string, std::string> m;
  m["b"] = "2";
  m["B"] = "3";
  m["a"] = "1";
  m[""] = "empty";
  // Byte order puts "B" (66) before "a" (97), which a case-blind sort would not.
  EXPECT_THAT(getSortedKeys(m), ElementsAre("", "B", "a", "b"));
  std::string out;
  AppendKeyValues(out, "Labels:", m);
  EXPECT_EQ(out, "Labels:\n\t -> empty\n\tB -> 3\n\ta -> 1\n\tb -> 2\n");
  out.clear();
  AppendKeyValues(out, "Annotations:", {});
  EXPECT_EQ(out, "");
  EXPECT_EQ(EnumName("SANDBOX_READY", 0), "SANDBOX_READY");
  EXPECT_EQ(EnumName("", 42), "42");
}

// Sets the process's time zone for one test.
class ZoneTest : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old_ =
      ::getenv("TZ") ? std::optional<std::string>(::getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, TimesInTheLocalZone) {
  // One nanosecond before the epoch has to borrow a whole second, giving 23:59:59.999999999 and
  // not a negative fraction.
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string want;
  } cases[] = {
      {"UTC", 1500000000500000000, "2017-07-14 02:40:00.5 +0000 UTC"},
      {"UTC", 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC", 1, "1970-01-01 00:00:00.000000001 +0000 UTC"},
      {"UTC", -1, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {"UTC", 1500000000120000000, "2017-07-14 02:40:00.12 +0000 UTC"},
      {"Europe/Berlin", 1500000000000000000, "2017-07-14 04:40:00 +0200 CEST"},
      {"Europe/Berlin", 1484000000000000000, "2017-01-09 23:13:20 +0100 CET"},
      {"Asia/Kolkata", 0, "1970-01-01 05:30:00 +0530 IST"},
      {"America/St_Johns", 1500000000000000000, "2017-07-14 00:10:00 -0230 NDT"},
      {"UTC", std::numeric_limits<int64_t>::max(), "2262-04-11 23:47:16.854775807 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Use(c.tz);
    EXPECT_EQ(FormatTime(c.nanos), c.want);
  }
}

}  // namespace
}  // namespace cmd::ostrelctl
