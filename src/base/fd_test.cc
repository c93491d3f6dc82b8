#include "base/fd.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing_support::ErrnoIs;
using ::testing_support::IsOkAndHolds;

TEST(FdTest, ReadDirNamesSortsByByteOrder) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  EXPECT_THAT(ReadDirNames(dir->path()), IsOkAndHolds(IsEmpty()));
  for (const char* name : {"b", "a.json", "B", "a"}) ASSERT_OK(WriteFile(dir->Join(name), ""));
  ASSERT_EQ(::mkdir(dir->Join("sub").c_str(), 0755), 0);
  EXPECT_THAT(ReadDirNames(dir->path()), IsOkAndHolds(ElementsAre("B", "a", "a.json", "b", "sub")));
  EXPECT_THAT(ReadDirNames(dir->Join("missing")), ErrnoIs(ENOENT));
  EXPECT_THAT(ReadDirNames(dir->Join("a")), ErrnoIs(ENOTDIR));
}

}  // namespace
}  // namespace base
