/*
 * Tests the parsers behind the host section, the form of a section's error and the lines printed
 * for the version. The parsers read temporary files or literal text instead of the machine's own
 * /proc, so results do not depend on the host. The version test sets the time zone for the whole
 * process and unsets it at its end.
 */
#include "cmd/molvar/info.h"

#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "cmd/molvar/version.h"
#include "testing/matchers.h"

namespace cmd::molvar {
namespace {

using testing_support::IsOkAndHolds;

TEST(InfoTest, KernelVersionAndUptime) {
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  struct Case {
    std::string text, kernel;
  } cases[] = {
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) "
       "12.2.0)\n",
       "6.1.0-18-amd64"},
      {"  oneword\n", "oneword"},
      {"two words\n", "two words"},
      {"a\tb  c d", "c"},
  };
  // The cases share one path, so each write has to replace the text of the case before.
  std::string path = tmp->Join("version");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK(base::WriteFile(path, c.text));
    EXPECT_THAT(readKernelVersion(path), IsOkAndHolds(c.kernel));
  }
  // The read error must pass through with its kind intact, so that callers can still tell a
  // missing file.
  EXPECT_TRUE(readKernelVersion(tmp->Join("missing")).error().IsNotExist());

  std::string uptime = tmp->Join("uptime");
  ASSERT_OK(base::WriteFile(uptime, "12345.67 54321.00\n"));
  EXPECT_THAT(readUptime(uptime), IsOkAndHolds("12345.67"));
  // A file of white space only is not empty, yet it has no fields.
  ASSERT_OK(base::WriteFile(uptime, " \n"));
  auto empty = readUptime(uptime);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "invalid uptime");
}

TEST(InfoTest, MemInfoCountsKilobyteLinesOnly) {
  // "Cached" is a well-formed kB line whose name is not wanted, so it must change nothing. The
  // MemTotal product, 16706478080, does not fit in 32 bits, hence the 64-bit constant in the check
  // below.
  MemInfo m = ParseMemInfo(
      "MemTotal:       16314920 kB\n"
      "MemFree:          123 kB\n"
      "SwapTotal:      2 MB\n"
      "SwapFree:       x kB\n"
      "HugePages_Total:       0\n"
      "Cached: 5 kB\n");
  EXPECT_EQ(m.MemTotal, int64_t{16314920} * 1024);
  EXPECT_EQ(m.MemFree, 123 * 1024);
  EXPECT_EQ(m.SwapTotal, 0);  // not in kB
  EXPECT_EQ(m.SwapFree, 0);   // not a number
}

TEST(InfoTest, AFailedSectionIsItsError) {
  formats::Value e = infoErr(base::Error::New("no store"));
  ASSERT_EQ(e.kind(), formats::Value::Kind::kMap);
  ASSERT_EQ(e.AsMap()->size(), 1u);
  EXPECT_EQ(e.AsMap()->at("error").AsString(), "no store");
}

// Build times are seconds since 1970 and print in local time. 1500000000 is 02:40:00 UTC in July,
// two hours earlier than the 04:40:00 expected under summer time; 1262304000 is midnight UTC on 1
// January 2010 and prints as 01:00:00 in winter time.
TEST(VersionTest, LinesWithAndWithoutStamps) {
  // A zone rule that needs no time-zone database.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  std::string compiler = std::string("Compiler:      ") + __VERSION__ + "\n";
  struct Case {
    BuildStamps stamps;
    std::string want, error;
  } cases[] = {
      {{}, "Version:       \n" + compiler + "OS/Arch:       linux/amd64\n", ""},
      {{"1.0", "abc", "1500000000"},
       "Version:       1.0\n" + compiler +
           "Git Commit:    abc\nBuilt:         Fri Jul 14 04:40:00 2017\nOS/Arch:       "
           "linux/amd64\n",
       ""},
      {{"", "", "1499999999"},
       "Version:       \n" + compiler +
           "Built:         Fri Jul 14 04:39:59 2017\nOS/Arch:       linux/amd64\n",
       ""},
      {{"", "", "1262304000"},
       "Version:       \n" + compiler +
           "Built:         Fri Jan  1 01:00:00 2010\nOS/Arch:       linux/amd64\n",
       ""},
      // A stamp that does not parse fails after the lines before it.
      {{"1.0", "abc", "yesterday"},
       "Version:       1.0\n" + compiler + "Git Commit:    abc\n",
       R"(strconv.ParseInt: parsing "yesterday": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamps.build_time);
    base::io::StringWriter out;
    auto r = PrintVersion(out, c.stamps);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error);
    // The output is compared for failing cases too, because the lines before the bad stamp have
    // already been written.
    EXPECT_EQ(out.str(), c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace cmd::molvar
