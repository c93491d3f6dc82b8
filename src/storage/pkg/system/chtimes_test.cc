/*
 * Checks the two time setters on real files in temporary directories, reading the results back
 * with stat or Lstat. One test runs a table of boundary times through Chtimes, each once as the
 * access time and once as the modification time. The other sets the times of a symbolic link and
 * compares its target before and after. The timespec operators let the assertions compare and
 * print the values.
 */
#include "storage/pkg/system/chtimes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/pkg/system/stat.h"
#include "testing/matchers.h"

// Found by argument-dependent lookup, so beside timespec itself.
inline bool operator==(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline std::ostream& operator<<(std::ostream& os, const struct timespec& t) {
  return os << t.tv_sec << "s+" << t.tv_nsec << "ns";
}

namespace storage::pkg::system {
namespace {

using ::testing_support::ErrnoIs;
using ::testing_support::IsOk;

TEST(ChtimesTest, ClampsTimesOutsideRange) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string file = dir->Join("f");
  ASSERT_OK(base::WriteFile(file, ""));
  const struct timespec kOrdinary = {1500000000, 123456789};
  struct Case {
    const char* name;
    struct timespec in, want;
  };
  const std::vector<Case> cases = {
      {"one nanosecond before the epoch", {-1, 999999999}, kUnixEpochTime},
      {"long before the epoch", {-86400 * 365, 0}, kUnixEpochTime},
      {"the epoch", kUnixEpochTime, kUnixEpochTime},
      {"ordinary", kOrdinary, kOrdinary},
      {"the upper bound", kUnixMaxTime, kUnixMaxTime},
      {"one nanosecond past the upper bound", {9223372036, 854775808}, kUnixEpochTime},
      {"one second past the upper bound", {9223372037, 0}, kUnixEpochTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two times are clamped each on its own.
    ASSERT_THAT(Chtimes(file, c.in, kOrdinary), IsOk());
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim, c.want);
    EXPECT_EQ(st.st_mtim, kOrdinary);
    // The same input now goes in as the modification time, so a mix-up of the two arguments would
    // show.
    ASSERT_THAT(Chtimes(file, kOrdinary, c.in), IsOk());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim, kOrdinary);
    EXPECT_EQ(st.st_mtim, c.want);
  }
  EXPECT_THAT(Chtimes(dir->Join("missing"), kOrdinary, kOrdinary), ErrnoIs(ENOENT));
}

TEST(LUtimesNanoTest, SetsTimesOfLinkItself) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string file = dir->Join("target"), link = dir->Join("link");
  ASSERT_OK(base::WriteFile(file, "x"));
  // The link text is relative, so it resolves to `file` inside the temporary directory.
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const struct timespec ts[2] = {{1000, 1}, {2000, 2}};
  ASSERT_THAT(LUtimesNano(link, ts), IsOk());
  auto st = Lstat(link);
  ASSERT_OK(st);
  EXPECT_EQ(st->Mtim(), ts[1]);
  EXPECT_TRUE(S_ISLNK(st->Mode()));
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // stat follows the link, so an unchanged time here shows that the target was left alone.
  EXPECT_EQ(after.st_mtim, before.st_mtim);

  // The explicit length keeps the NUL inside the string; a plain literal would end at "li".
  EXPECT_THAT(LUtimesNano(std::string("li\0nk", 5), ts), ErrnoIs(EINVAL));
  EXPECT_THAT(LUtimesNano(dir->Join("missing"), ts), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace storage::pkg::system
