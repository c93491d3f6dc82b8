/*
 * Writes attribute values of chosen lengths to a temporary file and reads them back, with lengths
 * on both sides of the point where Lgetxattr needs a second read. A probe attribute is set first,
 * and the test is skipped where that fails.
 */
#include "storage/pkg/system/xattrs.h"

#include <sys/xattr.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::system {
namespace {

using ::testing::Optional;
using ::testing_support::ErrnoIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

TEST(XattrTest, ReadsValuesOfEverySize) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string file = dir->Join("f");
  ASSERT_OK(base::WriteFile(file, ""));
  if (auto probe = Lsetxattr(file, "user.probe", "x", 0); !probe.ok()) {
    GTEST_SKIP() << "no user extended attributes here: " << probe.error().Message();
  }
  struct Case {
    const char* name;
    std::string value;
  };
  std::string pattern;
  // A repeating alphabet, so that a misplaced or missing piece shows in the comparison.
  for (int i = 0; i < 5000; ++i) pattern += static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short", "y"},
      {"exactly the first buffer", pattern.substr(0, 128)},
      {"one byte longer than the first buffer", pattern.substr(0, 129)},
      {"300 bytes", pattern.substr(0, 300)},
      {"binary with NUL bytes", std::string("a\0b\0", 4)},
      {"4000 bytes", pattern.substr(0, 4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(Lsetxattr(file, "user.test", c.value, 0), IsOk());
    EXPECT_THAT(Lgetxattr(file, "user.test"), IsOkAndHolds(Optional(c.value)));
  }
  // Unset is a success without a value, unlike the "empty" case, which holds a string of length 0.
  EXPECT_THAT(Lgetxattr(file, "user.unset"), IsOkAndHolds(std::optional<std::string>()));
  EXPECT_THAT(Lgetxattr(dir->Join("missing"), "user.test"), ErrnoIs(ENOENT));
  // XATTR_CREATE fails on an attribute that exists, which shows that the flags reach the call.
  EXPECT_THAT(Lsetxattr(file, "user.test", "v", XATTR_CREATE), ErrnoIs(EEXIST));
}

}  // namespace
}  // namespace storage::pkg::system
